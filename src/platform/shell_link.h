// Shell links: the Linux implementation of a shell-link object (IShellLinkW) and its file form
// (IPersistFile). A .lnk file here holds a freedesktop Desktop Entry: Exec starts the target by
// its host path with the link's arguments split as the target would receive them (never through
// a shell), Comment is the description and Icon the icon file; X-Tolvane-* keys keep the
// Windows-form fields so that Load gives back what Save was given.
//
// Not thread-safe per object; files are written whole (a crash leaves the old link or the new
// one), owner-only and never through a symbolic link.
#pragma once

#include <optional>
#include <string>

#include "platform/com.h"

namespace platform {

inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);

class ShellLink {
 public:
  void SetPath(const std::wstring& target) { path_ = target; }
  void SetDescription(const std::wstring& description) { description_ = description; }
  void SetArguments(const std::wstring& arguments) { arguments_ = arguments; }
  void SetIconLocation(const std::wstring& icon, int index) {
    icon_ = icon;
    icon_index_ = index;
  }

  const std::wstring& path() const { return path_; }
  const std::wstring& description() const { return description_; }
  const std::wstring& arguments() const { return arguments_; }
  const std::wstring& icon() const { return icon_; }
  int icon_index() const { return icon_index_; }

  // Writes the link to `link_path` (Windows form), replacing a file there. S_OK when written;
  // E_INVALIDARG for a path off the machine's drives, E_FAIL when the file cannot be written.
  [[nodiscard]] HRESULT Save(const std::wstring& link_path) const;
  // Reads a link written by Save. STG_E_FILENOTFOUND when there is none, E_FAIL when the file
  // is not such a link.
  [[nodiscard]] HRESULT Load(const std::wstring& link_path);

 private:
  std::wstring path_;
  std::wstring description_;
  std::wstring arguments_;
  std::wstring icon_;
  int icon_index_ = 0;
};

}  // namespace platform
