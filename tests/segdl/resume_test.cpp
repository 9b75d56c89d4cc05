// Resuming from the index after a stop, and starting over cleanly whenever the index or the
// remote file can no longer be trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "download_fixture.h"
#include "segdl/resume_index.h"

namespace segdl_test {
namespace {

using file_server::Behaviour;
using segdl::Options;
using segdl::Result;
using std::chrono::milliseconds;

// 4,194,381 bytes. The odd length cannot be divided evenly into slices of a power-of-two size, so
// an uneven tail is always part of the test.
constexpr size_t kSize = 4 * 1024 * 1024 + 77;

// `count` slices that tile the whole file, each one full.
nlohmann::json TilingSlices(int64_t count) {
  nlohmann::json slices = nlohmann::json::array();
  const int64_t size = static_cast<int64_t>(kSize);
  for (int64_t i = 0; i < count; ++i) {
    // Multiplying before dividing makes each end + 1 equal the next begin, so rounding leaves no
    // gap and the last slice ends at size - 1. With 5000 slices the first is 0 to 837 (838 bytes)
    // and the second 838 to 1676 (839 bytes).
    const int64_t begin = size * i / count;
    const int64_t end = size * (i + 1) / count - 1;
    slices.push_back(
        {{"begin", begin}, {"capacity", end - begin + 1}, {"end", end}, {"index", i + 1}});
  }
  return slices;
}

// Adds the steps of an interrupted download to the common fixture. A test usually calls Serve with
// a throttle, then DownloadPartly, reads or rewrites the index on disk, and downloads again while
// the server counts the body bytes it sends.
class ResumeTest : public DownloadTest {
 protected:
  // The throttle is what leaves time for a stop: at full speed the download could end first, and
  // DownloadPartly would get SUCCESSED where it demands CANCELED.
  void Serve(const std::string& content, int64_t throttle) {
    Behaviour b;
    b.throttle_bytes_per_second = throttle;
    server_.SetFile("/file.bin", content, b);
  }

  // Runs a throttled download until at least `bytes` arrived, then stops it.
  void DownloadPartly(int64_t bytes, const std::function<void(Options&)>& edit) {
    {
      // Figures left from an earlier download would satisfy the wait below at once. The lock is
      // needed because the progress callback fills the same list while a download runs.
      std::lock_guard<std::mutex> lock(observed_.mutex);
      observed_.progress.clear();
    }
    segdl::Segdl downloader;
    Configure(downloader, edit);
    auto future = Start(downloader, "/file.bin");
    ASSERT_TRUE(WaitFor([&] { return observed_.LastDownloaded() >= bytes; }, milliseconds(20000)));
    // The index is looked at only after get() has returned, when the stopped download has
    // delivered its result and is done with its files.
    downloader.stop();
    ASSERT_EQ(future.get(), Result::CANCELED);
    ASSERT_TRUE(Exists(index_path()));
  }

