// The install-states file of the configuration store, "install_states.db": the latest
// install-state notice per package, which the product's other programs read. Table
// install_states(id, package_name unique, install_state): the notice as compact JSON.
//
// The install engine opens the file anew for every notice and drops the connection afterwards.
// Nothing here throws or logs. Thread-safe: every call uses its own connection, and writers of
// other threads and programs are waited for (kBusyTimeoutMs).
#pragma once

#include <string>

#include "base/sqlite_database.h"

namespace base {

// The file in the db folder of the roaming data; none when it cannot be opened or created.
SqliteHandle OpenInstallStatesDatabase();

// Replaces the row of `package_name` with `install_state` (JSON text). False without a database
// or on a database error.
bool SaveInstallStateRow(const SqliteHandle& db, const std::string& package_name,
                         const std::string& install_state);

}  // namespace base
