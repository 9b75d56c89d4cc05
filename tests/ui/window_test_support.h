// What the installer-window tests share: a machine whose gateway is a test gateway of the test's
// own (answering the support-group query), the program's skin, the process-wide configuration
// reset to its defaults, pictures to serve, and readers of the events the windows report.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "installer/global_config.h"
#include "installer/install_status.h"
#include "platform/window_kit_driver.h"
#include "report/report_params.h"
#include "support/gateway/test_gateway.h"
#include "support/reports.h"
#include "ui/install_ui.h"
#include "ui/wmx_recall_fetcher.h"
#include "ui_support.h"

namespace ui_testing {

inline constexpr const char* kFetchedGroupNumber = "987654321";

// A PNG picture of the given size in one colour.
inline std::string PngBytes(int width = 8, int height = 8, double red = 0.2) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, red, 0.5, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(surface);
  return out;
}

// The recall service's answer naming one support group.
inline std::string GroupAnswer(const std::string& number) {
  const std::string content =
      nlohmann::json::array({{{"xj_number", std::stoull(number)},
                              {"xj_group_link", "https://qun.messenger.quorvel.example/join?k=w"}}})
          .dump();
  return nlohmann::json{{"queue", {{{"items", {{{"fieldS", {{"content", content}}}}}}}}}}.dump();
}

// Puts back the defaults of everything the windows read or write in the configuration.
inline void ResetWindowConfig() {
  installer::GlobalConfig& config = installer::GlobalConfig::Instance();
  static_cast<installer::InstallConfig&>(config) = installer::InstallConfig{};
  config.install_ui = 0;
  config.exit_code = 0;
  config.agreement_accepted = 0;
  config.desktop_link_chosen = 0;
  config.carousel_images.clear();
  config.install_dir = L"C:\\Program Files\\Quorvel\\Tolvane";
  config.recommended_ssd_drive = 0;
  config.ssd_drive_letters.clear();
}

// The events of `code` whose parameters hold every pair of `match`, once `count` of them have
// been recorded (after 20 seconds, whatever matched).
inline std::vector<nlohmann::json> WaitForEvents(const std::string& code,
                                                 const std::map<std::string, std::string>& match,
                                                 size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<nlohmann::json> found;
  do {
    found.clear();
    for (const auto& e : testing_support::WaitForReports(0)) {
      if (e["code"] != code) continue;
      bool all = true;
      for (const auto& [key, value] : match) all = all && e["params"].value(key, "") == value;
      if (all) found.push_back(e["params"]);
    }
    if (found.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return found;
}

// Posts the statuses to the window from a thread of its own, as the install task does.
inline void PostFromTaskThread(installer::IInstallNotify& window,
                               const std::vector<installer::InstallStatus>& statuses) {
  std::thread([&] {
    for (const auto& status : statuses) window.OnInstallStatus(status);
  }).join();
}

inline installer::InstallStatus Status(int code, std::optional<int> component = std::nullopt,
                                       std::optional<double> percent = std::nullopt) {
  installer::InstallStatus status;
  status.code = code;
  if (component) status.component = static_cast<base::ComponentType>(*component);
  status.percent = percent;
  return status;
}

inline std::wstring Text(platform::WindowImplBase* window, const std::string& control) {
  return window->FindControl(control)->GetText();
}

// Makes the store client installed: its version recorded and its two programs in place, each a
// copy of the demo program, which records every start in <root>/setup_runs.jsonl.
inline void InstallStoreClient(const testing_support::TempMachine& machine) {
  ASSERT_TRUE(base::RegWriteString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvel\\Tolvane\\Tolvane",
                                   L"Version", L"3.2"));
  const auto folder = machine.root() / "drives/C/Program Files/Quorvel/Tolvane/Application/3.2";
  std::filesystem::create_directories(folder);
  for (const char* name : {"TolvaneStore.exe", "Tolvane.exe"}) {
    std::filesystem::copy_file(DEMO_SETUP, folder / name);
  }
}

// The programs the demo program recorded as started, once `count` have (10 seconds at most).
inline std::vector<nlohmann::json> StartedPrograms(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<nlohmann::json> runs;
  while ((runs = Records("setup_runs.jsonl")).size() < count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return runs;
}

// A machine with the test gateway as its gateway host, the program's skin, and the
// configuration at its defaults.
class WindowTest : public ::testing::Test {
 protected:
  explicit WindowTest(nlohmann::json facts = QuietFacts())
      : machine_(gateway_.AddToMachine(std::move(facts))) {
    base::ProductPaths::Instance().Init(L"Tolvane");
    base::Logger::Instance().Open("tolvane_install", std::ios::app);
    param::InitParams();
    UseProgramSkin();
    ResetWindowConfig();
    gateway_.Handle(ui::kRecallPath, testing_support::Always(testing_support::GatewayReply::Ok(
                                         GroupAnswer(kFetchedGroupNumber))));
  }

  // Inside a step: waits until the window holds the fetched group, so that the fetch thread is
  // done with the machine before the test ends.
  static void AwaitGroup(platform::KitDriver& d, const ui::InstallUI& window) {
    EXPECT_TRUE(d.WaitFor([&] { return window.group_cfg_received(); }));
  }

  testing_support::TestGateway gateway_;
  testing_support::TempMachine machine_;
  testing_support::TestCollector collector_;  // where the windows' events go
};

}  // namespace ui_testing
