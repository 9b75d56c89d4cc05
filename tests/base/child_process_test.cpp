// Child command lines, URL-protocol registration and the process utilities, with real child
// processes (the demo Setup program, which records how it was started).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/child_command_line.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/url_protocol.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/record_file.h"
#include "platform/system.h"
#include "platform/text_codec.h"
#include "platform/win_error.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using nlohmann::json;
using testing_support::TempMachine;

// Quoting wraps the value in quotes and ends it with a space, so options can be joined by plain
// appending.
TEST(ChildCommandLineTest, ValuesAreQuotedAndOptionsWrittenInNameOrder) {
  const struct {
    std::string value;
    std::wstring quoted;
  } cases[] = {
      {"C:\\a\\b", L"\"C:\\\\a\\\\b\" "},
      {"say \"hi\"", L"\"say \\\"hi\\\"\" "},
      {"\\\"", L"\"\\\\\\\"\" "},  // the backslash is doubled before the quote is escaped
      {"", L"\"\" "},
      {"目录", L"\"目录\" "},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArgument(c.value), c.quoted) << c.value;

  // "silent" is given first but written last, since the options are ordered by name. An empty
  // value still gets its pair of quotes, so name and value stay paired.
  EXPECT_EQ(BuildOptionCommandLine({{"silent", ""}, {"from", "1002"}}),
            L"--from \"1002\" --silent \"\" ");
  EXPECT_EQ(BuildOptionCommandLine({}), L"");
}

TEST(ChildCommandLineTest, ReplaceAllNeverSearchesTheInsertedText) {
  // Three letters become six. A search that resumed inside the inserted text would find "a" again
  // and never finish.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("a-b-c", "-", ""), "abc");
  // An empty pattern matches nothing and leaves the text as it was.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll(std::wstring_view(L"x\\y"), L"\\", L"\\\\"), L"x\\\\y");
}

// The values hold what could break splitting: a trailing backslash before the closing quote, a
// backslash next to a quote, a tab, and text that looks like another option. Each must come back
// as one argument after its name.
TEST(ChildCommandLineTest, SplittingTheLineGivesBackEveryValue) {
  const OptionMap options = {{"dir", "C:\\Program Files\\x\\"},
                             {"empty", ""},
                             {"quote", "a\"b\\\"c"},
                             {"tab", "a\tb"},
                             {"text", "目录 --fake \"1\""},
                             {"url", "tolvane://x?a=1&b=2"}};
  std::vector<std::wstring> expected;
  // Walking the same map gives the expected list the order in which the builder writes the
  // options.
  for (const auto& [name, value] : options) {
    expected.push_back(Utf8ToWide("--" + name));
    expected.push_back(Utf8ToWide(value));
  }
  EXPECT_EQ(platform::SplitCommandLine(BuildOptionCommandLine(options)), expected);
  // Runs of blanks and tabs separate arguments without making empty ones; only the quoted pair
  // yields an empty argument.
  EXPECT_EQ(platform::SplitCommandLine(L"  a\t\"\"  b "),
            (std::vector<std::wstring>{L"a", L"", L"b"}));
}

TEST(UrlProtocolTest, TheSchemeKeysStartTheLauncher) {
  TempMachine machine(TempMachine::DefaultFacts());
  const std::wstring exe = L"C:\\Program Files\\Quorvel\\Tolvane\\TolvaneLauncher.exe";
  ASSERT_TRUE(RegisterUrlProtocol(L"Tolvane", L"Tolvane class", exe));
  // The "<missing>" default tells an absent value from one that is present but empty.
  auto read = [](const std::wstring& key, const std::wstring& name) {
    return RegReadString(HKEY_CLASSES_ROOT, key, name, L"<missing>");
  };
  EXPECT_EQ(read(L"Tolvane", L""), L"Tolvane class");
  EXPECT_EQ(read(L"tolvane", L"URL Protocol"), exe);  // key names ignore case
  EXPECT_EQ(read(L"Tolvane\\DefaultIcon", L""), exe + L",1");
  // The quotes around %1 keep a URL with blanks in one argument.
  EXPECT_EQ(read(L"Tolvane\\shell\\open\\command", L""), L"\"" + exe + L"\" \"%1\"");
  EXPECT_EQ(platform::registry::OpenKey(platform::registry::Hive::kClassesRoot,
                                        L"Tolvane\\shell\\open", false),
            0u);

  auto facts = TempMachine::DefaultFacts();
  // The icon key alone refuses writes. Registration must report the failure and yet still write
  // the command key, as the last check shows.
  facts["registry_readonly"] = {"HKLM\\SOFTWARE\\Classes\\Other\\DefaultIcon"};
  machine.WriteMachineJson(facts);
  EXPECT_FALSE(RegisterUrlProtocol(L"Other", L"d", exe));
  EXPECT_EQ(read(L"Other\\shell\\open\\command", L""), L"\"" + exe + L"\" \"%1\"");  // went on
}

