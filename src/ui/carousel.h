// The pictures of the main window's carousel: the images the install configuration names
// (carousel_image_url), downloaded into install-resources\<channel>_<app id or "Tolvane"> by a
// thread of their own, and the skin's four built-in pictures. A downloaded picture is shown only
// once every configured image has arrived; until then, and when any of them failed, the carousel
// shows the built-in ones.
//
// Thread-safe: the download thread publishes each image (path and flag together) under the
// object's lock, and the UI thread reads them under it, so no reader sees half an entry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/global_config.h"

namespace ui {

inline constexpr int kCarouselPictures = 4;

class CarouselImages {
 public:
  explicit CarouselImages(std::vector<installer::CarouselImage> images);
  CarouselImages(const CarouselImages&) = delete;
  CarouselImages& operator=(const CarouselImages&) = delete;

  // Starts the detached download thread, which holds `self` until it ends.
  static void StartDownload(std::shared_ptr<CarouselImages> self, uint64_t channel_id,
                            const std::string& app_id);
  // The thread's body: empties the folder, then downloads image i to carousel_<i>.png. An app id
  // that may not be part of a folder name downloads nothing.
  void Download(uint64_t channel_id, const std::string& app_id);

  // The picture for carousel position `n` (0 to 3): image n's file when every image has arrived
  // and there is an image n, else "img/carousel_<n>.png".
  std::wstring PictureFor(int n) const;

  std::vector<installer::CarouselImage> Snapshot() const;
  // True once the download thread has ended (also when it never started).
  bool finished() const;

 private:
  mutable std::mutex mu_;
  std::vector<installer::CarouselImage> images_;
  bool started_ = false;
  bool finished_ = false;
};

// "<install-resources>\<channel>_<app id>", or with "Tolvane" for an empty app id; empty when the
// app id may not be part of a folder name.
std::wstring CarouselFolder(uint64_t channel_id, const std::string& app_id);

}  // namespace ui
