/*
 * Carries packets between processes over shared-memory channels named after client types. Init
 * starts a receive task and then creates a named mutex that tells peers this process is ready;
 * Send looks for the peer's mutex, opens a channel for that one packet and writes it as JSON. The
 * receive task parses each packet, and Dispatch filters it and passes it to the query responder if
 * it has a response channel, else to its handler on another thread. `stopped_` ends all of it: the
 * receive task, the senders and the wait for a free thread read it, and Uninit sets it first.
 */
#include "ipc/ipc_manager.h"

#include <cstring>
#include <thread>

#include "base/system_helpers.h"
#include "base/text.h"
#include "ipc/ipc_query.h"
#include "ipc/shm/shm_channel.h"
#include "platform/named_mutex.h"
#include "platform/system.h"

namespace ipc {
namespace {

constexpr uint64_t kReceiveTimeoutMs = 2000;
constexpr auto kUninitReceiverWait = std::chrono::milliseconds(4000);
// How long shut-down lets handlers that still run finish before it goes on.
constexpr auto kUninitHandlerWait = std::chrono::milliseconds(5000);
// How often a receiver that could not connect tries again.
constexpr auto kReconnectPause = std::chrono::milliseconds(200);

bool ProcessElevated() {
  static const bool elevated = base::IsProcessElevated();
  return elevated;
}

// The types whose readiness mutex is looked for; IsPeerInited takes any other as ready.
bool IsWatched(ClientType type) {
  switch (type) {
    case ClientType::AppStore:
    case ClientType::Emulator:
    case ClientType::Service:
    case ClientType::Assistant:
    case ClientType::kAiAssistant:
      return true;
    default:
      return false;
  }
}

uint64_t ProcessId() { return static_cast<uint64_t>(platform::CurrentProcessId()); }

// The received text: the bytes up to the first NUL, never beyond the buffer.
std::string BufferText(const shm::ShmBuffer& buffer) {
  const char* data = static_cast<const char*>(buffer.data());
  const void* nul = std::memchr(data, '\0', buffer.size());
  return std::string(data, nul ? static_cast<const char*>(nul) - data : buffer.size());
}

}  // namespace

// ----- IpcEndpoint -----

IpcEndpoint::IpcEndpoint(const std::string& name, bool in_global, bool in_receiver)
    : global(in_global), receiver(in_receiver) {
  if (name.empty()) return;
  channel = std::make_unique<shm::ShmChannel>();
  channel->open(name, global);
  connected = channel->connect(receiver);
}

IpcEndpoint::~IpcEndpoint() {
  if (channel) channel->close();
}

// ----- IpcMsgHandler -----

bool IpcMsgHandler::RegisterHandler(const MsgHandlerRegistration& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace keeps the first handler of an id; a second registration changes nothing and gives
  // false.
  return handlers_.emplace(record.id, record).second;
}

void IpcMsgHandler::Dispatch(std::shared_ptr<IpcPacket> packet) {
  if (Filtered(packet)) return;
  IpcManager& manager = IpcManager::Instance();
  if (packet->response_channel && !packet->response_channel->empty()) {
    manager.query_responser->Dispatch(std::move(packet));
    return;
  }
  MsgHandlerFunc handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(packet->msg_id);
    if (it == handlers_.end()) return;
    // Copied out so that the handler runs without the lock and may register others itself.
    handler = it->second.handler;
  }
  // May block the receive task while all threads are busy; a stop ends the wait, and the message
  // is then dropped.
  manager.handler_threads.Start([handler, packet] { handler(packet); },
                                [&manager] { return manager.stopped(); });
}

// ----- filters and peers -----

bool Filtered(const std::shared_ptr<IpcPacket>& packet) {
  using Filter = std::optional<std::string> (*)(const IpcPacket&);
  static constexpr Filter filters[] = {
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (p.to != IpcManager::Instance().client_type()) return "Target client not matched.";
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        // No target pid, or 0, addresses every process of the type; with 4321 only that process
        // keeps the packet.
        const uint64_t to_pid = p.to_process_id.value_or(0);
        if (to_pid != 0 && to_pid != ProcessId()) return "Target pid not matched.";
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        // A packet sent to the process's own type can come back to it, and is kept only when
        // marked with handle_self_ipc.
        if (!p.handle_self_ipc.value_or(false) && p.from_process_id.value_or(0) == ProcessId()) {
          return "Skip self ipc message.";
        }
        return std::nullopt;
      },
  };
  for (const auto& filter : filters) {
    if (filter(*packet)) return true;
  }
  return false;
}

std::string InitedMutexName(ClientType type, bool global) {
  // Init creates and IsPeerInited opens the mutex by this name, so both sides must build it alike.
  return std::string(global ? "Global\\" : "") + "tolvane_ipc_inited_" + ClientTypeName(type);
}

bool IsPeerInited(ClientType type, bool global) {
  if (!IsWatched(type)) return true;
  uint32_t error = 0;
  return platform::NamedMutex::Open(base::Utf8ToWide(InitedMutexName(type, global)), &error) !=
         nullptr;
}

// ----- IpcReceiver -----

IpcReceiver::~IpcReceiver() {
  // The task uses this object's members, so the destructor waits for its end without a time limit.
  if (task_.valid()) task_.wait();
}

