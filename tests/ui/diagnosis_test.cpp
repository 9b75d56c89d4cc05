// The diagnosis pack: collected from a fixture tree, packed with the real codec, received by the
// test gateway and opened again; the upload's failures; the throttle; redaction; diagnosis.log.
#include "ui/diagnosis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/process_utils.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/text_codec.h"
#include "support/archive_builder/archive_builder.h"
#include "support/gateway/test_gateway.h"
#include "ui/diagnosis_log.h"
#include "ui/diagnosis_redaction.h"
#include "ui_support.h"
#include "zorvic/zorvic_client.h"

namespace ui {

namespace {

using testing_support::GatewayReply;
using testing_support::ReadEntry;
using testing_support::TempMachine;
using testing_support::TestGateway;
using namespace ui_testing;
namespace fs = std::filesystem;

// Drives the diagnosis pack from collection to upload. Log files are planted in a temporary
// machine, CollectDiagnosis turns them into a 7z archive, Upload sends it to the test gateway, and
// the received bytes are unpacked and compared with an exact list of members. Other tests call
// single stages: the description text, the CPU arithmetic, the throttle, the file name rules and
// the redactor. The fixture's facts_ is the machine description; a test that edits it must write
// it out again with WriteMachineJson before the code can see the change.
constexpr const char* kUploadPath = "/upload/callback_log";
constexpr int64_t kSecond = 10'000'000;  // in 100-nanosecond units

// Undoes percent-encoding, so "a%2Fb" becomes "a/b". A '%' with fewer than two characters after it
// is kept as it is, '+' is not turned into a space, and two characters that are not hex make
// std::stoi throw.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class DiagnosisTest : public ::testing::Test {
 protected:
  DiagnosisTest() : machine_(Facts()) {
    base::ProductPaths::Instance().Init(L"Tolvane");
    // A journal that has one entry, with a secret in it, for whichever channel is asked.
    const fs::path reader = machine_.scratch() / "journal.sh";
    testing_support::WriteFile(
        reader, "#!/bin/sh\necho \"$1 TolvaneStore.exe[7]: session=JOURNAL-SECRET ok\"\n");
    ::chmod(reader.c_str(), 0755);
    // The script's path lies inside the machine's scratch folder, so it is known only once
    // machine_ exists; hence the description is written a second time here.
    facts_["journal_reader"] = reader.string();
    machine_.WriteMachineJson(facts_);
    gateway_.Handle(kUploadPath, testing_support::Always(GatewayReply::Ok("{}")));
  }

  // Runs while machine_ is being constructed and also leaves its result in facts_ for tests to
  // edit. The empty adapter list makes the GPU lines of the description predictable.
  nlohmann::json Facts() {
    facts_ = gateway_.AddToMachine(QuietFacts());
    facts_["display_adapters"] = nlohmann::json::array();
    facts_["opengl"] = {{"vendor", "Mesa"},
                        {"renderer", "llvmpipe (LLVM 15.0.6, 256 bits)"},
                        {"version", "4.5 (Core Profile) Mesa 22.3.6"},
                        {"core_version", "4.5"}};
    return facts_;
  }

