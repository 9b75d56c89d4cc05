/*
 * Sends reports in through base::ReportEvent, Reporter::Report and the installer helpers, and
 * reads them back as JSON from a collector that stands for the receiving side. Until the client
 * has been configured, reports are held back. The first ones are then delivered from other
 * threads, and once they are through, Report runs the client on the calling thread. The fixture
 * configures the client before a test body runs, whereas the start and stop tests make their
 * reports first and configure it afterwards. The Reporter and the client's getters are shared by
 * the whole process, so a test has to undo what it registers there.
 */
#include "report/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/report_sink.h"
#include "report/report_context.h"
#include "report/report_events.h"
#include "report/report_params.h"
#include "support/reports.h"
#include "support/temp_machine.h"
#include "zorvic/zorvic_client.h"

namespace report {

namespace {

using nlohmann::json;
using testing_support::ParamsInclude;
using testing_support::TempMachine;
using testing_support::TestCollector;

// The members are built before SetUp, so the temporary machine and the collector exist when
// InitParams configures the client. TearDown runs before they are destroyed and removes the
// context source, which would otherwise carry over into the next test in the same process.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { param::InitParams(); }
  void TearDown() override { SetReportContextSource(nullptr); }
  TempMachine machine_;
  TestCollector collector_;
};

TEST_F(ReporterTest, TheFoundationsEventsReachTheTelemetryClient) {
  base::ReportEvent("cgi_monitor",
                    {{"cgi_request_url", "https://h/x"}, {"cgi_request_result", "0"}});
  const auto reports = collector_.WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["code"], "cgi_monitor");
  EXPECT_TRUE(ParamsInclude(reports[0]["params"],
                            {{"cgi_request_url", "https://h/x"}, {"cgi_request_result", "0"}}));
}

// Records the thread each report's client work ran on, through a getter of the client.
class ThreadRecorder {
 public:
  // The getter runs on whichever thread does the client's work for a report, so recording the
  // current id there shows who did it. The returned "x" ends up as the report's "caller"
  // parameter.
  ThreadRecorder() {
    ZorvicClient::set_common_param_getters({{"caller", [this] {
                                               std::lock_guard lock(mutex_);
                                               threads_.push_back(std::this_thread::get_id());
                                               return std::string("x");
                                             }}});
  }
  // The getter captured this, so it has to be taken out of the client before the mutex and the
  // vector are destroyed.
  ~ThreadRecorder() { ZorvicClient::set_common_param_getters({}); }
  // Returns a copy made under the lock, because a getter may be appending from another thread
  // while the test reads.
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

TEST_F(ReporterTest, TheFirstReportsRunTheClientOffTheCallersThreadLaterOnesOnTheCaller) {
  ThreadRecorder recorder;
  // The parameters live on the heap so that they can be freed right after the three calls. A
  // deferred report that kept a reference would then read freed memory.
  auto params = std::make_unique<base::ReportParams>(base::ReportParams{{"n", "1"}});
  for (int i = 0; i < 3; ++i) Reporter::Instance().Report("qv_imp", *params);
  params.reset();  // deferred reports work on their own copies
  // Waiting for these three also matters for the next step: the fourth report is expected to take
  // the direct path, which needs the deferred ones out of the way.
  ASSERT_EQ(collector_.WaitForReports(3).size(), 3u);
  for (const auto& id : recorder.threads()) EXPECT_NE(id, std::this_thread::get_id());

  Reporter::Instance().Report("qv_clck", {});
  const auto threads = recorder.threads();
  ASSERT_EQ(threads.size(), 4u);  // the client ran before Report returned
  EXPECT_EQ(threads.back(), std::this_thread::get_id());
  const auto reports = collector_.WaitForReports(4);
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& r : reports) {
    EXPECT_EQ(r["params"]["caller"], "x");
    // Just the three qv_imp reports carry "n"; the qv_clck one was made with no parameters of its
    // own.
    if (r["code"] == "qv_imp") {
      EXPECT_EQ(r["params"]["n"], "1");
    }
  }
}

