#include "segdl/file_util.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_machine.h"
#include "test_util.h"

namespace segdl {
namespace {

TEST(MakeFullPathTest, AcceptsNamesValidEverywhereAndRefusesOthers) {
  testing_support::TempMachine machine;
  std::filesystem::current_path(machine.scratch());
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* input;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"a/b/file.bin", true, cwd + "/a/b/file.bin"},
      {"./a/../file.bin", true, cwd + "/file.bin"},
      {"/abs/dir//file.7z", true, "/abs/dir/file.7z"},
      {"dir/", false, ""},
      {"", false, ""},
      {"dir/what?.bin", false, ""},
      {"dir/a*b", false, ""},
      {"dir/c:d", false, ""},
      {"dir/back\\slash", false, ""},
      {"dir/pipe|", false, ""},
      {"dir/\"quoted\"", false, ""},
      {"dir/<less", false, ""},
  };
  for (const auto& c : cases) {
    std::string full = "unchanged";
    EXPECT_EQ(MakeFullPath(Env::Default(), c.input, &full), c.ok) << c.input;
    EXPECT_EQ(full, c.ok ? c.expected : "unchanged") << c.input;
  }
}

TEST(CreateFixedSizeFileTest, ShortensAndLengthensKeepingOldBytes) {
  testing_support::TempMachine machine;
  const std::string path = (machine.scratch() / "new" / "folder" / "file.segdl").string();
  ASSERT_TRUE(CreateFixedSizeFile(Env::Default(), path, 10));
  EXPECT_EQ(std::filesystem::file_size(path), 10u);
  testing_support::WriteFile(path, "0123456789");
  ASSERT_TRUE(CreateFixedSizeFile(Env::Default(), path, 4));
  EXPECT_EQ(testing_support::ReadFile(path), "0123");
  ASSERT_TRUE(CreateFixedSizeFile(Env::Default(), path, 6));
  EXPECT_EQ(testing_support::ReadFile(path), std::string("0123\0\0", 6));
  ASSERT_TRUE(CreateFixedSizeFile(Env::Default(), path, 0));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(CreateFixedSizeFileTest, FailsWhenAParentIsAFile) {
  testing_support::TempMachine machine;
  testing_support::WriteFile(machine.scratch() / "plain", "x");
  EXPECT_FALSE(
      CreateFixedSizeFile(Env::Default(), (machine.scratch() / "plain" / "f.segdl").string(), 10));
}

TEST(TextTest, ComparesWithoutRegardToAsciiCase) {
  EXPECT_TRUE(EqualsNoCase("ABCdef09", "abcDEF09"));
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
  EXPECT_EQ(ToLowerAscii("Content-MD5: \xC3\x84"), "content-md5: \xC3\x84");
  EXPECT_EQ(GetParentDirectory("/a/b/c.bin"), "/a/b");
  EXPECT_EQ(GetParentDirectory("c.bin"), "");
}

}  // namespace
}  // namespace segdl
