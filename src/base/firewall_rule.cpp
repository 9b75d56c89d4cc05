#include "base/firewall_rule.h"

#include "platform/firewall.h"

namespace base {

namespace fw = platform::firewall;

void AddFirewallAllowRule(const std::wstring& rule_name, const std::wstring& application_path) {
  if (auto rule = fw::Item(rule_name)) {
    bool ok = true;
    if (rule->application_name != application_path) {
      ok = fw::PutApplicationName(rule_name, application_path);
    }
    if (ok && !rule->enabled) ok = fw::PutEnabled(rule_name, true);
    if (ok) return;
    fw::Remove(rule_name);
  }
  fw::Rule rule;
  rule.name = rule_name;
  rule.application_name = application_path;
  rule.action = fw::kActionAllow;
  rule.profiles = fw::kProfilesAll;
  rule.enabled = true;
  fw::Add(rule);
}

void RemoveFirewallRule(const std::wstring& rule_name) {
  if (fw::Item(rule_name)) fw::Remove(rule_name);
}

}  // namespace base
