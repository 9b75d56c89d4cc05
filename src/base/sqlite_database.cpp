/*
 * Opens the shared SQLite files in a fixed order (folder, file, table, journal mode) and keeps one
 * process-wide function that supplies the cipher key, guarded by its own mutex.
 */
#include "base/sqlite_database.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <mutex>
#include <stdexcept>

#include "platform/native_files.h"
#include "platform/paths.h"

namespace base {

namespace {

std::mutex& KeySourceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<std::string()>& KeySource() {
  static std::function<std::string()> source;
  return source;
}

}  // namespace

void OpenSqliteDatabase(SqliteHandle& out, const std::wstring& path,
                        const std::string& create_statement) {
  const auto native = platform::ToNative(path);
  if (!native) throw std::runtime_error("the database path lies outside the machine's drives");
  platform::CreateOwnerOnlyFolders(native->parent_path());
  // A symbolic link planted at the file's name is refused rather than followed.
  auto db = std::make_shared<SQLite::Database>(
      native->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
      kBusyTimeoutMs);
  db->exec(create_statement);
  db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  // Assigned last: if any step above throws, the caller's handle keeps what it held before and the
  // new connection closes itself.
  out = std::move(db);
}

void SetCipherKeySource(std::function<std::string()> source) {
  std::lock_guard lock(KeySourceMutex());
  KeySource() = std::move(source);
}

std::string CipherKey() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(KeySourceMutex());
    // Copied under the lock but called after it is released, so a slow source does not hold up
    // other threads and one that calls SetCipherKeySource does not deadlock.
    source = KeySource();
  }
  return source ? source() : std::string();
}

}  // namespace base
