// The payloads that other processes send the installer: the store's progress of one app
// (message 50001) and the install control request (message 50002).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace installer {

// The store's progress of one app.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;  // a decimal fraction from 0 to 1
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = false;
  std::optional<int32_t> app_type;
  std::optional<std::string> engine_name;
};

enum InstallCtrlCode : int32_t { kCtrlResume = 0, kCtrlPause = 1, kCtrlStop = 2 };

// Pause, resume or stop the install; applies only to the configured app and SDK product.
struct InstallCtrl {
  int32_t code = kCtrlResume;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

}  // namespace installer
