// What the collector received: one row per distinct event in SQLite (a file, or memory alone),
// with every field. The client delivers at least once: an event whose upload answer was lost is
// sent again, with the same log_id. The store keeps the first delivery and counts the repeats
// (`deliveries`), so no event appears twice. Events without a log_id are all kept.
//
// Table events(id, log_id UNIQUE, event_code, event_time, report_count, app_key, params JSON,
// record JSON, package JSON, header JSON, deliveries, received_ms).
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collector/request_codec.h"

namespace SQLite {
class Database;
}

namespace collector {

struct StoredEvent {
  int64_t id = 0;
  std::string log_id;
  std::string event_code;
  int64_t event_time = 0;
  std::string report_count;  // of the first delivery
  std::string app_key;
  nlohmann::json params;   // object: name to value as it travelled
  nlohmann::json record;   // every field of the event record, by tag
  nlohmann::json package;  // every field of the request package but the events
  nlohmann::json header;   // the envelope header without the wrapped key
  int64_t deliveries = 1;
  int64_t received_ms = 0;

  // {"code", "event_time", "params", "log_id", "report_count", "app_key", "deliveries", ...}.
  nlohmann::json ToJson() const;
};

class EventStore {
 public:
  // Opens (creating) the store; an empty path keeps it in memory. Null with the reason.
  static std::unique_ptr<EventStore> Open(const std::string& path, std::string* error);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Stores one event of a request; true when it is new, false for a repeat (counted) or a
  // failed write (`error` set).
  bool Add(const DecodedRequest& request, const DecodedEvent& event, std::string* error);
  // Every stored event, in order of first arrival.
  std::vector<StoredEvent> Events() const;
  size_t Count() const;

 private:
  explicit EventStore(std::unique_ptr<SQLite::Database> db);
  mutable std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace collector