TEST(RegistryMarkTest, AMarkIsSetOnceAndStaysSet) {
  TempMachine machine(TempMachine::DefaultFacts());
  // The product name given here becomes part of the mark's key path, so this comes before the mark
  // is built.
  ProductPaths::Instance().Init(L"Tolvane");
  const RegistryMark mark(L"pcwmx.sdk.desktop_link.mark");
  EXPECT_EQ(mark.key_path(), L"SOFTWARE\\Quorvel\\Tolvane\\Mark");
  EXPECT_FALSE(mark.IsSet());
  EXPECT_TRUE(mark.Set());
  // A second object with the same name sees the mark, so the state lives in the registry and not
  // in the object.
  EXPECT_TRUE(RegistryMark(L"pcwmx.sdk.desktop_link.mark").IsSet());
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, mark.key_path(), mark.name(), 0), 1u);
  // Marks under the same key are told apart by name.
  EXPECT_FALSE(RegistryMark(L"other").IsSet());
}

TEST(ResourceFileTest, AResourceIsWrittenWholeOrNotAtAll) {
  TempMachine machine(TempMachine::DefaultFacts());
  const std::wstring path = L"C:\\Temp\\new\\folder\\7za.dll";
  const auto native = *platform::ToNative(path);
  // The test makes neither "new" nor "folder" beforehand, so the write has to create them.
  ASSERT_EQ(WriteResourceToFile(103, path, L"CUSTOM"), 0u);
  EXPECT_EQ(testing_support::ReadFile(native), testing_support::ReadFile(RESOURCE_SAMPLE));
  ASSERT_EQ(WriteResourceToFile(103, path, L"CUSTOM"), 0u);  // replaced
  EXPECT_EQ(testing_support::ReadFile(native), testing_support::ReadFile(RESOURCE_SAMPLE));

  const std::wstring other = L"C:\\Temp\\other.dll";
  // An unknown id and an unknown type give different errors, and an empty resource is refused as
  // well. All three use the same target, so one look afterwards shows that none left a file.
  EXPECT_EQ(WriteResourceToFile(999, other, L"CUSTOM"), platform::kErrorResourceNameNotFound);
  EXPECT_EQ(WriteResourceToFile(103, other, L"NOSUCH"), platform::kErrorResourceTypeNotFound);
  EXPECT_EQ(WriteResourceToFile(104, other, L"CUSTOM"), 1812u);  // empty
  EXPECT_FALSE(std::filesystem::exists(*platform::ToNative(other)));

  // A folder in the file's place refuses the write and keeps its content.
  const std::wstring blocked = L"C:\\Temp\\blocked";
  // The inner folder makes the blocked one non-empty, so it cannot simply be replaced by a file.
  std::filesystem::create_directories(*platform::ToNative(blocked) / "inside");
  EXPECT_NE(WriteResourceToFile(103, blocked, L"CUSTOM"), 0u);
  EXPECT_TRUE(std::filesystem::exists(*platform::ToNative(blocked) / "inside"));
  // The failed write must also clear away its partial file.
  EXPECT_FALSE(std::filesystem::exists(platform::ToNative(blocked)->string() + ".partial"));

  // A link planted at the partial file's predictable name never receives the bytes.
  const auto outside = machine.scratch() / "victim";
  testing_support::WriteFile(outside, "keep");
  std::filesystem::create_symlink(outside, native.string() + ".partial");
  ASSERT_EQ(WriteResourceToFile(103, path, L"CUSTOM"), 0u);
  EXPECT_EQ(testing_support::ReadFile(outside), "keep");
  EXPECT_EQ(testing_support::ReadFile(native), testing_support::ReadFile(RESOURCE_SAMPLE));
  // Had the link itself been renamed into place, the target would now be a link.
  EXPECT_FALSE(std::filesystem::is_symlink(native));
}

