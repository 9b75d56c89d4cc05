// The steps around the install, in whole runs of TolvaneInstaller.exe against a real gateway and
// archive server on 127.0.0.1: what the configuration store keeps, the install-state notices as
// the SDK process hears them, the store's launch and shortcuts with the marks, the start toast,
// and the self-update that replaces the installer before it starts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "ipc_peer/channel_listener.h"
#include "ipc_peer/peer_process.h"
#include "platform/paths.h"
#include "platform/record_file.h"
#include "platform/registry_store.h"
#include "platform/shell_link.h"
#include "platform/text_codec.h"
#include "support/install_world/install_world.h"
#include "support/reports.h"
#include "support/run_process.h"
#include "support/store_rows.h"
#include "support/temp_machine.h"

namespace {

using nlohmann::json;
using testing_support::ComponentRecipe;
using testing_support::GatewayReply;
using testing_support::TempMachine;
namespace reg = platform::registry;

// Key path without its hive: the tests read the subkeys Mark and Env\Values below it under the
// current user.
const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";
const std::wstring kLauncher =
    L"C:\\Program Files\\Quorvel\\Tolvane\\Application\\TolvaneLauncher.exe";
// The LastLnk value in the registry holds this same name without the .lnk ending, so the two texts
// have to change together.
const std::wstring kLinkName = L"澜屿匣舟-畅玩手机软件游戏.lnk";
// Ends in a backslash, so a file or folder name can be appended directly.
const std::wstring kTemp = L"C:\\Users\\tester\\AppData\\Local\\Temp\\";

// Gives the digest as lower-case hex, 64 characters for SHA-256, which is the form the gateway's
// answer announces.
std::string Sha256OfFile(const std::filesystem::path& path) {
  const std::string bytes = testing_support::ReadFile(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // The buffer has room for the largest digest; length, set by EVP_Digest, limits the loop to the
  // 32 bytes really written.
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3c gives digits[3] and then digits[12], so "3c".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// Holds the machine, the servers and the event collector of one installer run. A test first
// arranges the gateway's answers, then calls Install, which returns when the installer has ended,
// and then reads what the run left behind. Programs the installer started may still be running at
// that point, so their records are awaited and not just read.
class StoreStepsTest : public ::testing::Test {
 protected:
  StoreStepsTest() { Reset(); }

  // A fresh machine and world, for tests that run the installer more than once.
  void Reset(json facts = TempMachine::DefaultFacts()) {
    // Torn down in the reverse order of creation: the world keeps its folder inside the machine's
    // scratch folder, so it has to go before the machine does.
    collector_.reset();
    world_.reset();
    machine_.reset();  // its environment is restored before the next one takes over
    machine_ = std::make_unique<TempMachine>(facts);
    world_ = std::make_unique<testing_support::InstallWorld>(testing_support::InstallWorld::Options{
        .folder = machine_->scratch() / "world", .setup_program = DEMO_SETUP});
    // The machine file can be completed only now, because the world has to exist before it can add
    // its own facts.
    machine_->WriteMachineJson(world_->MachineFacts(facts));
    collector_ = std::make_unique<testing_support::TestCollector>();
    ComponentRecipe store{.name = "TolvaneStore", .type = 1, .version = "5.0.1"};
    store.files = {{"TolvaneLauncher.exe", "launcher"},
                   {"Uninstall.exe", "uninstaller"},
                   {"resources/icon/apk.ico", "icon"}};
    // The setup leaves a copy of itself as the store's program. A store started later is therefore
    // the same demo program and writes its own line to setup_runs.jsonl, which is why a full
    // install counts two runs.
    store.setup = {{"copy_self_to", {"%InstallPath%\\Application\\5.0.1\\TolvaneStore.exe"}},
                   {"registry",
                    {{{"key", "HKLM\\SOFTWARE\\Quorvel\\Tolvane\\Tolvane"},
                      {"name", "Version"},
                      {"data", "5.0.1"}}}}};
    world_->Add(store);
    // This version is the one the cached component list must show after an install.
    world_->ServeAnswer("3.2.0.1");
  }

  static std::filesystem::path Native(const std::wstring& path) {
    // The result is dereferenced unchecked, so the path has to be one that ToNative can map.
    return *platform::ToNative(path);
  }

  testing_support::ProcessResult Install(std::vector<std::string> args) const {
    const auto program = Native(L"C:\\Users\\tester\\Downloads\\TolvaneInstaller.exe");
    std::filesystem::create_directories(program.parent_path());
    // Overwriting lets a test install twice on one machine; without it the second copy would
    // throw.
    std::filesystem::copy_file(INSTALLER, program,
                               std::filesystem::copy_options::overwrite_existing);
    // Program and mode go in front of the caller's options: {"--app-id=x"} becomes the program,
    // --mode=2, --app-id=x.
    args.insert(args.begin(), {program.string(), "--mode=2"});
    return testing_support::RunProcess(args);
  }

  std::string Log() const {
    return testing_support::ReadFile(Native(kTemp + L"Quorvel\\Tolvane\\tolvane_install.log"));
  }
  bool Logged(const std::string& message) const {
    // The text between "]: " and the line end must be the whole message. "self update" alone would
    // not match a line that says "self update, exit...", so an expected message has to be written
    // out in full.
    return Log().find("]: " + message + "\n") != std::string::npos;
  }

  static std::vector<json> Records(const char* file) {
    std::vector<json> out;
    // A line that is not valid JSON makes parse throw, which fails the test.
    for (const auto& line : platform::ReadRecordLines(file)) out.push_back(json::parse(line));
    return out;
  }
  // The setup runs once at least `count` are recorded: programs started without waiting may
  // record theirs after the installer ended.
  static std::vector<json> WaitForRuns(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Gives up after ten seconds without an error of its own. The caller then gets a shorter list,
    // so it must check the size before it indexes.
    while (platform::ReadRecordLines("setup_runs.jsonl").size() < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read afresh and not cut to count, so a surplus run that is already recorded shows up in the
    // caller's size check.
    return Records("setup_runs.jsonl");
  }
  // The events of one code, by their update step: the first reports of a run reach the
  // telemetry client in no particular order.
  static std::vector<json> EventsOf(const std::string& code, size_t count) {
    auto events = testing_support::WaitForReportsWhere(
        count, [&](const json& r) { return r["code"] == code; });
    // Steps are compared as text, which is enough for "0" and "1" but would put "10" before "2".
    // An event without a step counts as "" and comes first; equal steps keep their order of
    // arrival.
    std::stable_sort(events.begin(), events.end(), [](const json& a, const json& b) {
      return a["params"].value("update_step", "") < b["params"].value("update_step", "");
    });
    return events;
  }

  // Declared in the order of creation, so that destruction runs backwards: collector, world,
  // machine, as in Reset.
  std::unique_ptr<TempMachine> machine_;
  std::unique_ptr<testing_support::InstallWorld> world_;
  std::unique_ptr<testing_support::TestCollector> collector_;  // where the run's events go
};

// Where the SDK process hears the notices: each is sent in both namespaces.
struct SdkListeners {
  // Both listeners use one channel name; the flag alone separates the global namespace from the
  // session's.
  testing_support::ChannelListener global{"PcwmxSdk", true};
  testing_support::ChannelListener local{"PcwmxSdk", false};
};

TEST_F(StoreStepsTest, AnSdkInstallKeepsItsRowsMakesTheLinksAndShowsTheStartToast) {
  // The listeners must be open before the installer starts, since the notices are sent while it
  // runs.
  SdkListeners sdk;
  const auto result = Install({"--sdk-product=abc", "--app-id=com.game", "--show-install-tips=1",
                               "--disable-self-update=1"});
  ASSERT_EQ(result.exit_code, 0) << Log();
  // With self-update disabled the gateway is not even asked for the policy.
  EXPECT_TRUE(world_->gateway().Requests("/pc_wmx/pcwmx_get_downloader_policy").empty());

  // The component list, cached for the channel as the store's other programs read it.
  const auto oem = testing_support::OemRows();
  ASSERT_EQ(oem.size(), 1u);
  // The key ends in the channel number, 2000, which this run uses although no option names a
  // channel.
  const json& row = oem.at("oem.channel.client_update_info.2000");
  EXPECT_EQ(row["encrypt"], 0);
  EXPECT_EQ(row["json_data"], "");
  // The value column holds the list as JSON text inside the row, so it takes a second parse.
  const json cached = json::parse(row["value"].get<std::string>());
  EXPECT_EQ(cached["version"], "3.2.0.1");
  EXPECT_EQ(cached["components"][0]["name"], "TolvaneStore");
  EXPECT_EQ(cached["components"][0]["md5"], world_->components()[0]->md5);

  // The latest install state of the app.
  const auto states = testing_support::InstallStateRows();
  // One row per app: later states replace earlier ones, so only the last, "Installed", is left.
  ASSERT_EQ(states.size(), 1u);
  // Compared as text, which also fixes the types: percent is an empty string, not a number. The
  // keys stand in alphabetical order because the json type sorts them.
  EXPECT_EQ(states.at("com.game").dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,)"
            R"("gameType":0,"installing_market":true,"notify_source":2,"percent":"",)"
            R"("pkgname":"com.game","recommend_id":"","source":"abc","status":"Installed",)"
            R"("totalLength":""})");

  // Every state change reached the SDK process twice with the same notice, first in the "Global"
  // namespace, then in the session's, in the order of the install.
  sdk.global.Settle();
  sdk.local.Settle();
  const auto global = sdk.global.Packets();
  const auto local = sdk.local.Packets();
  // The loop below indexes both lists with the size of one, so they have to be equally long.
  ASSERT_EQ(global.size(), local.size());
  std::vector<std::string> statuses;
  for (size_t i = 0; i < global.size(); ++i) {
    for (const json* packet : {&global[i], &local[i]}) {
      EXPECT_EQ((*packet)["from"], 10008);
      EXPECT_EQ((*packet)["to"], 20001);
      EXPECT_EQ((*packet)["msg_id"], 80001);
    }
    EXPECT_EQ(global[i]["data"], local[i]["data"]);
    const json& notice = global[i]["data"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : notice.items()) keys.push_back(key);
    // The exact key set is required, so an added field fails as well as a lost one.
    EXPECT_EQ(keys, (std::vector<std::string>{"actualPkgname", "completedLength", "downloadSpeed",
                                              "engineProgress", "gameType", "installing_market",
                                              "notify_source", "percent", "pkgname", "recommend_id",
                                              "source", "status", "totalLength"}))
        << notice;
    EXPECT_EQ(notice["pkgname"], "com.game");
    EXPECT_EQ(notice["source"], "abc");
    // Successive "active" notices are folded into one, because their number depends on how the
    // download goes: INIT, active, active, complete becomes INIT, active, complete. A repeat of
    // another status is kept and fails the comparison.
    if (notice["status"] != "active" || statuses.empty() || statuses.back() != "active") {
      statuses.push_back(notice["status"]);
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"INIT", "active", "complete", "BeginInstall",
                                                "Installing", "Installed"}));

  // The start toast.
  const auto toasts = Records("toasts.jsonl");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["app_id"], "澜屿匣舟安装器");
  EXPECT_EQ(toasts[0]["app_name"], "澜屿匣舟安装器");
  EXPECT_EQ(toasts[0]["title"], "澜屿匣舟开始下载");
  EXPECT_EQ(toasts[0]["body"], "澜屿匣舟将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(toasts[0]["duration"], "long");

  // Both links start the store's launcher, each with its own source number.
  const struct {
    std::wstring folder;
    const wchar_t* from;
  } links[] = {{L"C:\\Users\\tester\\Desktop\\", L"2"},
               {L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\", L"4"}};
  for (const auto& l : links) {
    platform::ShellLink link;
    ASSERT_EQ(link.Load(l.folder + kLinkName), platform::S_OK)
        << platform::WideToUtf8Text(l.folder);
    EXPECT_EQ(link.path(), kLauncher);
    // The quotes and the trailing space belong to the stored arguments. The desktop link holds
    // --from "2" --launch-proc-name "TolvaneStore.exe" and one space after it.
    EXPECT_EQ(link.arguments(),
              L"--from \"" + std::wstring(l.from) + L"\" --launch-proc-name \"TolvaneStore.exe\" ");
    EXPECT_EQ(link.description(), L"");
    EXPECT_EQ(link.icon(), L"");
  }
  // The mark that keeps later runs from making the desktop link again, and its name.
  reg::Value mark;
  ASSERT_EQ(reg::QueryValue(reg::Hive::kCurrentUser, kProductKey + L"\\Mark",
                            L"pcwmx.sdk.desktop_link.mark", &mark),
            0u);
  // Eight bytes, lowest first: the number 1 as a 64-bit value.
  EXPECT_EQ(mark.data, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  reg::Value last;
  ASSERT_EQ(
      reg::QueryValue(reg::Hive::kCurrentUser, kProductKey + L"\\Env\\Values", L"LastLnk", &last),
      0u);
  // The stored data includes its terminating null character, so the expected string needs one too.
  EXPECT_EQ(platform::Utf16LeToWide(last.data.data(), last.data.size()),
            std::wstring(L"澜屿匣舟-畅玩手机软件游戏") + L'\0');
}

TEST_F(StoreStepsTest, ARunningStoreGetsItsUrlAsAMessageElseANewStoreGetsItOnItsCommandLine) {
  // Both halves of the test expect this same text, whichever way it reaches the store.
  const std::string url =
      "tolvane://client/windowActive?wmx_downloader_channel_id=2000&report_info=&silent=1&"
      "client_type=-1";
  const std::string store_program =
      Native(L"C:\\Program Files\\Quorvel\\Tolvane\\Application\\5.0.1\\TolvaneStore.exe").string();

  // No store runs: a new one starts with the URL, silently unless the pull-up type is 1.
  ASSERT_EQ(Install({"--pullup-type=2", "--disable-self-update=1"}).exit_code, 0) << Log();
  // Two runs: the component's setup is runs[0], the store it installed is runs[1].
  auto runs = WaitForRuns(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["program"], store_program);
  // --silent takes a value like the other options, here an empty one, so an empty argument closes
  // the list.
  EXPECT_EQ(runs[1]["argv"], json({"--from", "1002", "--pseudo-protocol", url, "--silent", ""}));

  // A store client runs (a messaging peer under the store's program name): it gets the URL as
  // message 10003, and no second store is started.
  Reset();
  // Outside the install folder, so its path differs from store_program, which must not be started
  // here.
  const auto running_store = Native(L"C:\\Users\\tester\\Store\\TolvaneStore.exe");
  std::filesystem::create_directories(running_store.parent_path());
  std::filesystem::copy_file(IPC_PEER, running_store);
  testing_support::PeerProcess store({running_store.string()});
  // The peer takes the id 10001 and registers for message 10003 before the installer starts, so
  // that the message finds a receiver.
  ASSERT_EQ(store.Command("init 10001", "ok"), "ok init");
  ASSERT_EQ(store.Command("handle 10003", "ok"), "ok handle");
  ASSERT_EQ(Install({"--pullup-type=2", "--disable-self-update=1"}).exit_code, 0) << Log();
  const auto got = store.WaitLine("got 10003 ", std::chrono::seconds(10));
  ASSERT_TRUE(got) << Log();
  // The peer prints the prefix and then the packet as JSON on the same line.
  const json packet = json::parse(got->substr(std::string("got 10003 ").size()));
  EXPECT_EQ(packet["from"], 10008);
  EXPECT_EQ(packet["to"], 10001);
  EXPECT_EQ(packet["data"], json({{"content", url}}));
  EXPECT_EQ(packet["handle_self_ipc"], true);
  runs = WaitForRuns(1);
  // Only the setup ran; a second store would have added another line.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0]["program"], store_program);
  EXPECT_FALSE(Logged("ipc pseudo protocol fail, protocol_string: " + url));
}

TEST_F(StoreStepsTest, OnASystemWithoutToastsTheStartToastIsOnlyLogged) {
  json facts = TempMachine::DefaultFacts();
  // 6.1.7601 is Windows 7 with Service Pack 1, which has no toast notifications.
  facts["os_version"] = "6.1.7601";
  Reset(facts);
  // The exit code stays 0: a toast that can't be shown does not fail the install.
  ASSERT_EQ(Install({"--show-install-tips=1", "--disable-self-update=1"}).exit_code, 0) << Log();
  EXPECT_TRUE(Logged("WinToast::initialize fail")) << Log();
  EXPECT_TRUE(Records("toasts.jsonl").empty());
}

TEST_F(StoreStepsTest, ASelfUpdateDownloadsChecksAndStartsTheNewInstaller) {
  // The demo setup plays the new installer, so starting it leaves a line in setup_runs.jsonl with
  // its path and arguments.
  world_->files().SetDiskFile("/TolvaneInstaller_new.exe", DEMO_SETUP);
  const json answer = {{"msg", "SUCCESS"},
                       {"data",
                        {{"need_update", true},
                         {"policy_id", 1},
                         {"supply_id", 2},
                         {"download_url", world_->files().Url("/TolvaneInstaller_new.exe")},
                         {"sha256", Sha256OfFile(DEMO_SETUP)}}}};
  world_->gateway().Handle("/pc_wmx/pcwmx_get_downloader_policy",
                           testing_support::Always(GatewayReply::Ok(answer.dump())));

  // No --disable-self-update here, so the installer asks for the policy first.
  ASSERT_EQ(Install({"--app-id=com.game"}).exit_code, 0) << Log();
  EXPECT_TRUE(Logged("self update, exit...")) << Log();
  // Nothing was installed: the new installer took over at once.
  EXPECT_TRUE(world_->gateway().Requests("/v3/pcwmx_client_update").empty());

  const auto requests = world_->gateway().Requests("/pc_wmx/pcwmx_get_downloader_policy");
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["version"], "1.0.0.0");
  EXPECT_TRUE(body["env_info"].is_object());
  EXPECT_TRUE(body["report_data"].is_string());

  // The new installer ran from the temporary folder with self-update disabled, and only that.
  const auto runs = WaitForRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  const std::filesystem::path program = runs[0]["program"].get<std::string>();
  EXPECT_EQ(program.parent_path(), Native(kTemp));
  // The number runs from 0 to 9999 without leading zeros: tolvane_installer_0.exe and
  // tolvane_installer_9999.exe match, tolvane_installer_007.exe and tolvane_installer_10000.exe do
  // not.
  EXPECT_TRUE(std::regex_match(program.filename().string(),
                               std::regex(R"(tolvane_installer_(0|[1-9]\d{0,3})\.exe)")))
      << program;
  // Without this option the new installer would ask for the policy itself and could be sent to
  // update again.
  EXPECT_EQ(runs[0]["argv"], json({"--disable-self-update", "1"}));
  struct stat st;
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask drops the file type bits; 0700 lets only the owner read, write and run the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto steps = EventsOf("installer_update", 2);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["params"]["update_step"], "0");
  EXPECT_EQ(steps[0]["params"]["result"], "1");
  EXPECT_EQ(steps[1]["params"]["update_step"], "1");
  EXPECT_EQ(steps[1]["params"]["result"], "1");
}

TEST_F(StoreStepsTest, ANewInstallerThatFailsItsCheckIsNeverStartedAndTheInstallGoesOn) {
  const struct {
    const char* what;
    // No value leaves the field out of the answer, an empty one stands for the file's true digest,
    // and other text is sent as it is. The 64 letters "a" have the right length, so it is the
    // comparison that refuses them.
    std::optional<std::string> sha256;
    int status;
    const char* logged;
  } cases[] = {
      {"another digest", std::string(64, 'a'), 200,
       "self update file refused, its sha256 is not the announced one"},
      {"no digest", std::nullopt, 200,
       "self update file refused, its sha256 is not the announced one"},
      {"not found", "", 404, "http download fail, error_code: 0, http_code: 404"},
  };
  for (const auto& c : cases) {
    // A fresh machine for each case; otherwise the log, runs and events of the case before would
    // count here too.
    Reset();
    world_->files().SetDiskFile("/TolvaneInstaller_new.exe", DEMO_SETUP);
    // The number 1 here and true in the test above both lead to a download attempt.
    json data = {{"need_update", 1},
                 {"policy_id", 1},
                 {"supply_id", 2},
                 {"download_url", world_->files().Url(c.status == 200 ? "/TolvaneInstaller_new.exe"
                                                                      : "/missing.exe")}};
    if (c.sha256) data["sha256"] = c.sha256->empty() ? Sha256OfFile(DEMO_SETUP) : *c.sha256;
    // Has to follow Reset, which replaces the gateway together with the world.
    world_->gateway().Handle(
        "/pc_wmx/pcwmx_get_downloader_policy",
        testing_support::Always(GatewayReply::Ok(json{{"msg", "SUCCESS"}, {"data", data}}.dump())));

    ASSERT_EQ(Install({}).exit_code, 0) << c.what << "\n" << Log();
    EXPECT_TRUE(Logged(c.logged)) << c.what << "\n" << Log();
    EXPECT_FALSE(Logged("self update, exit...")) << c.what;
    // The run went on: its setup, then the store; no program from the temporary folder.
    const auto runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u) << c.what;
    for (const auto& run : runs) {
      EXPECT_EQ(run["program"].get<std::string>().find("tolvane_installer_"), std::string::npos)
          << c.what;
    }
    // Looks at files, not runs: a refused download must not stay behind in the temporary folder
    // either.
    for (const auto& entry : std::filesystem::directory_iterator(Native(kTemp))) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("tolvane_installer_"))
          << c.what << ": " << entry.path();
    }
    const auto steps = EventsOf("installer_update", 2);
    ASSERT_EQ(steps.size(), 2u) << c.what;
    EXPECT_EQ(steps[1]["params"]["update_step"], "1");
    // Step 1 carries the outcome: "1" when the new installer was started, "0" in these cases.
    EXPECT_EQ(steps[1]["params"]["result"], "0");
  }
}

}  // namespace