void IpcReceiver::Start() {
  IpcManager& manager = IpcManager::Instance();
  name_ = ClientTypeName(manager.client_type());
  if (name_ == "UNKNOWN") return;
  // An elevated process receives in the Global namespace, others in their session's; senders have
  // to choose the same one.
  global_ = ProcessElevated();
  {
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    endpoint_ = std::make_unique<IpcEndpoint>(name_, global_, true);
  }
  task_ = std::async(std::launch::async, [this] { ReceiveLoop(); });
}

void IpcReceiver::Wake() {
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  if (!endpoint_ || !endpoint_->channel) return;
  // The quit mark is set before the broadcast, so a woken waiter finds it.
  endpoint_->channel->rd_waiter.set_quit();
  // A waiter of our own on the same name, so the receive task's objects stay its own.
  shm::waiter wake;
  if (wake.open("__RD_CONN__" + name_, global_)) wake.broadcast();
}

void IpcReceiver::ReceiveLoop() {
  IpcManager& manager = IpcManager::Instance();
  for (;;) {
    // Read anew each round because a reconnect replaces the endpoint. No lock is needed to read
    // it: after Start only this task changes it.
    shm::ShmChannel* channel = endpoint_->channel.get();
    if (!endpoint_->connected || channel->queue.conn_bit == 0) {
      // Not connected (the ring could not be opened, or 32 receivers are there): try again
      // after a pause instead of spinning on empty receives.
      for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::milliseconds(1000);
           waited += kReconnectPause) {
        if (manager.stopped()) return;
        std::this_thread::sleep_for(kReconnectPause);
      }
      if (manager.stopped()) return;
      auto fresh = std::make_unique<IpcEndpoint>(name_, global_, true);
      std::lock_guard<std::mutex> lock(endpoint_mutex_);
      endpoint_ = std::move(fresh);
      continue;
    }
    shm::ShmBuffer buffer = shm::recv(channel, kReceiveTimeoutMs);
    if (manager.stopped()) return;
    if (buffer.empty()) continue;
    try {
      auto packet = std::make_shared<IpcPacket>();
      from_json(ParseReceivedJson(BufferText(buffer)), *packet);
      const uint64_t cost = packet->send_time_us ? NowMicroseconds() - *packet->send_time_us : 0;
      // Recorded before the filters run, so packets that Dispatch drops count too. It also has to
      // precede the move below.
      manager.quality_monitor->RecordRecv({packet->from, packet->to, packet->msg_id}, cost);
      manager.msg_handler->Dispatch(std::move(packet));
    } catch (const std::exception&) {
      // An unreadable packet is dropped; the next one is received as usual.
    }
  }
}

// ----- IpcManager -----

IpcManager& IpcManager::Instance() {
  // Never destroyed: handler threads that outlive shut-down may still reach it.
  static IpcManager* const instance = new IpcManager();
  return *instance;
}

IpcManager::IpcManager()
    : msg_handler(std::make_shared<IpcMsgHandler>()),
      query_responser(std::make_shared<IpcQueryResponser>()),
      quality_monitor(std::make_shared<IpcQualityMonitor>()) {}

void IpcManager::Init(ClientType own_type) {
  std::call_once(init_once_, [this, own_type] {
    if (stopped_.load()) return;  // stopped before it started: messaging stays off
    client_type_ = own_type;
    stopped_ = false;
    receiver_ = std::make_unique<IpcReceiver>();
    receiver_->Start();
    uint32_t error = 0;
    // Created only after Start, so peers are not told of readiness before the endpoint has been
    // made.
    inited_mutex_ = platform::NamedMutex::Create(
        base::Utf8ToWide(InitedMutexName(own_type, ProcessElevated())), true, &error);
  });
}

void IpcManager::Uninit() {
  std::call_once(uninit_once_, [this] {
    stopped_.exchange(true);
    if (receiver_ && receiver_->task().valid()) {
      receiver_->Wake();
      receiver_->task().wait_for(kUninitReceiverWait);
    }
    receiver_.reset();
    if (inited_mutex_) {
      inited_mutex_->Release();
      inited_mutex_.reset();
    }
    // The receive task has ended by now, so it adds no more handlers during this wait.
    handler_threads.WaitIdle(kUninitHandlerWait);
    quality_monitor->SaveSendAnalysis();
    quality_monitor->SaveRecvAnalysis();
  });
}

// ----- Send -----

bool Send(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> uac) {
  const std::string& name = ClientTypeName(packet->to);
  if (name == "UNKNOWN") return false;
  IpcManager& manager = IpcManager::Instance();
  if (manager.stopped()) return false;
  // With no namespace given, Global is taken if the peer is ready there, else the session's, which
  // the next line then checks. A type that is not watched always gets Global.
  const bool global = uac ? *uac : IsPeerInited(packet->to, true);
  if (!IsPeerInited(packet->to, global)) return false;
  IpcEndpoint endpoint(name, global, false);
  packet->send_time_us = NowMicroseconds();
  // Raises a JSON error on text that is not valid UTF-8; the caller has to catch it.
  const std::string text = nlohmann::json(*packet).dump();
  uint64_t timeout = 0;
  // The extra byte is the closing NUL, where BufferText ends the text.
  const bool ok = shm::send(timeout, endpoint.channel.get(), text.c_str(), text.size() + 1);
  manager.quality_monitor->RecordSend({packet->from, packet->to, packet->msg_id}, ok);
  return ok;
}

}  // namespace ipc
