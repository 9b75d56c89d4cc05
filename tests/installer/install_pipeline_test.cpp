// The install pipeline in this process against a real gateway, archive server and 7z archives:
// what the front end, the other processes and telemetry are told, the component filter, stop
// and pause from another thread, SDK-mode install-only runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/registry.h"
#include "installer/install_exit_code.h"
#include "pipeline_fixture.h"
#include "platform/paths.h"
#include "support/store_rows.h"

namespace installer {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The variable exists for its initializer, which registers the environment before the tests start;
// GoogleTest then owns the object.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new PipelineLogEnvironment);

// Works on its own copy and drops every occurrence of the code. Tests use it for the downloading
// status, whose presence depends on how long a transfer lasts.
std::vector<int32_t> Without(std::vector<int32_t> codes, int32_t code) {
  codes.erase(std::remove(codes.begin(), codes.end(), code), codes.end());
  return codes;
}

// Polls every 10 milliseconds and returns false once the limit has passed. The condition is tested
// before the clock, so it is evaluated at least once, and the steady clock keeps changes of the
// system time from altering the wait.
template <typename Predicate>
bool WaitUntil(Predicate done, milliseconds limit = milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST_F(PipelineTest, AFullRunTellsTheFrontEndTheOtherProcessesAndTelemetry) {
  config().engine_type = 1;  // the store with the virtualization component and the image
  const auto& store = AddComponent("TolvaneStore", 1);
  AddComponent("Image", 3);
  auto front_end = MakeFrontEnd();
  front_end->Exec();

  EXPECT_EQ(config().exit_code, 0);
  // Statuses 2 and 4 stay inside the pipeline; 3 comes only when a transfer lasts long enough.
  EXPECT_EQ(Without(front_end->codes(), kStatusDownloading),
            (std::vector<int32_t>{kStatusStarted, kStatusInstallBegin, kStatusInstalling,
                                  kStatusInstalling, kStatusInstalled, kStatusFinished}));
  // With two components the percentage moves in steps of one half: 1 of 2 gives 50 and 2 of 2
  // gives 100, each with the count 2.
  std::vector<std::pair<double, uint64_t>> installing;
  for (const auto& s : front_end->seen()) {
    if (s.code == kStatusInstalling) installing.push_back({*s.percent, *s.count});
  }
  EXPECT_EQ(installing, (std::vector<std::pair<double, uint64_t>>{{50, 2}, {100, 2}}));

  EXPECT_EQ(NoticeStatuses(),
            (std::vector<std::string>{"INIT", "active", "complete", "BeginInstall", "Installing",
                                      "Installing", "Installed"}));
  const auto notices = Notices();
  // Notices() lists each notice as a Global entry followed by its Local copy, so the loop advances
  // by two and expects both copies to carry the same data.
  for (size_t i = 0; i + 1 < notices.size(); i += 2) {
    EXPECT_EQ(notices[i]["namespace"], "Global");
    EXPECT_EQ(notices[i + 1]["namespace"], "Local");
    EXPECT_EQ(notices[i]["data"], notices[i + 1]["data"]);
    EXPECT_EQ(notices[i]["from"], 10008);
    EXPECT_EQ(notices[i]["to"], 20001);
  }
  // A notice takes two entries, so pair 1 starts at index 2, after the INIT pair at 0 and 1.
  const json& done = notices[2 * 1]["data"];  // the closing "active" notice of the downloads
  // The lengths cover the whole run, both archives added together, and travel as decimal text
  // rather than as numbers.
  const std::string total = std::to_string(store.size + world_.components()[1]->size);
  EXPECT_EQ(done["percent"], "100.000000");
  EXPECT_EQ(done["completedLength"], total);
  EXPECT_EQ(done["totalLength"], total);
  // The JSON library keeps object keys sorted, so the expected text lists them alphabetically.
  // Comparing the dump pins the value types and the full set of keys, not just selected fields.
  EXPECT_EQ(notices[0]["data"].dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,)"
            R"("gameType":0,"installing_market":true,"notify_source":2,"percent":"","pkgname":"",)"
            R"("recommend_id":"","source":"","status":"INIT","totalLength":""})");
  // The latest stored state of the package.
  const auto stored = testing_support::InstallStateRows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at("")["status"], "Installed");

