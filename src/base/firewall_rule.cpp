#include "base/firewall_rule.h"

#include "platform/com.h"
#include "platform/firewall.h"

namespace base {

namespace fw = platform::firewall;

namespace {

// The firewall operations bring their own multithreaded apartment; a thread that already has
// the other apartment model goes on in it. Only an own successful initialisation is undone.
class FirewallComScope {
 public:
  FirewallComScope() : hr_(platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED)) {}
  ~FirewallComScope() {
    if (platform::Succeeded(hr_)) platform::CoUninitialize();
  }
  FirewallComScope(const FirewallComScope&) = delete;
  FirewallComScope& operator=(const FirewallComScope&) = delete;

  bool usable() const { return platform::Succeeded(hr_) || hr_ == platform::RPC_E_CHANGED_MODE; }

 private:
  platform::HRESULT hr_;
};

}  // namespace

void AddFirewallAllowRule(const std::wstring& rule_name, const std::wstring& application_path) {
  const FirewallComScope com;
  if (!com.usable()) return;
  // A rule without an application name reads as an empty one, which differs from any path.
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
  const FirewallComScope com;
  if (!com.usable()) return;
  if (fw::Item(rule_name)) fw::Remove(rule_name);
}

}  // namespace base
