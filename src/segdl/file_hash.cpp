/*
 * Computes file digests by reading a File in blocks and feeding them to a Hasher, then decides
 * whether a download's digest must be checked and whether it matches. The public path and stream
 * functions all end in DigestFile; the path variants first open the file through an Env.
 * Hasher::Make selects OpenSSL's EVP interface or the table-driven CRC, and both produce
 * lower-case hexadecimal. For a check, DigestToCheck, ExpectedDigestType and DigestMatches must
 * agree on the source of the expected digest, which is hash_value whenever it is not empty.
 */
#include "segdl/file_hash.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "segdl/file_util.h"

namespace segdl {
namespace {

// Large blocks keep the digest bound by the hash itself rather than by system calls, and a
// stop is still seen within a fraction of a second.
constexpr size_t kBlockSize = 1 << 20;

// Writes the high half of each byte first, so the byte 0xaf becomes "af".
std::string ToHex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

// Owns one EVP context. A failed allocation or initialisation is remembered in ok_, so it surfaces
// as false from update and finish rather than in the constructor.
class EvpHasher : public Hasher {
 public:
  explicit EvpHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
  bool update(const char* data, size_t length) override {
    return ok_ && EVP_DigestUpdate(ctx_, data, length) == 1;
  }
  bool finish(std::string* digest) override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the context's calculation, so finish may be called once and no update may
    // follow it.
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &length) != 1) return false;
    *digest = ToHex(out, length);
    return true;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// Slicing-by-8 over the reflected polynomial 0xEDB88320.
class Crc32Hasher : public Hasher {
 public:
  bool update(const char* bytes, size_t length) override {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    const auto& t = Tables();
    uint32_t crc = crc_;
    // Takes eight bytes per round. The running CRC is folded into the first four, which are
    // assembled low byte first to suit the reflected form on any host byte order.
    while (length >= 8) {
      const uint32_t one =
          (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24) ^
          crc;
      const uint32_t two = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                           static_cast<uint32_t>(data[6]) << 16 |
                           static_cast<uint32_t>(data[7]) << 24;
      // The first byte still has seven bytes after it in this round, so it uses t[7]; the last has
      // none and uses t[0]. Changing this pairing changes the digest.
      crc = t[7][one & 0xff] ^ t[6][(one >> 8) & 0xff] ^ t[5][(one >> 16) & 0xff] ^
            t[4][one >> 24] ^ t[3][two & 0xff] ^ t[2][(two >> 8) & 0xff] ^
            t[1][(two >> 16) & 0xff] ^ t[0][two >> 24];
      data += 8;
      length -= 8;
    }
    while (length-- > 0) crc = t[0][(crc ^ *data++) & 0xff] ^ (crc >> 8);
    // The state is kept without the final inversion, so the next update continues as if the parts
    // were one block.
    crc_ = crc;
    return true;
  }
  bool finish(std::string* digest) override {
    char text[9];
    // The inversion happens only here. With no input, 0xffffffff ^ 0xffffffff gives "00000000";
    // the ninth char holds the terminating zero.
    std::snprintf(text, sizeof(text), "%08x", crc_ ^ 0xffffffffu);
    *digest = text;
    return true;
  }

 private:
  using TableSet = std::array<std::array<uint32_t, 256>, 8>;
  static const TableSet& Tables() {
    static const TableSet tables = [] {
      TableSet t{};
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Divides one byte bit by bit. For i = 128, seven shifts bring the set bit down to 1, and
        // the eighth step yields 0xedb88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
      }
      for (uint32_t i = 0; i < 256; ++i) {
        // t[s][i] is the effect of byte i followed by s zero bytes, so each table is built from
        // the one before it.
        for (int s = 1; s < 8; ++s) t[s][i] = t[0][t[s - 1][i] & 0xff] ^ (t[s - 1][i] >> 8);
      }
      return t;
    }();
    return tables;
  }
  uint32_t crc_ = 0xffffffffu;
};

}  // namespace

std::unique_ptr<Hasher> Hasher::Make(int32_t hash_type) {
  switch (hash_type) {
    case kHashMd5:
      return std::make_unique<EvpHasher>(EVP_md5());
    case kHashCrc32:
      return std::make_unique<Crc32Hasher>();
    case kHashSha1:
      return std::make_unique<EvpHasher>(EVP_sha1());
    case kHashSha256:
      return std::make_unique<EvpHasher>(EVP_sha256());
    default:
      return nullptr;
  }
}

