/*
 * Pins down the index format as text and as a record, entirely in memory. A sample record goes
 * through EncodeIndex and back through DecodeIndex, which is then given damaged and sparse input
 * built by hand. SlicesCoverFile is tested separately, on bare slice lists and a file size.
 */
#include "segdl/resume_index.h"

#include <gtest/gtest.h>

namespace segdl {
namespace {

// Three slices of ten bytes tile a 30-byte file: one full, one holding 3 bytes, one empty. The
// values of a slice stand in the order index, begin, end, capacity, and the end is inclusive.
IndexRecord Sample() {
  IndexRecord record;
  record.update_time = 1700000000;
  record.file_size = 30;
  record.content_md5 = "abc";
  record.url = "http://127.0.0.1:1/f";
  record.target_tmp_file_path = "/tmp/f.segdl";
  record.etag = "\"v1\"";
  record.slices = {{1, 0, 9, 10}, {2, 10, 19, 3}, {3, 20, 29, 0}};
  return record;
}

TEST(ResumeIndexTest, WritesMagicThenCompactJsonWithSortedKeys) {
  std::string bytes;
  ASSERT_TRUE(EncodeIndex(Sample(), &bytes));
  // The magic is 29 characters long, so the thirtieth is the brace that opens the JSON, with
  // nothing in between.
  EXPECT_EQ(bytes.substr(0, 30), "SEGDL:SEGMENTED-DOWNLOAD(2.0){");
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_EQ(bytes.find(' '), std::string::npos);
  EXPECT_NE(bytes.find("{\"begin\":10,\"capacity\":3,\"end\":19,\"index\":2}"), std::string::npos);
  EXPECT_LT(bytes.find("\"content_md5\""), bytes.find("\"file_size\""));
  EXPECT_LT(bytes.find("\"target_tmp_file_path\""), bytes.find("\"update_time\""));
  EXPECT_LT(bytes.find("\"update_time\""), bytes.find("\"url\""));

  IndexRecord read;
  std::string error;
  ASSERT_EQ(DecodeIndex(bytes, &read, &error), Result::SUCCESSED) << error;
  EXPECT_EQ(read.file_size, 30);
  EXPECT_EQ(read.etag, "\"v1\"");
  ASSERT_EQ(read.slices.size(), 3u);
  EXPECT_EQ(read.slices[1].capacity, 3);
}

TEST(ResumeIndexTest, RefusesDamagedIndexes) {
  std::string good;
  ASSERT_TRUE(EncodeIndex(Sample(), &good));
  const std::string magic(kIndexMagic);
  // The third entry joins a different version to intact JSON: substr(29) drops exactly the magic.
  // The handwritten objects also lack etag and last_modified, but the next test shows that those
  // may be absent, so the defect noted beside each one is what gets it refused.
  const std::string cases[] = {
      "",
      "SEGDL:SEGMENTED-DOWNLOAD(2.0",
      "SEGDL:SEGMENTED-DOWNLOAD(1.0)" + good.substr(29),
      good.substr(0, good.size() - 5),  // cut inside the JSON
      good + "{}",                      // text after the object
      magic + "[]",
      magic + R"({"content_md5":"","file_size":"30","redirect_url":"","slices":[],)"
              R"("target_tmp_file_path":"","update_time":1,"url":""})",  // mistyped size
      magic + R"({"content_md5":"","file_size":30,"redirect_url":"","slices":[],)"
              R"("target_tmp_file_path":"","url":""})",  // missing update_time
      magic + R"({"content_md5":null,"file_size":30,"redirect_url":"","slices":[],)"
              R"("target_tmp_file_path":"","update_time":1,"url":""})",  // null value
      magic + R"({"content_md5":"","file_size":30,"redirect_url":"","slices":[{"begin":0}],)"
              R"("target_tmp_file_path":"","update_time":1,"url":""})",  // slice keys missing
  };
  for (const auto& bytes : cases) {
    IndexRecord read;
    std::string error;
    EXPECT_EQ(DecodeIndex(bytes, &read, &error), Result::INVALID_INDEX_FORMAT) << bytes;
  }
}

TEST(ResumeIndexTest, ReadsAnIndexWithoutValidatorsAsEmptyOnes) {
  // The zero byte is added as a separate string because a literal would end there. It closes the
  // text: what follows is ignored, whereas "{}" directly after the object is refused above.
  const std::string bytes =
      std::string(kIndexMagic) +
      R"({"content_md5":"","file_size":10,"redirect_url":"","slices":[{"begin":0,)"
      R"("capacity":4,"end":9,"index":1}],"target_tmp_file_path":"/t.segdl","update_time":1,)"
      R"("url":"u"})" +
      std::string(1, '\0') + "junk after a zero byte";
  IndexRecord read;
  std::string error;
  ASSERT_EQ(DecodeIndex(bytes, &read, &error), Result::SUCCESSED) << error;
  EXPECT_EQ(read.etag, "");
  EXPECT_EQ(read.last_modified, "");
}

// Ends are inclusive, so a 20-byte file must be covered from 0 to 19 and each slice must begin one
// past the previous end. A slice from 0 to 9 holds at most 9 - 0 + 1 = 10 bytes, which makes a
// capacity of 10 full and 11 impossible.
TEST(ResumeIndexTest, SlicesMustTileTheFileWithSaneCapacities) {
  EXPECT_TRUE(SlicesCoverFile({{1, 0, 9, 10}, {2, 10, 19, 0}}, 20));
  EXPECT_FALSE(SlicesCoverFile({{1, 0, 9, 10}, {2, 11, 19, 0}}, 20));  // gap
  EXPECT_FALSE(SlicesCoverFile({{1, 0, 9, 10}, {2, 5, 19, 0}}, 20));   // overlap
  EXPECT_FALSE(SlicesCoverFile({{1, 0, 9, 10}}, 20));                  // short
  EXPECT_FALSE(SlicesCoverFile({{1, 0, 9, 11}, {2, 10, 19, 0}}, 20));  // capacity past its end
  EXPECT_FALSE(SlicesCoverFile({{1, 0, 9, -1}, {2, 10, 19, 0}}, 20));  // negative capacity
  EXPECT_FALSE(SlicesCoverFile({{0, 0, -1, 0}}, 20));                  // open end
  EXPECT_FALSE(SlicesCoverFile({}, 20));
}

}  // namespace
}  // namespace segdl
