// The installer's firewall rule: an allow rule for its own executable that start-up adds (or
// repairs) and shut-down removes. The rules live in the machine's firewall record
// (platform/firewall.h).
//
// Thread-safe. Neither function reports a result: a failure leaves the rule as it was.
#pragma once

#include <string>

namespace base {

// Makes sure a rule of that name allows `application_path`: an existing rule gets the path and is
// enabled; a rule that cannot be repaired is replaced by a new one (allow, all profiles, enabled).
void AddFirewallAllowRule(const std::wstring& rule_name, const std::wstring& application_path);

// Removes the rule of that name when there is one.
void RemoveFirewallRule(const std::wstring& rule_name);

}  // namespace base