  // The path must be one that maps to this machine, since the result is dereferenced without a
  // check.
  fs::path Native(const std::wstring& windows) const { return *platform::ToNative(windows); }
  // The stamp is fixed so that tests can name the file. The name is appended directly, which
  // relies on GetTempDir returning a path that ends in a separator.
  std::wstring Archive() const {
    return base::ProductPaths::Instance().GetTempDir(base::TempFolder::kRoot) +
           L"TolvaneDiagnosis-1717000000000000000.7z";
  }
  // The members of the archive, by name.
  std::map<std::string, std::string> Members(const fs::path& archive) const {
    std::map<std::string, std::string> out;
    const auto entries = testing_support::Read7z(archive);
    // An archive that cannot be read fails the test here, and the loop then runs over an empty
    // list instead of dereferencing nothing.
    EXPECT_TRUE(entries) << archive;
    for (const ReadEntry& e : entries.value_or(std::vector<ReadEntry>{})) {
      // emplace refuses a name already present, so two members with the same name fail even though
      // the map could hold only one.
      EXPECT_TRUE(out.emplace(e.name, e.content).second) << "twice: " << e.name;
    }
    return out;
  }
  std::set<std::string> Names(const std::map<std::string, std::string>& members) const {
    std::set<std::string> names;
    for (const auto& [name, content] : members) names.insert(name);
    return names;
  }
  // The work folders left beside the archive.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Native(Archive()).parent_path())) {
      const std::string name = e.path().filename().string();
      // The archive's own name has this prefix too, so it is listed for as long as it exists.
      if (name.rfind("TolvaneDiagnosis", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // The order of these three matters: machine_ is initialized from Facts(), which uses gateway_
  // and assigns facts_, so both must be constructed before it.
  TestGateway gateway_;
  nlohmann::json facts_;
  TempMachine machine_;
};

TEST_F(DiagnosisTest, APackOfTheFixtureTreeReachesTheGatewayWithExactlyItsLogsRedacted) {
  // Opening the log creates the file that is expected below as [temp-install]tolvane_install.log.
  base::Logger::Instance().Open("tolvane_install", std::ios::app);
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  // Each line but the last hides secrets in a different form: query parameter, header, cookie,
  // JSON and percent-encoded URL. The last has no line end, so it comes out only if the redactor
  // is finished properly.
  const std::string secrets =
      "[cmd]: TolvaneInstaller.exe --pseudo-protocol=tolvane://app/open?rid=RID-4242&pkg=com.x\n"
      "Authorization: Bearer eyJhbGciOi.SECRET\n"
      "Cookie: sid=COOKIE-1; theme=dark\n"
      "{\"app_key\":\"APPKEY-7\",\"access_token\": \"TOKEN-9\",\"install_path\":\"C:\\\\x\"}\n"
      "url=https%3A%2F%2Fx%2Fa%3Frid%3DRID-ENC%26v%3D1\n"
      "plain line stays";
  const fs::path data = Native(paths.GetDataPath());
  const fs::path store = Native(paths.GetComponentDir(base::kComponentStore));
  const fs::path temp = Native(platform::GetKnownFolder(platform::KnownFolder::kTemp));
  const fs::path product_temp = Native(paths.GetTempDir(base::TempFolder::kRoot));
  const fs::path image_logs = Native(paths.GetComponentPath(base::kComponentImage)) / "logs";
  // Planted next to the wanted logs are files that must stay out: names that fail the rule,
  // version folders with three or five groups, and a log outside the data folders. The store.log
  // in sub has the same name as the one above it, and only one may be packed.
  const std::map<fs::path, std::string> files = {
      {data / "Component/Engine/logs/setup.log", "setup"},
      {data / "Component/Engine/logs/deep/deeper/tombstone_02", "tombstone"},
      {data / "Component/Engine/logs/readme.txt", "not a log"},
      {data / "Component/Engine/logs/APP.LOG", "not a log: the rule is case-sensitive"},
      {data / "Component/Engine/sub/Kit/logs/kit.xlog", "kit"},
      {data / "app/logs/aow.log", "aow"},
      {data / "jnpe_data/log/logcatd.1", "logcat"},
      {store / "1.2.3/logs/three.log", "three groups"},
      {store / "1.2.3.4.5/logs/five.log", "five groups"},
      {store / "10.0.12.345/logs/store.log", secrets},
      {store / "10.0.12.345/logs/sub/store.log", secrets},  // the same name again
      {Native(paths.GetComponentPath(base::kComponentBox)) / "logs/nuvo.log", "nuvo"},
      {product_temp / "launcher.log", "launcher"},
      {temp / "AndroidEmulator/render.log", "render"},
      {temp / "ravu_cgsdk/sdk.log", "sdk"},
      {Native(paths.GetAppDataDir(base::AppDataFolder::kContextMenu)) / "context_menu_2024.txt",
       "menu"},
      {machine_.scratch() / "outside/logs/leak.log", "outside"},
  };
  for (const auto& [path, content] : files) testing_support::WriteFile(path, content);
  // Through this link leak.log would look like a component's log, so it would be packed if the
  // collector followed links.
  fs::create_directory_symlink(machine_.scratch() / "outside", data / "Component/Linked");
  fs::create_directories(image_logs);
  // The limit is exclusive: a file one byte under it is packed, and one of exactly that size is
  // not. resize_file gives the length without writing the content.
  for (const auto& [name, size] : {std::pair{"under.log", kDiagnosisFileLimit - 1},
                                   std::pair{"at.log", kDiagnosisFileLimit}}) {
    testing_support::WriteFile(image_logs / name, "");
    fs::resize_file(image_logs / name, size);
  }

  ASSERT_TRUE(CollectDiagnosis(Archive(), {}));
  EXPECT_TRUE(Upload("tolvane/diagnosis/2024/05/30/id/1717.7z", Archive()));
  // Upload removes the archive after sending it, and the collector has already removed its work
  // folder.
  EXPECT_FALSE(fs::exists(Native(Archive())));
  EXPECT_TRUE(Leftovers().empty());

  const auto requests = gateway_.Requests(kUploadPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query, "remote_path=tolvane%2Fdiagnosis%2F2024%2F05%2F30%2Fid%2F1717.7z");
  // Points into requests, which therefore has to outlive it.
  const testing_support::RecordedPart* file = nullptr;
  for (const auto& part : requests[0].parts) {
    if (part.name == "file") file = &part;
  }
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, "data");
  // Unpacking what the gateway received, not the local archive, covers the transfer as well.
  testing_support::WriteFile(machine_.scratch() / "received.7z", file->content);
  const auto members = Members(machine_.scratch() / "received.7z");
  // The bracketed prefix names the source, and the path below the logs folder is dropped:
  // logs/deep/deeper/tombstone_02 becomes [setup-Engine]tombstone_02. For sub/Kit/logs it is the
  // folder directly above logs that gives the name.
  EXPECT_EQ(Names(members), (std::set<std::string>{
                                "diagnosis.log",
                                "Application.evtx",
                                "System.evtx",
                                "[setup-Engine]setup.log",
                                "[setup-Engine]tombstone_02",
                                "[setup-Kit]kit.xlog",
                                "[tolvane-10.0.12.345]store.log",
                                "[nuvo]nuvo.log",
                                "[image]under.log",
                                "[aow]aow.log",
                                "[temp-launcher]launcher.log",
                                "[temp-install]tolvane_install.log",
                                "[render]render.log",
                                "[jnpe]logcatd.1",
                                "[cloud_sdk]sdk.log",
                                "[context_menu]context_menu_2024.txt",
                            }));
  EXPECT_EQ(members.at("[setup-Engine]tombstone_02"), "tombstone");
  EXPECT_EQ(members.at("[image]under.log").size(), kDiagnosisFileLimit - 1);
  // The script echoes its first argument, so the text shows which channel was asked for, and that
  // event logs are redacted too.
  EXPECT_EQ(members.at("Application.evtx"), "--user TolvaneStore.exe[7]: session=[redacted] ok\n");
  EXPECT_EQ(members.at("System.evtx"), "--system TolvaneStore.exe[7]: session=[redacted] ok\n");
  const std::string& store_log = members.at("[tolvane-10.0.12.345]store.log");
  // Each secret is looked for in every member, not just in store.log, so a copy that slipped into
  // another log is caught as well.
  for (const char* secret :
       {"RID-4242", "eyJhbGciOi", "SECRET", "COOKIE-1", "APPKEY-7", "TOKEN-9", "RID-ENC"}) {
    for (const auto& [name, content] : members) {
      EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << name;
    }
  }
  // Only the value goes; the key and the parameter after it stay, which keeps the line useful for
  // diagnosis.
  EXPECT_NE(store_log.find("rid=[redacted]&pkg=com.x"), std::string::npos) << store_log;
  EXPECT_NE(store_log.find("\"install_path\":\"C:\\\\x\""), std::string::npos) << store_log;
  EXPECT_NE(store_log.find("\nplain line stays"), std::string::npos) << store_log;
}

TEST_F(DiagnosisTest, WithNothingInstalledThePackHoldsTheDescriptionAndTheEventLogs) {
  ASSERT_TRUE(CollectDiagnosis(Archive(), {}));
  const auto members = Members(Native(Archive()));
  EXPECT_EQ(Names(members),
            (std::set<std::string>{"diagnosis.log", "Application.evtx", "System.evtx"}));
  EXPECT_TRUE(Leftovers() == std::vector<std::string>{"TolvaneDiagnosis-1717000000000000000.7z"});

  // Windows text: the ANSI code page and CR LF.
  const std::wstring text = platform::CodePageToWide(members.at("diagnosis.log"), 936);
  std::vector<std::wstring> lines;
  // Steps past each CR LF and fails if any text remains without one, so the last line must end in
  // it too.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find(L"\r\n", at);
    ASSERT_NE(end, std::wstring::npos) << "a line without CR LF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0].rfind(L"CPU: ", 0), 0u);
  EXPECT_EQ(lines[1], L"windows version: 10.0.19045");
  EXPECT_EQ(lines[2], L"GPU: ");  // no display device: the versions follow at once
  EXPECT_EQ(lines[3], L"MainVersion: 1.0.0.0");
  EXPECT_EQ(lines[4], L"TolvaneVersion: 1.0.0.0");
  EXPECT_EQ(lines[5], L"ImageVersion: 1.0.0.0");
  EXPECT_EQ(lines[6], L"NuvoVersion: 1.0.0.0");
  EXPECT_EQ(lines[7], L"GUID: " + base::Utf8ToWide(ZorvicClient::ZorvicDeviceId()));
  EXPECT_EQ(lines[8], L"ChannelId: 2000");
  EXPECT_EQ(lines[9], L"env detect desc: ");
  EXPECT_EQ(lines[10], L"操作系统: Microsoft Windows 10 64位 ");
  EXPECT_EQ(lines[14], L"显卡型号: ");
  // This equals core_version from the facts, not the longer version string.
  EXPECT_EQ(lines[15], L"OpenGL版本: 4.5");
  EXPECT_EQ(lines[18], L"性能配置: ");
  // A program that is not running still gets a line, with -1 for the CPU share and 0 for memory.
  EXPECT_EQ(lines[19], L"NUvoHeadless.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[20], L"Tolvane.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[21], L"TolvaneStore.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[22].rfind(L"system cpu usage:", 0), 0u);
}

TEST_F(DiagnosisTest, ProcessLinesNameTheProductsProgramsAndOnlyTheChatHostsOfTolvane) {
  // Programs of this machine, started the way the product starts them.
  const struct {
    const char* folder;
    const char* name;
  } programs[] = {
      {"Program Files/Tolvane/Application", "TolvaneStore.exe"},
      {"Program Files/Tolvane/Application", "ParlixAppEx.exe"},
      {"Program Files/Parlix", "ParlixAppEx.exe"},  // not the product's
  };
  // Each program is a copy of sleep under the product's file name, started for 30 seconds, so it
  // ends by itself even if the test stops early.
  for (const auto& p : programs) {
    const fs::path folder = machine_.root() / "drives/C" / p.folder;
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / p.name);
    std::wstring file = L"C:\\" + base::Utf8ToWide(p.folder) + L"\\" + base::Utf8ToWide(p.name);
    std::replace(file.begin(), file.end(), L'/', L'\\');
    ASSERT_EQ(base::ShellExecuteWait(file, L"30", false, L"", 0), 0u);
  }
  // Waits up to 500 times 10 ms, 5 s in all, until both ParlixAppEx.exe processes and the store
  // can be seen; a description built earlier could lack their lines.
  for (int i = 0; i < 500 && (base::OpenProcessesByName(L"ParlixAppEx.exe").size() < 2 ||
                              base::GetProcessIdByName(L"TolvaneStore.exe") == 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = BuildDiagnosisLogText();
  // Ended before the first check on the text, because a failing ASSERT returns at once and would
  // leave them running.
  for (const wchar_t* name : {L"TolvaneStore.exe", L"ParlixAppEx.exe"}) {
    for (const auto& process : base::OpenProcessesByName(name)) process->Terminate();
  }

  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    // The colon keeps out "system cpu usage:", which is not about a single process.
    if (line.find(" cpu:") != std::string::npos) lines.push_back(line);
  }
  // Two programs not running, the store and one ParlixAppEx.exe. A fifth line would mean that the
  // process outside the product's folder was counted.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "NUvoHeadless.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[1], "Tolvane.exe cpu:-1 private memory:0");
  for (const auto& [line, name] :
       {std::pair{lines[2], "TolvaneStore.exe"}, std::pair{lines[3], "ParlixAppEx.exe"}}) {
    // Starts at -2, since -1 is what the description prints for a program that is not running.
    int cpu = -2;
    unsigned long long memory = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), (std::string(name) + " cpu:%d private memory:%llu").c_str(),
                          &cpu, &memory),
              2)
        << line;
    EXPECT_GE(cpu, 0) << line;
    EXPECT_GT(memory, 0u) << line;
  }
}

