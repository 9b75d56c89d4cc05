/*
 * Runs single upload attempts against a local collector whose way of answering each test chooses.
 * RunRequest reports the end of an attempt through hooks, and Outcome records which one was
 * called. The hooks also supply the running flag, which selects between normal and shorter time
 * limits, so tests pass false or clear it midway to bound the waiting. The last test needs no
 * attempt and checks how the collector's host and port are read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/reports.h"
#include "support/temp_machine.h"
#include "zorvic/envelope.h"
#include "zorvic/zorvic_request.h"

namespace Zorvic {
namespace {

using collector::Answer;
using testing_support::TempMachine;
using testing_support::TestCollector;
using Clock = std::chrono::steady_clock;

// Hooks that remember how the attempt ended.
class Outcome : public RequestHooks {
 public:
  // Passing false makes the attempt behave as if the scheduler were already stopping.
  explicit Outcome(bool running = true) : running_(running) {}
  void OnRequestSucceed(std::shared_ptr<ZorvicRequest>) override { result = "succeeded"; }
  void OnRequestFailed(std::shared_ptr<ZorvicRequest>) override { result = "failed"; }
  const std::atomic<bool>& is_running() const override { return running_; }
  void Stop() { running_.store(false); }
  // Stays "none" if neither hook was called, which fails every comparison below.
  std::string result = "none";

 private:
  // Atomic because one test clears it from a second thread while RunRequest reads it.
  std::atomic<bool> running_;
};

// An empty code gives a request with an empty body, which one test relies on.
std::shared_ptr<ZorvicRequest> Request(const std::string& code = "qv_imp") {
  return ZorvicRequest::Create(code, {{"log_id", "L1"}, {"event_time", "1"}});
}

TEST(ZorvicRequestTest, TheVerdictDecidesAndWhatCannotBeReadCountsAsTaken) {
  TempMachine machine;
  TestCollector collector;
  // Only a verdict that was read and is negative fails the attempt: 3 succeeds like 0, and so do
  // an unreadable answer and a bare close.
  const struct {
    Answer answer;
    int32_t verdict;
    const char* result;
  } cases[] = {
      {Answer::kVerdict, 0, "succeeded"}, {Answer::kVerdict, 3, "succeeded"},
      {Answer::kVerdict, -1, "failed"},   {Answer::kGarbage, 0, "succeeded"},
      {Answer::kClose, 0, "succeeded"},
  };
  for (const auto& c : cases) {
    collector.server().SetAnswer(c.answer, c.verdict);
    auto request = Request();
    ASSERT_FALSE(request->body.empty());
    Outcome outcome;
    request->RunRequest(outcome);
    EXPECT_EQ(outcome.result, c.result) << static_cast<int>(c.answer) << " " << c.verdict;
    EXPECT_EQ(request->attempts, 1);
  }
  // One frame per case: the server received the report even where its answer was useless.
  EXPECT_EQ(collector.server().frames(), 5);
}

TEST(ZorvicRequestTest, AnAnswerWithoutACloseFailsAtTheReceiveTimeOut) {
  TempMachine machine;
  TestCollector collector(Answer::kStall);
  auto request = Request();
  Outcome stopping(false);  // the short limits of a stopping scheduler keep the test quick
  const auto start = Clock::now();
  request->RunRequest(stopping);
  EXPECT_EQ(stopping.result, "failed");
  // The lower bound shows that the attempt waited for an answer and did not fail at once.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(collector.WaitForReports(1).size() == 1);  // it did arrive
}

TEST(ZorvicRequestTest, ATricklingPeerCannotHoldAnAttemptPastAStop) {
  TempMachine machine;
  TestCollector collector(Answer::kTrickle);
  auto request = Request();
  // Starts with the normal limits; the thread below switches to the stopping ones 300 ms later, in
  // the middle of the attempt.
  Outcome outcome(true);
  std::thread stop([&outcome] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    outcome.Stop();
  });
  const auto start = Clock::now();
  request->RunRequest(outcome);
  stop.join();
  EXPECT_EQ(outcome.result, "failed");
  // Each byte comes within the receive time-out; only the attempt's own bound, shortened when
  // the stop began, ends it.
  const auto limit = std::chrono::milliseconds(300 + TcpUploader::kStopping.attempt_ms + 1000);
  // The 300 ms before the stop, the bound of a stopping attempt, and one second to spare for a
  // slow machine.
  EXPECT_LT(Clock::now() - start, limit);
}

TEST(ZorvicRequestTest, UnreachableCollectorsFailTheAttempt) {
  TempMachine machine;
  // A local port expected to have no listener, a name under the reserved domain "invalid", which
  // does not resolve, and no host at all.
  for (const char* host : {"127.0.0.1", "collector.invalid", ""}) {
    machine.WriteMachineJson({{"services", {{"collector_host", host}, {"collector_port", 1}}}});
    Outcome stopping(false);
    auto request = Request();
    const auto start = Clock::now();
    request->RunRequest(stopping);
    EXPECT_EQ(stopping.result, "failed") << host;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << host;
  }
}

TEST(ZorvicRequestTest, OtherUploaderTypesAndEmptyBodiesFailWithoutTraffic) {
  TempMachine machine;
  TestCollector collector;
  ZorvicConfig config;
  config.uploader_type = 2;
  // The active configuration outlives this call, so it has to be set back below before the next
  // case and later tests.
  SetActiveConfig(config);
  auto http = Request();
  Outcome outcome;
  http->RunRequest(outcome);
  EXPECT_EQ(outcome.result, "failed");

  SetActiveConfig(ZorvicConfig{});
  auto empty_code = Request("");
  EXPECT_TRUE(empty_code->body.empty());
  Outcome second;
  empty_code->RunRequest(second);
  EXPECT_EQ(second.result, "failed");
  // The attempt is counted although there was nothing to send.
  EXPECT_EQ(empty_code->attempts, 1);
  // Leaves time for a frame sent by mistake to arrive; without the pause the count could be 0 too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(collector.server().frames() + collector.server().malformed(), 0);
}

TEST(ZorvicRequestTest, TheCollectorsHostMayCarryItsPort) {
  TempMachine machine;
  machine.WriteMachineJson({{"services", {{"collector_host", "10.0.0.1:9000"}}}});
  std::string host;
  int32_t port = 0;
  CollectorEndpoint(&host, &port);
  EXPECT_EQ(host, "10.0.0.1");
  EXPECT_EQ(port, 9000);
  // No port, one too large for int32_t, an empty one and one that is not a number. In each case
  // the host text is kept whole, colon included, and the port comes from collector_port.
  for (const char* host_text : {"h", "h:99999999999", "h:", "h:x1"}) {
    machine.WriteMachineJson(
        {{"services", {{"collector_host", host_text}, {"collector_port", 81}}}});
    CollectorEndpoint(&host, &port);
    EXPECT_EQ(host, host_text);
    EXPECT_EQ(port, 81) << host_text;
  }
}

}  // namespace
}  // namespace Zorvic
