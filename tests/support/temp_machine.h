// A hermetic machine for one test: a fresh temporary folder that becomes HOME, TMPDIR,
// XDG_STATE_HOME and the machine root (TOLVANE_MACHINE_ROOT) for the test's lifetime; DISPLAY is
// unset, so windows stay off-screen, and so is DBUS_SESSION_BUS_ADDRESS, so toasts are recorded.
// Child processes started by the test inherit the same environment.
//
// Not thread-safe: construct it on the test's main thread before starting other threads.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testing_support {

class TempMachine {
 public:
  // Creates the folders and, when `machine_json` is given, writes it as machine.json.
  explicit TempMachine(std::optional<nlohmann::json> machine_json = std::nullopt);
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  // The temporary folder that holds everything of this test.
  const std::filesystem::path& dir() const { return dir_; }
  // The machine root (dir()/machine).
  const std::filesystem::path& root() const { return root_; }
  // A scratch folder outside the machine root (dir()/scratch).
  std::filesystem::path scratch() const { return dir_ / "scratch"; }

  // Replaces machine.json; the layer notices the change on its next read.
  void WriteMachineJson(const nlohmann::json& facts) const;

  // A machine.json for an elevated user "tester" with one NTFS drive C.
  static nlohmann::json DefaultFacts();

 private:
  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes bytes to a file, creating missing parent folders.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