  const auto events = Events(7);
  // The codes are compared in sorted order, so this checks which events were sent and how often,
  // not when they arrived.
  EXPECT_EQ(
      testing_support::SortedCodes(events),
      (std::vector<std::string>{"common_action", "common_action", "installer_download_complete",
                                "installer_download_start", "installer_install_complete",
                                "installer_install_start", "installer_launch_store"}));
  using testing_support::FirstReport;
  EXPECT_EQ(FirstReport(events, "installer_download_complete")["params"]["result"], "0");
  EXPECT_EQ(FirstReport(events, "installer_install_complete")["params"]["error_code"], "0");
  size_t completes = 0;
  // Adds 1 for an event whose state is "complete"; the empty default covers events that have no
  // state.
  for (const auto& e : events) completes += e["params"].value("state", "") == "complete";
  EXPECT_EQ(completes, 1u);
}

// Components of types 1 to 6 are offered and the requested paths show which survive the filter.
// Engine type 1 keeps types 1, 2 and 3, and engine type 2 keeps 1 and 4. With engine type 0,
// client type 4 also keeps 1 and 4, while -1 leaves type 1 alone. A full install keeps all six.
TEST_F(PipelineTest, TheComponentListKeepsWhatTheEngineAndClientTypeNeed) {
  config().install_action = 1;  // download only: the requested archives show what was kept
  for (int type = 1; type <= 6; ++type) AddComponent("C" + std::to_string(type), type);
  const struct {
    bool full_install;
    int32_t engine_type;
    int32_t client_type;
    std::vector<std::string> fetched;
  } cases[] = {
      {false, 1, 0, {"/C1.7z", "/C2.7z", "/C3.7z"}},
      {false, 2, 0, {"/C1.7z", "/C4.7z"}},
      {false, 0, 4, {"/C1.7z", "/C4.7z"}},
      {false, 0, -1, {"/C1.7z"}},
      {true, 0, -1, {"/C1.7z", "/C2.7z", "/C3.7z", "/C4.7z", "/C5.7z", "/C6.7z"}},
  };
  for (const auto& c : cases) {
    config().full_install = c.full_install;
    config().engine_type = c.engine_type;
    config().client_type = c.client_type;
    // The cases share one machine, so the downloads and the server's request records are cleared
    // to make each case fetch its archives afresh and be judged on its own requests.
    std::filesystem::remove_all(*platform::ToNative(config().download_dir));
    world_.files().ResetStats();
    auto front_end = MakeFrontEnd();
    front_end->Exec();
    EXPECT_EQ(config().exit_code, 0);
    std::vector<std::string> fetched;
    for (const auto& r : world_.files().Requests()) {
      // One archive can take several requests, so a path is kept at its first appearance: C1, C1,
      // C2 becomes C1, C2. The comparison therefore also checks the order in which the archives
      // are first requested.
      if (std::find(fetched.begin(), fetched.end(), r.path) == fetched.end()) {
        fetched.push_back(r.path);
      }
    }
    EXPECT_EQ(fetched, c.fetched) << c.engine_type << " " << c.client_type;
  }
}