namespace {

// Leaves the digest untouched unless everything succeeds. A null file, as DigestPath passes after
// a failed open, is a failure rather than an empty file.
Result DigestFile(int32_t hash_type, File* file, const Options* options, std::string* digest) {
  if (file == nullptr) return Result::CALCULATE_HASH_FAILED;
  auto hasher = Hasher::Make(hash_type);
  if (!hasher) return Result::CALCULATE_HASH_FAILED;
  std::vector<char> block(kBlockSize);
  for (int64_t offset = 0;;) {
    const int64_t got = file->readAt(offset, block.data(), static_cast<int64_t>(block.size()));
    if (got < 0) return Result::CALCULATE_HASH_FAILED;
    if (got == 0) break;
    // Checked after a block is read and before it is hashed. A stop that comes once the last block
    // is hashed no longer cancels, and an empty file is never canceled.
    if (options != nullptr && options->stopRequested()) return Result::CANCELED;
    if (!hasher->update(block.data(), static_cast<size_t>(got))) {
      return Result::CALCULATE_HASH_FAILED;
    }
    // Advances by what was really read, so short reads leave no gap. A file of 2.5 MiB takes at
    // least four reads, the last returning 0.
    offset += got;
  }
  std::string text;
  if (!hasher->finish(&text)) return Result::CALCULATE_HASH_FAILED;
  *digest = std::move(text);
  return Result::SUCCESSED;
}

Result DigestPath(int32_t hash_type, const std::string& path, const Options* options,
                  std::string* digest) {
  Env* env = options != nullptr ? options->env : Env::Default();
  const std::unique_ptr<File> file = env->openFile(path, OpenMode::kRead);
  return DigestFile(hash_type, file.get(), options, digest);
}

}  // namespace

Result Md5OfFile(const std::string& path, const Options* options, std::string* digest) {
  return DigestPath(kHashMd5, path, options, digest);
}
Result Crc32OfFile(const std::string& path, const Options* options, std::string* digest) {
  return DigestPath(kHashCrc32, path, options, digest);
}
Result Sha1OfFile(const std::string& path, const Options* options, std::string* digest) {
  return DigestPath(kHashSha1, path, options, digest);
}
Result Sha256OfFile(const std::string& path, const Options* options, std::string* digest) {
  return DigestPath(kHashSha256, path, options, digest);
}
Result Md5OfStream(File* file, const Options* options, std::string* digest) {
  return DigestFile(kHashMd5, file, options, digest);
}
Result Crc32OfStream(File* file, const Options* options, std::string* digest) {
  return DigestFile(kHashCrc32, file, options, digest);
}
Result Sha1OfStream(File* file, const Options* options, std::string* digest) {
  return DigestFile(kHashSha1, file, options, digest);
}
Result Sha256OfStream(File* file, const Options* options, std::string* digest) {
  return DigestFile(kHashSha256, file, options, digest);
}

Result HashOfStream(int32_t hash_type, File* file, const Options* options, std::string* digest) {
  return DigestFile(hash_type, file, options, digest);
}

Result HashOfFile(int32_t hash_type, const std::string& path, const Options* options,
                  std::string* digest) {
  return DigestPath(hash_type, path, options, digest);
}

bool ContentMd5Matches(const std::string& content_md5, const std::string& hex_digest) {
  if (EqualsNoCase(content_md5, hex_digest)) return true;
  // The 16 bytes of an MD5 take 24 base64 characters, including two of padding.
  if (content_md5.size() != 24) return false;
  unsigned char raw[24] = {0};
  // EVP_DecodeBlock counts padding as zero bytes, so 24 characters give 18 bytes, of which only
  // the first 16 are the digest. Malformed text gives another result and is refused.
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(content_md5.data()), 24) != 18) {
    return false;
  }
  return ToHex(raw, 16) == ToLowerAscii(hex_digest);
}

std::string HashOfEmpty(int32_t hash_type) {
  auto hasher = Hasher::Make(hash_type);
  std::string digest;
  if (!hasher || !hasher->finish(&digest)) return std::string();
  return digest;
}

// Under policy 1 a size of -1 is checked but a size of 0 is not, because an empty file's size is
// known.
bool DigestToCheck(const Options& options, const std::string& content_md5, int64_t file_size) {
  const bool policy_allows =
      options.hash_verify_policy == 0 || (options.hash_verify_policy == 1 && file_size < 0);
  const bool digest_known =
      !options.hash_value.empty() || (!content_md5.empty() && options.content_md5_enabled);
  return policy_allows && digest_known;
}

// A Content-MD5 is MD5 by definition, so hash_type is ignored when hash_value is empty.
int32_t ExpectedDigestType(const Options& options) {
  return options.hash_value.empty() ? static_cast<int32_t>(kHashMd5) : options.hash_type;
}

bool DigestMatches(const Options& options, const std::string& content_md5,
                   const std::string& hex_digest) {
  return options.hash_value.empty() ? ContentMd5Matches(content_md5, hex_digest)
                                    : EqualsNoCase(hex_digest, options.hash_value);
}

}  // namespace segdl
