// The system-information list of a diagnosis and the per-process figures.
#include "report/system_facts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/com.h"
#include "platform/registry_store.h"
#include "report/graphic_info_detector.h"
#include "support/temp_machine.h"

namespace report {

namespace {

using nlohmann::json;
using testing_support::TempMachine;
namespace registry = platform::registry;

// The settings are per user: the tests below write this key in the current user's hive, while the
// product's version sits in the machine's.
constexpr const wchar_t* kCommonKey = L"SOFTWARE\\Quorvel\\Tolvane\\Settings\\Common";

TEST(SystemFactsTest, TheWindowsNameTable) {
  constexpr uint16_t kX64 = 9, kX86 = 0, kArm64 = 12;
  // Version 10.0 is called 11 from build 22000 on. The display version is preferred, with the
  // release id used when it is empty. ARM64 gets no bitness text. A version outside the table
  // leaves its name blank but keeps the spaces around it, hence the double space in the last two
  // rows and the trailing one wherever both version texts are empty.
  const struct {
    uint32_t major, minor, build;
    uint16_t architecture;
    const wchar_t* display_version;
    const wchar_t* release_id;
    const wchar_t* name;
  } cases[] = {
      {10, 0, 19045, kX64, L"22H2", L"2009", L"Microsoft Windows 10 64位 22H2"},
      {10, 0, 22000, kX64, L"", L"2009", L"Microsoft Windows 11 64位 2009"},
      {10, 0, 22631, kX64, L"23H2", L"", L"Microsoft Windows 11 64位 23H2"},
      {10, 0, 0x10000 + 19045, kX64, L"", L"", L"Microsoft Windows 10 64位 "},  // low 16 bits
      {10, 0, 22631, kArm64, L"23H2", L"", L"Microsoft Windows 11 23H2"},
      {6, 3, 9600, kX86, L"", L"", L"Microsoft Windows 8.1 32位 "},
      {6, 2, 9200, kX64, L"", L"", L"Microsoft Windows 8 64位 "},
      {6, 1, 7601, kX64, L"", L"", L"Microsoft Windows 7 64位 "},
      {6, 0, 6002, kX64, L"", L"", L"Microsoft Windows  64位 "},
      {5, 1, 2600, kX86, L"", L"", L"Microsoft Windows  32位 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsVersionNameFor(c.major, c.minor, c.build, c.architecture, c.display_version,
                                    c.release_id),
              c.name)
        << c.major << "." << c.minor << "." << c.build;
  }
}

TEST(SystemFactsTest, TheMemoryText) {
  // Free memory is rounded down and total memory up: one byte short of 8 GiB still shows 7, and 16
  // GiB plus one byte shows 17. The largest 64-bit value gives 2^34 = 17179869184, so rounding up
  // must not wrap around. A total of 0 gives no text at all.
  const uint64_t gib = uint64_t{1} << 30;
  EXPECT_EQ(MemoryTextFor(16 * gib, 7 * gib), L"7GB（可用）/ 16GB（总内存）");
  EXPECT_EQ(MemoryTextFor(16 * gib + 1, 7 * gib + gib - 1), L"7GB（可用）/ 17GB（总内存）");
  EXPECT_EQ(MemoryTextFor(UINT64_MAX, 0), L"0GB（可用）/ 17179869184GB（总内存）");
  EXPECT_EQ(MemoryTextFor(0, 7 * gib), L"");
}

TEST(SystemFactsTest, VendorAndDeviceOfAHardwareId) {
  // The vendor is searched for in the whole id, so a match in the SUBSYS part of the second row
  // beats the VEN_8086 at the front. The device is the first DEV_ followed by four hex digits,
  // with its letter case kept: in the fourth row DEV_25 is too short and is skipped in favour of
  // 3E92.
  const struct {
    const wchar_t* id;
    GpuVendorCode vendor;
    const wchar_t* device;
  } cases[] = {
      {L"PCI\\VEN_10DE&DEV_2504&SUBSYS_00000000", kGpuVendorNvidia, L"2504"},
      {L"PCI\\VEN_8086&DEV_3E92&SUBSYS_VEN_10DE", kGpuVendorNvidia, L"3E92"},  // NVIDIA first
      {L"PCI\\VEN_1002&DEV_73bf", kGpuVendorAmd, L"73bf"},
      {L"PCI\\VEN_8086&DEV_25&DEV_3E92", kGpuVendorIntel, L"3E92"},
      {L"PCI\\VEN_5143&DEV_0636", kGpuVendorQualcomm, L"0636"},
      {L"pci\\ven_10de&dev_2504", kGpuVendorNone, L""},  // both tests are case-sensitive
      {L"PCI\\VEN_1AF4&DEV_25", kGpuVendorNone, L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetGpuVendorCode(c.id), c.vendor) << c.id;
    EXPECT_EQ(GetGpuDeviceId(c.id), c.device) << c.id;
  }
}

TEST(SystemFactsTest, ThePerformanceModeIsAQwordOfFourValues) {
  TempMachine machine(TempMachine::DefaultFacts());
  const auto hkcu = registry::Hive::kCurrentUser;
  EXPECT_EQ(GetPerformanceModeText(), L"");  // no key
  // A key without the value has to give the same empty text as a missing key, so the two are
  // checked separately.
  ASSERT_EQ(registry::CreateKey(hkcu, kCommonKey), 0u);
  EXPECT_EQ(GetPerformanceModeText(), L"");  // no value
  // Lays the number out in little-endian order, as the registry stores it: 0x100000003 becomes 03
  // 00 00 00 01 00 00 00, whose low half is 3.
  auto qword = [](uint64_t v) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return bytes;
  };
  const struct {
    uint32_t type;
    std::vector<uint8_t> data;
    const wchar_t* text;
  } cases[] = {
      {registry::kRegQword, qword(0), L"高"},
      {registry::kRegQword, qword(1), L"中"},
      {registry::kRegQword, qword(2), L"低"},
      {registry::kRegQword, qword(3), L"自定义"},
      {registry::kRegQword, qword(0x100000003), L"自定义"},  // the low 32 bits choose
      {registry::kRegQword, qword(4), L""},
      {registry::kRegDword, {3, 0, 0, 0}, L""},
      {registry::kRegQword, {3, 0, 0, 0, 0, 0, 0, 0, 0}, L""},  // longer than 8 bytes
  };
  for (const auto& c : cases) {
    // Each row overwrites the same value with its own type and length. The type counts as well as
    // the number: a 3 stored as a DWORD gives no text.
    ASSERT_EQ(registry::SetValue(hkcu, kCommonKey, L"PerformanceMode", c.type, c.data.data(),
                                 c.data.size()),
              0u);
    EXPECT_EQ(GetPerformanceModeText(), c.text) << c.type << " " << c.data.size();
  }
}

