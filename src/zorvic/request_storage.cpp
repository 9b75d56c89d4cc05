/*
 * Keeps outgoing requests as rows of one SQLite table, where the running flag tells rows in hand
 * from rows free to be loaded. Init works out the path, opens the file, creates the table and, in
 * the first process of a key, clears the flags; until it has opened the database the row methods
 * return false or an empty list. Each row method works in an immediate transaction of its own, so
 * its changes land together or not at all, and an SQLite exception becomes a log line and a failed
 * result. Parameters are stored as JSON and come back through ParseParams and the factory.
 */
#include "zorvic/request_storage.h"

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/win_error.h"
#include "zorvic/zorvic_log.h"
#include "zorvic/zorvic_utils.h"

namespace Zorvic {
namespace {

// LoadPendingRequests reads SELECT * by position, so the column order here is fixed: id is 0 and
// event_content is 5. AUTOINCREMENT keeps the id of a deleted row from being given to a later one,
// so a late delete cannot hit another request.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS zorvic_events(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "event_code TEXT,priority INTEGER,report_count INTEGER,event_time BIGINT,"
    "event_content BLOB,last_upload_failed_time INTEGER,running INTEGER)";
constexpr const char* kCheckPower = "SELECT POWER(2, 2)";
// The journal mode stays with the file, but synchronous belongs to the connection, so this has to
// run after every open.
constexpr const char* kSettings = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
constexpr const char* kRunningReset = "UPDATE zorvic_events SET running = 0";
constexpr const char* kRecord =
    "INSERT INTO zorvic_events (event_code, priority, report_count, event_time, event_content, "
    "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDelete = "DELETE FROM zorvic_events WHERE id=?";
constexpr const char* kUpdate =
    "UPDATE zorvic_events SET event_content = ?, report_count = ?, last_upload_failed_time = ? "
    "WHERE id=?";
constexpr const char* kUpdateFailed =
    "UPDATE zorvic_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?, "
    "running = ? WHERE id=?";
constexpr const char* kMarkLoaded = "UPDATE zorvic_events SET running=1 WHERE id=?";
// A row waits (report_count - 2) squared seconds after its last failure once it has ten
// attempts behind it.
constexpr const char* kLoad =
    "SELECT * FROM zorvic_events WHERE running = 0 AND  ( report_count < 10 OR  ( ? - "
    "last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )   )  ORDER BY "
    "priority DESC  , id ASC  , report_count DESC  LIMIT 10";

// Backs POWER in kLoad. A row with 12 attempts gives Power(10, 2) = 100, and since the comparison
// there is strict, the row becomes loadable 101 seconds after its last failure.
void Power(sqlite3_context* context, int, sqlite3_value** args) {
  sqlite3_result_double(context,
                        std::pow(sqlite3_value_double(args[0]), sqlite3_value_double(args[1])));
}

// Only these two codes let Init set the file aside. Others, such as a busy database, say nothing
// about damage, and moving the file then would take good rows out of use.
bool IsNotADatabase(const SQLite::Exception& e) {
  return e.getErrorCode() == SQLITE_NOTADB || e.getErrorCode() == SQLITE_CORRUPT;
}

// The request's parameters back from a row's content; empty optional unless it is a JSON object
// of strings.
std::optional<Params> ParseParams(const std::string& content) {
  const auto json = nlohmann::json::parse(content, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Params params;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return std::nullopt;
    params[key] = value.get<std::string>();
  }
  return params;
}

}  // namespace

RequestStorage::RequestStorage(SchedulerClock& clock, RequestFactory factory)
    : clock_(clock), factory_(std::move(factory)) {
  // An empty factory is replaced here so that LoadPendingRequests can call it without a check.
  if (!factory_) {
    factory_ = [](const std::string& code, const Params& params) {
      return ZorvicRequest::Create(code, params);
    };
  }
}

// A configured folder is returned even when it cannot be created, and the failure is left to show
// in Open. The default folder gives an empty string instead, which MakeDbPath turns into a bare
// file name.
std::wstring RequestStorage::GetDbDir(const std::string& db_path) {
  if (!db_path.empty()) {
    const std::wstring folder = ToWide(db_path);
    CreateDirectoryTree(folder);
    return folder;
  }
  const std::wstring roaming = GetRoamingAppDataDir();
  if (roaming.empty()) return {};
  const std::wstring folder = AppendBackslash(roaming) + L"Quorvel\\zorvic";
  return CreateDirectoryTree(folder) ? folder : std::wstring();
}

std::wstring RequestStorage::MakeDbPath(const std::wstring& folder, const std::string& app_key) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
  return path + L"zv_" + ToWide(app_key) + L"_0e.db";
}

