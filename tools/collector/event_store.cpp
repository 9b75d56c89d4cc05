/*
 * Keeps decoded events in one SQLite table, flattening each into a row on the way in and
 * rebuilding a StoredEvent from it on the way out. Open prepares the table before an object
 * exists, so the other methods can rely on it. Add first tries to count the event as a repeat and
 * inserts a row only when that update touches none. Add, Events and Count hold mutex_ while they
 * use the database, which makes update and insert one step for the threads sharing this store.
 * Structured fields travel as JSON text: Dump writes it, Events parses it.
 */
#include "collector/event_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>

namespace collector {
namespace {

// UNIQUE still admits any number of NULL log_ids, which is how events without an id can all be
// kept. AUTOINCREMENT never reuses an id, so sorting by id gives the order of arrival.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT, log_id TEXT UNIQUE, "
    "event_code TEXT, event_time INTEGER, report_count TEXT, app_key TEXT, params TEXT, "
    "record TEXT, package TEXT, header TEXT, deliveries INTEGER, received_ms INTEGER)";
// The literal 1 starts the delivery count and takes no parameter, so received_ms is parameter 10
// although it is the eleventh column.
constexpr const char* kInsert =
    "INSERT INTO events(log_id, event_code, event_time, report_count, app_key, params, record, "
    "package, header, deliveries, received_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)";
constexpr const char* kRepeat = "UPDATE events SET deliveries = deliveries + 1 WHERE log_id = ?";
// Events reads these columns by position, so a change in their order must be made there too.
constexpr const char* kSelect =
    "SELECT id, log_id, event_code, event_time, report_count, app_key, params, record, package, "
    "header, deliveries, received_ms FROM events ORDER BY id";

// Bytes that are not UTF-8 become U+FFFD; with the default handler, dump would throw on them.
std::string Dump(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

nlohmann::json StoredEvent::ToJson() const {
  return {{"id", id},
          {"code", event_code},
          {"event_time", event_time},
          {"log_id", log_id},
          {"report_count", report_count},
          {"app_key", app_key},
          {"params", params},
          {"record", record},
          {"package", package},
          {"header", header},
          {"deliveries", deliveries},
          {"received_ms", received_ms}};
}

EventStore::EventStore(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

// Defined here because the header only forward-declares SQLite::Database, and unique_ptr needs the
// complete type to delete it.
EventStore::~EventStore() = default;

std::unique_ptr<EventStore> EventStore::Open(const std::string& path, std::string* error) {
  try {
    auto db = std::make_unique<SQLite::Database>(
        path.empty() ? ":memory:" : path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    // With a write-ahead log, another process can read the file while the collector writes. A
    // memory database cannot use this mode.
    if (!path.empty()) db->exec("PRAGMA journal_mode=WAL");
    db->exec(kCreate);
    return std::unique_ptr<EventStore>(new EventStore(std::move(db)));
  } catch (const SQLite::Exception& e) {
    *error = e.what();
    return nullptr;
  }
}

bool EventStore::Add(const DecodedRequest& request, const DecodedEvent& event, std::string* error) {
  nlohmann::json params = nlohmann::json::object();
  std::string log_id, report_count;
  for (const auto& [key, value] : event.params) {
    // Dumping and parsing back leaves valid UTF-8 in both name and value. If a name occurs twice,
    // the last value wins, as it does for log_id and report_count below.
    params[nlohmann::json::parse(Dump(key)).get<std::string>()] =
        nlohmann::json::parse(Dump(value));
    if (key == "log_id") log_id = value;
    if (key == "report_count") report_count = value;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(mutex_);
  try {
    if (!log_id.empty()) {
      SQLite::Statement repeat(*db_, kRepeat);
      repeat.bind(1, log_id);
      // A log_id arriving three times changes 0 rows at first and is inserted with deliveries 1;
      // the next two calls change one row each, giving 2 and 3. Those return false with `error`
      // untouched, which tells a repeat from a failed write.
      if (repeat.exec() == 1) return false;
    }
    SQLite::Statement insert(*db_, kInsert);
    if (log_id.empty()) {
      insert.bind(1);  // NULL: events without an id are never taken for repeats
    } else {
      insert.bind(1, log_id);
    }
    insert.bind(2, event.event_code);
    insert.bind(3, event.event_time);
    insert.bind(4, report_count);
    insert.bind(5, request.app_key);
    insert.bind(6, Dump(params));
    insert.bind(7, Dump(event.record));
    insert.bind(8, Dump(request.package));
    insert.bind(9, Dump(request.header));
    insert.bind(10, now);
    insert.exec();
    return true;
  } catch (const SQLite::Exception& e) {
    *error = e.what();
    return false;
  }
}

std::vector<StoredEvent> EventStore::Events() const {
  std::vector<StoredEvent> out;
  std::lock_guard lock(mutex_);
  try {
    SQLite::Statement select(*db_, kSelect);
    while (select.executeStep()) {
      StoredEvent e;
      e.id = select.getColumn(0).getInt64();
      e.log_id = select.getColumn(1).getString();
      e.event_code = select.getColumn(2).getString();
      e.event_time = select.getColumn(3).getInt64();
      e.report_count = select.getColumn(4).getString();
      e.app_key = select.getColumn(5).getString();
      // With exceptions off, text that is not JSON gives a discarded value. A parse exception
      // would escape the catch below, which takes SQLite errors only.
      e.params = nlohmann::json::parse(select.getColumn(6).getString(), nullptr, false);
      e.record = nlohmann::json::parse(select.getColumn(7).getString(), nullptr, false);
      e.package = nlohmann::json::parse(select.getColumn(8).getString(), nullptr, false);
      e.header = nlohmann::json::parse(select.getColumn(9).getString(), nullptr, false);
      e.deliveries = select.getColumn(10).getInt64();
      e.received_ms = select.getColumn(11).getInt64();
      out.push_back(std::move(e));
    }
  } catch (const SQLite::Exception&) {
    // a store that cannot be read shows nothing
  }
  return out;
}

// Counts rows, so repeats do not add to it; a failed read gives 0.
size_t EventStore::Count() const {
  std::lock_guard lock(mutex_);
  try {
    SQLite::Statement count(*db_, "SELECT COUNT(*) FROM events");
    return count.executeStep() ? static_cast<size_t>(count.getColumn(0).getInt64()) : 0;
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

}  // namespace collector
