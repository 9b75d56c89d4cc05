// The diagnosis pack: on the user's request from the feedback paths, a snapshot of the machine
// and the product's log files is gathered into a work folder, packed into a 7z archive with the
// archive kit and uploaded to the store gateway's log-upload service. The feedback actions
// (feedback.h) run it through the job that DiagnosisPackJob makes; nothing here shows a window.
//
// What leaves the machine is bounded and cleaned: every copied log and the event-log exports
// are redacted (diagnosis_redaction.h); a file of kDiagnosisFileLimit bytes or more is not
// copied, and one pack collects at most kDiagnosisPackLimit bytes, less when the disk has less
// room. The work folder is private to the user, unique to one collection, never written
// through a link, and removed afterwards without following links.
//
// Runs on the diagnosis thread. The job runs one collection at a time per process; collections
// of several processes never share a work folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ui/feedback.h"

namespace ui {

// A file of this size or more is not copied into the pack.
inline constexpr uint64_t kDiagnosisFileLimit = 52'428'800;
// The most one pack collects, in bytes and in files.
inline constexpr uint64_t kDiagnosisPackLimit = uint64_t{256} << 20;
inline constexpr uint64_t kDiagnosisFileCountLimit = 10'000;
// The name of the work folder (with a unique suffix) beside the archive.
inline constexpr const char* kDiagnosisFolderName = "TolvaneDiagnosis";

// The folder a collection fills and what it may still take. Every file goes in new: a name that
// is taken already (the first copy of a name wins), a link or a file that would pass the limits
// is left out.
class DiagnosisFolder {
 public:
  DiagnosisFolder(std::filesystem::path native, uint64_t byte_budget);

  const std::filesystem::path& path() const { return path_; }
  uint64_t bytes_left() const { return bytes_left_; }

  // Copies the regular file `source` (never through a link) as `name`, redacted when `redact`.
  // False when it is left out or the copy fails (nothing of it then stays).
  bool CopyIn(const std::filesystem::path& source, const std::wstring& name, bool redact);
  // Writes `bytes` as the file `name`; false when it cannot.
  bool WriteFile(const std::wstring& name, std::string_view bytes);

 private:
  bool Reserve(uint64_t bytes) const;

  std::filesystem::path path_;
  uint64_t bytes_left_;
  uint64_t files_left_ = kDiagnosisFileCountLimit;
};

// Collects into a fresh work folder beside `archive_path` (Windows-form), packs it into the
// archive and removes the folder; true only when the archive was written. A leftover archive at
// the path is removed first; on failure no archive is left. `extra_files` (Windows-form) are
// copied as they are, under their own names, when below kDiagnosisFileLimit.
bool CollectDiagnosis(const std::wstring& archive_path,
                      const std::vector<std::wstring>& extra_files);

// Uploads the archive to "https://<gateway>/upload/callback_log?remote_path=<remote path,
// percent-encoded>" (the test host in API debug mode), streaming the file, and deletes it. False
// without a request when there is no archive (no regular file at the path); false with the log line
// "upload diagnosis fail, error code [..], http code [..]" when the gateway refuses it or the
// transfer fails.
bool Upload(const std::string& remote_path, const std::wstring& archive_path);

// The steps of a collection.
void ExportEventLogs(DiagnosisFolder& folder);
void CopySetupLogs(DiagnosisFolder& folder);
void CopyProductLogs(const std::wstring& product_folder, DiagnosisFolder& folder);
void CopyTempLogs(DiagnosisFolder& folder);
// Copies the log files of `source` (Windows-form): the file itself, or every log file of the
// tree below it (links to folders are not followed), each named `label` + its own name.
void CopyLogTree(const std::string& label, const std::wstring& source, DiagnosisFolder& folder);
// Copies the entry (a native path) as `label` + its name when it is a log file.
void CopyLogFile(const std::string& label, const std::filesystem::path& entry,
                 DiagnosisFolder& folder);

// A log file's name (in the ANSI code page): it ends with ".log" or ".xlog", or begins with
// "logcatd", "tombstone" or "context_menu"; case-sensitive.
bool IsLogFileName(std::string_view name);
// Four groups of decimal digits joined by points ("10.0.12.345"), as a whole.
bool IsDottedVersion(const std::string& name);

// The programs whose journal entries the event-log exports hold.
const std::vector<std::string>& DiagnosisProgramIdentifiers();

// The job for SetDiagnosisJob: CollectDiagnosis, then Upload whatever the collection gave, one
// collection at a time.
DiagnosisJob DiagnosisPackJob();

}  // namespace ui
