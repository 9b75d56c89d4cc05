// demo_setup: the Setup.exe of the demo component archives and of the whole-program tests. It
// does what a component's real setup program does, as the file setup.json beside it says, and
// records how it was started:
//
//   {"exit_code": 0,                      the code it exits with
//    "sleep_ms": 0,                       how long it works before it does anything
//    "files": {"bin/a.txt": "text"},      files it writes, relative to its own folder or at a
//                                         Windows-form path ("C:\\...")
//    "copy_self_to": ["C:\\...\\TolvaneStore.exe"],  copies of itself it installs as programs
//    "registry": [{"key": "HKLM\\SOFTWARE\\...", "name": "Version", "type": "REG_SZ",
//                  "data": "1.0"}]}       values it writes (REG_SZ text or REG_QWORD number)
//
// "%InstallPath%" in a path or a value stands for the product's install folder as the installer
// recorded it (HKLM\SOFTWARE\Quorvel\Tolvane InstallPath), as a real setup reads it.
//
// Every run appends {"program", "argv", "cwd"} to setup_runs.jsonl in the machine root before it
// works. A missing setup.json means: exit 0 and do nothing else. A file or registry value that
// cannot be written makes it exit with 1, as a real setup that fails does.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/record_file.h"
#include "platform/registry_store.h"
#include "platform/system.h"
#include "platform/text_codec.h"

namespace reg = platform::registry;
using nlohmann::json;

namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";

std::string Expand(std::string text) {
  const std::string placeholder = "%InstallPath%";
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) return text;
  reg::Value value;
  std::string install_path;
  if (reg::QueryValue(reg::Hive::kLocalMachine, kProductKey, L"InstallPath", &value) == 0) {
    std::wstring wide = platform::Utf16LeToWide(value.data.data(), value.data.size());
    wide = wide.substr(0, wide.find(L'\0'));
    install_path = platform::WideToUtf8Text(wide);
  }
  return text.replace(at, placeholder.size(), install_path);
}

// A path of setup.json: Windows-form when it names a drive, else relative to this program.
std::filesystem::path Resolve(const std::filesystem::path& self, const std::string& name) {
  const std::string expanded = Expand(name);
  if (expanded.size() > 1 && expanded[1] == ':') {
    if (auto native = platform::ToNative(platform::Utf8ToWideText(expanded))) return *native;
    return {};
  }
  return self.parent_path() / expanded;
}

bool WriteValue(const json& entry) {
  reg::Hive hive;
  std::wstring path;
  if (!reg::ParseKeyName(platform::Utf8ToWideText(entry.value("key", "")), &hive, &path)) {
    return false;
  }
  const std::wstring name = platform::Utf8ToWideText(entry.value("name", ""));
  std::vector<uint8_t> data;
  uint32_t type = reg::kRegSz;
  if (entry.value("type", "REG_SZ") == "REG_QWORD") {
    type = reg::kRegQword;
    const uint64_t v = entry.value("data", uint64_t{0});
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  } else {
    data = platform::WideToUtf16Le(platform::Utf8ToWideText(Expand(entry.value("data", ""))));
    data.insert(data.end(), {0, 0});
  }
  return reg::CreateKey(hive, path) == 0 &&
         reg::SetValue(hive, path, name, type, data.data(), data.size()) == 0;
}

int Run(int argc, char** argv) {
  const std::filesystem::path self = platform::ModuleNativePath();
  json run = {{"program", self.string()}, {"argv", json::array()}};
  for (int i = 1; i < argc; ++i) run["argv"].push_back(argv[i]);
  std::error_code ec;
  run["cwd"] = std::filesystem::current_path(ec).string();
  platform::AppendRecordLine("setup_runs.jsonl", run.dump());

  std::ifstream in(self.parent_path() / "setup.json");
  if (!in) return 0;
  const json config = json::parse(in, nullptr, false);
  if (!config.is_object()) {
    std::fprintf(stderr, "setup.json is not a JSON object\n");
    return 1;
  }
  if (const int ms = config.value("sleep_ms", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  // Each list is kept in a local: a range over a temporary's items() would dangle.
  const json files = config.value("files", json::object());
  const json copies = config.value("copy_self_to", json::array());
  const json values = config.value("registry", json::array());
  for (const auto& [name, content] : files.items()) {
    const auto path = Resolve(self, name);
    if (path.empty()) return 1;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content.get<std::string>();
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  for (const auto& target : copies) {
    const auto path = Resolve(self, target.get<std::string>());
    if (path.empty()) return 1;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::copy_file(self, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "cannot copy myself to %s\n", path.c_str());
      return 1;
    }
  }
  for (const auto& entry : values) {
    if (!WriteValue(entry)) {
      std::fprintf(stderr, "cannot write the registry value %s\n", entry.dump().c_str());
      return 1;
    }
  }
  return config.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "setup.json: %s\n", e.what());
    return 1;
  }
}
