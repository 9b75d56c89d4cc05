// The machine probes of the layer: machine.json wins where it gives a fact, and the real sources
// of this machine answer consistently with what the system says elsewhere.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/bounded_process.h"
#include "platform/executable_section.h"
#include "platform/locale.h"
#include "platform/memory.h"
#include "platform/network_adapters.h"
#include "platform/opengl_context.h"
#include "platform/pci_devices.h"
#include "platform/power.h"
#include "platform/processor.h"
#include "platform/storage_devices.h"
#include "platform/trusted_files.h"
#include "support/temp_machine.h"

namespace {

using nlohmann::json;
using testing_support::TempMachine;
using testing_support::WriteFile;

// Gives the value of the first line that begins with the key, or an empty string when no line
// does. The value starts two characters after the colon, past the blank: "vendor_id :
// GenuineIntel" gives "GenuineIntel".
std::string FirstCpuinfoValue(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    const auto colon = line.find(':');
    return colon == std::string::npos ? "" : line.substr(colon + 2);
  }
  return "";
}

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // For an empty string find_first_not_of gives npos, which substr would reject by throwing.
  // Taking the smaller of that and the size yields an empty string instead.
  return s.substr(std::min(s.size(), s.find_first_not_of(' ')));
}

TEST(MachineProbesTest, MachineJsonGivesTheFacts) {
  TempMachine machine(json{
      {"processor",
       {{"vendor_id", "GenuineIntel"},
        {"brand", "  Intel(R) Core(TM) i7-9700"},
        {"vmx", true},
        {"svm", false},
        {"architecture", 12}}},
      {"memory", {{"installed_kib", 16777216}, {"total_bytes", 17000000000}}},
      {"power", {{"ac_line_status", 0}, {"battery_flag", 1}}},
      {"locale", "ja-JP"},
      {"disks", {{{"model", "Disk A"}, {"serial", "S1"}, {"firmware", "F1"}}}},
      {"opengl", nullptr},
      {"display_adapters",
       {{{"slot", "0000:01:00.0"},
         {"vendor_id", 0x10DE},
         {"device_id", 0x2504},
         {"revision", 161}}}},
  });
  EXPECT_EQ(platform::ProcessorVendorId(), "GenuineIntel");
  EXPECT_EQ(platform::ProcessorBrand(), "  Intel(R) Core(TM) i7-9700");  // leading blanks kept
  EXPECT_TRUE(platform::ProcessorHasVmx());
  EXPECT_FALSE(platform::ProcessorHasSvm());
  // The 12 in machine.json stands for ARM64, and it wins whatever processor runs the test.
  EXPECT_EQ(platform::NativeProcessorArchitecture(), platform::PROCESSOR_ARCHITECTURE_ARM64);

  uint64_t kib = 0;
  ASSERT_TRUE(platform::GetPhysicallyInstalledSystemMemory(&kib));
  EXPECT_EQ(kib, 16777216u);
  // machine.json gives a total but no available figure, so the available one must stay 0.
  platform::MemoryStatus memory;
  ASSERT_TRUE(platform::GlobalMemoryStatusEx(&memory));
  EXPECT_EQ(memory.total_phys, 17000000000u);
  EXPECT_EQ(memory.avail_phys, 0u);  // never mixed with this machine's figure

  platform::SystemPowerStatus power;
  ASSERT_TRUE(platform::GetSystemPowerStatus(&power));
  EXPECT_EQ(power.ac_line_status, 0);
  EXPECT_EQ(power.battery_flag, 1);

  // The tag "ja-JP" is split at its hyphen into language and country.
  EXPECT_EQ(platform::GetUserLocale().language, "ja");
  EXPECT_EQ(platform::GetUserLocale().country, "JP");

  const auto disk = platform::QueryStorageDeviceDescriptor(0);
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->product_id, "Disk A");
  EXPECT_EQ(disk->serial_number, "S1");
  EXPECT_EQ(disk->product_revision, "F1");
  // The device number is the position in the disks list, so with one disk listed number 1 has no
  // answer.
  EXPECT_FALSE(platform::QueryStorageDeviceDescriptor(1).has_value());

  // A null in machine.json is an answer in itself, that there is no OpenGL context. It is not
  // treated as a missing entry that sends the probe to the real machine.
  EXPECT_FALSE(platform::ProbeOpenGlContext(std::chrono::seconds(5)).has_value());

  const auto adapters = platform::DisplayAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  // Numbers become upper-case hex of fixed width: revision 161 is A1. The entry names no
  // subsystem, so that part is filled with eight zeros.
  EXPECT_EQ(platform::HardwareId(adapters[0]), "PCI\\VEN_10DE&DEV_2504&SUBSYS_00000000&REV_A1");
}

