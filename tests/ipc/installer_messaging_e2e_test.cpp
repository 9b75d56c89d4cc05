// The real TolvaneInstaller.exe in messaging: another process pauses, resumes and stops a running
// silent install; malformed messages, damaged slots and a sender killed in the middle of a message
// leave it running; its statistics end up in the registry.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/registry.h"
#include "base/text.h"
#include "ipc/shm/shm_channel.h"
#include "ipc_fixture.h"
#include "ipc_peer/channel_listener.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text_codec.h"
#include "support/install_world/install_world.h"

namespace {

using nlohmann::json;
using testing_support::ChannelListener;
using testing_support::PeerProcess;
using namespace std::chrono_literals;

constexpr int kExitDownloadStopped = 102;

class InstallerMessagingTest : public ipc_test::IpcFixture {
 protected:
  InstallerMessagingTest()
      : world_({.folder = machine_.scratch() / "world", .setup_program = DEMO_SETUP}) {
    machine_.WriteMachineJson(world_.MachineFacts(testing_support::TempMachine::DefaultFacts()));
    // One component whose download lasts long enough to be paused and resumed: 8 MiB at
    // 512 KiB per second.
    testing_support::ComponentRecipe store{.name = "TolvaneStore", .type = 1};
    store.files = {{"TolvaneLauncher.exe", "launcher"},
                   {"Uninstall.exe", "uninstaller"},
                   {"resources/icon/apk.ico", "icon"}};
    store.filler_bytes = 8 << 20;
    store.archive_options.compression = "copy";
    file_server::Behaviour slow;
    slow.throttle_bytes_per_second = 512 * 1024;
    world_.Add(store, slow);
    world_.ServeAnswer();
  }

