/*
 * Builds the texts that support needs, opens the group or feedback page, and starts the diagnosis
 * job. The job runs on a detached thread, so callers get the remote path at once, before the
 * archive exists there. The time and path of the last start are kept together, and a request
 * within the same minute gets the stored path back. Page and clipboard failures do not reach the
 * caller.
 */
#include "ui/feedback.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "base/clipboard.h"
#include "base/logger.h"
#include "base/product_paths.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "installer/global_config.h"
#include "platform/display_devices.h"
#include "platform/machine.h"
#include "platform/memory_status.h"
#include "platform/processor.h"
#include "platform/shell_open.h"
#include "platform/system.h"
#include "ui/xj_group_cfg.h"
#include "zorvic/zorvic_client.h"

namespace ui {

namespace {

// A static inside a function is built on first use, so SetDiagnosisJob works however the program's
// other globals are initialized.
DiagnosisJob& Job() {
  static DiagnosisJob job;
  return job;
}

// Touched on the UI thread only.
int64_t g_diagnosis_start = 0;
std::string g_diagnosis_remote_path;
DiagnosisClock g_clock = &DiagnosisTimeStamp;

std::string ProcessorBrand() {
  std::string brand;
  // Leaf 0x80000000 reports the highest extended leaf. The brand string needs 0x80000002 to
  // 0x80000004, so an older processor gives an empty string.
  if (platform::Cpuid(0x80000000)[0] < 0x80000004) return brand;
  for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    for (uint32_t reg : platform::Cpuid(leaf)) {
      // Each register holds four characters, lowest byte first: 0x65746E49 gives "Inte". Three
      // leaves of four registers make 48 characters.
      for (int i = 0; i < 4; ++i) brand += static_cast<char>((reg >> (8 * i)) & 0xFF);
    }
  }
  // Cuts the padding at the first NUL; the lines after it drop leading blanks, which some
  // processors use to right-align the name.
  brand.resize(brand.find('\0') == std::string::npos ? brand.size() : brand.find('\0'));
  const size_t first = brand.find_first_not_of(' ');
  return first == std::string::npos ? "" : brand.substr(first);
}

void OpenPage(const std::string& url) {
  if (const uint32_t error = platform::OpenUrl(url)) {
    TLOG("open page fail, error: {}", error);
  }
}

}  // namespace

void SetDiagnosisJob(DiagnosisJob job) { Job() = std::move(job); }

int64_t DiagnosisTimeStamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// The codes are atomics read one after another, so a change by another thread in between can show
// in some of them and not in others.
std::string FormatErrorCodes() {
  const installer::GlobalConfig& c = installer::GlobalConfig::Instance();
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", c.exit_code.load(), c.detail_code_0.load(),
                     c.detail_code_1.load(), c.detail_code_2.load(), c.detail_code_3.load());
}

std::string FormatDate() {
  const std::time_t now = std::time(nullptr);
  return fmt::format("{:%Y/%m/%d}", fmt::localtime(now));
}

std::string BuildDiagnosisRemotePath(const std::string& stamp) {
  return fmt::format("tolvane/diagnosis/{}/{}/{}.7z", FormatDate(), ZorvicClient::ZorvicDeviceId(),
                     stamp);
}

