// tolvane-machine: reads and writes the registry store of a machine root and lists its drives.
// Used by developers, by test fixtures and by the stand-in programs that tests start.
//
//   tolvane-machine reg get    <KEY> [<name>]           print one value, or every value of the key
//   tolvane-machine reg set    <KEY> <name> <type> <data>
//   tolvane-machine reg delete <KEY> [<name>]           delete a value, or the key with its
//   sub-keys tolvane-machine reg mkkey  <KEY> tolvane-machine reg dump   [<KEY>] every key and
//   value below KEY as JSON tolvane-machine drives tolvane-machine path <windows path> the native
//   path it maps to tolvane-machine root
//
// KEY is "HKLM\SOFTWARE\...", "HKCU\...", "HKCR\..." (or the HKEY_ names). An empty <name> ("")
// is the key's default value. Types: REG_SZ, REG_EXPAND_SZ, REG_BINARY (hex digits), REG_DWORD,
// REG_QWORD (decimal, or 0x hex; a leading '-' for negatives). Exit code 0 on success, 1 when
// the key or value is missing, 2 on bad usage, 3 when the store refused the change.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/text_codec.h"

namespace reg = platform::registry;
using platform::Utf8ToWideText;
using platform::WideToUtf8Text;

namespace {

struct TypeName {
  const char* name;
  uint32_t type;
};
constexpr TypeName kTypes[] = {
    {"REG_NONE", reg::kRegNone},          {"REG_SZ", reg::kRegSz},
    {"REG_EXPAND_SZ", reg::kRegExpandSz}, {"REG_BINARY", reg::kRegBinary},
    {"REG_DWORD", reg::kRegDword},        {"REG_MULTI_SZ", reg::kRegMultiSz},
    {"REG_QWORD", reg::kRegQword}};

std::string TypeToName(uint32_t type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return std::to_string(type);
}

bool NameToType(const std::string& name, uint32_t* type) {
  for (const auto& t : kTypes) {
    if (name == t.name) return *type = t.type, true;
  }
  return false;
}

std::string Hex(const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

uint64_t LittleEndian(const std::vector<uint8_t>& data, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < data.size(); ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
  return v;
}

// A value as text: strings decoded (up to the first NUL), numbers in decimal, other types as hex.
nlohmann::json Describe(const reg::Value& v) {
  nlohmann::json j = {{"type", TypeToName(v.type)}, {"size", v.data.size()}};
  if ((v.type == reg::kRegSz || v.type == reg::kRegExpandSz) && v.data.size() % 2 == 0) {
    std::wstring w = platform::Utf16LeToWide(v.data.data(), v.data.size());
    if (auto nul = w.find(L'\0'); nul != std::wstring::npos) w.resize(nul);
    j["data"] = WideToUtf8Text(w);
  } else if (v.type == reg::kRegDword && v.data.size() == 4) {
    j["data"] = LittleEndian(v.data, 4);
  } else if (v.type == reg::kRegQword && v.data.size() == 8) {
    j["data"] = LittleEndian(v.data, 8);
  } else {
    j["hex"] = Hex(v.data);
  }
  return j;
}

bool ParseNumber(const std::string& s, uint64_t* out) {
  try {
    size_t used = 0;
    if (!s.empty() && s[0] == '-') {
      long long v = std::stoll(s, &used, 0);
      *out = static_cast<uint64_t>(v);
    } else {
      *out = std::stoull(s, &used, 0);
    }
    return used == s.size();
  } catch (const std::exception&) {
    return false;
  }
}

bool EncodeData(uint32_t type, const std::string& text, std::vector<uint8_t>* out) {
  switch (type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: {
      *out = platform::WideToUtf16Le(Utf8ToWideText(text));
      out->push_back(0);
      out->push_back(0);
      return true;
    }
    case reg::kRegDword:
    case reg::kRegQword: {
      uint64_t v = 0;
      if (!ParseNumber(text, &v)) return false;
      const size_t n = type == reg::kRegDword ? 4 : 8;
      for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
      return true;
    }
    default: {
      if (text.size() % 2) return false;
      for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t b = 0;
        if (!ParseNumber("0x" + text.substr(i, 2), &b)) return false;
        out->push_back(static_cast<uint8_t>(b));
      }
      return true;
    }
  }
}

nlohmann::json DumpKey(reg::Hive hive, const std::wstring& path) {
  nlohmann::json values = nlohmann::json::object();
  std::wstring name;
  reg::Value v;
  for (uint32_t i = 0; reg::EnumValue(hive, path, i, &name, &v) == 0; ++i) {
    values[WideToUtf8Text(name)] = Describe(v);
  }
  nlohmann::json subkeys = nlohmann::json::object();
  for (uint32_t i = 0; reg::EnumKey(hive, path, i, &name) == 0; ++i) {
    subkeys[WideToUtf8Text(name)] = DumpKey(hive, path.empty() ? name : path + L"\\" + name);
  }
  return {{"values", values}, {"keys", subkeys}};
}

// Deletes a key and every sub-key below it.
uint32_t DeleteTree(reg::Hive hive, const std::wstring& path) {
  std::wstring child;
  while (reg::EnumKey(hive, path, 0, &child) == 0) {
    if (uint32_t rc = DeleteTree(hive, path + L"\\" + child); rc != 0) return rc;
  }
  return reg::DeleteKey(hive, path);
}

int Usage() {
  std::cerr
      << "usage: tolvane-machine reg get|set|delete|mkkey|dump ... | drives | path <p> | root\n";
  return 2;
}

int Reg(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  reg::Hive hive = reg::Hive::kLocalMachine;
  std::wstring path;
  if (cmd == "dump" && args.size() == 1) {
    nlohmann::json all = {{"HKLM", DumpKey(reg::Hive::kLocalMachine, L"")},
                          {"HKCU", DumpKey(reg::Hive::kCurrentUser, L"")}};
    std::cout << all.dump(2) << "\n";
    return 0;
  }
  if (args.size() < 2 || !reg::ParseKeyName(Utf8ToWideText(args[1]), &hive, &path)) return Usage();
  const std::wstring name = args.size() > 2 ? Utf8ToWideText(args[2]) : L"";

  if (cmd == "get") {
    if (args.size() == 2) {
      if (reg::OpenKey(hive, path, false) != 0) return 1;
      std::cout << DumpKey(hive, path)["values"].dump(2) << "\n";
      return 0;
    }
    reg::Value v;
    if (reg::QueryValue(hive, path, name, &v) != 0) return 1;
    std::cout << Describe(v).dump() << "\n";
    return 0;
  }
  if (cmd == "set") {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (args.size() != 5 || !NameToType(args[3], &type) || !EncodeData(type, args[4], &data))
      return Usage();
    if (reg::CreateKey(hive, path) != 0) return 3;
    return reg::SetValue(hive, path, name, type, data.data(), data.size()) == 0 ? 0 : 3;
  }
  if (cmd == "delete") {
    // A hive cannot be deleted, so none of its keys are deleted on the way either.
    if (args.size() == 2 && path.find_first_not_of(L'\\') == std::wstring::npos) return 3;
    uint32_t rc = args.size() > 2 ? reg::DeleteValue(hive, path, name) : DeleteTree(hive, path);
    return rc == 0 ? 0 : rc == 2 ? 1 : 3;
  }
  if (cmd == "mkkey") return reg::CreateKey(hive, path) == 0 ? 0 : 3;
  if (cmd == "dump") {
    if (reg::OpenKey(hive, path, false) != 0) return 1;
    std::cout << DumpKey(hive, path).dump(2) << "\n";
    return 0;
  }
  return Usage();
}

const char* DriveTypeName(platform::DriveType t) {
  switch (t) {
    case platform::DriveType::kFixed:
      return "fixed";
    case platform::DriveType::kRemovable:
      return "removable";
    case platform::DriveType::kRemote:
      return "remote";
    case platform::DriveType::kCdRom:
      return "cdrom";
    case platform::DriveType::kRamDisk:
      return "ramdisk";
    default:
      return "unknown";
  }
}

int Drives() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : platform::Drives()) {
    auto space = platform::GetDriveSpace(d.letter);
    out.push_back({{"letter", std::string(1, static_cast<char>(d.letter))},
                   {"type", DriveTypeName(d.type)},
                   {"fs", platform::GetDriveFileSystem(d.letter).value_or("")},
                   {"bus", d.bus},
                   {"disk", d.disk},
                   {"readonly", d.readonly},
                   {"free_bytes", space ? space->free_to_caller : 0},
                   {"path", platform::DriveRoot(d.letter).value_or("").string()}});
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  if (args[0] == "reg") return Reg({args.begin() + 1, args.end()});
  if (args[0] == "drives") return Drives();
  if (args[0] == "root") {
    std::cout << platform::MachineRoot().string() << "\n";
    return 0;
  }
  if (args[0] == "path" && args.size() == 2) {
    auto native = platform::ToNative(Utf8ToWideText(args[1]));
    if (!native) return 1;
    std::cout << native->string() << "\n";
    return 0;
  }
  return Usage();
}
