/*
 * Checks the getters that produce report parameters at the moment they are called. Tests set up a
 * machine through JSON facts, registry values or a live X server and compare the strings the
 * getters return, either through the whole map that InitVolatileParams fills or by direct calls.
 * Several cases pin which source wins: a stored DPI over the measured one, the X server over the
 * JSON screen, and the desktop's scaling over the server's density. The last two tests cover the
 * processor feature number, first with made-up register bits and then against the kernel's flags.
 */
#include "report/param_getters.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "platform/processor.h"
#include "support/temp_machine.h"

// Xlib last: it defines macros such as None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace param {

namespace {

using nlohmann::json;
using testing_support::TempMachine;

const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";
// The product name appears twice because the store client's key is a subkey of the product key;
// both hold a value called "Version".
const std::wstring kStoreKey = L"SOFTWARE\\Quorvel\\Tolvane\\Tolvane";

// Calls every getter anew each time, so a test can change the registry and see the effect in its
// next call.
std::map<std::string, std::string> Evaluate() {
  ParamGetterMap getters;
  InitVolatileParams(getters);
  std::map<std::string, std::string> values;
  for (const auto& [name, getter] : getters) values[name] = getter();
  return values;
}

// Top-level keys are replaced whole, not merged: a "screen" given here drops every field of a
// default screen that it does not repeat.
json Facts(json extra) {
  json facts = TempMachine::DefaultFacts();
  facts.update(extra);
  return facts;
}

// Holds no machine of its own, since each test builds one with the facts it needs.
class ParamGettersTest : public ::testing::Test {
 protected:
  ParamGettersTest() { base::ProductPaths::Instance().Init(L"Tolvane"); }
};

TEST_F(ParamGettersTest, AFreshMachineGivesTheDefaults) {
  // The available memory is 8123 times 2^20 bytes, which the getter reports as "8123MB". The ULL
  // suffix matters, as 16 << 30 does not fit a 32-bit int.
  TempMachine machine(
      Facts({{"memory", {{"total_bytes", 16ULL << 30}, {"available_bytes", 8123ULL << 20}}}}));
  const std::map<std::string, std::string> expected = {
      {"main_version", "1.0.0.0"},
      {"nuvo_version", "1.0.0.0"},
      {"applet_version", "1.0.0.0"},
      {"tolvane_version", "1.0.0.0"},
      {"image_version", "1.0.0.0"},
      {"client_type", ""},
      {"hyperv_enable", ""},
      {"vt_enable", ""},
      {"media_channel", "2000"},
      {"exp_id", "0"},
      {"dpi", "0.00"},  // no screen
      {"screen_inch", "-1"},
      {"resolution", "0x0"},
      {"imei", ""},
      {"login_openid", ""},
      {"login_type", ""},
      {"region", "CN"},
      {"memory_avail_phys", "8123MB"},
      {"graphics_type", ""},
      {"graphics_vendor", ""},
      {"opengl_version", ""},
      {"graphics_driver_version", ""},
      {"graphics_driver_publish_date", ""},
      {"graphics_card_count", "1"},
      {"second_graphics_type", ""},
      {"second_graphics_vendor", ""},
      {"second_graphics_driver_version", ""},
      {"second_graphics_driver_publish_date", ""},
      {"security_software_type", "0"},
      {"p36", ""},  // no device-identity library installed
      {"is_system_tray_mode", "-1"},
  };
  auto values = Evaluate();
  // 31 expected entries plus the two checked separately. The count comes first because the
  // subscripts below would add a missing name as an empty string and hide its absence.
  EXPECT_EQ(values.size(), 33u);
  values.erase("cpu_special_instruction");  // the processor's own, checked below
  // The first call starts the drive probe, which may have stored its answer (drive C is
  // solid-state) before the call reads the registry.
  EXPECT_TRUE(values["vdi_disc_type"] == "0" || values["vdi_disc_type"] == "1")
      << values["vdi_disc_type"];
  values.erase("vdi_disc_type");
  // Comparing whole maps also catches a getter that nobody listed here.
  EXPECT_EQ(values, expected);
}

// Graphics values come from the probe's registry caches, loaded when the process's probe is
// first used: this case is the first to use it in its process.
TEST_F(ParamGettersTest, StoredValuesAndScreenFactsOfTheMoment) {
  // The diagonal of 344 mm by 194 mm is about 394.9 mm, and divided by 25.4 that is 15.5 inches.
  // The scale is 120 / 96 = 1.25.
  TempMachine machine(Facts({{"screen",
                              {{"width", 1920},
                               {"height", 1080},
                               {"width_mm", 344},
                               {"height_mm", 194},
                               {"logical_dpi", 120}}}}));
  using base::HKEY_CURRENT_USER, base::HKEY_LOCAL_MACHINE;
  base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"3.1.0.2");
  base::RegWriteString(HKEY_CURRENT_USER, kStoreKey, L"Version", L"5.0.1");
  base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey + L"\\Image", L"Version", L"12.0");
  base::RegWriteQword(HKEY_CURRENT_USER, kProductKey, L"ClientType", 4);
  base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"HyperVState", 0);
  // Stored as an unsigned value with all bits set, yet reported as "-1", so the getter reads it as
  // signed.
  base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", static_cast<uint64_t>(-1));
  // The largest 32-bit unsigned number. It must come out in full, where a signed 32-bit conversion
  // would turn it into -1.
  base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 4294967295u);
  base::RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"ExperimentId", L"exp7");
  base::RegWriteQword(HKEY_CURRENT_USER, kStoreKey, L"is_system_tray_mode", 1);
  const std::wstring graphics = kProductKey + L"\\Env\\GraphicInfo\\";
  // OpenGL values are looked up under the running program's own name, here the test binary, while
  // the card values below sit in the shared dxdiag.exe subkey.
  base::RegWriteString(HKEY_LOCAL_MACHINE, graphics + base::GetCurrentModuleName(),
                       L"OpenglRenderer", L"GeForce RTX 3080/PCIe/SSE2");
  // Stored as the driver spells it and normalised on the way out, so the report says "NVIDIA".
  base::RegWriteString(HKEY_LOCAL_MACHINE, graphics + base::GetCurrentModuleName(), L"OpenglVendor",
                       L"NVIDIA Corporation");
  base::RegWriteString(HKEY_LOCAL_MACHINE, graphics + base::GetCurrentModuleName(),
                       L"OpenglVersion", L"4.6.0");
  base::RegWriteString(HKEY_LOCAL_MACHINE, graphics + L"dxdiag.exe", L"OpenglDriverVersion",
                       L"31.0.15.3623");
  base::RegWriteString(HKEY_LOCAL_MACHINE, graphics + L"dxdiag.exe", L"SecondGCRenderer",
                       L"Intel(R) UHD Graphics 630");
  base::RegWriteQword(HKEY_LOCAL_MACHINE, graphics + L"dxdiag.exe", L"GraphicCardCount", 2);

  auto values = Evaluate();
  const std::map<std::string, std::string> expected = {
      {"main_version", "3.1.0.2"},
      {"tolvane_version", "5.0.1"},
      {"image_version", "12.0"},
      {"nuvo_version", "1.0.0.0"},
      {"client_type", "4"},
      {"hyperv_enable", "0"},
      {"vt_enable", "-1"},
      {"media_channel", "4294967295"},
      {"exp_id", "exp7"},
      {"is_system_tray_mode", "1"},
      {"dpi", "1.25"},  // 120 pixels per inch
      {"screen_inch", "15.5"},
      {"resolution", "1920x1080"},
      {"graphics_type", "GeForce RTX 3080/PCIe/SSE2"},
      {"graphics_vendor", "NVIDIA"},
      {"opengl_version", "4.6.0"},
      {"graphics_driver_version", "31.0.15.3623"},
      {"second_graphics_type", "Intel(R) UHD Graphics 630"},
      {"graphics_card_count", "2"},
  };
  // Compares only the names listed. A getter missing from the map yields an empty string and fails
  // here.
  for (const auto& [name, value] : expected) EXPECT_EQ(values[name], value) << name;

  // The store client's own DPI wins as stored; a change shows in the next report.
  base::RegWriteString(HKEY_CURRENT_USER, kStoreKey, L"CurrentDpi", L"1.5");
  // The stored text is passed on as it is; a measured value would have two decimals, as in "1.50".
  EXPECT_EQ(GetDpi(), "1.5");
  // A stored value may be longer than a report allows, and the map's getter cuts it to
  // kGetterValueLimit characters.
  base::RegWriteString(HKEY_CURRENT_USER, kStoreKey, L"CurrentDpi", std::wstring(1000, L'9'));
  EXPECT_EQ(Evaluate()["dpi"], std::string(kGetterValueLimit, '9'));
  machine.WriteMachineJson(Facts({{"screen", {{"width", 2560}, {"height", 1440}}}}));
  EXPECT_EQ(GetResolution(), "2560x1440");
  // Differs from the "-1" of a machine with no screen at all.
  EXPECT_EQ(GetScreenInch(), "0.0");  // a screen that tells no size
}

