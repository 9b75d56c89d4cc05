/*
 * Derives a process's private memory and program path from its entries under /proc. The memory
 * figure comes from parsing the maps text in a function of its own, which works on any listing in
 * that form.
 */
#include "platform/process_info.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/paths.h"
#include "platform/text_codec.h"

namespace platform {

uint64_t PrivateBytesOfMaps(std::string_view maps) {
  uint64_t total = 0;
  while (!maps.empty()) {
    const size_t end = std::min(maps.find('\n'), maps.size());
    const std::string_view line = maps.substr(0, end);
    // The last line may lack a newline; capping at the size then leaves the view empty and ends
    // the loop.
    maps.remove_prefix(std::min(end + 1, maps.size()));
    // "start-end perms offset dev inode path"
    const size_t dash = line.find('-');
    const size_t blank = line.find(' ');
    // The dash must lie inside the address range, not in the permissions or path, and four
    // permission characters must follow the blank, because they are indexed below.
    if (dash == std::string_view::npos || blank == std::string_view::npos || dash > blank ||
        line.size() < blank + 5) {
      continue;
    }
    uint64_t start = 0;
    uint64_t stop = 0;
    const auto first = std::from_chars(line.data(), line.data() + dash, start, 16);
    const auto second = std::from_chars(line.data() + dash + 1, line.data() + blank, stop, 16);
    if (first.ec != std::errc() || second.ec != std::errc() || stop < start) continue;
    const std::string_view perms = line.substr(blank + 1, 4);
    // "1000-3000 rw-p" adds 0x2000, or 8192 bytes; "r-xp", "---p" and "rw-s" add nothing.
    if (perms[1] == 'w' && perms[3] == 'p') total += stop - start;
  }
  return total;
}

uint64_t ProcessPrivateBytes(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return 0;
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return PrivateBytesOfMaps(maps);
}

std::optional<std::wstring> ProcessImagePath(uint32_t pid) {
  std::error_code ec;
  std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec || exe.empty()) return std::nullopt;
  // Linux appends this to the link's target once the executable has been unlinked, as when a
  // running program is replaced.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
    exe.resize(exe.size() - kDeleted.size());
  if (auto windows = FromNative(exe)) return windows;
  return Utf8ToWideText(exe);
}

}  // namespace platform
