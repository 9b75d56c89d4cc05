// The real TolvaneInstaller.exe started as a child process in a fresh machine root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/firewall.h"
#include "platform/named_mutex.h"
#include "platform/record_file.h"
#include "platform/registry_store.h"
#include "support/gateway/test_gateway.h"
#include "support/reports.h"
#include "support/run_process.h"
#include "support/temp_machine.h"

namespace {

using nlohmann::json;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempMachine;
using testing_support::WriteFile;

const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";

// getline drops the line ends and gives no extra element after a final one, so back() is the last
// line written; an empty line stays as an empty string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<platform::registry::Value> RegValue(platform::registry::Hive hive,
                                                  const std::wstring& key,
                                                  const std::wstring& name) {
  platform::registry::Value v;
  if (platform::registry::QueryValue(hive, key, name, &v) != 0) return std::nullopt;
  return v;
}

// Takes only an eight-byte QWORD; another type or size gives nullopt, just like a missing value.
// The bytes are little-endian, so the loop starts at the highest: 100 is stored as 64 00 00 00 00
// 00 00 00 in hex, seven rounds leave 0 and the last adds 0x64.
std::optional<uint64_t> RegQword(const std::wstring& name) {
  auto v = RegValue(platform::registry::Hive::kLocalMachine, kProductKey, name);
  if (!v || v->type != platform::registry::kRegQword || v->data.size() != 8) return std::nullopt;
  uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | v->data[i];
  return out;
}

// Reads a REG_SZ as UTF-16LE and keeps the low byte of each unit up to the first zero unit: 33 00
// 2E 00 32 00 00 00 gives "3.2". A unit cut off at the end is ignored.
std::optional<std::string> RegText(platform::registry::Hive hive, const std::wstring& key,
                                   const std::wstring& name) {
  auto v = RegValue(hive, key, name);
  if (!v || v->type != platform::registry::kRegSz) return std::nullopt;
  std::string out;  // the tests store ASCII texts
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
    if (v->data[i] == 0 && v->data[i + 1] == 0) break;
    out.push_back(static_cast<char>(v->data[i]));
  }
  return out;
}

// The machine root the tests point at now (a test may make a fresh one per case).
std::filesystem::path Root() { return std::getenv("TOLVANE_MACHINE_ROOT"); }

// Starts the installer as a child process and judges it by what it leaves behind: log, registry,
// firewall rules, record files and the reports that reach the collector. The path helpers ask
// Root() on each call, so a test that builds a local TempMachine moves them to the fresh root.
// Such a test has to make its program after that, because PlainInstaller and Configured place it
// below the current root.
class InstallerTest : public ::testing::Test {
 protected:
  // The program's folder on drive C, so that its own path is a Windows-form path.
  std::filesystem::path ProgramFolder() const { return Root() / "drives/C/Users/tester/Downloads"; }

  // Copies only when the file is absent, so repeated calls within one root give the same program.
  // Configured writes to the same name, and a program it made would be returned here unchanged.
  std::filesystem::path PlainInstaller() const {
    const auto path = ProgramFolder() / "TolvaneInstaller.exe";
    if (!std::filesystem::exists(path)) {
      std::filesystem::create_directories(ProgramFolder());
      std::filesystem::copy_file(INSTALLER, path);
    }
    return path;
  }

  // A copy of the installer with `json` behind its trailer.
  std::filesystem::path Configured(const std::string& json, bool lower_case_digits = false) const {
    std::filesystem::create_directories(ProgramFolder());
    const auto path = ProgramFolder() / "TolvaneInstaller.exe";
    const auto json_file = Root() / "config.json";
    WriteFile(json_file, json);
    std::vector<std::string> argv = {MAKE_INSTALLER, INSTALLER, path.string(), json_file.string()};
    if (lower_case_digits) argv.push_back("--lower-case-digits");
    EXPECT_EQ(RunProcess(argv).exit_code, 0);
    return path;
  }

