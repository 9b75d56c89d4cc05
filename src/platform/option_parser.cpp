/*
 * Parse walks the arguments once, splits each long option into name and text, and passes both to
 * Record, which converts the text by the type that Add stored and keeps the result in values_. The
 * getters read values_ alone, so an option must be added before the Parse that is to see it. An
 * ignored argument does not stop the walk; it only turns the result false.
 */
#include "platform/option_parser.h"

#include <charconv>

namespace platform {
namespace {

// A lone "-" counts as a value, but "--" counts as an option, so "--name --" leaves name without a
// value.
bool LooksLikeOption(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg[1] == '-') return true;
  return !(arg[1] >= '0' && arg[1] <= '9');
}

template <typename T>
std::optional<T> Convert(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // from_chars stops at the first character it cannot use, so the whole text must be consumed:
  // "12x" is refused, as are "-1" for an unsigned type and 99999999999 for int32_t, which is out
  // of range.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

void OptionParser::Add(const std::string& name, OptionType type) {
  defined_[name] = type;
  // A value recorded under the former type would no longer match defined_.
  values_.erase(name);
}

bool OptionParser::Record(const std::string& name, const std::string& text) {
  auto it = defined_.find(name);
  if (it == defined_.end()) return false;
  switch (it->second) {
    case OptionType::kInt:
      if (auto v = Convert<int32_t>(text)) {
        values_[name] = *v;
        return true;
      }
      return false;
    case OptionType::kUint64:
      if (auto v = Convert<uint64_t>(text)) {
        values_[name] = *v;
        return true;
      }
      return false;
    case OptionType::kString:
      values_[name] = text;
      return true;
  }
  return false;
}

bool OptionParser::Parse(const std::vector<std::string>& argv) {
  bool clean = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      clean = clean && i + 1 == argv.size();
      break;
    }
    if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) {
      clean = false;  // positional argument or short option
      continue;
    }
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      // Record stands before && so that it still runs once clean is false; the other order would
      // drop each option after the first bad one.
      clean = Record(arg.substr(2, eq - 2), arg.substr(eq + 1)) && clean;
      continue;
    }
    const std::string name = arg.substr(2);
    if (i + 1 < argv.size() && !LooksLikeOption(argv[i + 1])) {
      clean = Record(name, argv[i + 1]) && clean;
      // The value is consumed even when Record refuses it, so it is not looked at again as a
      // positional argument.
      ++i;
    } else {
      clean = false;  // no value
    }
  }
  return clean;
}

bool OptionParser::Given(const std::string& name) const { return values_.count(name) != 0; }

std::optional<int32_t> OptionParser::GetInt(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<int32_t>(it->second)) return std::nullopt;
  return std::get<int32_t>(it->second);
}

std::optional<uint64_t> OptionParser::GetUint64(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<uint64_t>(it->second)) return std::nullopt;
  return std::get<uint64_t>(it->second);
}

std::optional<std::string> OptionParser::GetString(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

}  // namespace platform