// A copy of the demo Setup program on drive C, with its setup.json.
class ChildProcessTest : public ::testing::Test {
 protected:
  // Returns the Windows-form path to start. Every copy goes to the same folder and shares one
  // setup.json, so a second call in a test changes the settings for later starts and overwrites a
  // program of the same name.
  std::wstring Program(const json& config, const std::string& name = "Setup.exe") {
    const auto folder = machine_.root() / "drives/C/Program Files/App";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(DEMO_SETUP, folder / name,
                               std::filesystem::copy_options::overwrite_existing);
    testing_support::WriteFile(folder / "setup.json", config.dump());
    return L"C:\\Program Files\\App\\" + Utf8ToWide(name);
  }
  // One JSON object for each recorded start, in file order; empty when nothing ran.
  static std::vector<json> Runs() {
    std::vector<json> out;
    for (const auto& line : platform::ReadRecordLines("setup_runs.jsonl")) {
      out.push_back(json::parse(line));
    }
    return out;
  }

  // Each test gets its own fixture object and with it a new machine, so recorded runs do not carry
  // over from one test to the next.
  TempMachine machine_{TempMachine::DefaultFacts()};
};

TEST_F(ChildProcessTest, WaitingGivesTheExitCodeAndTheProgramItsArguments) {
  const std::wstring program = Program({{"exit_code", 3}});
  const std::wstring line = BuildOptionCommandLine({{"install", "1"}, {"dir", "C:\\a b\\"}});
  EXPECT_EQ(ShellExecuteWait(program, line, true, L"C:\\Program Files", SW_SHOWNORMAL), 3u);
  const auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  // "dir" comes first although "install" was given first, because options are written in name
  // order. The trailing backslash survives quoting, splitting and the real start.
  EXPECT_EQ(runs[0]["argv"], json({"--dir", "C:\\a b\\", "--install", "1"}));
  // The working folder is the one passed in, not the program's own.
  EXPECT_EQ(runs[0]["cwd"], (machine_.root() / "drives/C/Program Files").string());
  EXPECT_EQ(runs[0]["program"],
            (machine_.root() / "drives/C/Program Files/App/Setup.exe").string());
}

TEST_F(ChildProcessTest, WithoutWaitingTheStartAloneCounts) {
  const std::wstring program = Program({{"exit_code", 3}, {"sleep_ms", 300}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ShellExecuteWait(program, L"", false, L"", SW_HIDE), 0u);
  // The program sleeps 300 ms, so a call that waited for it could not finish within 250. The 0
  // above likewise shows that exit code 3 was not collected.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(ChildProcessTest, StartFailuresAreWin32Errors) {
  // Setup.exe has to exist, so that the case with a missing working folder can fail for that
  // folder alone.
  Program({});
  const auto folder = machine_.root() / "drives/C/Program Files/App";
  testing_support::WriteFile(folder / "plain.txt", "not a program");
  // The literal is split because a hex escape takes every hex digit that follows, and the E would
  // join 7f. The file is made executable below, so its start fails on its format and not on its
  // permissions as plain.txt does.
  testing_support::WriteFile(folder / "garbage.exe",
                             "\x7f"
                             "ELG garbage");
  ::chmod((folder / "garbage.exe").c_str(), 0755);
  // A missing file in an existing folder and a missing folder give different errors. A bare name
  // is an error even though a Setup.exe exists in the App folder.
  const struct {
    std::wstring file;
    std::wstring folder;
    uint32_t error;
  } cases[] = {
      {L"C:\\Program Files\\App\\missing.exe", L"", platform::kErrorFileNotFound},
      {L"C:\\Program Files\\Nowhere\\Setup.exe", L"", platform::kErrorPathNotFound},
      {L"Setup.exe", L"", platform::kErrorPathNotFound},  // never searched for
      {L"C:\\Program Files\\App\\Setup.exe", L"C:\\Nowhere", platform::kErrorPathNotFound},
      {L"C:\\Program Files\\App\\plain.txt", L"", platform::kErrorAccessDenied},
      {L"C:\\Program Files\\App\\garbage.exe", L"", platform::kErrorBadExeFormat},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellExecuteWait(c.file, L"", true, c.folder, SW_HIDE), c.error)
        << platform::WideToUtf8Text(c.file);
  }
  EXPECT_TRUE(Runs().empty());
}

