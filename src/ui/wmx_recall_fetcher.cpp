/*
 * Asks the gateway for a support group and falls back to the built-in one. FetchXJGroupCfg starts
 * from the defaults, has FetchWmxRecall build and post the JSON body, then parses the text found
 * in the answer. JSON errors are thrown as library exceptions and stopped inside the fetch
 * functions, so callers see either new values or defaults. The posting variant runs the same path
 * on its own thread and hands the result over as a window message.
 */
#include "ui/wmx_recall_fetcher.h"

#include <cmath>
#include <thread>

#include "base/curl_http.h"
#include "base/logger.h"
#include "base/product_paths.h"
#include "base/system_helpers.h"
#include "platform/machine.h"

namespace ui {

namespace {

// The walk works on its own copy with creating access: a missing member, a null or an empty
// array on the way becomes null; a value of another kind throws.
nlohmann::json WalkToFields(nlohmann::json answer) {
  // Each step must use the non-const operator, which inserts what is absent; on a const value a
  // missing key would be undefined behaviour.
  return answer["queue"][0]["items"][0]["fieldS"];
}

// A JSON number as an unsigned 64-bit value: floating numbers are truncated; negative numbers and
// numbers of 2^64 or more do not fit and are refused like a value of another kind.
uint64_t ToGroupNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    // The parser stores non-negative integers as unsigned, so a signed value from parsed text is
    // negative: -1 falls through to the range error.
    if (v >= 0) return static_cast<uint64_t>(v);
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    // The range is tested before the cast because converting an out-of-range double is undefined;
    // 1.9 becomes 1.
    if (std::isfinite(v) && v >= 0 && v < 18446744073709551616.0) return static_cast<uint64_t>(v);
  } else {
    throw nlohmann::json::type_error::create(
        302, "type must be number, but is " + std::string(value.type_name()), &value);
  }
  throw nlohmann::json::out_of_range::create(
      406, "number " + value.dump() + " is outside the range of xj_number", &value);
}

}  // namespace

std::string BuildRecallRequest(const std::string& command, const std::string& business_id,
                               const nlohmann::json& conditions) {
  nlohmann::json body;
  body["condition"]["bid"] = business_id;
  body["condition"]["listS"] = conditions;
  body["reqHead"]["cmd"] = command;
  body["reqHead"]["requestId"] = base::NewGuidString();
  // Invalid UTF-8 is replaced instead of throwing, which matters because FetchWmxRecall builds the
  // body outside its try block.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RecallUrl() {
  const auto facts = platform::Machine();
  const bool test_host = base::ProductPaths::Instance().IsApiDebugMode();
  return "https://" +
         (test_host ? facts->services.gateway_test_host : facts->services.gateway_host) +
         kRecallPath;
}

std::optional<nlohmann::json> FetchWmxRecall(const std::string& command,
                                             const std::string& business_id,
                                             const nlohmann::json& conditions) {
  const std::string body = BuildRecallRequest(command, business_id, conditions);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // curl copies each header string, so these temporaries may end with the statement.
  headers = curl_slist_append(headers, ("Content-Length: " + std::to_string(body.size())).c_str());
  headers = curl_slist_append(headers,
                              (std::string(base::kBusinessIdHeader) + ": " + business_id).c_str());
  const base::HttpResponse response = base::CurlPostWithHeaders(RecallUrl(), headers, body);
  curl_slist_free_all(headers);
  if (base::IsHttpFailure(response) || response.body.empty()) {
    TLOG("curl request fail, error_code: {}, http_code: {}", response.error_code,
         response.http_code);
    return std::nullopt;
  }
  try {
    // A null found by the walk is still a filled optional; the caller's at() then throws on it and
    // is caught there.
    return WalkToFields(nlohmann::json::parse(response.body));
  } catch (const nlohmann::json::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

XJGroupCfg FetchXJGroupCfg(const std::string& scene) {
  XJGroupCfg result;
  const nlohmann::json conditions = {
      {"error_code", {{"repStr", {"0"}}}},
      {"scene", {{"repStr", {scene.empty() ? "unkown" : scene}}}},
  };
  const std::optional<nlohmann::json> fields =
      FetchWmxRecall(kGroupCfgCommand, kRecallBusinessId, conditions);
  if (!fields) return result;
  try {
    // "content" is a string that itself holds JSON, hence the second parse. An empty array yields
    // a null group, which the at() calls below refuse.
    nlohmann::json groups = nlohmann::json::parse(fields->at("content").get<std::string>());
    const nlohmann::json group = groups[0];
    result.xj_number = std::to_string(ToGroupNumber(group.at("xj_number")));
    result.xj_group_link = group.at("xj_group_link").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    TLOG("FetchXJGroupCfg json parse error, {}", e.what());
  }
  return result;
}

void PostXJGroupCfgWhenFetched(platform::WindowHandle window, uint32_t message_id) {
  // Window and id are captured by value because this function returns before the thread ends.
  std::thread([window, message_id] {
    platform::WindowMessage message;
    message.id = message_id;
    message.payload = FetchXJGroupCfg("");
    if (!platform::PostWindowMessage(window, std::move(message))) {
      TLOG("group config fetched after its window closed");
    }
  }).detach();
}

bool IsTrustedGroupLink(const std::string& link) {
  const std::string prefix = std::string("https://") + kXJGroupJoinHost;
  if (link.compare(0, prefix.size(), prefix) != 0) return false;
  // The prefix alone would also match a longer host name: if the host continued with ".net", the
  // next character would be '.', which is refused here, as are ':' and '@'.
  if (link.size() > prefix.size() && link[prefix.size()] != '/' && link[prefix.size()] != '?') {
    return false;  // another host that merely starts with ours, a port, or a user part
  }
  // Unsigned, so that bytes above 0x7F are not negative and caught by the first test.
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace ui
