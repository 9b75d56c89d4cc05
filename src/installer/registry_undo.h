// RegistryUndo: what the install stage writes to the registry, so that a failed run can take
// exactly that back. Each value is remembered as it was before the run's first write to it (or
// as absent); Restore puts every one back. Values the run did not write (the channel and the
// install source, the machine id, the user's marks, other programs' settings, what the
// components' setup programs recorded) are never touched.
//
// Used on the install task thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/registry.h"

namespace installer {

class RegistryUndo {
 public:
  // Remembers the value's present state, unless it is remembered already.
  void Remember(base::HKEY hive, const std::wstring& key, const std::wstring& name);
  // Restores every remembered value, the latest first: rewritten as it was, or deleted when it
  // did not exist. Keys made by the writes stay. Forgets them all.
  void Restore();

 private:
  struct Entry {
    base::HKEY hive;
    std::wstring key;
    std::wstring name;
    std::optional<platform::registry::Value> before;
  };
  std::vector<Entry> entries_;
};

}  // namespace installer
