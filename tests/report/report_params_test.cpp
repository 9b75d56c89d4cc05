/*
 * These tests run the start-up of the report parameters against machines described by facts and
 * registry values. The configuration and the common parameters are filled in by direct calls and
 * compared in this process. The virtualisation probe runs in a child process, and its answers are
 * read back from the machine's registry afterwards. In each case the machine must exist before
 * registry values are written or the code under test is called.
 */
#include "report/report_params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>

#include "base/locale.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/paths.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "zorvic/zorvic_client.h"

namespace param {

namespace {

using nlohmann::json;
using testing_support::TempMachine;

const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";

// The update replaces top-level members whole: a "processor" that names only its vendor_id loses
// the other default processor facts. Anything but an object, such as null, leaves the defaults,
// since update would throw on it.
json Facts(json extra) {
  json facts = TempMachine::DefaultFacts();
  facts["opengl"] = nullptr;  // no OpenGL probe program runs
  if (extra.is_object()) facts.update(extra);
  return facts;
}

// Tells an absent value from a stored 0. The read returns its default for a missing value, so the
// default is a number that no test stores.
std::optional<int64_t> Qword(const wchar_t* name) {
  constexpr uint64_t kAbsent = 0xA5A5A5A5A5A5A5A5ULL;
  const uint64_t value = base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, name, kAbsent);
  if (value == kAbsent) return std::nullopt;
  return static_cast<int64_t>(value);
}

class ReportParamsTest : public ::testing::Test {
 protected:
  ReportParamsTest() { base::ProductPaths::Instance().Init(L"Tolvane"); }
};

// Only a stored 1 turns debugging on; 0, 2 and a missing value leave it off.
TEST_F(ReportParamsTest, ClientConfiguration) {
  const struct {
    std::optional<uint64_t> stored;
    bool debug;
  } cases[] = {{1, true}, {0, false}, {2, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // A new machine for each case, so the value stored by the one before is not seen.
    TempMachine machine(Facts({}));
    base::ProductPaths::Instance().Init(L"Tolvane");  // the folders of this machine's user
    if (c.stored) {
      base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"DEV_enable_zorvic_debug",
                          *c.stored);
    }
    Zorvic::ZorvicConfig config;
    // A value set beforehand, to show that InitZorvicConfig leaves the fields it does not own.
    config.stop_timeout_ms = 1234;
    InitZorvicConfig(config);
    // For a missing value the message shows the largest 64-bit number, because -1 is converted to
    // the unsigned type.
    EXPECT_EQ(config.enable_debug, c.debug) << c.stored.value_or(-1);
    EXPECT_EQ(config.app_key, "4PUM7BXH197MMDB4");
    EXPECT_EQ(config.db_path, "C:\\Users\\tester\\AppData\\Roaming\\Quorvel\\Tolvane\\db");
    // The folder has to exist afterwards, not just be named in the configuration.
    EXPECT_TRUE(
        std::filesystem::is_directory(*platform::ToNative(L"C:\\Users\\tester\\AppData\\"
                                                          L"Roaming\\Quorvel\\Tolvane\\db")));
    EXPECT_EQ(config.stop_timeout_ms, 1234);  // the rest is the caller's
    EXPECT_EQ(config.uploader_type, 1);
  }
}

TEST_F(ReportParamsTest, CommonParametersOfThisMachine) {
  TempMachine machine(Facts({{"processor",
                              {{"vendor_id", "AuthenticAMD"},
                               {"brand", "AMD Ryzen 7 5800X 8-Core Processor"},
                               {"architecture", 9},
                               {"active_count", 16}}},
                             {"memory", {{"installed_kib", 16ULL << 20}}},
                             {"power", {{"ac_line_status", 1}, {"battery_flag", 128}}},
                             {"locale", "zh-CN"},
                             {"os_version", "10.0.22631"}}));
  // The manufacturer and the install source come from the registry, so both are written before
  // InitCommonParams reads them.
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS",
                       L"SystemManufacturer", L"LENOVO");
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource",
                       L"{\"channel_id\":77}");
  base::ReportParams params;
  InitCommonParams(params);

  const std::string guid = ZorvicClient::ZorvicDeviceId();
  // The session id cannot be predicted, so its form is checked here and its own value is then put
  // into the expected map. A missing id would read as an empty string and fail this match.
  EXPECT_TRUE(std::regex_match(params["session_id"],
                               std::regex("[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}")));
  // Compared as a whole, so an additional parameter fails too. The two core counts have different
  // sources: cpu_core_number is that of the computer running the test, logic_cpu_core_number is
  // the active_count of the facts. The installed memory of 16 << 20 KiB is 16 GiB.
  const base::ReportParams expected = {
      {"architecture", "x64"},
      {"biz_id", "Tolvane"},
      {"cpu_core_number", std::to_string(std::thread::hardware_concurrency())},
      {"logic_cpu_core_number", "16"},
      {"windows_manufacturer", "LENOVO"},
      {"guid", guid},
      {"locale", "zh-CN"},
      {"system_type", "windows"},
      {"system_version", "10.0.22631"},
      {"physical_memory", "16"},
      {"session_id", params["session_id"]},
      {"install_source", "{\"channel_id\":77}"},
      {"cpu_vendor", "AMD"},
      {"cpu_model", "AMD Ryzen 7 5800X 8-Core Processor"},
      {"laptop", "0"},
      {"ac_status", "1"},
      {"power_strategy", "0"},
      {"opengl_demo_enable", "-10240"},  // the OpenGL checker has stored nothing
  };
  EXPECT_EQ(params, expected);
  for (auto hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
    EXPECT_EQ(base::RegReadString(hive, kProductKey + L"\\Env", L"svid", L""),
              base::Utf8ToWide(guid));
  }
}

