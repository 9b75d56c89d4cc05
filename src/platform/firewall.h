// The machine's firewall rules: the Linux implementation of the firewall policy's rule collection
// (INetFwPolicy2 / INetFwRules / INetFwRule). The rules are recorded in <root>/firewall.json;
// this layer never changes the host's firewall.
//
// Thread-safe, also across processes: every change is a locked read-modify-write of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::firewall {

inline constexpr int32_t kActionAllow = 1;
inline constexpr int32_t kProfilesAll = 0x7FFFFFFF;

struct Rule {
  std::wstring name;
  std::wstring application_name;
  int32_t action = kActionAllow;
  int32_t profiles = kProfilesAll;
  bool enabled = true;
  bool operator==(const Rule&) const = default;
};

// Every rule, in the order they were added.
std::vector<Rule> Rules();

// INetFwRules::Item: the first rule of that name; empty when there is none.
std::optional<Rule> Item(const std::wstring& name);

// INetFwRules::Add: appends the rule (names need not be unique). False when the record cannot be
// written.
bool Add(const Rule& rule);

// put_ApplicationName / put_Enabled on the first rule of that name; false when there is none or
// the record cannot be written.
bool PutApplicationName(const std::wstring& name, const std::wstring& application_name);
bool PutEnabled(const std::wstring& name, bool enabled);

// INetFwRules::Remove: removes the first rule of that name; false when there is none.
bool Remove(const std::wstring& name);

}  // namespace platform::firewall