  // Starts the installer silently from drive C, as a user would have saved it.
  std::unique_ptr<PeerProcess> StartInstaller(const std::vector<std::string>& options = {}) {
    const auto folder = platform::MachineRoot() / "drives/C/Users/tester/Downloads";
    std::filesystem::create_directories(folder);
    const auto program = folder / "TolvaneInstaller.exe";
    if (!std::filesystem::exists(program)) std::filesystem::copy_file(INSTALLER, program);
    std::vector<std::string> argv = {program.string(), "--mode=2"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<PeerProcess>(argv);
  }

  // Waits for an install-state notice with that status.
  bool WaitForNotice(const std::string& status, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& p : sdk_.Packets()) {
        if (p.value("msg_id", 0) == 80001 && p["data"].value("status", "") == status) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The progress notices so far.
  size_t ProgressNotices() {
    size_t count = 0;
    for (const auto& p : sdk_.Packets()) {
      count += p.value("msg_id", 0) == 80001 && p["data"].value("status", "") == "active";
    }
    return count;
  }

  // Whether the download reports no progress for a while (it reports every 500 ms while it runs).
  bool DownloadStandsStill() {
    const size_t before = ProgressNotices();
    std::this_thread::sleep_for(1500ms);
    return ProgressNotices() == before;
  }

  std::string Log() const {
    return testing_support::ReadFile(*platform::ToNative(
        L"C:\\Users\\tester\\AppData\\Local\\Temp\\Quorvel\\Tolvane\\tolvane_install.log"));
  }

  testing_support::InstallWorld world_;
  ChannelListener sdk_{"PcwmxSdk", true};
  ChannelListener local_sdk_{"PcwmxSdk", false};
};

TEST_F(InstallerMessagingTest, AnotherProcessPausesResumesAndStopsARunningInstall) {
  auto installer = StartInstaller();
  ASSERT_TRUE(WaitForNotice("active")) << Log();
  auto store = StartPeer();
  ASSERT_EQ(store->Command("init 10001", "ok"), "ok init");

  ASSERT_EQ(store->Command(R"(send 10008 50002 g 0 {"code":1})", "sent"), "sent 1");
  ASSERT_TRUE(WaitForNotice("paused", 10s));
  EXPECT_TRUE(DownloadStandsStill()) << "the download went on while paused";

  ASSERT_EQ(store->Command(R"(send 10008 50002 g 0 {"code":0})", "sent"), "sent 1");
  EXPECT_FALSE(DownloadStandsStill()) << "the download did not resume";

  // A request for another app changes nothing; one for this install stops it.
  ASSERT_EQ(store->Command(R"(send 10008 50002 g 0 {"code":2,"app_id":"other"})", "sent"),
            "sent 1");
  ASSERT_EQ(store->Command(R"(send 10008 50002 g 0 {"code":2})", "sent"), "sent 1");
  EXPECT_EQ(installer->CloseAndWait(20s), kExitDownloadStopped) << Log();
  EXPECT_TRUE(WaitForNotice("removed", 5s));
  const std::string log = Log();
  for (const char* line : {"[user-ctrl] pause", "[user-ctrl] resume", "[user-ctrl] stop"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // What messaging counted, kept for the next run.
  const std::wstring key = L"SOFTWARE\\Quorvel\\Tolvane";
  const json sent = json::parse(base::WideToUtf8(
      base::RegReadString(base::HKEY_CURRENT_USER, key, L"ipc_send_analysis", L"[]")));
  const json received = json::parse(base::WideToUtf8(
      base::RegReadString(base::HKEY_CURRENT_USER, key, L"ipc_recv_analysis", L"[]")));
  bool notices_counted = false, controls_counted = false;
  for (const auto& entry : sent) {
    notices_counted |= entry[0] == json{{"from", 10008}, {"msg_id", 80001}, {"to", 20001}} &&
                       entry[1]["success"].get<int>() > 0;
  }
  for (const auto& entry : received) {
    controls_counted |= entry[0] == json{{"from", 10001}, {"msg_id", 50002}, {"to", 10008}} &&
                        entry[1]["total"] == 4;
  }
  EXPECT_TRUE(notices_counted) << sent;
  EXPECT_TRUE(controls_counted) << received;
}

TEST_F(InstallerMessagingTest, BadMessagesAndADyingSenderLeaveTheInstallerAnswering) {
  auto installer = StartInstaller();
  ASSERT_TRUE(WaitForNotice("active")) << Log();

  // Texts that are no packets, packets whose payloads cannot be read, and slots that lie.
  ipc::shm::ShmChannel channel;
  channel.open("Installer", true);
  channel.connect(false);
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const std::string texts[] = {
      "not json at all",
      R"({"from":10001,"to":10008,"data":{}})",
      deep,
      R"({"from":10001,"to":10008,"msg_id":50002,"data":{"code":"stop"}})",
      R"({"from":10001,"to":10008,"msg_id":50002,"data":{"code":2,"app_id":null}})",
      R"({"from":10001,"to":10008,"msg_id":50001,"data":{"app_id":1}})",
      R"({"from":10001,"to":10008,"msg_id":9999,"data":{"query_id":"x"},"response_channel":"r"})",
  };
  for (const std::string& text : texts) {
    uint64_t timeout = 1000;
    ASSERT_TRUE(ipc::shm::send(timeout, &channel, text.c_str(), text.size() + 1));
  }
  auto peer = StartPeer();
  for (const char* slot : {"7 1 1073741824 0 00", "7 2 100 1 63000000", "7 3 -500 0 00"}) {
    ASSERT_EQ(peer->Command(std::string("raw-slot Installer g ") + slot, "slot"), "slot 1");
  }
  peer->Write("raw-fragments Installer g 5000 3 20 die");  // killed after 20 of 79 fragments
  EXPECT_EQ(peer->CloseAndWait(10s), 128 + 9);

  EXPECT_FALSE(DownloadStandsStill()) << "the install stopped working";
  auto store = StartPeer();
  store->Command("init 10001", "ok");
  ASSERT_EQ(store->Command(R"(send 10008 50002 g 0 {"code":2})", "sent"), "sent 1");
  EXPECT_EQ(installer->CloseAndWait(20s), kExitDownloadStopped) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Json parse error, please check InstallCtrl, "), std::string::npos) << log;
  EXPECT_NE(log.find("Json parse error, please check InstallerAppInstallState, "),
            std::string::npos);
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos);
}

TEST_F(InstallerMessagingTest,
       InstallerForAnotherProductStopsTheDownloadOnlyInstallerOfItsChannel) {
  auto downloader = StartInstaller({"--install-action=1"});
  ASSERT_TRUE(WaitForNotice("active")) << Log();
  // An installer started for another product asks the download-only one of its channel to stop
  // before it downloads itself.
  auto second = StartInstaller({"--sdk-product=other-sdk"});
  EXPECT_EQ(downloader->CloseAndWait(30s), kExitDownloadStopped) << Log();
  second->Kill();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos) << Log();
}

}  // namespace
