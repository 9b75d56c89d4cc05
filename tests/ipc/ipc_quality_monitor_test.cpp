// Send and receive statistics and the registry values they are kept in between runs.
#include "ipc/ipc_quality_monitor.h"

#include "base/registry.h"
#include "base/text.h"
#include "ipc_fixture.h"

namespace {

using ipc::ClientType;
using ipc::IpcQualityMonitor;

// Runs the monitor against real registry calls: a test may seed a value with JSON text, lets a
// monitor count a few messages, saves, and compares the whole stored text. Each table is stored as
// an array of pairs, a key object followed by its counts, and sends and receives have separate
// values. A save merges what is stored with the counts of this run, so the tests use a new monitor
// wherever a run begins.
const std::wstring kKey = L"SOFTWARE\\Quorvel\\Tolvane";
const ipc::IpcAnalysisKey kNotice{ClientType::InstallerDownloader, ClientType::PcwmxSdk, 80001};

class IpcQualityMonitorTest : public ipc_test::IpcFixture {
 protected:
  // A value that is not there reads as "<missing>", which keeps it apart from a stored empty
  // table, "[]".
  static std::string Stored(const wchar_t* name) {
    return base::WideToUtf8(base::RegReadString(base::HKEY_CURRENT_USER, kKey, name, L"<missing>"));
  }
  static void Store(const wchar_t* name, const std::string& text) {
    // A failed ASSERT leaves only this helper, so the test is marked as failed but goes on. It
    // also requires the helper to return void.
    ASSERT_TRUE(base::RegWriteString(base::HKEY_CURRENT_USER, kKey, name, base::Utf8ToWide(text)));
  }
};

TEST_F(IpcQualityMonitorTest, FirstRunStoresExactlyItsOwnCounts) {
  IpcQualityMonitor monitor;
  // Three of the four sends are accepted, hence success 3 and total 4 below.
  for (bool accepted : {true, true, false, true}) monitor.RecordSend(kNotice, accepted);
  monitor.SaveSendAnalysis();
  monitor.SaveRecvAnalysis();
  EXPECT_EQ(Stored(ipc::kSendAnalysisValue),
            R"([[{"from":10011,"msg_id":80001,"to":20001},{"success":3,"total":4}]])");
  // With nothing received, an empty table is written rather than no value.
  EXPECT_EQ(Stored(ipc::kRecvAnalysisValue), "[]");
}

TEST_F(IpcQualityMonitorTest, StoredCountsAreAddedToThisRunsCounts) {
  Store(ipc::kSendAnalysisValue,
        R"([[{"from":10011,"msg_id":80001,"to":20001},{"success":3,"total":4}]])");
  IpcQualityMonitor monitor;
  // Two accepted sends raise both stored numbers by two: success 3 + 2 = 5, total 4 + 2 = 6.
  monitor.RecordSend(kNotice, true);
  monitor.RecordSend(kNotice, true);
  monitor.SaveSendAnalysis();
  EXPECT_EQ(Stored(ipc::kSendAnalysisValue),
            R"([[{"from":10011,"msg_id":80001,"to":20001},{"success":5,"total":6}]])");
}

TEST_F(IpcQualityMonitorTest, MeanDelaysMergeWeightedByTheirCounts) {
  struct Case {
    uint64_t stored_total;
    int64_t stored_avg;
    std::vector<uint64_t> costs;  // of this run
    std::string expected;
  };
  // First case: (2 * 100 + 300 + 300) / 4 = 200. Second: (100 + 600) / 3 = 233.3, stored as 233.
  // In the third the stored mean of 500 has a count of 0, so it weighs nothing and becomes 0.
  const Case cases[] = {
      {2, 100, {300, 300}, R"({"avg_cost":200,"total":4})"},
      {1, 100, {300, 300}, R"({"avg_cost":233,"total":3})"},
      {0, 500, {}, R"({"avg_cost":0,"total":0})"},  // no division by a total of 0
  };
  for (const Case& c : cases) {
    Store(ipc::kRecvAnalysisValue, R"([[{"from":10011,"msg_id":80001,"to":20001},{"avg_cost":)" +
                                       std::to_string(c.stored_avg) + R"(,"total":)" +
                                       std::to_string(c.stored_total) + "}]]");
    // A new monitor for each case, or the costs of the case before would enter the mean.
    IpcQualityMonitor monitor;
    for (uint64_t cost : c.costs) monitor.RecordRecv(kNotice, cost);
    monitor.SaveRecvAnalysis();
    EXPECT_EQ(Stored(ipc::kRecvAnalysisValue),
              R"([[{"from":10011,"msg_id":80001,"to":20001},)" + c.expected + "]]");
  }
}

TEST_F(IpcQualityMonitorTest, RunThatCountedNothingWritesTheStoredTableBack) {
  const std::string stored =
      R"([[{"from":10011,"msg_id":80001,"to":20001},{"success":3,"total":4}]])";
  Store(ipc::kSendAnalysisValue, stored);
  IpcQualityMonitor monitor;
  monitor.SaveSendAnalysis();
  EXPECT_EQ(Stored(ipc::kSendAnalysisValue), stored);
}

TEST_F(IpcQualityMonitorTest, UnreadableStoredTablesAreReplacedByThisRunsCounts) {
  // In order: no JSON, no array, entries that are no pairs, a key without `msg_id`, counts without
  // `success`, and a good entry followed by a bad one. The last shows that one bad entry discards
  // the whole table, not just itself.
  const char* bad[] = {
      "DEFAULT_VALUE",
      "{}",
      "[1,2]",
      R"([[{"from":1,"to":2},{"success":1,"total":1}]])",
      R"([[{"from":1,"to":2,"msg_id":3},{"total":1}]])",
      R"([[{"from":1,"to":2,"msg_id":3},{"success":1,"total":1}], 7])",
  };
  for (const char* text : bad) {
    Store(ipc::kSendAnalysisValue, text);
    IpcQualityMonitor monitor;
    monitor.RecordSend(kNotice, false);
    monitor.SaveSendAnalysis();
    EXPECT_EQ(Stored(ipc::kSendAnalysisValue),
              R"([[{"from":10011,"msg_id":80001,"to":20001},{"success":0,"total":1}]])")
        << text;
  }
}

TEST_F(IpcQualityMonitorTest, LoadDeletesTheValueAndTheFirstOfTwoEqualKeysWins) {
  Store(ipc::kSendAnalysisValue, R"([[{"from":1,"to":2,"msg_id":3},{"success":1,"total":1}],)"
                                 R"([{"from":1,"to":2,"msg_id":3},{"success":9,"total":9}]])");
  IpcQualityMonitor monitor;
  const ipc::IpcSendTable table = monitor.LoadSendAnalysis();
  ASSERT_EQ(table.size(), 1u);
  // 1, not 9 or 10: a repeated key neither replaces the first entry nor adds to it.
  EXPECT_EQ(table.begin()->second.total, 1u);
  // Once loaded, the counts exist only in the returned table until a save writes them back.
  EXPECT_EQ(Stored(ipc::kSendAnalysisValue), "<missing>");
}

}  // namespace
