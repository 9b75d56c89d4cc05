#include "segdl/file_info.h"

#include <gtest/gtest.h>

namespace segdl {
namespace {

FileInfo Parse(const std::vector<std::string>& lines) {
  FileInfo info;
  for (const auto& line : lines) ParseFileInfoHeader(line.data(), line.size(), &info);
  return info;
}

TEST(FileInfoHeaderTest, ReadsSizeDigestRangesAndValidators) {
  const FileInfo info =
      Parse({"HTTP/1.1 200 OK\r\n", "CONTENT-LENGTH: 1234\r\n", "Content-MD5: AbCd==\r\n",
             "Accept-Ranges: NONE\r\n", "ETag: \"v1\"\r\n", "Last-Modified: Tue, 14 Nov 2023\r\n"});
  EXPECT_EQ(info.content_length, 1234);
  EXPECT_EQ(info.content_md5, "AbCd==");
  EXPECT_FALSE(info.accept_ranges);
  EXPECT_EQ(info.etag, "\"v1\"");
  EXPECT_EQ(info.last_modified, "Tue, 14 Nov 2023");
}

TEST(FileInfoHeaderTest, IgnoresLinesWithoutColonAndBlank) {
  struct Case {
    std::string line;
    int64_t length;
  };
  const Case cases[] = {
      {"Content-Length:55\r\n", -1},      // no blank after the colon
      {"Content-Length 55\r\n", -1},      // no colon
      {"C\r", -1},                        // too short to split
      {"content-length:  77\r\n", 77},    // further blanks are skipped
      {"Content-Length: 12abc\r\n", 12},  // reading stops at the first other character
      {"Content-Length: abc\r\n", 0},     // no digit
      {"Content-Length: -3\r\n", -1},     // a negative size is no size
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse({c.line}).content_length, c.length) << c.line;
  }
}

TEST(FileInfoHeaderTest, EachResponseOfARedirectChainDescribesOnlyItself) {
  // The redirect says "Content-Length: 0"; the file's own response gives no length.
  const FileInfo info =
      Parse({"HTTP/1.1 302 Found\r\n", "Content-Length: 0\r\n", "Accept-Ranges: none\r\n",
             "ETag: \"old\"\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "\r\n"});
  EXPECT_EQ(info.content_length, -1);
  EXPECT_TRUE(info.accept_ranges);
  EXPECT_EQ(info.etag, "");
}

}  // namespace
}  // namespace segdl
