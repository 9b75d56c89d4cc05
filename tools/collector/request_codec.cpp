/*
 * Peels a request frame layer by layer, each step feeding the next: length and end marker, socket
 * package, session key, payload, request package, event records. The first layer that fails ends
 * the decoding with its reason, so a caller gets a complete request or none. The session key stays
 * in the request because BuildReplyFrame needs it to encrypt the answer. Typed fields such as
 * event_code and params keep the bytes as they arrived, while texts copied into the JSON views
 * pass through Utf8.
 */
#include "collector/request_codec.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

#include "zorvic/envelope.h"
#include "zorvic/packets.h"

namespace collector {
namespace {

using Zorvic::kTagOk;

// An array of [key, value] pairs, not an object, so that wire order and repeated keys survive.
nlohmann::json MapJson(const Zorvic::TagMap& map) {
  nlohmann::json out = nlohmann::json::array();
  for (uint32_t i = 0; i < map.count(); ++i) out.push_back({map.key(i), map.value(i)});
  return out;
}

std::string Text(const std::string& bytes) {
  // Texts from the wire are shown as they are; bytes that are not UTF-8 become U+FFFD.
  return nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text gives a JSON literal with its quotes and escapes; parsing it yields a string value that
// later dumps can write without an encoding error.
nlohmann::json Utf8(const std::string& bytes) { return nlohmann::json::parse(Text(bytes)); }

}  // namespace

std::unique_ptr<PrivateKey> PrivateKey::FromPem(const std::string& pem, std::string* error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  // Freed before the key is checked, so success and failure both release it; a null BIO is
  // accepted.
  BIO_free_all(bio);
  if (!key) {
    *error = "not a PEM private key";
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 1024) {
    EVP_PKEY_free(key);
    *error = "not a 1024-bit RSA key";
    return nullptr;
  }
  // The new object owns the key from here and frees it in its destructor.
  return std::unique_ptr<PrivateKey>(new PrivateKey(key));
}

std::unique_ptr<PrivateKey> PrivateKey::FromFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  return FromPem(text.str(), error);
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(key_); }

// Each call makes its own context, so threads sharing the key share no decryption state. A failure
// at any step leaves the result empty.
std::optional<std::string> PrivateKey::Decrypt(const std::string& block) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  std::optional<std::string> result;
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(block.data());
  // The call with a null output only asks for the buffer size, which for a 1024-bit key is 128
  // bytes. The second call sets the real length, 16 for a session key, and the string is cut to
  // it.
  if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &length, in, block.size()) == 1) {
    std::string out(length, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, in,
                         block.size()) == 1) {
      out.resize(length);
      result = std::move(out);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

std::optional<DecodedRequest> DecodeRequestFrame(const std::string& frame, const PrivateKey& key,
                                                 std::string* error) {
  // Four bytes are the length prefix plus the end marker. The check comes first because the code
  // below reads frame[1] and subtracts 2 from the size.
  if (frame.size() < 4) {
    *error = "frame shorter than 4 bytes";
    return std::nullopt;
  }
  // Big-endian, and it counts the whole frame, prefix and marker included: bytes 01 2C announce
  // 300. The uint8_t casts keep bytes from 80 up from turning negative where char is signed.
  const size_t announced =
      (static_cast<size_t>(static_cast<uint8_t>(frame[0])) << 8) | static_cast<uint8_t>(frame[1]);
  if (announced != frame.size() || frame.compare(frame.size() - 2, 2, "\r\n") != 0) {
    *error = "frame length or end marker wrong";
    return std::nullopt;
  }
  Zorvic::SocketRequestPackage outer;
  Zorvic::TagInputStream in(*Zorvic::UnframeSocketPackage(frame));
  if (outer.Decode(in) != kTagOk) {
    *error = "socket package does not decode: " + in.error();
    return std::nullopt;
  }
  DecodedRequest request;
  std::string wrapped;
  // The wrapped key is taken out here so that it does not reach request.header, which the store
  // writes to disk.
  for (uint32_t i = 0; i < outer.header.count(); ++i) {
    if (outer.header.key(i) == "zor_key") {
      wrapped = outer.header.value(i);
    } else {
      request.header[outer.header.key(i)] = outer.header.value(i);
    }
  }
  const auto block = Zorvic::Base64Decode(wrapped);
  const auto session_key = block ? key.Decrypt(*block) : std::nullopt;
  // AES-128 takes a 16-byte key, so a block that decrypts to another length is refused too.
  if (!session_key || session_key->size() != 16) {
    *error = "session key does not unwrap";
    return std::nullopt;
  }
  request.session_key = *session_key;
  const auto plain =
      Zorvic::DecryptPayloadWithKey(Zorvic::TagBytes(outer.payload), request.session_key);
  if (!plain) {
    *error = "payload does not decrypt into a gzip stream";
    return std::nullopt;
  }
  Zorvic::RequestPackage package;
  Zorvic::TagInputStream package_in(plain->str());
  if (package.Decode(package_in) != kTagOk) {
    *error = "request package does not decode: " + package_in.error();
    return std::nullopt;
  }
  request.app_key = package.app_key;
  request.version = package.version;
  request.platform = package.platform;
  // The keys are the field tags as text. Tag 4 is absent because the events go into request.events
  // instead.
  request.package = {{"0", package.field0},       {"1", Utf8(package.app_key)},
                     {"2", Utf8(package.field2)}, {"3", Utf8(package.version)},
                     {"5", Utf8(package.field5)}, {"6", MapJson(package.field6)},
                     {"7", Utf8(package.field7)}, {"8", Utf8(package.field8)},
                     {"9", Utf8(package.field9)}, {"10", Utf8(package.platform)}};
  // One record that does not decode refuses the whole frame, even when earlier events were read.
  for (uint32_t i = 0; i < package.events.count(); ++i) {
    Zorvic::EventRecord record;
    Zorvic::TagInputStream record_in(package.events.at(i));
    if (record_in.ReadStruct(&record) != kTagOk) {
      *error = "event record does not decode: " + record_in.error();
      return std::nullopt;
    }
    DecodedEvent event;
    event.event_code = record.event_code;
    event.event_time = record.event_time;
    for (uint32_t k = 0; k < record.params.count(); ++k) {
      event.params.emplace_back(record.params.key(k), record.params.value(k));
    }
    event.record = {
        {"0", Utf8(record.field0)},     {"1", Utf8(record.field1)},  {"2", Utf8(record.field2)},
        {"3", Utf8(record.event_code)}, {"4", record.field4},        {"5", MapJson(record.params)},
        {"6", Utf8(record.field6)},     {"7", record.event_time},    {"8", record.field8},
        {"9", record.field9},           {"10", Utf8(record.field10)}};
    // MapJson copied the raw bytes, so names and values are cleaned in place here; event.params
    // keeps them untouched.
    for (auto& pair : event.record["5"]) {
      pair[0] = Utf8(pair[0].get<std::string>());
      pair[1] = Utf8(pair[1].get<std::string>());
    }
    request.events.push_back(std::move(event));
  }
  if (request.events.empty()) {
    *error = "request package holds no event";
    return std::nullopt;
  }
  return request;
}

// Builds from the inside out: the verdict is encoded as a struct, stored as bytes under "detail",
// and that packet is encoded, encrypted and framed. An empty string means that framing failed.
std::string BuildReplyFrame(const std::string& session_key, int32_t verdict) {
  Zorvic::ResponsePackage result;
  result.result = verdict;
  Zorvic::TagOutputStream detail;
  detail.WriteStruct(result);

  Zorvic::ResponsePacket packet;
  packet.data_map.Append("detail", detail.buffer().str());
  const auto plain = Zorvic::EncodeResponsePacket(packet);
  const auto cipher = Zorvic::EncryptPayloadWithKey(*plain, session_key);
  Zorvic::SocketResponsePackage reply;
  reply.payload = cipher ? cipher->str() : std::string();
  const auto frame = Zorvic::FrameSocketPackage(reply);
  return frame ? frame->str() : std::string();
}

}  // namespace collector
