// Queries: a request to a process of another client type that expects one JSON answer. The
// querier sends a packet with message id 9999 whose payload names the query and carries the
// request, and whose response_channel names a channel it opened for this query alone; the
// responder runs the handler registered for the query id on a thread of its own and writes the
// handler's result, as bare JSON text, into that channel.
//
// QuerySync blocks its caller; Query runs it on a thread of its own. The responder's registry is
// safe for concurrent use; query handlers run concurrently with each other and with message
// handlers and must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "ipc/ipc_packet.h"

namespace ipc {

// The payload of a query packet: {"query_id", "data"}, both required.
struct QueryRequest {
  int32_t query_id = 0;
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const QueryRequest& request);
void from_json(const nlohmann::json& j, QueryRequest& request);

// Query statuses: a reply arrived; not sent; no reply within the time-out; messaging stopped.
inline constexpr int32_t kQueryOk = 0;
inline constexpr int32_t kQueryNotSent = 2;
inline constexpr int32_t kQueryTimeout = 3;
inline constexpr int32_t kQueryStopped = 4;

struct QueryResult {
  int32_t status = kQueryTimeout;
  nlohmann::json reply;  // null unless status is kQueryOk
};

// A new reply channel name: the program's module name and a new GUID, "{}-{}".
std::string MakeResponseChannelName();

class IpcQuerier {
 public:
  // Sends the query and waits for its answer: at least one receive of up to 1000 ms, and up to
  // about one second past `timeout_ms`. Raises the JSON library's parse error for a reply that
  // is not JSON.
  static QueryResult QuerySync(ClientType target, int32_t query_id, const nlohmann::json& request,
                               uint64_t timeout_ms, std::optional<bool> uac = std::nullopt);

  // QuerySync on a thread of its own, with the request converted to JSON. The future holds the
  // reply (converted to Result) when it arrived, and nothing for every other outcome, a reply
  // that is not JSON or does not convert included.
  template <typename Result = nlohmann::json, typename Request>
  static std::future<std::optional<Result>> Query(ClientType target, QueryId query_id,
                                                  const Request& request, uint64_t timeout_ms,
                                                  std::optional<bool> uac = std::nullopt) {
    return std::async(std::launch::async,
                      [target, query_id, request, timeout_ms, uac]() -> std::optional<Result> {
                        try {
                          QueryResult result = QuerySync(target, static_cast<int32_t>(query_id),
                                                         nlohmann::json(request), timeout_ms, uac);
                          if (result.status != kQueryOk) return std::nullopt;
                          return result.reply.template get<Result>();
                        } catch (const std::exception&) {
                          return std::nullopt;
                        }
                      });
  }
};

using QueryHandlerFunc = std::function<nlohmann::json(const nlohmann::json&)>;

struct QueryHandlerRegistration {
  int32_t id = 0;
  QueryHandlerFunc handler;
};

// The query handlers by query id. Entries are never removed or replaced.
class IpcQueryResponser {
 public:
  // True when added; false when the id has a handler already (the first one stays).
  bool RegisterHandler(const QueryHandlerRegistration& record);
  // Answers a received query (a packet that passed the filters and names a reply channel) on a
  // thread of its own. A malformed request or an unknown query id gets no answer.
  void Dispatch(std::shared_ptr<IpcPacket> packet);
  // The body of that thread: runs the handler and writes its result into the reply channel.
  static void HandleQuery(const QueryHandlerRegistration& entry, std::shared_ptr<IpcPacket> packet,
                          const nlohmann::json& request);

 private:
  std::mutex mutex_;
  std::map<int32_t, QueryHandlerRegistration> handlers_;
};

}  // namespace ipc