TEST(MachineProbesTest, AbsentAnswersOfMachineJson) {
  // Three ways to say that a fact is absent: null for one figure, false for a whole group, and the
  // "C" locale, which names no language.
  TempMachine machine(
      json{{"memory", {{"installed_kib", nullptr}}}, {"power", false}, {"locale", "C"}});
  // The 7 is a marker: a failed call must leave the caller's variable untouched.
  uint64_t kib = 7;
  EXPECT_FALSE(platform::GetPhysicallyInstalledSystemMemory(&kib));
  EXPECT_EQ(kib, 7u);
  platform::SystemPowerStatus power;
  EXPECT_FALSE(platform::GetSystemPowerStatus(&power));
  // Even a failed call leaves the structure saying that the line state is unknown, which differs
  // from the 0 and 1 of a known state.
  EXPECT_EQ(power.ac_line_status, platform::AC_LINE_UNKNOWN);
  EXPECT_TRUE(platform::GetUserLocale().language.empty());
}

TEST(MachineProbesTest, ProcessorAnswersAsTheKernelSays) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "CPUID is read on x86-64 only";
#endif
  TempMachine machine;
  EXPECT_EQ(platform::ProcessorVendorId(), FirstCpuinfoValue("vendor_id"));
  // The two sources may pad the brand differently, so blanks at both ends are removed before the
  // comparison. ProcessorBrand itself keeps them, as the first test shows.
  EXPECT_EQ(Trim(platform::ProcessorBrand()), Trim(FirstCpuinfoValue("model name")));
  EXPECT_EQ(platform::NativeProcessorArchitecture(), platform::PROCESSOR_ARCHITECTURE_AMD64);
  // The added blanks let the search match a whole word even when the flag stands first or last in
  // the list.
  const std::string flags = " " + FirstCpuinfoValue("flags") + " ";
  EXPECT_EQ(platform::HypervisorPresent(), flags.find(" hypervisor ") != std::string::npos);
}

TEST(MachineProbesTest, MemoryAnswersAsTheSystemSays) {
  TempMachine machine;
  // Pages times page size is the memory the kernel manages, which the probe must report exactly.
  const uint64_t managed = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                           static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  platform::MemoryStatus status;
  ASSERT_TRUE(platform::GlobalMemoryStatusEx(&status));
  EXPECT_EQ(status.total_phys, managed);
  EXPECT_GT(status.avail_phys, 0u);
  // The available figure changes from moment to moment, so it is held only between zero and the
  // total.
  EXPECT_LE(status.avail_phys, status.total_phys);

  uint64_t kib = 0;
  // Some systems give no installed size. The checks above have already run by then, and only the
  // rest is skipped.
  if (!platform::GetPhysicallyInstalledSystemMemory(&kib)) {
    GTEST_SKIP() << "the kernel lists no memory blocks here";
  }
  // Installed memory holds what the kernel manages plus what firmware and the kernel reserved.
  EXPECT_GE(kib * 1024, managed);
  // The upper bound leaves a quarter plus 1 GiB for reserved memory: with 16 GiB managed, the
  // installed size must be below 16 + 4 + 1 = 21 GiB.
  EXPECT_LT(kib * 1024, managed + managed / 4 + (1ULL << 30));
}

