// The telemetry client in whole processes: the real TolvaneInstaller.exe and a small peer
// program, started in a fresh machine root, uploading to the real collector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "platform/registry_store.h"
#include "support/reports.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "zorvic_test_support.h"

extern char** environ;

namespace {

using nlohmann::json;
using testing_support::ParamsInclude;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempMachine;
using testing_support::TestCollector;
using Clock = std::chrono::steady_clock;

std::filesystem::path Root() { return std::getenv("TOLVANE_MACHINE_ROOT"); }

// A program copied onto drive C, so that its own path is a Windows-form path.
std::filesystem::path OnDriveC(const char* program, const char* name) {
  const auto folder = Root() / "drives/C/Users/tester/Downloads";
  std::filesystem::create_directories(folder);
  const auto path = folder / name;
  if (!std::filesystem::exists(path)) std::filesystem::copy_file(program, path);
  return path;
}

std::filesystem::path Installer() { return OnDriveC(INSTALLER, "TolvaneInstaller.exe"); }
std::filesystem::path Peer() { return OnDriveC(ZORVIC_PEER, "zorvic_peer"); }

// The client's request store in the machine, wherever the configuration put it.
std::optional<std::filesystem::path> Store() {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Root() / "drives")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("zv_", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == "_0e.db") {
      return entry.path();
    }
  }
  return std::nullopt;
}

// The store's rows; none while the store is not there or not yet made.
std::vector<zorvic_test::Row> StoredRows() {
  const auto store = Store();
  try {
    return store ? zorvic_test::Rows(store->string()) : std::vector<zorvic_test::Row>{};
  } catch (const SQLite::Exception&) {
    return {};
  }
}

std::set<std::string> StoredLogIds() {
  std::set<std::string> ids;
  for (const auto& row : StoredRows()) ids.insert(json::parse(row.content).value("log_id", ""));
  return ids;
}

std::string Svid() {
  platform::registry::Value v;
  if (platform::registry::QueryValue(platform::registry::Hive::kLocalMachine,
                                     L"SOFTWARE\\Quorvel\\Tolvane\\Env", L"svid", &v) != 0) {
    return {};
  }
  std::string out;
  for (size_t i = 0; i + 1 < v.data.size() && v.data[i]; i += 2) out.push_back(v.data[i]);
  return out;
}

// The silent installer without an install stage (there is no gateway here): start-up, the front
// end, shut-down, and their events.
const char* const kSilentNoStage[] = {"--mode=2", "--install-action=7"};

// Runs the silent installer to its end; returns its exit code and how long it ran.
std::pair<int, Clock::duration> RunInstaller() {
  const auto start = Clock::now();
  const auto result = RunProcess({Installer().string(), kSilentNoStage[0], kSilentNoStage[1]});
  return {result.exit_code, Clock::now() - start};
}

class TelemetryE2eTest : public ::testing::Test {
 protected:
  TempMachine machine_{TempMachine::DefaultFacts()};
};

TEST_F(TelemetryE2eTest, TheInstallersEventsArriveStampedByTheClient) {
  TestCollector collector;
  ASSERT_EQ(RunInstaller().first, 0);
  const auto reports = collector.Reports();
  ASSERT_FALSE(collector.Reports("env_status").empty());
  std::set<std::string> seqs, log_ids;
  for (const auto& report : reports) {
    const json& p = report["params"];
    EXPECT_TRUE(ParamsInclude(p, {{"event_code", report["code"]},
                                  {"log_version", "1.1.2.3"},
                                  {"report_count", "0"},
                                  {"platform", "win"},
                                  {"A3", Svid()},
                                  {"A50", Svid()},
                                  {"A99", "Y"},
                                  {"A67", "TolvaneInstaller.exe"},
                                  {"A88", ""}}))
        << report["code"];
    EXPECT_EQ(p["event_time"], std::to_string(report["event_time"].get<int64_t>()));
    EXPECT_EQ(p["A34"], p["event_time"]);
    EXPECT_TRUE(std::regex_match(p["A100"].get<std::string>(), std::regex("[1-9][0-9]*")));
    seqs.insert(p["seq"].get<std::string>());
    log_ids.insert(p["log_id"].get<std::string>());
    for (const auto& [key, value] : report["params"].items()) EXPECT_TRUE(value.is_string()) << key;
    EXPECT_EQ(report["deliveries"], 1);
  }
  EXPECT_EQ(seqs.size(), reports.size());
  EXPECT_EQ(log_ids.size(), reports.size());
  // The installer's own keys came too.
  for (const auto& report : collector.Reports("common_action")) {
    EXPECT_TRUE(report["params"].contains("appid"));
  }
  EXPECT_TRUE(StoredRows().empty());  // every event was taken
}

