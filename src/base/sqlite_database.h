// The configuration store's SQLite files: small databases in the product's roaming data folder
// that the product's programs share ("OTable.db", "Configs.db", "install_states.db"). This file
// holds what every table needs: opening a file (folder, table, write-ahead log with full sync),
// the shared connection handle, and the source of the key that enciphers stored payloads. The
// tables are in config_table.h and install_states_db.h.
//
// Other programs hold locks on these files while they write, so every connection waits up to
// kBusyTimeoutMs for a lock instead of failing at once and losing the row.
//
// Nothing here logs; failures are results. A connection belongs to the thread that uses it;
// SetCipherKeySource may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace base {

using SqliteHandle = std::shared_ptr<SQLite::Database>;

inline constexpr int kBusyTimeoutMs = 2000;

// Opens or creates the file at `path` (Windows form; its folders are made as needed, owner-only),
// runs `create_statement` and puts the file into WAL mode with synchronous FULL. Throws the
// database library's exception (SQLite::Exception, a std::runtime_error) when the file cannot be
// opened or created, is not a database, or stays locked; a path that does not map onto a drive
// throws std::runtime_error too.
void OpenSqliteDatabase(SqliteHandle& out, const std::wstring& path,
                        const std::string& create_statement);

// The key text that enciphers the payloads stored with encrypt 1: the machine id. The telemetry
// layer installs its machine id at start-up; without a source, enciphered payloads can be
// neither written nor read. Null removes the source.
void SetCipherKeySource(std::function<std::string()> source);
// The key text; empty when no source is installed.
std::string CipherKey();

}  // namespace base
