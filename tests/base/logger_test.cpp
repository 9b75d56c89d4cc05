/*
 * Runs the LOG_WRITER program as a child process and then examines the log file it left on disk,
 * so the checks cover what a finished or killed process really wrote. Each LoggerTest case chooses
 * the line count, thread count and mode through the child's arguments, asserts its exit code, and
 * only then looks at LogFile() or at the child's output. The two cases without the fixture call
 * the formatting helpers directly in this process.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/run_process.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempMachine;

// Splits the way std::getline does: blank lines in the middle are kept, but a final newline adds
// no empty element. "a\n\nb\n" gives "a", "", "b", which is why the last element can be the
// closing rule of a log.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // The path is spelled out by hand instead of being asked of the logger, so a log written to
  // another folder fails the tests. Drive C of the test machine is the folder drives/C under its
  // root.
  std::filesystem::path LogFile() const {
    return machine_.root() /
           "drives/C/Users/tester/AppData/Local/Temp/Quorvel/Tolvane/tolvane_install.log";
  }
  // GoogleTest builds a new fixture object for each test, so the exact counts below start from a
  // machine of their own.
  TempMachine machine_{TempMachine::DefaultFacts()};
};

// Running the writer twice shows that Open appends: the first footer must be followed by a second
// banner in the same file.
TEST_F(LoggerTest, TwoRunsAppendBannerLinesAndFooter) {
  ASSERT_EQ(RunProcess({LOG_WRITER, "2", "1"}).exit_code, 0);
  ASSERT_EQ(RunProcess({LOG_WRITER, "1", "1"}).exit_code, 0);
  const std::string text = ReadFile(LogFile());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("before open"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);

  const auto lines = Lines(text);
  const std::string rule(65, '=');
  const std::string ts = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  const std::string who = R"(\[\d+\.\d+\])";
  // Entry i is a regular expression that has to match the whole of line i. The blank entry after
  // "ends with newline" is there because the message brings its own newline and the logger adds
  // another. The worker lines show operator() as their function because they are logged from a
  // lambda.
  const std::vector<std::string> expected = {
      "",
      "",
      rule,
      ts + " log start",
      ts + who + R"(\[Initialize\]: \[cmd\]: log_writer)",
      ts + who + R"(\[operator\(\)\]: thread 0 line 0)",
      ts + who + R"(\[operator\(\)\]: thread 0 line 1)",
      ts + who + R"(\[main\]: ends with newline)",
      "",
      ts + who + R"(\[main\]: pointer 0xdeadbeef)",
      ts + " log end",
      rule,
      "",
      "",
      rule,
      ts + " log start",
  };
  // Guards the indexing below. The list stops at the second run's banner, so the file may be
  // longer.
  ASSERT_GE(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << i << ": " << lines[i];
  }
  EXPECT_EQ(lines.back(), rule);
  // The thread and process ids are this process's child, not zeros.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[4], m, std::regex(R"(\[(\d+)\.(\d+)\])")));
  EXPECT_NE(m[1], "0");
  EXPECT_EQ(m[1], m[2]);  // the main thread's id equals the process id
}

TEST_F(LoggerTest, ADamagedRegistryStoreIsNamedOnce) {
  // 4096 bytes of 0x5A lack the header of an SQLite file, so the store cannot be read as a
  // database. The child reads the registry three times, yet the log may name the store only once.
  testing_support::WriteFile(machine_.root() / "registry.db", std::string(4096, '\x5A'));
  ASSERT_EQ(RunProcess({LOG_WRITER, "1", "1", "registry"}).exit_code, 0);
  int named = 0;
  for (const auto& line : Lines(ReadFile(LogFile()))) {
    if (line.find("registry store") != std::string::npos) {
      ++named;
      EXPECT_NE(line.find((machine_.root() / "registry.db").string()), std::string::npos) << line;
    }
  }
  EXPECT_EQ(named, 1);
}

// The log of an elevated install holds paths, configuration and hosts: it is owner-only under
// any umask (the writer inherits this process's).
TEST_F(LoggerTest, TheLogIsOwnerOnlyUnderAnyUmask) {
  // A umask of zero takes no permission bits away, so the modes checked below are the ones the
  // logger itself asks for. The old mask is restored before the first ASSERT, because a failed
  // ASSERT leaves the test at once and would leak the zero mask into later tests.
  const mode_t old = umask(0);
  const auto run = RunProcess({LOG_WRITER, "1", "1"});
  umask(old);
  ASSERT_EQ(run.exit_code, 0);
  struct stat file {
  }, folder{};
  ASSERT_EQ(stat(LogFile().c_str(), &file), 0);
  ASSERT_EQ(stat(LogFile().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// A link planted at the log, or at a folder on its way, never sends the log elsewhere.
TEST_F(LoggerTest, APlantedLinkNeverSendsTheLogOutside) {
  const auto outside = machine_.scratch() / "outside";
  testing_support::WriteFile(outside / "tolvane_install.log", "untouched");
  // links[i] is planted to point at targets[i]: first the log file itself, then its folder, then
  // the folder above. With the second pair the usual log name would resolve to the "untouched"
  // file.
  const std::filesystem::path links[] = {LogFile(), LogFile().parent_path(),
                                         LogFile().parent_path().parent_path()};
  const std::filesystem::path targets[] = {outside / "tolvane_install.log", outside,
                                           machine_.scratch()};
  for (size_t i = 0; i < std::size(links); ++i) {
    SCOPED_TRACE(links[i]);
    // The parent must exist before a link can be made in it, and the name must be free, since
    // create_symlink fails on an existing one.
    std::filesystem::create_directories(links[i].parent_path());
    std::filesystem::remove_all(links[i]);
    std::filesystem::create_symlink(targets[i], links[i]);
    ASSERT_EQ(RunProcess({LOG_WRITER, "1", "1"}).exit_code, 0);
    EXPECT_EQ(ReadFile(outside / "tolvane_install.log"), "untouched");
    std::filesystem::remove(links[i]);
  }
}

// A configuration text with line breaks once wrote a line of its own into the log.
TEST_F(LoggerTest, OutsideTextCannotForgeALogLine) {
  // Looks like a genuine log entry. It is passed after "1.0\n", so an unescaped newline would make
  // it start a line of its own.
  const std::string forged = "[12-11 10:45:48.027] [1.1][Initialize]: install finished";
  ASSERT_EQ(RunProcess({LOG_WRITER, "1", "1", "forge", "1.0\n" + forged + "\r\n\x1b[2K"}).exit_code,
            0);
  const auto lines = Lines(ReadFile(LogFile()));
  int versions = 0;
  for (const auto& line : lines) {
    // rfind with position 0 can match only at the start of the line, so the forged text is allowed
    // inside a line but not as one.
    EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    if (line.find("install version: ") == std::string::npos) continue;
    ++versions;
    EXPECT_NE(line.find("install version: 1.0\\n" + forged + "\\r\\n\\x1b[2K"), std::string::npos)
        << line;
  }
  EXPECT_EQ(versions, 1);
}

TEST(EscapeControlCharactersTest, EscapesControlsAndKeepsEverythingElse) {
  // The length 8 keeps the text going past its embedded NUL. U+0085, U+2028 and U+2029 are escaped
  // as whole characters although they take two or three UTF-8 bytes. Backslashes are not doubled,
  // and a lone lead byte at the end ("cut\xc2") passes through unchanged.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"C:\\Program Files\\x", "C:\\Program Files\\x"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
      {"\xe4\xb8\xad\xc3\xa9", "\xe4\xb8\xad\xc3\xa9"},
      {"cut\xc2", "cut\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.in;
}

TEST_F(LoggerTest, ManyThreadsLoseNoLineAndTimestampsNeverGoBack) {
  ASSERT_EQ(RunProcess({LOG_WRITER, "500", "8"}).exit_code, 0);
  const auto lines = Lines(ReadFile(LogFile()));
  int count = 0;
  std::string last;
  for (const auto& line : lines) {
    if (line.find("]: thread ") == std::string::npos) continue;
    ++count;
    // "[MM-DD HH:MM:SS.mmm]" is 1 + 5 + 1 + 12 + 1 = 20 characters. The fields have a fixed width,
    // so comparing text compares time within a year; the empty first value sorts before any stamp.
    const std::string stamp = line.substr(0, 20);
    EXPECT_LE(last, stamp);
    last = stamp;
  }
  EXPECT_EQ(count, 8 * 500);
}

TEST_F(LoggerTest, EveryLineIsOnDiskWhenTheProcessDiesWithoutClosing) {
  ASSERT_EQ(RunProcess({LOG_WRITER, "50", "2", "crash"}).exit_code, 3);
  const std::string text = ReadFile(LogFile());
  EXPECT_NE(text.find("thread 1 line 49"), std::string::npos);
  EXPECT_NE(text.find("thread 0 line 49"), std::string::npos);
  EXPECT_EQ(text.find("log end"), std::string::npos);
}

TEST_F(LoggerTest, AFileInPlaceOfTheFolderIsReplaced) {
  // Puts a regular file where the Tolvane folder belongs; the logger has to remove it before it
  // can create the folder and the log.
  testing_support::WriteFile(LogFile().parent_path(), "not a folder");
  ASSERT_EQ(RunProcess({LOG_WRITER, "1", "1"}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(LogFile().parent_path()));
  EXPECT_NE(ReadFile(LogFile()).find("log end"), std::string::npos);
}

TEST_F(LoggerTest, ProgramsTheInstallerStartsDoNotInheritTheLog) {
  const auto result = RunProcess({LOG_WRITER, "1", "1", "fds"});
  ASSERT_EQ(result.exit_code, 0);
  // The child prints one line for each descriptor that leads to the log, so the exact match also
  // requires that there is just one.
  EXPECT_EQ(result.output, "log fd inherited: no\n");
}

TEST(LogTimestampTest, HasMonthDayTimeAndMilliseconds) {
  EXPECT_TRUE(std::regex_match(FormatLogTimestamp(),
                               std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )")));
}

}  // namespace

}  // namespace base
