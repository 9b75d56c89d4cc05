// LoadLibraryW and GetProcAddress for the product's own libraries (the device-identity
// library). A library is loaded only by its absolute path and only when it passes the trust test
// of trusted_files.h; the test and the load see the same file, so the file cannot be swapped in
// between. A loaded library stays loaded until the process ends.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

class DynamicLibrary {
 public:
  // Null on failure, with *error: ERROR_MOD_NOT_FOUND (126) when there is no such file,
  // ERROR_ACCESS_DENIED when it is not trusted, ERROR_BAD_EXE_FORMAT when it does not load.
  static std::unique_ptr<DynamicLibrary> Load(const std::filesystem::path& path, uint32_t* error);

  // The library is never unloaded: callers may keep the addresses it gave for the process's life.
  ~DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of an exported symbol; null when the library has none of that name.
  void* GetProcAddress(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

inline constexpr uint32_t kErrorModNotFound = 126;

}  // namespace platform
