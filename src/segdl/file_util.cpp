/*
 * Splits and normalises paths, compares ASCII text without case, and reads or writes whole files
 * through an Env. The path helpers work on text alone, except that MakeFullPath asks the Env for
 * the working folder.
 */
#include "segdl/file_util.h"

#include <filesystem>

namespace segdl {

std::string GetParentDirectory(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return std::string();
  return path.substr(0, pos);
}

// Differs from GetParentDirectory where that returns empty text: "/a" gives "/" and "a" gives ".".
std::string FolderOf(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : path.substr(0, pos);
}

std::string GetFileName(const std::string& path) {
  const auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool ReadWholeFile(Env* env, const std::string& path, std::string* bytes, OpenMode mode,
                   int64_t max_bytes) {
  std::unique_ptr<File> file = env->openFile(path, mode);
  if (!file) return false;
  const int64_t size = file->size();
  // An early refusal only. The size may be -1 or the file may grow, so the loop checks the limit
  // again before each append.
  if (size > max_bytes) return false;
  bytes->clear();
  if (size > 0) bytes->reserve(static_cast<size_t>(size));
  char block[65536];
  for (int64_t offset = 0;;) {
    const int64_t n = file->readAt(offset, block, sizeof(block));
    if (n < 0) return false;
    if (n == 0) return true;
    offset += n;
    if (offset > max_bytes) return false;
    bytes->append(block, static_cast<size_t>(n));
  }
}

bool WriteFileDurably(Env* env, const std::string& path, const std::string& bytes) {
  if (!env->removeFile(path)) return false;
  // kCreateNew fails if something reappears at the path after the removal, so nothing is
  // overwritten.
  std::unique_ptr<File> file = env->openFile(path, OpenMode::kCreateNew);
  const auto size = static_cast<int64_t>(bytes.size());
  return file && file->writeAt(0, bytes.data(), size) == size && file->syncData();
}

bool MakeFullPath(Env* env, const std::string& path, std::string* full_path) {
  const std::string name = GetFileName(path);
  if (name.empty()) return false;
  if (name.find_first_of("\"*:<>?\\|") != std::string::npos) return false;
  std::filesystem::path absolute(path);
  if (absolute.is_relative()) {
    const std::string cwd = env->currentFolder();
    if (cwd.empty()) return false;
    absolute = std::filesystem::path(cwd) / absolute;
  }
  std::string text = absolute.lexically_normal().string();
  // Normalising can remove the name: with working folder "/w", "a/.." becomes "/w/", which names
  // no file.
  if (text.empty() || GetFileName(text).empty()) return false;
  *full_path = std::move(text);
  return true;
}

std::string ToLowerAscii(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    // Independent of the locale, and leaves the bytes of multi-byte UTF-8 characters intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return ToLowerAscii(a) == ToLowerAscii(b);
}

}  // namespace segdl
