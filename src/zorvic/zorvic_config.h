// ZorvicConfig: the telemetry client's configuration, handed over once by InitSDK.
#pragma once

#include <cstdint>
#include <string>

struct ZorvicConfig {
  std::string app_key;
  int32_t uploader_type = 1;  // 1: TCP
  std::string reserved_str1;  // copied, never read
  std::string reserved_str2;
  std::string reserved_str3;
  bool enable_debug = false;
  std::string db_path;
  bool enable_storage = true;
  int32_t stop_timeout_ms = 1000;  // how long the scheduler's stop waits for queued reports
};