TEST(MachineProbesTest, PowerSuppliesGiveTheLineAndTheBattery) {
  TempMachine machine;
  // One power supply as the kernel lays it out: a folder with this name, holding one small text
  // file for each key of the map.
  struct Supply {
    const char* name;
    std::map<std::string, std::string> files;
  };
  // The flags are bits. 80 percent and charging gives 1 | 8 = 9, 20 percent gives 2, and 3 percent
  // gives 2 | 4 = 6, low and critical together. 128 means that the system has no battery, which
  // also covers a battery marked as not present and one whose scope is a device.
  const struct {
    const char* what;
    std::vector<Supply> supplies;
    // 1 is mains power and 0 is battery power. Without a Mains entry the answer comes from the
    // battery: the last case gives 0 because its battery is discharging, while the cases without a
    // system battery give 1.
    uint8_t ac;
    uint8_t battery_flag;
  } cases[] = {
      {"a desktop lists no supply", {}, 1, 128},
      {"a laptop on mains, charging",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "80"}}}},
       1,
       1 | 8},
      {"a laptop on its battery, low",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"}}}},
       0,
       2},
      {"a mouse's battery is not the system's",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "50"}}}},
       1,
       128},
      {"an absent battery", {{"BAT1", {{"type", "Battery"}, {"present", "0"}}}}, 1, 128},
      {"a battery without a mains supply, discharging",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "3"}}}},
       0,
       2 | 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered folder for each case keeps the supplies of one case out of the next.
    const auto folder = machine.scratch() / ("supplies" + std::to_string(n++));
    // The desktop case writes no files, so without this its folder would not exist and the case
    // would test a missing folder instead of an empty one.
    std::filesystem::create_directories(folder);
    for (const auto& supply : c.supplies) {
      // Kernel files end in a newline, so the reader has to cope with one after each value.
      for (const auto& [file, text] : supply.files)
        WriteFile(folder / supply.name / file, text + "\n");
    }
    const platform::SystemPowerStatus status = platform::PowerStatusFromSupplies(folder);
    EXPECT_EQ(status.ac_line_status, c.ac) << c.what;
    EXPECT_EQ(status.battery_flag, c.battery_flag) << c.what;
  }
}

TEST(MachineProbesTest, AdaptersAreTheKernelsInterfaces) {
  TempMachine machine;
  const auto adapters = platform::GetAdaptersInfo();
  EXPECT_LE(adapters.size(), 16u);
  std::set<std::string> names;
  for (const auto& a : adapters) {
    names.insert(a.name);
    // The kernel prints the address in lower-case hex with colons, and the bytes below are
    // formatted the same way so that the two texts can be compared.
    std::ifstream in("/sys/class/net/" + a.name + "/address");
    std::string address;
    in >> address;
    // Six pairs of digits, five colons and the closing null make 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a.address[0], a.address[1],
                  a.address[2], a.address[3], a.address[4], a.address[5]);
    EXPECT_EQ(address, text) << a.name;
    // The value is dereferenced next, so a missing one has to end the test here.
    ASSERT_TRUE(a.pnp_instance_id.has_value());
    // regex_match covers the whole text, so a bus name with nothing after its backslash fails too.
    EXPECT_TRUE(std::regex_match(*a.pnp_instance_id, std::regex(R"((PCI|USB|ROOT)\\.+)")))
        << *a.pnp_instance_id;
  }
  // The loopback interface is no adapter and must be left out, though the kernel lists it beside
  // the others.
  EXPECT_EQ(names.count("lo"), 0u);
}

TEST(MachineProbesTest, AdaptersFromMachineJson) {
  // Addresses may be written with hyphens or with colons. The entry whose address cannot be read
  // is dropped, so wlan0 moves up to index 1.
  TempMachine machine(json{{"network_adapters",
                            {{{"name", "eth9"},
                              {"mac", "1A-2B-3C-4D-5E-6F"},
                              {"type", 6},
                              {"media_sub_type", 1},
                              {"pnp_instance_id", "PCI\\VEN_8086"}},
                             {{"name", "bad"}, {"mac", "not a mac"}},
                             {{"name", "wlan0"}, {"mac", "00:11:22:33:44:55"}, {"type", 71}}}}});
  const auto adapters = platform::GetAdaptersInfo();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].address, (std::array<uint8_t, 6>{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}));
  EXPECT_EQ(adapters[0].media_sub_type, 1u);
  EXPECT_EQ(adapters[1].name, "wlan0");
  // A media_sub_type that is not given stays empty, so callers can tell it from a value of 0.
  EXPECT_FALSE(adapters[1].media_sub_type.has_value());
}

