// ReportContext: what the installer's own events take from the process-wide configuration (the
// common keys, the page, and the exit code with the details of the last failure). The report
// layer lies below the install engine that owns the configuration, so the engine installs a
// source of this record when its configuration is built; tests install their own. Without a
// source the record holds the configuration's defaults.
//
// Thread-safe: the source is called on the reporting thread and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace report {

struct ReportContext {
  std::string app_id;
  int32_t app_type = 0;
  uint64_t channel_id = 2000;
  uint64_t build_id = 0;
  std::string version = "1.0.0.0";
  std::string from_source;  // the install-config text, with the pseudo-protocol value cut out
  bool client_installed = false;
  std::string exp_id;
  std::string sdk_product;
  int32_t engine_type = 0;
  int32_t install_ui = 0;

  // What the "setup" keys of the windows' exposures stand for.
  int32_t agreement_accepted = 0;
  int32_t create_start_menu_link = 1;
  int32_t create_desktop_link = 1;
  int32_t auto_start_market = 1;

  int32_t exit_code = 0;
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;
  int64_t install_duration = 0;  // 100-nanosecond units
};

using ReportContextSource = std::function<ReportContext()>;

// Installs the source (an empty function removes it).
void SetReportContextSource(ReportContextSource source);

// The record as the source gives it now.
ReportContext CurrentReportContext();

}  // namespace report
