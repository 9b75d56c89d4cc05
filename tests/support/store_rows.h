// The rows of the configuration store's SQLite files in the machine root, read as the product's
// other programs read them, for tests that check what the installer kept.
//
// Not thread-safe: call it on the test's thread.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/paths.h"

namespace testing_support {

// <roaming AppData>\Quorvel\Tolvane\db\<file> on the host.
inline std::filesystem::path StoreFile(const std::string& file) {
  const std::wstring roaming = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  return *platform::ToNative(roaming + L"\\Quorvel\\Tolvane\\db\\" +
                             std::wstring(file.begin(), file.end()));
}

// Every row of `sql` (two text columns) as a map of the first to the second; empty when the
// file or the table is missing.
inline std::map<std::string, std::string> StoreRows(const std::string& file,
                                                    const std::string& sql) {
  std::map<std::string, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(StoreFile(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        auto text = [s](int i) {
          const auto* t = sqlite3_column_text(s, i);
          return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        rows[text(0)] = text(1);
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

// install_states.db: package name to the stored notice.
inline std::map<std::string, nlohmann::json> InstallStateRows() {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [package, state] :
       StoreRows("install_states.db", "SELECT package_name, install_state FROM install_states")) {
    out[package] = nlohmann::json::parse(state);
  }
  return out;
}

// OTable.db: each row's key to {"value", "encrypt", "json_data"}.
inline std::map<std::string, nlohmann::json> OemRows() {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [key, row] : StoreRows("OTable.db",
                                          "SELECT key, json_array(value, encrypt, json_data) "
                                          "FROM configs")) {
    const auto j = nlohmann::json::parse(row);
    out[key] = {{"value", j[0]}, {"encrypt", j[1]}, {"json_data", j[2]}};
  }
  return out;
}

}  // namespace testing_support
