// Writes real 7z archives for tests, the benchmark and the demo: files (from memory or from disk),
// folders, and the hostile entries extraction must refuse (names that climb out, links that point
// out, devices, set-id bits); and reads one back, for tests of what the program packs.
//
// Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveEntry {
  enum class Kind { kFile, kFolder, kSymlink, kCharDevice };
  std::string name;  // as stored in the archive, e.g. "bin/Setup.exe" or "../evil"
  Kind kind = Kind::kFile;
  std::string content;           // a file's bytes, unless `source` is set
  std::filesystem::path source;  // a file whose bytes are streamed in
  unsigned mode = 0644;          // permission bits (set-id bits included)
  std::string link;              // the target of a link
};

struct ArchiveOptions {
  // The 7z coder: "copy", "deflate", "bzip2", "lzma1", "lzma2" or "ppmd".
  std::string compression = "deflate";
  int level = 1;
};

// Writes the archive; false (with a message on standard error) when it cannot.
bool Write7z(const std::filesystem::path& archive, const std::vector<ArchiveEntry>& entries,
             const ArchiveOptions& options = {});

// A file entry with the bytes of `source`, executable when `executable`.
ArchiveEntry FileFrom(const std::string& name, const std::filesystem::path& source,
                      bool executable = false);

// One member of an archive read back.
struct ReadEntry {
  std::string name;
  std::string content;
};

// The members of the 7z archive at `archive`, in archive order; empty optional when it cannot be
// read whole.
std::optional<std::vector<ReadEntry>> Read7z(const std::filesystem::path& archive);

}  // namespace testing_support