std::string BuildFeedbackUrl(const std::string& machine_id, const std::string& source_tag,
                             const std::string& information, const std::string& extra,
                             const std::string& version) {
  // The nickname ends in the last four characters of the machine id, and a shorter id is used
  // whole.
  const std::string nickname =
      "隐士" + (machine_id.size() >= 4 ? machine_id.substr(machine_id.size() - 4) : machine_id);
  const std::string avatar = fmt::format(
      "\"https://{}/static/desktop/img/products/def-product-logo.png\"", kFeedbackStaticHost);
  std::set<std::string> adapters;
  for (const std::wstring& name : platform::DisplayDeviceStrings()) {
    adapters.insert(base::WideToUtf8(name));
  }
  // The shift turns bytes into whole GiB and rounds down: 17,071,734,784 bytes, slightly under 16
  // GiB, show as 15.
  const std::string client_info =
      fmt::format("{}|{}|{}", ProcessorBrand(), fmt::join(adapters, ";"),
                  platform::TotalPhysicalMemory() >> 30);
  std::string client_version = version;
  if (client_version.empty()) {
    const base::ProductPaths& paths = base::ProductPaths::Instance();
    client_version = fmt::format("{}|{}|Quorvel", base::WideToUtf8(paths.GetMainVersion()),
                                 base::WideToUtf8(paths.GetVersion(base::kComponentStore)));
  }
  const platform::OsVersion os = platform::GetOsVersion();
  const std::string os_version = fmt::format("windows|{}.{}.{}", os.major, os.minor, os.build);
  const std::string custom_info =
      fmt::format("{}|{}|{}|null|null|0", source_tag, information, extra.empty() ? "null" : extra);
  using base::UrlEncode;
  // Each value is encoded by itself, so an '&', a quote or a bar inside it cannot break up the
  // query.
  return fmt::format(
      "https://{}/product/{}?nickname={}&avatar={}&openid={}&clientInfo={}&clientVersion={}"
      "&osVersion={}&customInfo={}",
      platform::Machine()->services.feedback_host, kFeedbackProductId, UrlEncode(nickname),
      UrlEncode(avatar), UrlEncode(machine_id), UrlEncode(client_info), UrlEncode(client_version),
      UrlEncode(os_version), UrlEncode(custom_info));
}

void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& error_codes) {
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                                       base::ProductPaths::Instance().GetChannelId(), error_codes);
  try {
    base::clipboard::CopyText(text);
  } catch (const base::clipboard::ClipboardException&) {
    // The user still has the page; a busy clipboard is not worth a message.
  }
}

// A null clock brings back the default, so g_clock can be called without a check.
void SetDiagnosisClock(DiagnosisClock clock) { g_clock = clock ? clock : &DiagnosisTimeStamp; }

std::string PackAndUploadDiagnosis() { return PackAndUploadDiagnosisAt(g_clock()); }

// Takes the time as an argument, and the same number limits the rate and names both the local
// archive and the remote file.
std::string PackAndUploadDiagnosisAt(int64_t now) {
  const std::string stamp = std::to_string(now);
  // Within the minute the pack under way is the one the support staff will find.
  if ((now - g_diagnosis_start) / 600000000 <= 0) return g_diagnosis_remote_path;
  // Start and path are stored before the thread runs, and the outcome of the job does not reset
  // them. A second click therefore finds them, even if the first job has failed.
  g_diagnosis_start = now;
  const std::string remote_path = BuildDiagnosisRemotePath(stamp);
  g_diagnosis_remote_path = remote_path;
  const std::wstring archive_path =
      base::ProductPaths::Instance().GetTempDir(base::TempFolder::kRoot) +
      base::Utf8ToWide(fmt::format("TolvaneDiagnosis-{}.7z", stamp));
  DiagnosisJob job = Job();
  // The thread outlives this call, so it captures copies of the job and both paths and touches
  // none of the UI thread's globals.
  std::thread([job, archive_path, remote_path] {
    if (job) {
      job(archive_path, remote_path);
    } else {
      TLOG("no diagnosis pack in this build, nothing uploaded to {}", remote_path);
    }
  }).detach();
  return remote_path;
}

// The page opens before the pack starts, as the link does not depend on it. A refused link is
// replaced, so a page is requested either way.
void JoinXJGroup(const std::string& link, bool with_diagnosis) {
  std::string target = link;
  if (!IsTrustedGroupLink(target)) {
    TLOG("group link refused, opening the built-in one: {}", link);
    target = XJGroupCfg{}.xj_group_link;
  }
  OpenPage(target);
  if (with_diagnosis) CopyDiagnosisToClipboard(PackAndUploadDiagnosis(), FormatErrorCodes());
}

void OpenFeedbackPage(bool with_diagnosis) {
  std::string information;
  if (with_diagnosis) {
    // Here the pack must start first, because the page address carries its remote path. The error
    // codes then go to the clipboard, not into the address.
    information = PackAndUploadDiagnosis();
    CopyDiagnosisToClipboard(information, FormatErrorCodes());
  } else {
    information = FormatErrorCodes();
  }
  OpenPage(BuildFeedbackUrl(ZorvicClient::ZorvicDeviceId(), "tolvane-install", information, "",
                            installer::GlobalConfig::Instance().version));
}

}  // namespace ui
