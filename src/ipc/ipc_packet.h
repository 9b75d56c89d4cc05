// The packet every message between the product's processes travels in, the client types that
// address them (a type's name is also the name of the channel its processes receive on), and the
// message and query ids this program uses. A packet travels as its compact JSON text followed by
// one NUL byte.
//
// Plain data; ClientTypeName and the constructor are safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace ipc {

// The kind of a process that takes part in messaging. Any 32-bit value may travel; the names
// below are the ones ClientTypeName knows.
enum class ClientType : int32_t {
  UNKNOWN = 0,
  AppStore = 10001,
  Emulator = 10002,
  Service = 10003,
  Update = 10004,
  Uninstall = 10005,
  Assistant = 10006,
  Installer = 10008,
  Launcher = 10009,
  VirtualFileSystem = 10010,
  InstallerDownloader = 10011,
  NuvoCrashNotifyHelper = 10013,
  NuvoHeadless = 10014,
  kAiAssistant = 10015,
  PcwmxSdk = 20001,
  PcwmxAssistant = 20002,
  WmxpcgameSdk = 30001,
  VaskelAppstore = 40001,
  QendoSdk = 50001,
  DruboSdk = 60001,
  Zuduze = 70001,
};

// The kinds of query, carried in a query request as "query_id".
enum class QueryId : int32_t {
  StopDownload = 50001,
};

// Message ids of this program.
inline constexpr int32_t kMsgQuery = 9999;           // both ways: a query request
inline constexpr int32_t kMsgAppProgress = 50001;    // received: the store's app progress
inline constexpr int32_t kMsgInstallCtrl = 50002;    // received: pause, resume or stop
inline constexpr int32_t kMsgInstallState = 80001;   // sent to PcwmxSdk: the install state
inline constexpr int32_t kMsgStoreProtocol = 10003;  // sent to AppStore: {"content": URL}

// The name of a client type, "UNKNOWN" for a value the table does not list. The name "UNKNOWN"
// stands for no endpoint: nothing is sent to it, and a process of such a type does not receive.
const std::string& ClientTypeName(ClientType type);

// The system clock in microseconds since 1970-01-01 00:00 UTC.
uint64_t NowMicroseconds();

struct IpcPacket {
  // The value-initialised packet, which a receiver fills.
  IpcPacket() = default;
  // A packet ready to send: stamped with the process's elevation, the time, a new unique id and
  // the process id, addressed to any process of `to`.
  IpcPacket(ClientType from, ClientType to, int32_t msg_id, const nlohmann::json& data,
            bool handle_self_ipc);

  ClientType from = ClientType::UNKNOWN;
  ClientType to = ClientType::UNKNOWN;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac = true;
  std::optional<bool> handle_self_ipc = false;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id = 0;
  std::optional<uint64_t> to_process_id = 0;    // 0: any process of the target type
  std::optional<std::string> response_channel;  // only on a query: the querier's reply channel
};

// The packet's JSON object; an absent optional field writes no key.
void to_json(nlohmann::json& j, const IpcPacket& packet);
// Reads "from", "to", "msg_id" and "data" (required) and each optional key that is present,
// leaving the others as they were. Raises the JSON library's error for a missing key or a value
// of the wrong kind (null included).
void from_json(const nlohmann::json& j, IpcPacket& packet);

// Parses a received text as JSON, refusing nesting deeper than a packet ever needs, so no text
// can exhaust the stack of the code that walks or copies the value. Raises the JSON library's
// parse error.
nlohmann::json ParseReceivedJson(const std::string& text);

}  // namespace ipc