// Covers the fallbacks. In the second case 1000 KiB is far below 1 GiB, so the 3 GiB of
// total_bytes are reported instead, and the missing power status gives "255" for ac_status and no
// laptop.
TEST_F(ReportParamsTest, MemoryAndPowerWhenTheSystemSaysLess) {
  const struct {
    json facts;
    const char* memory;
    const char* laptop;
    const char* ac_status;
  } cases[] = {
      // The installed figure cannot be read: the managed memory, 15.9 GiB, rounded up.
      {{{"memory", {{"installed_kib", nullptr}, {"total_bytes", 17072495001ULL}}},
        {"power", {{"ac_line_status", 0}, {"battery_flag", 1}}}},
       "16",
       "1",
       "0"},
      // An installed figure below 1 GiB counts as none; no power status at all.
      {{{"memory", {{"installed_kib", 1000}, {"total_bytes", 3ULL << 30}}}, {"power", false}},
       "3",
       "0",
       "255"},
  };
  for (const auto& c : cases) {
    TempMachine machine(Facts(c.facts));
    base::ReportParams params;
    InitCommonParams(params);
    EXPECT_EQ(params["physical_memory"], c.memory) << c.facts;
    EXPECT_EQ(params["laptop"], c.laptop) << c.facts;
    EXPECT_EQ(params["ac_status"], c.ac_status) << c.facts;
    EXPECT_EQ(params["power_strategy"], "0");
  }
}

TEST_F(ReportParamsTest, LongRegistryTextsAreCut) {
  TempMachine machine(Facts({}));
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource",
                       std::wstring(20000, L'x'));
  base::ReportParams params;
  InitCommonParams(params);
  // The text is plain ASCII, so 4096 is the number of characters as well as of bytes.
  EXPECT_EQ(params["install_source"].size(), 4096u);
}

// Each machine is probed by a process of its own: the hypervisor and processor answers are
// kept per process. The probe waits half a second before it asks.
void Probe() {
  // Taken before the child starts, so the time measured includes its start. That is enough for a
  // lower bound, which shows that the probe did wait.
  const auto start = std::chrono::steady_clock::now();
  const auto result = testing_support::RunProcess({REPORT_PARAMS_CHILD, "probe"});
  // A failure here leaves only this function; the caller goes on to its own checks.
  ASSERT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// An empty `hyperv` means that the value must not exist after the probe. An empty `vt` means that
// the probe must leave the older VtState as it was.
struct ProbeCase {
  const char* name;
  json facts;
  std::optional<int64_t> hyperv, vt;
};

void RunProbeCases(const std::vector<ProbeCase>& cases) {
  for (const auto& c : cases) {
    TempMachine machine(Facts(c.facts));
    // The 7 is neither of the states the cases expect from a probe, so finding it afterwards
    // proves that nothing was written. HyperVState is not set beforehand, so there an untouched
    // value is an absent one.
    base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 7);  // an older run's
    Probe();
    EXPECT_EQ(Qword(L"HyperVState"), c.hyperv) << c.name;
    EXPECT_EQ(Qword(L"VtState"), c.vt.value_or(7)) << c.name;
  }
}

// The first machine has a hypervisor and still gets no value, so the Windows version decides
// before the hypervisor is looked at. In the second the hypervisor alone gives VtState 1, although
// without one the same vendor gets no answer, as the next test shows.
TEST_F(ReportParamsTest, ProbeThreadWithAHypervisorOrOnWindowsSeven) {
  RunProbeCases({
      {"Windows 7 writes neither",
       {{"os_version", "6.1.7601"}, {"hypervisor_present", true}},
       std::nullopt,
       std::nullopt},
      {"an active hypervisor makes VT usable on any processor",
       {{"hypervisor_present", true}, {"processor", {{"vendor_id", "CentaurHauls"}}}},
       1,
       1},
  });
}

// Without a hypervisor HyperVState is 0 in all three cases, and VtState depends on the processor.
// The last two machines differ only in feature 21: listed, it gives 1; with an empty list, 0. The
// list is written as json::array() because empty braces would give null.
TEST_F(ReportParamsTest, ProbeThreadAsksTheProcessorWithoutAHypervisor) {
  const json intel = {{"vendor_id", "GenuineIntel"}, {"vmx", true}};
  RunProbeCases({
      {"another vendor leaves the older VtState",
       {{"hypervisor_present", false}, {"processor", {{"vendor_id", "CentaurHauls"}}}},
       0,
       std::nullopt},
      {"VT-x enabled in firmware",
       {{"hypervisor_present", false}, {"processor", intel}, {"processor_features", {21}}},
       0,
       1},
      {"VT-x off in firmware",
       {{"hypervisor_present", false}, {"processor", intel}, {"processor_features", json::array()}},
       0,
       0},
  });
}

}  // namespace

}  // namespace param