// machine_ is initialised before the constructor's body runs, so the product paths are set up with
// the temporary machine already in place. Facts() is static because it is called while the fixture
// is still being built.
class SystemInfoTest : public ::testing::Test {
 protected:
  SystemInfoTest() { base::ProductPaths::Instance().Init(L"Tolvane"); }

  static json Facts() {
    json facts = TempMachine::DefaultFacts();
    facts["os_version"] = "10.0.22631";
    // The brand ends in a space, which the finished list must not show.
    facts["processor"] = {{"architecture", 9}, {"brand", "AMD Ryzen 7 5800X 8-Core Processor "}};
    facts["baseboard_product"] = "ROG STRIX B550-F";
    // The total is 16 GiB plus one byte and is shown as 17GB; the available figure is exactly 7
    // GiB.
    facts["memory"] = {{"total_bytes", 17179869185ULL}, {"available_bytes", 7516192768ULL}};
    facts["display_adapters"] = {{{"slot", "0000:01:00.0"},
                                  {"vendor_id", 0x10DE},
                                  {"device_id", 0x2504},
                                  {"driver", "nvidia"},
                                  {"description", "NVIDIA GeForce RTX 3060"},
                                  {"driver_date", "5-17-2023"},
                                  {"driver_version", "31.0.15.3598"}},
                                 {{"slot", "0000:0b:00.0"},
                                  {"vendor_id", 0x1002},
                                  {"device_id", 0x73BF},
                                  {"driver", "amdgpu"},
                                  {"description", "AMD Radeon RX 6800"},
                                  {"driver_date", "1-9-2024"},
                                  {"driver_version", "31.0.24002.92"}}};
    // The list shows the version text up to its first space, here "4.6.0".
    facts["opengl"] = {{"vendor", "NVIDIA Corporation"},
                       {"renderer", "NVIDIA GeForce RTX 3060/PCIe/SSE2"},
                       {"version", "4.6.0 NVIDIA 537.13"},
                       {"core_version", "4.6"}};
    return facts;
  }

  TempMachine machine_{Facts()};
};