std::string RequestStorage::ParamsJson(const Params& params) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : params) json[key] = value;
  // Bytes that are not valid UTF-8 are replaced instead of making dump throw; a JSON exception
  // would pass the callers' handlers, which catch only SQLite::Exception.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RequestStorage::Init(const std::string& db_path, const ZorvicConfig& config) {
  const std::wstring path = MakeDbPath(GetDbDir(db_path), config.app_key);
  const std::string path_text = ToNarrow(path);
  std::string native = path_text;  // a name alone lies in the current folder
  if (path.find(L'\\') != std::wstring::npos) {
    const auto mapped = platform::ToNative(path);
    if (!mapped) {
      ZLOG(kLogError, "RequestStorage::Init") << "db init error:"
                                              << "not a path of this machine"
                                              << ", path: " << path_text;
      return false;
    }
    native = mapped->string();
  }

  bool not_a_database = false;
  // SQLite reads little of a file before the first statement, so damage may show only in
  // CreateTableIfNotExist; hence both steps report through the flag.
  bool ok = Open(native, &not_a_database) && CreateTableIfNotExist(&not_a_database);
  if (!ok && not_a_database) {
    // A damaged file would refuse every write for ever: keep it aside for inspection and begin
    // a new store.
    db_.reset();
    // The database is closed by now, so the rename acts on a file this object no longer holds. The
    // time in the name keeps it apart from files set aside earlier.
    const std::string aside = native + ".corrupt-" + std::to_string(clock_.UnixSeconds());
    std::error_code ec;
    std::filesystem::rename(native, aside, ec);
    // SQLite finds the side files by name, so old ones left here would be paired with the new
    // database.
    std::filesystem::remove(native + "-wal", ec);
    std::filesystem::remove(native + "-shm", ec);
    ZLOG(kLogError, "RequestStorage::Init")
        << "db init error:"
        << "not a database, set aside as " << aside << ", path: " << path_text;
    ok = Open(native, &not_a_database) && CreateTableIfNotExist(&not_a_database);
  }
  if (!ok) {
    db_.reset();
    return false;
  }
  native_path_ = native;
  return UpdateRequestState(config.app_key);
}

bool RequestStorage::Open(const std::string& native_path, bool* not_a_database) {
  *not_a_database = false;
  // Runs before SQLite opens the path, so that the file already exists with owner-only access
  // instead of being created by SQLite with default rights.
  if (!platform::EnsurePrivateFile(native_path)) {
    ZLOG(kLogError, "RequestStorage::Init") << "db init error:"
                                            << "cannot create an owner-only file"
                                            << ", path: " << native_path;
    return false;
  }
  try {
    db_ = std::make_shared<SQLite::Database>(
        native_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW,
        kBusyTimeoutMs);
    return true;
  } catch (const SQLite::Exception& e) {
    *not_a_database = IsNotADatabase(e);
    ZLOG(kLogError, "RequestStorage::Init")
        << "db init error:" << e.what() << ", path: " << native_path;
    return false;
  }
}

