/*
 * Extracts the JSON text stored at the end of a file and builds the trailer that describes such a
 * text. Reading works backwards from the file size: the trailer gives magic, length and digest,
 * the length locates the text, and the digest must match before the text is returned. Each failed
 * step returns its own log text and no JSON. The builder writes the same layout, so both functions
 * must change together.
 */
#include "installer/install_config_trailer.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "base/md5.h"
#include "base/text.h"

namespace installer {

namespace {

InstallConfigTrailerRead Failed(const char* text) { return {std::nullopt, text}; }

}  // namespace

InstallConfigTrailerRead ReadInstallConfigTrailer(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!in || ec) return Failed("GetFileSizeEx failed.");

  char trailer[kInstallConfigTrailerSize];
  // The size test must come first: for a file shorter than the trailer, the unsigned subtraction
  // in the seek would wrap to a huge offset.
  if (size < kInstallConfigTrailerSize ||
      !in.seekg(static_cast<std::streamoff>(size - kInstallConfigTrailerSize)) ||
      !in.read(trailer, sizeof trailer)) {
    return Failed("ReadFile read magic block failed.");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(trailer);
  // Assembled byte by byte, so neither alignment nor the host's byte order matters: F4 0E gives
  // 0x0EF4.
  const uint16_t magic = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  const uint32_t length = static_cast<uint32_t>(bytes[2]) | (static_cast<uint32_t>(bytes[3]) << 8) |
                          (static_cast<uint32_t>(bytes[4]) << 16) |
                          (static_cast<uint32_t>(bytes[5]) << 24);
  if (magic != kInstallConfigMagic || length == 0) return Failed("compare magic failed.");

  // A length the file cannot hold is refused before anything is allocated for it.
  if (length > size - kInstallConfigTrailerSize) return Failed("ReadFile failed.");
  std::string json(length, '\0');
  // For a file of 1000 bytes and a length of 200, the text starts at 1000 - 40 - 200 = 760.
  if (!in.seekg(static_cast<std::streamoff>(size - kInstallConfigTrailerSize - length)) ||
      !in.read(json.data(), length)) {
    return Failed("ReadFile failed.");
  }

  // The digits run up to their terminating 0, never past the trailer's end.
  std::string_view digits(trailer + 6, kInstallConfigTrailerSize - 6);
  digits = digits.substr(0, digits.find('\0'));
  if (!base::EqualsNoCase(base::Md5Hex(json.data(), length), digits))
    return Failed("install json md5 mismatch");

  // Cut only after the digest check, because the MD5 covers all `length` bytes, including any NUL
  // and what follows it.
  if (const size_t nul = json.find('\0'); nul != std::string::npos) json.resize(nul);
  return {std::move(json), ""};
}

std::string BuildInstallConfigTrailer(std::string_view json, bool lower_case_digits) {
  std::string trailer(kInstallConfigTrailerSize, '\0');
  const uint32_t length = static_cast<uint32_t>(json.size());
  trailer[0] = static_cast<char>(kInstallConfigMagic & 0xFF);
  trailer[1] = static_cast<char>(kInstallConfigMagic >> 8);
  // Lowest byte first: a length of 300 is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  std::string digits = base::Md5Hex(json.data(), length);
  if (lower_case_digits) {
    for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  trailer.replace(6, 32, digits);
  trailer[38] = '\0';
  trailer[39] = 1;
  return trailer;
}

}  // namespace installer
