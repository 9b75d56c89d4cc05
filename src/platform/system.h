// Facts of the process and the machine that the Windows token, module, version and COM calls
// answer: elevation, the program's own file, the OS version, new GUIDs, the security attributes
// of named objects, and the small record files of the machine root (services table, clipboard).
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// GetCurrentThreadId / GetCurrentProcessId.
uint32_t CurrentThreadId();
int32_t CurrentProcessId();

// The token's elevation: machine.json "elevated" when given, else effective uid 0.
bool IsElevated();

// GetSystemInfo's number of processors: machine.json "logical_processors" when given, else the
// processors this process may run on; 0 when unknown.
uint32_t LogicalProcessorCount();

// Native path of the program's own executable (/proc/self/exe).
std::filesystem::path ModuleNativePath();

// GetModuleFileNameW: the Windows-form path of the executable when it lies on a drive of the
// machine root, else its native path as wide text.
std::wstring ModuleFileName();

struct OsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
};
// The Windows version this machine reports: machine.json "os_version" ("6.1.7601"),
// else 10.0.19045.
OsVersion GetOsVersion();

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// CoCreateGuid: a random (version 4) GUID from the kernel's random source. False only when the
// random source fails.
bool NewGuid(Guid* out);

// Security attributes of named objects. Every object this layer creates is owner-only; the
// record exists so callers can hand it over as Windows callers do.
struct SecurityAttributes {
  bool inherit_handle = false;
  bool owner_only = true;
};

// Services (the Linux implementation of the Service Control Manager), recorded in
// <root>/services.json. Never touches the host's services.
bool ServiceExists(const std::string& name);
// Stops and deletes a recorded service; false when it does not exist.
bool DeleteService(const std::string& name);
// Records a service (used by tests and by the code that installs one).
bool CreateService(const std::string& name, const std::string& binary_path);

// The clipboard, recorded in <root>/clipboard.txt (CF_TEXT bytes). Open fails (false) when
// another process holds it open.
class Clipboard {
 public:
  Clipboard() = default;
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;
  bool Open();
  bool Empty();
  bool SetText(const std::string& bytes);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // Reads the clipboard's text; empty when none.
  static std::string ReadText();

 private:
  int fd_ = -1;
};

}  // namespace platform
