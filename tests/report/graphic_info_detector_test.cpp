/*
 * Exercises graphics detection end to end: vendor normalisation, parsing of a DxDiag text report,
 * matching of its cards to the OpenGL vendor, and the time marks that decide whether a probe is
 * repeated. The detector tests describe a machine in JSON, run a GraphicInfoDetector on it and
 * read the outcome from GetFacts or the registry. OpenGL values are stored in a subkey per module
 * and card values in one named dxdiag.exe, both machine-wide, while the marks belong to the
 * current user. Cards can be matched only once the OpenGL vendor is known, and a detector's
 * destructor waits for its background work, so several tests end a detector's scope before they
 * look at the results.
 */
#include "report/graphic_info_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/pci_devices.h"
#include "support/temp_machine.h"

namespace report {

namespace {

using nlohmann::json;
using testing_support::TempMachine;

// The trailing backslash is part of the value, because the tests append a module name or
// "dxdiag.exe" directly to it.
const std::wstring kEnvKey = L"SOFTWARE\\Quorvel\\Tolvane\\Env\\GraphicInfo\\";
const std::wstring kDurationKey = L"SOFTWARE\\Quorvel\\Tolvane\\Duration";
constexpr const wchar_t* kInstaller = L"TolvaneInstaller.exe";
constexpr const wchar_t* kStore = L"TolvaneStore.exe";
constexpr uint64_t kDayMs = 86400000;

// The core version is a json value rather than a string so that a test can pass null for a driver
// without a core profile.
json Facts(const char* vendor, const char* renderer, const char* version = "4.6.0 NVIDIA 531.79",
           json core = "4.6") {
  return {
      {"user", "tester"},
      {"opengl",
       {{"vendor", vendor}, {"renderer", renderer}, {"version", version}, {"core_version", core}}}};
}

std::string Text(const std::wstring& key, const wchar_t* name) {
  const std::wstring value = base::RegReadString(base::HKEY_LOCAL_MACHINE, key, name, L"<none>");
  return std::string(value.begin(), value.end());
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The member machine_ is constructed before SetUp runs, so Init already works against the
// temporary machine. Tests that need other facts rewrite its JSON or put a second TempMachine on
// top.
class GraphicInfoDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { base::ProductPaths::Instance().Init(L"Tolvane"); }

  // The module name is part of the value name, so the installer and the store client age
  // independently. Tests move a mark into the past instead of waiting for days.
  void SetMark(const std::wstring& module, uint64_t ms) {
    base::RegWriteQword(base::HKEY_CURRENT_USER, kDurationKey, L"FetchOpenglInfo" + module, ms);
  }
  // The file name is MakeDxDiagLogName's result for the store program, "TolvaneStore_", followed
  // by "dxdiag.log".
  std::filesystem::path StoreLog() const {
    return machine_.root() /
           "drives/C/Users/tester/AppData/Local/Temp/Quorvel/Tolvane/TolvaneStore_dxdiag.log";
  }

  TempMachine machine_{Facts("NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2")};
};

// The leading blanks are deliberate: the parser keeps everything after the colon, and the registry
// values carry the blank on.
const std::vector<DxDiagCard> kTwoCards = {
    {" NVIDIA GeForce RTX 3060", " NVIDIA", " 31.0.15.3179", " 5/17/2023 5:00:00 PM"},
    {" Intel(R) UHD Graphics 770", " Intel Corporation", " 31.0.101.4255", " 3/1/2023"},
};

// Case matters in both directions: "Microsoft Corporation" holds a lower-case "ati" and still
// gives Microsoft, while the upper-case spelling of Intel's name ends up as AMD.
TEST(GraphicsVendorTest, Normalisation) {
  const struct {
    const char* vendor;
    const char* renderer;
    const char* normalised;
  } cases[] = {
      {"NVIDIA Corporation", "", "NVIDIA"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"Intel", "Intel(R) UHD Graphics", "Intel"},
      {"Microsoft Corporation", "GDI Generic", "Microsoft"},
      {"nvidia", "", "UNKNOWN"},         // the maker tests are exact-case
      {"INTEL CORPORATION", "", "AMD"},  // "CORPORATION" holds "ATI", tested before "Intel"
      {"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeGraphicsVendor(c.vendor, c.renderer), c.normalised) << c.vendor;
  }
}

TEST(DxDiagReportTest, DisplaySectionIsRead) {
  // Each line here pins a parsing rule. Cards count only between "Display Devices" and "Sound
  // Devices", a "Card name" line opens a new record, labels match in either case, and the value
  // starts after the first colon, so "Second: card" and the time of day survive. The date ends at
  // the comma, which drops ", 1234 bytes", and the carriage returns are stripped.
  std::istringstream report(
      "System Information\r\n"
      "        Card name: not a display section yet\r\n"
      "Display Devices\r\n"
      "     Manufacturer: before any card\r\n"
      "        Card name: NVIDIA GeForce RTX 3060\r\n"
      "     Manufacturer: NVIDIA\r\n"
      "   Driver Version: 31.0.15.3179\r\n"
      " Driver Date/Size: 5/17/2023 5:00:00 PM, 1234 bytes\r\n"
      "        Card name: Second: card\r\n"
      " driver date/size: 3/1/2023\r\n"
      "Sound Devices\r\n"
      "        Card name: after the section\r\n"
      " Driver Date/Size: x\r\n");
  const auto cards = ParseDxDiagReport(report);
  // Stops the test on a wrong count, since the subscripts below would otherwise read past the end
  // of the vector.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0], (DxDiagCard{" NVIDIA GeForce RTX 3060", " NVIDIA", " 31.0.15.3179",
                                  " 5/17/2023 5:00:00 PM"}));
  // The record is reused: a field the second card lacks keeps the first card's text.
  EXPECT_EQ(cards[1], (DxDiagCard{" Second: card", " NVIDIA", " 31.0.15.3179", " 3/1/2023"}));