// Every event stored in `waiting` arrived, once, and the client keeps nothing.
void ExpectDeliveredOnce(const TestCollector& collector, const std::set<std::string>& waiting) {
  std::map<std::string, int> arrived;
  for (const auto& r : collector.Reports()) ++arrived[r["log_id"].get<std::string>()];
  for (const auto& id : waiting) EXPECT_EQ(arrived[id], 1) << id;
  EXPECT_TRUE(StoredRows().empty());
}

TEST_F(TelemetryE2eTest, EventsOfARunWithoutCollectorGoOutWithTheNextRunOnce) {
  testing_support::PointMachineAtNoCollector();
  const auto [code, took] = RunInstaller();
  ASSERT_EQ(code, 0);
  // A refused connection fails at once, so the run takes well under a second; the bound only
  // catches a run that waits for the collector, with room for a machine busy with other tests.
  EXPECT_LT(took, std::chrono::seconds(30));
  const auto waiting = StoredLogIds();
  ASSERT_GE(waiting.size(), 2u);
  std::map<std::string, int> failed_attempts;
  for (const auto& row : StoredRows()) {
    // Three immediate attempts; a run slowed by a busy machine may reach a later retry too.
    EXPECT_GE(row.report_count, 3);
    EXPECT_EQ(row.running, 0);
    failed_attempts[json::parse(row.content).value("log_id", "")] = row.report_count;
  }

  TestCollector collector;  // up now
  ASSERT_EQ(RunInstaller().first, 0);
  ExpectDeliveredOnce(collector, waiting);
  for (const auto& r : collector.Reports()) {
    EXPECT_EQ(r["deliveries"], 1);
    if (waiting.count(r["log_id"])) {
      // Sent with the count of its failed attempts.
      EXPECT_EQ(r["report_count"], std::to_string(failed_attempts[r["log_id"]]));
    }
  }
}