// An X server of the test's own, on a display number it picks itself.
class TestXServer {
 public:
  // Starts Xvfb in a child process and blocks until it reports its display number through a pipe.
  // The wait also ensures the server is ready before a test connects. On failure display() stays
  // empty, which the caller has to check.
  explicit TestXServer(const char* screen, const char* dpi) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      // The write end of the pipe stays open across execl, so the server can use it under the same
      // number. Without -noreset the server would reset when its last client leaves and lose the
      // resources that SetResources stored.
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-dpi", dpi,
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit keeps the child from running the test program's exit
      // handlers or flushing its copied output buffers.
      _exit(127);
    }
    // The parent must drop its copy of the write end; otherwise the read below would never see end
    // of file if the server died without writing a number.
    close(fds[1]);
    std::string number;
    for (char c; read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~TestXServer() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    // waitpid then reaps the child so that no zombie remains.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

  // Sets the desktop's resources (as xrdb does), e.g. "Xft.dpi:\t144\n".
  void SetResources(const std::string& resources) const {
    Display* d = XOpenDisplay(display_.c_str());
    ASSERT_NE(d, nullptr);
    // Format 8 means the data is a sequence of bytes, and PropModeReplace discards whatever
    // resources were set before.
    XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    // Closing also flushes the request, which until then may sit in the client's buffer.
    XCloseDisplay(d);
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST_F(ParamGettersTest, TheXServerDescribesTheScreenBeforeMachineJson) {
  // The JSON screen has a different size from the server's, so each result tells which source it
  // came from.
  TempMachine machine(Facts({{"screen", {{"width", 1920}, {"height", 1080}}}}));
  TestXServer server("1280x1024x24", "120");
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  // The getters find the server through this variable, so it has to be set before the first of
  // them is called.
  setenv("DISPLAY", server.display().c_str(), 1);  // TempMachine restores it

  EXPECT_EQ(GetResolution(), "1280x1024");
  EXPECT_EQ(GetDpi(), "1.25");         // the server's density: 120 pixels per inch
  // 1280 pixels at 120 per inch are 271 mm and 1024 are 217 mm; the diagonal of about 347 mm is
  // 13.7 inches.
  EXPECT_EQ(GetScreenInch(), "13.7");  // 271 mm by 217 mm
  // 144 / 96 gives 1.50. The setting is picked up by the next call, with no restart of the server.
  server.SetResources("Xft.dpi:\t144\nXft.antialias:\t1\n");
  EXPECT_EQ(GetDpi(), "1.50");  // the desktop's scaling setting wins

  unsetenv("DISPLAY");
  EXPECT_EQ(GetResolution(), "1920x1080");
}

// AVX adds 1, AVX2 10, AES 100 and MOVBE 1000, so AVX with AES gives 101. AVX2 is taken from ebx
// and the other three from ecx.
TEST(ProcessorFeatureSumTest, OneDigitPerFeature) {
  constexpr uint32_t kAvx = 1u << 28, kAes = 1u << 25, kMovbe = 1u << 22, kAvx2 = 1u << 5;
  const struct {
    uint32_t ecx, ebx, sum;
  } cases[] = {
      {0, 0, 0},
      {kAvx | kAes | kMovbe, kAvx2, 1111},
      {kAvx | kAes, 0, 101},
      {kMovbe, kAvx2, 1010},
      {~(kAvx | kAes | kMovbe), ~kAvx2, 0},  // other bits count for nothing
  };
  for (const auto& c : cases) EXPECT_EQ(CpuFeatureSum(c.ecx, c.ebx), c.sum) << c.ecx;
}

TEST(ProcessorFeatureSumTest, ThisProcessorAsTheKernelSeesIt) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // Stops at the first line that begins with "flags", which describes one processor. A file that
  // cannot be opened leaves the line empty, and the test is skipped.
  while (std::getline(in, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no processor flags";
  std::istringstream words(line.substr(line.find(':') + 1));
  // Whole words are stored, so looking up "avx" cannot be satisfied by "avx2".
  std::set<std::string> flags;
  for (std::string word; words >> word;) flags.insert(word);
  // The kernel hides features the system cannot use (AVX without saved vector state), so it
  // may list fewer than CPUID says, never more.
  const uint32_t sum = CpuFeatureSum(platform::Cpuid(1)[2], platform::Cpuid(7, 0)[1]);
  for (const auto& [flag, digit] :
       {std::pair{"avx", 1u}, {"avx2", 10u}, {"aes", 100u}, {"movbe", 1000u}}) {
    if (flags.count(flag)) {
      // Dividing and taking the remainder isolates one decimal digit: for "aes", 1111 / 100 is 11,
      // and 11 % 10 is 1.
      EXPECT_EQ(sum / digit % 10, 1u) << flag;
    }
  }
  ParamGetterMap getters;
  InitVolatileParams(getters);
  // The parameter is the plain decimal number without leading zeros, so a processor with only AVX2
  // reports "10".
  EXPECT_EQ(getters["cpu_special_instruction"](), std::to_string(sum));
}

}  // namespace

}  // namespace param
