/*
 * Builds a private folder tree, redirects the process environment into it and puts the old
 * environment back at the end. The constructor creates the folders first, records each variable
 * before changing it and writes machine.json last; the destructor replays the record and then
 * removes the tree.
 */
#include "support/temp_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace testing_support {
namespace {

// create_directory returns false for a name that already exists, so a folder is never shared: the
// loop draws another number, up to 100 times. Other errors also only lead to the next try, and the
// throw comes after the last.
std::filesystem::path MakeUniqueDir() {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  std::filesystem::path parent = base ? base : std::filesystem::temp_directory_path();
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto dir = parent / ("tolvane-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot create a temporary test folder");
}

}  // namespace

TempMachine::TempMachine(std::optional<nlohmann::json> machine_json) {
  // Keep the parent of our own folders stable even after TMPDIR is redirected.
  if (!std::getenv("TOLVANE_TEST_TMP")) {
    // Not recorded in saved_env_, so it stays set after this object and later machines use the
    // same parent.
    setenv("TOLVANE_TEST_TMP", std::filesystem::temp_directory_path().c_str(), 1);
  }
  dir_ = MakeUniqueDir();
  root_ = dir_ / "machine";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "tmp");
  std::filesystem::create_directories(scratch());

  const std::map<std::string, std::string> env = {
      {"TOLVANE_MACHINE_ROOT", root_.string()},
      {"HOME", (dir_ / "home").string()},
      {"TMPDIR", (dir_ / "tmp").string()},
      {"XDG_STATE_HOME", (dir_ / "home" / ".local" / "state").string()},
  };
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    // Copied before setenv, which may invalidate the pointer from getenv. An unset variable is
    // kept as nullopt, distinct from one set to an empty string.
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Windows stay off-screen: no test shows a window on the developer's display by chance.
  const char* display = std::getenv("DISPLAY");
  saved_env_["DISPLAY"] = display ? std::optional<std::string>(display) : std::nullopt;
  unsetenv("DISPLAY");
  // Nor does a toast reach the developer's desktop.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  saved_env_["DBUS_SESSION_BUS_ADDRESS"] = bus ? std::optional<std::string>(bus) : std::nullopt;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (machine_json) WriteMachineJson(*machine_json);
}

// Each machine restores what it found, so nested ones must end in reverse order of construction.
TempMachine::~TempMachine() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (!std::getenv("TOLVANE_KEEP_TEST_DIRS")) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void TempMachine::WriteMachineJson(const nlohmann::json& facts) const {
  // Write beside and rename, so a reader in another process never sees half a file.
  auto tmp = root_ / "machine.json.tmp";
  // WriteFile closes its stream on return, so the content is complete before the rename puts it in
  // place.
  WriteFile(tmp, facts.dump(2));
  std::filesystem::rename(tmp, root_ / "machine.json");
}

// The extra braces around the drive make "drives" an array with one object. The free space is 100
// GiB (100 * 1024^3 bytes).
nlohmann::json TempMachine::DefaultFacts() {
  return {
      {"user", "tester"},
      {"elevated", true},
      {"drives",
       {{{"letter", "C"},
         {"type", "fixed"},
         {"fs", "NTFS"},
         {"bus", "sata"},
         {"ssd", true},
         {"disk", 0},
         {"free_bytes", 107374182400ULL}}}},
  };
}

// A stream that failed to open yields no characters, so a missing file and an empty one look the
// same.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has no parent to create and goes into the current folder.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_support
