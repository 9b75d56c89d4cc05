// GlobalConfig: the one process-wide configuration record, read by every subsystem. It holds
// the install configuration (InstallConfig: the JSON text behind the installer's trailer or
// passed with --from-source), the values of the 21 long command-line options, the chosen
// folders, the install-config text itself, the process exit code with the details of the last
// failure, and a few values that the windows and the install task set while they run.
//
// The process-wide instance is built during static initialisation, where it defines the options
// and parses the process's command line once; Init (called once by the start-up) fills the rest.
// Precedence: defaults, then the JSON keys present, then the options given; the folders come
// from the drive choice alone, and --download-directory replaces only download_dir.
//
// Threads: Init runs on the main thread before any other thread reads the record. Afterwards the
// windows (UI thread) and the install task (task thread) write the fields they own without a
// lock. The failure fields may be written by an install task that outlived its exit wait while
// another thread reports them, so they are atomics and SharedText.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/install_config.h"
#include "installer/shared_text.h"
#include "platform/option_parser.h"
#include "report/report_context.h"

namespace installer {

// One image of the main window's carousel.
struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::wstring local_path;
};

class GlobalConfig : public InstallConfig {
 public:
  // The process-wide instance (built during static initialisation from the process's own
  // argument vector).
  static GlobalConfig& Instance();

  // Defines the options and parses `argv` (program first) once; parse errors are ignored.
  explicit GlobalConfig(const std::vector<std::string>& argv);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Fills the record, in this order: install-config text, folders (InitPaths), options, the
  // pseudo-protocol rid value; logs the version and, unless the client is installed, writes the
  // HKLM values ChannelId (low 32 bits of channel_id) and InstallSource. Nothing here fails.
  void Init();

  // Fills the two install-config texts from the trailer of the program's own file (or of
  // `trailer_file` when set); leaves them empty and logs the reason on any failure.
  void ReadInstallConfig();
  // Picks the install-config source (--from-source, else the trailer), parses it over fresh
  // defaults, builds carousel_images and cuts the client_pseudo_protocol value out of the text.
  // A parse or type error keeps every default and logs "parse install json failed: {} raw: {}".
  void InitInstallConfig();
  // Copies the options given into their fields.
  void ParseCmd();
  // pseudo_protocol_rid := query key "rid" of client_pseudo_protocol.
  void ParsePseudoProtocolRid();

  // Whether the store client is installed; computed once per instance.
  bool IsClientInstalled();
  // app_id is set, is not an install-SDK id, and app_pullup_type is not 2.
  bool ShouldPullUpApp() const;
  // source_trace is exactly "PcwmxSdk".
  bool IsPcSdkSource() const;

  // What the installer's events read from this record now.
  report::ReportContext MakeReportContext();

  // The option kit with the parsed command line.
  const platform::OptionParser& command_line() const { return command_line_; }

  // Option fields.
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;

  // Failure fields: the process exit code (InstallExitCode) and the details of the last failure.
  std::atomic<int32_t> exit_code{0};
  std::atomic<int32_t> detail_code_0{0};
  std::atomic<int32_t> detail_code_1{0};
  std::atomic<int32_t> detail_code_2{0};
  std::atomic<int32_t> detail_code_3{0};
  SharedText error_message;
  SharedText error_message_1;
  SharedText error_message_2;
  SharedText current_component;  // the component being downloaded or installed

  // Folder fields (the drive choice; the windows may change install_dir later).
  wchar_t recommended_ssd_drive = 0;  // 0: none
  std::vector<wchar_t> ssd_drive_letters;
  std::wstring download_dir;
  std::wstring install_dir;
  std::wstring data_dir;

  // Set while running.
  uint8_t agreement_accepted = 0;
  std::vector<CarouselImage> carousel_images;
  uint8_t desktop_link_chosen = 0;

  // Remaining option fields.
  std::string sdk_product;
  int32_t install_ui = 0;  // 1: the SDK window
  int32_t engine_type = 0;
  int32_t install_action = 0;  // 0 download and install, 1 download only, 2 install only
  std::string exp_id;

  // The install-config text as read, with the pseudo-protocol value cut out, and its copy for the
  // self-update request and the from_source report parameter.
  std::string install_config_json;
  std::string install_config_json_copy;

  std::string pseudo_protocol_rid;
  std::atomic<int64_t> install_duration{0};    // 100-nanosecond units
  std::atomic<int64_t> install_start_time{0};  // system clock, 100-nanosecond units

  // Tests point the trailer reader at another file; empty means the program's own file.
  std::filesystem::path trailer_file;

 private:
  platform::OptionParser command_line_;
  std::once_flag client_installed_once_;
  bool client_installed_ = false;
};

}  // namespace installer
