// The client of the device-identity library "pelto.dll": it loads the library once, initialises
// it with the installer's application key and a configuration that carries the machine id, and
// asks it for its own device id, which the reports carry next to the machine id.
//
// The library is loaded only from the product's install folder (HKLM InstallPath), by its full
// path, and only when it is a regular file that no other account can change: a library planted
// beside a downloaded installer is never loaded. A missing or failing library gives the empty
// id and nothing else; the next call tries again.
//
// Thread-safe: GetPeltoId may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class DynamicLibrary;
}

namespace report {

inline constexpr const char* kPeltoAppKey = "4PXE8HRT271CQJD5";
inline constexpr const wchar_t* kPeltoLibraryName = L"pelto.dll";
inline constexpr size_t kPeltoIdSize = 70;

// Result codes of LoadModule and Init.
enum PeltoResult : int32_t {
  kPeltoOk = 0,
  kPeltoNoOwnPath = 1,     // the install folder could not be found
  kPeltoNoSeparator = 2,   // kept for the codes' numbering; a Windows path always has one
  kPeltoNoLibrary = 3,     // no pelto.dll in the folder
  kPeltoLoadFailed = 4,    // not loadable, or not trusted
  kPeltoNoInitExport = 5,  // no export "a1"
  kPeltoInitRejected = 6,  // "a1" returned non-zero
  kPeltoNoFolder = 7,      // no folder given
};

class PeltoClient {
 public:
  // The process-wide client, never destroyed (the library is never unloaded).
  static PeltoClient& Instance();
  PeltoClient(const PeltoClient&) = delete;
  PeltoClient& operator=(const PeltoClient&) = delete;

  // Loads the library once from `folder` (null: kPeltoNoFolder; empty: the install folder). A
  // folder outside the install folder finds no library.
  int32_t LoadModule(const std::wstring* folder);

  // Loads the library and calls its "a1" once with the application key and the configuration
  // (as JSON, or the empty text for an empty map).
  int32_t Init(const std::map<std::string, std::string>& config, bool flag,
               const std::wstring* folder);

  // The 70-byte id buffer (never null); asks the library's "b" while it is still empty.
  const char* GetId();

 private:
  PeltoClient();

  bool initialized_ = false;
  std::mutex init_lock_;
  std::mutex id_lock_;
  std::unique_ptr<platform::DynamicLibrary> module_;
  std::unique_ptr<char[]> id_;
  std::string app_key_;
};

// True when the library is ready: tries the machine-id configuration first, then the empty one.
bool InitPelto();

// The library's device id, cached once delivered; empty while the library is missing or fails.
std::string GetPeltoId();

// {"key":"value",...} in the map's order, keys as they are, values through WriteJsonString.
std::string WriteJsonObject(const std::map<std::string, std::string>& values);
// The text with JSON escapes (up to its first NUL when it needs any).
std::string WriteJsonString(const std::string& text);

}  // namespace report
