/*
 * Translates between Windows-form paths and the native folders of the machine's drives. Split does
 * the lexical half; ToNative joins its parts to the drive's folder and accepts the result only if
 * ResolvesInside still finds it there with links followed. FromNative goes the other way by
 * comparing path text, without following links. Drive facts are asked of Machine() on each call
 * and no state is kept here. Space and file-system queries prefer given facts to what the kernel
 * reports.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/native_files.h"
#include "platform/text_codec.h"

namespace platform {
namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Changes ASCII letters only, so the result does not depend on the locale.
wchar_t UpperLetter(wchar_t c) {
  if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - L'a' + L'A');
  return c;
}

// Splits "X:rest" into the letter and the lexically resolved components of rest.
std::optional<std::pair<wchar_t, std::vector<std::wstring>>> Split(std::wstring_view p) {
  if (p.size() < 2 || p[1] != L':') return std::nullopt;
  const wchar_t letter = UpperLetter(p[0]);
  if (letter < L'A' || letter > L'Z') return std::nullopt;
  if (p.size() > 2 && !IsSep(p[2])) return std::nullopt;  // "C:foo" is drive-relative
  std::vector<std::wstring> parts;
  size_t i = 2;
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i])) ++i;
    size_t j = i;
    while (j < p.size() && !IsSep(p[j])) ++j;
    if (j > i) {
      std::wstring part(p.substr(i, j - i));
      // A NUL would end the path early in calls that take a C string, so the kernel would see
      // another path than the one checked here.
      if (part.find(L'\0') != std::wstring::npos) return std::nullopt;
      if (part == L".") {
      } else if (part == L"..") {
        // With nothing left to pop, the path climbs above the root: "C:\a\..\b" gives {b}, but
        // "C:\..\b" is refused.
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
      } else {
        parts.push_back(std::move(part));
      }
    }
    i = j;
  }
  return std::make_pair(letter, std::move(parts));
}

std::filesystem::path DriveFolder(const DriveFacts& d) {
  if (d.path) return *d.path;
  char name[2] = {static_cast<char>(d.letter), 0};
  return MachineRoot() / "drives" / name;
}

// The drive's folder. A drive in the machine root is made when missing; one that machine.json
// places elsewhere is used as it is found, so looking at a machine never makes folders outside
// its root.
std::filesystem::path EnsureDriveFolder(const DriveFacts& d) {
  auto folder = DriveFolder(d);
  if (!d.path) CreateOwnerOnlyFolders(folder);
  return folder;
}

// What `path` names once its symbolic links are followed as the kernel would (at most 40), as
// far as it exists; the part that does not exist yet is kept as written. A dangling link is
// followed too, since creating through it would make its target. Empty when there are too many
// links or one cannot be read.
std::optional<std::filesystem::path> FollowLinks(const std::filesystem::path& path) {
  // Works as a stack, so a link's target can be put in front of the components still waiting
  // behind it.
  std::vector<std::string> todo;  // components still to walk, the next one last
  const auto push = [&todo](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    // Reversed, so that the first component of p lies at the back and is taken next.
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  std::error_code ec;
  push(std::filesystem::absolute(path, ec));
  if (ec) return std::nullopt;
  std::filesystem::path out = "/";
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Applied to the resolved path, as the kernel does: if /a/l links to /x/y, then /a/l/.. is
      // /x and not /a. At "/" parent_path stays at "/".
      out = out.parent_path();
      continue;
    }
    const std::filesystem::path next = out / part;
    struct stat st {};
    if (missing || ::lstat(next.c_str(), &st) != 0) {
      // Only "does not exist" and "not a folder" count as missing. Any other error, such as a
      // denied search, leaves open whether a link lies there, so no answer is given.
      if (!missing && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      // From here on names are appended as written, without asking the kernel.
      missing = true;
      out = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = next;
      continue;
    }
    // The fortieth link is still followed and the next one ends the walk, which also stops links
    // that point at each other.
    if (++links > 40) return std::nullopt;
    const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
    if (ec) return std::nullopt;
    // A relative target continues from out, which is still the folder holding the link because the
    // link's own name was not appended.
    if (target.is_absolute()) out = "/";
    push(target);
  }
  return out;
}

// Whether `native` stays in `root` once the links of both are followed.
bool ResolvesInside(const std::filesystem::path& root, const std::filesystem::path& native) {
  const auto real_root = FollowLinks(root);
  const auto real = FollowLinks(native);
  if (!real_root || !real) return false;
  // Compares whole components, not text prefixes: for root /m/C, the path /m/C2/x gives "../C2/x"
  // and is refused, while the root itself gives "." and passes. The root's links are followed as
  // well, so a drive folder that is itself a link still works.
  const auto rel = real->lexically_relative(*real_root);
  return !rel.empty() && *rel.begin() != "..";
}

std::string LinuxFsName(long magic) {
  // The cast matters where long has 32 bits: 0x9123683E would be negative there and match no case.
  switch (static_cast<unsigned long>(magic)) {
    case 0xEF53:
      // ext2 and ext3 share this magic number, so they are reported as ext4 too.
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlay";
    case 0x6969:
      return "nfs";
    case 0x4D44:
      return "vfat";
    case 0x5346544E:
      return "ntfs";
    case 0x2FC12FC1:
      return "zfs";
    default:
      return "unknown";
  }
}

}  // namespace

// Works on text alone and needs no such drive to exist: "c:/a//b/../d" becomes "C:\a\d", and "C:"
// becomes "C:\".
std::optional<std::wstring> NormalizeWindowsPath(std::wstring_view windows_path) {
  auto split = Split(windows_path);
  if (!split) return std::nullopt;
  std::wstring out;
  out.push_back(split->first);
  out += L":\\";
  for (size_t i = 0; i < split->second.size(); ++i) {
    if (i) out.push_back(L'\\');
    out += split->second[i];
  }
  return out;
}

std::vector<DriveFacts> Drives() {
  auto drives = Machine()->drives;
  std::sort(drives.begin(), drives.end(),
            [](const DriveFacts& a, const DriveFacts& b) { return a.letter < b.letter; });
  return drives;
}

std::optional<DriveFacts> FindDrive(wchar_t letter) {
  // Only the argument is upper-cased; the letters in the drive facts are compared as they stand.
  letter = UpperLetter(letter);
  const auto facts = Machine();
  for (const auto& d : facts->drives) {
    if (d.letter == letter) return d;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> DriveRoot(wchar_t letter) {
  auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  return EnsureDriveFolder(*d);
}

std::optional<std::filesystem::path> ToNative(std::wstring_view windows_path) {
  auto split = Split(windows_path);
  if (!split) return std::nullopt;
  const auto drive = FindDrive(split->first);
  if (!drive) return std::nullopt;
  const std::filesystem::path root = EnsureDriveFolder(*drive);
  std::filesystem::path out = root;
  for (const auto& part : split->second) out /= WideToUtf8Text(part);
  // Must follow the joining, since a link may sit at any component: if "docs" links to /etc,
  // "C:\docs\x" resolves to /etc/x and is refused. What is returned is the joined path with its
  // links unresolved.
  if (!ResolvesInside(root, out)) return std::nullopt;
  return out;
}

std::optional<std::wstring> FromNative(const std::filesystem::path& native) {
  const auto target = native.lexically_normal();
  for (const auto& d : Drives()) {
    // Uses DriveFolder and not EnsureDriveFolder, so a lookup creates nothing.
    const auto root = DriveFolder(d).lexically_normal();
    auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    std::wstring out;
    out.push_back(d.letter);
    out += L":\\";
    bool first = true;
    for (const auto& part : rel) {
      // The drive root itself gives the single part ".", and skipping it leaves "C:\"; a trailing
      // separator gives an empty part.
      if (part == "." || part.empty()) continue;
      if (!first) out.push_back(L'\\');
      out += Utf8ToWideText(part.string());
      first = false;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<DriveSpace> GetDriveSpace(wchar_t letter) {
  auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  const auto root = EnsureDriveFolder(*d);
  struct statvfs st {};
  const bool have_fs = ::statvfs(root.c_str(), &st) == 0;
  // A failed statvfs is tolerated when the free space is given, because the figures can then be
  // filled without it.
  if (!have_fs && !d->free_bytes) return std::nullopt;
  DriveSpace s;
  if (have_fs) {
    // f_bavail leaves out blocks reserved for privileged users, which f_bfree includes. Widening
    // before the multiplication avoids overflow where the block counts have 32 bits.
    s.free_to_caller = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    s.total_free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    s.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  }
  if (d->free_bytes) s.free_to_caller = s.total_free = *d->free_bytes;
  if (d->total_bytes) s.total = *d->total_bytes;
  // Keeps the total from falling below the free space: with statvfs failed and only free_bytes =
  // 500 given, the total becomes 500.
  if (s.total < s.total_free) s.total = s.total_free;
  return s;
}

std::optional<std::string> GetDriveFileSystem(wchar_t letter) {
  auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  if (d->fs) return d->fs;
  const auto root = EnsureDriveFolder(*d);
  struct statfs st {};
  if (::statfs(root.c_str(), &st) != 0) return std::nullopt;
  return LinuxFsName(static_cast<long>(st.f_type));
}

std::string UserName() {
  // An empty "user" counts as not given. The last fallback is a fixed name, so a profile path can
  // be formed even without a password entry or USER.
  if (auto u = Machine()->user; u && !u->empty()) return *u;
  if (struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "user";
}

std::wstring GetKnownFolder(KnownFolder folder) {
  const std::wstring profile = L"C:\\Users\\" + Utf8ToWideText(UserName());
  std::wstring path;
  switch (folder) {
    case KnownFolder::kProgramFiles:
      path = L"C:\\Program Files";
      break;
    case KnownFolder::kProfile:
      path = profile;
      break;
    case KnownFolder::kRoamingAppData:
      path = profile + L"\\AppData\\Roaming";
      break;
    case KnownFolder::kLocalAppData:
      path = profile + L"\\AppData\\Local";
      break;
    case KnownFolder::kTemp:
      path = profile + L"\\AppData\\Local\\Temp\\";
      break;
    case KnownFolder::kDesktop:
      path = profile + L"\\Desktop";
      break;
    case KnownFolder::kCommonPrograms:
      path = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
      break;
    case KnownFolder::kWindows:
      path = L"C:\\Windows";
      break;
    case KnownFolder::kSystem:
      path = L"C:\\Windows\\System32";
      break;
  }
  // Made when missing, as Windows always has them, but only on a drive in the machine root.
  if (auto c = FindDrive(L'C'); c && !c->path) {
    // A failed mapping only skips the creation; the Windows-form path is returned either way. The
    // trailing separator of kTemp does no harm, as Split ignores it.
    if (auto native = ToNative(path)) CreateOwnerOnlyFolders(*native);
  }
  return path;
}

}  // namespace platform
