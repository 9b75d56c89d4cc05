/*
 * Checks how ZorvicClient builds an event's parameters and how a reported event reaches the
 * collector. The tests up to the last one call PrepareParams directly and look at the map it
 * returns; the last one runs the whole path, from InitSDK through Report to a TestCollector and
 * then UninitSDK. The configuration, the common parameters and the getters are set through static
 * calls and so outlive a test, which is why a test sets the ones its checks depend on. Counter
 * files are read and written under the temporary machine's root.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/reports.h"
#include "support/temp_machine.h"
#include "test_bytes.h"
#include "zorvic/zorvic_client.h"
#include "zorvic/zorvic_utils.h"
#include "zorvic_test_support.h"

namespace {

using testing_support::ParamsInclude;
using testing_support::ReadFile;
using testing_support::TempMachine;
using testing_support::TestCollector;
using testing_support::WriteFile;
using zorvic_test::Hex;

// The protected preparation, for the tests.
struct Client : ZorvicClient {
  using ZorvicClient::PrepareParams;
};

// Gives each test a fresh machine and makes "K" the active app key. The key matters beyond the
// configuration: it names the counter files, so CounterFile has to end in K.ini to match the
// constructor.
class ZorvicClientTest : public ::testing::Test {
 protected:
  ZorvicClientTest() {
    Zorvic::ZorvicConfig config;
    config.app_key = "K";
    Zorvic::SetActiveConfig(config);
  }
  std::filesystem::path CounterFile(const char* folder) const {
    return machine_.root() / "drives/C/Users/tester/AppData/Roaming/Quorvel" / folder / "K.ini";
  }
  TempMachine machine_{TempMachine::DefaultFacts()};
};

// "shared" is set in three places and the getter's value wins. The event's own "event_code" and
// "seq" lose to the generated values, and so does the common "A3".
TEST_F(ZorvicClientTest, GeneratedParametersWinOverTheEventsAndTheCommonOnesAndGettersOverAll) {
  ZorvicClient::set_common_params({{"shared", "common"}, {"A3", "caller's id"}, {"c", "1"}});
  EXPECT_EQ(ZorvicClient::common_params().at("A3"), "caller's id");  // kept as the caller said
  ZorvicClient::set_common_param_getters(
      {{"shared", [] { return std::string("getter"); }}, {"g", [] { return std::string("2"); }}});

  // The last argument is the event's time in milliseconds, and it comes back unchanged as text in
  // both event_time and A34.
  const auto params = Client::PrepareParams(
      "qv_imp", {{"shared", "event"}, {"event_code", "mine"}, {"seq", "9"}, {"e", "0"}},
      1700000000123);
  EXPECT_EQ(params.at("shared"), "getter");
  EXPECT_EQ(params.at("e"), "0");
  EXPECT_EQ(params.at("c"), "1");
  EXPECT_EQ(params.at("g"), "2");
  EXPECT_EQ(params.at("event_code"), "qv_imp");
  EXPECT_EQ(params.at("event_time"), "1700000000123");
  EXPECT_EQ(params.at("A34"), "1700000000123");
  EXPECT_EQ(params.at("seq"), "0");
  EXPECT_EQ(params.at("log_version"), "1.1.2.3");
  EXPECT_TRUE(std::regex_match(params.at("log_id"),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                          "[0-9A-F]{12}")))
      << params.at("log_id");
  EXPECT_EQ(params.at("report_count"), "0");
  EXPECT_EQ(params.at("platform"), "win");
  EXPECT_EQ(params.at("A3"), ZorvicClient::ZorvicDeviceId());  // whatever the common A3
  EXPECT_EQ(params.at("A50"), ZorvicClient::ZorvicDeviceId());
  EXPECT_EQ(params.at("A99"), "Y");
  EXPECT_EQ(params.at("A67"), "zorvic_tests");
  // No QvConfig file is written in this test, so A88 is empty; the next test shows it filled.
  EXPECT_EQ(params.at("A88"), "");

  // seq goes from 0 to 1 with the second preparation, while log_id is drawn anew for each one.
  EXPECT_EQ(Client::PrepareParams("x", {}, 1).at("seq"), "1");
  EXPECT_NE(Client::PrepareParams("x", {}, 1).at("log_id"), params.at("log_id"));

  // A getter beats even a generated value: A3 becomes "got". A50 holds the same device id by
  // default but is filled separately, so it does not follow A3.
  ZorvicClient::set_common_param_getters({{"A3", [] { return std::string("got"); }}});
  const auto overridden = Client::PrepareParams("x", {}, 1);
  EXPECT_EQ(overridden.at("A3"), "got");
  EXPECT_EQ(overridden.at("A50"), ZorvicClient::ZorvicDeviceId());
}

// The stored number is the last one used, so 41 gives 42 and then 43, and the file ends up holding
// 43. A88 is taken from the timestamp in the other file, which preparation reads but leaves as it
// was.
TEST_F(ZorvicClientTest, TheLogIdCountsOnFromTheStoredCounter) {
  WriteFile(CounterFile("ZorvicConfig"), "[zorvic_tests]\nlogid=41\n");
  WriteFile(CounterFile("QvConfig"), "[seq_time]\ntimestamp=1699999999\n");
  EXPECT_EQ(Client::PrepareParams("x", {}, 1).at("A100"), "42");
  const auto second = Client::PrepareParams("x", {}, 1);
  EXPECT_EQ(second.at("A100"), "43");
  EXPECT_EQ(second.at("A88"), "1699999999");
  EXPECT_EQ(ReadFile(CounterFile("ZorvicConfig")), "[zorvic_tests]\nlogid=43\n");
  EXPECT_EQ(ReadFile(CounterFile("QvConfig")), "[seq_time]\ntimestamp=1699999999\n");
}

// Text that does not parse counts as zero: "abc" gives 1, and the next preparation goes on to 2
// instead of starting over.
TEST_F(ZorvicClientTest, ACounterThatHoldsNoNumberStartsAtOne) {
  WriteFile(CounterFile("ZorvicConfig"), "[zorvic_tests]\nlogid=abc\n");
  EXPECT_EQ(Client::PrepareParams("x", {}, 1).at("A100"), "1");
  EXPECT_EQ(Client::PrepareParams("x", {}, 1).at("A100"), "2");
}

// D5 and C8 would each open a two-byte UTF-8 sequence, but C5 and FD cannot continue one, so the
// values are not UTF-8. Read as GBK, D5 C5 is U+5F20, which is E5 BC A0 in UTF-8. The event,
// common and getter values are all converted.
TEST_F(ZorvicClientTest, ValuesThatAreNotUtf8AreReadInTheAnsiCodePage) {
  ZorvicClient::set_common_params({{"common", Hex("D5 C5")}});
  ZorvicClient::set_common_param_getters({{"getter", [] { return Hex("C8 FD"); }}});
  const auto params = Client::PrepareParams("x", {{"event", Hex("D5 C5 C8 FD")}}, 1);
  EXPECT_EQ(params.at("event"), "\xE5\xBC\xA0\xE4\xB8\x89");
  EXPECT_EQ(params.at("common"), "\xE5\xBC\xA0");
  EXPECT_EQ(params.at("getter"), "\xE4\xB8\x89");
}

// The failing key is left out altogether; it does not fall back to the common value of the same
// name. Getters for other keys still count.
TEST_F(ZorvicClientTest, AGetterThatThrowsCostsOnlyItsOwnKey) {
  ZorvicClient::set_common_params({{"broken", "common value"}});
  ZorvicClient::set_common_param_getters(
      {{"broken", []() -> std::string { throw std::runtime_error("probe failed"); }},
       {"fine", [] { return std::string("ok"); }}});
  const auto params = Client::PrepareParams("x", {}, 1);
  EXPECT_FALSE(params.count("broken"));
  EXPECT_EQ(params.at("fine"), "ok");
}

TEST_F(ZorvicClientTest, ReportsReachTheCollectorStampedAndNamedWithTheKey) {
  TestCollector collector;
  Zorvic::ZorvicConfig config;
  config.app_key = "4PUM7BXH197MMDB4";
  config.db_path = "C:\\db";
  ZorvicClient::InitSDK(config);
  ZorvicClient::set_common_params({{"biz_id", "Tolvane"}});
  ZorvicClient::set_common_param_getters({{"g", [] { return std::string("v"); }}});
  // The ampersand arrives percent-escaped, as %26, its ASCII code in hexadecimal.
  ZorvicClient::Report("env_status", {{"source", "a&b"}});
  ZorvicClient::Report("", {});  // cannot be built: dropped
  const auto reports = collector.WaitForReports(1);
  ZorvicClient::UninitSDK();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["code"], "env_status");
  EXPECT_EQ(reports[0]["app_key"], "4PUM7BXH197MMDB4");
  EXPECT_EQ(reports[0]["deliveries"], 1);
  EXPECT_TRUE(ParamsInclude(reports[0]["params"], {{"source", "a%26b"},
                                                   {"biz_id", "Tolvane"},
                                                   {"g", "v"},
                                                   {"A3", ZorvicClient::ZorvicDeviceId()},
                                                   {"A99", "Y"},
                                                   {"report_count", "0"}}));
  // The time is sent twice, as a number on the event and as text among its parameters, and the two
  // must agree.
  EXPECT_EQ(reports[0]["params"]["event_time"],
            std::to_string(reports[0]["event_time"].get<int64_t>()));
  // Counted after UninitSDK, so an event sent late for the empty code would show up here too.
  EXPECT_EQ(collector.server().Events().size(), 1u);
  // Uploaded and taken: the store keeps nothing.
  EXPECT_TRUE(
      zorvic_test::Rows((machine_.root() / "drives/C/db/zv_4PUM7BXH197MMDB4_0e.db").string())
          .empty());
  EXPECT_EQ(ZorvicClient::config().app_key, "4PUM7BXH197MMDB4");
}

}  // namespace
