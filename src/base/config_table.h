// ConfigTable: the key/value table "configs" of one configuration-store file ("OTable.db" holds
// the cached client-update answers, "Configs.db" the windows' app-detail cache). A row is key,
// value, an encrypt flag and a second payload, json_data, which is stored enciphered (XXTEA under
// the machine id, as base64) when the flag is set. A row is replaced whole per key and never
// expires.
//
// The constructor opens (and creates) the file and keeps it open until destruction. A file that
// cannot be opened leaves the table without a database: Set then fails, Get finds nothing and
// Remove does nothing. Nothing here throws or logs; callers decide.
//
// One table object belongs to one thread; several objects, threads and programs may open the
// same file, each with its own connection.
#pragma once

#include <optional>
#include <string>

#include "base/sqlite_database.h"

namespace config_table {

// One row in memory; json_data is always the plain text.
struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;
};

}  // namespace config_table

namespace base {

// A table in one database file: holds the shared connection (none when the file could not be
// opened) and reads one result row into a record.
class SqliteDatabase {
 public:
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  virtual ~SqliteDatabase() = default;

  bool is_open() const { return db_ != nullptr; }

 protected:
  SqliteDatabase() = default;

  // The statement's current row as a record.
  virtual config_table::ConfigRecord ReadRow(SQLite::Statement& statement) = 0;

  SqliteHandle db_;
};

}  // namespace base

namespace config_table {

class ConfigTable : public base::SqliteDatabase {
 public:
  // `path` is a Windows-form path.
  explicit ConfigTable(const std::wstring& path);
  ~ConfigTable() override;

  // Inserts or replaces the row of record.key, enciphering json_data when record.encrypt is set.
  // False without a database, for an empty key, for an enciphered record when no cipher key is
  // installed, or on a database error.
  bool Set(const ConfigRecord& record);
  // The row of `key` (up to its first NUL); nothing for an empty key, a missing row or a
  // database error. An enciphered json_data that does not decipher reads as empty.
  std::optional<ConfigRecord> Get(const std::string& key);
  // Deletes the row of `key`, if any.
  void Remove(const std::string& key);

 protected:
  ConfigRecord ReadRow(SQLite::Statement& statement) override;
};

}  // namespace config_table
