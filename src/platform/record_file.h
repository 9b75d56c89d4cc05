// Record files of the machine root: small append-only files in which the layer keeps what the
// Windows machine would have shown or done outside this program (message boxes shown, pages
// opened), one line per entry, so that tools and tests can read them.
//
// Thread-safe, also across processes: a line is appended with one write under an exclusive lock,
// so lines of concurrent writers never interleave.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace platform {

// Appends `line` and a line feed to <root>/<file_name> (created owner-only when missing).
// False when the file cannot be opened or written.
bool AppendRecordLine(const std::string& file_name, const std::string& line);

// The lines of a record file, without their line feeds; empty when there is none.
std::vector<std::string> ReadRecordLines(const std::string& file_name);

// A record file that holds one JSON object (the services table, the firewall rules), held under
// an exclusive lock from construction to destruction so that a read-modify-write is atomic
// across processes. A write replaces the file whole, so a crash or a refused write leaves the
// content it had.
class LockedJsonRecord {
 public:
  // Opens (creating owner-only) <root>/<file_name> and waits for the lock.
  explicit LockedJsonRecord(const std::string& file_name);
  ~LockedJsonRecord();
  LockedJsonRecord(const LockedJsonRecord&) = delete;
  LockedJsonRecord& operator=(const LockedJsonRecord&) = delete;

  // False when the file could not be opened; Read then gives an empty object and Write fails.
  bool ok() const { return fd_ >= 0; }
  // The object in the file; an empty object when the file is empty or not a JSON object.
  nlohmann::json Read() const;
  // Replaces the file's content with `value`; false (the content unchanged) on failure.
  bool Write(const nlohmann::json& value);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace platform
