// File digests: MD5, CRC-32 (the reflected IEEE 802.3 form, as zlib computes it), SHA-1 and
// SHA-256 of a file named by its path or of a file already open, as lower-case hexadecimal.
// Each function gives up when the download is stopped.
//
// Thread-safe: no shared state. Each call blocks while it reads the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "segdl/env.h"
#include "segdl/options.h"
#include "segdl/result.h"

namespace segdl {

// An incremental digest of one HashType, for data that arrives in parts.
class Hasher {
 public:
  // Null for a type outside HashType.
  static std::unique_ptr<Hasher> Make(int32_t hash_type);
  virtual ~Hasher() = default;
  [[nodiscard]] virtual bool update(const char* data, size_t length) = 0;
  // The digest of everything given, as lower-case hexadecimal text.
  [[nodiscard]] virtual bool finish(std::string* digest) = 0;
};

// Each returns SUCCESSED and writes the digest into `digest`; CANCELED when a stop event of
// `options` (which may be null) is seen between two blocks; CALCULATE_HASH_FAILED when the file
// cannot be opened or read. `digest` is changed only on success. The file is opened through
// the options' Env (the system's without options).
[[nodiscard]] Result Md5OfFile(const std::string& path, const Options* options,
                               std::string* digest);
[[nodiscard]] Result Crc32OfFile(const std::string& path, const Options* options,
                                 std::string* digest);
[[nodiscard]] Result Sha1OfFile(const std::string& path, const Options* options,
                                std::string* digest);
[[nodiscard]] Result Sha256OfFile(const std::string& path, const Options* options,
                                  std::string* digest);

// The same over a file already open (null fails), read from its start.
[[nodiscard]] Result Md5OfStream(File* file, const Options* options, std::string* digest);
[[nodiscard]] Result Crc32OfStream(File* file, const Options* options, std::string* digest);
[[nodiscard]] Result Sha1OfStream(File* file, const Options* options, std::string* digest);
[[nodiscard]] Result Sha256OfStream(File* file, const Options* options, std::string* digest);

// Picks the function by `hash_type` (a HashType value); CALCULATE_HASH_FAILED for another type.
[[nodiscard]] Result HashOfStream(int32_t hash_type, File* file, const Options* options,
                                  std::string* digest);
[[nodiscard]] Result HashOfFile(int32_t hash_type, const std::string& path, const Options* options,
                                std::string* digest);

// True when a Content-MD5 header value names the MD5 whose lower-case hexadecimal text is
// `hex_digest`. The header's standard form is base64; hexadecimal (any case) is accepted too.
bool ContentMd5Matches(const std::string& content_md5, const std::string& hex_digest);

// The digest of no bytes at all under `hash_type`; empty for an unknown type.
std::string HashOfEmpty(int32_t hash_type);

// The digest a download is checked against is hash_value (of hash_type) when given, else the
// server's Content-MD5 when content_md5_enabled. DigestToCheck is false when there is none or
// hash_verify_policy skips the check for a file of `file_size` bytes (-1 = unknown).
bool DigestToCheck(const Options& options, const std::string& content_md5, int64_t file_size);
// The HashType of that digest.
int32_t ExpectedDigestType(const Options& options);
// True when `hex_digest`, computed under ExpectedDigestType, is that digest.
bool DigestMatches(const Options& options, const std::string& content_md5,
                   const std::string& hex_digest);

}  // namespace segdl
