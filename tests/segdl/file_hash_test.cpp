/*
 * Checks MD5, SHA-1, SHA-256 and CRC-32 digests of files against fixed vectors, a bit-by-bit CRC
 * and the test helpers' own digests, then the cancel and failure paths. The fixture writes each
 * input to a new scratch file, which the tests hash by path or through an open file. Digests are
 * compared as lower-case hex text. The last two tests preset the output to "kept" to show that a
 * stopped or failed hash leaves it unchanged.
 */
#include "segdl/file_hash.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"
#include "test_util.h"

namespace segdl {
namespace {

// Works without a table, one bit at a time from the lowest, using the reflected CRC-32 polynomial.
// Empty input skips the loop and the two inversions cancel, giving 0.
uint32_t BitwiseCrc32(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  // With a signed char, bytes from 0x80 up would sign-extend and flip the upper 24 bits of crc.
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
  }
  return crc ^ 0xffffffffu;
}

class FileHashTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    // The counter gives each call its own name, f1, f2 and so on, so a later input never
    // overwrites an earlier one in the same test.
    const auto path = machine_.scratch() / ("f" + std::to_string(++count_));
    testing_support::WriteFile(path, bytes);
    return path.string();
  }
  testing_support::TempMachine machine_;
  int count_ = 0;
};

TEST_F(FileHashTest, PublishedVectorsByPathAndByOpenFile) {
  struct Case {
    int32_t type;
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {kHashMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kHashMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kHashSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {kHashSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kHashSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kHashSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kHashCrc32, "", "00000000"},
      {kHashCrc32, "123456789", "cbf43926"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.input);
    std::string by_path;
    ASSERT_EQ(HashOfFile(c.type, path, nullptr, &by_path), Result::SUCCESSED);
    EXPECT_EQ(by_path, c.digest) << c.type << " " << c.input;
    const auto file = Env::Default()->openFile(path, OpenMode::kRead);
    std::string by_file;
    ASSERT_EQ(HashOfStream(c.type, file.get(), nullptr, &by_file), Result::SUCCESSED);
    EXPECT_EQ(by_file, c.digest);
    if (c.input.empty()) {
      EXPECT_EQ(HashOfEmpty(c.type), c.digest);
    }
  }
}

TEST_F(FileHashTest, Crc32MatchesTheReferenceAtEveryLengthWithEightLowerCaseDigits) {
  // The lengths sit on and beside 8 and 1024, where code that works in words or blocks changes
  // path.
  for (size_t length : {1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 3000000u}) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
      const std::string bytes = segdl_test::MakeContent(length, seed * 977 + length);
      std::string digest;
      ASSERT_EQ(Crc32OfFile(Write(bytes), nullptr, &digest), Result::SUCCESSED);
      char expected[9];
      // Eight digits and the terminator fill the nine chars. The padding matters for a CRC below
      // 0x10000000, about one in sixteen, which the twenty seeds per short length make likely to
      // occur.
      std::snprintf(expected, sizeof(expected), "%08x", BitwiseCrc32(bytes));
      ASSERT_EQ(digest, expected) << length;
      if (length > 1000) break;
    }
  }
}

TEST_F(FileHashTest, LargeFilesMatchAnIndependentDigest) {
  // 5242897 bytes is an odd size, so reading in blocks of any even size ends with a partial block.
  const std::string bytes = segdl_test::MakeContent(5 * 1024 * 1024 + 17);
  std::string md5;
  std::string sha256;
  const std::string path = Write(bytes);
  ASSERT_EQ(Md5OfFile(path, nullptr, &md5), Result::SUCCESSED);
  ASSERT_EQ(Sha256OfFile(path, nullptr, &sha256), Result::SUCCESSED);
  EXPECT_EQ(md5, segdl_test::Md5Hex(bytes));
  EXPECT_EQ(sha256, segdl_test::Sha256Hex(bytes));
}

TEST_F(FileHashTest, StopIsSeenBeforeDigestingAndLeavesTheOutputAlone) {
  Options options;
  StopEvent user_stop;
  options.user_stop_event = &user_stop;
  const std::string path = Write("some bytes");
  std::string digest = "kept";
  user_stop.set();
  EXPECT_EQ(Sha1OfFile(path, &options, &digest), Result::CANCELED);
  // Cleared so that the next CANCELED can come only from the internal event.
  user_stop.reset();
  options.internal_stop_event->set();
  EXPECT_EQ(Md5OfFile(path, &options, &digest), Result::CANCELED);
  // Must precede the empty-file case, which succeeds with the internal event still set and may
  // replace digest.
  EXPECT_EQ(digest, "kept");
  // An empty file has no block to stop before.
  EXPECT_EQ(Md5OfFile(Write(""), &options, &digest), Result::SUCCESSED);
}

TEST_F(FileHashTest, UnreadableInputOrUnknownTypeFails) {
  std::string digest = "kept";
  EXPECT_EQ(Md5OfFile((machine_.scratch() / "missing").string(), nullptr, &digest),
            Result::CALCULATE_HASH_FAILED);
  EXPECT_EQ(Md5OfStream(nullptr, nullptr, &digest), Result::CALCULATE_HASH_FAILED);
  // The file exists here, so the failure comes from the type and not from opening it.
  EXPECT_EQ(HashOfFile(7, Write("x"), nullptr, &digest), Result::CALCULATE_HASH_FAILED);
  EXPECT_EQ(digest, "kept");
}

}  // namespace
}  // namespace segdl
