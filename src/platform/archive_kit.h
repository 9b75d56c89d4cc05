// The archive kit: 7z extraction and packing through the archive codec library that the program
// carries in its resources. The codec (libarchive's shared object, written out by the program as
// 7za.dll) is loaded from that file only after its SHA-256 matches the digest recorded when the
// program was built, and exactly the checked file is loaded. Extraction writes only inside its
// target folder: it refuses entries whose names are absolute or climb out of the folder, links that
// point out of it, devices, pipes and sockets, entries with set-id bits, and archives past the
// count and size limits. Packing reads only regular files, never through a link, and writes a new
// owner-only archive that a failure leaves no trace of. Every failure is thrown as ArchiveError
// with a code and a message.
//
// Thread-safe: a loaded library may serve several extractors and compressors on several threads;
// one extractor or compressor is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

enum ArchiveErrorCode : int {
  kArchiveLibraryUnusable = 1,  // the codec file is missing, its digest differs, it cannot load
  kArchiveOpenFailed = 2,       // the archive is missing or not of the format
  kArchiveDataError = 3,        // the archive's content is damaged or cannot be decoded
  kArchiveWriteFailed = 4,      // the folder or an entry could not be written
  kArchiveUnsafeEntry = 5,      // an entry would leave the folder, links out of it, is a device,
                                // or carries set-id bits
  kArchiveTooLarge = 6,         // more entries or more bytes than the limits allow
};

class ArchiveError : public std::runtime_error {
 public:
  ArchiveError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// What one extraction may write, or one packing may read, at most.
struct ArchiveLimits {
  uint64_t max_entries = 100'000;
  uint64_t max_total_bytes = uint64_t{16} << 30;  // 16 GiB of file content
};

// The loaded codec.
class ArchiveLibrary {
 public:
  // Loads the codec file at the Windows-form `path` when its SHA-256 equals `sha256_hex` (either
  // case). Throws ArchiveError(kArchiveLibraryUnusable) otherwise.
  ArchiveLibrary(const std::wstring& path, const std::string& sha256_hex);
  ~ArchiveLibrary();
  ArchiveLibrary(const ArchiveLibrary&) = delete;
  ArchiveLibrary& operator=(const ArchiveLibrary&) = delete;

  struct Api;
  const Api& api() const { return *api_; }

 private:
  void* handle_ = nullptr;
  std::unique_ptr<Api> api_;
};

// Extracts 7z archives with a loaded codec; the library must outlive the extractor.
class ArchiveExtractor {
 public:
  explicit ArchiveExtractor(const ArchiveLibrary& library) : library_(library) {}

  // Extracts the archive at the Windows-form `archive` into the Windows-form `folder`, creating
  // it and the archive's sub-folders. Throws ArchiveError; what was written before a failure
  // stays, always inside the folder.
  void Extract(const std::wstring& archive, const std::wstring& folder,
               const ArchiveLimits& limits = {}) const;

 private:
  const ArchiveLibrary& library_;
};

// Packs files into 7z archives with a loaded codec; the library must outlive the compressor.
class ArchiveCompressor {
 public:
  explicit ArchiveCompressor(const ArchiveLibrary& library) : library_(library) {}

  // Packs the regular files `files` (Windows-form paths, in this order) into a new archive at the
  // Windows-form `archive`, each under its own file name (no folders), with the codec's default
  // 7z method and level. The archive must not exist yet; it is created owner-only. Throws
  // ArchiveError: kArchiveOpenFailed for a file that is missing, a link or not a regular file,
  // kArchiveWriteFailed when the archive cannot be written, kArchiveTooLarge past the limits;
  // the archive is then removed.
  void Compress(const std::vector<std::wstring>& files, const std::wstring& archive,
                const ArchiveLimits& limits = {}) const;

 private:
  const ArchiveLibrary& library_;
};

}  // namespace platform
