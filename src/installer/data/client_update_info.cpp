/*
 * Converts the component list between JSON and records, and checks that its names and versions fit
 * file names. Reading a list makes the library call the component reader for each array element,
 * and numbers go through ReadNumber. Reading does not apply the name rules: IsUsableComponentList
 * is a separate call on the finished list. Writing uses the same keys as reading.
 */
#include "installer/data/client_update_info.h"

#include <cctype>
#include <limits>
#include <string_view>

namespace data {
namespace {

const nlohmann::json& RequireNumber(const nlohmann::json& j, const char* key) {
  const nlohmann::json& value = j.at(key);
  // The library would also turn a boolean into a number; the answer's numbers must be numbers.
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
  return value;
}

// A number of the answer as T. A fraction is cut off; a floating value that T cannot hold is
// refused, since converting it would be undefined.
template <typename T>
T ReadNumber(const nlohmann::json& j, const char* key) {
  const nlohmann::json& value = RequireNumber(j, key);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bounds lie one outside T's range because the fraction is cut off later: for int32_t,
    // 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is refused. For uint64_t the
    // maximum already rounds to 2^64 as a double and adding 1 leaves it there, so 2^64 itself is
    // refused.
    const double below = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
    const double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    // Written as a negation so that a NaN, which fails both comparisons, is refused too.
    if (!(d > below && d < above)) {
      throw nlohmann::json::out_of_range::create(406, "number out of range: " + value.dump(),
                                                 &value);
    }
  }
  return value.get<T>();
}

bool IsUsableName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  // Windows opens a device for these names, whatever extension follows.
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* device : kDevices) {
    if (stem == device) return false;
  }
  // "com1.7z" is refused, since its stem becomes COM1; COM10 passes by its length and COM0 by its
  // digit.
  return !((stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
            stem[3] >= '1' && stem[3] <= '9'));
}

bool IsUsableVersion(const std::string& version) {
  // An empty version passes, unlike an empty name.
  if (version.size() > 64) return false;
  for (unsigned char c : version) {
    if (!std::isalnum(c) && c != '.' && c != '+' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

bool IsUsableComponentList(const std::vector<Component>& components, std::string* why) {
  for (const Component& c : components) {
    if (IsUsableName(c.name) && IsUsableVersion(c.version)) continue;
    if (why) *why = "name \"" + c.name + "\" version \"" + c.version + "\"";
    return false;
  }
  return true;
}

void from_json(const nlohmann::json& j, Component& component) {
  component.size = ReadNumber<uint64_t>(j, "size");
  component.type = ReadNumber<int32_t>(j, "type");
  component.name = j.at("name").get<std::string>();
  component.url = j.at("url").get<std::string>();
  component.md5 = j.at("md5").get<std::string>();
  component.version = j.at("version").get<std::string>();
}

void to_json(nlohmann::json& j, const Component& component) {
  j = nlohmann::json{{"size", component.size}, {"type", component.type},
                     {"name", component.name}, {"url", component.url},
                     {"md5", component.md5},   {"version", component.version}};
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  // Without the key, exp_id keeps what the record already held, which is why
  // ClientUpdateInfoFromJson starts from a new record.
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  info.components = j.at("components").get<std::vector<Component>>();
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  // An unset exp_id leaves the key out; a null there would make reading throw.
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data

data::ClientUpdateInfo ClientUpdateInfoFromJson(const nlohmann::json& j) {
  data::ClientUpdateInfo info;
  from_json(j, info);
  return info;
}
