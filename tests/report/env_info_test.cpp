// The environment record of the gateway requests, collected by a fresh process per case so that
// its once-per-process part comes from the machine the case describes.
#include "report/env_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/record_file.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "zorvic/machine_id.h"

extern char** environ;

namespace report {

namespace {

using nlohmann::json;
using testing_support::RunProcess;
using testing_support::TempMachine;

const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";
constexpr uint64_t kGiB = 1ULL << 30;

// Runs the child program, with mode as its argument if given, and parses each line of its output
// as one record. A child that stops early yields fewer records, so callers assert the count before
// they index. The TempMachine must be alive during the call, since the child describes that
// machine.
std::vector<json> Collect(const char* mode = nullptr) {
  std::vector<std::string> argv = {ENV_INFO_CHILD};
  if (mode) argv.push_back(mode);
  const auto result = RunProcess(argv);
  std::vector<json> records;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  return records;
}

// A complete Windows 10 or later machine with a recognisable value for each probe. D has more free
// space than C, so the largest-disk field shows which drive was chosen.
json Machine() {
  return {{"user", "tester"},
          {"os_version", "10.0.22631"},
          {"locale", "zh-CN"},
          {"processor",
           {{"vendor_id", "GenuineIntel"},
            {"brand", "Intel(R) Core(TM) i7-9700"},
            {"vmx", true},
            {"architecture", 9}}},
          {"processor_features", {21}},
          {"hypervisor_present", false},
          {"memory", {{"installed_kib", 16 * 1048576}}},
          {"opengl",
           {{"vendor", "NVIDIA Corporation"},
            {"renderer", "NVIDIA GeForce RTX 3060/PCIe/SSE2"},
            {"version", "4.6.0 NVIDIA 531.79"},
            {"core_version", "4.6"}}},
          {"drives",
           {{{"letter", "C"}, {"fs", "NTFS"}, {"ssd", true}, {"free_bytes", 100 * kGiB}},
            {{"letter", "D"}, {"fs", "NTFS"}, {"disk", 1}, {"free_bytes", 300 * kGiB}}}}};
}

// A process whose executable is named TolvaneStore.exe, for as long as the object lives.
class RunningStore {
 public:
  // Copies the system's sleep program under the store's name, so that a process with that
  // executable name exists. The 60 seconds limit how long it lives if the destructor does not run.
  explicit RunningStore(const std::filesystem::path& folder) {
    const auto exe = folder / "TolvaneStore.exe";
    std::filesystem::copy_file("/bin/sleep", exe);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  // Waiting after the kill reaps the child. Objects are destroyed in reverse order, so the process
  // is gone before the TempMachine declared ahead of it.
  ~RunningStore() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
};

TEST(EnvInfoTest, EveryFieldComesFromItsProbe) {
  TempMachine machine(Machine());
  base::ProductPaths::Instance().Init(L"Tolvane");
  using base::HKEY_CURRENT_USER;
  using base::HKEY_LOCAL_MACHINE;
  base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"ClientType", 3);
  // Sets bit 32 on top of 4321, so a reader that keeps all 64 bits would give a different channel.
  base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0x100000000ULL + 4321);
  // The four versions written here are all different, so a field that reads the wrong key shows up
  // as a mismatch.
  base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"9.8.7.6");
  base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + L"\\Tolvane", L"Version", L"5.0.1");
  base::RegWriteString(HKEY_CURRENT_USER, L"SOFTWARE\\TolvaneBox", L"Version", L"2.1");
  base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + L"\\Image", L"Version", L"13.0");
  // Written as 0 because a missing value reads as 1, as the fresh machine below shows; only 0
  // proves that the setting was read.
  base::RegWriteQword(HKEY_CURRENT_USER, kProductKey + L"\\Settings\\TolvaneStore",
                      L"PreDownloadSwitch", 0);
  base::RegWriteQword(HKEY_CURRENT_USER, kProductKey + L"\\Tolvane", L"AppStoreLaunchTime",
                      1700000000);
  const auto install = machine.root() / "drives/C/Program Files/Quorvel/Tolvane";
  std::filesystem::create_directories(install);
  // The library is put into the product folder before collecting. Without that folder the "pelto"
  // field is empty, as on the fresh machine.
  std::filesystem::copy_file(PELTO_LIBRARY, install / "pelto.dll");
  RunningStore store(machine.scratch());

  const auto records = Collect();
  ASSERT_EQ(records.size(), 1u);
  const json& env = records[0];
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Equals the number of fields checked below, so a field added to the record fails here until it
  // gets a check of its own.
  EXPECT_EQ(env.size(), 28u);
  EXPECT_EQ(env["client_type"], 3);
  EXPECT_EQ(env["oem_type"], 0);
  EXPECT_EQ(env["cpu_core_number"], std::thread::hardware_concurrency());
  // 16 * 1048576 KiB is 16 GiB, and the field is in GiB.
  EXPECT_EQ(env["physical_memory"], 16);
  EXPECT_EQ(env["is_auto_pre_download"], 0);
  EXPECT_EQ(env["is_open_market"], 1);
  EXPECT_EQ(env["vt_state"], 1);
  EXPECT_EQ(env["hyperv_state"], 0);
  EXPECT_EQ(env["nuvo_version"], "2.1");
  EXPECT_EQ(env["tolvane_version"], "5.0.1");
  EXPECT_EQ(env["architecture"], "x64");
  // The vendor is a short form: "GenuineIntel" becomes "Intel", as "NVIDIA Corporation" becomes
  // "NVIDIA" for the graphics card.
  EXPECT_EQ(env["cpu_vendor"], "Intel");
  EXPECT_EQ(env["cpu_model"], "Intel(R) Core(TM) i7-9700");
  EXPECT_EQ(env["graphics_model"], "NVIDIA GeForce RTX 3060/PCIe/SSE2");
  EXPECT_EQ(env["graphics_vendor"], "NVIDIA");
  // Computed here in the test process, while the child computed its own: the id depends on the
  // machine and not on the process.
  EXPECT_EQ(env["guid"], ComputeZorvicDeviceId());
  EXPECT_EQ(env["image_version"], "13.0");
  EXPECT_EQ(env["locale"], "zh-CN");
  EXPECT_EQ(env["login_openid"], "");
  EXPECT_EQ(env["login_type"], "");
  EXPECT_EQ(env["main_version"], "9.8.7.6");
  EXPECT_EQ(env["media_channel"], "4321");  // the low 32 bits
  // Only the form is checked: the prefix and 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(env["pelto"].get<std::string>(), std::regex("PT1-[0-9a-f]{32}")));
  // The region is the second half of the locale "zh-CN".
  EXPECT_EQ(env["region"], "CN");
  EXPECT_EQ(env["system_version"], "10.0.22631");
  EXPECT_EQ(env["max_disk_size"], 300 * kGiB);
  // What this test installs was created moments ago, so the time must lie near the present; a day,
  // 86400 seconds, is allowed either way.
  EXPECT_NEAR(env["wmx_install_time"].get<double>(), static_cast<double>(now), 86400);
  EXPECT_EQ(env["wmx_open_time"], 1700000000);
}

