/*
 * Each operation loads the whole rule list from one JSON record and, for a change, writes the
 * whole list back. One RulesFile object lives across both steps, so its lock covers them and no
 * other process's change can fall between. Changes by name go through ChangeFirst, lookups through
 * Rules, and names are compared exactly, case included.
 */
#include "platform/firewall.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/record_file.h"
#include "platform/text_codec.h"

namespace platform::firewall {
namespace {

using nlohmann::json;

// The rules file, held under an exclusive lock from open to close.
class RulesFile {
 public:
  bool ok() const { return record_.ok(); }

  std::vector<Rule> Read() const {
    const json j = record_.Read();
    std::vector<Rule> rules;
    if (!j.contains("rules") || !j["rules"].is_array()) return rules;
    for (const auto& r : j["rules"]) {
      if (!r.is_object()) continue;
      Rule rule;
      // value() gives the default for a missing key but throws when the key holds an unsuitable
      // type: an entry without "enabled" counts as enabled, while one with "enabled": "yes" is
      // skipped.
      try {
        rule.name = Utf8ToWideText(r.value("name", ""));
        rule.application_name = Utf8ToWideText(r.value("application_name", ""));
        rule.action = r.value("action", kActionAllow);
        rule.profiles = r.value("profiles", kProfilesAll);
        rule.enabled = r.value("enabled", true);
      } catch (const json::exception&) {
        continue;  // an entry edited by hand into another shape is not a rule
      }
      rules.push_back(std::move(rule));
    }
    return rules;
  }

  // The keys and the text encoding must mirror Read; a key spelt differently here would come back
  // as that field's default.
  bool Write(const std::vector<Rule>& rules) {
    json list = json::array();
    for (const auto& r : rules) {
      list.push_back({{"name", WideToUtf8Text(r.name)},
                      {"application_name", WideToUtf8Text(r.application_name)},
                      {"action", r.action},
                      {"profiles", r.profiles},
                      {"enabled", r.enabled}});
    }
    return record_.Write(json{{"rules", list}});
  }

 private:
  LockedJsonRecord record_{"firewall.json"};
};

// Applies `change` to the first rule of that name and writes the record back.
bool ChangeFirst(const std::wstring& name,
                 const std::function<void(std::vector<Rule>&, size_t)>& change) {
  RulesFile file;
  if (!file.ok()) return false;
  auto rules = file.Read();
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].name != name) continue;
    change(rules, i);
    // Returning at once keeps the change to one rule, and also matters because `change` may erase,
    // which shifts the indexes. Removing A from A, B, A leaves B, A.
    return file.Write(rules);
  }
  return false;
}

}  // namespace

std::vector<Rule> Rules() {
  RulesFile file;
  return file.ok() ? file.Read() : std::vector<Rule>{};
}

std::optional<Rule> Item(const std::wstring& name) {
  for (auto& rule : Rules()) {
    if (rule.name == name) return rule;
  }
  return std::nullopt;
}

bool Add(const Rule& rule) {
  RulesFile file;
  if (!file.ok()) return false;
  auto rules = file.Read();
  rules.push_back(rule);
  return file.Write(rules);
}

bool PutApplicationName(const std::wstring& name, const std::wstring& application_name) {
  return ChangeFirst(name, [&](std::vector<Rule>& rules, size_t i) {
    rules[i].application_name = application_name;
  });
}

bool PutEnabled(const std::wstring& name, bool enabled) {
  return ChangeFirst(name, [&](std::vector<Rule>& rules, size_t i) { rules[i].enabled = enabled; });
}

bool Remove(const std::wstring& name) {
  return ChangeFirst(name, [](std::vector<Rule>& rules, size_t i) {
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
  });
}

}  // namespace platform::firewall