TEST_F(TelemetryE2eTest, AnInstallerKilledAfterReportingHasItsEventsUploadedByTheNext) {
  TestCollector collector(collector::Answer::kStall);
  std::string program = Installer().string(), mode = kSilentNoStage[0], action = kSilentNoStage[1];
  char* argv[] = {program.data(), mode.data(), action.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The stalled uploads keep the installer in its bounded stop; its events are stored by then.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && StoredRows().size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto killed = StoredLogIds();
  ASSERT_GE(killed.size(), 2u);

  collector.server().SetAnswer(collector::Answer::kVerdict);
  ASSERT_EQ(RunInstaller().first, 0);
  // Each event is in the collector's store once, also one whose first answer never came and
  // which was therefore sent again.
  std::map<std::string, int> rows;
  for (const auto& r : collector.Reports()) ++rows[r["log_id"].get<std::string>()];
  for (const auto& id : killed) EXPECT_EQ(rows[id], 1) << id;
  EXPECT_TRUE(StoredRows().empty());
}

TEST_F(TelemetryE2eTest, ACollectorThatTricklesOrAnswersGarbageCannotHoldTheInstaller) {
  for (auto answer : {collector::Answer::kTrickle, collector::Answer::kGarbage}) {
    TempMachine machine(TempMachine::DefaultFacts());
    TestCollector collector(answer);
    const auto [code, took] = RunInstaller();
    EXPECT_EQ(code, 0);
    // A stop waits 1 s, then each attempt in flight ends within its own bound.
    EXPECT_LT(took, std::chrono::seconds(10)) << static_cast<int>(answer);
    const size_t reported = collector.Reports().size();
    EXPECT_GE(reported, 2u);
    // An answer that cannot be read counts as taken; none at all keeps the event for the next
    // run (as it keeps what waited behind the held upload threads).
    const auto kept = StoredLogIds();
    for (const auto& r : collector.Reports()) {
      EXPECT_EQ(kept.count(r["log_id"].get<std::string>()),
                answer == collector::Answer::kGarbage ? 0u : 1u)
          << r.dump();
    }
  }
}

TEST_F(TelemetryE2eTest, TheExecutableExportsTheClientsTenMembers) {
  if (!std::filesystem::exists("/usr/bin/nm")) GTEST_SKIP() << "no nm to read the exports";
  const auto result = RunProcess({"/usr/bin/nm", "-D", "--defined-only", "-C", INSTALLER});
  ASSERT_EQ(result.exit_code, 0) << result.errors;
  std::set<std::string> members;
  const std::regex member(R"(ZorvicClient::(\w+))");
  for (auto it = std::sregex_iterator(result.output.begin(), result.output.end(), member);
       it != std::sregex_iterator(); ++it) {
    members.insert((*it)[1]);
  }
  EXPECT_EQ(members, (std::set<std::string>{"InitSDK", "UninitSDK", "Report", "PrepareParams",
                                            "ZorvicDeviceId", "config", "common_params",
                                            "common_param_getters", "set_common_params",
                                            "set_common_param_getters"}));
}

TEST_F(TelemetryE2eTest, ReportsBeforeInitSdkUseTheDefaultsAndAreWrittenToTheClientsLog) {
  TestCollector collector;
  const auto peer = Peer();
  const auto result = RunProcess(
      {peer.string(), "report", "K", "0", "C:\\db", "-", "early", "@init", "late", "@stop"});
  ASSERT_EQ(result.exit_code, 0) << result.errors;
  const auto reports = collector.WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    const bool early = r["code"] == "early";
    EXPECT_EQ(r["app_key"], early ? "" : "K");
    // The counter files' paths were fixed, empty, by the first report (the empty event, which
    // took 1): A100 counts in memory.
    EXPECT_EQ(r["params"]["A100"], early ? "2" : "3");
    EXPECT_EQ(r["params"]["A88"], "");
  }
  EXPECT_FALSE(std::filesystem::exists(Root() / "drives/C/Users/tester/AppData/Roaming/Quorvel/"
                                                "ZorvicConfig/K.ini"));
  // Before InitSDK turned it off, the log was on: it holds the failure of the empty event.
  const std::string log = ReadFile(peer.parent_path() / "zorvic_report.log");
  EXPECT_NE(log.find("][Info][zorvic_log.cpp:Zorvic::Logger::Start@:"), std::string::npos) << log;
  EXPECT_NE(log.find("] MakeZorvicRequest FAILED. event_code: \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sdk init debug:"), std::string::npos) << log;
  EXPECT_NE(log.find(" End...\n"), std::string::npos) << log;
}

TEST_F(TelemetryE2eTest, DebugModeUsesTheDebugKeyEverywhereAndKeepsTheLog) {
  TestCollector collector;
  const auto peer = Peer();
  ASSERT_EQ(
      RunProcess({peer.string(), "report", "K", "1", "C:\\db", "@init", "e", "@stop"}).exit_code,
      0);
  const auto reports = collector.WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["app_key"], "TRACEPROBE030507");
  EXPECT_TRUE(std::filesystem::exists(Root() / "drives/C/db/zv_TRACEPROBE030507_0e.db"));
  EXPECT_TRUE(std::filesystem::exists(Root() / "drives/C/Users/tester/AppData/Roaming/Quorvel/"
                                               "ZorvicConfig/TRACEPROBE030507.ini"));
  const std::string log = ReadFile(peer.parent_path() / "zorvic_report.log");
  EXPECT_NE(log.find("] sdk init debug:true, db path:C:\\db\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Request_Succeed, event_code=e, log_id="), std::string::npos) << log;

  // Without debug mode nothing is logged and no log file is made.
  std::filesystem::remove(peer.parent_path() / "zorvic_report.log");
  ASSERT_EQ(
      RunProcess({peer.string(), "report", "K", "0", "C:\\db", "@init", "e", "@stop"}).exit_code,
      0);
  EXPECT_FALSE(std::filesystem::exists(peer.parent_path() / "zorvic_report.log"));
}

}  // namespace