  // Every ".exe" becomes an underscore, not just the last one, so "a.exe.exe" gives "a__". The
  // match is case-sensitive, which leaves the upper-case name untouched.
  EXPECT_EQ(MakeDxDiagLogName(L"TolvaneStore.exe"), "TolvaneStore_");
  EXPECT_EQ(MakeDxDiagLogName(L"TOLVANESTORE.EXE"), "TOLVANESTORE.EXE");
  EXPECT_EQ(MakeDxDiagLogName(L"a.exe.exe"), "a__");
}

// The card whose maker fits the OpenGL vendor supplies the driver version and the other one
// becomes the second adapter. With Intel rendering, card 1 gives " 31.0.101.4255" and card 0 is
// reported as second. If the vendor is known but has no card, no driver version is written.
TEST_F(GraphicInfoDetectorTest, CardsMatchTheOpenGlVendor) {
  const struct {
    const char* what;
    const char* vendor;
    const char* renderer;
    std::vector<DxDiagCard> cards;
    const char* driver_version;
    const char* second_vendor;
    int count;
  } cases[] = {
      {"OpenGL renders on the NVIDIA card", "NVIDIA Corporation", "NVIDIA GeForce RTX 3060",
       kTwoCards, " 31.0.15.3179", " Intel Corporation", 2},
      {"OpenGL renders on the Intel card", "Intel", "Intel(R) UHD Graphics 770", kTwoCards,
       " 31.0.101.4255", " NVIDIA", 2},
      {"no card of the OpenGL vendor: the second adapter is card 0", "Qualcomm", "Adreno",
       kTwoCards, "<none>", " NVIDIA", 2},
      {"one card", "NVIDIA Corporation", "RTX", {kTwoCards[0]}, " 31.0.15.3179", "<none>", 1},
  };
  for (const auto& c : cases) {
    // A new machine for each case keeps registry values of the previous case from satisfying the
    // checks.
    TempMachine machine(Facts(c.vendor, c.renderer));
    GraphicInfoDetector detector(kInstaller);
    // Must come before the cards are applied, because it supplies the vendor they are compared
    // with.
    detector.ProbeOpenglContext();
    detector.ApplyDxDiagCards(c.cards);
    EXPECT_EQ(Text(kEnvKey + L"dxdiag.exe", L"OpenglDriverVersion"), c.driver_version) << c.what;
    EXPECT_EQ(Text(kEnvKey + L"dxdiag.exe", L"SecondGCVendor"), c.second_vendor) << c.what;
    EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kEnvKey + L"dxdiag.exe",
                                 L"GraphicCardCount", 0),
              static_cast<uint64_t>(c.count))
        << c.what;
    EXPECT_EQ(detector.GetFacts().card_count, c.count) << c.what;
    detector.ApplyDxDiagCards({kTwoCards[1], kTwoCards[0]});  // matched once per process
    EXPECT_EQ(Text(kEnvKey + L"dxdiag.exe", L"OpenglDriverVersion"), c.driver_version) << c.what;
  }
  // "Mesa/X.org" normalises to UNKNOWN. That differs from the Qualcomm case, where the vendor is
  // recognised and the count is still written although neither card fits.
  TempMachine machine(Facts("Mesa/X.org", "llvmpipe"));
  GraphicInfoDetector detector(kInstaller);
  detector.ProbeOpenglContext();
  detector.ApplyDxDiagCards(kTwoCards);
  EXPECT_FALSE(base::RegHasQwordValue(kEnvKey + L"dxdiag.exe", L"GraphicCardCount"))
      << "cards no keyword ties to the OpenGL vendor are discarded";
}

