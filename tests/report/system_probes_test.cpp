/*
 * Checks what the report's probes say about processor, system version, baseboard and memory. Most
 * tests build a TempMachine from JSON, call one probe and compare its answer, so the machine has
 * to be declared before the call it should shape. The virtualisation rules take plain arguments
 * and need no machine. The hypervisor answer is kept for the whole process, so its test compares
 * one call with the next instead of expecting a fixed value.
 */
#include "report/system_probes.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"

namespace report {

namespace {

using nlohmann::json;
using testing_support::TempMachine;

TEST(SystemProbesTest, ProcessorVendorAndBrand) {
  const struct {
    const char* vendor_id;
    CpuVendor vendor;
    const char* name;
  } cases[] = {
      {"GenuineIntel", kCpuVendorIntel, "Intel"},
      {"AuthenticAMD", kCpuVendorAmd, "AMD"},
      {"HygonGenuine", kCpuVendorOther, "Other"},
      {"", kCpuVendorUnknown, "Unknown"},  // no leaf above 0
  };
  for (const auto& c : cases) {
    TempMachine machine(json{{"processor", {{"vendor_id", c.vendor_id}, {"brand", " Brand X"}}}});
    // Both outputs start with values of their own. The row without a vendor expects Unknown, so
    // GetCpuInfo has to overwrite Other even then.
    CpuVendor vendor = kCpuVendorOther;
    std::string brand = "kept";
    GetCpuInfo(&vendor, &brand);
    EXPECT_EQ(vendor, c.vendor) << c.vendor_id;
    EXPECT_STREQ(CpuVendorName(vendor), c.name);
    EXPECT_EQ(brand, " Brand X");
  }
  TempMachine machine(json{{"processor", {{"vendor_id", "GenuineIntel"}, {"brand", ""}}}});
  CpuVendor vendor;
  std::string brand = "kept";
  GetCpuInfo(&vendor, &brand);
  EXPECT_EQ(brand, "kept");  // an empty brand leaves the caller's text
}

TEST(SystemProbesTest, VirtualisationRules) {
  EXPECT_EQ(CpuVtSupportFor("GenuineIntel", true, false), 1);
  EXPECT_EQ(CpuVtSupportFor("GenuineIntel", false, true), 0);  // Intel asks VMX only
  EXPECT_EQ(CpuVtSupportFor("AuthenticAMD", false, true), 1);
  EXPECT_EQ(CpuVtSupportFor("AuthenticAMD", true, false), 0);
  EXPECT_EQ(CpuVtSupportFor("CentaurHauls", true, true), -1);

  // Both numbers have three states: 1 yes, 0 no, -1 unknown. Without a known hypervisor the
  // processor and the firmware decide together: {0, 1, false} gives 0 because the firmware has it
  // off, while {0, -1, true} stays unknown.
  const struct {
    int32_t hypervisor, support;
    bool firmware;
    int32_t enabled;
  } cases[] = {
      {1, -1, false, 1},  // a running hypervisor wins whatever the processor says
      {0, -1, true, -1}, {-1, 1, true, 1}, {0, 1, false, 0}, {0, 0, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VtEnabledFor(c.hypervisor, c.support, c.firmware), c.enabled)
        << c.hypervisor << " " << c.support << " " << c.firmware;
  }
}

TEST(SystemProbesTest, ArchitectureOsVersionAndBoard) {
  const struct {
    int architecture;
    const char* name;
  } architectures[] = {{0, "x86"}, {5, "ARM"},    {6, "IA64"},
                       {9, "x64"}, {12, "ARM64"}, {7, "Unknown"}};
  for (const auto& a : architectures) {
    TempMachine machine(json{{"processor", {{"architecture", a.architecture}}}});
    EXPECT_EQ(GetCpuArchitecture(), a.name);
  }
  {
    // 70001 needs more than 16 bits, and 70001 - 65536 = 4465.
    TempMachine machine(json{{"os_version", "10.0.70001"}});
    EXPECT_EQ(GetOsVersion(), "10.0.4465");  // the build keeps its low 16 bits
  }
  // Spaces and the trailing line break go, the dots stay.
  TempMachine machine(json{{"baseboard_vendor", "ASUSTeK COMPUTER INC.\r\n"}});
  EXPECT_EQ(GetBaseBoardVendor(), "ASUSTeKCOMPUTERINC.");
}

TEST(SystemProbesTest, PhysicalMemoryInGib) {
  constexpr uint64_t kGiB = 1ULL << 30;
  // The two sources round differently: 16 GiB and 1000 KiB installed gives 16, while 15.9 GiB of
  // managed memory gives 16 and one byte over 1 GiB gives 2.
  const struct {
    const char* what;
    json memory;
    int32_t gib;
  } cases[] = {
      {"installed memory, truncated", {{"installed_kib", 16 * 1048576 + 1000}}, 16},
      {"installed unknown: the managed memory rounded up",
       {{"installed_kib", nullptr}, {"total_bytes", 16 * kGiB - kGiB / 10}},
       16},
      {"installed below 1 GiB counts as unknown",
       {{"installed_kib", 1000}, {"total_bytes", kGiB + 1}},
       2},
  };
  for (const auto& c : cases) {
    TempMachine machine(json{{"memory", c.memory}});
    EXPECT_EQ(GetPhysicalMemoryGib(), c.gib) << c.what;
  }
}

TEST(SystemProbesTest, RealProcessorAnswersOnce) {
  TempMachine machine;
  const int32_t support = GetCpuVtSupport();
  EXPECT_TRUE(support == -1 || support == 0 || support == 1);
  EXPECT_EQ(GetCpuVtSupport(), support);
  DetectHypervisor();
  const int32_t state = HypervisorState();
  {
    // Asked once per process: a later change of the machine is not seen.
    TempMachine other(json{{"hypervisor_present", state != 1}});
    // The second machine states the opposite of the first answer, so asking again would change the
    // state.
    DetectHypervisor();
    EXPECT_EQ(HypervisorState(), state);
  }
  EXPECT_GT(GetPhysicalMemoryGib(), 0);
}

}  // namespace

}  // namespace report
