// OemTable: the "configs" table of "OTable.db" in the configuration store, shared with the
// product's other programs. It caches the client-update answer per channel under
// "oem.channel.client_update_info.<channel id>": an install-only run reads the component list
// from it, and SDK-mode runs consult it before the network.
//
// A file that cannot be opened (missing rights, not a database) leaves the table without a
// database: nothing is found and nothing is kept, and the engine asks the gateway.
//
// One table belongs to one thread, its owner's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/config_table.h"
#include "installer/data/client_update_info.h"

namespace oem {

// The row key of a channel's cached answer.
std::string ClientUpdateInfoKey(uint64_t channel_id);

// The record of a row's value; nothing when the text is not JSON or not the record's form, or
// when its components are not usable (data::IsUsableComponentList).
std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text);

class OemTable : public config_table::ConfigTable {
 public:
  // Opens "OTable.db" in the db folder of the roaming data.
  OemTable();

  // The cached answer of the channel; nothing when there is none or it does not parse.
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  // Caches the answer in the JSON form of the client-update records (value column, not
  // enciphered, empty json_data); a failure is not reported.
  void SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
};

}  // namespace oem