TEST_F(GraphicInfoDetectorTest, WeeklyProbeOfTheOpenGlContext) {
  {
    GraphicInfoDetector first(kInstaller);
    first.FetchOpenglInfo();
    const auto facts = first.GetFacts();
    EXPECT_TRUE(facts.fetched);
    EXPECT_EQ(facts.opengl_version, "4.6.0");  // cut before its first blank
    EXPECT_EQ(facts.vendor, "NVIDIA");
    // No adapter report has been read at this point, so the count is the default of one and the
    // second adapter's fields are empty.
    EXPECT_EQ(facts.card_count, 1);
    EXPECT_EQ(facts.second_renderer, "");
  }
  const std::wstring key = kEnvKey + kInstaller;
  EXPECT_EQ(Text(key, L"OpenglRenderer"), "NVIDIA GeForce RTX 3060/PCIe/SSE2");
  // The core version "4.6" is split at the dot and stored as two numbers.
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, L"OpenglMajorVersion", 0), 4u);
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, L"OpenglMinorVersion", 0), 6u);
  const uint64_t mark = base::RegReadQword(base::HKEY_CURRENT_USER, kDurationKey,
                                           L"FetchOpenglInfoTolvaneInstaller.exe", 0);
  // Shows that the mark was written within the last minute. Adding to the mark avoids an unsigned
  // subtraction that would wrap if the mark were later than the clock reading; a missing mark
  // reads as 0 and fails.
  EXPECT_GT(mark + 60000, NowMs());

  // The driver is replaced: a mark of 6 days keeps the stored values, one of 8 days probes again.
  machine_.WriteMachineJson(Facts("Intel", "Intel(R) Arc(TM) A770", "4.1 Build 31", json()));
  SetMark(kInstaller, NowMs() - 6 * kDayMs);
  {
    // A new object is needed because the stored values are loaded on construction. The old
    // renderer shows that the changed machine was not looked at.
    GraphicInfoDetector fresh(kInstaller);
    fresh.FetchOpenglInfo();
    EXPECT_EQ(fresh.GetFacts().opengl_renderer, "NVIDIA GeForce RTX 3060/PCIe/SSE2");
  }
  SetMark(kInstaller, NowMs() - 8 * kDayMs);
  {
    GraphicInfoDetector stale(kInstaller);
    stale.FetchOpenglInfoAndWait();
    const auto facts = stale.GetFacts();
    EXPECT_EQ(facts.opengl_renderer, "Intel(R) Arc(TM) A770");
    EXPECT_EQ(facts.opengl_version, "4.1");
    EXPECT_EQ(facts.opengl_major, 4);  // no core profile now: the stored numbers stay
    EXPECT_EQ(facts.opengl_minor, 6);
  }

  // A machine without OpenGL is probed, changes nothing, and is marked all the same.
  machine_.WriteMachineJson(json{{"user", "tester"}, {"opengl", nullptr}});
  // A mark of 0 lies far more than a week back and so forces a probe. It also lets the last check
  // tell a newly written mark from the old one.
  SetMark(kInstaller, 0);
  GraphicInfoDetector none(kInstaller);
  none.FetchOpenglInfo();
  EXPECT_EQ(none.GetFacts().opengl_renderer, "Intel(R) Arc(TM) A770");
  EXPECT_GT(base::RegReadQword(base::HKEY_CURRENT_USER, kDurationKey,
                               L"FetchOpenglInfoTolvaneInstaller.exe", 0),
            0u);
}

// A stored 0 is raised to 1, so the facts report at least one card; larger counts pass through
// unchanged.
TEST_F(GraphicInfoDetectorTest, StoredCardCount) {
  const struct {
    uint64_t stored;
    int loaded;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}};
  for (const auto& c : cases) {
    // Written before the detector is built, since the constructor is what reads the count.
    base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kEnvKey + L"dxdiag.exe", L"GraphicCardCount",
                        c.stored);
    EXPECT_EQ(GraphicInfoDetector(kInstaller).GetFacts().card_count, c.loaded) << c.stored;
  }
}

