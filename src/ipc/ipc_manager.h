// The process-wide messaging context. Started once with the process's own client type, it
// receives on the channel named after that type on one receive task, holds the inited mutex that
// tells peers this process is up, filters every received packet and hands it to the query
// responder or to the handler registered for its message id, each on a thread of its own. Send
// reaches any other type's channel, also before Init.
//
// Init and Uninit run on the main thread (start-up and shut-down); Send, the registries and
// Instance are safe for concurrent use from any thread. Handlers run on their own threads, at
// the same time as each other, and must be thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/handler_threads.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_quality_monitor.h"

namespace platform {
class NamedMutex;
}

namespace ipc {

namespace shm {
struct ShmChannel;
}

class IpcQueryResponser;

using MsgHandlerFunc = std::function<bool(std::shared_ptr<IpcPacket>)>;

struct MsgHandlerRegistration {
  int32_t id = 0;
  MsgHandlerFunc handler;
};

// The message handlers by message id. Entries are never removed or replaced.
class IpcMsgHandler {
 public:
  // True when added; false when the id has a handler already (the first one stays).
  bool RegisterHandler(const MsgHandlerRegistration& record);
  // Runs the filters; hands a query to the responder, anything else to its handler on a thread
  // of its own. A packet without a handler is dropped.
  void Dispatch(std::shared_ptr<IpcPacket> packet);

 private:
  std::mutex mutex_;
  std::map<int32_t, MsgHandlerRegistration> handlers_;
};

// This layer's handle on one channel, opened to send or to receive.
struct IpcEndpoint {
  // Opens `name` in the "Global" (true) or "Local" namespace and connects it; an empty name
  // opens nothing.
  IpcEndpoint(const std::string& name, bool global, bool receiver);
  ~IpcEndpoint();
  IpcEndpoint(const IpcEndpoint&) = delete;
  IpcEndpoint& operator=(const IpcEndpoint&) = delete;

  std::unique_ptr<shm::ShmChannel> channel;
  bool global = false;
  bool receiver = false;
  bool connected = false;
};

// The receive task on the process's own channel.
class IpcReceiver {
 public:
  IpcReceiver() = default;
  ~IpcReceiver();  // waits for the receive task
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  // Opens the own type's channel and starts the receive task; a type named "UNKNOWN" receives
  // nothing.
  void Start();
  // The body of the receive task; returns once messaging is stopped.
  void ReceiveLoop();
  // Ends a receive that waits, so the task sees the stop at once.
  void Wake();

  std::future<void>& task() { return task_; }

 private:
  std::mutex endpoint_mutex_;  // guards the pointer; the endpoint is used by the task alone
  std::unique_ptr<IpcEndpoint> endpoint_;
  std::string name_;
  bool global_ = false;
  std::future<void> task_;
};

class IpcManager {
 public:
  // The process's record; made on first use, never destroyed.
  static IpcManager& Instance();

  // Starts messaging as `own_type`. Effective once per process; later calls, also after Uninit,
  // do nothing.
  void Init(ClientType own_type);
  // Stops messaging for the rest of the process: ends the receive task, lets running handlers
  // finish (a bounded wait), releases the inited mutex and saves the statistics. Once.
  void Uninit();

  ClientType client_type() const { return client_type_.load(); }
  bool stopped() const { return stopped_.load(); }

  const std::shared_ptr<IpcMsgHandler> msg_handler;
  const std::shared_ptr<IpcQueryResponser> query_responser;
  const std::shared_ptr<IpcQualityMonitor> quality_monitor;
  HandlerThreads handler_threads;

 private:
  IpcManager();

  std::atomic<ClientType> client_type_{ClientType::UNKNOWN};
  std::atomic<bool> stopped_{false};
  std::unique_ptr<platform::NamedMutex> inited_mutex_;
  std::unique_ptr<IpcReceiver> receiver_;
  std::once_flag init_once_;
  std::once_flag uninit_once_;
};

// Sends the packet to its target type: "Global" when `uac` is true, "Local" when false, and when
// absent "Global" for a peer that is up there, else "Local". Stamps send_time_us. True when the
// channel accepted the text. False for a target named "UNKNOWN", after Uninit, when the peer is
// not up and when the channel refuses. Raises the JSON library's error for a payload that is not
// valid UTF-8.
bool Send(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> uac = std::nullopt);

// True when a filter rejects the packet: addressed to another type, to another process, or sent
// by this process without handle_self_ipc.
bool Filtered(const std::shared_ptr<IpcPacket>& packet);

// For the watched types (AppStore, Emulator, Service, Assistant, kAiAssistant): whether their
// inited mutex exists in that namespace. True for every other type.
bool IsPeerInited(ClientType type, bool global);

// "{}tolvane_ipc_inited_{}": "Global\" when `global`, and the type's name.
std::string InitedMutexName(ClientType type, bool global);

}  // namespace ipc