TEST_F(PipelineTest, AStopFromAnotherThreadDuringATransferEndsTheRunAsRemoved) {
  file_server::Behaviour slow;
  // 8 MiB at 64 KiB per second is 128 seconds of transfer, which leaves ample time for the stop to
  // arrive in the middle.
  slow.throttle_bytes_per_second = 64 * 1024;
  const auto& store = AddComponent("TolvaneStore", 1, slow, 8 << 20);
  auto front_end = MakeFrontEnd();
  std::thread exec([&] { front_end->Exec(); });
  // Waiting for body bytes makes sure the stop meets a running transfer, not the stage before it.
  ASSERT_TRUE(WaitUntil([&] { return world_.files().BodyBytesSent(store.path) > 0; }));

  std::thread([&] {
    front_end->OnUserInstallCtrl({kCtrlStop, std::nullopt, std::nullopt});
  }).join();
  exec.join();
  EXPECT_EQ(Without(front_end->codes(), kStatusDownloading),
            (std::vector<int32_t>{kStatusStarted, kStatusRemoved}));
  EXPECT_EQ(config().exit_code, kExitDownloadStopped);
  const std::string log = LogSinceStart("[user-ctrl] stop");
  EXPECT_NE(log.find("]: download 1 times, result 12\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("winhttp"), std::string::npos);  // no fallback after a stop
  // The last notice pair may still be on its way on a busy machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Gives an empty text while there are no notices, because back() must not be called on an empty
  // vector.
  const auto last_status = [&] {
    const auto statuses = NoticeStatuses();
    return statuses.empty() ? std::string() : statuses.back();
  };
  while (last_status() != "removed" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(last_status(), "removed");
  const auto archive = *platform::ToNative(config().download_dir + L"\\TolvaneStore.7z");
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_TRUE(std::filesystem::exists(archive.string() + ".sdindex"));  // kept for a resume
  const auto events = Events(4);
  ASSERT_GE(events.size(), 4u);
  using testing_support::FirstReport;
  EXPECT_EQ(FirstReport(events, "installer_download_complete")["params"]["result"], "-2");
  EXPECT_EQ(FirstReport(events, "qv_error")["params"]["error_code"], "102");
}

// Samples of zero speed while the user holds the install paused are no stall.
class PausedPipelineTest : public PipelineTest {
 protected:
  // The sample count has to go through the constructor, because the base class writes it into the
  // machine's facts while it is being built; a test body would come too late.
  PausedPipelineTest() : PipelineTest(/*stall_samples=*/3) {}
};

TEST_F(PausedPipelineTest, AUserPauseHoldsTheTransferUntilResumeAndTheStallRuleWaits) {
  file_server::Behaviour slow;
  // 3 MiB at 512 KiB per second takes about six seconds, long enough to pause midway yet short
  // enough to finish after the resume.
  slow.throttle_bytes_per_second = 512 * 1024;
  const auto& store = AddComponent("TolvaneStore", 1, slow, 3 << 20);
  auto front_end = MakeFrontEnd();
  std::thread exec([&] { front_end->Exec(); });
  ASSERT_TRUE(WaitUntil([&] { return world_.files().BodyBytesSent(store.path) > 0; }));
  std::thread([&] {
    front_end->OnUserInstallCtrl({kCtrlPause, std::nullopt, std::nullopt});
  }).join();
  ASSERT_TRUE(WaitUntil([&] { return NoticeStatuses().back() == "paused"; }));
  const size_t notices_when_paused = Notices().size();
  // Long enough for three stalls of three zero samples each.
  std::this_thread::sleep_for(milliseconds(5000));
  EXPECT_EQ(Notices().size(), notices_when_paused);  // no progress while paused
  std::thread([&] {
    front_end->OnUserInstallCtrl({kCtrlResume, std::nullopt, std::nullopt});
  }).join();
  exec.join();

  EXPECT_EQ(config().exit_code, 0);
  const std::string log = LogSinceStart();
  // Neither kind of stall recovery may appear in the log, and the single download attempt below
  // shows that the paused transfer itself was carried to its end.
  EXPECT_EQ(log.find("resume segdl"), std::string::npos) << log;
  EXPECT_EQ(log.find("restart segdl"), std::string::npos);
  EXPECT_NE(log.find("]: download 1 times, result 0\n"), std::string::npos);
  const auto statuses = NoticeStatuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "paused"), 1);
}

TEST_F(PipelineTest, APauseBeforeTheFirstTransferHoldsItUntilResume) {
  AddComponent("TolvaneStore", 1);
  auto front_end = MakeFrontEnd();
  front_end->install()->Pause();
  std::thread exec([&] { front_end->Exec(); });
  // Called for its wait, up to 10 seconds, until the component list has been fetched; the run has
  // then reached the point where the pause should hold it.
  LogSinceStart("request compinfo success");
  // Gives a transfer that ignored the pause time to show up in the server's requests.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(world_.files().Requests().empty());
  front_end->install()->Resume();
  exec.join();
  EXPECT_EQ(config().exit_code, 0);
  EXPECT_EQ(front_end->codes().back(), kStatusFinished);
}

TEST_F(PipelineTest, AnInstallOnlyRunInSdkModeTakesTheListFromTheOemTable) {
  config().sdk_product = "abc";
  AddComponent("TolvaneStore", 1);
  const std::string key = "oem.channel.client_update_info.2000";
  // Reads the table afresh on each call and reduces its rows to name and value, so the same lambda
  // shows the state before and after the install-only run.
  auto oem_rows = [] {
    json rows = json::object();
    for (const auto& [k, row] : testing_support::OemRows()) rows[k] = row["value"];
    return rows;
  };

  config().install_action = 1;  // fetches the list and the archive, and caches the list
  MakeFrontEnd()->Exec();
  ASSERT_EQ(config().exit_code, 0);
  ASSERT_TRUE(oem_rows().contains(key));
  // The stored value is itself JSON text, so it is parsed a second time to reach the component
  // list.
  EXPECT_EQ(json::parse(oem_rows()[key].get<std::string>())["components"][0]["name"],
            "TolvaneStore");

  config().install_action = 2;  // installs from the cached list, then drops it
  auto front_end = MakeFrontEnd();
  front_end->Exec();
  EXPECT_EQ(config().exit_code, 0);
  EXPECT_EQ(front_end->codes().back(), kStatusFinished);
  EXPECT_FALSE(oem_rows().contains(key));
  // One gateway request over both runs proves that the second took its list from the table.
  EXPECT_EQ(world_.gateway().Requests("/v3/pcwmx_client_update").size(), 1u);

  // Without an SDK product an install-only run has no list: a failure, with an exit code.
  config().sdk_product.clear();
  auto third = MakeFrontEnd();
  third->Exec();
  EXPECT_EQ(third->codes().back(), kStatusError);
  EXPECT_EQ(config().exit_code, kExitClientUpdateAnswerUnusable);
  EXPECT_NE(LogSinceStart("request compinfo fail").find("]: request compinfo fail\n"),
            std::string::npos);
}

// A download-only run first leaves a valid archive and a cached list; the archive is then altered,
// and the install-only run must reject it.
TEST_F(PipelineTest, AnInstallOnlyRunChecksTheArchiveItFinds) {
  config().sdk_product = "abc";
  const auto& store = AddComponent("TolvaneStore", 1);
  config().install_action = 1;
  MakeFrontEnd()->Exec();
  ASSERT_EQ(config().exit_code, 0);

  // The archive another program left is not the one the list names.
  const auto archive = *platform::ToNative(config().download_dir + L"\\TolvaneStore.7z");
  std::string bytes = testing_support::ReadFile(archive);
  // Flipping one bit in the middle keeps the file size the same, so a size comparison could not
  // notice the change but the MD5 does.
  bytes[bytes.size() / 2] ^= 1;
  testing_support::WriteFile(archive, bytes);
  config().install_action = 2;
  auto front_end = MakeFrontEnd();
  front_end->Exec();
  EXPECT_EQ(front_end->codes().back(), kStatusError);
  EXPECT_EQ(config().exit_code, kExitMd5Mismatch);
  EXPECT_NE(LogSinceStart("compare md5 fail").find("expect md5 " + store.md5), std::string::npos);
  // The component's folder must not exist, which shows that the mismatch stops the run before
  // anything is unpacked there.
  EXPECT_FALSE(std::filesystem::exists(
      *platform::ToNative(config().data_dir + L"\\Component\\TolvaneStore")));
}

// The only component offered is of type 5, which the default configuration filters out. An empty
// result ends with the same exit code as an install-only run that has no list.
TEST_F(PipelineTest, AListThatFiltersDownToNothingFailsWithAnExitCode) {
  AddComponent("CloudGaming", 5);
  auto front_end = MakeFrontEnd();
  front_end->Exec();
  EXPECT_EQ(front_end->codes().back(), kStatusError);
  EXPECT_EQ(config().exit_code, kExitClientUpdateAnswerUnusable);
  EXPECT_TRUE(world_.files().Requests().empty());
  const std::string log = LogSinceStart("request compinfo fail");
  // The order shows that the list itself was downloaded and that the failure came afterwards. If
  // the success line were absent, find would return npos, the largest value, and the check would
  // fail too.
  EXPECT_LT(log.find("]: download success\n"), log.find("]: request compinfo fail\n"));
}

}  // namespace

}  // namespace installer
