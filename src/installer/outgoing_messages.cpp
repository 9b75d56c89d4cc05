#include "installer/outgoing_messages.h"

#include <nlohmann/json.hpp>

#include "installer/global_config.h"
#include "platform/record_file.h"

namespace installer {

namespace {

constexpr const char* kMessagesFile = "messages.jsonl";

void Record(nlohmann::json entry) {
  entry["from"] = OwnClientType();
  // A notice whose texts are not valid UTF-8 cannot be written, as it could not be sent.
  try {
    platform::AppendRecordLine(kMessagesFile, entry.dump());
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

int32_t OwnClientType() {
  return GlobalConfig::Instance().install_action == 1 ? kClientTypeInstallerDownloader
                                                      : kClientTypeInstaller;
}

void SendInstallStateMessage(const nlohmann::json& data, bool uac) {
  Record({{"to", kClientTypeSdk}, {"msg_id", kMessageInstallState}, {"uac", uac}, {"data", data}});
}

bool SendStoreLaunchMessage(const std::string& url) {
  Record({{"to", kClientTypeStore},
          {"msg_id", kMessageStoreUrl},
          {"uac", true},
          {"data", {{"content", url}}}});
  return false;
}

std::optional<nlohmann::json> SendStopDownloadQuery(uint64_t channel_id) {
  Record({{"to", kClientTypeInstallerDownloader},
          {"query_id", kQueryStopDownload},
          {"uac", true},
          {"data", {{"channel_id", channel_id}}}});
  return std::nullopt;
}

}  // namespace installer