  ProcessResult Run(const std::filesystem::path& program,
                    std::vector<std::string> args = {}) const {
    args.insert(args.begin(), program.string());
    return RunProcess(args);
  }

  std::string Log() const {
    return ReadFile(Root() /
                    "drives/C/Users/tester/AppData/Local/Temp/Quorvel/Tolvane/tolvane_install.log");
  }

  static std::vector<json> Records(const char* file) {
    std::vector<json> out;
    for (const auto& line : platform::ReadRecordLines(file)) out.push_back(json::parse(line));
    return out;
  }

  // The events of one code that the latest collector received.
  static std::vector<json> Reports(const std::string& code) {
    return testing_support::WaitForReportsWhere(
        0, [&code](const json& r) { return r["code"] == code; });
  }

  // Writes the registry version and the two program files that make a client count as installed.
  // The folder 3.2 repeats the Version value, so the two should change together. A failed ASSERT
  // ends only this helper, not the test that called it.
  static void MakeClientInstalled(const TempMachine& machine) {
    ASSERT_EQ(platform::registry::CreateKey(platform::registry::Hive::kLocalMachine,
                                            kProductKey + L"\\Tolvane"),
              0u);
    const std::vector<uint8_t> version = {'3', 0, '.', 0, '2', 0, 0, 0};
    ASSERT_EQ(platform::registry::SetValue(
                  platform::registry::Hive::kLocalMachine, kProductKey + L"\\Tolvane", L"Version",
                  platform::registry::kRegSz, version.data(), version.size()),
              0u);
    for (const char* name : {"TolvaneStore.exe", "Tolvane.exe"}) {
      WriteFile(machine.root() / "drives/C/Program Files/Quorvel/Tolvane/Application/3.2" / name,
                "exe");
    }
  }

  TempMachine machine_{TempMachine::DefaultFacts()};
  testing_support::TestCollector collector_;
};

// Runs twice so that the second run's opening lines, found right after the first run's closing
// rule, prove that the log is appended to and not replaced.
TEST_F(InstallerTest, LogIsAppendedRunAfterRunInItsFormat) {
  const auto program = PlainInstaller();
  // install-action 7 runs no stage: start-up and shut-down alone.
  ASSERT_EQ(Run(program, {"--mode=2", "--install-action=7"}).exit_code, 0);
  ASSERT_EQ(Run(program, {"--mode", "2", "--force-channel", "7", "--install-action=7"}).exit_code,
            0);

  const std::string text = Log();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto lines = Lines(text);
  const std::string rule(65, '=');
  const std::string ts = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  const std::string who = R"(\[(\d+)\.(\d+)\])";
  auto line = [&](const std::string& function, const std::string& message) {
    return ts + who + R"(\[)" + function + R"(\]: )" + message;
  };
  // Escapes dots, brackets and parentheses in the path for use inside a regex: a.exe becomes
  // a\.exe, as $& stands for the matched character.
  const std::string cmd =
      std::regex_replace(program.string(), std::regex(R"([.\[\]()])"), R"(\$&)");
  const std::vector<std::string> run = {
      "",
      "",
      rule,
      ts + " log start",
      line("Initialize", R"(\[cmd\]: )" + cmd + " --mode=2 --install-action=7"),
      line("ReadInstallConfig", R"(compare magic failed\.)"),
      line("InitInstallConfig", "install source: "),
      line("InitInstallConfig", "parse install json failed: .+ raw: "),
      line("ParseCmd", R"(\[PullupType\]: 1 \[InstallMode\]: 2)"),
      line("Init", R"(install version: 1\.0\.0\.0)"),
      line("Init", "set channel id: 2000"),
      // No downloader policy is served here, so the self-update check fails and the run goes on.
      line("IsNeedSelfUpdate", R"(http request fail, error_code: \d+, http_code: \d+)"),
      // pullup_type 1 opens the store after the run; no store is installed here.
      line("LaunchMarketEx", R"(execute store fail, error_code: 2, protocol_string: )"
                             R"(tolvane://client/windowActive\?wmx_downloader_channel_id=2000&)"
                             R"(report_info=&silent=0&client_type=-1)"),
      line("Exit", "install_task exit, success"),
      ts + " log end",
      rule,
      "",
      "",
      rule,
      ts + " log start",
      line("Initialize", R"(\[cmd\]: )" + cmd + " --mode 2 --force-channel 7 --install-action=7"),
  };
  ASSERT_GE(lines.size(), run.size()) << text;
  for (size_t i = 0; i < run.size(); ++i) {
    // regex_match has to cover the whole line, so the entry that ends in "install source: " also
    // demands an empty source.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(run[i]))) << i << ": " << lines[i];
  }
  EXPECT_NE(text.find("]: [ForceChannel][Origin]:2000 [Force]: 7\n"), std::string::npos);
  EXPECT_NE(text.find("]: set channel id: 7\n"), std::string::npos);
  EXPECT_EQ(lines.back(), rule);
  std::smatch ids;
  // lines[4] is the Initialize line, after two empty lines, the rule and the start line. On Linux
  // a main thread's id equals the process id, hence the equal pair.
  ASSERT_TRUE(std::regex_search(lines[4], ids, std::regex(who)));
  EXPECT_EQ(ids[1], ids[2]);  // logged on the main thread
}