  nlohmann::json ReadIndex() { return ReadIndexJson(index_path()); }
  void WriteIndex(const nlohmann::json& index) {
    // The magic must come first, or the index would be refused for its missing magic and the
    // damage a test put into the JSON would never be reached.
    testing_support::WriteFile(index_path(), std::string(segdl::kIndexMagic) + index.dump());
  }
};

TEST_F(ResumeTest, StoppedDownloadFetchesOnlyWhatTheIndexDoesNotHold) {
  const std::string content = MakeContent(kSize);
  Serve(content, 512 * 1024);
  // With policy 2 the index also counts the bytes of unfinished slices, so a stop loses nothing
  // that was reported as downloaded. The check on `kept` below relies on this.
  const auto keep_all = [](Options& o) {
    SmallSlices(o);
    o.uncompleted_slice_save_policy = 2;
  };
  DownloadPartly(kSize / 3, keep_all);
  const nlohmann::json index = ReadIndex();
  EXPECT_EQ(index["file_size"], kSize);
  EXPECT_EQ(index["target_tmp_file_path"], tmp_path());
  EXPECT_EQ(index["url"], server_.Url("/file.bin"));
  const int64_t kept = IndexedBytes(index);
  EXPECT_GE(kept, static_cast<int64_t>(kSize / 3));

  // Clears the bytes of the stopped run, so that the count below covers the resumed run alone.
  server_.ResetStats();
  // Same file: the server keeps its validators when only the throttle changes.
  server_.SetBehaviour("/file.bin", {});
  // A fresh observer, so that a log line of the first run cannot pass for one of the second.
  Observed second;
  segdl::Segdl downloader;
  downloader.setThreadNum(threads_);
  downloader.configure([&](Options& o) {
    keep_all(o);
    o.verbose_callback = second.LogSink();
    o.hash_value = Md5Hex(content);
  });
  EXPECT_EQ(
      downloader.start(server_.Url("/file.bin"), target_, nullptr, second.ProgressSink(), nullptr)
          .get(),
      Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  EXPECT_TRUE(second.LogContains("Load exist slice success."));
  // Equality excludes both faults at once: more would mean that held bytes were fetched again,
  // less that some were never fetched. If the index held 1,400,000 bytes, exactly 2,794,381 must
  // be sent.
  EXPECT_EQ(server_.BodyBytesSent("/file.bin"), static_cast<int64_t>(kSize) - kept);
  EXPECT_FALSE(Exists(index_path()));
  EXPECT_FALSE(Exists(tmp_path()));
}

TEST_F(ResumeTest, DefaultPolicyKeepsCompletedSlicesAndDiscardsTheRest) {
  const std::string content = MakeContent(kSize);
  Serve(content, 512 * 1024);
  DownloadPartly(kSize / 2, [](Options& o) { SmallSlices(o); });
  const nlohmann::json index = ReadIndex();
  for (const auto& s : index["slices"]) {
    const int64_t length = s["end"].get<int64_t>() - s["begin"].get<int64_t>() + 1;
    const int64_t capacity = s["capacity"].get<int64_t>();
    // A slice stopped midway is written with capacity 0, even if some of its bytes had arrived.
    // IndexedBytes below therefore adds up whole slices only, and the partial ones count as bytes
    // still to be sent.
    EXPECT_TRUE(capacity == 0 || capacity == length) << s.dump();
  }
  server_.ResetStats();
  server_.SetBehaviour("/file.bin", {});
  EXPECT_EQ(Download("/file.bin", [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  EXPECT_EQ(server_.BodyBytesSent("/file.bin"), static_cast<int64_t>(kSize) - IndexedBytes(index));
}

TEST_F(ResumeTest, ChangedRemoteFileStartsOverInsteadOfMixingVersions) {
  const std::string old_content = MakeContent(kSize, 1);
  // Equal sizes keep the file-size check from noticing the change. No digest is given either, so
  // the validators are all that can reveal it.
  const std::string new_content = MakeContent(kSize, 2);  // same size, other bytes
  Serve(old_content, 512 * 1024);
  DownloadPartly(kSize / 3, [](Options& o) {
    SmallSlices(o);
    o.uncompleted_slice_save_policy = 2;
  });
  server_.SetFile("/file.bin", new_content);
  server_.ResetStats();
  EXPECT_EQ(Download("/file.bin", [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
  EXPECT_TRUE(observed_.LogContains("Remote file has changed, tmp file expired"));
  EXPECT_TRUE(testing_support::ReadFile(target_) == new_content);
  // The full size was sent, so none of the old bytes in the temporary file was reused.
  EXPECT_EQ(server_.BodyBytesSent("/file.bin"), static_cast<int64_t>(kSize));
}

// Many plain servers send no validator: nothing then tells an unchanged file from a new one of
// the same size, so the bytes held are not trusted without a digest to check the result.
TEST_F(ResumeTest, WithoutValidatorsOrADigestAStoppedDownloadStartsOver) {
  const std::string old_content = MakeContent(kSize, 1);
  const std::string new_content = MakeContent(kSize, 2);
  Behaviour plain;
  plain.no_validators = true;
  plain.throttle_bytes_per_second = 512 * 1024;
  server_.SetFile("/file.bin", old_content, plain);
  const auto keep_all = [](Options& o) {
    SmallSlices(o);
    o.uncompleted_slice_save_policy = 2;
  };
  DownloadPartly(kSize / 3, keep_all);
  plain.throttle_bytes_per_second = 0;
  server_.SetFile("/file.bin", new_content, plain);
  server_.ResetStats();
  // No hash_value is set, so a resumed mix of the two versions would have ended as a success with
  // wrong content.
  EXPECT_EQ(Download("/file.bin", keep_all), Result::SUCCESSED);
  EXPECT_TRUE(observed_.LogContains("Remote file has no validator, tmp file not resumed."));
  EXPECT_TRUE(testing_support::ReadFile(target_) == new_content);
  EXPECT_EQ(server_.BodyBytesSent("/file.bin"), static_cast<int64_t>(kSize));
}

TEST_F(ResumeTest, WithoutValidatorsADigestDecidesWhatTheResumedBytesAreWorth) {
  const std::string old_content = MakeContent(kSize, 1);
  const std::string new_content = MakeContent(kSize, 2);
  Behaviour plain;
  plain.no_validators = true;
  plain.throttle_bytes_per_second = 512 * 1024;
  // Makes an options editor for the given content. The digest is computed once and captured by
  // value, so the editor does not depend on the string after this call.
  const auto checked_against = [](const std::string& content) {
    return [md5 = Md5Hex(content)](Options& o) {
      SmallSlices(o);
      o.uncompleted_slice_save_policy = 2;
      o.hash_value = md5;
    };
  };
  struct Case {
    const char* name;
    // A reference, to avoid copying 4 MiB per case; both strings are declared before the table and
    // outlive it.
    const std::string& served_after_the_stop;
    Result resumed;
  };
  const Case cases[] = {
      {"unchanged file: resumed", old_content, Result::SUCCESSED},
      {"changed file: the mix is caught and thrown away", new_content,
       Result::HASH_VERIFY_NOT_PASS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the finished target and any leftovers of the case before, so that each case starts
    // from nothing.
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    plain.throttle_bytes_per_second = 512 * 1024;
    server_.SetFile("/file.bin", old_content, plain);
    // The first run already carries the digest of the content served later. It is stopped before
    // the end, so in the changed case old bytes are stored under the digest of the new file.
    DownloadPartly(kSize / 3, checked_against(c.served_after_the_stop));
    const int64_t kept = IndexedBytes(ReadIndex());
    plain.throttle_bytes_per_second = 0;
    server_.SetFile("/file.bin", c.served_after_the_stop, plain);
    server_.ResetStats();
    EXPECT_EQ(Download("/file.bin", checked_against(c.served_after_the_stop)), c.resumed);
    // Holds in both cases: with a digest given, the held bytes are resumed although nothing shows
    // yet whether they are still right. The verdict comes only when the whole file is hashed.
    EXPECT_EQ(server_.BodyBytesSent("/file.bin"), static_cast<int64_t>(kSize) - kept);
    if (c.resumed == Result::SUCCESSED) {
      EXPECT_TRUE(testing_support::ReadFile(target_) == old_content);
      continue;
    }
    // A failed check must leave neither index nor temporary file, or the next download would
    // resume from the same mix and fail again. The download below starts clean and succeeds.
    EXPECT_TRUE(FilesBesideTarget().empty());
    EXPECT_EQ(Download("/file.bin", checked_against(c.served_after_the_stop)), Result::SUCCESSED);
    EXPECT_TRUE(testing_support::ReadFile(target_) == new_content);
  }
}

// A file of one automatic slice, fetched over four connections: the idle ones take halves of
// the running transfer, and a stop in the middle leaves an index of those halves that resumes.
TEST_F(ResumeTest, IdleConnectionsTakeHalvesOfALongTransferAndTheHalvesResume) {
  const std::string content = MakeContent(12 * 1024 * 1024 + 5);
  Behaviour b;
  b.throttle_bytes_per_second = 1024 * 1024;
  server_.SetFile("/file.bin", content, b);
  // SmallSlices is deliberately absent: the automatic slicing gives one long slice, so further
  // slices can only come from splitting it.
  const auto options = [&content](Options& o) {
    o.uncompleted_slice_save_policy = 2;
    o.hash_value = Md5Hex(content);
  };
  {
    std::lock_guard<std::mutex> lock(observed_.mutex);
    observed_.progress.clear();
  }
  segdl::Segdl downloader;
  Configure(downloader, options);
  auto future = Start(downloader, "/file.bin");
  ASSERT_TRUE(
      WaitFor([&] { return observed_.LastDownloaded() >= 3 * 1024 * 1024; }, milliseconds(20000)));
  downloader.stop();
  ASSERT_EQ(future.get(), Result::CANCELED);
  const nlohmann::json index = ReadIndex();
  // Four connections on a file of one slice: each of the three idle ones has to split off a part,
  // which makes at least four slices.
  ASSERT_GE(index["slices"].size(), 4u);
  // Walks the slices in index order and requires each to begin where the one before ended, so the
  // splits left no gap, no overlap and no disorder. The last must end at the final byte.
  int64_t next = 0;
  for (const auto& s : index["slices"]) {
    EXPECT_EQ(s["begin"], next);
    next = s["end"].get<int64_t>() + 1;
  }
  EXPECT_EQ(next, static_cast<int64_t>(content.size()));
  const int64_t kept = IndexedBytes(index);
  server_.SetBehaviour("/file.bin", {});
  server_.ResetStats();
  EXPECT_EQ(Download("/file.bin", options), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  // Only a lower bound, unlike in the tests with small slices. That no held byte is requested
  // again is checked below, request by request.
  EXPECT_GE(server_.BodyBytesSent("/file.bin"), static_cast<int64_t>(content.size()) - kept);
  for (const auto& request : server_.Requests()) {
    if (request.method == "GET") {
      EXPECT_FALSE(AsksForHeldBytes(request.range, index)) << request.range;
    }
  }
}

TEST_F(ResumeTest, ChangeDuringTheTransferNeverYieldsAMixedFile) {
  const std::string old_content = MakeContent(kSize, 1);
  const std::string new_content = MakeContent(kSize, 2);
  Serve(old_content, 512 * 1024);
  segdl::Segdl downloader;
  Configure(downloader, [](Options& o) { SmallSlices(o); });
  auto future = Start(downloader, "/file.bin");
  // Waits for the first bytes so that the file changes when part of the old version is already
  // stored. Changed any earlier, the download might simply fetch the new version and succeed.
  ASSERT_TRUE(WaitFor([&] { return observed_.LastDownloaded() > 0; }, milliseconds(10000)));
  Behaviour b;
  b.throttle_bytes_per_second = 512 * 1024;
  server_.SetFile("/file.bin", new_content, b);
  const Result first = future.get();
  // Which failure it is does not matter here, only that a transfer spanning both versions is not
  // reported as a success and leaves no target.
  EXPECT_NE(first, Result::SUCCESSED);
  EXPECT_FALSE(Exists(target_));
  // A range request is normally answered with 206. A 200 means that the server is sending its
  // whole current file, whose bytes do not belong at the offset the slice asked for, so they must
  // not be written there.
  EXPECT_TRUE(observed_.LogContains("unexpected response: 200"));
  server_.SetBehaviour("/file.bin", {});
  EXPECT_EQ(Download("/file.bin", [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == new_content);
}

TEST_F(ResumeTest, UntrustworthyIndexesAreIgnoredAndTheFileFetchedWhole) {
  const std::string content = MakeContent(kSize);
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> damage;
    // Text the log must contain. Where it is just "Fetching", no particular reason is asked for
    // and the byte count and content checks in the loop carry the proof.
    const char* log;
  };
  // Each entry spoils one property of an otherwise valid index. The 5000 full slices tile the file
  // correctly, so only their number can get them refused; if accepted, nothing would be fetched
  // and the poisoned temporary file would count as complete. The 100000 slices make several
  // megabytes of JSON, which is turned down by size before the slices are looked at.
  const Case cases[] = {
      {"capacity beyond its slice",
       [](nlohmann::json& i) { i["slices"][0]["capacity"] = 10 * 1024 * 1024; },
       "slices do not cover the file"},
      {"slices that leave a gap", [](nlohmann::json& i) { i["slices"].erase(1); },
       "slices do not cover the file"},
      {"another temporary file",
       [this](nlohmann::json& i) {
         i["target_tmp_file_path"] = (machine_.scratch() / "other.segdl").string();
       },
       "Fetching"},
      {"another URL", [](nlohmann::json& i) { i["url"] = "http://127.0.0.1:1/other"; }, "Fetching"},
      {"other file size", [](nlohmann::json& i) { i["file_size"] = 5; },
       "File size has changed, tmp file expired: 5 -> "},
      {"mistyped key", [](nlohmann::json& i) { i["update_time"] = "yesterday"; },
       "Load exist slice exception: "},
      {"too old", [](nlohmann::json& i) { i["update_time"] = 1000; }, "Fetching"},
      {"more slices than a download is ever cut into, all full",
       [](nlohmann::json& i) { i["slices"] = TilingSlices(5000); }, "too many slices"},
      {"an index too large to read", [](nlohmann::json& i) { i["slices"] = TilingSlices(100000); },
       "index file unreadable or too large"},
      {"temporary file of another size",
       [this](nlohmann::json&) { testing_support::WriteFile(tmp_path(), "short"); }, "Fetching"},
  };
  const auto options = [](Options& o) {
    SmallSlices(o);
    o.uncompleted_slice_save_policy = 2;
    // The index written moments ago stays well within this limit, while the "too old" case moves
    // update_time to shortly after the start of 1970.
    o.tmp_file_expired_time = 3600;
  };
  // Has exactly the expected size, so the case that points the index at it cannot be refused for a
  // missing file or a wrong length. Its bytes are compared at the end of each round to show that
  // it was neither resumed from nor overwritten.
  testing_support::WriteFile(machine_.scratch() / "other.segdl", std::string(kSize, 'Y'));
  Serve(content, 512 * 1024);
  DownloadPartly(kSize / 3, options);
  // One genuine index serves all cases. Each damages its own copy, so the URL, path, size and time
  // that it leaves alone still match.
  const nlohmann::json written = ReadIndex();
  server_.SetBehaviour("/file.bin", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    // Poison what the temporary file holds, so that any resumed byte would show.
    testing_support::WriteFile(tmp_path(), std::string(kSize, 'X'));
    nlohmann::json index = written;
    c.damage(index);
    WriteIndex(index);
    server_.ResetStats();
    EXPECT_EQ(Download("/file.bin", options), Result::SUCCESSED);
    EXPECT_TRUE(testing_support::ReadFile(target_) == content);
    // The whole file was sent, so the index earned no credit for even a single byte.
    EXPECT_EQ(server_.BodyBytesSent("/file.bin"), static_cast<int64_t>(kSize));
    EXPECT_TRUE(observed_.LogContains(c.log));
    EXPECT_TRUE(testing_support::ReadFile(machine_.scratch() / "other.segdl") ==
                std::string(kSize, 'Y'));
  }
}

TEST_F(ResumeTest, IndexWithGarbageOrNoMagicIsOverwritten) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  // The first text has no magic; the second has the right magic but JSON that breaks off after a
  // key.
  for (const std::string& junk :
       {std::string("not an index at all"), std::string(segdl::kIndexMagic) + "{\"file_size\":"}) {
    std::filesystem::remove_all(machine_.scratch() / "downloads");
    testing_support::WriteFile(index_path(), junk);
    // The right length but wrong bytes: the size gives no reason to reject the file, and anything
    // resumed from it would show in the target.
    testing_support::WriteFile(tmp_path(), std::string(kSize, 'X'));
    EXPECT_EQ(Download("/file.bin", [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
    EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  }
}

TEST_F(ResumeTest, FolderStandingAtTheIndexPathDoesNotStopTheDownload) {
  const std::string content = MakeContent(kSize);
  server_.SetFile("/file.bin", content);
  // A folder at this path cannot be written as a file, so every attempt to save the index fails.
  // That costs only the chance to resume, so the download carries on and just logs it.
  std::filesystem::create_directories(index_path());
  EXPECT_EQ(Download("/file.bin", [](Options& o) { SmallSlices(o); }), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
  EXPECT_TRUE(observed_.LogContains("Flush index file failed."));
}

TEST_F(ResumeTest, FullIndexOverBadBytesIsCheckedAndNeverHandedOver) {
  const std::string content = MakeContent(kSize);
  Serve(content, 512 * 1024);
  const auto options = [&content](Options& o) {
    SmallSlices(o);
    o.uncompleted_slice_save_policy = 2;
    o.hash_value = Md5Hex(content);
  };
  DownloadPartly(kSize / 3, options);
  nlohmann::json index = ReadIndex();
  // Makes every slice claim to be full although only part of the file has arrived. The slices
  // still tile the file and no capacity exceeds its slice, so the index passes the checks on its
  // form.
  for (auto& s : index["slices"]) {
    s["capacity"] = s["end"].get<int64_t>() - s["begin"].get<int64_t>() + 1;
  }
  WriteIndex(index);
  server_.SetBehaviour("/file.bin", {});
  // With all slices full there is nothing left to fetch, so the digest is the last thing between
  // the incomplete temporary file and the target.
  EXPECT_EQ(Download("/file.bin", options), Result::HASH_VERIFY_NOT_PASS);
  EXPECT_TRUE(observed_.LogContains("All of slices have been downloaded."));
  EXPECT_FALSE(Exists(target_));
  // If the index survived, the next download would believe it again and fail the same way. With it
  // gone, the second attempt below fetches the file and succeeds.
  EXPECT_FALSE(Exists(index_path()));
  EXPECT_EQ(Download("/file.bin", options), Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

TEST_F(ResumeTest, FirstProgressAfterResumeCountsResumedBytesButSpeedDoesNot) {
  const std::string content = MakeContent(kSize);
  Serve(content, 512 * 1024);
  const auto options = [](Options& o) {
    SmallSlices(o);
    o.uncompleted_slice_save_policy = 2;
  };
  DownloadPartly(kSize / 2, options);
  const int64_t kept = IndexedBytes(ReadIndex());
  // Slower than before, so that the rest takes well over one progress interval even when the
  // stop above came late.
  Behaviour slower;
  slower.throttle_bytes_per_second = 256 * 1024;
  server_.SetBehaviour("/file.bin", slower);
  Observed second;
  segdl::Segdl downloader;
  downloader.setThreadNum(threads_);
  downloader.configure(options);
  EXPECT_EQ(downloader
                .start(server_.Url("/file.bin"), target_, nullptr, second.ProgressSink(),
                       second.SpeedSink())
                .get(),
            Result::SUCCESSED);
  std::lock_guard<std::mutex> lock(second.mutex);
  ASSERT_FALSE(second.progress.empty());
  // The second value of a progress pair is the bytes downloaded. The first report must already
  // include the resumed bytes, not climb from zero.
  EXPECT_GE(second.progress.front().second, kept);
  // The speed samples add up to the bytes gained in this run. If resumed bytes leaked into them,
  // the sum would grow by `kept`: with 2,100,000 bytes held, at most 2,094,381 may be gained. It
  // may be less, since bytes that arrive after the last sample need not be reported.
  int64_t gained = 0;
  for (int64_t s : second.speed) gained += s;
  EXPECT_LE(gained, static_cast<int64_t>(kSize) - kept);
}

}  // namespace
}  // namespace segdl_test