TEST_F(SystemInfoTest, TheNineLinesOverTheMachinesFacts) {
  using base::HKEY_CURRENT_USER;
  using base::HKEY_LOCAL_MACHINE;
  // Together with build 22631 from the facts this gives "Windows 11" and "23H2" in the first line.
  base::RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                       L"DisplayVersion", L"23H2");
  const std::wstring product = base::ProductPaths::Instance().product_key();
  base::RegWriteString(HKEY_LOCAL_MACHINE, product, L"Version", L"5.2.1.1000");
  base::RegWriteQword(HKEY_CURRENT_USER, kCommonKey, L"PerformanceMode", 1);
  // The OpenGL details are fetched separately, so the test waits for them before the list is built
  // and its OpenGL line is compared.
  GraphicInfoDetector::Instance().FetchOpenglInfoAndWait();

  const SystemInfoList list = BuildSystemInfoText();
  // The order of the pairs is part of the comparison. The two adapters share one entry, separated
  // by a line break, with the driver date in brackets after each name.
  const SystemInfoList expected = {
      {L"操作系统", L"Microsoft Windows 11 64位 23H2"},
      {L"CPU型号", L"AMD Ryzen 7 5800X 8-Core Processor"},
      {L"主板", L"ROG STRIX B550-F"},
      {L"内存", L"7GB（可用）/ 17GB（总内存）"},
      {L"显卡型号", L"NVIDIA GeForce RTX 3060(5-17-2023)\nAMD Radeon RX 6800(1-9-2024)"},
      {L"OpenGL版本", L"4.6.0"},
      {L"匣舟版本", L"5.2.1.1000"},
      {L"匣舟路径", base::ProductPaths::Instance().GetComponentPath(base::kComponentStore)},
      {L"性能配置", L"中"},
  };
  EXPECT_EQ(list, expected);
  const auto adapters = EnumDisplayAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].vendor, kGpuVendorNvidia);
  EXPECT_EQ(adapters[0].device_id, L"2504");
  EXPECT_EQ(adapters[1].vendor, kGpuVendorAmd);
  EXPECT_EQ(adapters[1].driver_version, L"31.0.24002.92");
}

TEST_F(SystemInfoTest, WithoutWmiOrAdaptersTheListKeepsItsNinePairs) {
  json facts = Facts();
  facts["display_adapters"] = json::array();
  // Without this fact the memory figures come from the real machine, so the check below can ask
  // for no more than a text that is not empty.
  facts.erase("memory");
  machine_.WriteMachineJson(facts);
  SystemInfoList list;
  // A thread in the multi-threaded apartment cannot use WMI the way the probe asks for it.
  std::thread([&list] {
    // The COM apartment belongs to the thread, so choosing it on a separate one leaves the test's
    // own thread free to use WMI afterwards. The join comes before the list is read, since the
    // thread fills it through a reference.
    ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED), platform::S_OK);
    list = BuildSystemInfoText();
    platform::CoUninitialize();
  }).join();
  ASSERT_EQ(list.size(), 9u);
  // A fact that cannot be read leaves its value empty but keeps its pair, so the later lines stay
  // at their positions.
  EXPECT_EQ(list[1], (std::pair<std::wstring, std::wstring>{L"CPU型号", L""}));
  EXPECT_EQ(list[2], (std::pair<std::wstring, std::wstring>{L"主板", L""}));
  EXPECT_NE(list[3].second, L"");  // the memory of the real machine
  EXPECT_EQ(list[4], (std::pair<std::wstring, std::wstring>{L"显卡型号", L""}));
  EXPECT_EQ(list[8].first, L"性能配置");
  // The same thread in its own apartment asks WMI again.
  EXPECT_EQ(WmiQueryString(L"SELECT * FROM Win32_BaseBoard", L"Product"),
            std::optional<std::wstring>(L"ROG STRIX B550-F"));
  // A property the class does not have gives no value, which differs from an empty string.
  EXPECT_EQ(WmiQueryString(L"SELECT * FROM Win32_BaseBoard", L"Nothing"), std::nullopt);
}

TEST(ProcessFiguresTest, CpuShareAndPrivateMemoryOfProcesses) {
  EXPECT_EQ(GetProcessCpuUsage(0), -1);

  const pid_t child = ::fork();
  // The child becomes a sleeping process that uses next to no CPU. If exec fails, _exit ends the
  // child at once, so it neither continues with the tests nor runs the parent's exit handlers.
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The exact share depends on the machine, so only its range is checked. It is kept because the
  // same number must come back once the child has been killed and reaped; until it is reaped, its
  // process id would still exist.
  const int share = GetProcessCpuUsage(static_cast<uint32_t>(child));
  EXPECT_GE(share, 0);
  EXPECT_LE(share, 100);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Measured before and gone now: the meter's last share.
  EXPECT_EQ(GetProcessCpuUsage(static_cast<uint32_t>(child)), share);

  // Never measured and not running: three tries about 250 ms apart.
  const auto start = std::chrono::steady_clock::now();
  // Far above the highest process id Linux hands out, so no running process can have it.
  EXPECT_EQ(GetProcessCpuUsage(0x7FFFFFF0u), -1);
  // Three waits of about 250 ms make 750; the bound of 700 leaves some room for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));

  uint32_t error = 0;
  const auto self = platform::OpenProcess(static_cast<uint32_t>(::getpid()), &error);
  // Stops here if the handle could not be opened, because the next line dereferences it.
  ASSERT_TRUE(self) << error;
  EXPECT_GT(GetProcessPrivateMemoryKb(*self), 0u);
}

}  // namespace

}  // namespace report
