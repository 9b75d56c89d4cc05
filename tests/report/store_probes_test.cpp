// The probes whose results the store client shares through the registry: the security-software
// sum, the OpenGL checker's result, the power status and the VT state through the driver.
#include <gtest/gtest.h>

#include <thread>

#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/machine.h"
#include "platform/system.h"
#include "report/opengl_demo.h"
#include "report/power_status.h"
#include "report/security_software.h"
#include "report/vt_driver.h"
#include "support/temp_machine.h"

namespace report {

namespace {

using nlohmann::json;
using testing_support::ReadFile;
using testing_support::TempMachine;
using testing_support::WriteFile;

// Must stay above kEnvKey, which is built from it during static initialisation; within one file
// that runs from top to bottom.
const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";
const std::wstring kEnvKey = kProductKey + L"\\Env";

// Every test gets its own machine with the default facts. Tests that need other facts rewrite the
// machine's JSON while they run, so a probe has to be called after that write.
class StoreProbesTest : public ::testing::Test {
 protected:
  void SetUp() override { base::ProductPaths::Instance().Init(L"Tolvane"); }

  // The store client's current component folder, with its version recorded.
  std::filesystem::path StoreFolder() {
    // The recorded version and the folder name have to agree, because the probes find their files
    // through the version. Calling this again is harmless: the same value is written and an
    // existing folder is accepted.
    base::RegWriteString(base::HKEY_LOCAL_MACHINE, kProductKey + L"\\Tolvane", L"Version",
                         L"5.0.1.1200");
    const auto folder =
        machine_.root() / "drives/C/Program Files/Quorvel/Tolvane/Application/5.0.1.1200";
    std::filesystem::create_directories(folder);
    return folder;
  }
  // The mode is set after the write, so the umask has no say in it and a file replaced by a second
  // call gets the new mode too.
  void PutChecker(const std::string& script, std::filesystem::perms mode) {
    const auto checker = StoreFolder() / "opengl_checker.exe";
    WriteFile(checker, script);
    std::filesystem::permissions(checker, mode);
  }
  // Tells a stored 0 from a missing value, which a plain read with a default of 0 could not do.
  std::optional<int64_t> StoredDemoResult() {
    if (!base::RegHasQwordValue(kEnvKey, L"OpenglDemoResult")) return std::nullopt;
    return static_cast<int64_t>(
        base::RegReadQword(base::HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", 0));
  }

  TempMachine machine_{TempMachine::DefaultFacts()};
};

TEST(SecuritySoftwareTest, SumOfTheKnownProducts) {
  // The expected values are sums of weights. In the second row both names stand for the same 10,
  // which is added once; 10001 is 10000 + 1. The last row shows that the system's own product
  // weighs nothing, so it does not change the 1100 above it either.
  const struct {
    std::vector<std::wstring> names;
    int32_t sum;
  } cases[] = {
      {{}, 0},
      {{L"360安全卫士", L"360杀毒"}, 10},  // a weight counts once
      {{L"火绒安全软件", L"桌盾防护"}, 10001},
      {{L"金山毒霸", L"瑞星杀毒软件", L"Windows Defender"}, 1100},
      {{L"Windows Defender"}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SecuritySoftwareSum(c.names), c.sum);
}

TEST_F(StoreProbesTest, SecuritySoftwareIsComputedByTheStoreAndReadByTheInstaller) {
  json facts = TempMachine::DefaultFacts();
  // Their weights are 10 and 10000, which gives the 10010 expected further down.
  facts["antivirus_products"] = {"360安全卫士", "火绒安全软件"};
  machine_.WriteMachineJson(facts);
  // The installer computes nothing: with no stored value every call gives 0 and reads again.
  EXPECT_EQ(GetSecuritySoftwareType(), 0);
  // Gives a computation wrongly started in the background time to write its value; without the
  // pause the next check could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(base::RegHasQwordValue(kProductKey, L"SecuritySoftwareType"));

  ComputeSecuritySoftwareType();  // what the store client's thread does
  EXPECT_EQ(GetSecuritySoftwareType(), 10010);
  // Differs from the value already read, so a fresh read of the registry would show up as 1.
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"SecuritySoftwareType", 1);
  EXPECT_EQ(GetSecuritySoftwareType(), 10010) << "a value once read is kept for the process";

  // With the default facts the sum is 0. The read below uses 9 as its default, so a 0 can only
  // come from a stored value.
  machine_.WriteMachineJson(TempMachine::DefaultFacts());
  ComputeSecuritySoftwareType();
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"SecuritySoftwareType", 9),
            0u);
}

TEST_F(StoreProbesTest, OpenGlCheckerRunsUntilOneResultIsStored) {
  // No store client yet: nothing runs, nothing is stored.
  EXPECT_EQ(RunOpenglChecker(), 0);
  EXPECT_FALSE(StoredDemoResult().has_value());

  // A checker others could change is not run.
  PutChecker("#!/bin/sh\nexit 3\n", std::filesystem::perms(0777));
  EXPECT_EQ(RunOpenglChecker(), 0);
  EXPECT_FALSE(StoredDemoResult().has_value());

  // Nothing but the mode changes, so the run that follows shows that the permissions were what
  // held the checker back. Its exit code 3 becomes both the return value and the stored result.
  std::filesystem::permissions(StoreFolder() / "opengl_checker.exe", std::filesystem::perms(0755));
  EXPECT_EQ(RunOpenglChecker(), 3);
  EXPECT_EQ(StoredDemoResult(), 3);
  EXPECT_EQ(GetOpenglDemoResult(), 3);

  // A stored 0 is final: the checker does not run again.
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kEnvKey, L"OpenglDemoResult", 0);
  // The new script exits with 7, so running it again would change both results below.
  PutChecker("#!/bin/sh\nexit 7\n", std::filesystem::perms(0755));
  EXPECT_EQ(RunOpenglChecker(), 0);
  EXPECT_EQ(StoredDemoResult(), 0);
}

TEST_F(StoreProbesTest, FirstAskerStartsTheCheckerAndReportsUnknown) {
  const auto folder = StoreFolder();
  // Uses the real checker program in place of a script. The copy keeps the permission bits, so it
  // can be executed.
  std::filesystem::copy_file(OPENGL_CHECKER, folder / "opengl_checker.exe");
  // The first call does not wait for the checker. It answers "unknown", and the result turns up in
  // the registry later.
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoUnknown);
  // Polls against a steady clock so that a checker that never finishes fails the test after 30
  // seconds instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!StoredDemoResult() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(StoredDemoResult(), 0) << "Mesa draws the checker's frame";
  EXPECT_EQ(GetOpenglDemoResult(), 0);
  // The checker belongs in the folder of the recorded version, 5.0.1.1200; asking for its result
  // must not create a folder for another version.
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "drives/C/Program Files/Quorvel/Tolvane/"
                                                         "Application/1.0.0.0"));
}

