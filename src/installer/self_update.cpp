/*
 * Asks a service for an update policy, fetches the installer it names, checks the file and starts
 * it. The three steps hand their results on through one static state: IsNeedSelfUpdate stores the
 * URL and digest, Update reads them and stores the path, RelaunchInstaller starts that path. Run
 * out of order, a step works on empty or stale values. Both the request and the download go
 * through curl first and WinHTTP second.
 */
#include "installer/self_update.h"

#include <chrono>
#include <filesystem>

#include "base/child_command_line.h"
#include "base/curl_http.h"
#include "base/logger.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/winhttp_client.h"
#include "installer/global_config.h"
#include "platform/downloaded_program.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "report/env_info.h"

namespace installer {

namespace {

// What one step leaves for the next.
struct SelfUpdateState {
  std::string download_url;
  std::optional<std::string> sha256;
  std::wstring installer_path;
};

SelfUpdateState& State() {
  static SelfUpdateState state;
  return state;
}

bool PostFailed(const base::HttpResponse& response) {
  // An empty body counts as a failure because there would be nothing to parse, so it too triggers
  // the second client.
  return base::IsHttpFailure(response) || response.body.empty();
}

// A download counts only when the server answered with the file itself.
bool DownloadFailed(const base::HttpResponse& response) {
  return base::IsHttpFailure(response) || response.http_code != 200;
}

// Any JSON number or a boolean (true is 1); the JSON library converts both and refuses the rest.
int32_t ToInt32(const nlohmann::json& value) { return value.get<int32_t>(); }

std::string PolicyUrl() {
  const auto facts = platform::Machine();
  std::string host = facts->services.gateway_host;
  if (base::ProductPaths::Instance().IsApiDebugMode() &&
      !facts->services.gateway_test_host.empty()) {
    host = facts->services.gateway_test_host;
  }
  return "https://" + host + kDownloaderPolicyPath;
}

std::wstring NewInstallerPath() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clock in 100 ns units, of which the last four digits name the file: 123456789 gives
  // tolvane_installer_6789.exe. The number comes round every millisecond, so a name can be met
  // again, and Update clears what it finds there.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  return platform::GetKnownFolder(platform::KnownFolder::kTemp) + L"tolvane_installer_" +
         std::to_wstring(ticks % 10000) + L".exe";
}

void RemoveFile(const std::filesystem::path& path) {
  // The error code overload keeps a failed removal from throwing; the result is ignored.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

const char* CheckText(platform::ProgramCheck check) {
  switch (check) {
    case platform::ProgramCheck::kOk:
      return "ok";
    case platform::ProgramCheck::kFolderNotPrivate:
      return "its folder is not private";
    case platform::ProgramCheck::kNotAPlainFile:
      return "it is not a plain file of this user";
    case platform::ProgramCheck::kDigestMismatch:
      return "its sha256 is not the announced one";
  }
  return "unknown";
}

}  // namespace

void from_json(const nlohmann::json& j, DownloaderPolicy& policy) {
  policy.need_update = ToInt32(j.at("need_update"));
  policy.policy_id = ToInt32(j.at("policy_id"));
  policy.supply_id = ToInt32(j.at("supply_id"));
  policy.download_url = j.at("download_url").get<std::string>();
  // Cleared first, so a reused object keeps no digest of an earlier answer; a digest that is not a
  // string counts as absent.
  policy.sha256.reset();
  if (auto it = j.find("sha256"); it != j.end() && it->is_string()) {
    policy.sha256 = it->get<std::string>();
  }
}

nlohmann::json BuildDownloaderPolicyRequest() {
  const GlobalConfig& config = GlobalConfig::Instance();
  report::EnvInfo env;
  report::CollectEnvInfo(env);
  return nlohmann::json{{"env_info", env},
                        {"report_data", config.install_config_json_copy},
                        {"version", config.version}};
}

bool IsNeedSelfUpdate() {
  std::string body;
  try {
    body = BuildDownloaderPolicyRequest().dump();
  } catch (const nlohmann::json::exception& e) {
    TLOG("post data json dump fail, message: {}", e.what());
    return false;
  }
  const std::string url = PolicyUrl();
  base::HttpResponse response = base::CurlPost(url, body);
  if (PostFailed(response)) {
    response = base::WinHttpPost(url, body, "");
    if (PostFailed(response)) {
      TLOG("http request fail, error_code: {}, http_code: {}", response.error_code,
           response.http_code);
      return false;
    }
  }
  try {
    const nlohmann::json answer = nlohmann::json::parse(response.body);
    if (answer.at("msg").get<std::string>() != "SUCCESS") return false;
    const auto policy = answer.at("data").get<DownloaderPolicy>();
    // Reached only once every required key was read, so a malformed answer leaves the state as it
    // was. The values are stored even when need_update is not 1.
    State().download_url = policy.download_url;
    State().sha256 = policy.sha256;
    return policy.need_update == 1;
  } catch (const nlohmann::json::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
    return false;
  }
}

bool Update() {
  SelfUpdateState& state = State();
  // Set before the download, so DownloadedInstallerPath names this path even when Update then
  // fails.
  state.installer_path = NewInstallerPath();
  const auto native = platform::ToNative(state.installer_path);
  if (!native) return false;
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link is found as well and removed, not
  // followed to where it points.
  if (std::filesystem::symlink_status(*native, ec).type() !=
      std::filesystem::file_type::not_found) {
    RemoveFile(*native);
  }

  base::HttpResponse response = base::CurlDownload(state.download_url, state.installer_path);
  if (DownloadFailed(response)) {
    response = base::WinHttpDownload(state.download_url, state.installer_path);
    if (DownloadFailed(response)) {
      TLOG("http download fail, error_code: {}, http_code: {}", response.error_code,
           response.http_code);
      // A failed transfer may leave part of a file behind.
      RemoveFile(*native);
      return false;
    }
  }

  const platform::ProgramCheck check =
      platform::CheckDownloadedProgram(*native, state.sha256.value_or(""));
  if (check != platform::ProgramCheck::kOk) {
    TLOG("self update file refused, {}", CheckText(check));
    RemoveFile(*native);
    return false;
  }
  return true;
}

bool RelaunchInstaller() {
  // Without this option the started installer would ask for an update again.
  const std::wstring parameters = base::BuildOptionCommandLine({{"disable-self-update", "1"}});
  return base::ShellExecuteWait(State().installer_path, parameters, false, L"",
                                base::SW_SHOWNORMAL) == 0;
}

const std::wstring& DownloadedInstallerPath() { return State().installer_path; }

}  // namespace installer
