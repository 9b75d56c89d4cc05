// InstallConfig: the install configuration, a JSON object appended to the installer's own file
// (or passed with the option from-source). Every field starts at its default; the reader replaces
// the fields whose keys are present.
//
// A plain record; the reader is stateless and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace installer {

struct InstallConfig {
  uint64_t channel_id = 2000;
  uint64_t build_id = 0;
  std::string source_trace;
  std::string version = "1.0.0.0";
  int32_t client_type = -1;
  std::string tolvane_main_version = "1.0.0.0";
  int32_t app_type = 0;
  std::string app_id;
  std::string display_name;
  int32_t auto_start_market = 1;
  int32_t create_desktop_link = 1;
  int32_t create_start_menu_link = 1;
  int32_t show_tray_icon = 1;
  int32_t auto_authorize = 0;  // no JSON key; only the option auto-authorize sets it
  std::string client_pseudo_protocol;
  std::vector<std::string> carousel_image_url;
  int32_t install_mode = 0;  // 2: silent; 1: the main window starts at once; 0: waits for the user
  int32_t pullup_type = 1;   // not 0: open the store after a silent install
  int32_t app_pullup_type = 0;  // 2: no app-specific store URL
  int32_t install_priority = 0;
};

// Raised by ReadInstallConfigJson for a present key whose value has the wrong type or does not
// fit the field.
class InstallConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh InstallConfig with the keys of `json` read over the defaults. A value that is not an
// object contributes nothing. Throws InstallConfigError when a present key holds null, a value of
// another type, or a number the field cannot hold (negative or too large; fractions are cut).
// The four link and start switches also take booleans.
InstallConfig ReadInstallConfigJson(const nlohmann::json& json);

}  // namespace installer