TEST_F(StoreProbesTest, PowerStatus) {
  // A battery flag of 128 means that there is no battery and 255 that the state is unknown; both
  // count as no battery. When the machine gives no power status, the line status is 255, the value
  // for unknown.
  const struct {
    const char* what;
    json power;
    int32_t ac;
    bool battery;
  } cases[] = {
      {"a desktop", {{"ac_line_status", 1}, {"battery_flag", 128}}, 1, false},
      {"a laptop on its battery", {{"ac_line_status", 0}, {"battery_flag", 1}}, 0, true},
      {"an unreported battery flag", {{"ac_line_status", 1}, {"battery_flag", 255}}, 1, false},
      {"no power status at all", false, 255, false},
  };
  for (const auto& c : cases) {
    json facts = TempMachine::DefaultFacts();
    facts["power"] = c.power;
    machine_.WriteMachineJson(facts);
    PowerStatus status;
    GetPowerStatus(status);
    EXPECT_EQ(status.ac_line_status, c.ac) << c.what;
    EXPECT_EQ(status.has_battery, c.battery) << c.what;
    EXPECT_EQ(status.strategy, 0) << c.what;
  }
}

// Parsing is told not to throw. Text that is not JSON gives a discarded value, for which
// contains() answers false.
json Services() {
  return json::parse(ReadFile(platform::MachineFile("services.json")), nullptr, false);
}