TEST_F(DiagnosisTest, TheSystemCpuShareComesFromTheTimesSinceThePreviousDiagnosis) {
  // The arguments are idle and total time, then the same two from the previous diagnosis. Here 250
  // of 1000 units were busy, giving 25. In the next line the differences are 1000 idle of 2000,
  // giving 50.
  EXPECT_EQ(SystemCpuPercentFor(750, 1000, 0, 0), 25);
  EXPECT_EQ(SystemCpuPercentFor(1750, 3000, 750, 1000), 50);
  EXPECT_EQ(SystemCpuPercentFor(1000, 1000, 1000, 1000), 100);  // no time passed
  EXPECT_EQ(SystemCpuPercentFor(3, 3, 0, 0), 0);
  // One busy unit of 3 is 33.3, cut to 33. Taking the truncated idle share from 100 would give 34,
  // so the busy part has to be divided.
  EXPECT_EQ(SystemCpuPercentFor(2, 3, 0, 0), 33);  // truncated
}

TEST_F(DiagnosisTest, LeftoversAreRemovedAndOnlyThisCollectionIsPacked) {
  // Plain text, not 7z: if it were left in place, Members could not read the archive below.
  testing_support::WriteFile(Native(Archive()), "a leftover archive");
  const fs::path parent = Native(Archive()).parent_path();
  testing_support::WriteFile(parent / "TolvaneDiagnosis.old123/[nuvo]old.log", "old");
  testing_support::WriteFile(parent / "TolvaneDiagnosis/diagnosis.log", "not ours");
  ASSERT_TRUE(CollectDiagnosis(Archive(), {}));
  EXPECT_EQ(Names(Members(Native(Archive()))),
            (std::set<std::string>{"diagnosis.log", "Application.evtx", "System.evtx"}));
  EXPECT_FALSE(fs::exists(parent / "TolvaneDiagnosis.old123"));
}

