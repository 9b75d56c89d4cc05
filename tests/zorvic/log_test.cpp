/*
 * Pins down the log's line format and the life of its file: opening, writing, closing, rotation to
 * a backup, and staying silent while disabled. The format tests call the formatting functions
 * directly with a fixed time. The file tests run a Logger of their own through Start, Write and
 * Stop inside a block and read the file once that logger is gone, except that the rotation test
 * also watches the backup while the logger runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/temp_machine.h"
#include "zorvic/zorvic_log.h"

namespace Zorvic {
namespace {

using testing_support::ReadFile;
using testing_support::TempMachine;
using testing_support::WriteFile;

// The newline that ends the text adds no empty entry, so the size of the result is the number of
// lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ZorvicLogTest, ALineIsTimeThreadLevelPlaceAndMessage) {
  LogEntry entry;
  // Small numbers show the zero padding: month 1 prints as 01 and millisecond 7 as 007.
  entry.time = {2024, 1, 31, 9, 5, 7, 7};
  entry.thread_id = 7;
  entry.source_file = "/src/zorvic/transport_mgr.cpp";
  entry.function = "TransportMgr::InitDB";
  entry.line = 42;
  entry.message = "Storage init failed \xC3\xA9";
  // Indexed by level; 0 and 1 share the name "Info".
  const char* names[] = {"Info", "Info", "Warn", "Error"};
  for (int level = 0; level < 4; ++level) {
    entry.level = level;
    EXPECT_EQ(FormatLogLine(entry), std::string("2024-01-31 09:05:07:007 [tid=7][") + names[level] +
                                        "][transport_mgr.cpp:TransportMgr::InitDB@:42] Storage "
                                        "init failed \xC3\xA9\n");
  }
  // The directory is cut at a backslash as well as at a slash, and a name without either is kept
  // whole.
  entry.source_file = "C:\\build\\x.cpp";
  EXPECT_NE(FormatLogLine(entry).find("[x.cpp:"), std::string::npos);
  entry.source_file = "plain.cpp";
  EXPECT_NE(FormatLogLine(entry).find("[plain.cpp:"), std::string::npos);
  EXPECT_EQ(FormatClosingLine({2024, 1, 31, 9, 5, 7, 7}), "2024-01-31 09:05:07:007 End...\n");
}

TEST(ZorvicLogTest, TheFileOpensWithStartAndClosesWithEndOwnerOnly) {
  TempMachine machine;
  const auto path = machine.scratch() / "zorvic_report.log";
  {
    Logger logger(path);
    logger.Start();
    // The function name is far too long on purpose: 300 characters go in and 259 are expected
    // back, with the rest of the line intact.
    logger.Write(kLogError, "a/b.cpp", std::string(300, 'f'), 3, 11, "db init error:x");
    logger.Stop(std::chrono::seconds(5));
    // A write after Stop is dropped, which is why three lines are expected and not four.
    logger.Write(kLogError, "a/b.cpp", "late", 4, 11, "dropped");
  }
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(path);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3})";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(stamp + R"( \[tid=\d+\]\[Info\]\[.*:Zorvic::Logger::Start@:\d+\] Start\.\.\.)")))
      << lines[0];
  EXPECT_NE(lines[1].find("[b.cpp:" + std::string(259, 'f') + "@:3] db init error:x"),
            std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + " End\\.\\.\\.")));
  // The mask covers all permission bits, so a bit for the group or others would fail the check.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ZorvicLogTest, AFileAboveEightMebibytesMovesToTheBackupAfterABatch) {
  TempMachine machine;
  const auto path = machine.scratch() / "zorvic_report.log";
  auto backup = path;
  backup += ".bak";
  // The file is over the limit before the logger starts, so its first batch is enough to set off
  // the move. The older backup is there to show that it gets replaced.
  WriteFile(path, std::string(Logger::kRotateBytes + 10, 'o'));
  WriteFile(backup, "an older backup");
  {
    Logger logger(path);
    logger.Start();
    // The first batch ("Start...") is appended to the big file, which then moves aside.
    for (int i = 0; i < 200 && std::filesystem::exists(backup) &&
                    std::filesystem::file_size(backup) < Logger::kRotateBytes;
         ++i) {
      // At most 200 waits of 10 ms, about two seconds. Without them the next message could join
      // the first batch and end up in the old file.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    logger.Write(kLogInfo, "f.cpp", "F", 1, 1, "after the rotation");
    logger.Stop(std::chrono::seconds(5));
  }
  const std::string old = ReadFile(backup);
  EXPECT_GT(old.size(), static_cast<size_t>(Logger::kRotateBytes));
  EXPECT_NE(old.find("Start..."), std::string::npos);
  const auto lines = Lines(ReadFile(path));
  // The new file gets no second "Start..." line: it holds the message and the closing line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("after the rotation"), std::string::npos);
  EXPECT_NE(lines[1].find(" End..."), std::string::npos);
}

// With a link planted where the log belongs, the whole Start, Write and Stop sequence must leave
// the link's target as it was.
TEST(ZorvicLogTest, ALinkInPlaceOfTheFileIsNotWrittenThrough) {
  TempMachine machine;
  const auto target = machine.scratch() / "elsewhere";
  WriteFile(target, "untouched");
  const auto path = machine.scratch() / "zorvic_report.log";
  std::filesystem::create_symlink(target, path);
  {
    Logger logger(path);
    logger.Start();
    logger.Write(kLogInfo, "f.cpp", "F", 1, 1, "secret");
    logger.Stop(std::chrono::seconds(5));
  }
  EXPECT_EQ(ReadFile(target), "untouched");
}

TEST(ZorvicLogTest, WhileDisabledNothingIsFormattedOrCreated) {
  int evaluated = 0;
  // Counts its own calls, which shows whether the macro evaluates what is streamed into it. While
  // logging is off it must not, so callers pay nothing for building a message.
  auto costly = [&evaluated] {
    ++evaluated;
    return std::string("x");
  };
  DisableLog();
  ZLOG(kLogError, "Test") << costly();
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(LogEnabled());
  EXPECT_EQ(Logger::Instance(), nullptr);
}

}  // namespace
}  // namespace Zorvic
