/*
 * Keeps one client-update answer per channel as JSON text in a table row. Reads and writes build
 * the same key, and a row that cannot be parsed looks to the caller like a missing one.
 */
#include "installer/oem_table.h"

#include <nlohmann/json.hpp>

#include "base/product_paths.h"

namespace oem {

// Channel 42 gives "oem.channel.client_update_info.42".
std::string ClientUpdateInfoKey(uint64_t channel_id) {
  return "oem.channel.client_update_info." + std::to_string(channel_id);
}

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text) {
  try {
    // Broken JSON and fields of the wrong type both raise exceptions derived from the one caught
    // below.
    data::ClientUpdateInfo info = ClientUpdateInfoFromJson(nlohmann::json::parse(text));
    if (!data::IsUsableComponentList(info.components, nullptr)) return std::nullopt;
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

OemTable::OemTable()
    : ConfigTable(base::ProductPaths::Instance().GetAppDataDir(base::AppDataFolder::kDb) +
                  L"\\OTable.db") {}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  const auto row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  return ParseClientUpdateInfo(row->value);
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  config_table::ConfigRecord record;
  record.key = ClientUpdateInfoKey(channel_id);
  // Serialising comes before Set, so when it fails the row already stored stays as it was.
  try {
    record.value = nlohmann::json(info).dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a text that is not valid UTF-8 cannot be kept
  }
  (void)Set(record);
}

}  // namespace oem
