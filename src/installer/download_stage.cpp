// The download stage: the component list, the stop query of SDK mode, the archives already
// present, and the pipeline's download progress.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "base/logger.h"
#include "base/md5.h"
#include "base/text.h"
#include "installer/client_update_fetcher.h"
#include "installer/global_config.h"
#include "installer/install.h"
#include "installer/install_exit_code.h"
#include "installer/outgoing_messages.h"
#include "platform/paths.h"

namespace installer {

namespace {

// Whether a component of this type belongs to this run (unless every component is wanted).
bool Wanted(int type, const GlobalConfig& config) {
  switch (type) {
    case base::kComponentStore:
      return true;
    case base::kComponentBox:
    case base::kComponentImage:
      return config.engine_type == 1;
    case base::kComponentJnpeRuntime:
      return config.engine_type == 2 || config.client_type == 4;
    default:
      return false;
  }
}

int64_t Now100ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

}  // namespace

int Install::DownloadStage() {
  NotifyDownloadStart();
  if (!RequestCompInfo()) return BadExit("request compinfo fail");
  TLOG("request compinfo success");

  GlobalConfig& config = GlobalConfig::Instance();
  if (config.install_action == 0 && !config.sdk_product.empty()) {
    // Only its end is awaited: a missing peer or a time-out changes nothing.
    auto query = std::async(std::launch::async, [channel = config.channel_id] {
      return SendStopDownloadQuery(channel);
    });
    query.wait();
  }

  if (CheckComponentCache() || Download()) {
    TLOG("download success");
    NotifyDownloadComplete();
    return 0;
  }
  return BadExit("download fail");
}

bool Install::RequestCompInfo() {
  if (!components_.empty()) return true;
  GlobalConfig& config = GlobalConfig::Instance();
  std::optional<data::ClientUpdateInfo> info;
  if (status_ == kStatusDownloadBegin) {
    info = FetchClientUpdateInfo();
  } else if (status_ == kStatusInstallBegin && !config.sdk_product.empty()) {
    info = oem_table_.GetClientUpdateInfo(config.channel_id);
    if (info) list_from_oem_cache_ = true;
  }
  if (!info) {
    // Without a list nothing can be installed; the run must not end as a success.
    if (config.exit_code == kExitSuccess) config.exit_code = kExitClientUpdateAnswerUnusable;
    return false;
  }

  config.tolvane_main_version = info->version;
  std::vector<data::Component> kept;
  for (auto& component : info->components) {
    if (config.full_install || Wanted(component.type, config)) kept.push_back(component);
  }
  components_ = std::move(kept);
  total_size_ = 0;
  for (const auto& component : components_) total_size_ += component.size;
  return true;
}

std::optional<data::ClientUpdateInfo> Install::FetchClientUpdateInfo() {
  const GlobalConfig& config = GlobalConfig::Instance();
  std::optional<data::ClientUpdateInfo> info;
  if (!config.sdk_product.empty()) info = oem_table_.GetClientUpdateInfo(config.channel_id);
  if (!info) info = RequestClientUpdateInfo();
  if (!config.sdk_product.empty() && info) {
    oem_table_.SetClientUpdateInfo(config.channel_id, *info);
  }
  return info;
}

bool Install::CheckComponentCache() {
  bool all_present = true;
  for (const auto& component : components_) {
    const std::wstring archive = ArchivePath(component);
    const auto native = platform::ToNative(archive);
    std::error_code ec;
    if (!native || !std::filesystem::exists(*native, ec)) {
      all_present = false;
      continue;
    }
    const std::string md5 = base::FileMd5Hex(archive);
    if (base::EqualsNoCase(md5, component.md5)) {
      verified_archives_.insert(component.name);
      TLOG("{} already download md5 {}", component.name + ".7z", md5);
    } else {
      std::filesystem::remove(*native, ec);
      all_present = false;
    }
  }
  return all_present;
}

void Install::OnDownloadProgress(double percent, uint64_t size, int type) {
  status_ = kStatusDownloading;
  // One notice per 500 ms for the whole process; the first call only starts the clock.
  static std::atomic<int64_t> last_notice{Now100ns()};
  const int64_t now = Now100ns();
  int64_t last = last_notice.load();
  if (now - last < 5'000'000 || !last_notice.compare_exchange_strong(last, now)) return;

  const double done =
      percent / 100.0 * static_cast<double>(size) + static_cast<double>(done_size_.load());
  double fraction = total_size_ == 0 ? percent / 100.0 : done / static_cast<double>(total_size_);
  if (!(fraction >= 0)) fraction = 0;  // a percent that is not a number shows as none
  if (fraction > 1) fraction = 1;
  SendNotice("active", static_cast<float>(fraction),
             std::to_string(static_cast<uint64_t>(done < 0 ? 0 : done)),
             std::to_string(total_size_));
  InstallStatus status{kStatusDownloading};
  status.component = static_cast<base::ComponentType>(type);
  status.percent = fraction * 100.0;
  TellFrontEnd(status);
}

}  // namespace installer
