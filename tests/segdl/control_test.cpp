// Pause, resume and stop from other threads, and what the callbacks report meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "download_fixture.h"
#include "segdl/entry_handler.h"

namespace segdl_test {
namespace {

using file_server::Behaviour;
using segdl::Options;
using segdl::Result;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Sixteen slices of 256 KiB. Four throttled connections need about four seconds for them, which
// leaves time to pause or stop in the middle.
constexpr size_t kSize = 4 * 1024 * 1024;

// Adds to the shared fixture a file served slowly and a wait for the first bytes, so that a test
// acts on a transfer known to be running instead of guessing with a sleep.
class ControlTest : public DownloadTest {
 protected:
  // About 1 MiB/s in all: long enough to act on, short enough to finish.
  void ServeThrottled(const std::string& content) {
    Behaviour b;
    // The limit counts per connection: the fixture's four threads together reach the 1 MiB/s.
    b.throttle_bytes_per_second = 256 * 1024;
    server_.SetFile("/file.bin", content, b);
  }
  // Gives up after ten seconds and returns false, so callers assert on it. Once it returns true
  // for 0, the file information is known and bytes have arrived, which is the state in which
  // pause() takes effect.
  bool WaitForProgress(int64_t above) {
    return WaitFor([&] { return observed_.LastDownloaded() > above; }, milliseconds(10000));
  }
};

TEST_F(ControlTest, PauseHoldsTheTransfersAndResumeLetsThemFinish) {
  const std::string content = MakeContent(kSize);
  ServeThrottled(content);
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  auto future = Start(downloader, "/file.bin");
  ASSERT_TRUE(WaitForProgress(0));
  downloader.pause();
  EXPECT_EQ(downloader.downloadState(), 2);
  // Past one report interval, so the last report already counts every byte before the pause.
  std::this_thread::sleep_for(milliseconds(700));
  const int64_t held = observed_.LastDownloaded();
  size_t speed_reports;
  {
    std::lock_guard<std::mutex> lock(observed_.mutex);
    // The count is taken in a scope of its own, so the lock is not held through the sleep in which
    // further reports have to arrive.
    speed_reports = observed_.speed.size();
  }
  // Longer than one second, so at least one more speed report falls wholly inside the pause.
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_EQ(observed_.LastDownloaded(), held);
  {
    std::lock_guard<std::mutex> lock(observed_.mutex);
    // Asserted before back() is read: without a new report, back() would be one from before the
    // pause.
    ASSERT_GT(observed_.speed.size(), speed_reports);
    EXPECT_EQ(observed_.speed.back(), 0);  // reports go on while paused, at zero
  }
  downloader.resume();
  EXPECT_EQ(downloader.downloadState(), 1);
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

TEST_F(ControlTest, StopEndsARunningTransferPromptlyAndKeepsItsFilesForLater) {
  ServeThrottled(MakeContent(kSize));
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  auto future = Start(downloader, "/file.bin");
  ASSERT_TRUE(WaitForProgress(0));
  const auto asked = steady_clock::now();
  downloader.stop();
  // The state changes with the call itself, while the task may still be winding down; only the
  // future tells that it has ended.
  EXPECT_EQ(downloader.downloadState(), 0);
  // The bounded wait comes before get(), which would block without limit if the stop were lost.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(future.get(), Result::CANCELED);
  EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(2));
  // A canceled download publishes nothing under the target's name. The temporary file and its
  // index stay, so that a later start can resume from them.
  EXPECT_FALSE(Exists(target_));
  EXPECT_TRUE(Exists(tmp_path()));
  EXPECT_TRUE(Exists(index_path()));
  // Nothing is reported after the result.
  size_t calls;
  {
    std::lock_guard<std::mutex> lock(observed_.mutex);
    calls = observed_.progress.size() + observed_.speed.size();
  }
  std::this_thread::sleep_for(milliseconds(1200));
  // Held to the end of the test: the comparison needs both counts from the same moment. The sleep
  // before it is longer than the one-second speed interval, so a reporter still running would have
  // added to them.
  std::lock_guard<std::mutex> lock(observed_.mutex);
  EXPECT_EQ(observed_.progress.size() + observed_.speed.size(), calls);
}

TEST_F(ControlTest, StopWhilePausedEndsWithinAFewPauseSteps) {
  ServeThrottled(MakeContent(kSize));
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  auto future = Start(downloader, "/file.bin");
  ASSERT_TRUE(WaitForProgress(0));
  downloader.pause();
  // Gives the transfers time to settle into the pause, so that the stop has to end waiting threads
  // and not busy ones.
  std::this_thread::sleep_for(milliseconds(200));
  downloader.stop();
  // One second is far less than the transfer would still need, so a stop that only worked after a
  // resume would fail here.
  ASSERT_EQ(future.wait_for(milliseconds(1000)), std::future_status::ready);
  EXPECT_EQ(future.get(), Result::CANCELED);
}

TEST_F(ControlTest, StopEndsAFileInformationRequestThatGetsNoAnswer) {
  Behaviour b;
  // The server leaves the HEAD request without an answer, so the task stays in its first phase,
  // before any slice exists.
  b.stall_head = true;
  server_.SetFile("/file.bin", MakeContent(1000), b);
  segdl::Segdl downloader;
  Configure(downloader, {});
  auto future = Start(downloader, "/file.bin");
  // Long enough for the request to be on its way when the calls below arrive.
  std::this_thread::sleep_for(milliseconds(300));
  downloader.pause();  // the file information is not known yet: no effect
  EXPECT_EQ(downloader.downloadState(), 1);
  downloader.stop();
  ASSERT_EQ(future.wait_for(milliseconds(1000)), std::future_status::ready);
  EXPECT_EQ(future.get(), Result::CANCELED);
  // The target's folder is made only after the file information has come, so a stop in this phase
  // leaves no trace on disk.
  EXPECT_FALSE(Exists(machine_.scratch() / "downloads"));
}

TEST_F(ControlTest, StopDuringTheDigestCancels) {
  // A large file read from disk: the digest takes long enough to be interrupted.
  const std::string content = MakeContent(64 * 1024 * 1024);
  server_.SetFile("/file.bin", content);
  segdl::Segdl downloader;
  Configure(downloader, [&content](Options& o) {
    o.hash_type = segdl::kHashSha256;
    o.hash_value = Sha256Hex(content);
  });
  auto future = Start(downloader, "/file.bin");
  // The log line marks the moment when all bytes are in the temporary file and the digest begins.
  // Stopping earlier would test the transfer instead.
  ASSERT_TRUE(WaitFor([&] { return observed_.LogContains("Start calculate temp file hash."); },
                      milliseconds(20000)));
  downloader.stop();
  const Result result = future.get();
  // The digest may have finished in the meantime; a stop never yields a moved bad file.
  if (result == Result::SUCCESSED) {
    EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  } else {
    EXPECT_EQ(result, Result::CANCELED);
    // A canceled digest is logged as a failed one, but the result stays CANCELED and the file is
    // not moved to the target.
    EXPECT_TRUE(observed_.LogContains("Calculate temp file hash failed."));
    EXPECT_FALSE(Exists(target_));
  }
}

TEST_F(ControlTest, UserStopEventEndsTheDownloadLikeStop) {
  ServeThrottled(MakeContent(kSize));
  // The options hold only a pointer to the event. It is declared before the downloader and
  // therefore destroyed after it, so the pointer stays valid for as long as a task could look at
  // it.
  segdl::StopEvent user_stop;
  segdl::Segdl downloader;
  Configure(downloader, [&](Options& o) {
    SmallSlices(o);
    o.user_stop_event = &user_stop;
  });
  auto future = Start(downloader, "/file.bin");
  ASSERT_TRUE(WaitForProgress(0));
  // Nobody calls stop() here; the task has to notice the event by itself, so the wait below is a
  // little more generous than the one for stop().
  user_stop.set();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(future.get(), Result::CANCELED);
}

TEST_F(ControlTest, StartsAndStopsFromManyThreadsNeverCorruptTheResult) {
  const std::string content = MakeContent(kSize / 4);
  server_.SetFile("/file.bin", content);
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  std::atomic<bool> done{false};
  // Stops, pauses and resumes without regard to what the main thread is doing, so the calls hit
  // every phase of a download and also the gaps between two. Each pass ends with resume(); a pause
  // that was left standing would keep a download from ever finishing.
  std::thread stopper([&] {
    while (!done) {
      downloader.stop();
      downloader.pause();
      downloader.resume();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 30; ++i) {
    const Result r = Start(downloader, "/file.bin").get();
    // Which of the two results comes depends on timing. Any other one would mean that a control
    // call was mistaken for a failure of the transfer.
    EXPECT_TRUE(r == Result::CANCELED || r == Result::SUCCESSED) << segdl::ResultName(r);
    if (r == Result::SUCCESSED) {
      EXPECT_TRUE(testing_support::ReadFile(target_) == content);
      // Removed so that the next successful round is judged by a file it wrote itself. After a
      // cancel the temporary files are left, and the next round may resume from them.
      std::filesystem::remove(target_);
    }
  }
  // Has to be set before join(), since the loop in the other thread ends on nothing else.
  done = true;
  stopper.join();
  // With no one interfering any more, the same downloader must succeed: no stop or pause may
  // linger, and the files left by canceled rounds must not spoil the content.
  EXPECT_EQ(Start(downloader, "/file.bin").get(), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

// Two tasks on one target would write the same temporary file and index, and the old task's
// end would stop the new one; other threads holding the old download must not prevent the wait.
TEST_F(ControlTest, StartAfterStopWaitsForTheStoppedTaskWhileOtherThreadsControlIt) {
  ServeThrottled(MakeContent(kSize));
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  std::atomic<bool> done{false};
  // Runs without a sleep, so that in nearly every round some control call is in progress while the
  // main thread starts the next task.
  std::thread controller([&] {
    while (!done) {
      downloader.stop();
      downloader.pause();
      downloader.resume();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    auto first = downloader.start(server_.Url("/file.bin"), target_, nullptr, nullptr, nullptr);
    downloader.stop();
    auto second = downloader.start(server_.Url("/file.bin"), target_, nullptr, nullptr, nullptr);
    // The wait of zero is the point of the test: once the second start() has returned, the first
    // task must already be over, not merely about to end.
    ASSERT_EQ(first.wait_for(milliseconds(0)), std::future_status::ready) << "round " << i;
    // Ends the second task early; a thousand throttled downloads of several seconds each would
    // take more than an hour. Its result does not matter, only that it is over before the next
    // round.
    downloader.stop();
    second.wait();
  }
  done = true;
  controller.join();
}

TEST_F(ControlTest, ThreadNumberIsClampedAndFrozenWhileDownloading) {
  ServeThrottled(MakeContent(kSize / 4));
  segdl::Segdl downloader;
  // Sets only the log sink. The fixture's Configure would also set the thread number, which is
  // what this test is about.
  downloader.configure([&](Options& o) { o.verbose_callback = observed_.LogSink(); });
  auto run = [&] { return Start(downloader, "/file.bin").get(); };
  // Too small a number is raised to the nearest usable one, as the logged 1 shows.
  downloader.setThreadNum(0);
  EXPECT_EQ(run(), Result::SUCCESSED);
  EXPECT_TRUE(observed_.LogContains("Thread number: 1."));
  downloader.setThreadNum(7);
  // Too large a number is not lowered to a maximum but ignored: the run below still logs the 7 set
  // before.
  downloader.setThreadNum(101);
  auto future = Start(downloader, "/file.bin");
  downloader.setThreadNum(8);  // ignored while running
  // configure() refuses as a whole while a download runs and tells the caller so, whereas
  // setThreadNum has no way to report it.
  EXPECT_FALSE(downloader.configure([](Options&) {}));
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  EXPECT_TRUE(observed_.LogContains("Thread number: 7."));
  EXPECT_FALSE(observed_.LogContains("Thread number: 8."));
}

TEST_F(ControlTest, ProgressStaysWithinTheFileAndSpeedIsBytesPerSecond) {
  const std::string content = MakeContent(kSize);
  ServeThrottled(content);
  EXPECT_EQ(Download("/file.bin", [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
  std::lock_guard<std::mutex> lock(observed_.mutex);
  // At about 1 MiB/s the file takes some four seconds, enough for this many reports. The assertion
  // also keeps the loop from passing on an empty list.
  ASSERT_GE(observed_.progress.size(), 4u);
  int64_t previous = 0;
  for (const auto& [total, downloaded] : observed_.progress) {
    EXPECT_EQ(total, static_cast<int64_t>(kSize));
    EXPECT_LE(downloaded, total);
    // Progress may stand still but not go back, not even when several connections add to it at
    // once.
    EXPECT_GE(downloaded, previous);
    previous = downloaded;
  }
  ASSERT_GE(observed_.speed.size(), 2u);
  // Each report is the number of bytes gained in one second, so their sum cannot exceed the file.
  // It may be less, because the rest after the last full second is not reported.
  int64_t gained = 0;
  for (int64_t s : observed_.speed) gained += s;
  EXPECT_LE(gained, static_cast<int64_t>(kSize));
  // Four connections of 256 KiB/s each: about 1 MiB in each one-second report.
  const int64_t steady = observed_.speed[1];
  EXPECT_GT(steady, 512 * 1024);
  EXPECT_LT(steady, 2 * 1024 * 1024);
}

TEST_F(ControlTest, UnknownSizeIsReportedAsMinusOne) {
  Behaviour b;
  b.no_content_length = true;
  // Without the throttle the transfer could end before the first report, and there would be
  // nothing to check.
  b.throttle_bytes_per_second = 1024 * 1024;
  server_.SetFile("/file.bin", MakeContent(kSize / 2), b);
  EXPECT_EQ(Download("/file.bin"), Result::NOT_CLEARLY_RESULT);
  std::lock_guard<std::mutex> lock(observed_.mutex);
  ASSERT_FALSE(observed_.progress.empty());
  for (const auto& p : observed_.progress) EXPECT_EQ(p.first, -1);
}

TEST_F(ControlTest, QuickDownloadReportsNoProgress) {
  // So small that the download is over before the first report is due, and no report is made up at
  // the end.
  server_.SetFile("/file.bin", MakeContent(64 * 1024));
  EXPECT_EQ(Download("/file.bin"), Result::SUCCESSED);
  std::lock_guard<std::mutex> lock(observed_.mutex);
  EXPECT_TRUE(observed_.progress.empty());
  EXPECT_TRUE(observed_.speed.empty());
}

// Measured where the user sees it, in the progress reports: the rate between the first report
// after one second and the last one before four.
class SpeedLimitTest : public DownloadTest, public ::testing::WithParamInterface<int> {};

TEST_P(SpeedLimitTest, MaxSpeedHoldsTheWholeDownloadWhateverTheConnections) {
  // At this rate the 8 MiB would take about 28 seconds, so the file cannot run out within the four
  // seconds measured.
  constexpr int64_t kLimit = 300 * 1000;
  server_.SetFile("/file.bin", MakeContent(8 * 1024 * 1024));
  // Has to be set before Configure, which hands it to the downloader. With 16 connections a limit
  // applied to each one would show up as sixteen times the rate.
  threads_ = GetParam();
  std::mutex mutex;
  std::vector<std::pair<steady_clock::time_point, int64_t>> samples;
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) {
    SmallSlices(o);
    o.max_speed = kLimit;
  });
  const auto began = steady_clock::now();
  // Started directly and not through the fixture's Start, because each report needs its time of
  // arrival beside the byte count.
  auto future = downloader.start(
      server_.Url("/file.bin"), target_, nullptr,
      [&](int64_t, int64_t downloaded) {
        std::lock_guard<std::mutex> lock(mutex);
        samples.emplace_back(steady_clock::now(), downloaded);
      },
      nullptr);
  std::this_thread::sleep_for(milliseconds(4200));
  downloader.stop();
  EXPECT_EQ(future.get(), Result::CANCELED);
  // Taken only after the result is in. No report follows the result, so the iterators found below
  // stay valid.
  std::lock_guard<std::mutex> lock(mutex);
  const auto first = std::find_if(samples.begin(), samples.end(), [&](const auto& s) {
    return s.first - began >= milliseconds(1000);
  });
  // Searches from the end, so it finds the latest report that is not past the fourth second.
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [&](const auto& s) {
    return s.first - began <= milliseconds(4000);
  });
  ASSERT_TRUE(first != samples.end() && last != samples.rend());
  const double seconds = std::chrono::duration<double>(last->first - first->first).count();
  // A short stretch between two reports would make the rate a matter of chance, and one of zero
  // could not be divided by.
  ASSERT_GT(seconds, 2.0);
  const double rate = static_cast<double>(last->second - first->second) / seconds;
  // The bounds are 240000 and 330000 bytes a second. The lower one matters as much: a limiter that
  // holds back too much would be wrong as well.
  EXPECT_GT(rate, 0.8 * kLimit);
  EXPECT_LT(rate, 1.1 * kLimit);
  // Nor did the start burst: the bytes of the first second stay within it too.
  EXPECT_LT(first->second,
            1.2 * kLimit * std::chrono::duration<double>(first->first - began).count());
}

INSTANTIATE_TEST_SUITE_P(Connections, SpeedLimitTest, ::testing::Values(1, 4, 16));

TEST_F(ControlTest, TinyMaxSpeedStillFinishesAtItsPace) {
  const std::string content = "six b.";
  server_.SetFile("/file.bin", content);
  // More threads than bytes. An even split of the limit would give each connection 3 / 16 bytes a
  // second, which is 0 in whole numbers, yet the download has to finish.
  threads_ = 16;
  const auto began = steady_clock::now();
  EXPECT_EQ(Download("/file.bin",
                     [](Options& o) {
                       o.slice_policy = 2;
                       o.slice_policy_value = 2;
                       o.max_speed = 3;
                     }),
            Result::SUCCESSED);
  EXPECT_EQ(testing_support::ReadFile(target_), content);
  // Six bytes at three a second: no sooner than the limit allows.
  EXPECT_GE(steady_clock::now() - began, milliseconds(1500));
}

TEST_F(ControlTest, FileInformationRequestThatNeverCompletesFailsInBoundedTime) {
  struct Case {
    const char* name;
    std::function<void(Behaviour&)> behave;
    std::function<void(Options&)> edit;
  };
  // In the trickled cases the connection itself is made at once and bytes keep coming, so a
  // connect time-out alone would not end them. One is ended by the bound on the whole request, the
  // other by a rate below 100 bytes a second for one second.
  const Case cases[] = {
      {"no answer at all", [](Behaviour& b) { b.stall_head = true; },
       [](Options& o) { o.network_conn_timeout = 200; }},
      {"headers trickled, bounded by the whole request's time",
       [](Behaviour& b) { b.head_trickle_ms = 300; },
       [](Options& o) { o.network_conn_timeout = 200; }},
      {"headers trickled, ended by the minimum speed",
       [](Behaviour& b) { b.head_trickle_ms = 300; },
       [](Options& o) {
         o.min_speed = 100;
         o.min_speed_duration = 1;
       }},
  };
  const auto one_attempt = [](const std::function<void(Options&)>& edit) {
    // Captures a copy of the edit, because the reference ends with the call that builds this
    // function. Retries are set to 0 so that the time measured is that of a single attempt.
    return [edit](Options& o) {
      edit(o);
      o.fetch_file_info_retry_times = 0;
    };
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b;
    c.behave(b);
    server_.SetFile("/file.bin", MakeContent(1000), b);
    segdl::Segdl downloader;
    Configure(downloader, one_attempt(c.edit));
    auto future = Start(downloader, "/file.bin");
    // About a second; the whole request's time at the default connect time-out would be 15 s.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(6)), std::future_status::ready);
    EXPECT_EQ(future.get(), Result::FETCH_FILE_INFO_FAILED);
    // Also holds when the folder was not made at all, since the helper then returns an empty list.
    EXPECT_TRUE(FilesBesideTarget().empty());
  }
}

TEST_F(ControlTest, ConnectTimeoutEndsAConnectionThatIsNeverAccepted) {
  // A listener whose backlog is full: further connections are never accepted.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one on bind(); getsockname() then reads it back
  // for the filler and the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // This connection takes the one place that a backlog of 0 still leaves on Linux. It completes
  // without accept(), and the downloader's attempts then get no answer.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/f";
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { o.network_conn_timeout = 300; });
  const auto began = steady_clock::now();
  EXPECT_EQ(downloader.start(url, target_, nullptr, nullptr, nullptr).get(),
            Result::FETCH_FILE_INFO_FAILED);
  EXPECT_LT(steady_clock::now() - began, std::chrono::seconds(5));
  // Code 28 is curl's time-out. A refused connection would also end quickly and with the same
  // result, so only the code shows that the time-out did it.
  EXPECT_TRUE(observed_.LogContains("curl_easy_perform failed, CURLcode: 28("));
  ::close(filler);
  ::close(listener);
}

TEST_F(ControlTest, SecondDownloaderOnATargetIsRefusedAtOnceAndChangesNothing) {
  const std::string content = MakeContent(kSize / 4);
  ServeThrottled(content);
  // Different in size and content from the first file, so any byte the second downloader wrote
  // would show in the first one's result.
  server_.SetFile("/other.bin", MakeContent(kSize, 2));
  segdl::Segdl first;
  Configure(first, [](Options& o) { SmallSlices(o); });
  auto first_done = Start(first, "/file.bin");
  ASSERT_TRUE(WaitForProgress(0));
  // A log of its own, so that the refusal is known to come from the second downloader.
  Observed second_log;
  segdl::Segdl second;
  second.configure([&](Options& o) { o.verbose_callback = second_log.LogSink(); });
  auto refused = second.start(server_.Url("/other.bin"), target_, nullptr, nullptr, nullptr);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(refused.get(), Result::ALREADY_DOWNLOADING);
  EXPECT_TRUE(second_log.LogContains("Target file is being downloaded by another downloader"));
  EXPECT_EQ(first_done.get(), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  // Neither the refused attempt nor whatever guards the target leaves a file behind.
  EXPECT_EQ(FilesBesideTarget(), std::vector<std::string>{"file.bin"});
  // Once the first has let go, the target is free again.
  EXPECT_EQ(second.start(server_.Url("/other.bin"), target_, nullptr, nullptr, nullptr).get(),
            Result::SUCCESSED);
}

// A stop meant for a download that has ended may arrive after the next one started: it must end
// the download it was meant for, never the next.
TEST_F(ControlTest, LateStopOfAnEarlierDownloadLeavesTheNextOneAlone) {
  const std::string content = MakeContent(kSize / 4);
  server_.SetFile("/file.bin", content);
  // Both handlers get the same options, and so the same target; only the handler tells the two
  // downloads apart.
  Options options;
  options.url = server_.Url("/file.bin");
  options.target_file_path = target_;
  segdl::EntryHandler earlier;
  auto earlier_done = earlier.start(options);
  earlier.stop();
  earlier_done.wait();
  segdl::EntryHandler next;
  auto next_done = next.start(options);
  // The earlier task is over by now, so this stop has nothing to end. If stops were matched by
  // target, or shared between handlers, it would cancel the running download.
  earlier.stop();
  EXPECT_EQ(next_done.get(), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

}  // namespace
}  // namespace segdl_test
