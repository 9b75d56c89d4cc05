#include "platform/registry_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/machine.h"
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
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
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
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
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
};

// One connection per process and machine root, used under a mutex.
class Store {
 public:
  explicit Store(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // journal_mode can report busy without consulting the busy handler; retry for a while.
    for (int i = 0; i < 300; ++i) {
      if (Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=NORMAL") &&
          Exec("CREATE TABLE IF NOT EXISTS keys(hive TEXT NOT NULL, path TEXT NOT NULL COLLATE "
               "NOCASE,"
               " PRIMARY KEY(hive, path))") &&
          Exec("CREATE TABLE IF NOT EXISTS vals(hive TEXT NOT NULL, path TEXT NOT NULL COLLATE "
               "NOCASE,"
               " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
               " PRIMARY KEY(hive, path, name))") &&
          // The keys every Windows machine has.
          Exec("INSERT OR IGNORE INTO keys(hive, path) VALUES('HKLM', 'SOFTWARE'),"
               " ('HKLM', 'SOFTWARE\\Classes'), ('HKCU', 'Software')")) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Store() { sqlite3_close(db_); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ready() const { return ready_; }
  sqlite3* db() { return db_; }
  std::mutex& mu() { return mu_; }

  bool Exec(const char* sql) {
    return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  bool KeyExists(const KeyRef& k) {
    if (k.path.empty()) return true;
    Statement st(db_, "SELECT 1 FROM keys WHERE hive=?1 AND path=?2");
    return st.Bind(1, k.hive).Bind(2, k.path).Step() == SQLITE_ROW;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ready_ = false;
  std::mutex mu_;
};

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when body returns non-zero.
template <typename Body>
uint32_t InWriteTransaction(Store& store, Body body) {
  if (!store.Exec("BEGIN IMMEDIATE")) return kErrorAccessDenied;
  uint32_t rc = body();
  if (rc != kErrorSuccess) {
    store.Exec("ROLLBACK");
    return rc;
  }
  if (!store.Exec("COMMIT")) {
    store.Exec("ROLLBACK");
    return kErrorAccessDenied;
  }
  return rc;
}

struct Connection {
  std::shared_ptr<Store> store;
  std::unique_lock<std::mutex> lock;
};

std::optional<Connection> Connect() {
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
  if (!store->ready()) return std::nullopt;
  Connection c{store, std::unique_lock<std::mutex>(store->mu())};
  return c;
}

uint32_t CreateKeyLocked(Store& store, const KeyRef& k) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = k.path.find('\\', pos + 1);
    std::string prefix = k.path.substr(0, pos);
    Statement st(store.db(), "INSERT OR IGNORE INTO keys(hive, path) VALUES(?1, ?2)");
    if (st.Bind(1, k.hive).Bind(2, prefix).Step() != SQLITE_DONE) return kErrorAccessDenied;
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
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  if (!conn->store->KeyExists(k)) return kErrorFileNotFound;
  if (for_write && WriteRefused(k)) return kErrorAccessDenied;
  return kErrorSuccess;
}

uint32_t CreateKey(Hive hive, std::wstring_view path) {
  KeyRef k = Resolve(hive, path);
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  if (WriteRefused(k)) return kErrorAccessDenied;
  if (k.path.empty()) return kErrorSuccess;
  return InWriteTransaction(*conn->store, [&] { return CreateKeyLocked(*conn->store, k); });
}

uint32_t QueryValue(Hive hive, std::wstring_view path, std::wstring_view name, Value* out) {
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  Statement st(conn->store->db(),
               "SELECT type, data FROM vals WHERE hive=?1 AND path=?2 AND name=?3");
  if (st.Bind(1, k.hive).Bind(2, k.path).Bind(3, WideToUtf8Text(name)).Step() != SQLITE_ROW) {
    return kErrorFileNotFound;
  }
  if (out) {
    out->type = static_cast<uint32_t>(st.Int(0));
    out->data = st.Blob(1);
  }
  return kErrorSuccess;
}

uint32_t SetValue(Hive hive, std::wstring_view path, std::wstring_view name, uint32_t type,
                  const uint8_t* data, size_t size) {
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  if (WriteRefused(k)) return kErrorAccessDenied;
  Store& store = *conn->store;
  return InWriteTransaction(store, [&]() -> uint32_t {
    if (!store.KeyExists(k)) return kErrorFileNotFound;
    // Keep the case a value was created with, as Windows does.
    Statement upd(store.db(),
                  "UPDATE vals SET type=?4, data=?5 WHERE hive=?1 AND path=?2 AND name=?3");
    upd.Bind(1, k.hive)
        .Bind(2, k.path)
        .Bind(3, WideToUtf8Text(name))
        .Bind(4, static_cast<int64_t>(type));
    upd.BindBlob(5, data, size);
    if (upd.Step() != SQLITE_DONE) return kErrorAccessDenied;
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
    return ins.Step() == SQLITE_DONE ? kErrorSuccess : kErrorAccessDenied;
  });
}

uint32_t DeleteValue(Hive hive, std::wstring_view path, std::wstring_view name) {
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  if (!store.KeyExists(k)) return kErrorFileNotFound;
  if (WriteRefused(k)) return kErrorAccessDenied;
  Statement st(store.db(), "DELETE FROM vals WHERE hive=?1 AND path=?2 AND name=?3");
  if (st.Bind(1, k.hive).Bind(2, k.path).Bind(3, WideToUtf8Text(name)).Step() != SQLITE_DONE) {
    return kErrorAccessDenied;
  }
  return sqlite3_changes(store.db()) > 0 ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t DeleteKey(Hive hive, std::wstring_view path) {
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  // The root of a hive cannot be deleted; HKEY_CLASSES_ROOT's root is a key of HKLM here.
  if (NormalizePath(path).empty()) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  return InWriteTransaction(store, [&]() -> uint32_t {
    if (!store.KeyExists(k)) return kErrorFileNotFound;
    if (WriteRefused(k)) return kErrorAccessDenied;
    Statement child(store.db(),
                    "SELECT 1 FROM keys WHERE hive=?1 AND path LIKE ?2 ESCAPE '!' LIMIT 1");
    if (child.Bind(1, k.hive).Bind(2, LikePrefix(k.path)).Step() == SQLITE_ROW)
      return kErrorAccessDenied;
    Statement vals(store.db(), "DELETE FROM vals WHERE hive=?1 AND path=?2");
    Statement key(store.db(), "DELETE FROM keys WHERE hive=?1 AND path=?2");
    if (vals.Bind(1, k.hive).Bind(2, k.path).Step() != SQLITE_DONE ||
        key.Bind(1, k.hive).Bind(2, k.path).Step() != SQLITE_DONE) {
      return kErrorAccessDenied;
    }
    return kErrorSuccess;
  });
}

uint32_t EnumKey(Hive hive, std::wstring_view path, uint32_t index, std::wstring* name) {
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  if (!store.KeyExists(k)) return kErrorFileNotFound;
  // SQLite's substr counts characters, not bytes, so the parent's length is counted the same way.
  const int64_t skip = k.path.empty() ? 0 : CharacterCount(k.path) + 1;
  Statement st(store.db(),
               "SELECT substr(path, ?3 + 1) FROM keys WHERE hive=?1 AND path LIKE ?2 ESCAPE '!'"
               " AND path <> '' AND instr(substr(path, ?3 + 1), '\\') = 0"
               " ORDER BY path COLLATE NOCASE LIMIT 1 OFFSET ?4");
  st.Bind(1, k.hive).Bind(2, LikePrefix(k.path)).Bind(3, skip).Bind(4, static_cast<int64_t>(index));
  if (st.Step() != SQLITE_ROW) return kErrorNoMoreItems;
  if (name) *name = Utf8ToWideText(st.Text(0));
  return kErrorSuccess;
}

uint32_t EnumValue(Hive hive, std::wstring_view path, uint32_t index, std::wstring* name,
                   Value* out) {
  auto conn = Connect();
  if (!conn) return kErrorAccessDenied;
  KeyRef k = Resolve(hive, path);
  Store& store = *conn->store;
  if (!store.KeyExists(k)) return kErrorFileNotFound;
  Statement st(store.db(),
               "SELECT name, type, data FROM vals WHERE hive=?1 AND path=?2"
               " ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?3");
  st.Bind(1, k.hive).Bind(2, k.path).Bind(3, static_cast<int64_t>(index));
  if (st.Step() != SQLITE_ROW) return kErrorNoMoreItems;
  if (name) *name = Utf8ToWideText(st.Text(0));
  if (out) {
    out->type = static_cast<uint32_t>(st.Int(1));
    out->data = st.Blob(2);
  }
  return kErrorSuccess;
}

}  // namespace platform::registry
