/*
 * Opens a library once, checks that descriptor and loads through it, then closes it whatever the
 * outcome; the handle from dlopen is kept and never given to dlclose.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/trusted_files.h"
#include "platform/win_error.h"

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(const std::filesystem::path& path,
                                                     uint32_t* error) {
  *error = kErrorModNotFound;
  if (!path.is_absolute()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file or folder keeps the not-found code; a link, refused by O_NOFOLLOW,
    // reports access denied.
    if (errno != ENOENT && errno != ENOTDIR) *error = kErrorAccessDenied;
    return nullptr;
  }
  const bool trusted = IsTrustedOpenFile(fd);
  void* handle = nullptr;
  if (trusted) {
    // Loading through the descriptor loads the very file that was checked.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW binds functions here, so an unresolved one fails the load and not a later call.
    handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ::close(fd);
  if (!trusted) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  if (!handle) {
    *error = kErrorBadExeFormat;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

void* DynamicLibrary::GetProcAddress(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace platform