TEST_F(StoreProbesTest, VtStateThroughTheDriver) {
  // The two rows differ in whether feature 21 is listed for the processor, and the state follows
  // it.
  const struct {
    const char* what;
    json features;
    int32_t state;
  } cases[] = {{"VT switched on", {21}, 1}, {"VT switched off", json::array(), 0}};
  for (const auto& c : cases) {
    json facts = TempMachine::DefaultFacts();
    facts["processor_features"] = c.features;
    machine_.WriteMachineJson(facts);
    // 77 is neither of the real answers, so it shows whether a call wrote the value: the first
    // call must replace it, the second must leave it alone.
    base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 77);
    WriteFile(StoreFolder() / "cpuinfo_signed.sys", "driver");
    platform::CreateService("GET_VT", "C:\\left\\over.sys");  // left by an earlier run

    // The answer is remembered in this record, so a new one for each row is what makes the second
    // row query again.
    VtDriverState record;
    EXPECT_EQ(CheckVtByDriver(record), c.state) << c.what;
    EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 0),
              static_cast<uint64_t>(c.state))
        << c.what;
    EXPECT_FALSE(Services().contains("GET_VT")) << "the service exists only for the query";

    // Asked once: a second call neither touches the services nor writes again.
    platform::CreateService("GET_VT", "C:\\other.sys");
    base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 77);
    EXPECT_EQ(CheckVtByDriver(record), c.state) << c.what;
    EXPECT_TRUE(Services().contains("GET_VT")) << c.what;
    EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 0), 77u);
    // The second call left this service in place on purpose; removing it lets the next row start
    // with just its own leftover.
    platform::DeleteService("GET_VT");
  }
}

TEST_F(StoreProbesTest, DriverThatCannotStartGivesNoAnswer) {
  const struct {
    const char* what;
    bool present;
    std::filesystem::perms mode;
  } cases[] = {
      {"the driver file is missing", false, std::filesystem::perms(0644)},
      {"the driver file is writable by others", true, std::filesystem::perms(0666)},
  };
  for (const auto& c : cases) {
    const auto driver = StoreFolder() / "cpuinfo_signed.sys";
    // Removing a file that does not exist is not an error, so this also works on the first pass.
    std::filesystem::remove(driver);
    if (c.present) {
      WriteFile(driver, "driver");
      std::filesystem::permissions(driver, c.mode);
    }
    VtDriverState record;
    EXPECT_EQ(CheckVtByDriver(record), -1) << c.what;
    // Asking again with the same record gives -1 again, and neither attempt leaves a VtState
    // behind that a reader could take for an answer.
    EXPECT_EQ(CheckVtByDriver(record), -1) << c.what;
    EXPECT_FALSE(base::RegHasQwordValue(kProductKey, L"VtState")) << c.what;
    // The failed start leaves the service registered until a later query removes it.
    EXPECT_TRUE(Services().contains("GET_VT")) << c.what;
  }
  // A version that is not digits and dots builds no driver path at all.
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, kProductKey + L"\\Tolvane", L"Version",
                       L"..\\..\\..\\Windows");
  VtDriverState record;
  EXPECT_EQ(CheckVtByDriver(record), -1);
  // The service left over from the loop is gone although no driver path could be built, so the old
  // service is removed before the path is needed.
  EXPECT_FALSE(Services().contains("GET_VT"));
}

}  // namespace

}  // namespace report
