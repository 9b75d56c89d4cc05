/*
 * Turns an event into an encrypted, framed request and a reply frame back into a verdict.
 * BuildRequestBody takes the session key once, then encodes, compresses, pads, encrypts, wraps in
 * a header and frames; the reply functions undo these layers in reverse. Both directions share one
 * key pair per process, created under a mutex and left unchanged afterwards, so a reply can be
 * read only by the process that sent the request. Failures travel up as empty optionals, null or
 * false, and no partial result reaches the caller of BuildRequestBody.
 */
#include "zorvic/envelope.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <new>

#include "platform/crypt_random.h"
#include "zorvic/collector_public_key.h"
#include "zorvic/zorvic_config.h"

namespace Zorvic {
namespace {

// 1024 bits are 128 bytes, and (128 + 2) / 3 * 4 = 172. GenerateSessionKey refuses a wrapped key
// of another length, so a collector key of another size needs this changed too.
constexpr size_t kWrappedLength = 172;  // base64 of a 1024-bit RSA block
constexpr size_t kKeyLength = 16;
constexpr size_t kBlock = 16;
constexpr size_t kZlibChunk = 16384;
// A character's position is its 6-bit value; encoding indexes the string and decoding searches it.
constexpr const char* kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The mutex guards both other members until ready is true; from then on the key is only read.
struct SessionKeyState {
  std::mutex mutex;
  bool ready = false;
  SessionKey key;
};

SessionKeyState& KeyState() {
  // Allocated and never deleted, so pointers handed out by GetSessionKey stay valid to the end of
  // the process, even while static destructors run.
  static SessionKeyState* state = new SessionKeyState;
  return *state;
}

// AES-128-CBC over whole blocks, the key's 16 bytes also the IV; no padding of OpenSSL's own.
std::optional<std::string> AesCbc(const std::string& input, const std::string& key_text,
                                  bool encrypt) {
  // With padding switched off the cipher takes whole blocks only, so a partial block is refused
  // before any work.
  if (key_text.size() != kKeyLength || input.empty() || input.size() % kBlock != 0) {
    return std::nullopt;
  }
  const auto* key = reinterpret_cast<const unsigned char*>(key_text.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  // OpenSSL may ask for up to a block more than the input. With whole blocks and no padding, 32
  // bytes give 32, and the resize below drops the spare room.
  std::string out(input.size() + kBlock, '\0');
  int produced = 0, final_bytes = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &produced,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + produced,
                         &final_bytes) == 1;
  // Freed before the result is tested, so both outcomes release it.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(produced + final_bytes));
  return out;
}

}  // namespace

const std::string& CollectorPublicKey() {
  static const std::string* key = new std::string(kCollectorPublicKeyPem);
  return *key;
}

std::string Base64Encode(const void* bytes, size_t count) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::string out;
  // Rounds up to whole groups: 5 bytes reserve 7 / 3 * 4 = 8 characters.
  out.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One byte left gives two characters and two signs: 0x4D becomes 0x4D0000, whose top six bits
  // are 19 (T) and next six 16 (Q), so "TQ==".
  if (count - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (count - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  // Empty text passes and decodes to an empty string, which is not the failure value.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    // strchr also finds the terminating zero, which would give a zero character the value 64; it
    // is excluded first.
    const char* at = c ? std::strchr(kBase64Alphabet, c) : nullptr;
    return at ? static_cast<int>(at - kBase64Alphabet) : -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded. Anywhere else '=' is not in the alphabet and fails the
    // lookup below.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // Refuses '=' in third place without one in fourth, as in "TQ=x".
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      if ((v[k] = value(text[i + k])) < 0) return std::nullopt;
    }
    // Padded places count as zero bits, so the group can be assembled the same way in each case;
    // the output below then leaves out one byte per sign.
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    const uint32_t group =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string RsaEncryptBase64(const std::string& text, const std::string& public_key_pem) {
  // The BIO reads the caller's string in place and does not copy it, so the string must outlive
  // it.
  BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
  if (!bio) return {};
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free_all(bio);
  if (!key) return {};
  std::string result;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t length = 0;
  // The first encrypt call has no output buffer and only reports the size needed; the second one
  // writes. PKCS#1 v1.5 takes 11 bytes of the block, so a 1024-bit key accepts at most 117 bytes
  // of text; the 16-character key text fits.
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) == 1) {
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
      // Uses the length the second call set. The padding is random, so wrapping the same text
      // twice gives different results.
      result = Base64Encode(out.data(), length);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

bool GenerateSessionKey(const std::string& public_key_pem, SessionKey* key) {
  unsigned char random[8];
  if (!platform::CryptGenRandom(random, sizeof random)) return false;
  // One more than the key text because each snprintf writes a terminator: the next pair overwrites
  // it, and the last one lands at index 16.
  char text[kKeyLength + 1];
  for (size_t i = 0; i < sizeof random; ++i) {
    std::snprintf(text + 2 * i, 3, "%02X", random[i]);
  }
  std::string wrapped = RsaEncryptBase64(std::string(text, kKeyLength), public_key_pem);
  OPENSSL_cleanse(random, sizeof random);
  // Checked before the caller's key is touched, so a failure leaves it as it was. An empty string
  // from a failed wrap is caught here too.
  if (wrapped.size() != kWrappedLength) {
    OPENSSL_cleanse(text, sizeof text);
    return false;
  }
  key->key_text.assign(text, kKeyLength);
  key->wrapped = std::move(wrapped);
  OPENSSL_cleanse(text, sizeof text);
  return true;
}

const SessionKey* GetSessionKey() {
  SessionKeyState& state = KeyState();
  // Held while the key is generated, so threads that arrive together wait and receive the same
  // key. Callers read the returned key without the lock, which works only because it is not
  // written again once ready.
  std::lock_guard lock(state.mutex);
  if (!state.ready) state.ready = GenerateSessionKey(CollectorPublicKey(), &state.key);
  return state.ready ? &state.key : nullptr;
}

namespace {

// A deflate state per thread, reset between bodies: setting one up allocates about 270 KB, and
// doing that for every report made the allocator hand the memory back to the system and fault it
// in again each time. A reset stream compresses exactly as a fresh one does.
class Deflater {
 public:
  Deflater() {
    // Window bits 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
    // trailer.
    ready_ =
        deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  // A copy would end the same zlib state twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The stream, ready for a new input; null when zlib could not set one up.
  z_stream* Begin() {
    if (!ready_ || deflateReset(&z_) != Z_OK) return nullptr;
    return &z_;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

bool GzipCompress(const TagBytes& input, TagBytes* output) {
  thread_local Deflater deflater;
  z_stream* z = deflater.Begin();
  if (!z) return false;
  // zlib's input pointer is not const by default, but deflate only reads through it.
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z->avail_in = input.length();
  unsigned char chunk[kZlibChunk];
  int rc = Z_OK;
  // A full chunk means more output may be waiting; a partly filled one ends the loop. For 20000
  // compressed bytes the passes append 16384 and 3616. On failure, earlier chunks stay in the
  // output, so the caller must drop it.
  do {
    z->next_out = chunk;
    z->avail_out = sizeof chunk;
    rc = deflate(z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    output->Append(chunk, sizeof chunk - z->avail_out);
  } while (z->avail_out == 0);
  // The stream must not keep pointing at the caller's buffers.
  z->next_in = nullptr;
  z->avail_in = 0;
  z->next_out = nullptr;
  z->avail_out = 0;
  return rc == Z_STREAM_END;
}

int GzipDecompress(const TagBytes& input, TagBytes* output, size_t max_output) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return -1;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = input.length();
  unsigned char chunk[kZlibChunk];
  size_t produced = 0;
  int rc = Z_OK;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // A buffer error is not in this list: it means no progress was possible, and the loop
    // condition and the final check deal with it.
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      break;
    }
    const size_t got = sizeof chunk - z.avail_out;
    produced += got;
    // Tested before appending, so a small input that expands enormously cannot grow the output
    // past the limit.
    if (produced > max_output) {
      rc = Z_BUF_ERROR;
      break;
    }
    output->Append(chunk, got);
  } while (rc != Z_STREAM_END && (z.avail_out == 0 || z.avail_in > 0));
  inflateEnd(&z);
  // A stream cut short has not reached its end: it is damaged, not a smaller message.
  return rc == Z_STREAM_END ? 0 : -1;
}

std::string PadBlocks(const std::string& bytes) {
  // Whole blocks still get a full block of padding: 32 bytes gain 16 bytes of 0x10, while 30 bytes
  // gain two of 0x02.
  const size_t pad = kBlock - bytes.size() % kBlock;  // 1 to 16
  std::string out = bytes;
  out.append(pad, static_cast<char>(pad));
  return out;
}

std::optional<TagBytes> EncryptPayloadWithKey(const TagBytes& plain, const std::string& key_text) {
  TagBytes compressed;
  // Compression has to come first, since encrypted bytes no longer compress.
  if (!GzipCompress(plain, &compressed)) return std::nullopt;
  auto cipher = AesCbc(PadBlocks(compressed.str()), key_text, true);
  if (!cipher) return std::nullopt;
  return TagBytes(std::move(*cipher));
}

std::optional<TagBytes> DecryptPayloadWithKey(const TagBytes& cipher, const std::string& key_text) {
  auto padded = AesCbc(cipher.str(), key_text, false);
  if (!padded) return std::nullopt;
  TagBytes plain;
  // Decryption itself does not notice a wrong key; the garbage normally fails here, at gzip's
  // header or checksum.
  if (GzipDecompress(TagBytes(std::move(*padded)), &plain) != 0) return std::nullopt;
  return plain;
}

std::optional<TagBytes> EncryptPayload(const TagBytes& plain) {
  const SessionKey* key = GetSessionKey();
  if (!key) return std::nullopt;
  return EncryptPayloadWithKey(plain, key->key_text);
}

std::optional<TagBytes> DecryptPayload(const TagBytes& cipher) {
  const SessionKey* key = GetSessionKey();
  if (!key) return std::nullopt;
  return DecryptPayloadWithKey(cipher, key->key_text);
}

// Everything in the header is fixed except "zor_key". The wrapped key must belong to the key that
// produced the cipher text, because nothing here can check the pair.
std::unique_ptr<SocketRequestPackage> MakeSocketRequestPackage(const TagBytes& cipher,
                                                               const std::string& wrapped_key) {
  auto package = std::make_unique<SocketRequestPackage>();
  package->header.Append("sdk_platform", "2");
  package->header.Append("encr_type", "rsapost");
  package->header.Append("version", "v2");
  package->header.Append("cmd", "request_v2");
  package->header.Append("zor_key", wrapped_key);
  package->header.Append("vtp_version", "3.0");
  package->header.Append("TYPE_COMPRESS", "2");
  package->payload = cipher.str();
  return package;
}

std::optional<TagBytes> FrameSocketPackage(const TagStruct& package) {
  TagOutputStream out;
  if (package.Encode(out) != kTagOk) return std::nullopt;
  const uint32_t n = out.buffer().length();
  // A longer package would not fit the 16-bit length and be read as a different frame.
  if (n > kMaxFramedPackage) return std::nullopt;
  // The length counts itself and the trailer. A package of 300 bytes gives 304, 0x0130, so the
  // frame starts with 01 30; the largest package, 65531 bytes, gives exactly 65535.
  const uint32_t total = n + 4;
  std::string frame;
  frame.reserve(total);
  frame.push_back(static_cast<char>(total >> 8));
  frame.push_back(static_cast<char>(total & 0xFF));
  frame += out.buffer().str();
  frame += "\r\n";
  return TagBytes(std::move(frame));
}

std::optional<TagBytes> FrameSocketRequest(const SocketRequestPackage& package) {
  return FrameSocketPackage(package);
}

std::optional<std::string> UnframeSocketPackage(const std::string& frame) {
  // Exactly 4 bytes give an empty package. The size is taken from the string, not from the length
  // field.
  if (frame.size() < 4) return std::nullopt;
  return frame.substr(2, frame.size() - 4);
}

bool BuildRequestBody(const std::string& event_code, const Params& params, std::string* body) {
  if (event_code.empty() || !body) return false;
  try {
    // Fetched once, and first: without a key no encoding is done, and the cipher text and the
    // wrapped key below come from the same pair.
    const SessionKey* key = GetSessionKey();
    if (!key) return false;
    auto package = MakeRequestPackage(event_code, params, ActiveConfig().app_key);
    if (!package) return false;
    auto encoded = EncodeRequestPackage(*package);
    if (!encoded) return false;
    auto cipher = EncryptPayloadWithKey(*encoded, key->key_text);
    if (!cipher) return false;
    auto socket_package = MakeSocketRequestPackage(*cipher, key->wrapped);
    auto frame = FrameSocketRequest(*socket_package);
    if (!frame) return false;
    *body = std::move(frame->str());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::unique_ptr<SocketResponsePackage> ParseSocketResponse(const char* bytes, int64_t length) {
  // The signed length also lets negative values be refused here, before the cast to size_t would
  // make them huge.
  if (!bytes || length < 4) return nullptr;
  auto package = std::make_unique<SocketResponsePackage>();
  TagInputStream in(std::string_view(bytes + 2, static_cast<size_t>(length - 4)));
  if (package->Decode(in) != kTagOk) return nullptr;
  return package;
}

std::unique_ptr<ResponsePackage> UnpackResponsePackageWithKey(const std::string& payload,
                                                              const std::string& key_text) {
  // The verdict lies three layers deep: the decrypted bytes hold a response packet, its map holds
  // the "detail" text, and that text is itself an encoded structure. A failure at any layer gives
  // null.
  auto plain = DecryptPayloadWithKey(TagBytes(payload), key_text);
  if (!plain) return nullptr;
  ResponsePacket packet;
  if (DecodeResponsePacket(&packet, plain->data(), plain->length()) != kTagOk) return nullptr;
  std::string detail;
  if (FindDetail(packet.data_map, &detail) < 0) return nullptr;
  auto verdict = std::make_unique<ResponsePackage>();
  TagInputStream in(detail);
  if (in.ReadStruct(verdict.get()) != kTagOk) return nullptr;
  return verdict;
}

std::unique_ptr<ResponsePackage> UnpackResponsePackage(const std::string& payload) {
  // If no key exists yet this call draws one, but no reply can have been encrypted under it, so
  // unpacking makes sense only after a request.
  const SessionKey* key = GetSessionKey();
  if (!key) return nullptr;
  return UnpackResponsePackageWithKey(payload, key->key_text);
}

}  // namespace Zorvic
