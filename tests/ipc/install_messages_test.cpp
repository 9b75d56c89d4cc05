// The installer's messages: reading their payloads, handing them to the front end, and the
// stop-download query between two processes.
#include "installer/install_messages.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/logger.h"
#include "installer/global_config.h"
#include "installer/install_notify.h"
#include "installer/store_launch.h"
#include "ipc/ipc_manager.h"
#include "ipc_fixture.h"

namespace {

using installer::InstallCtrl;
using installer::InstallerAppInstallState;
using nlohmann::json;
using namespace std::chrono_literals;

// A front end that records what messages bring it.
class RecordingFrontEnd : public installer::IInstallNotify {
 public:
  // Status notices are ignored, as the tests look only at progress and control requests.
  void OnInstallStatus(const installer::InstallStatus&) override {}
  void OnAppProgress(const InstallerAppInstallState& state) override {
    // Messages can arrive on handler threads while a test waits, so the record is made under the
    // lock that the waiting methods use.
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(state);
    changed_.notify_all();
  }
  void HandleInstallStatus(const installer::InstallStatus&) override {}
  void HandleAppProgress(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ctrls_.push_back(ctrl);
    changed_.notify_all();
  }

  std::vector<InstallCtrl> WaitCtrls(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Running out of time is no error: the list is returned as it stands. Tests therefore check
    // its size, and some ask for one entry more than expected with a short timeout to show that
    // nothing further comes.
    changed_.wait_for(lock, timeout, [&] { return ctrls_.size() >= count; });
    // A copy made under the lock, so the caller can read it while more requests arrive.
    return ctrls_;
  }
  std::vector<InstallerAppInstallState> WaitProgress(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return progress_.size() >= count; });
    return progress_;
  }

 private:
  // Guards both lists. They also share changed_, so a wake-up may concern the other list and each
  // wait checks its own size again.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InstallCtrl> ctrls_;
  std::vector<InstallerAppInstallState> progress_;
};

class InstallMessagesTest : public ipc_test::IpcFixture {
 protected:
  // The front end registers the handlers when it is built, as the configuration says then.
  explicit InstallMessagesTest(int32_t install_action = 0) {
    base::Logger::Instance().Open("tolvane_install", std::ios::app);
    auto& config = installer::GlobalConfig::Instance();
    // The stop query compares its channel with 2000, and the stop request it raises carries app_id
    // and sdk_product, as the stop query test checks.
    config.channel_id = 2000;
    config.app_id = "com.example.app";
    config.sdk_product = "sdk-product";
    config.install_action = install_action;
    front_end_ = std::make_unique<RecordingFrontEnd>();
    installer::AttachFrontEnd(front_end_.get());
  }
  ~InstallMessagesTest() override {
    // Detaching comes first because the installer was given a raw pointer, and front_end_ is
    // destroyed right after this body.
    installer::DetachFrontEnd(front_end_.get());
    base::Logger::Instance().Close();
  }

  static std::string Log() {
    // The log is closed before it is read and then reopened for appending. Earlier lines stay in
    // place, so an offset taken from one result still holds in a later one.
    base::Logger::Instance().Close();
    const std::string text = testing_support::ReadFile(base::Logger::Instance().native_path());
    base::Logger::Instance().Open("tolvane_install", std::ios::app);
    return text;
  }

  // Owned here; AttachFrontEnd and DetachFrontEnd get only the raw pointer.
  std::unique_ptr<RecordingFrontEnd> front_end_;
};

class DownloadOnlyMessagesTest : public InstallMessagesTest {
 protected:
  // The action has to go through the base constructor, since the handlers are registered there;
  // setting it in this body would be too late.
  DownloadOnlyMessagesTest() : InstallMessagesTest(1) {}
};

// Holds just the required keys, with the amounts as strings. Tests copy it and change one key at a
// time.
const json kProgress = json::parse(
    R"({"app_id":"a","state":"s","progress":"10","completed_size":"1","total_size":"2",)"
    R"("download_speed":"0","is_installing_engine":false})");

TEST_F(InstallMessagesTest, AppProgressWithoutItsOptionalKeysKeepsTheirDefaults) {
  const auto state = kProgress.get<InstallerAppInstallState>();
  EXPECT_EQ(state.app_id, "a");
  EXPECT_EQ(state.progress, "10");
  EXPECT_FALSE(state.is_installing_engine);
  EXPECT_EQ(state.app_type, 0);
  EXPECT_EQ(state.engine_name, "");
  json more = kProgress;
  // A floating-point number is accepted for the integer field: 3.0 is read as 3.
  more["app_type"] = 3.0;
  more["engine_name"] = "e";
  EXPECT_EQ(more.get<InstallerAppInstallState>().app_type, 3);
}