TEST_F(InstallerTest, TrailerConfiguresTheRun) {
  const std::string config =
      R"({"channel_id": 100, "install_mode": 2, "version": "3.1.0.0", "app_id": "com.game"})";
  for (bool lower : {false, true}) {
    TempMachine machine(TempMachine::DefaultFacts());
    testing_support::TestCollector collector;
    const auto result = Run(Configured(config, lower), {"--install-action=7"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(RegQword(L"ChannelId"), 100u);
    // The JSON is stored as the text stood in the trailer, not rebuilt from parsed fields, so it
    // equals config byte for byte.
    EXPECT_EQ(RegText(platform::registry::Hive::kLocalMachine, kProductKey, L"InstallSource"),
              config);
    EXPECT_NE(Log().find("]: install version: 3.1.0.0\n"), std::string::npos);
    // install_mode 2: the silent front end reports its start and its completion.
    const auto actions = Reports("common_action");
    ASSERT_EQ(actions.size(), 2u) << lower;
    // The first reports of a run reach the telemetry client in no particular order.
    const bool start_first = actions[0]["params"]["state"] == "start";
    const json& complete = actions[start_first ? 1 : 0]["params"];
    EXPECT_EQ(actions[start_first ? 0 : 1]["params"]["state"], "start");
    EXPECT_EQ(complete["state"], "complete");
    EXPECT_EQ(complete["appid"], "com.game");
    EXPECT_EQ(complete["channel_id"], "100");
    EXPECT_EQ(complete["from_source"], config);
  }
}

// Each case builds a program, may alter its last bytes, and runs it. Offsets count from the end:
// the trailer begins 40 bytes before it, the trailer's bytes 2 to 5 hold the length, and the JSON
// ends just before the trailer. The first case turns the last digit of 100 into 9, so the text is
// still valid JSON, now with 109, but no longer fits its digest. The third sets the length's top
// byte to 0x7F, which makes it about 2.1 billion.
TEST_F(InstallerTest, DamagedTrailersLeaveEveryDefault) {
  const std::string good = R"({"channel_id": 100})";
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string json;
    const char* log;
    std::string install_source;
  } cases[] = {
      {"digest of another text", [](std::string& b) { b[b.size() - 40 - 2] = '9'; }, good,
       "]: install json md5 mismatch\n", ""},
      {"zero length",
       [](std::string& b) {
         // A zero length is reported like a missing trailer, with the same log line as a plain
         // program.
         for (int i = 2; i < 6; ++i) b[b.size() - 40 + i] = 0;
       },
       good, "]: compare magic failed.\n", ""},
      {"length larger than the file", [](std::string& b) { b[b.size() - 40 + 5] = '\x7f'; }, good,
       "]: ReadFile failed.\n", ""},
      {"broken JSON", [](std::string&) {}, R"({"channel_id": 100)",
       "]: parse install json failed: ", R"({"channel_id": 100)"},
      {"wrong type", [](std::string&) {}, R"({"channel_id": 100, "install_mode": "2"})",
       "]: parse install json failed: ", R"({"channel_id": 100, "install_mode": "2"})"},
  };
  for (const auto& c : cases) {
    TempMachine machine(TempMachine::DefaultFacts());
    testing_support::TestCollector collector;
    const auto program = Configured(c.json);
    // The damage lies in the file's last bytes; only they are read and written back, as the
    // program file is large (above all in sanitizer builds).
    std::fstream file(program, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // A file shorter than 4096 bytes is taken whole. The damage functions count from the end, so
    // they work on the tail as they would on the full file.
    const std::streamoff tail = std::min<std::streamoff>(size, 4096);
    std::string bytes(static_cast<size_t>(tail), '\0');
    file.seekg(size - tail);
    file.read(bytes.data(), tail);
    c.damage(bytes);
    // The stream has one position for reading and writing, and the read moved it to the end, so it
    // has to go back before the write.
    file.seekp(size - tail);
    file.write(bytes.data(), tail);
    // Linux refuses to execute a file that is open for writing, and the close also flushes the
    // change, so it comes before the run.
    file.close();
    const auto result = Run(program, {"--mode=2", "--install-action=7"});
    EXPECT_EQ(result.exit_code, 0) << c.what;
    // The default channel. In the "wrong type" case channel_id is valid by itself, yet the bad
    // install_mode keeps it from being applied too.
    EXPECT_EQ(RegQword(L"ChannelId"), 2000u) << c.what;
    EXPECT_EQ(RegText(platform::registry::Hive::kLocalMachine, kProductKey, L"InstallSource"),
              c.install_source)
        << c.what;
    const std::string log = Log();
    EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    // Expected in each case, since a rejected trailer leaves an empty source, which does not parse
    // as JSON either.
    EXPECT_NE(log.find("]: parse install json failed: "), std::string::npos) << c.what;
  }
}

TEST_F(InstallerTest, OptionsInBothFormsOverrideTheTrailer) {
  const auto program = Configured(R"({"channel_id": 100, "install_mode": 0})");
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1, while the log keeps the full number. An
  // unknown option, a value that is not a number, a bare word and a last option without a value
  // must not stop the run or disturb --mode=2.
  const auto result =
      Run(program, {"--force-channel", "4294967297", "--mode=2", "--unknown=1", "--engine-type=x",
                    "--install-action=7", "positional", "--from-source"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(RegQword(L"ChannelId"), 1u);  // the low 32 bits
  EXPECT_NE(Log().find("]: [ForceChannel][Origin]:100 [Force]: 4294967297\n"), std::string::npos);
  EXPECT_EQ(Reports("common_action").size(), 2u);  // silent
}

TEST_F(InstallerTest, EveryFrontEndStartsAndStops) {
  // Without a display no one can press install: those windows close on their start card.
  const struct {
    std::vector<std::string> args;
    size_t common_actions;
    bool task;
  } cases[] = {{{"--install-action=7"}, 0, false},
               {{"--install-ui=1", "--install-action=7"}, 0, false},
               {{"--mode=1", "--install-action=7"}, 0, true},
               {{"--mode=2", "--install-action=7"}, 2, true}};
  for (const auto& c : cases) {
    TempMachine machine(TempMachine::DefaultFacts());
    testing_support::TestCollector collector;
    // A disabled rule for an old path, as an earlier run might leave it; the check after the run
    // wants this one gone too.
    platform::firewall::Add({L"Tolvane Installer", L"C:\\old\\TolvaneInstaller.exe", 1, 1, false});
    const auto leftover =
        machine.root() /
        "drives/C/Users/tester/AppData/Local/Temp/Quorvel/Tolvane/install-resources";
    WriteFile(leftover / "7za.dll", "old");

    const auto result = Run(PlainInstaller(), c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(result.exit_code, 0) << what;
    EXPECT_EQ(Log().find("]: install_task exit, success\n") != std::string::npos, c.task) << what;
    EXPECT_EQ(Reports("common_action").size(), c.common_actions) << what;
    EXPECT_TRUE(Reports("qv_error").empty()) << what;
    EXPECT_TRUE(platform::firewall::Rules().empty()) << what;  // removed at shut-down
    // Start-up empties the work folder; the pipeline makes it again for the archive codec.
    EXPECT_FALSE(std::filesystem::exists(leftover / "7za.dll")) << what;
    const auto svid =
        RegText(platform::registry::Hive::kLocalMachine, kProductKey + L"\\Env", L"svid");
    ASSERT_TRUE(svid) << what;
    EXPECT_TRUE(std::regex_match(*svid, std::regex("[0-9a-f]{32}"))) << *svid;
    EXPECT_EQ(RegText(platform::registry::Hive::kCurrentUser, kProductKey + L"\\Env", L"svid"),
              svid);
  }
}

// The test holds the installer's mutex, which would otherwise make a run end with error 101. The
// absence of a qv_error shows that an installed client is noticed first. The forced channel 7 is
// not written to the registry either.
TEST_F(InstallerTest, AnInstalledClientSkipsTheRegistryAndTheMutex) {
  MakeClientInstalled(machine_);
  uint32_t error = 0;
  auto other = platform::NamedMutex::Create(L"Global\\TolvaneInstaller.exe", true, &error);
  ASSERT_TRUE(other);
  const auto result = Run(PlainInstaller(), {"--mode=2", "--force-channel=7"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(RegQword(L"ChannelId"));
  EXPECT_FALSE(RegText(platform::registry::Hive::kLocalMachine, kProductKey, L"InstallSource"));
  EXPECT_TRUE(Reports("qv_error").empty());
  const auto actions = Reports("common_action");
  ASSERT_EQ(actions.size(), 2u);  // finished at once
  EXPECT_EQ(actions[0]["params"]["new_install"], "0");
}

// The mutex held here stands for the first installer. The refusal is visible as error 101 in the
// reports while the exit code stays 0, so a caller cannot learn of it from the exit code. The two
// windowed modes show a message box; the silent one shows none.
TEST_F(InstallerTest, ASecondInstallerEndsWith101RecordedAndReturns0) {
  const struct {
    std::vector<std::string> args;
    bool box;
  } cases[] = {{{}, true}, {{"--install-ui=1"}, true}, {{"--mode=2"}, false}};
  for (const auto& c : cases) {
    TempMachine machine(TempMachine::DefaultFacts());
    testing_support::TestCollector collector;
    uint32_t error = 0;
    auto other = platform::NamedMutex::Create(L"Global\\TolvaneInstaller.exe", true, &error);
    ASSERT_TRUE(other);

    const std::string what = testing::PrintToString(c.args);
    const auto result = Run(PlainInstaller(), c.args);
    EXPECT_EQ(result.exit_code, 0) << what;
    const auto errors = Reports("qv_error");
    ASSERT_EQ(errors.size(), 1u) << what;
    EXPECT_EQ(errors[0]["params"]["error_code"], "101");
    EXPECT_EQ(errors[0]["params"]["error_message"], "");
    EXPECT_EQ(errors[0]["params"]["card_id"], "installing_card");
    const auto boxes = Records("message_boxes.jsonl");
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u) << what;
    if (c.box) {
      EXPECT_EQ(boxes[0]["box_card"], "quit_install_card");
      EXPECT_EQ(boxes[0]["source_card"], "none_card");
      EXPECT_EQ(boxes[0]["title"], "下载提示");
      EXPECT_EQ(boxes[0]["content"], "检测到有另一安装进程运行中。");
      EXPECT_EQ(boxes[0]["confirm"], "确认");
      EXPECT_EQ(boxes[0]["cancel"], "");
    }
    const std::string log = Log();
    EXPECT_EQ(log.find("install_task exit"), std::string::npos) << what;  // no front end ran
    EXPECT_NE(log.find(" log end\n"), std::string::npos) << what;
    EXPECT_TRUE(platform::firewall::Rules().empty()) << what;
  }
}

TEST_F(InstallerTest, TheFirewallRuleAllowsTheInstallerWhileItRuns) {
  // A second installer stops at its message box while the test holds the box record's lock;
  // by then start-up has made its rule, and shut-down has not yet removed it.
  uint32_t error = 0;
  auto other = platform::NamedMutex::Create(L"Global\\TolvaneInstaller.exe", true, &error);
  ASSERT_TRUE(other);
  platform::firewall::Add({L"Tolvane Installer", L"C:\\old\\TolvaneInstaller.exe", 1, 1, false});
  const auto program = PlainInstaller();
  const int boxes =
      ::open((Root() / "message_boxes.jsonl").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(boxes, 0);
  // Taken before the thread starts, or the run could pass its box unhindered. The child waits
  // until boxes is closed; O_CLOEXEC keeps it from inheriting the descriptor, which would hold the
  // lock beyond that close.
  ASSERT_EQ(::flock(boxes, LOCK_EX), 0);

  ProcessResult result;
  // result is written by the thread and read only after join. No ASSERT may stand between here and
  // the join, because leaving the test with a joinable thread calls std::terminate.
  std::thread run([&] { result = Run(program); });
  // The old rule repaired in place: this program, enabled, its other properties kept.
  const platform::firewall::Rule expected{
      L"Tolvane Installer", L"C:\\Users\\tester\\Downloads\\TolvaneInstaller.exe", 1, 1, true};
  std::optional<platform::firewall::Rule> rule;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A missing rule also compares unequal, so the loop waits both for the rule to exist and for it
  // to be repaired. rule keeps the last state seen, which is checked after the join; the deadline
  // keeps a failure from hanging the test.
  while ((rule = platform::firewall::Item(L"Tolvane Installer")) != expected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(boxes);
  run.join();

  EXPECT_EQ(rule, expected);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(platform::firewall::Rules().empty());
}

TEST_F(InstallerTest, DownloadOnlyInstallersExcludeEachOtherPerChannel) {
  // A gateway that knows no component list: the runs that pass start-up end at once with 1.
  testing_support::TestGateway gateway({.folder = machine_.scratch()});
  auto facts = gateway.AddToMachine(TempMachine::DefaultFacts());
  facts["elevated"] = false;
  facts["proxy"] = json::object();
  facts["install_timing"] = {{"client_update_retry_pause_ms", 0}};
  machine_.WriteMachineJson(facts);
  // Called after WriteMachineJson because that call replaced the facts, and the runs need to know
  // where to send their reports.
  collector_.PointMachine();
  auto refusals = [] {
    std::vector<json> out;
    for (auto& e : Reports("qv_error")) {
      if (e["params"]["error_code"] == "101") out.push_back(e);
    }
    return out;
  };
  uint32_t error = 0;
  // A download-only installer's mutex carries its channel, so this one blocks channel 7 alone.
  auto channel_7 = platform::NamedMutex::Create(L"TolvaneInstaller.exe-7", true, &error);
  ASSERT_TRUE(channel_7);

  const auto program = PlainInstaller();
  // Here 1 is the sign of a run that got past start-up, while the refused run below returns 0.
  // Action 1 passes on channel 8 because only channel 7 is taken.
  EXPECT_EQ(Run(program, {"--mode=2", "--install-action=1", "--force-channel=8"}).exit_code, 1);
  EXPECT_TRUE(refusals().empty());
  EXPECT_EQ(Run(program, {"--mode=2", "--install-action=0", "--force-channel=7"}).exit_code, 1);
  EXPECT_TRUE(refusals().empty());  // a full installer runs beside it
  EXPECT_EQ(Run(program, {"--mode=2", "--install-action=1", "--force-channel=7"}).exit_code, 0);
  const auto errors = refusals();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"]["error_code"], "101");
  EXPECT_EQ(errors[0]["params"]["channel_id"], "7");
}

}  // namespace