TEST(MachineProbesTest, DisplayAdaptersAreThePciDisplayDevices) {
  TempMachine machine;
  size_t expected = 0;
  std::error_code ec;
  // With an error code the iterator does not throw when the folder is missing. The loop then runs
  // zero times, and the probe is expected to find no adapters.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) {
    std::ifstream in(entry.path() / "class");
    std::string code;
    in >> code;
    // PCI class codes beginning with 03 are display controllers: 0x030000 counts, and a sound
    // device at 0x040300 does not.
    if (code.rfind("0x03", 0) == 0) ++expected;
  }
  const auto adapters = platform::DisplayAdapters();
  EXPECT_EQ(adapters.size(), expected);
  for (const auto& a : adapters) {
    EXPECT_TRUE(std::regex_match(
        platform::HardwareId(a),
        std::regex(R"(PCI\\VEN_[0-9A-F]{4}&DEV_[0-9A-F]{4}&SUBSYS_[0-9A-F]{8}&REV_[0-9A-F]{2})")));
  }
  // The names are checked only where the system's PCI name list is installed. The identifiers
  // above do not depend on it.
  if (std::filesystem::exists("/usr/share/misc/pci.ids")) {
    EXPECT_EQ(platform::PciVendorName(0x10DE), "NVIDIA Corporation");
    EXPECT_FALSE(platform::PciDeviceName(0x8086, 0x1237).empty());
  }
}

TEST(MachineProbesTest, OpenGlContextFromMesa) {
  TempMachine machine;
  const auto facts = platform::ProbeOpenGlContext(std::chrono::seconds(20));
  // The checks below dereference the result, so the test must stop here without one.
  ASSERT_TRUE(facts.has_value()) << "no OpenGL context: is Mesa's EGL installed?";
  EXPECT_FALSE(facts->vendor.empty());
  EXPECT_FALSE(facts->renderer.empty());
  // Drivers add their own text after the number, so only the leading "major.minor" is required.
  EXPECT_TRUE(std::regex_search(facts->version, std::regex(R"(^\d+\.\d+)"))) << facts->version;
  // A driver may offer no core profile. Where it does, the version must be one that exists with a
  // core profile: 3.2, 3.3 or 4.0 to 4.6.
  if (facts->core_version) {
    const auto [major, minor] = *facts->core_version;
    EXPECT_TRUE((major == 4 && minor >= 0 && minor <= 6) ||
                (major == 3 && (minor == 2 || minor == 3)))
        << major << "." << minor;
  }
}

TEST(MachineProbesTest, OpenGlProbeAnswerParsing) {
  const auto full = platform::ParseOpenGlProbeAnswer(
      R"({"vendor":"V","renderer":"R","version":"4.1 X","core_major":4,"core_minor":1})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->core_version, std::make_pair(4, 1));
  // An answer without the core numbers is still valid and leaves core_version empty, whereas text
  // that is not JSON gives no facts at all.
  const auto legacy =
      platform::ParseOpenGlProbeAnswer(R"({"vendor":"V","renderer":"R","version":"2.1"})");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE(legacy->core_version.has_value());
  EXPECT_FALSE(platform::ParseOpenGlProbeAnswer("garbage").has_value());
}

TEST(BoundedProcessTest, RunsByAbsolutePathAndKillsAtTheTimeOut) {
  TempMachine machine;
  platform::BoundedRunOptions capture;
  capture.capture_output = true;
  capture.timeout = std::chrono::seconds(10);
  const auto echo = platform::RunBoundedProcess("/bin/echo", {"a b", "$HOME"}, capture);
  EXPECT_TRUE(echo.started);
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.output, "a b $HOME\n");  // an argument vector: nothing expands

  // A program that ran and failed is a result with its own exit code. It differs from one that
  // never started, which the end of this test covers.
  EXPECT_EQ(platform::RunBoundedProcess("/bin/false", {}, {}).exit_code, 1);

  platform::BoundedRunOptions brief;
  brief.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const auto hung = platform::RunBoundedProcess("/bin/sleep", {"30"}, brief);
  EXPECT_TRUE(hung.timed_out);
  // The child would sleep for 30 seconds. Returning in under 10 shows that the call did not wait
  // for it, and leaves a busy machine ample room beyond the 200 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  const auto missing = platform::RunBoundedProcess(machine.scratch() / "none", {}, {});
  EXPECT_FALSE(missing.started);
  // The start errors are Win32 codes: 2 for a file that is not found, 3 for a path that is not
  // found.
  EXPECT_EQ(missing.start_error, 2u);
  // There is an echo on most systems' search path, yet a relative name is refused and not looked
  // up there.
  const auto relative = platform::RunBoundedProcess("echo", {}, {});
  EXPECT_FALSE(relative.started);
  EXPECT_EQ(relative.start_error, 3u);
}