TEST_F(DiagnosisTest, AFailedPackLeavesNoArchiveAndNoWorkFolder) {
  // Something at the archive path that cannot be removed.
  testing_support::WriteFile(Native(Archive()) / "inside", "x");
  EXPECT_FALSE(CollectDiagnosis(Archive(), {}));
  // The one name left is that folder itself, so the work folder was removed despite the failure.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"TolvaneDiagnosis-1717000000000000000.7z"});
  EXPECT_TRUE(fs::is_directory(Native(Archive())));
  EXPECT_FALSE(Upload("r", Archive()));  // no archive file: no request
  EXPECT_TRUE(gateway_.Requests(kUploadPath).empty());
}

TEST_F(DiagnosisTest, ExtraFilesGoInAsTheyAreBelowTheLimit) {
  const fs::path dir = machine_.root() / "drives/C/extra";
  // Reads like a secret on purpose: extra files are packed unchanged, whereas collected logs are
  // redacted.
  testing_support::WriteFile(dir / "dump.txt", "token=kept");
  testing_support::WriteFile(dir / "at.bin", "");
  fs::resize_file(dir / "at.bin", kDiagnosisFileLimit);
  testing_support::WriteFile(dir / "diagnosis.log", "not replaced");
  fs::create_symlink(dir / "dump.txt", dir / "link.txt");
  // Four of the five are left out without failing the collection: at.bin has reached the limit,
  // diagnosis.log is a name the pack already uses, link.txt is a symbolic link and missing.txt
  // does not exist.
  ASSERT_TRUE(CollectDiagnosis(
      Archive(), {L"C:\\extra\\dump.txt", L"C:\\extra\\at.bin", L"C:\\extra\\diagnosis.log",
                  L"C:\\extra\\link.txt", L"C:\\extra\\missing.txt"}));
  const auto members = Members(Native(Archive()));
  EXPECT_EQ(Names(members), (std::set<std::string>{"diagnosis.log", "Application.evtx",
                                                   "System.evtx", "dump.txt"}));
  EXPECT_EQ(members.at("dump.txt"), "token=kept");
  EXPECT_NE(members.at("diagnosis.log"), "not replaced");
}

