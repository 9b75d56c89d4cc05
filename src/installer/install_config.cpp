/*
 * Turns a JSON object into an InstallConfig by reading each known key over its default.
 * ReadInstallConfigJson looks up a key and hands the value to a small assigner, which calls the
 * strict reader for the field's type. A reader either returns a value that fits or throws
 * InstallConfigError with the key's name, so the first bad key ends the whole read and no partial
 * record is returned. Unknown keys are ignored.
 */
#include "installer/install_config.h"

#include <cmath>
#include <limits>

namespace installer {

namespace {

using nlohmann::json;

// Marked noreturn, as is WrongType, so the readers below can end in such a call without a return
// statement.
[[noreturn]] void Fail(const char* key, const std::string& what) {
  throw InstallConfigError(std::string("install config key ") + key + ": " + what);
}

[[noreturn]] void WrongType(const char* key, const char* expected, const json& value) {
  Fail(key, std::string("type must be ") + expected + ", but is " + value.type_name());
}

uint64_t ReadUnsigned(const json& value, const char* key) {
  // The unsigned test comes first because is_number_integer is true for unsigned values too; read
  // as int64_t, a value above 2^63 - 1 would turn negative and be refused.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) Fail(key, "value out of range");
    return static_cast<uint64_t>(v);
  }
  if (value.is_number_float()) {
    // Cutting comes before the range test, so 3.9 gives 3 and -0.5 gives 0, while -1.0 is refused.
    // The negated condition also refuses NaN, which fails every comparison.
    const double v = std::trunc(value.get<double>());
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (!(v >= 0.0 && v < 18446744073709551616.0)) Fail(key, "value out of range");
    return static_cast<uint64_t>(v);
  }
  WrongType(key, "number", value);
}

int32_t ReadInt(const json& value, const char* key, bool allow_bool) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (allow_bool && value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Compared as unsigned: 18446744073709551615 converted to int64_t first would become -1 and pass
  // the range test.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) Fail(key, "value out of range");
    return static_cast<int32_t>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < kMin || v > kMax) Fail(key, "value out of range");
    return static_cast<int32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // Both limits are exact as doubles. 2147483647.9 was cut to 2147483647 and fits, whereas
    // 2147483648.0 is refused.
    if (!(v >= static_cast<double>(kMin) && v <= static_cast<double>(kMax))) {
      Fail(key, "value out of range");
    }
    return static_cast<int32_t>(v);
  }
  WrongType(key, allow_bool ? "number or boolean" : "number", value);
}

std::string ReadText(const json& value, const char* key) {
  if (!value.is_string()) WrongType(key, "string", value);
  return value.get<std::string>();
}

std::vector<std::string> ReadTextList(const json& value, const char* key) {
  if (!value.is_array()) WrongType(key, "array", value);
  std::vector<std::string> out;
  // One item that is not a string fails the entire list, with the error naming the list's key, not
  // the item's position.
  for (const auto& item : value) out.push_back(ReadText(item, key));
  return out;
}

}  // namespace

InstallConfig ReadInstallConfigJson(const json& j) {
  InstallConfig c;
  if (!j.is_object()) return c;
  // An absent key leaves the default alone. A key holding null is present, so it reaches the
  // reader and throws.
  auto read = [&j](const char* key, auto&& assign) {
    if (auto it = j.find(key); it != j.end()) assign(*it, key);
  };
  // The returned assigner holds a reference to the field, so it may be used only while `c` exists;
  // each one here is consumed within its own read call.
  auto unsigned_field = [](uint64_t& field) {
    return [&field](const json& v, const char* k) { field = ReadUnsigned(v, k); };
  };
  auto int_field = [](int32_t& field, bool allow_bool) {
    return
        [&field, allow_bool](const json& v, const char* k) { field = ReadInt(v, k, allow_bool); };
  };
  auto text_field = [](std::string& field) {
    return [&field](const json& v, const char* k) { field = ReadText(v, k); };
  };
  read("channel_id", unsigned_field(c.channel_id));
  read("build_id", unsigned_field(c.build_id));
  read("source_trace", text_field(c.source_trace));
  read("version", text_field(c.version));
  read("client_type", int_field(c.client_type, false));
  read("tolvane_main_version", text_field(c.tolvane_main_version));
  read("app_type", int_field(c.app_type, false));
  read("app_id", text_field(c.app_id));
  read("display_name", text_field(c.display_name));
  read("auto_start_market", int_field(c.auto_start_market, true));
  read("create_desktop_link", int_field(c.create_desktop_link, true));
  read("create_start_menu_link", int_field(c.create_start_menu_link, true));
  read("show_tray_icon", int_field(c.show_tray_icon, true));
  read("client_pseudo_protocol", text_field(c.client_pseudo_protocol));
  read("carousel_image_url",
       [&c](const json& v, const char* k) { c.carousel_image_url = ReadTextList(v, k); });
  read("install_mode", int_field(c.install_mode, false));
  read("pullup_type", int_field(c.pullup_type, false));
  read("app_pullup_type", int_field(c.app_pullup_type, false));
  read("install_priority", int_field(c.install_priority, false));
  return c;
}

}  // namespace installer
