/*
 * Turns the machine.json list of antivirus products into wide strings, keeping order and
 * duplicates; a fact that is absent or not an array gives an empty list.
 */
#include "platform/security_center.h"

#include "platform/machine_fact.h"
#include "platform/text_codec.h"

namespace platform {

std::vector<std::wstring> QueryAntiVirusProducts() {
  std::vector<std::wstring> names;
  const MachineFact given = FindMachineFact({"antivirus_products"});
  if (!given || !given->is_array()) return names;
  for (const auto& name : *given) {
    if (name.is_string() && !name.get<std::string>().empty()) {
      names.push_back(Utf8ToWideText(name.get<std::string>()));
    }
  }
  return names;
}

}  // namespace platform
