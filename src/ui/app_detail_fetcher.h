// The store gateway's app-detail service: one app's name, icons, type and developer by package
// name, for the SDK window. FetchAppDetail keeps each good answer in a per-process memory cache
// and as a row of Configs.db ("tolvane.<package>.fetcher.cache.app_detail"), which serves when the
// service answers but its answer is unusable.
//
// FetchAppDetail blocks for its one request, which is bounded (10 seconds unless a test sets
// another bound), so a stalled gateway delays the SDK window by seconds at most. It logs nothing
// and never throws. The memory cache is guarded, so calls from several threads are safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ui {

inline constexpr const char* kAppDetailPath = "/pc_wmx_client/pcwmx_get_app_detail";
inline constexpr uint64_t kAppDetailMaxAnswer = 1 << 20;

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  int32_t game_type = 0;
  std::optional<std::string> developer;

  bool operator==(const AppDetail&) const = default;
};

// Reads `json` into `out` after resetting it. Throws the JSON library's type or out-of-range
// error when `json` is no object, a required member is missing or of another kind, or game_type
// is no number that fits 32 bits (a fraction is cut off).
void AppDetailFromJson(const nlohmann::json& json, AppDetail& out);
// The five required members, and "developer" only when present.
nlohmann::json AppDetailToJson(const AppDetail& detail);

// {"env_info":<the environment record now>,"pkg_name":<package>}, compact.
std::string BuildAppDetailRequest(const std::string& pkg_name);

// "https://<production gateway host>/pc_wmx_client/pcwmx_get_app_detail", whatever the API
// debug switch says.
std::string AppDetailUrl();

// The app's details: from the memory cache; else from the service (a good answer is cached and
// stored); else, when the service answered with something unusable, from the stored row. Nothing
// when the request fails or nothing usable is known.
std::optional<AppDetail> FetchAppDetail(const std::string& pkg_name);

// The whole request's time limit; tests shorten it.
std::chrono::milliseconds GetAppDetailTimeout();
void SetAppDetailTimeout(std::chrono::milliseconds timeout);

// The Configs.db key of a package's stored answer.
std::string AppDetailCacheKey(const std::string& pkg_name);

}  // namespace ui
