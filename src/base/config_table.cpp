/*
 * Keeps records as rows of one SQLite table, turning a flagged json_data into base64 cipher text
 * on writing and back into plain text on reading. Set and ReadRow both take their key from
 * base::CipherKey, so a row reads back only under the key that wrote it. Get finds the row and
 * leaves decoding to ReadRow.
 */
#include "base/config_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstring>

#include "base/xxtea.h"

namespace config_table {

namespace {

constexpr const char* kCreateConfigs =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
    "unique,value TEXT,encrypt int,json_data TEXT)";

}  // namespace

ConfigTable::ConfigTable(const std::wstring& path) {
  try {
    base::OpenSqliteDatabase(db_, path, kCreateConfigs);
  } catch (const std::exception&) {
    // Whatever the failed open left behind, db_ is now null, the state the other methods test
    // first.
    db_.reset();
  }
}

ConfigTable::~ConfigTable() = default;

bool ConfigTable::Set(const ConfigRecord& record) {
  if (!db_ || record.key.empty()) return false;
  std::string json_data = record.json_data;
  if (record.encrypt) {
    const std::string key = base::CipherKey();
    if (key.empty()) return false;
    json_data = base::XxteaEncryptToBase64(key.c_str(), record.json_data);
    // Empty cipher text counts as a failure only when there was something to encipher.
    if (json_data.empty() && !record.json_data.empty()) return false;
  }
  try {
    // REPLACE relies on the unique key column: a row with the same key is deleted and a new one
    // inserted, so its id changes.
    SQLite::Statement insert(*db_,
                             "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    insert.bind(1, record.key);
    insert.bind(2, record.value);
    insert.bind(3, record.encrypt ? 1 : 0);
    insert.bind(4, json_data);
    insert.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRecord> ConfigTable::Get(const std::string& key) {
  if (!db_ || key.empty()) return std::nullopt;
  try {
    SQLite::Statement query(*db_, "SELECT * FROM configs where key=?");
    query.bind(1, std::string(key.c_str()));
    if (!query.executeStep()) return std::nullopt;
    return ReadRow(query);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Remove(const std::string& key) {
  if (!db_ || key.empty()) return;
  try {
    SQLite::Statement remove(*db_, "DELETE FROM configs where key=?");
    remove.bind(1, key);
    remove.exec();
  } catch (const std::exception&) {
  }
}

ConfigRecord ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRecord record;
  // Columns are read by their position in SELECT *: 0 is id, so key is 1 and json_data is 4.
  // Reordering kCreateConfigs would break this.
  record.key = statement.getColumn(1).getString();
  record.value = statement.getColumn(2).getString();
  record.encrypt = statement.getColumn(3).getInt() != 0;
  record.json_data = statement.getColumn(4).getString();
  if (record.encrypt) {
    const std::string key = base::CipherKey();
    // Without a key the payload is blanked, so cipher text is never returned as plain text; the
    // other fields are kept.
    record.json_data = key.empty()
                           ? std::string()
                           : base::XxteaDecryptFromBase64(key.c_str(), record.json_data.c_str());
  }
  return record;
}

}  // namespace config_table
