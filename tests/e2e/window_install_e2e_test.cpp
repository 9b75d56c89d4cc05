// Whole window installs: the real TolvaneInstaller.exe with its default front end on an X server
// of the test's own (Xvfb), against the gateway and the archive server of tests/support, clicked
// as a user clicks (xdotool at the controls' places) until the install ends. Screenshots of the
// start card, of the download and of an error go to the test's folder (kept with
// TOLVANE_KEEP_TEST_DIRS) under screenshots/.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/machine.h"
#include "platform/record_file.h"
#include "platform/resources.h"
#include "platform/window_kit.h"
#include "support/install_world/install_world.h"
#include "support/reports.h"
#include "support/run_process.h"
#include "support/temp_machine.h"

// Last: the X headers define macros (None, Bool) that would clash with the ones above.
#include "support/xvfb.h"

namespace {

using nlohmann::json;
using testing_support::ComponentRecipe;
using testing_support::TempMachine;
using namespace std::chrono_literals;

std::vector<json> Records(const char* file) {
  std::vector<json> out;
  for (const auto& line : platform::ReadRecordLines(file)) out.push_back(json::parse(line));
  return out;
}

// A layout of the program's skin laid out off-screen, for the places of its controls.
class Layout : public platform::WindowImplBase {
 public:
  explicit Layout(std::wstring file, int width, int height) : file_(std::move(file)) {
    Create(0, L"layout", 0, 0, platform::kDefaultPosition, platform::kDefaultPosition, width,
           height);
  }
  std::wstring GetWindowClassName() const override { return L"layout"; }
  std::wstring GetSkinFile() override { return file_; }

  // The centre of the named control, in client coordinates.
  std::pair<int, int> Centre(const std::string& name) {
    HitTest(0, 0);  // lays the window out
    const platform::KitRect& r = FindControl(name)->GetPos();
    return {r.left + r.width() / 2, r.top + r.height() / 2};
  }

 private:
  std::wstring file_;
};

class WindowInstallTest : public ::testing::Test {
 protected:
  WindowInstallTest()
      : world_({.folder = machine_.scratch() / "world", .setup_program = DEMO_SETUP}) {
    json facts = world_.MachineFacts(TempMachine::DefaultFacts());
    facts["desktop_opener"] = "";
    machine_.WriteMachineJson(facts);
    collector_.PointMachine();
    uint32_t error = 0;
    const platform::ResourceHandle skin = platform::FindResource(102, L"ZIPRES", &error);
    platform::WindowKit::SetResourceZip(platform::LoadResource(skin),
                                        platform::SizeofResource(skin));
    // Laid out before DISPLAY names the server, so that this process's kit stays off-screen.
    main_layout_ = std::make_unique<Layout>(L"tolvan_install_ui.xml", 664, 480);
    box_layout_ = std::make_unique<Layout>(L"tolvan_install_messagebox.xml", 464, 220);
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    display_ = XOpenDisplay(xvfb_.display().c_str());
    std::filesystem::create_directories(shots());
  }
  ~WindowInstallTest() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (display_) XCloseDisplay(display_);
  }

  std::filesystem::path shots() const { return machine_.dir() / "screenshots"; }

  // The store's archive: its setup installs the store client, as the real one does.
  static ComponentRecipe Store() {
    ComponentRecipe recipe{.name = "TolvaneStore", .type = 1, .version = "5.0.1"};
    recipe.files = {{"TolvaneLauncher.exe", "launcher"},
                    {"Uninstall.exe", "uninstaller"},
                    {"resources/icon/apk.ico", "icon"}};
    const std::string app = "%InstallPath%\\Application\\5.0.1\\";
    recipe.setup = {{"copy_self_to", {app + "TolvaneStore.exe"}},
                    {"files", {{app + "Tolvane.exe", "client"}}},
                    {"registry",
                     {{{"key", "HKLM\\SOFTWARE\\Quorvel\\Tolvane\\Tolvane"},
                       {"name", "Version"},
                       {"data", "5.0.1"}}}}};
    return recipe;
  }

