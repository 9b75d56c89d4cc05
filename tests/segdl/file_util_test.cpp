/*
 * Runs path checking, target-file creation, file opening and ASCII text helpers through tables of
 * inputs and expected results. The tests that touch files work in the scratch folder of a
 * TempMachine and go through Env::Default(), so the links, pipes and folders they meet are real
 * ones. They check what a call returns and, where files are written, also what is left on disk.
 */
#include "segdl/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "segdl/target_file.h"
#include "support/temp_machine.h"
#include "test_util.h"

namespace segdl {
namespace {

TEST(MakeFullPathTest, AcceptsNamesValidEverywhereAndRefusesOthers) {
  testing_support::TempMachine machine;
  std::filesystem::current_path(machine.scratch());
  // Read back from the system instead of taken from scratch(), because the working directory can
  // be reported with symbolic links resolved and the expected paths must match that spelling.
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
    // A marker that shows whether a refused path left the output alone; an empty start value could
    // not tell "untouched" from "cleared".
    std::string full = "unchanged";
    EXPECT_EQ(MakeFullPath(Env::Default(), c.input, &full), c.ok) << c.input;
    EXPECT_EQ(full, c.ok ? c.expected : "unchanged") << c.input;
  }
}

TEST(TargetFileTest, CreateReplacesWhateverStandsThereAndNeverFollowsALink) {
  testing_support::TempMachine machine;
  const auto folder = machine.scratch() / "new" / "folder";
  const std::string path = (folder / "file.segdl").string();
  const auto victim = machine.scratch() / "victim.txt";
  testing_support::WriteFile(victim, "precious");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"nothing, in a missing folder", [] {}},
      {"a larger file", [&] { testing_support::WriteFile(path, std::string(100, 'x')); }},
      {"a link to another file", [&] { std::filesystem::create_symlink(victim, path); }},
      {"a dangling link",
       [&] { std::filesystem::create_symlink(machine.scratch() / "nowhere", path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without the folder. The first leaves it missing, so create() has to make
    // both levels itself; the others need it in place before they can plant something at the path.
    std::filesystem::remove_all(machine.scratch() / "new");
    if (std::string(c.name) != "nothing, in a missing folder") {
      std::filesystem::create_directories(folder);
    }
    c.plant();
    TargetFile file(Env::Default(), path);
    ASSERT_TRUE(file.create(10));
    EXPECT_EQ(file.write(2, "ab", 2), 2);
    file.close();
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    // create(10) gives a file of ten zero bytes and the write puts "ab" at offsets 2 and 3. The
    // explicit length keeps the zeros, which would otherwise end the string at once. For the
    // larger file it also proves that none of the 100 old bytes remain.
    EXPECT_EQ(testing_support::ReadFile(path), std::string("\0\0ab\0\0\0\0\0\0", 10));
    // Had create() opened the planted link, the ten new bytes would have landed here.
    EXPECT_EQ(testing_support::ReadFile(victim), "precious");
  }
}

TEST(TargetFileTest, CreateFailsWhenAParentIsAFile) {
  testing_support::TempMachine machine;
  testing_support::WriteFile(machine.scratch() / "plain", "x");
  TargetFile file(Env::Default(), (machine.scratch() / "plain" / "f.segdl").string());
  EXPECT_FALSE(file.create(10));
}

TEST(EnvTest, OpensOnlyRegularFilesAndTheDownloadsOwnNeverThroughALink) {
  testing_support::TempMachine machine;
  const auto dir = machine.scratch();
  testing_support::WriteFile(dir / "file", "bytes");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_directories(dir / "folder");
  // A blocking open of a pipe for reading waits for a writer, and none comes here, so a regression
  // may show as a hang.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    OpenMode mode;
    bool opens;
  };
  // Order matters for "missing": the read has to fail before kCreateNew makes the file.
  const Case cases[] = {
      {"file", OpenMode::kRead, true},         {"file", OpenMode::kReadWrite, true},
      {"file", OpenMode::kCreateNew, false},   {"link", OpenMode::kRead, false},
      {"link", OpenMode::kReadWrite, false},   {"link", OpenMode::kReadNamed, true},
      {"link", OpenMode::kCreateNew, false},   {"folder", OpenMode::kRead, false},
      {"folder", OpenMode::kReadWrite, false}, {"pipe", OpenMode::kRead, false},
      {"pipe", OpenMode::kReadWrite, false},   {"missing", OpenMode::kRead, false},
      {"missing", OpenMode::kCreateNew, true},
  };
  for (const auto& c : cases) {
    const auto file = Env::Default()->openFile((dir / c.name).string(), c.mode);
    EXPECT_EQ(file != nullptr, c.opens) << c.name << " " << static_cast<int>(c.mode);
  }
  // The successful kReadWrite open must not truncate, nor may the refused kCreateNew.
  EXPECT_EQ(testing_support::ReadFile(dir / "file"), "bytes");
}

TEST(TextTest, ComparesWithoutRegardToAsciiCase) {
  EXPECT_TRUE(EqualsNoCase("ABCdef09", "abcDEF09"));
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
  // The last two bytes are one non-ASCII capital letter in UTF-8; they must pass through
  // unchanged.
  EXPECT_EQ(ToLowerAscii("Content-MD5: \xC3\x84"), "content-md5: \xC3\x84");
  EXPECT_EQ(GetParentDirectory("/a/b/c.bin"), "/a/b");
  EXPECT_EQ(GetParentDirectory("c.bin"), "");
}

}  // namespace
}  // namespace segdl
