// The pipeline object: control, notifiers and the failure end shared by both stages.
#include "installer/install.h"

#include <curl/curl.h>
#include <fmt/xchar.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/logger.h"
#include "base/product_paths.h"
#include "base/text.h"
#include "installer/app_install_state.h"
#include "installer/global_config.h"
#include "installer/install_exit_code.h"
#include "installer/install_timing.h"
#include "installer/toast.h"
#include "platform/paths.h"
#include "report/report_events.h"
#include "report/reporter.h"
#include "segdl/segdl.h"

namespace installer {

namespace {

constexpr const wchar_t* kUnzipToolName = L"7za.dll";

// System-clock time in 100-nanosecond units since 1970.
int64_t Now100ns() {
  // The cast to whole nanoseconds comes before the division, so 1,500 ns since 1970 gives 15.
  // Start time and duration both use this unit and can be subtracted directly.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

void ReportWithCommonKeys(const char* code) {
  base::ReportParams params;
  report::AddCommonReportParams(params);
  report::Reporter::Instance().Report(code, params);
}

bool Exists(const std::wstring& path) {
  const auto native = platform::ToNative(path);
  // The error_code overload keeps a failed query from throwing; such a path, like one that has no
  // native form, counts as not existing.
  std::error_code ec;
  return native && std::filesystem::exists(*native, ec);
}

}  // namespace

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify)
    : notify_(std::move(notify)),
      unzip_tool_path_(
          base::ProductPaths::Instance().GetTempDir(base::TempFolder::kInstallResources) + L"\\" +
          kUnzipToolName) {}

InstallImpl::~InstallImpl() = default;

bool InstallImpl::IsInstallFinished() const { return IsFinalInstallStatus(status_.load()); }

int32_t InstallImpl::control_state() {
  std::lock_guard lock(control_mutex_);
  return control_state_;
}

// libcurl counts its global initialisations, so each Install's pair is balanced and never ends
// the initialisation the rest of the program made before main.
Install::Install(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
  curl_global_init(CURL_GLOBAL_ALL);
}

Install::~Install() {
  std::shared_ptr<segdl::Segdl> downloader;
  {
    std::lock_guard lock(downloader_mutex_);
    // The pointer is moved out under the lock and stopped outside it. From here on, Stop, Pause
    // and Resume find no downloader and leave the transfer alone.
    downloader = std::move(downloader_);
  }
  if (downloader) downloader->stop();
  // The downloader's tasks end before libcurl's global state goes.
  downloader.reset();
  curl_global_cleanup();
}

// Action 0 runs both stages, 1 the download alone and 2 the install alone; any other value goes
// straight to the finish notice. A stage that returns non-zero ends the run without NotifyFinish,
// so a failing stage has to set its own final status, as BadExit does.
int Install::Run() {
  NotifyStart();
  GlobalConfig& config = GlobalConfig::Instance();
  int action = config.install_action;
  if (action == 0 || action == 1) {
    if (const int code = DownloadStage(); code != 0) return code;
    // Read again because the configured action may have changed during the download: if 0 has
    // become 1 by now, the install stage is skipped and the run still finishes with 0.
    action = config.install_action;
  }
  if (action == 0 || action == 2) {
    if (const int code = InstallStage(); code != 0) return code;
  }
  NotifyFinish();
  return 0;
}

std::shared_ptr<segdl::Segdl> Install::downloader() {
  std::lock_guard lock(downloader_mutex_);
  return downloader_;
}

void Install::Stop() {
  {
    // The stopped state is stored before the downloader is looked up, so a stop that finds no
    // downloader yet still leaves its mark for the run to see.
    std::lock_guard lock(control_mutex_);
    control_state_ = kControlStopped;
  }
  control_condition_.notify_all();
  std::shared_future<segdl::Result> transfer;
  std::shared_ptr<segdl::Segdl> segdl;
  {
    // Both members are copied under one lock, then used after it is released, because the wait
    // below can last as long as the transfer takes to end.
    std::lock_guard lock(downloader_mutex_);
    segdl = downloader_;
    transfer = transfer_;
  }
  if (!segdl) return;
  if (segdl->downloadState() != 0) segdl->stop();
  // A default-constructed shared_future has no state and must not be waited on; that is the case
  // when a downloader exists but no transfer has been stored.
  if (transfer.valid()) transfer.wait();
}

void Install::Pause() {
  {
    std::lock_guard lock(control_mutex_);
    control_state_ = kControlPaused;
  }
  // Only a transfer in state 1 is paused, and only then is the notice marked as pending. Otherwise
  // the control state alone records the request.
  if (auto segdl = downloader(); segdl && segdl->downloadState() == 1) {
    segdl->pause();
    pause_notice_pending_ = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard lock(control_mutex_);
    control_state_ = kControlRunning;
  }
  // Signalled after the lock is released, so a woken thread can take control_mutex_ at once and
  // read the new state.
  control_condition_.notify_all();
  if (auto segdl = downloader(); segdl && segdl->downloadState() == 2) segdl->resume();
}

std::wstring Install::ArchivePath(const data::Component& component) const {
  return GlobalConfig::Instance().download_dir + L"\\" + base::Utf8ToWide(component.name) + L".7z";
}

// The caller must set config.exit_code first: it selects the removed or the error notice and is
// also the return value, where 0 would look like success to Run. The registry is restored before
// either notice, so whoever waits for the final status wakes after the undo.
int Install::BadExit(const std::string& text) {
  TLOG("{}", text);
  // Only what this run wrote about the install is taken back (see RegistryUndo).
  registry_undo_.Restore();
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_duration = Now100ns() - config.install_start_time;
  if (config.exit_code == kExitDownloadStopped) {
    NotifyRemoved();
  } else {
    NotifyInstallError();
  }
  return config.exit_code;
}

bool Install::WaitForFileLanded(const std::vector<std::wstring>& paths) {
  const InstallTiming timing = CurrentInstallTiming();
  // Gives the first path that is absent, or null when all exist; an empty list therefore succeeds
  // at once.
  auto missing = [&paths]() -> const std::wstring* {
    for (const auto& path : paths) {
      if (!Exists(path)) return &path;
    }
    return nullptr;
  };
  // Each pass looks at the whole list again. With 10 checks and an interval of 100 ms, for
  // example, the sleeps add up to about one second before failure.
  for (int pass = 0; pass < timing.file_wait_checks; ++pass) {
    if (!missing()) return true;
    std::this_thread::sleep_for(timing.file_wait_interval);
  }
  // One more look after the last sleep catches a file that appeared during it, and is the only
  // look when the number of checks is 0.
  const std::wstring* first = missing();
  if (!first) return true;
  GlobalConfig& config = GlobalConfig::Instance();
  config.exit_code = kExitFileMissing;
  // The error message gets the bare name while the log gets the full path: C:\app\core.dll becomes
  // core.dll. A path without a separator is used whole.
  const size_t slash = first->find_last_of(L"\\/");
  config.error_message =
      base::WideToUtf8(slash == std::wstring::npos ? *first : first->substr(slash + 1));
  TLOG("file not found, {}", base::WideToUtf8(*first));
  return false;
}

void Install::SendNotice(const std::string& status, float percent, const std::string& completed,
                         const std::string& total) {
  const GlobalConfig& config = GlobalConfig::Instance();
  NotifyInstallState(status, config.install_action == 1, config.sdk_product, config.app_id,
                     config.pseudo_protocol_rid, percent, completed, total);
}

void Install::TellFrontEnd(const InstallStatus& status) {
  // The temporary shared_ptr keeps the front end alive during the call; if it is already gone, the
  // status is dropped and the pipeline carries on.
  if (auto notify = notify_.lock()) notify->OnInstallStatus(status);
}

void Install::SetFinalStatus(int32_t code) {
  {
    // status_ is atomic, yet the store needs the lock: without it, a waiter that had just tested
    // the status but was not yet asleep could miss the notification and wait on.
    std::lock_guard lock(final_mutex_);
    status_ = code;
  }
  final_condition_.notify_all();
}

void Install::NotifyStart() {
  status_ = kStatusStarted;
  GlobalConfig& config = GlobalConfig::Instance();
  // Both NotifyFinish and BadExit subtract this value, so it has to be set before any stage runs.
  config.install_start_time = Now100ns();
  if (config.show_install_tips) {
    ShowToast(fmt::format(L"{}开始下载", L"澜屿匣舟"),
              fmt::format(L"{}将为您在电脑上启动手机软件，请稍候", L"澜屿匣舟"));
  }
  TellFrontEnd({kStatusStarted});
}

void Install::NotifyDownloadStart() {
  status_ = kStatusDownloadBegin;
  SendNotice("INIT");
  ReportWithCommonKeys("installer_download_start");
}

void Install::NotifyDownloadComplete() {
  status_ = kStatusDownloaded;
  SendNotice("complete");
  report::ReportDownloadComplete();
}

void Install::NotifyFinish() {
  GlobalConfig& config = GlobalConfig::Instance();
  config.install_duration = Now100ns() - config.install_start_time;
  // Set after the duration, so a thread woken by the final status already finds the duration in
  // the configuration.
  SetFinalStatus(kStatusFinished);
  TellFrontEnd({kStatusFinished});
}

void Install::NotifyInstallError() {
  // Saved because SetFinalStatus overwrites it. The status before the failure tells a download
  // error from an install error, and the report needs it as well.
  const int32_t before = status_;
  SendNotice(before < kStatusInstallBegin ? "error" : "InstallError");
  report::ReportInstallFailed(before);
  SetFinalStatus(kStatusError);
  TellFrontEnd({kStatusError});
}

void Install::NotifyRemoved() {
  const int32_t before = status_;
  SendNotice("removed");
  report::ReportInstallRemoved(before);
  SetFinalStatus(kStatusRemoved);
  TellFrontEnd({kStatusRemoved});
}

void Install::NotifyBeginInstall() {
  status_ = kStatusInstallBegin;
  SendNotice("BeginInstall");
  ReportWithCommonKeys("installer_install_start");
  TellFrontEnd({kStatusInstallBegin});
}

void Install::NotifyInstalling(size_t index, int type) {
  status_ = kStatusInstalling;
  SendNotice("Installing");
  const size_t count = components_.size();
  InstallStatus status{kStatusInstalling};
  status.component = static_cast<base::ComponentType>(type);
  // index counts from 0, so index 1 of 4 components gives 2 / 4 * 100 = 50, and the last one shows
  // 100 while it is still being installed. The list must not be empty here; the casts avoid
  // integer division.
  status.percent = static_cast<double>(index + 1) / static_cast<double>(count) * 100.0;
  status.count = count;
  TellFrontEnd(status);
}

void Install::NotifyInstalled() {
  status_ = kStatusInstalled;
  SendNotice("Installed");
  report::ReportInstallComplete();
  TellFrontEnd({kStatusInstalled});
}

}  // namespace installer
