// The machine root: the folder that holds all state of the Windows machine this layer stands
// in for (registry store, drives, named objects' salt, small record files), and machine.json,
// the facts a test or the demo gives where the real Linux facts do not serve.
//
// The root is $TOLVANE_MACHINE_ROOT, else /var/lib/tolvane-machine when running as root, else
// $XDG_STATE_HOME/tolvane-machine (~/.local/state/tolvane-machine). The environment is read on
// every call, so a test that points the variable elsewhere gets the new machine at once.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class DriveType { kUnknown, kFixed, kRemovable, kRemote, kCdRom, kRamDisk };

// One drive letter as machine.json describes it; absent facts are read from the file system
// that holds the drive's folder.
struct DriveFacts {
  wchar_t letter = L'C';
  DriveType type = DriveType::kFixed;
  std::optional<std::string> fs;        // file-system name, e.g. "NTFS"
  std::string bus = "sata";             // "sata", "nvme", "usb", ...
  std::optional<bool> ssd;              // solid-state; absent: read from /sys
  int disk = 0;                         // physical disk number
  std::optional<uint64_t> free_bytes;   // absent: statvfs of the drive folder
  std::optional<uint64_t> total_bytes;  // absent: statvfs of the drive folder
  bool readonly = false;
  std::optional<std::filesystem::path> path;  // where the drive lives; default <root>/drives/<L>
};

// The remote services this machine talks to. A host may carry a port ("127.0.0.1:8443").
struct ServiceHosts {
  std::string gateway_host;
  std::string gateway_test_host;
  std::string collector_host;
  int collector_port = 8081;
  std::string feedback_host;
};

struct MachineFacts {
  // machine.json as read: an empty object when it is absent or cannot be parsed.
  const nlohmann::json& raw() const;
  std::shared_ptr<const nlohmann::json> raw_json;
  std::optional<std::string> user;
  std::optional<bool> elevated;
  int ansi_code_page = 936;
  std::optional<std::string> os_version;  // "major.minor.build"
  std::optional<uint32_t> logical_processors;
  std::vector<DriveFacts> drives;  // never empty: drive C by default
  ServiceHosts services;
  std::string trust_ca_file;  // extra CA bundle to trust; empty = none
  // Registry keys that refuse writes, as "HKLM", "HKCU" or "HKLM\\SOFTWARE\\Key" (with sub-keys).
  std::vector<std::string> registry_readonly;
};

// Native path of the machine root; created when missing.
std::filesystem::path MachineRoot();
// The same path as the environment names it, without touching the file system: for callers on
// hot paths that key a cache on it and call MachineRoot when it changes.
std::filesystem::path MachineRootPath();

// The facts of the current machine root. machine.json is read again when it changes; a file that
// cannot be parsed counts as absent. Never null. A change replaces the cached facts, so a caller
// keeps the returned pointer for as long as it reads through it.
std::shared_ptr<const MachineFacts> Machine();

// Path of a record file in the machine root (firewall rules, services, clipboard, ...).
std::filesystem::path MachineFile(const std::string& name);

}  // namespace platform