  // Starts the installer from drive C with no option: the default front end.
  void StartInstaller() {
    const auto folder = platform::MachineRoot() / "drives/C/Users/tester/Downloads";
    std::filesystem::create_directories(folder);
    const std::string program = (folder / "TolvaneInstaller.exe").string();
    std::filesystem::copy_file(INSTALLER, program);
    pid_ = fork();
    if (pid_ == 0) {
      // The installer ends with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }

  // Waits for the installer to end; its exit code, or -1 when it had not ended after `limit`.
  int WaitForExit(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // The installer's top-level window of that class, once it is on show (10 seconds at most).
  Window AwaitWindow(const std::string& class_name) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      XSync(display_, False);
      if (Window w = testing_support::FindWindowOfClass(display_, class_name)) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable) {
          std::this_thread::sleep_for(200ms);  // drawn by now
          return w;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  // A left click at a point of the window, through the X server's input as a user's mouse.
  void ClickAt(Window window, std::pair<int, int> at) {
    const auto result = testing_support::RunProcess(
        {"/usr/bin/xdotool", "mousemove", "--window", std::to_string(window),
         std::to_string(at.first), std::to_string(at.second), "click", "1"});
    ASSERT_EQ(result.exit_code, 0) << result.errors;
    std::this_thread::sleep_for(200ms);  // handled and drawn by now
  }

  void Screenshot(Window window, const std::string& name) {
    cairo_surface_t* picture = testing_support::GrabWindow(display_, window);
    ASSERT_TRUE(picture) << name;
    cairo_surface_write_to_png(picture, (shots() / (name + ".png")).c_str());
    cairo_surface_destroy(picture);
  }

  TempMachine machine_;
  testing_support::InstallWorld world_;
  testing_support::TestCollector collector_;  // where the run's events go
  std::unique_ptr<Layout> main_layout_;
  std::unique_ptr<Layout> box_layout_;
  testing_support::Xvfb xvfb_;
  Display* display_ = nullptr;
  pid_t pid_ = -1;
};

TEST_F(WindowInstallTest, AUserAgreesInstallsAndWatchesTheDownloadUntilTheStoreOpens) {
  ComponentRecipe store = Store();
  store.filler_bytes = 3 << 20;
  // About three seconds of download, so that it can be seen under way.
  world_.Add(store, {.throttle_bytes_per_second = 1 << 20});
  world_.ServeAnswer();
  ASSERT_TRUE(display_) << "Xvfb did not start";
  StartInstaller();

  const Window window = AwaitWindow("tolvane_install");
  ASSERT_TRUE(window);
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display_, window, &hint));
  EXPECT_STREQ(hint.res_name, "tolvane_install");
  EXPECT_STREQ(hint.res_class, "tolvane_install");
  XFree(hint.res_name);
  XFree(hint.res_class);
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display_, window, &attrs));
  EXPECT_EQ(attrs.width, 664);
  EXPECT_EQ(attrs.height, 480);
  EXPECT_EQ(attrs.x, (1024 - 664) / 2);
  EXPECT_EQ(attrs.y, (768 - 480) / 2);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  EXPECT_EQ(focus, window);
  Screenshot(window, "start_card");

  Layout& layout = *main_layout_;
  // The install button waits for the agreement: a click on it now does nothing.
  ClickAt(window, layout.Centre("install_btn"));
  EXPECT_TRUE(world_.files().Requests().empty());
  ClickAt(window, layout.Centre("authorize_option"));
  ClickAt(window, layout.Centre("install_btn"));

  // Under way: the archive is partly sent.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const int64_t whole = static_cast<int64_t>(world_.components()[0]->size);
  while (world_.files().BodyBytesSent(world_.components()[0]->path) < whole / 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(600ms);  // a progress notice has reached the window
  Screenshot(window, "downloading");
  EXPECT_LT(world_.files().BodyBytesSent(world_.components()[0]->path), whole);

  EXPECT_EQ(WaitForExit(), 0);
  // The store was opened on its window, and its shortcuts made.
  bool store_opened = false;
  for (const auto& run : Records("setup_runs.jsonl")) {
    store_opened =
        store_opened || run.dump().find("tolvane://client/windowActive") != std::string::npos;
  }
  EXPECT_TRUE(store_opened);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::is_empty(machine_.root() / "drives/C/Users/tester/Desktop", ec));
  EXPECT_FALSE(ec);
  std::map<std::string, int> clicks;
  for (const auto& e : testing_support::WaitForReports(0)) {
    if (e["code"] == "qv_clck") ++clicks[e["params"]["element_id"].get<std::string>()];
  }
  EXPECT_EQ(clicks["authorize_option"], 1);
  EXPECT_EQ(clicks["install_btn"], 1);
  EXPECT_EQ(clicks["complete_btn"], 1);
}

TEST_F(WindowInstallTest, AFailedDownloadShowsTheNetworkErrorAndTheUserCloses) {
  world_.Add(Store(), {.fail_first_requests = 1000});
  world_.ServeAnswer();
  ASSERT_TRUE(display_) << "Xvfb did not start";
  StartInstaller();
  const Window window = AwaitWindow("tolvane_install");
  ASSERT_TRUE(window);
  Layout& layout = *main_layout_;
  ClickAt(window, layout.Centre("authorize_option"));
  ClickAt(window, layout.Centre("install_btn"));

  // The download fails on every try; the window stays with the error.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto reported = [] {
    for (const auto& e : testing_support::WaitForReports(0)) {
      if (e["code"] == "qv_error") return true;
    }
    return false;
  };
  while (!reported() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(reported());
  std::this_thread::sleep_for(300ms);  // drawn by now
  Screenshot(window, "error");
  EXPECT_EQ(WaitForExit(0s), -1) << "the window must wait for the user";

  // The close button is back: it asks, and confirming ends the installer with the error.
  ClickAt(window, layout.Centre("close_btn"));
  const Window box = AwaitWindow("tolvane_install_messagebox");
  ASSERT_TRUE(box);
  Screenshot(box, "quit_box");
  ClickAt(box, box_layout_->Centre("confirm_btn"));
  EXPECT_EQ(WaitForExit(), 2);
  const auto boxes = Records("message_boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["box_card"], "quit_install_card");
  EXPECT_EQ(boxes[0]["source_card"], "installing_card");
}

}  // namespace
