/*
 * Connects messages from other processes to the front end attached in this one. Registered
 * handlers parse a packet's JSON into a struct and pass it on through WithFrontEnd, which holds a
 * shared lock during the call; attaching and detaching take the same lock exclusively. A stop
 * query for this run's channel becomes an ordinary stop control for the front end.
 * QueryStopDownloadOf is the asking side of that exchange.
 */
#include "installer/install_messages.h"

#include <mutex>
#include <shared_mutex>

#include "base/logger.h"
#include "installer/global_config.h"
#include "installer/install_notify.h"
#include "ipc/ipc_manager.h"
#include "ipc/ipc_query.h"

namespace installer {
namespace {

constexpr uint64_t kStopQueryTimeoutMs = 5000;

using nlohmann::json;

std::string Text(const json& j, const char* key) { return j.at(key).get<std::string>(); }

// A JSON number of any kind, converted; anything else (a boolean included) is refused.
template <typename T>
T Number(const json& value) {
  // The check is needed because the library's own conversion to int32_t accepts a boolean and
  // would turn true into 1.
  if (!value.is_number()) {
    throw json::type_error::create(
        302, "type must be number, but is " + std::string(value.type_name()), &value);
  }
  return value.get<T>();
}

struct FrontEndSlot {
  std::shared_mutex mutex;
  IInstallNotify* front_end = nullptr;
};

FrontEndSlot& Slot() {
  static FrontEndSlot* const slot = new FrontEndSlot;  // handler threads may outlive main
  return *slot;
}

// Runs `call` with the attached front end, which stays attached until it returns.
template <typename Call>
bool WithFrontEnd(Call call) {
  FrontEndSlot& slot = Slot();
  // Shared, so several handler threads can be inside the front end at once. A callback must not
  // attach or detach a front end: the exclusive lock would wait for the callback's own shared
  // lock.
  std::shared_lock lock(slot.mutex);
  if (!slot.front_end) return false;
  call(*slot.front_end);
  return true;
}

}  // namespace

void from_json(const json& j, InstallerAppInstallState& s) {
  // `at` throws for a missing key, which makes the fields up to is_installing_engine mandatory;
  // app_type and engine_name keep their defaults when absent.
  s.app_id = Text(j, "app_id");
  s.state = Text(j, "state");
  s.progress = Text(j, "progress");
  s.completed_size = Text(j, "completed_size");
  s.total_size = Text(j, "total_size");
  s.download_speed = Text(j, "download_speed");
  s.is_installing_engine = j.at("is_installing_engine").get<bool>();
  if (j.contains("app_type")) s.app_type = Number<int32_t>(j.at("app_type"));
  if (j.contains("engine_name")) s.engine_name = Text(j, "engine_name");
}

void from_json(const json& j, InstallCtrl& c) {
  c.code = Number<int32_t>(j.at("code"));
  if (j.contains("app_id")) c.app_id = Text(j, "app_id");
  if (j.contains("source")) c.source = Text(j, "source");
}

void from_json(const json& j, QueryStopDownload& q) {
  // A request that is not an object, such as null, leaves channel_id unset, which matches what
  // to_json writes for an unset id.
  if (j.is_object() && j.contains("channel_id"))
    q.channel_id = Number<uint64_t>(j.at("channel_id"));
}

void to_json(json& j, const QueryStopDownload& q) {
  j = q.channel_id ? json{{"channel_id", *q.channel_id}} : json(nullptr);
}

void AttachFrontEnd(IInstallNotify* front_end) {
  std::unique_lock lock(Slot().mutex);
  Slot().front_end = front_end;
}

void DetachFrontEnd(IInstallNotify* front_end) {
  std::unique_lock lock(Slot().mutex);
  // Clears the slot only if it still holds this front end, so a late detach cannot remove a
  // successor. The exclusive lock waits for running callbacks; once this returns, no handler is
  // using the detached object through the slot.
  if (Slot().front_end == front_end) Slot().front_end = nullptr;
}

// False means either that the data did not parse or that no front end is attached; a partly filled
// state never reaches the front end.
bool HandleAppProgressPacket(const json& data) {
  InstallerAppInstallState state;
  try {
    from_json(data, state);
  } catch (const json::exception& e) {
    TLOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
  return WithFrontEnd([&](IInstallNotify& front_end) { front_end.OnAppProgress(state); });
}

bool HandleInstallCtrlPacket(const json& data) {
  InstallCtrl ctrl;
  try {
    from_json(data, ctrl);
  } catch (const json::exception& e) {
    TLOG("Json parse error, please check InstallCtrl, {}", e.what());
    return false;
  }
  return WithFrontEnd([&](IInstallNotify& front_end) { front_end.OnUserInstallCtrl(ctrl); });
}

json AnswerStopDownloadQuery(const json& request) {
  QueryStopDownload query;
  try {
    from_json(request, query);
  } catch (const json::exception&) {
    return nullptr;  // a channel id that is no number names no channel: no stop
  }
  const GlobalConfig& config = GlobalConfig::Instance();
  // Another channel's id is ignored: with 3000 configured here, a query for 2000 stops nothing.
  // The reply is null in every case, so the asker cannot tell from it whether a stop was issued.
  if (query.channel_id && *query.channel_id == config.channel_id) {
    const InstallCtrl stop{kCtrlStop, config.app_id, config.sdk_product};
    WithFrontEnd([&](IInstallNotify& front_end) { front_end.OnUserInstallCtrl(stop); });
  }
  return nullptr;
}

void RegisterInstallerMessageHandlers() {
  // Later calls do nothing, so repeated InitIpc calls do not register the handlers twice.
  static std::once_flag once;
  std::call_once(once, [] {
    ipc::IpcManager& manager = ipc::IpcManager::Instance();
    manager.msg_handler->RegisterHandler(
        {kMsgAppProgress, [](std::shared_ptr<ipc::IpcPacket> packet) {
           return HandleAppProgressPacket(packet->data);
         }});
    manager.msg_handler->RegisterHandler(
        {kMsgInstallCtrl, [](std::shared_ptr<ipc::IpcPacket> packet) {
           return HandleInstallCtrlPacket(packet->data);
         }});
    // Only a download-only run answers stop queries. The action is read once, at the first
    // registration, so the configuration must be filled in before then.
    if (GlobalConfig::Instance().install_action == 1) {
      manager.query_responser->RegisterHandler({kQueryIdStopDownload, AnswerStopDownloadQuery});
    }
  });
}

void IInstallNotify::InitIpc() { RegisterInstallerMessageHandlers(); }

std::optional<json> QueryStopDownloadOf(uint64_t channel_id) {
  try {
    // The conversion goes through to_json above and yields an object with the key channel_id.
    const json request = QueryStopDownload{channel_id};
    const ipc::QueryResult result =
        ipc::IpcQuerier::QuerySync(ipc::ClientType::InstallerDownloader, kQueryIdStopDownload,
                                   request, kStopQueryTimeoutMs, true);
    // An empty optional means the query failed or JSON handling threw. A null reply is still an
    // answer, and is the one AnswerStopDownloadQuery gives.
    if (result.status != ipc::kQueryOk) return std::nullopt;
    return result.reply;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace installer
