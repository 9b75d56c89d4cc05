/*
 * Looks up an app's details by package name: first in a process-wide memory map, then by a POST to
 * the gateway. A good answer is written to the config table and the map; an answer that cannot be
 * read falls back to the row an earlier fetch stored. Parsing reports every mismatch by throwing a
 * JSON exception, which the fetch and the stored-copy reader catch. The same JSON converters serve
 * the answer and the stored row, so a change to the fields affects both.
 */
#include "ui/app_detail_fetcher.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "base/config_table.h"
#include "base/curl_http.h"
#include "base/product_paths.h"
#include "platform/machine.h"
#include "report/env_info.h"

namespace ui {

namespace {

// Entries have no expiry: once a package is here, later fetches in this process return it without
// a request.
struct MemoryCache {
  std::mutex mu;
  std::map<std::string, AppDetail> entries;
};

// Atomic, so the timeout may change while other threads fetch; a request already started keeps the
// value it read.
std::atomic<int64_t> g_timeout_ms{10000};

MemoryCache& Cache() {
  static MemoryCache cache;
  return cache;
}

// Any JSON number; a fraction is cut off. A number outside 32 bits is refused like a value of
// another kind, rather than wrapped into some other type.
int32_t ReadGameType(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bounds are checked before the cast because converting an out-of-range double is
    // undefined. They are open and one beyond the 32-bit limits, so 2147483647.9 still passes and
    // becomes 2147483647.
    if (std::isfinite(number) && number > -2147483649.0 && number < 2147483648.0) {
      return static_cast<int32_t>(number);
    }
  } else if (value.is_number_unsigned()) {
    // Unsigned comes before the integer test, which is also true for unsigned values:
    // 18446744073709551615 read as int64_t would turn into -1 and pass.
    if (value.get<uint64_t>() <= INT32_MAX) return value.get<int32_t>();
  } else if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number >= INT32_MIN && number <= INT32_MAX) return static_cast<int32_t>(number);
  } else {
    throw nlohmann::json::type_error::create(
        302, "type must be number, but is " + std::string(value.type_name()), &value);
  }
  throw nlohmann::json::out_of_range::create(
      406, "game_type " + value.dump() + " does not fit 32 bits", &value);
}

// On the way to the app, null (and a missing member) counts as an empty object; another kind
// fails.
const nlohmann::json& ObjectOrEmpty(const nlohmann::json& value) {
  // Static because the function returns a reference, which must outlive the call.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (value.is_null()) return kEmpty;
  if (!value.is_object()) {
    throw nlohmann::json::type_error::create(
        302, "type must be object, but is " + std::string(value.type_name()), &value);
  }
  return value;
}

const nlohmann::json& Member(const nlohmann::json& object, const std::string& name) {
  // A missing name yields a shared null, so lookups can be chained without a check between them.
  static const nlohmann::json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::optional<AppDetail> StoredCopy(config_table::ConfigTable& table, const std::string& key) {
  const std::optional<config_table::ConfigRecord> row = table.Get(key);
  if (!row) return std::nullopt;
  // A row that no longer parses or lacks a required field counts as no copy at all.
  try {
    AppDetail detail;
    AppDetailFromJson(nlohmann::json::parse(row->value), detail);
    return detail;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void AppDetailFromJson(const nlohmann::json& json, AppDetail& out) {
  // Clearing first keeps no old developer value in a reused object. After a throw, `out` may hold
  // only the fields read so far, so callers must discard it.
  out = AppDetail{};
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(
        302, "type must be object, but is " + std::string(json.type_name()), &json);
  }
  out.pkg_name = json.at("pkg_name").get<std::string>();
  out.app_name = json.at("app_name").get<std::string>();
  out.icon = json.at("icon").get<std::string>();
  out.downloader_icon = json.at("downloader_icon").get<std::string>();
  out.game_type = ReadGameType(json.at("game_type"));
  // Only an absent developer is accepted as none; one that is present but null throws like any
  // other non-string. AppDetailToJson therefore leaves the member out when unset, which lets a
  // stored row be read back.
  if (json.contains("developer")) out.developer = json.at("developer").get<std::string>();
}

nlohmann::json AppDetailToJson(const AppDetail& detail) {
  nlohmann::json json = {{"pkg_name", detail.pkg_name},
                         {"app_name", detail.app_name},
                         {"icon", detail.icon},
                         {"downloader_icon", detail.downloader_icon},
                         {"game_type", detail.game_type}};
  if (detail.developer) json["developer"] = *detail.developer;
  return json;
}

std::string BuildAppDetailRequest(const std::string& pkg_name) {
  report::EnvInfo env;
  report::CollectEnvInfo(env);
  const nlohmann::json body = {{"env_info", env}, {"pkg_name", pkg_name}};
  // The replace handler turns invalid UTF-8, which a caller's package name may contain, into
  // replacement characters; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string AppDetailUrl() {
  return "https://" + platform::Machine()->services.gateway_host + kAppDetailPath;
}

std::chrono::milliseconds GetAppDetailTimeout() {
  return std::chrono::milliseconds(g_timeout_ms.load());
}

void SetAppDetailTimeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

std::string AppDetailCacheKey(const std::string& pkg_name) {
  return "tolvane." + pkg_name + ".fetcher.cache.app_detail";
}

std::optional<AppDetail> FetchAppDetail(const std::string& pkg_name) {
  config_table::ConfigTable table(
      base::ProductPaths::Instance().GetAppDataDir(base::AppDataFolder::kDb) + L"\\Configs.db");
  {
    MemoryCache& cache = Cache();
    // The lock ends with this block, so the request does not hold up other callers. Two threads
    // that miss on the same package both send one, and the later result stays in the map.
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(pkg_name);
    if (it != cache.entries.end()) return it->second;
  }

  const base::HttpResponse response =
      base::CurlPost(AppDetailUrl(), BuildAppDetailRequest(pkg_name),
                     base::CurlRequestBounds{GetAppDetailTimeout(), kAppDetailMaxAnswer});
  // A failed request or an empty body ends here without consulting the stored row.
  if (base::IsHttpFailure(response) || response.body.empty()) return std::nullopt;

  const std::string key = AppDetailCacheKey(pkg_name);
  AppDetail detail;
  try {
    const nlohmann::json parsed = nlohmann::json::parse(response.body);
    // With {"data":null}, data and apps both become empty objects, the package lookup gives null,
    // and AppDetailFromJson throws on it, so an answer without the app ends in the stored copy.
    const nlohmann::json& data = ObjectOrEmpty(Member(ObjectOrEmpty(parsed), "data"));
    const nlohmann::json& apps = ObjectOrEmpty(Member(data, "apps"));
    AppDetailFromJson(Member(apps, pkg_name), detail);
  } catch (const nlohmann::json::exception&) {
    // This result is not put in the memory map, so the next call asks the gateway again.
    return StoredCopy(table, key);
  }

  // The write's result is ignored: a failure costs only the later fallback, and the caller still
  // gets the fresh details.
  config_table::ConfigRecord row;
  row.key = key;
  row.value =
      AppDetailToJson(detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)table.Set(row);
  MemoryCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  cache.entries[pkg_name] = detail;
  return detail;
}

}  // namespace ui
