/*
 * Implements both ends of a query: a blocking call that waits for one answer, and the responder
 * that produces it. QuerySync opens a reply channel of its own, sends the request with that
 * channel's name in the packet, and polls for the answer. On the other side Dispatch looks up the
 * handler and starts HandleQuery on a separate thread, which sends the result to the named
 * channel. Both ends check the manager's stopped flag.
 */
#include "ipc/ipc_query.h"

#include <chrono>
#include <cstring>

#include "base/system_helpers.h"
#include "base/text.h"
#include "ipc/ipc_manager.h"
#include "ipc/shm/shm_channel.h"

namespace ipc {
namespace {

constexpr uint64_t kReplyReceiveMs = 1000;

uint64_t NowMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

void to_json(nlohmann::json& j, const QueryRequest& request) {
  j = {{"query_id", request.query_id}, {"data", request.data}};
}

void from_json(const nlohmann::json& j, QueryRequest& request) {
  request.query_id = j.at("query_id").get<int32_t>();
  request.data = j.at("data");
}

// The new GUID gives each query its own channel, so concurrent queries from one process do not
// read each other's answers.
std::string MakeResponseChannelName() {
  return base::WideToUtf8(base::GetCurrentModuleName()) + "-" + base::NewGuidString();
}

QueryResult IpcQuerier::QuerySync(ClientType target, int32_t query_id,
                                  const nlohmann::json& request, uint64_t timeout_ms,
                                  std::optional<bool> uac) {
  IpcManager& manager = IpcManager::Instance();
  const nlohmann::json payload = QueryRequest{query_id, request};
  auto packet =
      std::make_shared<IpcPacket>(manager.client_type(), target, kMsgQuery, payload, false);
  packet->response_channel = MakeResponseChannelName();
  // Selects the namespace of the reply channel, here and in HandleQuery, so both must use this
  // field. The uac argument only steers where Send looks for the target.
  packet->uac = base::IsProcessElevated();
  if (manager.stopped()) return {kQueryStopped, nullptr};
  // Opened before the query goes out, so no answer can be missed.
  IpcEndpoint reply(*packet->response_channel, *packet->uac, true);
  if (!Send(packet, uac)) return {kQueryNotSent, nullptr};
  const uint64_t start = NowMilliseconds();
  for (;;) {
    shm::ShmBuffer buffer = shm::recv(reply.channel.get(), kReplyReceiveMs);
    // Tested before the buffer, so once messaging stops even an answer that has arrived is
    // dropped.
    if (manager.stopped()) return {kQueryStopped, nullptr};
    if (buffer.empty()) {
      // The deadline is checked only after an empty receive. With receives that last their full
      // 1000 ms, a timeout_ms of 1500 ends the query after about 2000 ms.
      if (NowMilliseconds() > start + timeout_ms) return {kQueryTimeout, nullptr};
      continue;
    }
    const char* data = static_cast<const char*>(buffer.data());
    const void* nul = std::memchr(data, '\0', buffer.size());
    // The text ends before the first NUL: a 3-byte buffer holding {} and a NUL gives "{}". Without
    // a NUL the whole buffer is used.
    const std::string text(data, nul ? static_cast<const char*>(nul) - data : buffer.size());
    // An answer that is not valid JSON raises the parse error to the caller instead of giving a
    // result code.
    return {kQueryOk, ParseReceivedJson(text)};
  }
}

bool IpcQueryResponser::RegisterHandler(const QueryHandlerRegistration& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first handler for an id stays; a later one is refused with false.
  return handlers_.emplace(record.id, record).second;
}

void IpcQueryResponser::Dispatch(std::shared_ptr<IpcPacket> packet) {
  QueryRequest request;
  try {
    request = packet->data.get<QueryRequest>();
  } catch (const std::exception&) {
    return;  // no answer: the querier times out
  }
  QueryHandlerRegistration entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(request.query_id);
    if (it == handlers_.end()) return;
    // Copied so that the handler runs without the lock and can itself register handlers.
    entry = it->second;
  }
  IpcManager& manager = IpcManager::Instance();
  // The thread outlives this call, so it owns copies of the entry and packet. The manager may be
  // captured by reference because Instance is never destroyed.
  manager.handler_threads.Start(
      [entry, packet, data = std::move(request.data)] { HandleQuery(entry, packet, data); },
      [&manager] { return manager.stopped(); });
}

void IpcQueryResponser::HandleQuery(const QueryHandlerRegistration& entry,
                                    std::shared_ptr<IpcPacket> packet,
                                    const nlohmann::json& request) {
  // The querier opened its reply channel in the namespace of its own elevation.
  IpcEndpoint endpoint(*packet->response_channel, packet->uac.value_or(true), false);
  if (IpcManager::Instance().stopped()) return;
  // The NUL sent along with this text is where QuerySync cuts the answer.
  const std::string text = entry.handler(request).dump();
  uint64_t timeout = 0;
  // A querier that gave up simply does not read the answer.
  (void)shm::send(timeout, endpoint.channel.get(), text.c_str(), text.size() + 1);
}

}  // namespace ipc
