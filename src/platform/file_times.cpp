/*
 * Asks statx for birth and modification time together, then chooses by the returned mask, because
 * a successful call does not prove a birth time exists.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

std::optional<int64_t> FileCreationTime(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &st) != 0) {
    return std::nullopt;
  }
  if (st.stx_mask & STATX_BTIME) return static_cast<int64_t>(st.stx_btime.tv_sec);
  return static_cast<int64_t>(st.stx_mtime.tv_sec);
}

}  // namespace platform
