// The option kit of the product's programs: long options ("--name=value" or "--name value") with
// typed values. An option is recorded only when its value converts to the option's type; the
// last recorded value of a repeated option wins. Options the parser does not define, short
// options, positional arguments and values that do not convert are ignored (and make Parse
// return false). Everything after a lone "--" is positional.
//
// A value in the two-argument form is the next argument unless that argument looks like an
// option itself ("--x", or "-x" where x is not a digit, so "-1" stays a value).
//
// Not thread-safe: define and parse on one thread; afterwards the const getters may be read from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

enum class OptionType { kInt, kUint64, kString };

class OptionParser {
 public:
  // Defines a long option (the name without hyphens). Defining a name again replaces its type.
  void Add(const std::string& name, OptionType type);

  // Parses an argument vector whose first element is the program and is skipped. Values of an
  // earlier Parse are kept unless given again. False when anything was ignored.
  bool Parse(const std::vector<std::string>& argv);

  // Whether a defined option was given with a value of its type.
  bool Given(const std::string& name) const;
  // The recorded value; empty when not given or when the option has another type.
  std::optional<int32_t> GetInt(const std::string& name) const;
  std::optional<uint64_t> GetUint64(const std::string& name) const;
  std::optional<std::string> GetString(const std::string& name) const;

 private:
  using Value = std::variant<int32_t, uint64_t, std::string>;
  bool Record(const std::string& name, const std::string& text);

  std::map<std::string, OptionType> defined_;
  std::map<std::string, Value> values_;
};

}  // namespace platform