TEST(EnvInfoTest, FreshMachineGivesTheDefaults) {
  // Takes away the sources one by one: a locale without language and region, no OpenGL, a FAT32
  // drive only, and no registry values.
  TempMachine machine(json{{"user", "tester"},
                           {"locale", "C"},
                           {"opengl", nullptr},
                           {"drives", {{{"letter", "C"}, {"fs", "FAT32"}}}}});
  const auto records = Collect();
  ASSERT_EQ(records.size(), 1u);
  const json& env = records[0];
  for (const char* key : {"tolvane_version", "nuvo_version", "image_version", "main_version"}) {
    EXPECT_EQ(env[key], "1.0.0.0") << key;
  }
  EXPECT_EQ(env["client_type"], -1);
  EXPECT_EQ(env["wmx_open_time"], 0);
  EXPECT_EQ(env["wmx_install_time"], 0);
  EXPECT_EQ(env["is_auto_pre_download"], 1);
  EXPECT_EQ(env["max_disk_size"], 0);  // no fixed NTFS or ReFS drive
  EXPECT_EQ(env["media_channel"], "2000");
  EXPECT_EQ(env["region"], "DEFAULT_VALUE");
  // Both halves of the locale fall back separately, which is why the placeholder appears twice,
  // while the region above has it once.
  EXPECT_EQ(env["locale"], "DEFAULT_VALUE-DEFAULT_VALUE");
  EXPECT_EQ(env["pelto"], "");
  EXPECT_EQ(env["graphics_model"], "");
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "drives/C/Program Files/Quorvel"))
      << "collecting creates no product folder";
}

TEST(EnvInfoTest, OnceValuesStayForTheProcess) {
  TempMachine machine(Machine());
  // The child collects once, changes the cached renderer and the processor brand, then collects
  // again in the same process.
  const auto records = Collect("change");
  ASSERT_EQ(records.size(), 2u);
  // The sources of the first two fields did change in between, so equal values prove that the
  // first answers were kept.
  for (const char* key : {"graphics_model", "cpu_model", "guid", "physical_memory"}) {
    EXPECT_EQ(records[1][key], records[0][key]) << key;
  }
}

TEST(EnvInfoTest, WindowsSevenAsksTheDriverOnlyWithVtSupport) {
  const struct {
    const char* what;
    bool vmx;
    json features;
    int vt_state;
    // Whether the driver was consulted, observed through the VtState value that a query leaves in
    // the registry.
    bool driver_asked;
  } cases[] = {
      {"no VT support: 0 without a driver query", false, {21}, 0, false},
      {"VT support, switched on", true, {21}, 1, true},
      {"VT support, switched off in firmware", true, json::array(), 0, true},
  };
  for (const auto& c : cases) {
    // Starts from the full machine and replaces only the Windows version and the two
    // virtualization facts. Version 6.1 selects the path that goes through the driver.
    json facts = Machine();
    facts["os_version"] = "6.1.7601";
    facts["processor"]["vmx"] = c.vmx;
    facts["processor_features"] = c.features;
    TempMachine machine(facts);
    base::ProductPaths::Instance().Init(L"Tolvane");
    // This version names the folder in which the driver is looked for, so it must match the
    // "5.0.1" in the path below.
    base::RegWriteString(base::HKEY_LOCAL_MACHINE, kProductKey + L"\\Tolvane", L"Version",
                         L"5.0.1");
    testing_support::WriteFile(machine.root() /
                                   "drives/C/Program Files/Quorvel/Tolvane/Application/5.0.1/"
                                   "cpuinfo_signed.sys",
                               "driver");
    const auto records = Collect();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0]["vt_state"], c.vt_state) << c.what;
    // The state alone cannot tell the first case from the third, since both are 0. Only the
    // presence of the value shows whether that 0 came from a query.
    EXPECT_EQ(base::RegHasQwordValue(kProductKey, L"VtState"), c.driver_asked) << c.what;
  }
}

}  // namespace

}  // namespace report
