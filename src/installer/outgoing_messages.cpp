#include "installer/outgoing_messages.h"

#include <nlohmann/json.hpp>

#include "installer/global_config.h"
#include "installer/install_messages.h"
#include "ipc/ipc_manager.h"

namespace installer {

namespace {

// Sends from this process's own client type, the one messaging starts with.
bool SendPacket(int32_t to, int32_t msg_id, const nlohmann::json& data, bool handle_self,
                bool uac) {
  auto packet =
      std::make_shared<ipc::IpcPacket>(static_cast<ipc::ClientType>(OwnClientType()),
                                       static_cast<ipc::ClientType>(to), msg_id, data, handle_self);
  // A text that is not valid UTF-8 cannot be sent; like an undelivered one, it is dropped.
  try {
    return ipc::Send(packet, uac);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

int32_t OwnClientType() {
  return GlobalConfig::Instance().install_action == 1 ? kClientTypeInstallerDownloader
                                                      : kClientTypeInstaller;
}

void SendInstallStateMessage(const nlohmann::json& data, bool uac) {
  SendPacket(kClientTypeSdk, kMessageInstallState, data, false, uac);
}

bool SendStoreLaunchMessage(const std::string& url) {
  return SendPacket(kClientTypeStore, kMessageStoreUrl, {{"content", url}}, true, true);
}

std::optional<nlohmann::json> SendStopDownloadQuery(uint64_t channel_id) {
  return QueryStopDownloadOf(channel_id);
}

}  // namespace installer
