// The feedback paths of the message box and the feedback box: join the support group on the
// messenger (JoinXJGroup) or open the feedback web page (OpenFeedbackPage), each optionally with a
// diagnosis pack whose remote location goes to the clipboard for the support staff.
//
// The diagnosis itself (collect, pack, upload) is a job installed with SetDiagnosisJob; it runs on
// a detached thread at most once per 60 seconds.
//
// Everything here runs on the UI thread, except the diagnosis job.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ui {

// The feedback service's product id, and the static host of its default avatar picture.
inline constexpr const char* kFeedbackProductId = "650103";
inline constexpr const char* kFeedbackStaticHost = "static.tolvane.quorvel.example";

// Collects the diagnosis into the archive at `archive_path` (Windows-form) and uploads it under
// `remote_path`. Runs on a thread of its own; must not throw.
using DiagnosisJob =
    std::function<void(const std::wstring& archive_path, const std::string& remote_path)>;
// Installs the job (empty: log that none is available). Call at start-up, before any window.
void SetDiagnosisJob(DiagnosisJob job);

// Opens `link` (a trusted group link, else the built-in one); then, with diagnosis, starts the
// pack and copies its remote path to the clipboard.
void JoinXJGroup(const std::string& link, bool with_diagnosis);

// With diagnosis, starts the pack and copies its remote path to the clipboard; then opens the
// feedback page carrying the remote path (with diagnosis) or the error codes (without).
void OpenFeedbackPage(bool with_diagnosis);

// Starts the diagnosis job unless one started less than 60 seconds before `now` (100-nanosecond
// units since 1970), and returns the remote path; within the 60 seconds nothing starts and the
// result is the remote path of the pack already under way.
std::string PackAndUploadDiagnosis();
std::string PackAndUploadDiagnosisAt(int64_t now);

// Now in 100-nanosecond units since 1970-01-01 UTC.
int64_t DiagnosisTimeStamp();
// The clock PackAndUploadDiagnosis reads (DiagnosisTimeStamp unless a test sets another one).
using DiagnosisClock = int64_t (*)();
void SetDiagnosisClock(DiagnosisClock clock);
// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" with the exit code and the four detail codes.
std::string FormatErrorCodes();
// The local date as "%Y/%m/%d".
std::string FormatDate();
// "tolvane/diagnosis/<date>/<machine id>/<stamp>.7z".
std::string BuildDiagnosisRemotePath(const std::string& stamp);
// "https://<feedback host>/product/<id>?nickname=...&avatar=...&openid=...&clientInfo=...
// &clientVersion=...&osVersion=...&customInfo=...", each value percent-encoded (decoded, the
// values are the texts the feedback page expects: the avatar URL in double quotes, bars between
// parts, an empty `extra` as "null"). An empty `version` becomes main|store|"Quorvel" versions.
std::string BuildFeedbackUrl(const std::string& machine_id, const std::string& source_tag,
                             const std::string& information, const std::string& extra,
                             const std::string& version);
// "Diagnosis Path: {}\nChannel Id: {}\n{}" to the clipboard; failures are dropped.
void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& error_codes);

}  // namespace ui
