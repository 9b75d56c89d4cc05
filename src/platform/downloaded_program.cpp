#include "platform/downloaded_program.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

namespace platform {

namespace {

std::string Sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool IsPrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  const uid_t me = ::geteuid();
  bool innermost = true;
  for (std::filesystem::path at = real;; at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != me && st.st_uid != 0) return false;
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A sticky folder of root (like /tmp) lets no one else rename or remove what lies in it.
    if (others_write && (innermost || st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0)) {
      return false;
    }
    innermost = false;
    if (at == at.parent_path()) return true;
  }
}

ProgramCheck CheckDownloadedProgram(const std::filesystem::path& path,
                                    const std::string& sha256_hex) {
  if (!IsPrivateFolder(path.parent_path())) return ProgramCheck::kFolderNotPrivate;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ProgramCheck::kNotAPlainFile;
  struct stat st;
  ProgramCheck result = ProgramCheck::kOk;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    result = ProgramCheck::kNotAPlainFile;
  } else if (!IsSha256Hex(sha256_hex) || Sha256Hex(fd) != Lower(sha256_hex)) {
    result = ProgramCheck::kDigestMismatch;
  } else if (::fchmod(fd, 0700) != 0) {
    result = ProgramCheck::kNotAPlainFile;
  }
  ::close(fd);
  return result;
}

}  // namespace platform
