// OemTable: the per-channel cache of the client-update answer, shared with the product's other
// programs, under the key "oem.channel.client_update_info.<channel id>". An install-only run reads
// the component list from it, and SDK-mode runs consult it before the network.
//
// The Linux implementation keeps the rows in <root>/oem_table.json (key to value text), read and
// written under the record's lock so that programs of the machine root never see half a change.
//
// One table belongs to one thread, its owner's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "installer/data/client_update_info.h"

namespace oem {

// The row key of a channel's cached answer.
std::string ClientUpdateInfoKey(uint64_t channel_id);

// The record of a row's value; nothing when the text is not JSON or not the record's form, or
// when its components are not usable (data::IsUsableComponentList).
std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text);

class OemTable {
 public:
  OemTable() = default;
  OemTable(const OemTable&) = delete;
  OemTable& operator=(const OemTable&) = delete;

  // The cached answer of the channel; nothing when there is none or it does not parse.
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  // Caches the answer in the JSON form of the client-update records; a failure is not reported.
  void SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
  // Deletes the row of that key (nothing for an empty key).
  void Remove(const std::string& key);
};

}  // namespace oem
