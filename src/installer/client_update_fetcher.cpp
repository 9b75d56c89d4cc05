/*
 * Asks the service which components to install and turns the answer into a checked component list.
 * The request is built from the machine id, the configuration and the environment facts, sent over
 * libcurl with retries and then once over WinHTTP. The outcome also goes into GlobalConfig: the
 * exit code says which stage failed, and the detail codes hold the transport errors.
 */
#include "installer/client_update_fetcher.h"

#include <thread>

#include "base/curl_http.h"
#include "base/logger.h"
#include "base/product_paths.h"
#include "base/winhttp_client.h"
#include "installer/global_config.h"
#include "installer/install_exit_code.h"
#include "installer/install_timing.h"
#include "platform/machine.h"
#include "zorvic/zorvic_client.h"

namespace installer {

namespace {

bool Succeeded(const base::HttpResponse& response) {
  // An empty body counts as a failure even with a good HTTP status, so it is retried too.
  return !base::IsHttpFailure(response) && !response.body.empty();
}

}  // namespace

void to_json(nlohmann::json& j, const ClientUpdateRequest& request) {
  j = nlohmann::json{{"guid", request.guid},
                     {"scene", request.scene},
                     {"supply_channel", request.supply_channel},
                     {"oem_type", request.oem_type},
                     {"env_info", request.env_info}};
}

std::string ClientUpdateUrl() {
  const auto facts = platform::Machine();
  std::string host = facts->services.gateway_host;
  // Debug mode without a configured test host stays on the production host.
  if (base::ProductPaths::Instance().IsApiDebugMode() &&
      !facts->services.gateway_test_host.empty()) {
    host = facts->services.gateway_test_host;
  }
  return "https://" + host + kClientUpdatePath;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo() {
  return RequestClientUpdateInfo(CurrentInstallTiming().client_update_retry_pause);
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(
    std::chrono::milliseconds retry_pause) {
  GlobalConfig& config = GlobalConfig::Instance();

  ClientUpdateRequest request;
  request.guid = ZorvicClient::ZorvicDeviceId();
  // The cast keeps the low 32 bits: channel id 4294967301 is sent as 5.
  request.supply_channel = static_cast<uint32_t>(config.channel_id);
  report::CollectEnvInfo(request.env_info);

  std::string body;
  try {
    // dump() throws on text that is not valid UTF-8; the run then ends here with nothing sent.
    body = nlohmann::json(request).dump();
  } catch (const nlohmann::json::exception& e) {
    TLOG("post data json dump fail, message: {}", e.what());
    config.exit_code = kExitRequestBodyInvalid;
    return std::nullopt;
  }

  const std::string url = ClientUpdateUrl();
  base::HttpResponse response;
  bool ok = false;
  for (int attempt = 0; attempt < kClientUpdateTries && !ok; ++attempt) {
    response = base::CurlPost(url, body);
    TLOG("retry update api, http code: {} error code: {}", response.http_code, response.error_code);
    ok = Succeeded(response);
    // The pause follows the last failed try as well: 15 failures at 2 seconds add 30 seconds
    // before the WinHTTP request starts.
    if (!ok) std::this_thread::sleep_for(retry_pause);
  }

  if (!ok) {
    // Set before the fallback runs. If that fails too, detail codes 0 and 1 describe the libcurl
    // failure and 2 and 3 the WinHTTP one; if it succeeds, the exit code goes back to success.
    config.exit_code = kExitClientUpdateRequestFailed;
    config.detail_code_0 = response.http_code;
    config.detail_code_1 = response.error_code;
    TLOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = base::WinHttpPost(url, body, "");
    if (!Succeeded(response)) {
      config.detail_code_2 = response.http_code;
      config.detail_code_3 = response.error_code;
      TLOG("winhttp post error, httpcode {}, errorcode {}", response.http_code,
           response.error_code);
      return std::nullopt;
    }
    config.exit_code = kExitSuccess;
    config.detail_code_0 = 0;
  }

  try {
    const nlohmann::json answer = nlohmann::json::parse(response.body);
    // at() throws on a value that is not an object; a missing "code" reads as null.
    const nlohmann::json code = !answer.is_object()
                                    ? answer.at("code")
                                    : (answer.contains("code") ? answer["code"] : nlohmann::json());
    // Only a numeric zero passes. A missing code has become null, which differs from 0, so such an
    // answer is unusable as well.
    if (code != 0) {
      config.exit_code = kExitClientUpdateAnswerUnusable;
      return std::nullopt;
    }
    // at() throws when "data" is missing, which ends in the handler below like a body that does
    // not parse.
    data::ClientUpdateInfo info = ClientUpdateInfoFromJson(answer.at("data"));
    // An empty list is treated as an unusable answer, not as nothing to do.
    if (info.components.empty()) {
      config.exit_code = kExitClientUpdateAnswerUnusable;
      return std::nullopt;
    }
    // Names become folder and file names, versions parts of command lines.
    std::string why;
    if (!data::IsUsableComponentList(info.components, &why)) {
      TLOG("unusable component, {}", why);
      config.exit_code = kExitClientUpdateAnswerUnusable;
      return std::nullopt;
    }
    return info;
  } catch (const nlohmann::json::exception& e) {
    TLOG("json parse fail, {}", e.what());
    config.exit_code = kExitClientUpdateAnswerUnusable;
    return std::nullopt;
  }
}

}  // namespace installer
