// The start-up and shut-down of the installer process, and the small steps around them. The
// entry point runs Initialize; on false it runs Shutdown and returns 0. Otherwise it stores the
// machine id (SaveSvid), starts the env-status thread, runs the chosen front end, runs Shutdown
// and returns GlobalConfig's exit code.
//
// The window layer lies above the install engine, so start-up reaches it through the hooks the
// entry point hands to Initialize.
//
// Everything here runs on the main thread except EnvStatusThreadProc, which runs on a detached
// thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace installer {

// What start-up needs of the window layer. Every hook may be empty.
struct StartupHooks {
  // Installs the process-wide crash handler, after the handlers already installed.
  std::function<void()> install_exception_handler;
  // Prepares the window kit: its resource folder (the program's folder with a trailing
  // separator) and the skin archive (null and 0 when the program carries none).
  std::function<void(const std::wstring& resource_folder, const void* skin, size_t skin_size)>
      prepare_window_kit;
  // Shows the small modal message box: box card, source card, title, content, confirm text and
  // cancel text (empty hides the button), with the built-in support group; returns the close code.
  std::function<int(const std::string& box_card, const std::string& source_card,
                    const std::wstring& title, const std::wstring& content,
                    const std::wstring& confirm, const std::wstring& cancel)>
      show_message_box;
  // Shows an existing top-level window of that class normally, without forcing it to the
  // foreground; false when there is none.
  std::function<bool(const std::wstring& window_class)> show_window_of_class;
};

// The ordered start-up: log, product paths, configuration, firewall rule, report parameters,
// self-update, crash handler, window kit, COM, single-instance test, work folder. False when the
// process must end at once (a self-update took over, or another installer runs).
bool Initialize(const StartupHooks& hooks);

// The shut-down: COM, firewall rule, telemetry scheduler (waits for queued reports), log. Runs
// once per process.
void Shutdown();

// Stores the machine id as the REG_SZ value "svid" under the product's Env key, in HKLM and then
// in HKCU; failures are ignored.
void SaveSvid(const std::string& machine_id);

// Reports "env_status" with the virtualisation facts of the machine (no common keys).
void ReportEnvStatus(const std::string& source);
void EnvStatusThreadProc();

// True when another installer holds the single-instance mutex; otherwise this process now holds
// it until it ends. Download-only installers (install-action 1) exclude each other per channel
// ("TolvaneInstaller.exe-<channel>", global only when elevated); every other installer excludes
// every other one machine-wide ("Global\TolvaneInstaller.exe").
bool CreateSingleInstanceMutex(uint64_t channel_id, int install_action, bool elevated);

// Removes the work folder install-resources with everything in it; errors are ignored.
void RemoveInstallResources();

}  // namespace installer