TEST(TrustedFilesTest, OnlyFilesNoOtherAccountCanChange) {
  TempMachine machine;
  const auto good = machine.scratch() / "good";
  WriteFile(good, "x");
  // The mode is set explicitly so that the umask of whoever runs the tests cannot change the
  // outcome.
  std::filesystem::permissions(good, std::filesystem::perms(0755));
  EXPECT_TRUE(platform::IsTrustedRegularFile(good));

  const auto shared = machine.scratch() / "group-writable";
  WriteFile(shared, "x");
  // 0775 differs from the accepted 0755 only in the group's write bit, so that bit alone causes
  // the refusal.
  std::filesystem::permissions(shared, std::filesystem::perms(0775));
  EXPECT_FALSE(platform::IsTrustedRegularFile(shared));

  const auto link = machine.scratch() / "link";
  // The target is the file accepted above, so the refusal is due to the link itself.
  std::filesystem::create_symlink(good, link);
  EXPECT_FALSE(platform::IsTrustedRegularFile(link));
  EXPECT_FALSE(platform::IsTrustedRegularFile(machine.scratch()));
  // A relative name depends on the current folder and is refused even though a file of that name
  // was accepted by its full path.
  EXPECT_FALSE(platform::IsTrustedRegularFile("good"));
  // A helper is asked for by its plain name, so one that climbs out of the helper folder gets no
  // answer.
  EXPECT_FALSE(platform::HelperProgram("../bin/sh").has_value());
  EXPECT_TRUE(platform::HelperProgram(platform::kOpenGlProbeProgram).has_value());
}

TEST(ExecutableSectionTest, SharedWhileOpenAndZeroAgainAfterTheLastClose) {
  TempMachine machine;
  {
    // Two handles on one name share the same bytes, which start as zero: the 42 written through
    // the first is read through the second.
    auto first = platform::ExecutableSection::Open("Test", 32);
    auto second = platform::ExecutableSection::Open("Test", 32);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data()[5], 0);
    first->data()[5] = 42;
    EXPECT_EQ(second->data()[5], 42);

    ASSERT_TRUE(first->TryLockFor(std::chrono::milliseconds(0)));
    // Both handles are used on one thread here, so the lock belongs to the handle and not to the
    // thread.
    EXPECT_FALSE(second->TryLockFor(std::chrono::milliseconds(50)));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      first.reset();  // closing gives the lock back
    });
    // The wait begins while the first handle still holds the lock and must end once the other
    // thread closes it, long before the 10 seconds are up.
    EXPECT_TRUE(second->TryLockFor(std::chrono::seconds(10)));
    // The thread uses first by reference, so it has to end before this block does.
    release.join();
    // The second handle is still open, so closing the first must not clear the data.
    EXPECT_EQ(second->data()[5], 42);
  }
  // Both handles closed with the block above, so this one starts a new section with its bytes at
  // zero.
  auto later = platform::ExecutableSection::Open("Test", 32);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data()[5], 0);
  // The name must be a plain one, without path parts, and the size is limited: 32 is accepted
  // above and 8192 is refused.
  EXPECT_FALSE(platform::ExecutableSection::Open("../x", 32));
  EXPECT_FALSE(platform::ExecutableSection::Open("Big", 8192));
}

}  // namespace