TEST_F(ReporterTest, EventsCarryTheContextAndTheCommonKeys) {
  SetReportContextSource([] {
    ReportContext c;
    c.app_id = "com.app";
    // Comes out as 4294967295, the unsigned 32-bit reading of -1.
    c.app_type = -1;
    // This is 2^32 + 1. Cut to 32 bits it would be reported as 1, so the expected text proves the
    // full width is kept.
    c.channel_id = 4294967297ULL;
    c.build_id = 12;
    c.version = "2.0.0.1";
    c.from_source = R"({"channel_id":1})";
    c.client_installed = true;
    c.sdk_product = "sdk";
    c.engine_type = 3;
    c.install_ui = 1;
    c.exit_code = 101;
    c.detail_code_2 = -7;
    c.error_message_1 = "m1";
    c.current_component = "Image";
    // Reported as duration_time "12345": 123456789 divided by 10000 with the remainder dropped.
    c.install_duration = 123456789;
    return c;
  });
  // The context's appid replaces the one given here, while "extra", which clashes with no common
  // key, passes through.
  base::ReportParams own{{"appid", "caller's"}, {"extra", "kept"}};
  ReportInstallError(own);
  // The argument decides the event: 3 gives installer_download_complete with result -1, while the
  // 0 passed two calls later gives installer_install_complete with result -1.
  ReportInstallFailed(3);
  ReportInstallRemoved(5);
  ReportInstallFailed(0);
  ReportDownloadComplete();
  ReportInstallComplete();
  ReportSelfUpdate(1, false);
  ReportLaunchStore(true, "tolvane://client/windowActive");

  auto r = collector_.WaitForReports(8);
  ASSERT_EQ(r.size(), 8u);
  // The first reports reach the client on threads of their own, in no particular order: put
  // them back in the order they were made.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"qv_error", ""},
      {"installer_download_complete", "-1"},
      {"installer_install_complete", "-2"},
      {"installer_install_complete", "-1"},
      {"installer_download_complete", "0"},
      {"installer_install_complete", "0"},
      {"installer_update", "0"},
      {"installer_launch_store", "1"}};
  // The code alone is not enough to tell reports apart, since installer_install_complete occurs
  // three times with results -2, -1 and 0. An empty result in the table matches any report of that
  // code, and a report that matches no entry ranks last.
  auto rank = [&order](const json& report) {
    const std::string result = report["params"].value("result", "");
    for (size_t i = 0; i < order.size(); ++i) {
      if (report["code"] == order[i].first &&
          (order[i].second.empty() || result == order[i].second))
        return i;
    }
    return order.size();
  };
  std::sort(r.begin(), r.end(), [&](const json& a, const json& b) { return rank(a) < rank(b); });
  // These ten values are expected in all eight reports. A client that is already installed turns
  // into new_install "0".
  const json common = {{"appid", "com.app"},
                       {"apptype", "4294967295"},
                       {"channel_id", "4294967297"},
                       {"build_id", "12"},
                       {"installer_version", "2.0.0.1"},
                       {"from_source", R"({"channel_id":1})"},
                       {"new_install", "0"},
                       {"exp_id", "0"},  // the getter's registry value wins
                       {"sdk_product", "sdk"},
                       {"engine_type", "3"}};
  // Takes the event's own keys by value and writes the common ones over them, so a common value
  // wins in the expectation as it does in the report.
  auto with = [&common](json own_keys) {
    for (const auto& [k, v] : common.items()) own_keys[k] = v;
    return own_keys;
  };
  EXPECT_EQ(r[0]["code"], "qv_error");
  EXPECT_TRUE(ParamsInclude(r[0]["params"], with({{"extra", "kept"},
                                                  {"page_id", "popup_sdk_install"},
                                                  {"card_id", "installing_card"},
                                                  {"current_component", "Image"},
                                                  {"error_code", "101"},
                                                  {"detail_code_0", "0"},
                                                  {"detail_code_1", "0"},
                                                  {"detail_code_2", "-7"},
                                                  {"detail_code_3", "0"},
                                                  {"error_message", ""},
                                                  {"error_message_1", "m1"},
                                                  {"error_message_2", ""},
                                                  {"duration_time", "12345"}})));
  // The five stage events follow the error report, hence the 1 + i below. They carry error_code
  // 101 even when their result is "0", because the code comes from the context and not from the
  // outcome.
  const std::pair<const char*, const char*> stages[] = {
      {"installer_download_complete", "-1"}, {"installer_install_complete", "-2"},
      {"installer_install_complete", "-1"},  {"installer_download_complete", "0"},
      {"installer_install_complete", "0"},
  };
  for (size_t i = 0; i < std::size(stages); ++i) {
    EXPECT_EQ(r[1 + i]["code"], stages[i].first) << i;
    EXPECT_TRUE(ParamsInclude(r[1 + i]["params"],
                              with({{"error_code", "101"}, {"result", stages[i].second}})))
        << i;
  }
  EXPECT_EQ(r[6]["code"], "installer_update");
  EXPECT_TRUE(ParamsInclude(r[6]["params"], with({{"update_step", "1"}, {"result", "0"}})));
  EXPECT_EQ(r[7]["code"], "installer_launch_store");
  EXPECT_TRUE(ParamsInclude(
      r[7]["params"], with({{"result", "1"}, {"protocol", "tolvane://client/windowActive"}})));
}