TEST_F(DiagnosisTest, APackTakesNoMoreThanTheDiskCanSpare) {
  // Room for the description and one of the two logs: (free - 64 MiB) / 2 bytes.
  facts_["drives"][0]["free_bytes"] = (uint64_t{64} << 20) + 2 * 200'000;
  machine_.WriteMachineJson(facts_);
  const fs::path logs = Native(base::ProductPaths::Instance().GetDataAppDir()) / "logs";
  // The budget is 400,000 / 2 = 200,000 bytes. One log of 150,000 fits beside the description, but
  // two would need 300,000.
  testing_support::WriteFile(logs / "one.log", std::string(150'000, 'a'));
  testing_support::WriteFile(logs / "two.log", std::string(150'000, 'b'));
  ASSERT_TRUE(CollectDiagnosis(Archive(), {}));
  const auto names = Names(Members(Native(Archive())));
  EXPECT_TRUE(names.count("diagnosis.log"));
  // Which of the two gets in depends on the order of the folder listing, so only their number is
  // checked.
  EXPECT_EQ(names.count("[aow]one.log") + names.count("[aow]two.log"), 1u);
}

TEST_F(DiagnosisTest, AFailedEventLogExportIsReportedOnStandardOutput) {
  facts_["journal_reader"] = "";
  machine_.WriteMachineJson(facts_);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CollectDiagnosis(Archive(), {}));
  // One line for each of the two channels. The failure costs the pack just those members, and the
  // collection still succeeds.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EvtExportLog failed for initial export with 2.\n"
            "EvtExportLog failed for initial export with 2.\n");
  EXPECT_EQ(Names(Members(Native(Archive()))), (std::set<std::string>{"diagnosis.log"}));
}

TEST_F(DiagnosisTest, ARefusedUploadIsLoggedAndTheArchiveRemovedAndNotRetried) {
  base::Logger::Instance().Open("tolvane_install", std::ios::app);
  EXPECT_FALSE(Upload("r", Archive()));  // no archive: no request
  EXPECT_TRUE(gateway_.Requests().empty());

  // The request itself works and only the status refuses it, hence error code 0 beside http code
  // 404 in the log line below.
  gateway_.Handle(kUploadPath, testing_support::Always(GatewayReply::Status(404)));
  testing_support::WriteFile(Native(Archive()), "7z bytes");
  EXPECT_FALSE(Upload("tolvane/diagnosis/x.7z", Archive()));
  EXPECT_FALSE(fs::exists(Native(Archive())));
  EXPECT_NE(WaitForLog("upload diagnosis fail, error code [0], http code [404]")
                .find("upload diagnosis fail, error code [0], http code [404]"),
            std::string::npos);
  // Counted once the failure has been logged; a retry would have made it two.
  EXPECT_EQ(gateway_.Requests(kUploadPath).size(), 1u);

  // In API debug mode the test host takes the upload.
  TestGateway test_host;
  test_host.Handle(kUploadPath, testing_support::Always(GatewayReply::Ok("{}")));
  machine_.WriteMachineJson(test_host.AddToMachine(facts_, true));
  // Both are needed: the machine description supplies the test host's address and this registry
  // value makes the upload use it.
  base::RegWriteQword(base::HKEY_CURRENT_USER, base::ProductPaths::Instance().product_key(),
                      L"api_debug_mode", 1);
  testing_support::WriteFile(Native(Archive()), "7z bytes");
  EXPECT_TRUE(Upload("tolvane/diagnosis/y.7z", Archive()));
  ASSERT_EQ(test_host.Requests(kUploadPath).size(), 1u);
  EXPECT_EQ(Decode(test_host.Requests(kUploadPath)[0].query), "remote_path=tolvane/diagnosis/y.7z");
}

TEST_F(DiagnosisTest, WithinAMinuteTheFeedbackGetsThePathOfThePackUnderWay) {
  // Installs the real pack job, so each accepted call collects and uploads in the background.
  SetDiagnosisJob(DiagnosisPackJob());
  const int64_t t0 = DiagnosisTimeStamp();
  const std::string first = PackAndUploadDiagnosisAt(t0);
  // Ten seconds later the caller gets the first path back and no second pack starts; the feedback
  // then refers to the one already on its way.
  EXPECT_EQ(PackAndUploadDiagnosisAt(t0 + 10 * kSecond), first);
  // Polls up to 3000 times 10 ms, 30 s in all, and returns whatever has arrived, leaving the count
  // to be checked by the caller.
  auto uploads = [this](size_t count) {
    for (int i = 0; i < 3000 && gateway_.Requests(kUploadPath).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gateway_.Requests(kUploadPath);
  };
  ASSERT_EQ(uploads(1).size(), 1u);
  // 61 s is just past the minute, so a new pack with a path of its own starts.
  const std::string third = PackAndUploadDiagnosisAt(t0 + 61 * kSecond);
  EXPECT_NE(third, first);
  const auto requests = uploads(2);
  // Reset before the checks, so that a failing ASSERT cannot leave the real job installed for
  // later tests.
  SetDiagnosisJob(nullptr);
  ASSERT_EQ(requests.size(), 2u);
  // The path handed out at once must be the one the background upload uses later, or the feedback
  // would point to nothing.
  EXPECT_EQ(Decode(requests[0].query), "remote_path=" + first);
  EXPECT_EQ(Decode(requests[1].query), "remote_path=" + third);
}

TEST(DiagnosisRulesTest, LogNamesAndVersionFolders) {
  // A name passes by its ending (.log, .xlog) or by its beginning (logcatd, tombstone,
  // context_menu). That is why logcatd.1 passes while a.log.1 does not.
  for (const char* name : {"a.log", ".log", "x.xlog", "logcatd", "logcatd.1", "tombstone_02",
                           "context_menu_x.txt", "安装.log"}) {
    // The name is converted because the rule is given names in the ANSI code page, not in UTF-8.
    EXPECT_TRUE(IsLogFileName(base::WideToAnsi(base::Utf8ToWide(name)))) << name;
  }
  for (const char* name :
       {"readme.txt", "APP.LOG", "a.Log", "a.log.1", "Logcatd", "my_tombstone", "xlog", ""}) {
    EXPECT_FALSE(IsLogFileName(name)) << name;
  }
  for (const char* name : {"1.0.0.0", "10.0.12.345", "0.0.0.0"}) {
    EXPECT_TRUE(IsDottedVersion(name)) << name;
  }
  // Exactly four groups of digits are required, with nothing before or after; "..." has four
  // groups, but they are empty.
  for (const char* name : {"1.2.3", "1.2.3.4.5", "1.2.3.a", "v1.2.3.4", "1.2.3.4 ", "", "..."}) {
    EXPECT_FALSE(IsDottedVersion(name)) << name;
  }
}

TEST(DiagnosisRulesTest, RedactionTakesSecretsAndLeavesTheRest) {
  // A key counts only as a whole word followed by a separator, so "grid=3" and "token secret"
  // stay. A header value goes up to the end of the line, whereas cookie= stops at ';', a quoted
  // value at its closing quote and an encoded one at %26.
  const struct {
    const char* line;
    const char* redacted;
  } cases[] = {
      {"plain text, key words alone: token secret", "plain text, key words alone: token secret"},
      {"tolvane://app/x?rid=R1&pkg=a", "tolvane://app/x?rid=[redacted]&pkg=a"},
      {"pseudo_protocol_rid: R2", "pseudo_protocol_rid: [redacted]"},
      {"grid=3 rider=4", "grid=3 rider=4"},
      {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
      {"  proxy-authorization:Basic dXNlcg==", "  proxy-authorization: [redacted]"},
      {"Set-Cookie: a=b; Path=/", "Set-Cookie: [redacted]"},
      {"sent with bearer abc123, then", "sent with bearer [redacted], then"},
      {"{\"access_token\": \"t1\", \"user\": \"u\"}",
       "{\"access_token\": \"[redacted]\", \"user\": \"u\"}"},
      {"{\"AppKey\":\"k\",\"n\":1}", "{\"AppKey\":\"[redacted]\",\"n\":1}"},
      {"password='p w' user=x", "password='[redacted]' user=x"},
      {"cookie=c1;next=2", "cookie=[redacted];next=2"},
      {"q=a%3Frid%3DR3%26b%3D1", "q=a%3Frid%3D[redacted]%26b%3D1"},
      {"body: {\\\"token\\\":\\\"T4\\\"}", "body: {\\\"token\\\":\\\"[redacted]\\\"}"},
      {"key=k1 ticket=t2 sign=s3 api-key=a4",
       "key=[redacted] ticket=[redacted] sign=[redacted] api-key=[redacted]"},
      {"token=", "token="},
      {"path=C:\\x sessionId=9", "path=C:\\x sessionId=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLine(c.line), c.redacted) << c.line;

  // A stream cut anywhere redacts as the whole does, lines and line ends kept.
  const std::string text = "a=1\ntoken=abcdef\r\nrid=xyz";
  // Both ends are included, so one half is empty at times; other cuts fall inside "token", inside
  // a value or between CR and LF. A redactor carries an unfinished line from one Write to the
  // next, so each cut needs a new one.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    LogRedactor redactor;
    std::string out;
    redactor.Write(text.substr(0, cut), &out);
    redactor.Write(text.substr(cut), &out);
    redactor.Finish(&out);
    EXPECT_EQ(out, "a=1\ntoken=[redacted]\r\nrid=[redacted]") << cut;
  }
  // A line longer than the limit is taken in pieces, nothing lost.
  LogRedactor redactor;
  std::string out;
  // With no key in the text the size must not change: kMaxLine + 5 characters and the line end
  // make kMaxLine + 6.
  redactor.Write(std::string(LogRedactor::kMaxLine + 5, 'x') + "\n", &out);
  redactor.Finish(&out);
  EXPECT_EQ(out.size(), LogRedactor::kMaxLine + 6);
}

}  // namespace

}  // namespace ui
