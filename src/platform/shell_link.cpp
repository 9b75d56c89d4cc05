/*
 * Saves a shell link as a Desktop Entry text file and loads it back. Save writes each field twice
 * where needed: in host form for the desktop (Exec, Icon) and in Windows form under X-Tolvane
 * keys. Load reads the Windows forms and Comment, and ignores Exec and Icon. Values pass through
 * EscapeValue on the way out and UnescapeValue on the way in, so those two must stay inverses.
 */
#include "platform/shell_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/native_files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text_codec.h"

namespace platform {

namespace {

constexpr const char* kGroup = "[Desktop Entry]";

// A value as the Desktop Entry format writes strings: backslash, line breaks and tabs escaped,
// so no outside text can start a key of its own.
std::string EscapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  // Readers of the format ignore spaces after '=', so a leading one would be lost unless escaped.
  if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string UnescapeValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      // Covers the doubled backslash, which becomes one; an unknown escape loses its backslash and
      // keeps the character.
      default:
        out += text[i];
    }
  }
  return out;
}

// One argument of Exec: always quoted, with the characters the format reserves inside quotes
// escaped and '%' doubled so that it is never taken for a field code.
std::string ExecArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// The host path of a Windows-form path, or the text as it is when it lies off the drives.
std::string HostPath(const std::wstring& windows_path) {
  if (auto native = ToNative(windows_path)) return native->string();
  return WideToUtf8Text(windows_path);
}

// Writes a temporary file beside the target and renames it over the target, which is atomic within
// one file system. The process id and counter keep concurrent writers on separate names, and
// O_EXCL refuses a name that already exists.
bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      path.string() + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  const int fd = OpenForWrite(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return false;
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when writing
  // failed; the rename runs only if everything before it succeeded.
  if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

HRESULT ShellLink::Save(const std::wstring& link_path) const {
  const auto native = ToNative(link_path);
  if (!native || native->filename().empty()) return E_INVALIDARG;
  // Exec is escaped twice: quoted here per argument, then as a string value below. A backslash in
  // an argument becomes two here and four in the file, and "$" ends up as two backslashes and "$".
  std::string exec = ExecArgument(HostPath(path_));
  for (const auto& arg : SplitCommandLine(arguments_))
    exec += " " + ExecArgument(WideToUtf8Text(arg));

  std::ostringstream out;
  out << kGroup << "\n"
      << "Type=Application\n"
      << "Name=" << EscapeValue(native->stem().string()) << "\n"
      << "Exec=" << EscapeValue(exec) << "\n"
      << "Comment=" << EscapeValue(WideToUtf8Text(description_)) << "\n";
  if (!icon_.empty()) out << "Icon=" << EscapeValue(HostPath(icon_)) << "\n";
  out << "X-Tolvane-Target=" << EscapeValue(WideToUtf8Text(path_)) << "\n";
  if (!arguments_.empty()) {
    out << "X-Tolvane-Arguments=" << EscapeValue(WideToUtf8Text(arguments_)) << "\n";
  }
  if (!icon_.empty()) {
    out << "X-Tolvane-Icon=" << EscapeValue(WideToUtf8Text(icon_)) << "\n"
        << "X-Tolvane-IconIndex=" << icon_index_ << "\n";
  }
  return WriteWhole(*native, out.str()) ? S_OK : E_FAIL;
}

HRESULT ShellLink::Load(const std::wstring& link_path) {
  const auto native = ToNative(link_path);
  if (!native) return E_INVALIDARG;
  std::ifstream in(*native, std::ios::binary);
  if (!in) return STG_E_FILENOTFOUND;
  std::map<std::string, std::string> keys;
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      in_group = line == kGroup;
      continue;
    }
    // Splits at the first '=', so values may contain more of them. Lines outside the group are
    // ignored, and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (in_group && eq != std::string::npos)
      keys[line.substr(0, eq)] = UnescapeValue(line.substr(eq + 1));
  }
  // Checked before any member is assigned, so a failed load leaves the object as it was.
  const auto target = keys.find("X-Tolvane-Target");
  if (target == keys.end()) return E_FAIL;
  path_ = Utf8ToWideText(target->second);
  // operator[] yields an empty string for an absent key, which clears the old member; for the
  // index, atoi then gives 0.
  description_ = Utf8ToWideText(keys["Comment"]);
  arguments_ = Utf8ToWideText(keys["X-Tolvane-Arguments"]);
  icon_ = Utf8ToWideText(keys["X-Tolvane-Icon"]);
  icon_index_ = std::atoi(keys["X-Tolvane-IconIndex"].c_str());
  return S_OK;
}

}  // namespace platform
