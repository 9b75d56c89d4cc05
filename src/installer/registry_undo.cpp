/*
 * Records registry values before they are overwritten and puts them back; Remember has to run
 * before the write it covers.
 */
#include "installer/registry_undo.h"

#include "platform/win_error.h"

namespace installer {

namespace reg = platform::registry;

void RegistryUndo::Remember(base::HKEY hive, const std::wstring& key, const std::wstring& name) {
  for (const Entry& e : entries_) {
    // The first record stands: a later call would capture the run's own write.
    if (e.hive == hive && e.key == key && e.name == name) return;
  }
  Entry entry{hive, key, name, std::nullopt};
  reg::Value value;
  // A failed query leaves `before` empty, which Restore takes as absent and answers with a delete.
  if (reg::QueryValue(hive, key, name, &value) == platform::kErrorSuccess) entry.before = value;
  entries_.push_back(std::move(entry));
}

void RegistryUndo::Restore() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // Best effort: the undo runs on a failure path that already reports its own error.
    if (it->before) {
      static_cast<void>(reg::SetValue(it->hive, it->key, it->name, it->before->type,
                                      it->before->data.data(), it->before->data.size()));
    } else {
      static_cast<void>(reg::DeleteValue(it->hive, it->key, it->name));
    }
  }
  entries_.clear();
}

}  // namespace installer
