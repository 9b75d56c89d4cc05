// Component downloads: every archive not yet present goes through the segmented downloader in up
// to 15 attempts, with the stall rule watching each attempt and one WinHTTP download as the last
// resort, and is then checked against the component's MD5.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/logger.h"
#include "base/md5.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "base/winhttp_client.h"
#include "installer/global_config.h"
#include "installer/install.h"
#include "installer/install_exit_code.h"
#include "installer/install_timing.h"
#include "installer/stall_rule.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "segdl/segdl.h"

namespace installer {

namespace {

constexpr int kMaxAttempts = 15;

bool Exists(const std::wstring& path) {
  // A path that cannot be converted and a failed file system query both count as not existing.
  const auto native = platform::ToNative(path);
  std::error_code ec;
  return native && std::filesystem::exists(*native, ec);
}

}  // namespace

// The state of one component's attempts, shared with the downloader's callbacks.
struct Install::TransferState {
  std::atomic<int32_t> result{static_cast<int32_t>(segdl::Result::UNKNOWN_ERROR)};
  // Tells a cancel made by the stall rule from one the user asked for: the speed callback sets it,
  // and DownloadWithRetry reads and clears it after each attempt.
  std::atomic<bool> restart_requested{false};
  // Percentage points added to the shown progress. They last over all attempts of one component
  // and start again at 0 for the next.
  std::atomic<double> stall_bonus{0.0};
};

// Works through the components in order and stops at the first that fails. Each one is either
// already verified, or fetched by DoDownload and then checked by CheckArchiveMd5. After a failure
// current_component still names the component concerned; it is cleared only when all are done.
bool Install::Download() {
  GlobalConfig& config = GlobalConfig::Instance();
  std::shared_ptr<segdl::Segdl> segdl = downloader();
  if (!segdl) {
    segdl = std::make_shared<segdl::Segdl>();
    // Guards the shared pointer, which the transfer callbacks fetch again through downloader().
    std::lock_guard lock(downloader_mutex_);
    downloader_ = segdl;
  }
  if (segdl->downloadState() == 0) {
    segdl->setThreadNum(static_cast<int32_t>(platform::LogicalProcessorCount()));
    segdl->setCaFile(platform::Machine()->trust_ca_file);
  }

  // The fallback client writes into the folder but does not make it.
  base::EnsureDirectory(config.download_dir);
  for (const auto& component : components_) {
    TLOG("start download {}", component.name);
    config.current_component = component.name;
    const std::wstring archive = ArchivePath(component);
    // Only an archive whose MD5 the cache check found right counts as present.
    if (verified_archives_.count(component.name) && Exists(archive)) {
      // A present archive still reports 100 percent. Its size joins done_size_ after its last
      // progress report, as it does for a downloaded one.
      OnDownloadProgress(100, component.size, component.type);
      done_size_ += component.size;
      continue;
    }
    if (!DoDownload(archive, component)) return false;
    if (std::string md5; !CheckArchiveMd5(component, &md5)) {
      TLOG("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
      return false;
    }
    done_size_ += component.size;
    TLOG("download success {}", component.name);
  }
  const std::string total = std::to_string(total_size_);
  SendNotice("active", 100, total, total);
  config.current_component = std::string();
  return true;
}

bool Install::CheckArchiveMd5(const data::Component& component, std::string* md5_out) {
  const std::wstring archive = ArchivePath(component);
  const std::string md5 = base::FileMd5Hex(archive);
  *md5_out = md5;
  // Hex digits may differ in case. A match is remembered in verified_archives_, so a later
  // Download() in this object skips the archive while its file exists.
  if (base::EqualsNoCase(md5, component.md5)) {
    verified_archives_.insert(component.name);
    return true;
  }
  GlobalConfig& config = GlobalConfig::Instance();
  config.exit_code = kExitMd5Mismatch;
  // Tells the two causes apart: 1 means the file is there with another content, 0 that there is no
  // file.
  config.detail_code_0 = Exists(archive) ? 1 : 0;
  config.error_message = component.url;
  config.error_message_1 = md5;
  return false;
}

bool Install::DoDownload(const std::wstring& archive, const data::Component& component) {
  GlobalConfig& config = GlobalConfig::Instance();
  {
    std::unique_lock lock(control_mutex_);
    // Holds a new transfer back while the user has paused. The predicate is tested again after
    // each wake-up, and a stop ends the wait as well as a resume.
    control_condition_.wait(lock, [this] { return control_state_ != kControlPaused; });
    if (control_state_ == kControlStopped) {
      config.exit_code = kExitDownloadStopped;
      return false;
    }
  }

  const TransferOutcome outcome = DownloadWithRetry(archive, component);
  // Only a cancel without a restart mark is the user's stop, and it must not reach the fallback.
  // If the last attempt was cancelled by the stall rule, restarted is true and the WinHTTP
  // download below still gets its turn.
  if (outcome.result == segdl::Result::CANCELED && !outcome.restarted) {
    config.exit_code = kExitDownloadStopped;
    return false;
  }
  if (outcome.result != segdl::Result::SUCCESSED) {
    const int32_t result = static_cast<int32_t>(outcome.result);
    // Recorded before the fallback, so that they stand if it fails too; a successful fallback
    // resets both below.
    config.exit_code = kExitDownloadFailed;
    config.detail_code_0 = result;
    TLOG("curl download error, code: {}", result);
    if (const auto native = platform::ToNative(archive)) {
      std::error_code ec;
      // Removes what the segmented downloader left under this name, so the fallback starts without
      // it. A failed removal is ignored.
      std::filesystem::remove(*native, ec);
    }
    const base::HttpResponse response =
        base::WinHttpDownload(component.url, archive, [this, &component](double percent) {
          OnDownloadProgress(percent, component.size, component.type);
        });
    if (base::IsHttpFailure(response)) {
      config.detail_code_1 = response.error_code;
      config.detail_code_2 = response.http_code;
      TLOG("winhttp download error, httpcode {}, errorcode {}", response.http_code,
           response.error_code);
      return false;
    }
    config.exit_code = kExitSuccess;
    config.detail_code_0 = 0;
  }
  // The component counts as downloaded only when this wait succeeds, whichever client fetched it.
  return WaitForFileLanded({archive});
}

Install::TransferOutcome Install::DownloadWithRetry(const std::wstring& archive,
                                                    const data::Component& component) {
  const std::shared_ptr<segdl::Segdl> segdl = downloader();
  // Created once for all attempts. The callbacks below hold references to it, so it must outlive
  // every transfer started here.
  TransferState state;
  const std::string target = platform::ToNative(archive).value_or(std::filesystem::path()).string();
  TransferOutcome outcome;
  for (int attempt = 1;; ++attempt) {
    // A pause or stop requested since the last attempt holds or ends this one, as it would have
    // held or ended a transfer in progress.
    if (attempt > 1) {
      std::unique_lock lock(control_mutex_);
      control_condition_.wait(lock, [this] { return control_state_ != kControlPaused; });
      if (control_state_ == kControlStopped) {
        // The same result as a cancelled transfer, so DoDownload treats it as the user's stop and
        // does not try WinHTTP.
        outcome.result = segdl::Result::CANCELED;
        outcome.restarted = false;
        return outcome;
      }
    }
    std::shared_future<segdl::Result> future = segdl->start(
        component.url, target,
        [&state](segdl::Result result) { state.result = static_cast<int32_t>(result); },
        [this, &state, &component](int64_t total, int64_t downloaded) {
          OnTransferProgress(total, downloaded, component, state);
        },
        [this, &state](int64_t speed) {
          if (SpeedBasedRetryStrategy(speed, state)) state.restart_requested = true;
        });
    {
      // Publishes the running transfer under the same mutex that guards downloader_.
      std::lock_guard lock(downloader_mutex_);
      transfer_ = future;
    }
    // Blocks until the attempt ends; the callbacks deliver progress and speed in the meantime.
    outcome.result = future.get();
    TLOG("download {} times, result {}\n", attempt, static_cast<int32_t>(outcome.result));
    // Read and cleared in one step, so that a mark used for this attempt does not also excuse a
    // cancel of the next.
    outcome.restarted = state.restart_requested.exchange(false);
    if (outcome.result == segdl::Result::SUCCESSED) return outcome;
    if (outcome.result == segdl::Result::CANCELED && !outcome.restarted) return outcome;
    // Ends the finished attempt on the downloader before the next start(), after an error as well
    // as after a stall restart.
    segdl->stop();
    std::this_thread::sleep_for(CurrentInstallTiming().transfer_retry_pause);
    // Tested after the pause, so attempt 15 is also followed by one before its result is returned.
    if (attempt == kMaxAttempts) return outcome;
  }
}

bool Install::SpeedBasedRetryStrategy(int64_t speed, TransferState& state) {
  const InstallTiming timing = CurrentInstallTiming();
  // The rule is told whether the user has paused, since a paused transfer has no speed to judge.
  const StallRule::Step step = StallRule::ProcessWide().OnSample(
      speed, control_state() == kControlPaused, timing.stall_samples);
  // Independent of the action chosen below: a sample may raise the bonus by one point with or
  // without a restart or pause.
  if (step.raise_bonus) state.stall_bonus.fetch_add(1.0);
  const std::shared_ptr<segdl::Segdl> segdl = downloader();
  switch (step.action) {
    case StallRule::Action::kNone:
      return false;
    case StallRule::Action::kRestart:
      TLOG("restart segdl");
      if (segdl) segdl->stop();
      // True goes back to the speed callback, which sets restart_requested; the cancelled attempt
      // is then repeated instead of being taken for a stop.
      return true;
    case StallRule::Action::kPauseAndResume:
      TLOG("resume segdl {} times", step.stall_count);
      if (segdl) segdl->pause();
      // Blocks the thread that delivered the sample for the whole pause.
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + timing.stall_pause);
      // A user's pause that came meanwhile is kept.
      if (segdl && control_state() != kControlPaused) segdl->resume();
      return false;
  }
  return false;
}

void Install::OnTransferProgress(int64_t total, int64_t downloaded,
                                 const data::Component& component, const TransferState& state) {
  const std::shared_ptr<segdl::Segdl> segdl = downloader();
  const int32_t download_state = segdl ? segdl->downloadState() : 0;
  if (download_state == 1 && control_state() == kControlPaused) {
    // A pause that came before the transfer could be held takes hold now.
    segdl->pause();
    // Asks for one "paused" notice, sent below once the downloader reports state 2. A pause made
    // by the stall rule does not set this flag, so by itself it sends none.
    pause_notice_pending_ = true;
  } else if (download_state == 1) {
    // Without a known size there is no share to show, and a count outside it is no progress.
    if (total <= 0 || downloaded < 0 || downloaded > total) return;
    // Converted to double before multiplying, so the share keeps its fraction and the product
    // cannot overflow an integer: 30 of 200 bytes gives 15.
    const double p = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total);
    const double with_bonus = state.stall_bonus.load() + p;
    // The bonus counts only up to 98. With a bonus of 2, 15 is shown as 17; at 97.5 the sum of
    // 99.5 is over the limit, so 97.5 is passed on.
    OnDownloadProgress(with_bonus <= 98 ? with_bonus : p, component.size, component.type);
  } else if (download_state == 2 && pause_notice_pending_.exchange(false)) {
    SendNotice("paused");
  }
}

}  // namespace installer
