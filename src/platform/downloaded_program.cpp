/*
 * Decides whether a downloaded file may be run, in the order folder, file, digest, and makes it
 * executable only after all three pass. The folder is judged by its path, but the file is opened
 * once, and its owner, link count, digest and mode all go through that descriptor, so they concern
 * one file even if the name changes meanwhile.
 */
#include "platform/downloaded_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/file_digest.h"

namespace platform {

namespace {

bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool IsPrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  const uid_t me = ::geteuid();
  // The sticky exception does not cover the starting folder itself: /tmp is refused, while this
  // user's 0700 folder inside it can pass.
  bool innermost = true;
  for (std::filesystem::path at = real;; at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A sticky folder of root (like /tmp) lets no one else rename or remove what lies in it.
    if (others_write && (innermost || st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0)) {
      return false;
    }
    innermost = false;
    // The root is its own parent, which ends the walk.
    if (at == at.parent_path()) return true;
  }
}

ProgramCheck CheckDownloadedProgram(const std::filesystem::path& path,
                                    const std::string& sha256_hex) {
  if (!IsPrivateFolder(path.parent_path())) return ProgramCheck::kFolderNotPrivate;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ProgramCheck::kNotAPlainFile;
  struct stat st;
  ProgramCheck result = ProgramCheck::kOk;
  // A link count above one means the file has another name, possibly outside the folder just
  // checked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    result = ProgramCheck::kNotAPlainFile;
  } else if (!IsSha256Hex(sha256_hex) || Sha256HexOfDescriptor(fd) != Lower(sha256_hex)) {
    result = ProgramCheck::kDigestMismatch;
  } else if (::fchmod(fd, 0700) != 0) {
    result = ProgramCheck::kNotAPlainFile;
  }
  ::close(fd);
  return result;
}

}  // namespace platform