TEST_F(InstallMessagesTest, UnreadablePayloadsAreRefused) {
  // Apart from the empty object, each payload is the valid one with a single key changed, so the
  // exception can come only from that key.
  const std::pair<json, const char*> progress[] = {
      {json::object(), "no keys"},
      {[] {
         json j = kProgress;
         j["is_installing_engine"] = 0;
         return j;
       }(),
       "a number is not a boolean"},
      {[] {
         json j = kProgress;
         j["app_type"] = true;
         return j;
       }(),
       "a boolean is not a number"},
      {[] {
         json j = kProgress;
         j["engine_name"] = nullptr;
         return j;
       }(),
       "null engine_name"},
  };
  for (const auto& [payload, why] : progress) {
    EXPECT_THROW(payload.get<InstallerAppInstallState>(), json::exception) << why;
  }
  // Leaving out app_id or source is allowed, but a key that is present must have the right type;
  // null does not count as absent.
  const char* ctrls[] = {R"({"code":2,"app_id":null})", R"({"code":"2"})", R"({"code":true})",
                         R"({})", R"({"code":1,"source":7})"};
  for (const char* text : ctrls) {
    EXPECT_THROW(json::parse(text).get<InstallCtrl>(), json::exception) << text;
  }
}

TEST_F(InstallMessagesTest, ControlRequestReachesTheFrontEnd) {
  EXPECT_TRUE(installer::HandleInstallCtrlPacket(json::parse(R"({"code":1.0})")));
  const auto ctrls = front_end_->WaitCtrls(1);
  ASSERT_EQ(ctrls.size(), 1u);
  EXPECT_EQ(ctrls[0].code, installer::kCtrlPause);
  EXPECT_FALSE(ctrls[0].app_id);
  EXPECT_FALSE(ctrls[0].source);

  // Here the exception does not escape: the packet handler returns false and logs the type it
  // could not read.
  EXPECT_FALSE(installer::HandleInstallCtrlPacket(json::parse(R"({"code":2,"app_id":null})")));
  EXPECT_FALSE(installer::HandleAppProgressPacket(json::parse(R"({"app_id":"a"})")));
  const std::string log = Log();
  EXPECT_NE(log.find("Json parse error, please check InstallCtrl, "), std::string::npos) << log;
  EXPECT_NE(log.find("Json parse error, please check InstallerAppInstallState, "),
            std::string::npos);
  // Waits out the full 100 ms for a second request. Still having one shows that the refused
  // payload was not passed on.
  EXPECT_EQ(front_end_->WaitCtrls(2, 100ms).size(), 1u);
}

TEST_F(InstallMessagesTest, NothingReachesAFrontEndThatIsNotAttached) {
  // The destructor detaches the same front end again, so a repeated detach has to be harmless.
  installer::DetachFrontEnd(front_end_.get());
  EXPECT_FALSE(installer::HandleInstallCtrlPacket(json::parse(R"({"code":1})")));
  EXPECT_TRUE(front_end_->WaitCtrls(1, 50ms).empty());
}

TEST_F(InstallMessagesTest, StopQueryStopsOnlyThisChannelAndIsAnsweredWithNull) {
  // Only the last request matches. The others have a different channel, no channel, no object at
  // all, or the right digits as a string.
  const json requests[] = {json::parse(R"({"channel_id":2001})"), json::object(), nullptr,
                           json::parse(R"({"channel_id":"2000"})"),
                           json::parse(R"({"channel_id":2000})")};
  for (const json& request : requests) {
    // The answer is null whether or not the query matched, so the recorded requests are what tells
    // the cases apart.
    EXPECT_TRUE(installer::AnswerStopDownloadQuery(request).is_null()) << request;
  }
  const auto ctrls = front_end_->WaitCtrls(1);
  ASSERT_EQ(ctrls.size(), 1u) << "only the query of this channel stops";
  EXPECT_EQ(ctrls[0].code, installer::kCtrlStop);
  EXPECT_EQ(ctrls[0].app_id, "com.example.app");
  EXPECT_EQ(ctrls[0].source, "sdk-product");
  // With no channel set the query becomes null rather than an empty object.
  EXPECT_EQ(json(installer::QueryStopDownload{}), nullptr);
  EXPECT_EQ(json(installer::QueryStopDownload{2000}).dump(), R"({"channel_id":2000})");
}

