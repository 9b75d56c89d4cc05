#include "platform/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/native_files.h"

namespace platform {

namespace {

// The folder opened as itself (never through a link) and locked, or -1 when someone holds it.
int OpenAndLock(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RemoveLeftovers(const std::filesystem::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size() + 1, prefix + ".") != 0) {
      continue;
    }
    // A folder someone holds belongs to a running job; a link or a file is not ours to judge.
    const int fd = OpenAndLock(it->path());
    if (fd < 0) continue;
    std::error_code remove_error;
    std::filesystem::remove_all(it->path(), remove_error);
    ::close(fd);
  }
}

}  // namespace

std::unique_ptr<WorkFolder> WorkFolder::Create(const std::filesystem::path& parent,
                                               const std::string& prefix) {
  if (!CreateOwnerOnlyFolders(parent)) return nullptr;
  RemoveLeftovers(parent, prefix);
  // Another job's clean-up may take a fresh folder for a leftover in the moment before it is
  // locked; such a folder is given up and another one made.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string name = (parent / (prefix + ".XXXXXX")).string();
    if (!::mkdtemp(name.data())) return nullptr;
    const int fd = OpenAndLock(name);
    struct stat held {};
    struct stat named {};
    if (fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return std::unique_ptr<WorkFolder>(new WorkFolder(name, fd));
    }
    if (fd >= 0) ::close(fd);
  }
  return nullptr;
}

WorkFolder::~WorkFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  ::close(fd_);
}

}  // namespace platform
