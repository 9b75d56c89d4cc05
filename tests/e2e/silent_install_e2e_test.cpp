// Whole silent installs: the real TolvaneInstaller.exe as a child process in a fresh machine root,
// against a real gateway and archive server on 127.0.0.1, with real 7z archives whose Setup.exe
// (the demo Setup program) records how it was started and does what setup.json says.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/record_file.h"
#include "platform/registry_store.h"
#include "platform/text_codec.h"
#include "support/install_world/install_world.h"
#include "support/reports.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "test_util.h"

// Drives complete silent runs of the installer process and checks them from outside, through exit
// code, log, registry, files on the machine's drives and received telemetry. The fixture builds a
// temporary machine, a world serving component archives, and a collector for reports. A test adds
// components to the world, adjusts the listing or server behaviour if it needs to, calls
// ServeAnswer, and only then starts the installer. Small readers turn registry values, record
// lines and log text into plain values for comparison. Failure tests check how far the run got as
// well as its exit code.
extern char** environ;

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing_support::ArchiveEntry;
using testing_support::ComponentRecipe;
using testing_support::TempMachine;
namespace reg = platform::registry;

const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";
const std::string kInstallDir = "C:\\Program Files\\Quorvel\\Tolvane";
// The arguments expected in a component setup's own record. They are compared whole and in order,
// and the program path is recorded separately, so it does not belong here.
const std::vector<std::string> kSetupArgs = {
    "--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"};

// Gives nullopt both for a value that cannot be read and for one of another type, so a comparison
// with text also checks the type. The text is cut at the first NUL, because stored strings may
// carry their terminator; without one, find returns npos and substr keeps everything.
std::optional<std::string> RegText(reg::Hive hive, const std::wstring& key,
                                   const std::wstring& name) {
  reg::Value v;
  if (reg::QueryValue(hive, key, name, &v) != 0 || v.type != reg::kRegSz) return std::nullopt;
  std::wstring text = platform::Utf16LeToWide(v.data.data(), v.data.size());
  return platform::WideToUtf8Text(text.substr(0, text.find(L'\0')));
}

std::optional<uint64_t> RegQword(reg::Hive hive, const std::wstring& key,
                                 const std::wstring& name) {
  reg::Value v;
  if (reg::QueryValue(hive, key, name, &v) != 0 || v.type != reg::kRegQword) return std::nullopt;
  uint64_t out = 0;
  // The stored bytes are little-endian, so the loop runs from the last byte down and shifts each
  // into place. For D0 07 00 00 00 00 00 00 the six zeros leave out at 0, then 07 gives 7, and D0
  // gives 7 * 256 + 208 = 2000.
  for (size_t i = v.data.size(); i-- > 0;) out = (out << 8) | v.data[i];
  return out;
}

// Parses one JSON document per line and keeps the file's order, which the tests use as the order
// in which programs ran. A malformed line throws out of json::parse and fails the test. An empty
// result is how the tests see that no setup was started.
std::vector<json> Records(const char* file) {
  std::vector<json> out;
  for (const auto& line : platform::ReadRecordLines(file)) out.push_back(json::parse(line));
  return out;
}