TEST_F(GraphicInfoDetectorTest, TheInstallerNeverProbesAdapters) {
  // No mark exists yet, so this call takes the stale path, and the second detector takes the fresh
  // one. Neither may lead the installer to write card values or a report.
  GraphicInfoDetector stale(kInstaller);
  stale.FetchOpenglInfo();
  SetMark(kInstaller, NowMs());
  GraphicInfoDetector fresh(kInstaller);
  fresh.FetchOpenglInfo();
  EXPECT_FALSE(base::RegHasQwordValue(kEnvKey + L"dxdiag.exe", L"GraphicCardCount"));
  EXPECT_FALSE(std::filesystem::exists(StoreLog().parent_path() / "TolvaneInstaller_dxdiag.log"));
}

TEST_F(GraphicInfoDetectorTest, StoreClientProbesAdaptersAfterAStaleProbe) {
  json facts = Facts("NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2");
  // The adapter that does not draw OpenGL is listed first. Choosing the second adapter by position
  // alone would therefore name the wrong one.
  facts["display_adapters"] = {
      {{"slot", "0000:00:02.0"}, {"vendor_id", 0x8086}, {"device_id", 0x4680}},
      {{"slot", "0000:01:00.0"}, {"vendor_id", 0x10DE}, {"device_id", 0x2504}}};
  machine_.WriteMachineJson(facts);
  {
    GraphicInfoDetector store(kStore);
    store.FetchOpenglInfo();
  }  // waits for the adapter probe
  ASSERT_TRUE(std::filesystem::exists(StoreLog()));
  const std::wstring key = kEnvKey + L"dxdiag.exe";
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, L"GraphicCardCount", 0), 2u);
  // The leading blank shows the route of the data: the adapters are written out as a report and
  // parsed back, which keeps the blank after the colon.
  EXPECT_EQ(Text(key, L"SecondGCVendor"), " " + platform::PciVendorName(0x8086));
  EXPECT_EQ(Text(key, L"SecondGCRenderer"), " " + platform::PciDeviceName(0x8086, 0x4680));
  // Only the presence of a version is checked; it is written when a card was matched to the OpenGL
  // vendor.
  EXPECT_NE(Text(key, L"OpenglDriverVersion"), "<none>");
}

TEST_F(GraphicInfoDetectorTest, CardsThatArriveEarlyWaitForTheOpenGlProbe) {
  GraphicInfoDetector detector(kStore);
  // HandCards may run before the vendor is known. The cards are then held back without touching
  // the registry, and ProbeOpenglContext applies them as soon as it has the vendor.
  detector.HandCards(kTwoCards);
  EXPECT_FALSE(base::RegHasQwordValue(kEnvKey + L"dxdiag.exe", L"GraphicCardCount"));
  detector.ProbeOpenglContext();
  EXPECT_EQ(detector.GetFacts().second_vendor, " Intel Corporation");
  EXPECT_EQ(
      base::RegReadQword(base::HKEY_LOCAL_MACHINE, kEnvKey + L"dxdiag.exe", L"GraphicCardCount", 0),
      2u);
}

TEST_F(GraphicInfoDetectorTest, DelayedAdapterProbeEndsWhenTheDetectorGoes) {
  // The temporary is destroyed at the end of this statement, which waits for its adapter probe.
  // The mark, the card values and the log are all in place before the next lines remove the last
  // two.
  GraphicInfoDetector(kStore).FetchOpenglInfo();  // stores a renderer and an adapter count
  base::RegDeleteTreeRecursive(base::HKEY_LOCAL_MACHINE, kEnvKey + L"dxdiag.exe");
  // With the old log gone, a log found at the end could only come from a second run.
  std::filesystem::remove(StoreLog());
  const auto start = std::chrono::steady_clock::now();
  {
    // Fresh mark, renderer known, no second adapter and no stored count: the delayed probe.
    GraphicInfoDetector store(kStore);
    store.FetchOpenglInfo();
    // Gives the background work time to start waiting, so that the destructor meets a delay in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The destructor has to cut the delay short instead of sitting it out; the limit covers the
  // sleep above as well.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(std::filesystem::exists(StoreLog())) << "the report writer never ran";
}

TEST_F(GraphicInfoDetectorTest, ReportOfThisMachine) {
  TempMachine machine;
  // Repeated because SetUp ran it while the fixture's own machine was in place.
  base::ProductPaths::Instance().Init(L"Tolvane");
  const auto cards = RunDxDiag(kStore);
  // The expected number is taken from the adapters found at run time, so the test does not depend
  // on particular hardware.
  const size_t pci = platform::DisplayAdapters().size();
  // Without a PCI display device, the software renderer that draws OpenGL is the one adapter.
  EXPECT_EQ(cards.size(), pci > 0 ? pci : 1u);
  for (const auto& card : cards) {
    EXPECT_FALSE(card.card_name.empty());
    EXPECT_FALSE(card.manufacturer.empty());
  }
}

}  // namespace

}  // namespace report
