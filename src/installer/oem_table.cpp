#include "installer/oem_table.h"

#include <nlohmann/json.hpp>

#include "platform/record_file.h"

namespace oem {

namespace {

constexpr const char* kTableFile = "oem_table.json";

}  // namespace

std::string ClientUpdateInfoKey(uint64_t channel_id) {
  return "oem.channel.client_update_info." + std::to_string(channel_id);
}

std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text) {
  try {
    data::ClientUpdateInfo info = ClientUpdateInfoFromJson(nlohmann::json::parse(text));
    if (!data::IsUsableComponentList(info.components, nullptr)) return std::nullopt;
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  platform::LockedJsonRecord record(kTableFile);
  const nlohmann::json rows = record.Read();
  auto it = rows.find(ClientUpdateInfoKey(channel_id));
  if (it == rows.end() || !it->is_string()) return std::nullopt;
  return ParseClientUpdateInfo(it->get<std::string>());
}

void OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  try {
    const std::string value = nlohmann::json(info).dump();
    platform::LockedJsonRecord record(kTableFile);
    nlohmann::json rows = record.Read();
    rows[ClientUpdateInfoKey(channel_id)] = value;
    record.Write(rows);
  } catch (const nlohmann::json::exception&) {
  }
}

void OemTable::Remove(const std::string& key) {
  if (key.empty()) return;
  platform::LockedJsonRecord record(kTableFile);
  nlohmann::json rows = record.Read();
  if (rows.erase(key) != 0) record.Write(rows);
}

}  // namespace oem
