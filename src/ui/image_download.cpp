/*
 * Fetches a picture to disk and keeps it only if it proves to be a PNG. DownloadPng clears the
 * target path, makes the request, then judges first the answer and then the file; IsPngFile walks
 * the chunks of the saved file without decoding the image. The small file helpers report errors as
 * empty values or ignore them, and do not throw. IsSafeAppId stands apart and checks a name before
 * it goes into a path.
 */
#include "ui/image_download.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/curl_http.h"
#include "base/winhttp_client.h"
#include "platform/paths.h"

namespace ui {

namespace {

// Widens before shifting, since a byte of 0x80 or more shifted by 24 would overflow int. The bytes
// 00 00 00 0D give 13.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsSuccess(const base::HttpResponse& response) {
  return response.error_code == 0 && response.http_code >= 200 && response.http_code < 300;
}

void Remove(const std::wstring& path) {
  if (const auto native = platform::ToNative(path)) {
    std::error_code ec;
    std::filesystem::remove(*native, ec);
  }
}

std::optional<uint64_t> FileSize(const std::wstring& path) {
  const auto native = platform::ToNative(path);
  if (!native) return std::nullopt;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(*native, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

bool IsSafeAppId(const std::string& app_id) {
  if (app_id.empty() || app_id.size() > 128 || app_id == "." || app_id == "..") return false;
  // Explicit ASCII ranges keep the locale out; bytes from 0x80 up, as in UTF-8 letters, fail.
  for (unsigned char c : app_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsPngFile(const std::wstring& path) {
  const auto native = platform::ToNative(path);
  const std::optional<uint64_t> size = FileSize(path);
  if (!native || !size || *size > kMaxImageBytes) return false;
  std::ifstream in(*native, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || bytes.compare(0, 8, reinterpret_cast<const char*>(kSignature), 8) != 0)
    return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t at = 8;
  bool first = true, image_data = false;
  while (bytes.size() - at >= 12) {
    const uint32_t length = BigEndian32(data + at);
    const std::string type = bytes.substr(at + 4, 4);
    // Twelve bytes frame the data: length, type and checksum, 4 each. Subtracting on the right
    // avoids overflow in a sum and keeps the position within the file. A 13-byte header moves it
    // from 8 to 33.
    if (length > bytes.size() - at - 12) return false;
    if (first) {
      if (type != "IHDR" || length != 13) return false;
      if (BigEndian32(data + at + 8) == 0 || BigEndian32(data + at + 12) == 0) return false;
      first = false;
    }
    if (type == "IDAT") image_data = true;
    if (type == "IEND") return image_data;
    at += 12 + length;
  }
  return false;
}

bool DownloadPng(const std::string& url, const std::wstring& path, bool fallback) {
  // Goes first, so that even a refused URL leaves no earlier picture behind.
  Remove(path);
  if (url.rfind("https://", 0) != 0) return false;
  base::HttpResponse response =
      base::CurlDownload(url, path, base::CurlRequestBounds{kImageTimeout, kMaxImageBytes});
  if (fallback && base::IsHttpFailure(response)) {
    response = base::WinHttpDownload(url, path);
  }
  const bool good = IsSuccess(response) && IsPngFile(path);
  if (!good) Remove(path);
  return good;
}

}  // namespace ui
