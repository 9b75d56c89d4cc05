#include "platform/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fault_report.h"
#include "platform/machine.h"
#include "platform/native_files.h"
#include "platform/text_codec.h"
#include "platform/win_error.h"

namespace platform::registry {
namespace {

constexpr int kBusyTimeoutMs = 30000;

// A key resolved to its row form: hive text and normalised UTF-8 path.
struct KeyRef {
  std::string hive;
  std::string path;
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Trims and collapses separators; Windows treats '\' as the only separator in key paths.
std::string NormalizePath(std::wstring_view path) {
  std::string utf8 = WideToUtf8Text(path);
  std::string out;
  for (char c : utf8) {
    if (c == '\\') {
      if (!out.empty() && out.back() != '\\') out.push_back('\\');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

KeyRef Resolve(Hive hive, std::wstring_view path) {
  std::string p = NormalizePath(path);
  switch (hive) {
    case Hive::kLocalMachine:
      return {"HKLM", p};
    case Hive::kCurrentUser:
      return {"HKCU", p};
    case Hive::kClassesRoot:
      return {"HKLM", p.empty() ? "SOFTWARE\\Classes" : "SOFTWARE\\Classes\\" + p};
  }
  return {"HKLM", p};
}

bool IsUnder(const std::string& path, const std::string& prefix) {
  if (prefix.empty()) return true;
  std::string lp = Lower(path), lq = Lower(prefix);
  return lp == lq ||
         (lp.size() > lq.size() && lp.compare(0, lq.size(), lq) == 0 && lp[lq.size()] == '\\');
}

bool WriteRefused(const KeyRef& key) {
  const auto facts = Machine();
  for (const auto& entry : facts->registry_readonly) {
    Hive hive;
    std::wstring path;
    if (!ParseKeyName(Utf8ToWideText(entry), &hive, &path)) continue;
    KeyRef denied = Resolve(hive, path);
    if (denied.hive == key.hive && IsUnder(key.path, denied.path)) return true;
  }
  return false;
}

// Number of characters of a UTF-8 text: every byte that does not continue a sequence.
int64_t CharacterCount(const std::string& utf8) {
  int64_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string LikePrefix(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '_' || c == '!') out.push_back('!');
    out.push_back(c);
  }
  if (!path.empty()) out.push_back('\\');
  return out + "%";
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    prepared_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (prepared_ == SQLITE_OK && !stmt_) prepared_ = SQLITE_ERROR;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& BindBlob(int i, const uint8_t* data, size_t size) {
    sqlite3_bind_blob(stmt_, i, size ? data : reinterpret_cast<const uint8_t*>(""),
                      static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or the error (of the preparation when that failed).
  int Step() { return stmt_ ? sqlite3_step(stmt_) : prepared_; }
  std::string Text(int col) {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::vector<uint8_t> Blob(int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepared_ = SQLITE_OK;
};

bool IsBusy(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The Win32 number of a store failure, as Windows reports the like for its registry hives.
uint32_t Win32FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kErrorSuccess;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return kErrorBadDb;
    case SQLITE_FULL:
      return kErrorDiskFull;
    case SQLITE_NOMEM:
      return kErrorNotEnoughMemory;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return kErrorAccessDenied;
    default:
      return kErrorRegistryIoFailed;
  }
}

// 1 for a name the registry API can have written: non-empty, valid UTF-8 (so it maps to a wide
// name and back to the same row). Rows that other programs put into the shared file may break
// both rules; such a name is not listed, so no walk can be led into a loop by it.
void ReachableName(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* text = sqlite3_value_text(args[0]);
  const int size = sqlite3_value_bytes(args[0]);
  const std::string name(text ? reinterpret_cast<const char*>(text) : "",
                         static_cast<size_t>(size));
  sqlite3_result_int(context, !name.empty() && WideToUtf8Text(Utf8ToWideText(name)) == name);
}

// One connection per process and machine root, used under a mutex.
class Store {
 public:
  explicit Store(const std::filesystem::path& file) : file_(file.string()) {
    // Made owner-only before SQLite sees it: SQLite would create it readable by everyone, and it
    // gives its -wal and -shm files the database's mode.
    const int fd = OpenForWrite(file, O_RDWR | O_CREAT);
    if (fd < 0) {
      error_ = errno == ELOOP ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
      Report(std::strerror(errno));
      return;
    }
    ::close(fd);
    const int opened = sqlite3_open_v2(
        file.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (opened != SQLITE_OK) {
      Fail(opened);
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_create_function(db_, "reachable_name", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &ReachableName, nullptr, nullptr);
    // journal_mode can report busy without consulting the busy handler, so only busy is waited
    // out; a file that is no database, or cannot be read, fails at once.
    for (int i = 0; i < 300; ++i) {
      const int rc = Setup();
      if (rc == SQLITE_OK) {
        ready_ = true;
        return;
      }
      if (!IsBusy(rc)) {
        Fail(rc);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Fail(SQLITE_BUSY);
  }
  ~Store() { sqlite3_close(db_); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ready() const { return ready_; }
  // Why the store is not ready.
  uint32_t error() const { return error_; }
  sqlite3* db() { return db_; }
  std::mutex& mu() { return mu_; }

  int Exec(const char* sql) {
    return db_ ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
  }

  // The Win32 number of a failed step; a damaged or unreadable file is also reported once.
  uint32_t Failed(int rc) {
    if (!IsBusy(rc)) Report(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    return Win32FromSqlite(rc);
  }

  // kErrorSuccess when the key exists, kErrorFileNotFound when not, else the store's failure.
  uint32_t FindKey(const KeyRef& k) {
    if (k.path.empty()) return kErrorSuccess;
    Statement st(db_, "SELECT 1 FROM keys WHERE hive=?1 AND path=?2");
    const int rc = st.Bind(1, k.hive).Bind(2, k.path).Step();
    if (rc == SQLITE_ROW) return kErrorSuccess;
    if (rc == SQLITE_DONE) return kErrorFileNotFound;
    return Failed(rc);
  }

 private:
  int Setup() {
    for (const char* sql :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
          "CREATE TABLE IF NOT EXISTS keys(hive TEXT NOT NULL, path TEXT NOT NULL COLLATE NOCASE,"
          " PRIMARY KEY(hive, path))",
          "CREATE TABLE IF NOT EXISTS vals(hive TEXT NOT NULL, path TEXT NOT NULL COLLATE NOCASE,"
          " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
          " PRIMARY KEY(hive, path, name))",
          // The keys every Windows machine has.
          "INSERT OR IGNORE INTO keys(hive, path) VALUES('HKLM', 'SOFTWARE'),"
          " ('HKLM', 'SOFTWARE\\Classes'), ('HKCU', 'Software')"}) {
      if (const int rc = Exec(sql); rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }

  void Fail(int rc) {
    error_ = Win32FromSqlite(rc);
    if (error_ == kErrorSuccess) error_ = kErrorRegistryIoFailed;
    Report(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }

  void Report(const std::string& why) {
    ReportFault("registry store " + file_, "registry store " + file_ + " cannot be used: " + why);
  }

  std::string file_;
  sqlite3* db_ = nullptr;
  bool ready_ = false;
  uint32_t error_ = kErrorSuccess;
  std::mutex mu_;
};

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when body returns non-zero.
template <typename Body>
uint32_t InWriteTransaction(Store& store, Body body) {
  if (const int rc = store.Exec("BEGIN IMMEDIATE"); rc != SQLITE_OK) return store.Failed(rc);
  uint32_t result = body();
  if (result != kErrorSuccess) {
    store.Exec("ROLLBACK");
    return result;
  }
  if (const int rc = store.Exec("COMMIT"); rc != SQLITE_OK) {
    store.Exec("ROLLBACK");
    return store.Failed(rc);
  }
  return result;
}

struct Connection {
  std::shared_ptr<Store> store;
  std::unique_lock<std::mutex> lock;
};

// The store of the current machine root, locked for this call; empty with *error set when the
// store cannot be opened. A failed store is opened anew on the next call, so a repaired file is
// used again.
std::optional<Connection> Connect(uint32_t* error) {
  // Never destroyed: detached threads may still use the registry while the process exits.
  static std::mutex& cache_mu = *new std::mutex;
  static auto& cache = *new std::map<std::pair<pid_t, std::string>, std::shared_ptr<Store>>;
  const auto file = MachineRoot() / "registry.db";
  std::shared_ptr<Store> store;
  {
    std::lock_guard g(cache_mu);
    auto& slot = cache[{::getpid(), file.string()}];
    if (!slot || !slot->ready()) slot = std::make_shared<Store>(file);
    store = slot;
  }
  if (!store->ready()) {
    *error = store->error();
    return std::nullopt;
  }
  Connection c{store, std::unique_lock<std::mutex>(store->mu())};
  return c;
}

// The number of levels of a key path; Windows allows 512.
size_t Depth(const std::string& path) {
  return path.empty() ? 0 : 1 + static_cast<size_t>(std::count(path.begin(), path.end(), '\\'));
}

uint32_t CreateKeyLocked(Store& store, const KeyRef& k) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = k.path.find('\\', pos + 1);
    std::string prefix = k.path.substr(0, pos);
    Statement st(store.db(), "INSERT OR IGNORE INTO keys(hive, path) VALUES(?1, ?2)");
    if (const int rc = st.Bind(1, k.hive).Bind(2, prefix).Step(); rc != SQLITE_DONE) {
      return store.Failed(rc);
    }
  }
  return kErrorSuccess;
}

}  // namespace

const char* HiveName(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine:
      return "HKLM";
    case Hive::kCurrentUser:
      return "HKCU";
    case Hive::kClassesRoot:
      return "HKCR";
  }
  return "HKLM";
}

bool ParseKeyName(std::wstring_view full, Hive* hive, std::wstring* path) {
  size_t sep = full.find(L'\\');
  std::string head = Lower(WideToUtf8Text(full.substr(0, sep)));
  if (head == "hklm" || head == "hkey_local_machine") {
    *hive = Hive::kLocalMachine;
  } else if (head == "hkcu" || head == "hkey_current_user") {
    *hive = Hive::kCurrentUser;
  } else if (head == "hkcr" || head == "hkey_classes_root") {
    *hive = Hive::kClassesRoot;
  } else {
    return false;
  }
  *path = sep == std::wstring_view::npos ? std::wstring() : std::wstring(full.substr(sep + 1));
  return true;
}

uint32_t OpenKey(Hive hive, std::wstring_view path, bool for_write) {
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  KeyRef k = Resolve(hive, path);
  if (uint32_t rc = conn->store->FindKey(k); rc != kErrorSuccess) return rc;
  if (for_write && WriteRefused(k)) return kErrorAccessDenied;
  return kErrorSuccess;
}

uint32_t CreateKey(Hive hive, std::wstring_view path) {
  KeyRef k = Resolve(hive, path);
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  if (WriteRefused(k)) return kErrorAccessDenied;
  if (k.path.empty()) return kErrorSuccess;
  return InWriteTransaction(*conn->store, [&] { return CreateKeyLocked(*conn->store, k); });
}

uint32_t QueryValue(Hive hive, std::wstring_view path, std::wstring_view name, Value* out) {
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  KeyRef k = Resolve(hive, path);
  Statement st(conn->store->db(),
               "SELECT type, data FROM vals WHERE hive=?1 AND path=?2 AND name=?3");
  const int rc = st.Bind(1, k.hive).Bind(2, k.path).Bind(3, WideToUtf8Text(name)).Step();
  if (rc == SQLITE_DONE) return kErrorFileNotFound;
  if (rc != SQLITE_ROW) return conn->store->Failed(rc);
  if (out) {
    out->type = static_cast<uint32_t>(st.Int(0));
    out->data = st.Blob(1);
  }
  return kErrorSuccess;
}

uint32_t SetValue(Hive hive, std::wstring_view path, std::wstring_view name, uint32_t type,
                  const uint8_t* data, size_t size) {
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  KeyRef k = Resolve(hive, path);
  if (WriteRefused(k)) return kErrorAccessDenied;
  Store& store = *conn->store;
  return InWriteTransaction(store, [&]() -> uint32_t {
    if (uint32_t rc = store.FindKey(k); rc != kErrorSuccess) return rc;
    // Keep the case a value was created with, as Windows does.
    Statement upd(store.db(),
                  "UPDATE vals SET type=?4, data=?5 WHERE hive=?1 AND path=?2 AND name=?3");
    upd.Bind(1, k.hive)
        .Bind(2, k.path)
        .Bind(3, WideToUtf8Text(name))
        .Bind(4, static_cast<int64_t>(type));
    upd.BindBlob(5, data, size);
    if (const int rc = upd.Step(); rc != SQLITE_DONE) return store.Failed(rc);
    if (sqlite3_changes(store.db()) > 0) return kErrorSuccess;
    Statement ins(store.db(),
                  "INSERT INTO vals(hive, path, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
    // The value row takes the key's stored spelling of the path.
    Statement spelled(store.db(), "SELECT path FROM keys WHERE hive=?1 AND path=?2");
    std::string stored = k.path;
    if (spelled.Bind(1, k.hive).Bind(2, k.path).Step() == SQLITE_ROW) stored = spelled.Text(0);
    ins.Bind(1, k.hive)
        .Bind(2, stored)
        .Bind(3, WideToUtf8Text(name))
        .Bind(4, static_cast<int64_t>(type));
    ins.BindBlob(5, data, size);
    if (const int rc = ins.Step(); rc != SQLITE_DONE) return store.Failed(rc);
    return kErrorSuccess;
  });
}

uint32_t DeleteValue(Hive hive, std::wstring_view path, std::wstring_view name) {
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  if (uint32_t rc = store.FindKey(k); rc != kErrorSuccess) return rc;
  if (WriteRefused(k)) return kErrorAccessDenied;
  Statement st(store.db(), "DELETE FROM vals WHERE hive=?1 AND path=?2 AND name=?3");
  const int rc = st.Bind(1, k.hive).Bind(2, k.path).Bind(3, WideToUtf8Text(name)).Step();
  if (rc != SQLITE_DONE) return store.Failed(rc);
  return sqlite3_changes(store.db()) > 0 ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t DeleteKey(Hive hive, std::wstring_view path) {
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  // The root of a hive cannot be deleted; HKEY_CLASSES_ROOT's root is a key of HKLM here.
  if (NormalizePath(path).empty()) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  return InWriteTransaction(store, [&]() -> uint32_t {
    if (uint32_t rc = store.FindKey(k); rc != kErrorSuccess) return rc;
    if (WriteRefused(k)) return kErrorAccessDenied;
    // Rows that another program wrote with trailing separators name this key, not a sub-key of
    // it: they go with it.
    Statement child(store.db(),
                    "SELECT 1 FROM keys WHERE hive=?1 AND path LIKE ?2 ESCAPE '!'"
                    " AND rtrim(path, '\\') <> ?3 COLLATE NOCASE LIMIT 1");
    const int found = child.Bind(1, k.hive).Bind(2, LikePrefix(k.path)).Bind(3, k.path).Step();
    if (found == SQLITE_ROW) return kErrorAccessDenied;
    if (found != SQLITE_DONE) return store.Failed(found);
    Statement vals(store.db(),
                   "DELETE FROM vals WHERE hive=?1 AND rtrim(path, '\\') = ?2 COLLATE NOCASE");
    Statement key(store.db(),
                  "DELETE FROM keys WHERE hive=?1 AND rtrim(path, '\\') = ?2 COLLATE NOCASE");
    if (const int rc = vals.Bind(1, k.hive).Bind(2, k.path).Step(); rc != SQLITE_DONE) {
      return store.Failed(rc);
    }
    if (const int rc = key.Bind(1, k.hive).Bind(2, k.path).Step(); rc != SQLITE_DONE) {
      return store.Failed(rc);
    }
    return kErrorSuccess;
  });
}

uint32_t EnumKey(Hive hive, std::wstring_view path, uint32_t index, std::wstring* name) {
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  if (uint32_t rc = store.FindKey(k); rc != kErrorSuccess) return rc;
  // Deeper keys than Windows allows are not listed, so every walk down the tree ends.
  if (Depth(k.path) >= kMaxKeyDepth) return kErrorNoMoreItems;
  // SQLite's substr counts characters, not bytes, so the parent's length is counted the same way.
  const int64_t skip = k.path.empty() ? 0 : CharacterCount(k.path) + 1;
  Statement st(store.db(),
               "SELECT substr(path, ?3 + 1) FROM keys WHERE hive=?1 AND path LIKE ?2 ESCAPE '!'"
               " AND instr(substr(path, ?3 + 1), '\\') = 0"
               " AND reachable_name(substr(path, ?3 + 1))"
               " ORDER BY path COLLATE NOCASE LIMIT 1 OFFSET ?4");
  st.Bind(1, k.hive).Bind(2, LikePrefix(k.path)).Bind(3, skip).Bind(4, static_cast<int64_t>(index));
  const int rc = st.Step();
  if (rc == SQLITE_DONE) return kErrorNoMoreItems;
  if (rc != SQLITE_ROW) return store.Failed(rc);
  if (name) *name = Utf8ToWideText(st.Text(0));
  return kErrorSuccess;
}

uint32_t EnumValue(Hive hive, std::wstring_view path, uint32_t index, std::wstring* name,
                   Value* out) {
  uint32_t error = kErrorSuccess;
  auto conn = Connect(&error);
  if (!conn) return error;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  if (uint32_t rc = store.FindKey(k); rc != kErrorSuccess) return rc;
  // A value name that is not valid text could not be read back by the name it is listed under.
  Statement st(store.db(),
               "SELECT name, type, data FROM vals WHERE hive=?1 AND path=?2"
               " AND (name = '' OR reachable_name(name))"
               " ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?3");
  st.Bind(1, k.hive).Bind(2, k.path).Bind(3, static_cast<int64_t>(index));
  const int rc = st.Step();
  if (rc == SQLITE_DONE) return kErrorNoMoreItems;
  if (rc != SQLITE_ROW) return store.Failed(rc);
  if (name) *name = Utf8ToWideText(st.Text(0));
  if (out) {
    out->type = static_cast<uint32_t>(st.Int(1));
    out->data = st.Blob(2);
  }
  return kErrorSuccess;
}

}  // namespace platform::registry