TEST_F(ChildProcessTest, ABoundedWaitEndsAProgramThatRunsOn) {
  const std::wstring program = Program({{"sleep_ms", 60000}});
  const auto start = std::chrono::steady_clock::now();
  // The program would sleep for a minute; the call gives up after 200 ms and returns the wait's
  // timeout code in place of an exit code. The limit of 10 seconds leaves room for a slow machine.
  EXPECT_EQ(ShellExecuteWaitBounded(program, L"", L"", SW_HIDE, 200), WAIT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The first program must have ended by now: Program overwrites the same file, and Linux refuses
  // to write to an executable that is running.
  EXPECT_EQ(ShellExecuteWaitBounded(Program({{"exit_code", 4}}), L"", L"", SW_HIDE, 60000), 4u);
}

TEST_F(ChildProcessTest, ProcessesAreFoundByTheirFullFileNameInAnyCase) {
  EXPECT_EQ(GetProcessIdByName(L"a-program-with-a-long-name.exe"), 0u);
  // Linux keeps just 15 characters of a process's short name, so this 30-character name is found
  // only if the lookup uses the full file name.
  const std::wstring program = Program({{"sleep_ms", 60000}}, "a-program-with-a-long-name.exe");
  ASSERT_EQ(ShellExecuteWait(program, L"", false, L"", SW_HIDE), 0u);
  uint32_t pid = 0;
  // The start returns without waiting, so the process may not show up at once. The loop polls for
  // up to 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && pid == 0; ++i) {
    pid = GetProcessIdByName(L"A-Program-With-A-Long-Name.EXE");
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(pid, 0u);
  auto handles = OpenProcessesByName(L"a-program-with-a-long-name.exe");
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->id(), pid);
  // A zero wait only asks whether the process has ended. It is false here and true after
  // Terminate, which also keeps the child from sleeping out its minute.
  EXPECT_FALSE(handles[0]->Wait(0));
  EXPECT_TRUE(handles[0]->Terminate());
  EXPECT_TRUE(handles[0]->Wait(10000));
}

TEST_F(ChildProcessTest, ProgramsOfAnotherMachineRootAreNotSeen) {
  // The same program name running on this host for another machine root, from outside this one.
  const std::filesystem::path copy = machine_.scratch() / "other-root-program.exe";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file("/bin/sleep", copy);
  // The strings are built before the fork and outlive it, since execve takes pointers to writable
  // characters. The child then only calls execve.
  std::string root_variable = "TOLVANE_MACHINE_ROOT=" + (machine_.dir() / "other").string();
  std::string program = copy.string(), seconds = "30";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* argv[] = {program.data(), seconds.data(), nullptr};
    // The child's environment holds this one variable, so nothing of the test's own machine root
    // is passed on.
    char* envp[] = {root_variable.data(), nullptr};
    execve(program.c_str(), argv, envp);
    // Reached only if execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  // Until execve has run, the link still names the test program. Without this wait the lookups
  // below could find nothing merely because the copy was not running yet.
  for (int i = 0; i < 500 && std::filesystem::read_symlink(exe_link, ec) != copy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::filesystem::read_symlink(exe_link, ec), copy);
  EXPECT_EQ(GetProcessIdByName(L"other-root-program.exe"), 0u);
  EXPECT_TRUE(OpenProcessesByName(L"other-root-program.exe").empty());
  kill(pid, SIGKILL);
  // Collects the killed child so that no zombie entry is left behind.
  waitpid(pid, nullptr, 0);
}

TEST(ProcessCpuMeterTest, TheShareNeedsTwoSamplesAQuarterSecondApart) {
  ProcessCpuMeter meter(static_cast<uint32_t>(platform::CurrentProcessId()));
  // The first call has no earlier sample to compare with, so it returns -1.
  EXPECT_EQ(meter.GetCpuUsage(), -1);
  EXPECT_EQ(meter.GetCpuUsage(), -1);  // within 250 ms: no sample
  // 300 ms of busy work puts the next call past the 250 ms gap and gives it CPU time to measure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const int16_t share = meter.GetCpuUsage();
  // Only the range is checked, as the actual share depends on the load of the machine.
  EXPECT_GE(share, 0);
  EXPECT_LE(share, 100);
}

}  // namespace

}  // namespace base
