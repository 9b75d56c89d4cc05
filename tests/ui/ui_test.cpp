/*
 * Checks which front end a command line leads to, and what a crash leaves behind. The front-end
 * test parses arguments into a configuration of its own and looks at the type of the object
 * created from it. The crash tests start a child process, because the signal ends the process that
 * receives it, then read the child's exit code and the log it left on the temporary machine.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "installer/install_silent.h"
#include "support/run_process.h"
#include "support/sanitizer.h"
#include "support/temp_machine.h"
#include "ui/front_end.h"
#include "ui/install_window.h"
#include "ui/sdk_window.h"

namespace ui {

namespace {

using testing_support::TempMachine;

// Mode 2 wins over install-ui: with both given, the front end is the silent one. Install-ui 1
// picks the SDK window, and the remaining rows fall back to the main window.
TEST(FrontEndTest, ModeAndInstallUiChooseTheFrontEnd) {
  const struct {
    std::vector<std::string> args;
    const char* kind;
  } cases[] = {
      {{}, "main"},
      {{"--install-ui=1"}, "sdk"},
      {{"--install-ui=2"}, "main"},
      {{"--mode=1"}, "main"},
      {{"--mode=2"}, "silent"},
      {{"--mode=2", "--install-ui=1"}, "silent"},
  };
  TempMachine machine;
  for (const auto& c : cases) {
    // The parser is given a full command line, so the program name comes first, even in the row
    // without arguments.
    std::vector<std::string> argv = {"TolvaneInstaller.exe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    installer::GlobalConfig config(argv);
    config.ParseCmd();
    auto front_end = CreateFrontEnd(config);
    const std::string kind = dynamic_cast<installer::InstallSilent*>(front_end.get()) ? "silent"
                             : dynamic_cast<SdkWindow*>(front_end.get())              ? "sdk"
                             : dynamic_cast<InstallWindow*>(front_end.get())          ? "main"
                                                                                      : "?";
    EXPECT_EQ(kind, c.kind) << testing::PrintToString(c.args);
  }
}

TEST(ExceptionHandlerTest, ASignalSentByAnotherProcessEndsItButIsNoCrashLine) {
  SKIP_UNDER_SANITIZER("the sanitizer owns the crash signals the handler would catch");
  TempMachine machine(TempMachine::DefaultFacts());
  const auto result = testing_support::RunProcess({CRASH_CHILD, "sent"});
  // The exit code is the same as for a real segmentation fault, 128 + 11, so only the log can tell
  // the two apart.
  EXPECT_EQ(result.exit_code, 128 + 11);
  const std::string log = testing_support::ReadFile(
      machine.root() /
      "drives/C/Users/tester/AppData/Local/Temp/Quorvel/Tolvane/tolvane_install.log");
  EXPECT_EQ(log.find("Crash!!!"), std::string::npos) << log;
}

TEST(ExceptionHandlerTest, ACrashLeavesItsLineInTheLogAndStillEndsTheProcess) {
  SKIP_UNDER_SANITIZER("the sanitizer owns the crash signals the handler would catch");
  const struct {
    const char* how;
    int exit_code;
    const char* exception_code;
  } cases[] = {
      {"segv", 128 + 11, "3221225477"},  // EXCEPTION_ACCESS_VIOLATION
      {"abort", 128 + 6, "1073741845"},
  };
  for (const auto& c : cases) {
    // A new machine for each case keeps the crash line of the previous one out of the log.
    TempMachine machine(TempMachine::DefaultFacts());
    const auto result = testing_support::RunProcess({CRASH_CHILD, c.how});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.how;
    // Lines still queued for the log's writer die with the process; the crash line is written
    // at once.
    const std::string log =
        "\n" + testing_support::ReadFile(
                   machine.root() /
                   "drives/C/Users/tester/AppData/Local/Temp/Quorvel/Tolvane/tolvane_install.log");
    // The pattern starts with a line break to pin the match to the start of a line. The log gets
    // one put in front, so that a crash line at the very top matches too.
    const std::regex line(
        std::string(
            R"(\n\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\d+)\.(\d+)\]\[ExceptionHandler\]: )") +
        R"(Crash!!!, exception code: )" + c.exception_code +
        R"(, exception address: 0x[0-9a-f]+\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, line)) << c.how << "\n" << log;
    EXPECT_EQ(m[1], m[2]);  // the main thread crashed
  }
}

}  // namespace

}  // namespace ui
