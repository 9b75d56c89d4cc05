// RequestStorage: the telemetry client's requests in a local SQLite database (WAL, synchronous
// FULL), so that no event is lost while the collector cannot be reached or the process ends
// before an upload succeeds. The upload scheduler owns it and calls it from its own thread: it
// records each new request, updates a row after a failed attempt, deletes it after a success,
// and reloads rows waiting for another attempt, with a back-off that grows with the attempts.
//
// The file is "zv_<app key>_0e.db" in the configured folder (default: Quorvel\zorvic in the
// roaming data), owner-only and never opened through a symbolic link. Several processes of one key
// share it: every write takes the write lock at its start (BEGIN IMMEDIATE) and waits up to the
// busy time-out for another process's write; the first process of a key, told by the per-user named
// mutex "TZorvicClient_<key>", marks every row waiting again. A file that is not a database is set
// aside and a new one made; a row that cannot be read is removed, so it cannot stall the queue.
// Every value reaches SQL bound, never pasted. Errors go to the client's log.
//
// Not thread-safe: one thread (the scheduler's) uses an instance.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "zorvic/scheduler_clock.h"
#include "zorvic/zorvic_config.h"
#include "zorvic/zorvic_request.h"

namespace Zorvic {

class RequestStorage {
 public:
  // Rows a load gives at most.
  static constexpr int kLoadLimit = 10;
  // How long a statement waits for another process's write to end.
  static constexpr int kBusyTimeoutMs = 1000;

  // `factory` makes the requests of loaded rows (default: ZorvicRequest::Create).
  explicit RequestStorage(SchedulerClock& clock = RealClock(), RequestFactory factory = nullptr);
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // Opens (creating when missing) and prepares the database of `config`'s key in `db_path`
  // (UTF-8, Windows-form; empty for the default folder). False, with "db init error:" or
  // "db query error:" logged, when it cannot.
  bool Init(const std::string& db_path, const ZorvicConfig& config);

  // Inserts the request (running 1 or 0) and gives its new row id.
  bool RecordRequest(const std::shared_ptr<ZorvicRequest>& request, bool running, int64_t* new_id);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t id);
  // Stores the parameters, the attempt count and the failure time; the row stays running.
  bool UpdateRequest(const std::shared_ptr<ZorvicRequest>& request);
  // As UpdateRequest, and marks the row waiting (running 0).
  bool UpdateFailedRequest(const std::shared_ptr<ZorvicRequest>& request);
  // At most kLoadLimit waiting rows whose back-off has passed, highest priority first, then
  // oldest; they are marked running. Rows whose content cannot be read are removed.
  std::vector<std::shared_ptr<ZorvicRequest>> LoadPendingRequests();

  // The Windows-form folder of the database; empty when none can be had.
  static std::wstring GetDbDir(const std::string& db_path);
  // The file in the folder: "<folder>\zv_<key>_0e.db" (the name alone for an empty folder).
  static std::wstring MakeDbPath(const std::wstring& folder, const std::string& app_key);
  // The compact JSON of the parameters, non-ASCII characters unescaped.
  static std::string ParamsJson(const Params& params);

  // The native path of the open database; empty before Init.
  const std::string& native_path() const { return native_path_; }

 private:
  bool Open(const std::string& native_path, bool* not_a_database);
  bool CreateTableIfNotExist(bool* not_a_database);
  bool UpdateRequestState(const std::string& app_key);
  bool Update(const std::shared_ptr<ZorvicRequest>& request, bool mark_waiting);

  SchedulerClock& clock_;
  RequestFactory factory_;
  std::shared_ptr<SQLite::Database> db_;
  std::unique_ptr<platform::NamedMutex> first_process_mutex_;
  std::string native_path_;
};

}  // namespace Zorvic
