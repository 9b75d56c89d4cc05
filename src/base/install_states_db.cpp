/*
 * Opens the install-states database and writes one row per package. SQLite exceptions end here: a
 * failed open becomes an empty handle, which the save function answers with false, so the two
 * calls can be chained without a check between them.
 */
#include "base/install_states_db.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/product_paths.h"

namespace base {

namespace {

constexpr const char* kCreateInstallStates =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
    "varchar(256) unique,install_state TEXT)";

}  // namespace

SqliteHandle OpenInstallStatesDatabase() {
  SqliteHandle db;
  try {
    OpenSqliteDatabase(
        db, ProductPaths::Instance().GetAppDataDir(AppDataFolder::kDb) + L"\\install_states.db",
        kCreateInstallStates);
  } catch (const std::exception&) {
    db.reset();
  }
  return db;
}

bool SaveInstallStateRow(const SqliteHandle& db, const std::string& package_name,
                         const std::string& install_state) {
  if (!db) return false;
  try {
    // REPLACE deletes the row with the same package_name and inserts a new one, so a package's id
    // changes with each save.
    SQLite::Statement insert(
        *db, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    insert.bind(1, package_name);
    insert.bind(2, install_state);
    insert.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace base
