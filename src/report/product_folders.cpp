/*
 * Works out folders and file paths below the install folder. InstallFolder is the base for the
 * rest: the component folders are appended to it, and TrustedProductFile compares against it
 * before handing out a path. An empty string or nullopt means there is no usable answer, so
 * callers must test for it before joining paths.
 */
#include "report/product_folders.h"

#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/paths.h"
#include "platform/trusted_files.h"

namespace report {

namespace {

constexpr size_t kMaxVersionLength = 32;

// "C:\a\b" with separators made uniform; empty when it is not an absolute path of the machine.
std::wstring Normalized(const std::wstring& path) {
  auto normalized = platform::NormalizeWindowsPath(path);
  // ToNative serves purely as a test here. The stripping below stops at three characters, so a
  // drive root keeps its backslash.
  if (!normalized || !platform::ToNative(*normalized)) return {};
  while (normalized->size() > 3 && normalized->back() == L'\\') normalized->pop_back();
  return *normalized;
}

// Ignores case and wants a separator right after the folder, so C:\App2\x is not inside C:\App.
// The size test keeps that index in range and rules out the folder itself.
bool LiesInside(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() <= folder.size() + 1) return false;
  for (size_t i = 0; i < folder.size(); ++i) {
    if (std::towlower(path[i]) != std::towlower(folder[i])) return false;
  }
  return path[folder.size()] == L'\\';
}

}  // namespace

std::wstring InstallFolder() {
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  return Normalized(base::RegReadString(base::HKEY_LOCAL_MACHINE, paths.product_key(),
                                        L"InstallPath", paths.default_install_path()));
}

// A dot needs a digit before it and the text must end in a digit: 1.20 passes, 1..2 stops at the
// second dot, and "1." fails at the final return.
bool IsPlainVersion(const std::wstring& version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  bool digit_before = false;
  for (wchar_t c : version) {
    if (c >= L'0' && c <= L'9') {
      digit_before = true;
    } else if (c == L'.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

std::wstring StoreComponentFolder() {
  const std::wstring install = InstallFolder();
  const std::wstring version = base::ProductPaths::Instance().GetVersion(base::kComponentStore);
  if (install.empty() || !IsPlainVersion(version)) return {};
  return install + L"\\" + base::ComponentFolderName(base::kComponentStore) + L"\\" + version;
}

std::wstring ImageFolder() {
  const std::wstring install = InstallFolder();
  if (install.empty()) return {};
  return install + L"\\" + base::ComponentFolderName(base::kComponentImage);
}

std::optional<std::filesystem::path> TrustedProductFile(const std::wstring& folder,
                                                        const std::wstring& file_name) {
  // Names that could leave the folder, or name a drive or stream, are refused before the join.
  if (file_name.empty() || file_name.find_first_of(L"\\/:") != std::wstring::npos ||
      file_name == L"." || file_name == L"..") {
    return std::nullopt;
  }
  const std::wstring path = Normalized(folder + L"\\" + file_name);
  // Without an install folder LiesInside is false, so no file is accepted.
  if (!LiesInside(path, InstallFolder())) return std::nullopt;
  auto native = platform::ToNative(path);
  if (!native || !platform::IsTrustedRegularFile(*native)) return std::nullopt;
  return native;
}

}  // namespace report
