/*
 * Looks up and sets single entries in INI text, parsing the text anew for each call. Lines,
 * SectionOf and EntryOf split it, and both the lookup and SetEntry rest on them, so reading and
 * writing agree on what counts as a section or an entry. SetEntry is a pure text function; its
 * result reaches the file by whole replacement in WritePrivateProfileString, or over the old bytes
 * in ProfileWriter::Write. The writer keeps a descriptor together with the device and inode it
 * belongs to, and EnsureOpen must confirm or renew these before each locked read and write.
 */
#include "platform/profile_ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/text_codec.h"

namespace platform {
namespace {

// Since Lines splits at '\n' alone, '\r' is in the set so that the carriage return of a CRLF file
// does not end up in a name or value.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Folds A-Z by hand, so the result does not depend on the locale and the bytes of multi-byte UTF-8
// characters must match exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A final '\n' yields no extra empty line, so SetEntry can end each line with '\n' again without
// the text growing on every rewrite.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The section name of a "[name]" line.
bool SectionOf(const std::string& line, std::string* name) {
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  // The first ']' ends the name and the rest of the line is ignored: "[a] x" names section "a".
  const size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// The key and value of a "key=value" line.
bool EntryOf(const std::string& line, std::string* key, std::string* value) {
  // Only the first '=' separates, so a value may contain more of them: "a=b=c" gives key "a" and
  // value "b=c".
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return !key->empty();
}

// The INI text with `key` of `section` set to `value` (UTF-8 names and value).
std::string SetEntry(const std::string& content, const std::string& want_section,
                     const std::string& want_key, const std::string& value) {
  const std::string entry = want_key + "=" + value;
  std::vector<std::string> lines = Lines(content);

  bool in_section = false;
  bool done = false;
  size_t section_end = lines.size();  // where a missing key of the section goes
  bool section_found = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name, k, v;
    if (SectionOf(lines[i], &name)) {
      // Only the first section of that name is searched. A missing key is added there too, and the
      // lookup meets that section first.
      if (in_section) break;
      in_section = SameName(name, want_section);
      if (in_section) {
        section_found = true;
        section_end = i + 1;
      }
    } else if (in_section) {
      if (EntryOf(lines[i], &k, &v) && SameName(k, want_key)) {
        lines[i] = entry;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        // Only lines with content move the insertion point, so blank lines before the next section
        // stay below a new key. With "[a]", "x=1", "", "[b]", a new key of "a" goes in at index 2,
        // right after "x=1".
        section_end = i + 1;
      }
    }
  }
  if (!done) {
    if (section_found) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
    } else {
      lines.push_back("[" + want_section + "]");
      lines.push_back(entry);
    }
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Holds a shared or exclusive lock on an open file while it lives.
class FileLock {
 public:
  FileLock(int fd, int operation) : fd_(fd) {
    while (::flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  // Borrowed: the lock never closes it.
  const int fd_;
};

// A file larger than this could be left half written by a kill during an in-place write.
constexpr size_t kInPlaceLimit = 4096;

}  // namespace

std::wstring GetPrivateProfileString(const std::wstring& section, const std::wstring& key,
                                     const std::wstring& default_value, size_t buffer_size,
                                     const std::wstring& file) {
  auto cut = [buffer_size](std::wstring text) {
    // Zero is handled first because buffer_size - 1 would wrap to the largest size_t and cut
    // nothing. With size 4, "hello" becomes "hel".
    if (buffer_size == 0) return std::wstring();
    if (text.size() > buffer_size - 1) text.resize(buffer_size - 1);
    return text;
  };
  const auto native = ToNative(file);
  if (!native) return cut(default_value);
  const int fd = OpenPrivateFile(*native, O_RDONLY);
  if (fd < 0) return cut(default_value);
  // Declared outside the block below so that the content outlives the lock, which is released at
  // the block's end while fd is still open.
  std::optional<std::string> content;
  {
    FileLock lock(fd, LOCK_SH);  // a ProfileWriter's write in place is seen whole
    content = ReadOpenFile(fd);
  }
  ::close(fd);
  if (!content) return cut(default_value);
  const std::string want_section = WideToUtf8Text(section);
  const std::string want_key = WideToUtf8Text(key);
  bool in_section = false;
  for (const auto& line : Lines(*content)) {
    std::string name, k, v;
    if (SectionOf(line, &name)) {
      in_section = SameName(name, want_section);
    } else if (in_section && EntryOf(line, &k, &v) && SameName(k, want_key)) {
      // One pair of matching quotes is dropped, which lets a value keep blanks at its ends. The
      // size check leaves a lone quote character as it is.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return cut(Utf8ToWideText(v));
    }
  }
  return cut(default_value);
}

bool WritePrivateProfileString(const std::wstring& section, const std::wstring& key,
                               const std::wstring& value, const std::wstring& file) {
  const auto native = ToNative(file);
  if (!native || section.empty() || key.empty()) return false;
  const std::string text = SetEntry(ReadPrivateFile(*native).value_or(""), WideToUtf8Text(section),
                                    WideToUtf8Text(key), WideToUtf8Text(value));
  return ReplacePrivateFile(*native, text);
}

ProfileWriter::~ProfileWriter() { Close(); }

void ProfileWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the writer as closed, so a further Close, such as the destructor's, does nothing and
  // EnsureOpen opens the file again.
  fd_ = -1;
}

bool ProfileWriter::EnsureOpen() {
  if (fd_ >= 0) {
    // Another writer may have replaced the file by renaming a new one over it, or removed it.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link put at the path does not match the stored
    // inode, even if it points to the open file.
    if (::lstat(native_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
        static_cast<uint64_t>(st.st_ino) == inode_) {
      return true;
    }
    Close();
  }
  // The path is mapped afresh at every opening, so a folder changed meanwhile is checked again.
  const auto native = ToNative(file_);
  if (!native) return false;
  native_ = *native;
  fd_ = OpenPrivateFile(native_, O_RDWR | O_CREAT);
  struct stat st {};
  // The identity is taken from the descriptor rather than the path, so it belongs to the file
  // actually opened even if the name changes hands in between.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    Close();
    return false;
  }
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool ProfileWriter::Write(const std::wstring& section, const std::wstring& key,
                          const std::wstring& value) {
  if (section.empty() || key.empty() || !EnsureOpen()) return false;
  // Taken after EnsureOpen, which may change fd_, and held across reading, editing and writing so
  // that another ProfileWriter on the same file cannot slip in between.
  FileLock lock(fd_, LOCK_EX);
  const auto content = ReadOpenFile(fd_);
  if (!content) return false;
  std::string text =
      SetEntry(*content, WideToUtf8Text(section), WideToUtf8Text(key), WideToUtf8Text(value));
  if (text == *content) return true;
  // Both sizes count, because a shorter text is padded below to the old size and the write is as
  // long as the larger of the two.
  if (text.size() > kInPlaceLimit || content->size() > kInPlaceLimit) {
    const bool replaced = ReplacePrivateFile(native_, text);
    Close();  // the next write opens the new file
    return replaced;
  }
  // pwrite does not shorten the file. Changing "x=100" to "x=5" makes the text 2 bytes shorter;
  // without the padding, the old "0" and its line feed would remain as a stray line.
  if (text.size() < content->size()) text.append(content->size() - text.size(), '\n');
  // pwrite may accept fewer bytes than asked, so each round continues at the offset reached so
  // far.
  for (size_t written = 0; written < text.size();) {
    const ssize_t n =
        ::pwrite(fd_, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
