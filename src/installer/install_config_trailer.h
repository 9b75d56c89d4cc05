// The install-config trailer: the last 40 bytes of the installer's own file, little-endian:
//   offset 0  u16  magic 0x0EF4
//   offset 2  u32  length of the JSON text in bytes, not 0
//   offset 6  32   MD5 of the JSON text as hexadecimal digits, either case
//   offset 38 1    0, ends the digits
//   offset 39 1    not read; its writer puts 1 there
// The JSON text lies immediately before the trailer.
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

inline constexpr uint16_t kInstallConfigMagic = 0x0EF4;
inline constexpr size_t kInstallConfigTrailerSize = 40;

struct InstallConfigTrailerRead {
  std::optional<std::string> json;  // the JSON text, cut at its first NUL byte; empty on failure
  std::string failure;              // the log line that names the failure; empty on success
};

// Reads the JSON text behind the trailer of a file (native path). Never reads past the trailer
// or the length bytes, and never allocates more than the file could hold.
InstallConfigTrailerRead ReadInstallConfigTrailer(const std::filesystem::path& file);

// The 40 trailer bytes for a JSON text (upper-case digits unless `lower_case_digits`).
std::string BuildInstallConfigTrailer(std::string_view json, bool lower_case_digits = false);

}  // namespace installer
