/*
 * Judges a file by its stat record: the path check and the descriptor check share one predicate,
 * so both apply the same rule.
 */
#include "platform/trusted_files.h"

#include <sys/stat.h>
#include <unistd.h>

#ifndef TOLVANE_LIBEXEC_DIR
#error "TOLVANE_LIBEXEC_DIR names the folder of the helper programs"
#endif

namespace platform {

namespace {

bool Trusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

}  // namespace

bool IsTrustedRegularFile(const std::filesystem::path& path) {
  // lstat reports a symbolic link as itself, so a link fails the regular-file test whatever it
  // points to.
  struct stat st {};
  return path.is_absolute() && ::lstat(path.c_str(), &st) == 0 && Trusted(st);
}

bool IsTrustedOpenFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && Trusted(st);
}

std::optional<std::filesystem::path> HelperProgram(const std::string& name) {
  // Without a slash the name stays one component; ".." gets past here but is a directory, which
  // the check below refuses.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const auto path = std::filesystem::path(TOLVANE_LIBEXEC_DIR) / name;
  if (!IsTrustedRegularFile(path)) return std::nullopt;
  return path;
}

}  // namespace platform
