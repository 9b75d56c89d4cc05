// Pictures the windows fetch from URLs of the configuration or the gateway (the carousel's
// pictures, the SDK window's app icon). Such a URL comes from outside, so a picture is taken
// only over https, only up to kMaxImageBytes and within kImageTimeout, only from a 2xx answer,
// and only when the file is a PNG; anything else is deleted again.
//
// Blocks for its request; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ui {

inline constexpr uint64_t kMaxImageBytes = 4 << 20;
inline constexpr std::chrono::milliseconds kImageTimeout{30000};

// Downloads `url` into the file at the Windows-form `path` (replacing it); with `fallback`, a
// failed first request (an error or a status of 400 or more) is tried once more with the
// fallback HTTP client. True when the file holds a PNG from a 2xx answer; otherwise no file is
// left at `path`.
bool DownloadPng(const std::string& url, const std::wstring& path, bool fallback);

// Whether the file at the Windows-form `path` is a PNG: the signature, then chunks that fit the
// file, the header first (width and height not 0), image data, and the end chunk.
bool IsPngFile(const std::wstring& path);

// Whether `app_id` may become part of a file or folder name: 1 to 128 letters, digits, '.', '_'
// and '-', and not "." or "..".
bool IsSafeAppId(const std::string& app_id);

}  // namespace ui