TEST_F(InstallMessagesTest, MessagesFromAnotherProcessReachTheFrontEnd) {
  // The fixture has already registered the handlers, so they are in place before messaging starts
  // to receive.
  ipc::IpcManager::Instance().Init(ipc::ClientType::Installer);
  auto peer = StartPeer();
  peer->Command("init 10001", "ok");
  ASSERT_EQ(peer->Command("send 10008 50002 g 0 {\"code\":2,\"app_id\":\"a\"}", "sent"), "sent 1");
  ASSERT_EQ(peer->Command("send 10008 50001 g 0 " + kProgress.dump(), "sent"), "sent 1");
  // This one is delivered but cannot be read, so the four sends leave two control requests and one
  // progress notice.
  ASSERT_EQ(peer->Command("send 10008 50002 g 0 {\"code\":\"x\"}", "sent"), "sent 1");
  ASSERT_EQ(peer->Command("send 10008 50002 g 0 {\"code\":0}", "sent"), "sent 1");
  const auto ctrls = front_end_->WaitCtrls(2);
  ASSERT_EQ(ctrls.size(), 2u);
  EXPECT_EQ(front_end_->WaitProgress(1).size(), 1u);
  // Handlers may finish in either order, so the sum is compared: stop is 2 and resume is 0, giving
  // 2 both ways.
  EXPECT_EQ(ctrls[0].code + ctrls[1].code, installer::kCtrlStop + installer::kCtrlResume);
}

TEST_F(DownloadOnlyMessagesTest, SecondInstallerStopsTheDownloadOnlyInstallerOfItsChannel) {
  // In this role 50001 is answered as a stop query, whereas the plain installer in the test above
  // takes the same number as progress.
  ipc::IpcManager::Instance().Init(ipc::ClientType::InstallerDownloader);
  auto peer = StartPeer();
  peer->Command("init 10008", "ok");
  EXPECT_EQ(peer->Command("query 10011 50001 5000 g {\"channel_id\":2001}", "query"),
            "query 0 null");
  // Checked before the matching query is sent; afterwards a stop could no longer be traced to one
  // of the two.
  EXPECT_TRUE(front_end_->WaitCtrls(1, 100ms).empty());
  EXPECT_EQ(peer->Command("query 10011 50001 5000 g {\"channel_id\":2000}", "query"),
            "query 0 null");
  const auto ctrls = front_end_->WaitCtrls(1);
  ASSERT_EQ(ctrls.size(), 1u);
  EXPECT_EQ(ctrls[0].code, installer::kCtrlStop);
}

TEST_F(InstallMessagesTest, StopQueryWithNoDownloadOnlyInstallerFindsNobody) {
  ipc::IpcManager::Instance().Init(ipc::ClientType::Installer);
  testing::internal::CaptureStderr();
  // With nobody to receive the query the call returns false, and the send failure shows on stderr.
  EXPECT_FALSE(installer::QueryStopDownloadOf(2000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fail: send, there is no receiver on this connection.\n");
}

// A running store client gets the URL as message 10003; a program of that name that has not
// joined messaging leaves the installer to start a new store with it.
TEST_F(InstallMessagesTest, StoreUrlReachesARunningStoreClient) {
  const auto store_program = machine_.scratch() / "TolvaneStore.exe";
  std::filesystem::create_directories(store_program.parent_path());
  // The peer runs from a copy so that its process bears the store's program name.
  std::filesystem::copy_file(IPC_PEER, store_program);
  auto store = std::make_unique<testing_support::PeerProcess>(
      std::vector<std::string>{store_program.string()});
  // The handler is set up before the peer joins with init, so no message can arrive without one.
  ASSERT_EQ(store->Command("handle 10003", "ok"), "ok handle");

  const std::string url = "tolvane://app/open?pkgname=com.example.app";
  // The process exists but has not joined messaging: the send fails and is logged, and the
  // fallback has nothing to start.
  EXPECT_FALSE(installer::LaunchMarketEx(url)) << "no store component to start";
  EXPECT_NE(Log().find("ipc pseudo protocol fail, protocol_string: " + url), std::string::npos);

  ASSERT_EQ(store->Command("init 10001", "ok"), "ok init");
  // Marks the end of the log so that the last check skips the failure line written above.
  const size_t log_size = Log().size();
  EXPECT_TRUE(installer::LaunchMarketEx(url));
  const auto got = store->WaitLine("got 10003 ", 5s);
  ASSERT_TRUE(got);
  // The line is the prefix "got 10003 " followed by the packet as JSON, so the prefix is cut off
  // before parsing.
  const json packet = json::parse(got->substr(std::string("got 10003 ").size()));
  EXPECT_EQ(packet["from"], 10008);
  EXPECT_EQ(packet["to"], 10001);
  EXPECT_EQ(packet["data"], json({{"content", url}}));
  EXPECT_EQ(Log().find("ipc pseudo protocol fail", log_size), std::string::npos);
}

}  // namespace