bool RequestStorage::CreateTableIfNotExist(bool* not_a_database) {
  // The function belongs to the connection and is needed again after each reopening. kCheckPower
  // calls it once, so a failed registration shows here and not at the first load.
  sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, &Power, nullptr,
                          nullptr);
  try {
    db_->exec(kCreate);
    SQLite::Statement(*db_, kCheckPower).executeStep();
    db_->exec(kSettings);
    return true;
  } catch (const SQLite::Exception& e) {
    *not_a_database = IsNotADatabase(e);
    ZLOG(kLogError, "RequestStorage::CreateTableIfNotExist") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequestState(const std::string& app_key) {
  uint32_t error = 0;
  first_process_mutex_ =
      platform::NamedMutex::Create(L"TZorvicClient_" + ToWide(app_key), true, &error);
  // Another live process of the key may hold rows marked running; so may one whose mutex we
  // cannot even open.
  if (!first_process_mutex_ || error == platform::kErrorAlreadyExists) return true;
  try {
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    db_->exec(kRunningReset);
    transaction.commit();
    ZLOG(kLogError, "RequestStorage::UpdateRequestState") << "update db state........";
    return true;
  } catch (const SQLite::Exception& e) {
    ZLOG(kLogError, "RequestStorage::UpdateRequestState") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::RecordRequest(const std::shared_ptr<ZorvicRequest>& request, bool running,
                                   int64_t* new_id) {
  if (!db_) return false;
  try {
    // Built before the transaction so that the write lock is not held while the JSON is made.
    const std::string content = ParamsJson(request->params);
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(*db_, kRecord);
    insert.bind(1, request->event_code);
    insert.bind(2, request->priority);
    insert.bind(3, static_cast<int64_t>(static_cast<uint32_t>(request->attempts)));
    insert.bind(4, request->event_time);
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    // A failure time of 0 makes the elapsed time in kLoad the whole Unix time, so a row that has
    // not failed yet is not held back.
    insert.bind(6, 0);
    insert.bind(7, running ? 1 : 0);
    insert.exec();
    // Read before the commit but handed out after it, so *new_id changes only when the row is
    // really stored.
    const int64_t id = db_->getLastInsertRowid();
    transaction.commit();
    *new_id = id;
    return true;
  } catch (const SQLite::Exception& e) {
    ZLOG(kLogError, "RequestStorage::RecordRequest") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::DeleteRequest(int64_t id) {
  if (!db_) return false;
  try {
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement remove(*db_, kDelete);
    remove.bind(1, id);
    // The id is the primary key, so exec gives 1 or 0. An id with no row returns false without a
    // log line.
    const bool one = remove.exec() == 1;
    transaction.commit();
    return one;
  } catch (const SQLite::Exception& e) {
    ZLOG(kLogError, "RequestStorage::DeleteRequest") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::Update(const std::shared_ptr<ZorvicRequest>& request, bool mark_waiting) {
  if (!db_) return false;
  try {
    const std::string content = ParamsJson(request->params);
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement update(*db_, mark_waiting ? kUpdateFailed : kUpdate);
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<int64_t>(static_cast<uint32_t>(request->attempts)));
    update.bind(3, static_cast<int64_t>(static_cast<uint32_t>(clock_.UnixSeconds())));
    // The two statements differ in their last placeholders: with mark_waiting, running is 4 and id
    // is 5; without it, id is 4.
    int next = 4;
    if (mark_waiting) update.bind(next++, 0);
    update.bind(next, request->id);
    update.exec();
    transaction.commit();
    return true;
  } catch (const SQLite::Exception& e) {
    ZLOG(kLogError,
         mark_waiting ? "RequestStorage::UpdateFailedRequest" : "RequestStorage::UpdateRequest")
        << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequest(const std::shared_ptr<ZorvicRequest>& request) {
  return Update(request, false);
}

bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<ZorvicRequest>& request) {
  return Update(request, true);
}

std::vector<std::shared_ptr<ZorvicRequest>> RequestStorage::LoadPendingRequests() {
  std::vector<std::shared_ptr<ZorvicRequest>> loaded;
  if (!db_) return loaded;
  try {
    // The write lock is taken before the SELECT. With a plain transaction two processes could read
    // the same waiting rows before either marked them, and both would upload them.
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement select(*db_, kLoad);
    select.bind(1, static_cast<int64_t>(static_cast<uint32_t>(clock_.UnixSeconds())));
    std::vector<int64_t> unreadable;
    while (select.executeStep()) {
      const int64_t id = select.getColumn(0).getInt64();
      const std::string code = select.getColumn(1).getString();
      const auto params = ParseParams(select.getColumn(5).getString());
      if (!params || code.empty()) {
        // Deleted only after the loop, so that the table is not changed under the running SELECT.
        // Such rows count towards the limit: with two among ten, eight requests are returned.
        unreadable.push_back(id);
        continue;
      }
      // The factory has to return an object, since the pointer is used at once. The fields it is
      // not given are restored from the row.
      auto request = factory_(code, *params);
      request->id = id;
      request->priority = select.getColumn(2).getInt();
      request->attempts = select.getColumn(3).getInt();
      request->event_time = select.getColumn(4).getInt64();
      loaded.push_back(request);
    }
    for (const auto& request : loaded) {
      SQLite::Statement mark(*db_, kMarkLoaded);
      mark.bind(1, request->id);
      mark.exec();
    }
    for (const int64_t id : unreadable) {
      ZLOG(kLogError, "RequestStorage::LoadPendingRequests")
          << "LoadPendingRequests json parse error, row " << id << " removed";
      SQLite::Statement remove(*db_, kDelete);
      remove.bind(1, id);
      remove.exec();
    }
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    // Nothing was marked: the rows wait for the next load, and none is handed out twice.
    ZLOG(kLogError, "RequestStorage::LoadPendingRequests")
        << "LoadPendingRequests db error:" << e.what();
    loaded.clear();
  }
  return loaded;
}

}  // namespace Zorvic
