#include "platform/firewall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text_codec.h"

namespace platform::firewall {
namespace {

using nlohmann::json;

// The rules file, held under an exclusive lock from open to close.
class RulesFile {
 public:
  RulesFile() {
    const auto path = MachineFile("firewall.json");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~RulesFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RulesFile(const RulesFile&) = delete;
  RulesFile& operator=(const RulesFile&) = delete;

  bool ok() const { return fd_ >= 0; }

  std::vector<Rule> Read() const {
    std::string text;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    const json j = json::parse(text, nullptr, false);
    std::vector<Rule> rules;
    if (!j.is_object() || !j.contains("rules") || !j["rules"].is_array()) return rules;
    for (const auto& r : j["rules"]) {
      if (!r.is_object()) continue;
      Rule rule;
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

  bool Write(const std::vector<Rule>& rules) const {
    json list = json::array();
    for (const auto& r : rules) {
      list.push_back({{"name", WideToUtf8Text(r.name)},
                      {"application_name", WideToUtf8Text(r.application_name)},
                      {"action", r.action},
                      {"profiles", r.profiles},
                      {"enabled", r.enabled}});
    }
    const std::string text = json{{"rules", list}}.dump(2) + "\n";
    if (::ftruncate(fd_, 0) != 0) return false;
    return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_ = -1;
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
