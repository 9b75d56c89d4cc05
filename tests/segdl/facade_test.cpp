/*
 * Exercises small pieces of the library without starting a download: the controls of an idle
 * downloader, the formatting of verbose lines, the stop event and the names of result codes. Each
 * test builds its own objects and shares no state with the others. The stop event test alone runs
 * a second thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "segdl/segdl.h"
#include "segdl/verbose.h"

namespace segdl {
namespace {

TEST(FacadeTest, ControlsWithoutADownloadDoNothing) {
  Segdl downloader;
  downloader.stop();
  downloader.pause();
  downloader.resume();
  EXPECT_EQ(downloader.downloadState(), 0);
  EXPECT_TRUE(downloader.configure([](Options& o) { o.thread_num = 3; }));
}

TEST(VerboseTest, LongLinesArriveWholeWithALineFeed) {
  Options options;
  std::string received;
  options.verbose_callback = [&received](const std::string& line) { received = line; };
  // A formatter that cut its output at, say, 4096 bytes would fail the exact comparison below.
  const std::string long_text(5000, 'x');
  outputVerbose(options, "Slice<%d> %s.", 7, long_text.c_str());
  EXPECT_EQ(received, "Slice<7> " + long_text + ".\n");
  options.verbose_callback = nullptr;
  outputVerbose(options, "dropped");  // no callback: nothing happens
}

TEST(StopEventTest, WaitReturnsTheFlagWhenSetOrWhenTimeRunsOut) {
  StopEvent event;
  EXPECT_FALSE(event.wait(10));
  std::thread setter([&event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(event.wait(10000));
  // wait(10000) would also return true if it slept its full time, since the flag is set by then.
  // Only the elapsed time shows that set(), about 50 ms in, woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Joined before event goes out of scope, because the thread holds a reference to it.
  setter.join();
  EXPECT_TRUE(event.isSet());
  event.reset();
  EXPECT_FALSE(event.isSet());
}

TEST(ResultTest, NamesFollowTheCodes) {
  EXPECT_STREQ(ResultName(Result::SUCCESSED), "SUCCESSED");
  EXPECT_STREQ(ResultName(Result::CANCELED), "CANCELED");
  EXPECT_STREQ(ResultName(Result::NOT_CLEARLY_RESULT), "NOT_CLEARLY_RESULT");
  EXPECT_EQ(static_cast<int>(Result::NOT_CLEARLY_RESULT), 33);
  EXPECT_STREQ(ResultName(static_cast<Result>(34)), "UNKNOWN");
}

}  // namespace
}  // namespace segdl