// The installer started in the background, for the tests that kill it.
class Background {
 public:
  // The pointers in args refer to the caller's strings, which need to live only until posix_spawn
  // returns. The list must end in a null pointer, and argv[0] must be a full path because
  // posix_spawn does not search PATH. It reports failure through its return value, and pid_ then
  // becomes -1 so that started() is false.
  explicit Background(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Background() {
    // The test for a positive pid matters: kill with pid -1 would address every process the user
    // may signal. It also keeps a child that was already killed and reaped from being signalled a
    // second time, when its number may belong to another process.
    if (pid_ > 0) Kill();
  }
  // For a started child only. SIGKILL cannot be caught, so the installer gets no chance to flush
  // or tidy up, which is the situation the resume test wants. waitpid then blocks until the child
  // is really gone, so its files no longer change once this returns.
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class SilentInstallTest : public ::testing::Test {
 protected:
  // stall_samples goes into the machine's facts, where StallingInstallTest passes 3 and the other
  // tests leave it at 0. The facts are written before the collector is pointed at the machine.
  // Tests that change facts_ later must repeat both calls in that order before starting the
  // installer.
  explicit SilentInstallTest(int stall_samples = 0)
      : world_({.folder = machine_.scratch() / "world", .setup_program = DEMO_SETUP}) {
    facts_ = world_.MachineFacts(TempMachine::DefaultFacts(), stall_samples);
    machine_.WriteMachineJson(facts_);
    collector_.PointMachine();
  }

  // Turns a Windows path as the installer sees it into the place in the machine root where the
  // test can open it. The conversion result is dereferenced directly, so pass only paths that can
  // be mapped.
  std::filesystem::path Native(const std::string& windows_path) const {
    return *platform::ToNative(platform::Utf8ToWideText(windows_path));
  }

  // The store component as the store's archive is: its programs and key files, and a setup that
  // installs the store into the install folder and records its version.
  static ComponentRecipe Store(const std::string& version = "5.0.1") {
    ComponentRecipe recipe{.name = "TolvaneStore", .type = 1, .version = version};
    recipe.files = {{"TolvaneLauncher.exe", "launcher"},
                    {"Uninstall.exe", "uninstaller"},
                    {"resources/icon/apk.ico", "icon"}};
    const std::string app = "%InstallPath%\\Application\\" + version + "\\";
    // The setup copies itself to TolvaneStore.exe, so the "store" the installer launches at the
    // end is the same recording program. That is why a successful run leaves one more line in
    // setup_runs.jsonl than it has components. With version 5.0.1 the target is
    // %InstallPath%\Application\5.0.1\TolvaneStore.exe.
    recipe.setup = {{"copy_self_to", {app + "TolvaneStore.exe"}},
                    {"files", {{app + "Tolvane.exe", "client"}}},
                    {"registry",
                     {{{"key", "HKLM\\SOFTWARE\\Quorvel\\Tolvane\\Tolvane"},
                       {"name", "Version"},
                       {"data", version}}}}};
    return recipe;
  }

  // Copies the installer onto drive C (its own path is then a Windows path) and runs it
  // silently with `args`.
  std::filesystem::path Program() const {
    const auto folder = platform::MachineRoot() / "drives/C/Users/tester/Downloads";
    const auto path = folder / "TolvaneInstaller.exe";
    // The copy is made once per machine, since a test may start the installer twice, as the kill
    // and resume test does. The root is asked for on each call instead of being kept, so the path
    // follows the machine in use.
    if (!std::filesystem::exists(path)) {
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(INSTALLER, path);
    }
    return path;
  }
  testing_support::ProcessResult Install(std::vector<std::string> args = {}) const {
    // The program and the silent mode go in front of the caller's arguments.
    // Install({"--engine-type=1"}) thus runs the program with --mode=2 and then --engine-type=1.
    // The call returns after the process has ended, so log, registry and records can be read right
    // away.
    args.insert(args.begin(), {Program().string(), "--mode=2"});
    return testing_support::RunProcess(args);
  }

  std::string Log() const {
    return testing_support::ReadFile(
        Native("C:\\Users\\tester\\AppData\\Local\\Temp\\Quorvel\\Tolvane\\tolvane_install.log"));
  }
  // The log's messages (the text after "]: "), in order.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    std::stringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      // Cuts at the first "]: " and skips its three characters, so a later "]: " inside the
      // message survives. Lines without the mark, such as the continuation of a multi-line
      // message, are left out.
      const size_t at = line.find("]: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 3));
    }
    return out;
  }
  // Compares whole messages, not parts of them: "download success" is not satisfied by "download
  // success Image". Messages with changing text need a prefix or substring search over LogMessages
  // instead.
  bool Logged(const std::string& message) const {
    const auto messages = LogMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // The events of the run, without the HTTP monitoring and the machine report that a thread of
  // its own sends at any moment.
  static std::vector<json> Events(size_t count) {
    // The filter is applied before counting, so `count` means the events that remain. Without it
    // the number and mix of reports would depend on the timing of the run.
    return testing_support::WaitForReportsWhere(count, [](const json& r) {
      return r["code"] != "cgi_monitor" && r["code"] != "env_status";
    });
  }
  // Looks through the reports without a filter and without asking for a minimum number, and
  // returns the first with this code. The tests call it after Install has returned, also to show
  // that an event was not sent.
  static std::optional<json> Event(const std::string& code) {
    for (const auto& e :
         testing_support::WaitForReportsWhere(0, [](const json&) { return true; })) {
      if (e["code"] == code) return e;
    }
    return std::nullopt;
  }

  // The placeholder keeps an absent value apart from one that exists but is empty. ExperimentId is
  // expected to be "", which passes only if the value was really written as text.
  std::string Product(const wchar_t* name) const {
    return RegText(reg::Hive::kLocalMachine, kProductKey, name).value_or("<missing>");
  }

  // Declaration order is also construction order: world_ places its folder in machine_.scratch(),
  // so machine_ must come first. Destruction runs the other way, so the world is gone before the
  // machine it lives in.
  TempMachine machine_{TempMachine::DefaultFacts()};
  testing_support::InstallWorld world_;
  json facts_;
  testing_support::TestCollector collector_;  // where the run's events go
};

TEST_F(SilentInstallTest, TwoComponentsAreFetchedExtractedSetUpAndRecorded) {
  // This reference is still read after the second Add below, so Add has to keep earlier components
  // where they are.
  const auto& store = world_.Add(Store());
  ComponentRecipe image{.name = "Image", .type = 3, .version = "2.0"};
  image.files = {{"images/android.img", "image bytes"}};
  image.setup = {{"registry",
                  {{{"key", "HKLM\\SOFTWARE\\Quorvel\\Tolvane\\Image"},
                    {"name", "Version"},
                    {"data", "2.0"}}}}};
  const auto& image_component = world_.Add(image);
  // Comes after the last Add, so that the answer can list both components. The version given here
  // is expected back as the product's Version and as DisplayVersion of the uninstall entry; it is
  // unrelated to the store's own 5.0.1.
  world_.ServeAnswer("3.2.0.1");

  const auto result = Install({"--engine-type=1"});
  ASSERT_EQ(result.exit_code, 0) << Log();

  // Archives kept in the download folder, each extracted into its component folder.
  for (const auto* c : {&store, &image_component}) {
    EXPECT_EQ(
        testing_support::FileMd5(Native("C:\\TolvaneData\\Component\\" + c->recipe.name + ".7z")),
        c->md5);
    EXPECT_TRUE(std::filesystem::exists(
        Native("C:\\TolvaneData\\Component\\" + c->recipe.name + "\\Setup.exe")));
  }
  const auto store_folder = Native("C:\\TolvaneData\\Component\\TolvaneStore");
  EXPECT_EQ(testing_support::ReadFile(store_folder / "TolvaneLauncher.exe"), "launcher");
  EXPECT_EQ(testing_support::ReadFile(store_folder / "resources/icon/apk.ico"), "icon");
  EXPECT_EQ(
      testing_support::ReadFile(Native("C:\\TolvaneData\\Component\\Image\\images\\android.img")),
      "image bytes");
  // What the store's setup installed.
  EXPECT_EQ(testing_support::ReadFile(Native(kInstallDir + "\\Application\\5.0.1\\Tolvane.exe")),
            "client");

  // Each setup ran once, in list order, with the options of a silent install; then the store.
  const auto runs = Records("setup_runs.jsonl");
  // An ASSERT rather than an EXPECT, because the lines below index runs[0] to runs[2] and must not
  // be reached with fewer entries.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["program"], (store_folder / "Setup.exe").string());
  EXPECT_EQ(runs[0]["argv"], json(kSetupArgs));
  EXPECT_EQ(runs[1]["program"], Native("C:\\TolvaneData\\Component\\Image\\Setup.exe").string());
  EXPECT_EQ(runs[1]["argv"], json(kSetupArgs));
  const std::string url =
      "tolvane://client/windowActive?wmx_downloader_channel_id=2000&report_info=&silent=0&"
      "client_type=-1";
  EXPECT_EQ(runs[2]["program"],
            Native(kInstallDir + "\\Application\\5.0.1\\TolvaneStore.exe").string());
  EXPECT_EQ(runs[2]["argv"], json({"--from", "1002", "--pseudo-protocol", url}));

  // The registry records of the install.
  EXPECT_EQ(Product(L"InstallPath"), kInstallDir);
  EXPECT_EQ(Product(L"TolvaneData"), "C:\\TolvaneData");
  EXPECT_EQ(Product(L"Version"), "3.2.0.1");
  EXPECT_EQ(Product(L"ExperimentId"), "");
  EXPECT_EQ(RegQword(reg::Hive::kLocalMachine, kProductKey, L"ClientType"), 1u);
  EXPECT_EQ(RegQword(reg::Hive::kCurrentUser, kProductKey, L"ClientType"), 1u);
  EXPECT_EQ(RegQword(reg::Hive::kLocalMachine, kProductKey, L"OemCounter"), 1u);
  EXPECT_EQ(RegQword(reg::Hive::kLocalMachine, kProductKey, L"ChannelId"), 2000u);
  for (const wchar_t* name : {L"TolvaneAutoStartSwitch", L"AppStoreAutoStartSwitch"}) {
    EXPECT_EQ(RegQword(reg::Hive::kLocalMachine, kProductKey + L"\\Settings\\TolvaneStore", name),
              1u);
  }
  const std::wstring uninstall =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane";
  const std::string uninstaller = kInstallDir + "\\Application\\Uninstall.exe";
  EXPECT_EQ(RegText(reg::Hive::kLocalMachine, uninstall, L"UninstallString"), uninstaller);
  EXPECT_EQ(RegText(reg::Hive::kLocalMachine, uninstall, L"DisplayIcon"), uninstaller);
  EXPECT_EQ(RegText(reg::Hive::kLocalMachine, uninstall, L"DisplayName"), "澜屿匣舟");
  EXPECT_EQ(RegText(reg::Hive::kLocalMachine, uninstall, L"DisplayVersion"), "3.2.0.1");
  EXPECT_TRUE(RegText(reg::Hive::kLocalMachine, uninstall, L"Publisher"));
  const std::string launcher = kInstallDir + "\\Application\\TolvaneLauncher.exe";
  EXPECT_EQ(RegText(reg::Hive::kClassesRoot, L"Tolvane", L"URL Protocol"), launcher);
  EXPECT_EQ(RegText(reg::Hive::kClassesRoot, L"Tolvane\\shell\\open\\command", L""),
            "\"" + launcher + "\" \"%1\"");
  // What the setups recorded themselves.
  EXPECT_EQ(RegText(reg::Hive::kLocalMachine, kProductKey + L"\\Tolvane", L"Version"), "5.0.1");
  EXPECT_EQ(RegText(reg::Hive::kLocalMachine, kProductKey + L"\\Image", L"Version"), "2.0");

  // The store's shortcuts, and the mark that keeps later runs from making the desktop one again.
  const std::string link_name = "澜屿匣舟-畅玩手机软件游戏.lnk";
  const std::string desktop =
      testing_support::ReadFile(Native("C:\\Users\\tester\\Desktop\\" + link_name));
  // The shortcut has a .lnk name but is read here as text with an Exec line, in which the program
  // is a native path. The closing newline in the expected text makes sure that no further argument
  // follows.
  EXPECT_NE(desktop.find("Exec=\"" + Native(launcher).string() +
                         "\" \"--from\" \"2\" \"--launch-proc-name\" \"TolvaneStore.exe\"\n"),
            std::string::npos)
      << desktop;
  EXPECT_TRUE(std::filesystem::exists(
      Native("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\" + link_name)));
  EXPECT_EQ(
      RegQword(reg::Hive::kCurrentUser, kProductKey + L"\\Mark", L"pcwmx.sdk.desktop_link.mark"),
      1u);

  // The log tells the run's steps in order.
  const std::vector<std::string> steps = {
      "request compinfo success",   "start download TolvaneStore",
      "download 1 times, result 0", "download success TolvaneStore",
      "start download Image",       "download success Image",
      "download success",           "set pre registery success",
      "start install TolvaneStore", "extract file success",
      "execute setup success",      "install success TolvaneStore",
      "start install Image",        "install success Image",
      "install comps success",      "set post registery success",
      "install_task exit, success",
  };
  const auto messages = LogMessages();
  auto at = messages.begin();
  for (const auto& step : steps) {
    // Each search starts where the last step was found, so the steps must occur in this order
    // while other messages may lie between them. The position is not moved past a match; that is
    // enough because neighbouring steps differ. After a miss the loop stops, since every later
    // step would fail too.
    at = std::find(at, messages.end(), step);
    EXPECT_NE(at, messages.end()) << "missing or out of order: " << step << "\n" << Log();
    if (at == messages.end()) break;
  }

  // Telemetry.
  const auto events = Events(7);
  EXPECT_EQ(
      testing_support::SortedCodes(events),
      (std::vector<std::string>{"common_action", "common_action", "installer_download_complete",
                                "installer_download_start", "installer_install_complete",
                                "installer_install_start", "installer_launch_store"}));
  using testing_support::FirstReport;
  const json launch = FirstReport(events, "installer_launch_store");
  // A missing report comes back as a null value and has already failed the comparison of codes
  // above. The guard avoids indexing into it, so the remaining checks still run.
  if (!launch.is_null()) {
    EXPECT_EQ(launch["params"]["result"], "1");
    EXPECT_EQ(launch["params"]["protocol"], testing_support::Travelled(url));
  }
  const json installed = FirstReport(events, "installer_install_complete");
  if (!installed.is_null()) {
    EXPECT_EQ(installed["params"]["result"], "0");
  }
}

TEST_F(SilentInstallTest, AnArchiveAlreadyThereWithTheRightMd5IsUsedWithoutARequest) {
  const auto& store = world_.Add(Store());
  // The gateway writes the digest in lower case, the installer computes it in upper case.
  world_.ServeAnswer();
  const auto cached = Native("C:\\TolvaneData\\Component\\TolvaneStore.7z");
  std::filesystem::create_directories(cached.parent_path());
  std::filesystem::copy_file(store.archive, cached);

  ASSERT_EQ(Install().exit_code, 0) << Log();
  // No request at all reached the archive server, so the file was neither fetched nor probed. The
  // matching digest of the copy placed beforehand was enough.
  EXPECT_TRUE(world_.files().Requests().empty());
  std::string upper = store.md5;
  // toupper is defined only for values of unsigned char and EOF, hence the inner cast before the
  // call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Logged("TolvaneStore.7z already download md5 " + upper)) << Log();
  EXPECT_EQ(Records("setup_runs.jsonl").size(), 2u);  // the setup, then the store
}

TEST_F(SilentInstallTest, AnArchiveAlreadyThereWithAnotherMd5IsFetchedAgain) {
  world_.Add(Store());
  world_.ServeAnswer();
  testing_support::WriteFile(Native("C:\\TolvaneData\\Component\\TolvaneStore.7z"), "stale");
  ASSERT_EQ(Install().exit_code, 0) << Log();
  EXPECT_FALSE(world_.files().Requests().empty());
  EXPECT_TRUE(Logged("download success TolvaneStore"));
}

TEST_F(SilentInstallTest, AnArchiveWhoseMd5DiffersEndsTheRunWith7) {
  const auto& store = world_.Add(Store());
  // Only the listed digest is changed; the served archive stays intact and store.md5 still holds
  // its real digest. The transfer therefore succeeds and the run fails at the comparison. The edit
  // must precede ServeAnswer, as in the other tests that change the listing.
  world_.listed()[0]["md5"] = std::string(32, '0');
  world_.ServeAnswer();
  EXPECT_EQ(Install().exit_code, 7);
  std::string upper = store.md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(
      Logged("compare md5 fail, local md5 " + upper + ", expect md5 " + std::string(32, '0')))
      << Log();
  EXPECT_TRUE(Logged("download fail"));
  // The rejected archive stays in the download folder. A later run would compare its digest again
  // before deciding whether to fetch.
  EXPECT_TRUE(std::filesystem::exists(Native("C:\\TolvaneData\\Component\\TolvaneStore.7z")));
  EXPECT_TRUE(Records("setup_runs.jsonl").empty());
  const auto error = Event("qv_error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["params"]["error_code"], "7");
  EXPECT_EQ((*error)["params"]["detail_code_0"], "1");
  EXPECT_EQ((*error)["params"]["error_message"], world_.files().Url(store.path));
  EXPECT_EQ((*error)["params"]["error_message_1"], upper);
  EXPECT_EQ((*error)["params"]["current_component"], "TolvaneStore");
}

TEST_F(SilentInstallTest, AFailingSetupEndsTheRunWith3AndTakesBackTheRunsRecords) {
  ComponentRecipe failing = Store();
  // The setup still does its work and then exits with 7. Two numbers must be kept apart here: 7 is
  // the setup's code, found in the log and in detail_code_0, while the installer itself ends with
  // 3.
  failing.setup["exit_code"] = 7;
  world_.Add(failing);
  ComponentRecipe image{.name = "Image", .type = 3};
  world_.Add(image);
  world_.ServeAnswer();
  // What the machine held before the run, and must hold after it.
  ASSERT_EQ(reg::CreateKey(reg::Hive::kLocalMachine, kProductKey), 0u);
  // Eight little-endian bytes holding 1, the size of a QWORD. The value is written before the run,
  // so its survival shows that the rollback removes single values and not the whole product key.
  const std::vector<uint8_t> mode = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(reg::SetValue(reg::Hive::kLocalMachine, kProductKey, L"StoreWindowWidth",
                          reg::kRegQword, mode.data(), mode.size()),
            0u);

  EXPECT_EQ(Install({"--engine-type=1"}).exit_code, 3);
  EXPECT_TRUE(Logged("execute setup fail, code: 7")) << Log();
  EXPECT_TRUE(Logged("install comps fail"));
  EXPECT_FALSE(Logged("start install Image"));
  // One record means that the failing setup was not tried again, and that neither the second
  // component nor the store was started.
  EXPECT_EQ(Records("setup_runs.jsonl").size(), 1u);
  // The run's own records are gone; what was there before, and the channel, stay.
  EXPECT_EQ(Product(L"InstallPath"), "<missing>");
  EXPECT_EQ(Product(L"TolvaneData"), "<missing>");
  EXPECT_EQ(RegQword(reg::Hive::kLocalMachine, kProductKey, L"StoreWindowWidth"), 1u);
  EXPECT_EQ(RegQword(reg::Hive::kLocalMachine, kProductKey, L"ChannelId"), 2000u);
  EXPECT_TRUE(RegText(reg::Hive::kLocalMachine, kProductKey + L"\\Env", L"svid"));
  // The setup that ran recorded its version before it failed; that stays, as on Windows.
  EXPECT_EQ(RegText(reg::Hive::kLocalMachine, kProductKey + L"\\Tolvane", L"Version"), "5.0.1");
  const auto error = Event("qv_error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["params"]["error_code"], "3");
  EXPECT_EQ((*error)["params"]["detail_code_0"], "7");
  const auto stage = Event("installer_install_complete");
  ASSERT_TRUE(stage);
  EXPECT_EQ((*stage)["params"]["result"], "-1");
}

TEST_F(SilentInstallTest, AnArchiveThatCannotBeExtractedEndsTheRunWith5AfterThreeAttempts) {
  const auto& store = world_.Add(Store());
  testing_support::WriteFile(store.archive, "7z? no: these bytes are no archive");
  world_.files().SetDiskFile(store.path, store.archive.string());
  // Digest and size are taken from the overwritten file, so the download passes its checks and the
  // failure comes from extraction. With the old digest the run would already end with 7.
  world_.listed()[0]["md5"] = testing_support::FileMd5(store.archive);
  world_.listed()[0]["size"] = std::filesystem::file_size(store.archive);
  world_.ServeAnswer();

  EXPECT_EQ(Install().exit_code, 5);
  const auto messages = LogMessages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("extract file fail, error code: 2, ");
                          }),
            3)
      << Log();
  EXPECT_TRUE(Logged("install comps fail"));
  EXPECT_TRUE(Records("setup_runs.jsonl").empty());
}

TEST_F(SilentInstallTest, ArchivesThatReachOutsideTheirFolderAreRefusedWithNothingWritten) {
  const struct {
    const char* what;
    ArchiveEntry entry;
  } cases[] = {
      {"traversal", {"../../../../escaped.txt", ArchiveEntry::Kind::kFile, "escaped"}},
      {"link out", {"escaped", ArchiveEntry::Kind::kSymlink, "", {}, 0777, "../../../../.."}},
  };
  for (const auto& c : cases) {
    // Each case gets its own machine and world, so leftovers of one cannot affect the other.
    // Install and the log readers find the machine through the platform paths, not through
    // machine_.
    TempMachine machine(TempMachine::DefaultFacts());
    testing_support::InstallWorld world(
        {.folder = machine.scratch() / "world", .setup_program = DEMO_SETUP});
    machine.WriteMachineJson(world.MachineFacts(TempMachine::DefaultFacts()));
    ComponentRecipe recipe = Store();
    recipe.extra_entries = {c.entry};
    world.Add(recipe);
    world.ServeAnswer();

    EXPECT_EQ(Install().exit_code, 5) << c.what;
    EXPECT_TRUE(Logged("install comps fail")) << c.what;
    EXPECT_TRUE(Records("setup_runs.jsonl").empty()) << c.what;
    const auto component = Native("C:\\TolvaneData\\Component\\TolvaneStore");
    // Walks the whole machine, since an escaped file could land anywhere in it. The iterator does
    // not follow directory links by default, so a link that was made is reported as an entry and
    // not entered.
    for (const auto& e : std::filesystem::recursive_directory_iterator(machine.dir())) {
      EXPECT_NE(e.path().filename(), "escaped.txt") << c.what << ": " << e.path();
      if (e.is_symlink()) ADD_FAILURE() << c.what << ": a link was made at " << e.path();
    }
    EXPECT_TRUE(std::filesystem::exists(component / "Setup.exe")) << c.what;  // entries before it
  }
}

TEST_F(SilentInstallTest, AStoreWithoutItsKeyFilesEndsTheRunWith9) {
  ComponentRecipe store = Store();
  // The archive itself is valid and its digest is right; only one key file is absent. The run
  // therefore gets through download and extraction and stops before the setup is started.
  store.files.erase("resources/icon/apk.ico");
  world_.Add(store);
  world_.ServeAnswer();
  EXPECT_EQ(Install().exit_code, 9);
  EXPECT_TRUE(
      Logged("file not found, C:\\TolvaneData\\Component\\TolvaneStore\\resources/icon/"
             "apk.ico"))
      << Log();
  EXPECT_TRUE(Records("setup_runs.jsonl").empty());
  const auto error = Event("qv_error");
  ASSERT_TRUE(error);
  // The event carries the bare file name, while the log line above has the full path with the key
  // file's forward slashes kept.
  EXPECT_EQ((*error)["params"]["error_message"], "apk.ico");
}

TEST_F(SilentInstallTest, ARegistryThatRefusesTheInstallFoldersEndsTheRunWith4) {
  world_.Add(Store());
  world_.ServeAnswer();
  // The new facts have to be on disk before the installer starts, and the collector is pointed at
  // the machine again after the rewrite, as in the constructor.
  facts_["registry_readonly"] = {"HKLM\\SOFTWARE\\Quorvel\\Tolvane"};
  machine_.WriteMachineJson(facts_);
  collector_.PointMachine();
  EXPECT_EQ(Install().exit_code, 4);
  EXPECT_TRUE(Logged("set pre registery fail")) << Log();
  EXPECT_TRUE(Records("setup_runs.jsonl").empty());
}

// A registry store that is no database fails the install's registry step at once (no busy wait),
// and the log names the file once rather than on every call.
TEST_F(SilentInstallTest, ADamagedRegistryStoreEndsTheRunWith4AndIsLoggedOnce) {
  world_.Add(Store());
  world_.ServeAnswer();
  const auto store = platform::MachineRoot() / "registry.db";
  std::string noise(8192, '\0');
  // A fixed pattern instead of random bytes keeps the test repeatable. It begins 13, 151, since
  // (7919 + 13) % 251 = 151, and repeats after 251 bytes.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  testing_support::WriteFile(store, noise);

  EXPECT_EQ(Install().exit_code, 4);
  EXPECT_TRUE(Logged("set pre registery fail")) << Log();
  EXPECT_TRUE(Records("setup_runs.jsonl").empty());
  const auto messages = LogMessages();
  EXPECT_EQ(std::count_if(
                messages.begin(), messages.end(),
                [&](const std::string& m) { return m.find(store.string()) != std::string::npos; }),
            1)
      << Log();
  // The damaged file must be left byte for byte as it was, neither repaired nor replaced by a new
  // store.
  EXPECT_EQ(testing_support::ReadFile(store), noise);
}

// A fast stall rule: three zero samples make a stall.
class StallingInstallTest : public SilentInstallTest {
 protected:
  StallingInstallTest() : SilentInstallTest(/*stall_samples=*/3) {}
};

TEST_F(StallingInstallTest, AStalledTransferIsPausedAndResumedThriceThenRestarted) {
  ComponentRecipe store = Store();
  store.filler_bytes = 4 << 20;
  // Storing without compression keeps the filler at its full 4 MiB in the archive. The stall after
  // 16 KiB then falls early in the transfer; well compressed filler could shrink the archive until
  // it fits before that point.
  store.archive_options.compression = "copy";
  file_server::Behaviour stall;
  stall.stall_after_bytes = 16 * 1024;
  const auto& served = world_.Add(store, stall);
  world_.ServeAnswer();
  // Time enough to let the server go on before the attempt after the restart.
  facts_["install_timing"]["transfer_retry_pause_ms"] = 1500;
  machine_.WriteMachineJson(facts_);
  collector_.PointMachine();

  testing_support::ProcessResult result;
  // The installer runs on a second thread because the server has to be changed in the middle of
  // the run. `result` is written there and may be read only after join.
  std::thread run([&] { result = Install(); });
  const bool restarted =
      segdl_test::WaitFor([&] { return Logged("restart segdl"); }, milliseconds(60000));
  // Done even if the wait timed out, so that the installer can finish and join can return. In the
  // expected case it falls into the 1500 ms pause before the second attempt.
  world_.files().SetBehaviour(served.path, {});  // the next attempt gets its data
  run.join();

  // Checked only after the join: a failed ASSERT leaves the function, and destroying a thread that
  // is still joinable ends the whole test program.
  ASSERT_TRUE(restarted) << Log();
  EXPECT_EQ(result.exit_code, 0) << Log();
  const auto messages = LogMessages();
  std::vector<std::string> rule;
  for (const auto& m : messages) {
    // Keeps the stall rule's messages and those that begin with "download ". "start download
    // TolvaneStore" is dropped because the word is not at its start, so the list below can be
    // compared exactly.
    if (m.find("segdl") != std::string::npos || m.starts_with("download ")) rule.push_back(m);
  }
  EXPECT_EQ(rule, (std::vector<std::string>{
                      "resume segdl 1 times", "resume segdl 2 times", "resume segdl 3 times",
                      "restart segdl", "download 1 times, result 12", "download 2 times, result 0",
                      "download success TolvaneStore", "download success"}))
      << Log();
}

TEST_F(SilentInstallTest, ATransferThatFailsEveryAttemptIsFetchedByTheFallback) {
  const auto& store = world_.Add(Store());
  const std::string bytes = testing_support::ReadFile(store.archive);
  // The primary client always meets a server error; the fallback client gets the archive.
  world_.gateway().Handle(
      "/fallback/TolvaneStore.7z",
      testing_support::ByClient(testing_support::Always(testing_support::GatewayReply::Status(503)),
                                testing_support::Always(testing_support::GatewayReply::Ok(
                                    bytes, "application/octet-stream"))));
  // Points the listing at the gateway, which can answer the two clients differently. The listed
  // digest stays valid because the fallback serves the same bytes.
  world_.listed()[0]["url"] = world_.gateway().Url("/fallback/TolvaneStore.7z");
  world_.ServeAnswer();

  ASSERT_EQ(Install().exit_code, 0) << Log();
  const auto messages = LogMessages();
  // Matches only attempts with a nonzero result: "download 3 times, result 12" counts, "download 1
  // times, result 0" does not. regex_match needs the whole message to fit.
  const std::regex failed_attempt(R"(download (\d+) times, result [1-9]\d*)");
  int attempts = 0;
  for (const auto& m : messages) attempts += std::regex_match(m, failed_attempt) ? 1 : 0;
  EXPECT_EQ(attempts, 15) << Log();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("curl download error, code: ");
  }));
  EXPECT_TRUE(Logged("download success TolvaneStore"));
  int fallback = 0;
  for (const auto& r : world_.gateway().Requests("/fallback/TolvaneStore.7z")) {
    fallback += r.FromFallbackClient() ? 1 : 0;
  }
  EXPECT_EQ(fallback, 1);
  EXPECT_FALSE(Event("qv_error"));
}

TEST_F(SilentInstallTest, AnInstallerKilledInALargeDownloadResumesFromTheIndex) {
  ComponentRecipe store = Store();
  store.filler_bytes = 24 << 20;
  store.archive_options.compression = "copy";
  file_server::Behaviour slow;
  // At 131072 bytes per second a single stream would need 192 seconds for the 24 MiB of filler, so
  // the kill lands well before the end.
  slow.throttle_bytes_per_second = 128 << 10;
  const auto& served = world_.Add(store, slow);
  world_.ServeAnswer();

  const auto archive = Native("C:\\TolvaneData\\Component\\TolvaneStore.7z");
  {
    Background first({Program().string(), "--mode=2"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(
        segdl_test::WaitFor([&] { return std::filesystem::exists(archive.string() + ".sdindex"); },
                            milliseconds(30000)));
    // The index exists as soon as the transfer is set up; the extra time lets some bytes arrive
    // and be noted in it. The check for kept > 0 below confirms that there is something to resume.
    std::this_thread::sleep_for(milliseconds(700));
    first.Kill();
  }
  ASSERT_FALSE(std::filesystem::exists(archive));
  const nlohmann::json index = segdl_test::ReadIndexJson(archive.string() + ".sdindex");
  const int64_t kept = segdl_test::IndexedBytes(index);
  ASSERT_GT(kept, 0);

  // Clears the first run's counts, so the requests and bytes examined below belong to the second
  // run alone. The throttle is lifted as well, to let that run finish quickly.
  world_.files().ResetStats();
  world_.files().SetBehaviour(served.path, {});
  ASSERT_EQ(Install().exit_code, 0) << Log();
  // Only what the index lacked is asked for; a transfer whose range is split may still receive
  // some bytes past its new end before it stops, so the byte count is a lower bound.
  EXPECT_GE(world_.files().BodyBytesSent(served.path), static_cast<int64_t>(served.size) - kept);
  for (const auto& request : world_.files().Requests()) {
    if (request.method == "GET" && request.path == served.path) {
      EXPECT_FALSE(segdl_test::AsksForHeldBytes(request.range, index)) << request.range;
    }
  }
  // The digest shows that bytes kept from the killed run and bytes fetched later were joined into
  // the right archive.
  EXPECT_EQ(testing_support::FileMd5(archive), served.md5);
  EXPECT_TRUE(std::filesystem::exists(Native(kInstallDir + "\\Application\\5.0.1\\Tolvane.exe")));
}

}  // namespace
