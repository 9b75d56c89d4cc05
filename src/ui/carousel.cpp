/*
 * Downloads the configured pictures on a detached thread and tells the UI which file to show at a
 * position. StartDownload marks the start and gives the thread a share in the object; Download
 * fills in each entry once its file has been tried; PictureFor and finished read that state. One
 * mutex covers entries and flags and is held for short reads and writes, not during a download.
 */
#include "ui/carousel.h"

#include <filesystem>
#include <thread>

#include "base/logger.h"
#include "base/product_paths.h"
#include "base/text.h"
#include "platform/native_files.h"
#include "platform/paths.h"
#include "ui/image_download.h"

namespace ui {

CarouselImages::CarouselImages(std::vector<installer::CarouselImage> images)
    : images_(std::move(images)) {}

// Channel 7 gives "7_Tolvane" for an empty app id and "7_abc" for "abc". Download empties the
// folder named here, so an unsafe id must yield no path at all.
std::wstring CarouselFolder(uint64_t channel_id, const std::string& app_id) {
  if (!app_id.empty() && !IsSafeAppId(app_id)) return L"";
  const std::wstring base =
      base::ProductPaths::Instance().GetTempDir(base::TempFolder::kInstallResources);
  const std::wstring name =
      std::to_wstring(channel_id) + L"_" + (app_id.empty() ? L"Tolvane" : base::Utf8ToWide(app_id));
  return base.back() == L'\\' ? base + name : base + L"\\" + name;
}

void CarouselImages::StartDownload(std::shared_ptr<CarouselImages> self, uint64_t channel_id,
                                   const std::string& app_id) {
  {
    std::lock_guard lock(self->mu_);
    // Set before the thread exists; otherwise finished() could answer true while the download is
    // about to begin.
    self->started_ = true;
  }
  std::thread([self, channel_id, app_id] { self->Download(channel_id, app_id); }).detach();
}

void CarouselImages::Download(uint64_t channel_id, const std::string& app_id) {
  const std::wstring folder = CarouselFolder(channel_id, app_id);
  const auto native = folder.empty() ? std::nullopt : platform::ToNative(folder);
  if (!native) {
    TLOG("carousel: app id is no folder name, keep the built-in pictures");
  } else {
    std::error_code ec;
    std::filesystem::remove_all(*native, ec);
    platform::CreateOwnerOnlyFolders(*native);
    size_t count;
    {
      std::lock_guard lock(mu_);
      count = images_.size();
    }
    for (size_t i = 0; i < count; ++i) {
      std::string url;
      {
        std::lock_guard lock(mu_);
        url = images_[i].url;
      }
      const std::wstring path = folder + L"\\carousel_" + std::to_wstring(i) + L".png";
      const bool downloaded = DownloadPng(url, path, /*fallback=*/true);
      std::lock_guard lock(mu_);
      images_[i].local_path = path;
      images_[i].downloaded = downloaded;
    }
  }
  // Reached after a refused app id too, so finished() turns true on that path as well.
  std::lock_guard lock(mu_);
  finished_ = true;
}

std::wstring CarouselImages::PictureFor(int n) const {
  std::lock_guard lock(mu_);
  // Starts false for an empty list, which would otherwise count as fully arrived.
  bool all = !images_.empty();
  for (const auto& image : images_) all = all && image.downloaded;
  // With two images, both arrived, positions 2 and 3 still get built-in pictures.
  if (all && n >= 0 && static_cast<size_t>(n) < images_.size()) return images_[n].local_path;
  return L"img/carousel_" + std::to_wstring(n) + L".png";
}

std::vector<installer::CarouselImage> CarouselImages::Snapshot() const {
  std::lock_guard lock(mu_);
  return images_;
}

bool CarouselImages::finished() const {
  std::lock_guard lock(mu_);
  return finished_ || !started_;
}

}  // namespace ui
