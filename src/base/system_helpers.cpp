/*
 * Thin layer between the Windows-style calls of the program and the platform library, which
 * supplies the module path, version, GUIDs, services and known folders. Most functions ask the
 * platform afresh on each call and turn its answer into plain text, a bool or an optional. Folder
 * work goes through platform::ToNative first, since callers pass Windows-form paths.
 */
#include "base/system_helpers.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/paths.h"

namespace base {

std::string UrlEncode(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, because a plain char may be negative for bytes from 0x80 up and c >> 4 would then
  // index before the digit table. Encoding goes byte by byte: a space (0x20) gives "%20", and the
  // two UTF-8 bytes C3 A9 give "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::wstring GetCurrentModuleName() {
  std::wstring path = platform::ModuleFileName();
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool IsProcessElevated() { return platform::IsElevated(); }

bool IsWindows7() {
  const auto v = platform::GetOsVersion();
  return v.major == 6 && v.minor == 1;
}

std::string NewGuidString() {
  platform::Guid g;
  // Reset on failure, so the result is the all-zero GUID whatever the failed call left in g.
  if (!platform::NewGuid(&g)) g = platform::Guid{};
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                     g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

const platform::SecurityAttributes* GetNullDaclSecurityAttributes() {
  // Objects stay owner-only: a world-open object would let any local account take it over.
  static const platform::SecurityAttributes attributes{};
  // Points to a static shared by all callers, who must not free it.
  return &attributes;
}

void SetPrivilege(bool, const std::wstring&) {
  // Linux has no such privileges to switch: the layer's probes read what they need without them.
}

void DisablePrivilege(const std::wstring& privilege) { SetPrivilege(false, privilege); }

bool RemoveVtService() {
  // Opening the service is what counts; stop and delete results are not reported.
  if (!platform::ServiceExists("GET_VT")) return false;
  platform::DeleteService("GET_VT");
  return true;
}

std::optional<std::wstring> GetFolderPath(int csidl) {
  using platform::KnownFolder;
  KnownFolder folder;
  switch (csidl) {
    case CSIDL_PROGRAM_FILES:
      folder = KnownFolder::kProgramFiles;
      break;
    case CSIDL_APPDATA:
      folder = KnownFolder::kRoamingAppData;
      break;
    case CSIDL_LOCAL_APPDATA:
      folder = KnownFolder::kLocalAppData;
      break;
    case CSIDL_DESKTOPDIRECTORY:
      folder = KnownFolder::kDesktop;
      break;
    case CSIDL_COMMON_PROGRAMS:
      folder = KnownFolder::kCommonPrograms;
      break;
    case CSIDL_PROFILE:
      folder = KnownFolder::kProfile;
      break;
    case CSIDL_WINDOWS:
      folder = KnownFolder::kWindows;
      break;
    case CSIDL_SYSTEM:
      folder = KnownFolder::kSystem;
      break;
    default:
      return std::nullopt;
  }
  return platform::GetKnownFolder(folder);
}

bool EnsureDirectory(const std::wstring& path) {
  auto native = platform::ToNative(path);
  if (!native) return false;
  std::error_code ec;
  // symlink_status looks at the link itself, so a symbolic link counts as existing even when its
  // target is gone, and nothing is created.
  if (std::filesystem::exists(std::filesystem::symlink_status(*native, ec))) return true;
  // Another thread or process may create it at the same moment; that is success too.
  return std::filesystem::create_directories(*native, ec) ||
         std::filesystem::is_directory(*native, ec);
}

}  // namespace base
