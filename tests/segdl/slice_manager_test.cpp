/*
 * Checks how the manager cuts a download into slices, where it puts the temporary file and the
 * index, and when a saved index may be resumed. The tests share one pattern: fill an Options
 * object, build a manager from its address, set the size and validators, then call makeSlices or
 * loadExistSlice and look at the slices and files. One test drives a single slice by hand through
 * start, onData, flushToDisk and stop. Resume tests use a writer that flushes its index and lets
 * go of its slices and target before a second manager loads them.
 */
#include "segdl/slice_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fault_env.h"
#include "support/temp_machine.h"
#include "test_util.h"

namespace segdl {
namespace {

// One input to makeSlices with the cut it must give. An end of -1 marks an open-ended slice,
// expected when the size is unknown or the server has no ranges.
struct CutCase {
  int32_t policy;
  int64_t value;
  int64_t size;
  bool ranges;
  std::vector<std::pair<int64_t, int64_t>> slices;  // (begin, end)
};

// The table pins the edges of each policy. With policy 0, 15728640 bytes stay whole while one byte
// more splits at 10485760. Policy 2 with value 3 cuts 10 bytes into 3, 3 and 4, the last slice
// taking the remainder. Policy 1 with value 4 gives 4, 4 and 2. A zero value, more slices than
// bytes and an unknown policy each give an empty list, yet makeSlices still reports success.
TEST(SliceManagerTest, CutsSlicesByPolicy) {
  testing_support::TempMachine machine;
  const CutCase cases[] = {
      {0, 0, 15728640, true, {{0, 15728639}}},
      {0, 0, 15728641, true, {{0, 10485759}, {10485760, 15728640}}},
      {2, 3, 10, true, {{0, 2}, {3, 5}, {6, 9}}},
      {2, 20, 10, true, {}},
      {1, 0, 10, true, {}},
      {1, 4, 10, true, {{0, 3}, {4, 7}, {8, 9}}},
      {7, 4, 10, true, {}},
      {1, 4, 10, false, {{0, -1}}},
      {0, 0, -1, true, {{0, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.policy) + "/" + std::to_string(c.value) + "/" +
                 std::to_string(c.size));
    Options options;
    std::string log;
    options.verbose_callback = [&log](const std::string& line) { log += line; };
    options.slice_policy = c.policy;
    options.slice_policy_value = c.value;
    options.target_file_path = (machine.scratch() / "t.bin").string();
    auto manager = std::make_shared<SliceManager>(&options, "");
    manager->setFileSize(c.size);
    ASSERT_EQ(manager->makeSlices(c.ranges), Result::SUCCESSED);
    std::vector<std::pair<int64_t, int64_t>> cut;
    for (const auto& s : manager->slices()) {
      cut.emplace_back(s->begin(), s->end());
      EXPECT_EQ(s->capacity(), 0);
      // The slice was added to cut just before, so the expected index counts from 1; an open-ended
      // slice has index 0.
      EXPECT_EQ(s->index(), s->end() == -1 ? 0 : static_cast<int32_t>(cut.size()));
    }
    EXPECT_EQ(cut, c.slices);
    // makeSlices gives the temporary file its full size before a byte arrives; with an unknown
    // size the file exists but is empty.
    EXPECT_EQ(std::filesystem::file_size(options.target_file_path + ".segdl"),
              static_cast<uintmax_t>(c.size < 0 ? 0 : c.size));
    if (!c.ranges || c.size < 0) {
      EXPECT_NE(log.find("<0> [0~-1] (*), Disk: 0, Buffer: 0"), std::string::npos);
    }
    EXPECT_EQ(manager->indexFilePath(), options.target_file_path + ".sdindex");
    manager->releaseSlices();
  }
}

// One-byte slices of a 10,000,000 byte file, or a million requested slices, must both end at
// kMaxSliceCount. The cap must not lose bytes, which the walk below proves.
TEST(SliceManagerTest, TinySlicePoliciesAreHeldToTheSliceBound) {
  testing_support::TempMachine machine;
  const int64_t size = 10 * 1000 * 1000;
  for (const auto& [policy, value] : {std::pair<int32_t, int64_t>{1, 1}, {2, 1000000}}) {
    SCOPED_TRACE(std::to_string(policy) + "/" + std::to_string(value));
    Options options;
    options.slice_policy = policy;
    options.slice_policy_value = value;
    options.target_file_path = (machine.scratch() / "t.bin").string();
    auto manager = std::make_shared<SliceManager>(&options, "");
    manager->setFileSize(size);
    ASSERT_EQ(manager->makeSlices(true), Result::SUCCESSED);
    const auto& slices = manager->slices();
    EXPECT_EQ(static_cast<int64_t>(slices.size()), kMaxSliceCount);
    int64_t next = 0;
    for (const auto& s : slices) {
      // Each slice has to start right after the one before it, so a gap or an overlap fails here;
      // the check after the loop shows that the last slice reaches the final byte.
      EXPECT_EQ(s->begin(), next);
      next = s->end() + 1;
    }
    EXPECT_EQ(next, size);
    manager->releaseSlices();
  }
}

// A cache flush that reaches the disk only in part drops the rest; the slice's position stays
// at what is on disk and its transfer fails at the next bytes, so nothing lands at a wrong offset.
TEST(SliceTest, ShortFlushFailsTheTransferAndKeepsThePositionAtTheDisk) {
  testing_support::TempMachine machine;
  segdl_test::FaultEnv env;
  Options options;
  options.env = &env;
  options.target_file_path = (machine.scratch() / "t.bin").string();
  auto manager = std::make_shared<SliceManager>(&options, "");
  manager->setFileSize(1024 * 1024);
  ASSERT_EQ(manager->makeSlices(true), Result::SUCCESSED);
  Slice& slice = *manager->slices().front();
  // The multi handle only lets start succeed. No transfer runs on it, so the bytes below are
  // handed to onData directly.
  CURLM* multi = curl_multi_init();
  ASSERT_EQ(slice.start(multi, 512 * 1024), Result::SUCCESSED);  // never performed
  const std::string bytes = segdl_test::MakeContent(200 * 1024);
  // 100 KiB fits in the 512 KiB given to start, so it waits in memory until the explicit flush.
  ASSERT_TRUE(slice.onData(bytes.data(), 100 * 1024));
  env.ShortWrite(".segdl", 0, 30 * 1024);
  EXPECT_FALSE(slice.flushToDisk());
  // Of the 100 KiB flushed, 30 KiB reached the disk and 70 KiB are dropped. The position is
  // therefore 30 KiB, and nothing stays buffered.
  EXPECT_EQ(slice.capacity(), 30 * 1024);
  EXPECT_EQ(slice.buffered(), 0);
  // These bytes belong at offset 100 KiB but the slice now stands at 30 KiB; accepting them would
  // write them 70 KiB too early.
  EXPECT_FALSE(slice.onData(bytes.data() + 100 * 1024, 100 * 1024));
  slice.setStatus(kSliceFailed);
  // The slice is stopped while the multi handle still exists, because stop takes that handle; the
  // cleanup has to follow it.
  EXPECT_EQ(slice.stop(multi), Result::SUCCESSED);
  curl_multi_cleanup(multi);
  const std::string on_disk = testing_support::ReadFile(manager->tmpFilePath());
  EXPECT_TRUE(on_disk.substr(0, 30 * 1024) == bytes.substr(0, 30 * 1024));
  // The file already had its full 1 MiB, so everything past the 30 KiB written must still read as
  // zeros.
  EXPECT_EQ(on_disk.substr(30 * 1024), std::string(1024 * 1024 - 30 * 1024, '\0'));
  manager->releaseSlices();
}

// Covers a target in the root, in nested folders, without a folder and in a relative one. The path
// is derived from the target's name alone, and no slices are made.
TEST(SliceManagerTest, IndexLiesBesideTheTargetWhereverItIs) {
  for (const std::string target : {"/x.bin", "/a/b/x.bin", "x.bin", "rel/x.bin"}) {
    Options options;
    options.target_file_path = target;
    EXPECT_EQ(SliceManager(&options, "").indexFilePath(), target + ".sdindex");
  }
}

// Policy 1 with value 4 cuts the 10 bytes into 0-3, 4-7 and 8-9, so a faithful reload has three
// slices. The later managers then change one thing each: the redirected URL, and the validator.
TEST(SliceManagerTest, WrittenIndexLoadsBackIntoTheSameSlices) {
  testing_support::TempMachine machine;
  Options options;
  options.url = "http://127.0.0.1:1/f";
  options.slice_policy = 1;
  options.slice_policy_value = 4;
  options.target_file_path = (machine.scratch() / "t.bin").string();
  auto writer = std::make_shared<SliceManager>(&options, "");
  writer->setFileSize(10);
  writer->setValidators("\"e1\"", "");
  ASSERT_EQ(writer->makeSlices(true), Result::SUCCESSED);
  ASSERT_TRUE(writer->flushIndexFile());
  writer->releaseSlices();
  writer->releaseTargetFile();

  auto reader = std::make_shared<SliceManager>(&options, "");
  reader->setValidators("\"e1\"", "");
  EXPECT_EQ(reader->loadExistSlice(10, ""), Result::SUCCESSED);
  EXPECT_EQ(reader->slices().size(), 3u);
  reader->releaseSlices();
  reader->releaseTargetFile();

  auto other = std::make_shared<SliceManager>(&options, "http://127.0.0.1:1/elsewhere");
  other->setValidators("\"e1\"", "");
  EXPECT_EQ(other->loadExistSlice(10, ""), Result::REDIRECT_URL_DIFFERENT);
  // The manager holds the address of options, so this change reaches the existing object. The
  // second load also shows that the refused one left the index and the temporary file usable.
  options.redirected_url_check_enabled = false;
  EXPECT_EQ(other->loadExistSlice(10, ""), Result::SUCCESSED);
  other->releaseSlices();
  other->releaseTargetFile();

  auto changed = std::make_shared<SliceManager>(&options, "");
  changed->setValidators("\"e2\"", "");
  EXPECT_EQ(changed->loadExistSlice(10, ""), Result::TMP_FILE_EXPIRED);
}

// The index is written with "AbC", so "abc" must match it and "abd" must not. The cases run in
// order on the same files: the last one succeeds only if the expired load before it left them in
// place.
TEST(SliceManagerTest, ContentMd5ChangeExpiresTheIndexOnlyWhenEnabledAndNotByCase) {
  testing_support::TempMachine machine;
  Options options;
  options.url = "u";
  options.target_file_path = (machine.scratch() / "t.bin").string();
  auto writer = std::make_shared<SliceManager>(&options, "");
  writer->setFileSize(10);
  writer->setContentMd5("AbC");
  writer->setValidators("\"e1\"", "");
  ASSERT_EQ(writer->makeSlices(true), Result::SUCCESSED);
  ASSERT_TRUE(writer->flushIndexFile());
  writer->releaseSlices();
  writer->releaseTargetFile();
  struct Case {
    bool enabled;
    const char* md5;
    Result expected;
  };
  for (const Case& c :
       {Case{true, "abc", Result::SUCCESSED}, Case{true, "abd", Result::TMP_FILE_EXPIRED},
        Case{false, "abd", Result::SUCCESSED}}) {
    options.content_md5_enabled = c.enabled;
    auto reader = std::make_shared<SliceManager>(&options, "");
    reader->setValidators("\"e1\"", "");
    EXPECT_EQ(reader->loadExistSlice(10, c.md5), c.expected) << c.md5;
    reader->releaseSlices();
  }
}

}  // namespace
}  // namespace segdl