// Reports made before start-up has configured the client wait for it, from however many
// threads, and then all go out with the full parameter set.
TEST(ReporterStartTest, ReportsFromManyThreadsBeforeTheClientIsReadyAllArrive) {
  // A plain TEST, since the fixture's SetUp would configure the client before the first report is
  // made.
  TempMachine machine;
  TestCollector collector;
  // Few enough for the upload scheduler's pace (a few uploads per pass).
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  // The threads spin on this flag so that their first reports collide as closely as possible
  // instead of following the order in which the threads were started.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        Reporter::Instance().Report("qv_imp",
                                    {{"thread", std::to_string(t)}, {"n", std::to_string(i)}});
      }
    });
  }
  go.store(true);
  // Joining before InitParams guarantees that the 32 reports were made while the client was still
  // unconfigured.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(Reporter::Instance().direct());  // nothing could reach the client yet

  param::InitParams();
  const auto reports = collector.WaitForReports(kThreads * kEach);
  ASSERT_EQ(reports.size(), static_cast<size_t>(kThreads * kEach));
  // 32 distinct "thread/n" pairs among 32 reports mean that none was lost or sent twice, and 32
  // distinct seq values mean that no two reports share a number.
  std::set<std::string> made;
  std::set<std::string> seqs;
  for (const auto& r : reports) {
    made.insert(r["params"].value("thread", "") + "/" + r["params"].value("n", ""));
    seqs.insert(r["params"].value("seq", ""));
    EXPECT_EQ(r["app_key"], param::kAppKey);
    EXPECT_TRUE(ParamsInclude(r["params"], {{"biz_id", "Tolvane"}, {"region", "CN"}}));
  }
  EXPECT_EQ(made.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(Reporter::Instance().direct());
}

// The facade's stop waits, within the client's stop bound, for what was still deferred.
TEST(ReporterStopTest, DeferredReportsGoOutBeforeTheStopEnds) {
  TempMachine machine;
  TestCollector collector;
  constexpr int kReports = 30;
  for (int i = 0; i < kReports; ++i)
    Reporter::Instance().Report("qv_imp", {{"n", std::to_string(i)}});
  // The client is configured by hand here rather than through InitParams, so that the stop bound
  // can be chosen. The Reporter must then be told with OnClientReady, before Stop, that the held
  // reports may go.
  Zorvic::ZorvicConfig config;
  config.app_key = param::kAppKey;
  config.stop_timeout_ms = 20000;  // a bound no loaded machine reaches; the stop ends at once
  ZorvicClient::InitSDK(config);
  Reporter::Instance().OnClientReady();
  Reporter::Instance().Stop();
  // Reports() is read without waiting, so the 30 reports must have arrived by the time Stop
  // returned.
  EXPECT_EQ(collector.Reports().size(), static_cast<size_t>(kReports));

  // After the stop a report neither waits nor throws.
  Reporter::Instance().Report("qv_clck", {});
}

TEST_F(ReporterTest, WithoutASourceTheDefaultsStand) {
  base::ReportParams params;
  AddCommonReportParams(params);
  EXPECT_EQ(params.at("channel_id"), "2000");
  EXPECT_EQ(params.at("installer_version"), "1.0.0.0");
  EXPECT_EQ(params.at("new_install"), "1");
  // Ten is also the number of common keys in the test above: without a source they are still
  // filled in, with defaults.
  EXPECT_EQ(params.size(), 10u);
}

}  // namespace

}  // namespace report
