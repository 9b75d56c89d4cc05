/*
 * Checks the device id from the choice of its facts up to the sharing of one result among
 * processes. The first tests call single steps directly: picking an adapter, decoding descriptor
 * text and judging a cache file. The later ones describe a machine in JSON, run the whole
 * computation and compare the id and the cache file with MD5 values worked out here; changing the
 * JSON between runs shows which facts keep a cached id. The last test starts child programs and
 * talks to them over pipes, to show that one instance computes and the others copy.
 */
#include "zorvic/machine_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/temp_machine.h"
#include "zorvic/zorvic_client.h"

// Handed to posix_spawn, so that a child runs with this process's environment.
extern char** environ;

namespace ZWMacID {
namespace {

using nlohmann::json;
using platform::AdapterInfo;
using testing_support::ReadFile;
using testing_support::TempMachine;
using testing_support::WriteFile;

// The facts of one machine, and the id they give on a first run: MD5 of the MAC text, the
// decoded serial (pairwise swapped), the model and the firmware.
json KnownMachine() {
  return {{"user", "tester"},
          {"network_adapters",
           {{{"name", "eth0"},
             {"mac", "00:1a:2b:3c:4d:5e"},
             {"type", 6},
             {"media_sub_type", 1},
             {"pnp_instance_id", "PCI\\VEN_8086&DEV_15B8\\1"}}}},
          {"disks", {{{"serial", "WD-123"}, {"model", "Disk"}, {"firmware", "1.0"}}}},
          {"processor", {{"brand", "Brand X"}}}};
}
// The hashed text, piece by piece: the MAC without colons, then "WD-123" with each pair swapped
// (WD to DW, -1 to 1-, 23 to 32), then "Disk" and "1.0". The processor's brand is not in it,
// because a disk is present.
const std::string kKnownIdInput = "001a2b3c4d5eDW1-32Disk1.0";

// The path contains the user name from KnownMachine(), so it fits only machines whose user is
// "tester".
std::filesystem::path CacheFile(const TempMachine& machine) {
  return machine.root() / "drives/C/Users/tester/AppData/Roaming/Quorvel/zorvic/DizezoZov.db";
}

// Only the last address byte differs between adapters, so that byte alone tells a test which one
// was chosen.
AdapterInfo Adapter(uint8_t last, uint32_t type, std::optional<uint32_t> media,
                    std::optional<std::string> pnp) {
  AdapterInfo a;
  a.address = {0x02, 0, 0, 0, 0, last};
  a.type = type;
  a.media_sub_type = media;
  a.pnp_instance_id = std::move(pnp);
  return a;
}

// The list is walked in order with a current choice. For {virtual_other, wireless} the choice
// stays at 4, though wireless ranks better, because its type 71 may not replace; for
// {virtual_other, pci_wired} the type 6 adapter may, and the result is 1.
TEST(MachineIdTest, PreferredAdapter) {
  const auto pci_wired = Adapter(1, 6, 1, "PCI\\VEN_8086");
  const auto usb_wired = Adapter(2, 6, 1, "USB\\VID_0BDA");
  const auto wireless = Adapter(3, 71, 2, "PCI\\VEN_8086");
  const auto virtual_other = Adapter(4, 1, std::nullopt, std::nullopt);
  const auto ppp = Adapter(5, 23, std::nullopt, std::nullopt);
  const struct {
    const char* what;
    std::vector<AdapterInfo> adapters;
    uint8_t chosen;  // last byte; 0 when none
  } cases[] = {
      {"no adapter", {}, 0},
      {"a first virtual adapter stays against a better one that is not Ethernet or PPP",
       {virtual_other, wireless},
       4},
      {"a later Ethernet adapter of a better rank replaces it", {virtual_other, pci_wired}, 1},
      {"wired on PCI before wired on USB", {usb_wired, pci_wired}, 1},
      {"an equal or worse rank never replaces", {pci_wired, ppp, usb_wired}, 1},
      {"an adapter without an address is passed over", {Adapter(0, 6, 1, "PCI"), usb_wired}, 2},
  };
  for (const auto& c : cases) {
    MacAddress mac{};
    auto adapters = c.adapters;
    // Adapter(0, ...) still begins with 0x02, so the whole address is cleared to make it count as
    // missing. The empty() test comes first because the first case has no element 0.
    if (!adapters.empty() && adapters[0].address[5] == 0) adapters[0].address = {};
    EXPECT_EQ(GetMacFromAdapters(adapters, &mac), c.chosen != 0) << c.what;
    EXPECT_EQ(mac[5], c.chosen) << c.what;
  }
  // With no adapter at all, a fixed address stands in, so the MAC text is never empty here.
  TempMachine machine(json{{"network_adapters", json::array()}});
  EXPECT_EQ(MacToHex(GetMacAddress()), "1a2b3c4d5e6f");
}

// Text made of hexadecimal pairs is decoded first, then swapped if asked, then trimmed.
// "3153323834" gives the bytes 31 53 32 38 34, that is "1S284"; swapping turns 1S into S1 and 28
// into 82, and the 4 has no partner, which leaves "S182".
TEST(MachineIdTest, DescriptorTexts) {
  const struct {
    const char* text;
    bool swap;
    const char* decoded;
  } cases[] = {
      {"3153323834", false, "1S284"},
      {"3153323834", true, "S182"},  // the fifth character moves behind the end
      {"AB-CD1", true, "BAC-1D"},    // not hexadecimal: copied, then swapped
      {"2020313220", false, "12"},   // blanks decoded, then trimmed
      {" 1 2 ", true, "1 2"},        // blanks count as digit 0: "01", "20", then not hex
      {"WD\x01X", false, ""},        // a character that is not printable
      {"2020", false, "  "},         // white space only stays
      {"   ", false, ""},            // blanks alone decode to zero bytes
      {"", true, ""},
      {"41004200", false, "A"},  // a decoded zero byte ends the text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeDescriptorText(c.text, c.swap), c.decoded) << c.text << " " << c.swap;
  }
}

TEST(MachineIdTest, CacheRule) {
  const std::string mac = Md5HexLower("mac"), disk = Md5HexLower("disk"), cpu = Md5HexLower("cpu");
  const std::string id = "00112233445566778899aabbccddeeff";
  // Builds a cache file: config1 is the id, config2 to config4 are the digests of MAC, disk and
  // processor. Leaving out config5 marks the file as an earlier version's. An empty c1 means the
  // valid id, so a case with a bad id must pass some text.
  auto file = [&](const std::string& c2, const std::string& c3, const std::string& c4,
                  bool current = true, const std::string& c1 = "") {
    return "[Profile]\r\nconfig1=" + (c1.empty() ? id : c1) + "\r\nconfig2=" + c2 +
           "\r\nconfig3=" + c3 + "\r\nconfig4=" + c4 + "\r\n" + (current ? "config5=1\r\n" : "");
  };
  auto upper = [](std::string s) {
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // FactDigests is filled in the order MAC, disk, processor, and an empty digest means the fact is
  // not available now. use_processor is the second result: it tells the caller to add the brand to
  // the text of the new id.
  const struct {
    const char* what;
    std::string text;
    FactDigests now;
    bool taken;
    bool use_processor;
  } cases[] = {
      {"all facts unchanged", file(mac, disk, cpu), {mac, disk, cpu}, true, false},
      {"digests compared without regard to case",
       file(upper(mac), disk, upper(cpu)),
       {mac, disk, cpu},
       true,
       false},
      {"network card replaced", file(Md5HexLower("old"), disk, cpu), {mac, disk, cpu}, true, false},
      {"processor changed", file(mac, disk, Md5HexLower("old")), {mac, disk, cpu}, false, false},
      {"a disk that no longer answers", file(mac, disk, cpu), {mac, "", cpu}, true, false},
      {"a disk that answers now but was not recorded",
       file(mac, "", cpu),
       {mac, disk, cpu},
       false,
       false},
      {"an id that is not 32 characters",
       file(mac, disk, cpu, true, "0011"),
       {mac, disk, cpu},
       false,
       false},
      {"an earlier version's file, no disk now: the brand joins",
       file(mac, "", cpu, false),
       {mac, "", cpu},
       false,
       true},
      {"an earlier version's file with MAC and disk stored",
       file(mac, disk, cpu, false),
       {mac, "", cpu},
       true,
       false},
      {"an earlier version's file, no brand now", file(mac, "", ""), {mac, "", ""}, true, false},
  };
  for (const auto& c : cases) {
    DeviceGuid guid{};
    // Reset for each case, so that a true left by one case cannot pass for the result of the next.
    bool use_processor = false;
    EXPECT_EQ(ReadGuidCache(c.text, c.now, &guid, &use_processor), c.taken) << c.what;
    EXPECT_EQ(use_processor, c.use_processor) << c.what;
    // A refused file promises nothing about guid, so it is compared only when the file was taken.
    if (c.taken) {
      EXPECT_EQ(GuidHex(guid), id) << c.what;
    }
  }
}

TEST(MachineIdTest, FirstRunWritesTheCacheAndLaterRunsReuseIt) {
  TempMachine machine(KnownMachine());
  DeviceGuid guid{};
  ASSERT_TRUE(GenerateDeviceGuid(&guid));
  const std::string id = GuidHex(guid);
  EXPECT_EQ(id, Md5HexLower(kKnownIdInput));
  // config3 is one digest over serial, model and firmware together, so a change in any of the
  // three changes it.
  const std::string expected_file = "[Profile]\r\nconfig1=" + id +
                                    "\r\nconfig2=" + Md5HexLower("001a2b3c4d5e") +
                                    "\r\nconfig3=" + Md5HexLower("DW1-32Disk1.0") +
                                    "\r\nconfig4=" + Md5HexLower("Brand X") + "\r\nconfig5=1\r\n";
  EXPECT_EQ(ReadFile(CacheFile(machine)), expected_file);

  // The network card is replaced: the id stays and the file is left as it was.
  json replaced = KnownMachine();
  replaced["network_adapters"][0]["mac"] = "00:99:99:99:99:99";
  machine.WriteMachineJson(replaced);
  // Equal contents would not reveal a rewrite with the same text; the modification time does.
  const auto before = std::filesystem::last_write_time(CacheFile(machine));
  ASSERT_TRUE(GenerateDeviceGuid(&guid));
  EXPECT_EQ(GuidHex(guid), id);
  EXPECT_EQ(ReadFile(CacheFile(machine)), expected_file);
  EXPECT_EQ(std::filesystem::last_write_time(CacheFile(machine)), before);

  // The processor changes too: a new id from the current facts, and the file rewritten.
  replaced["processor"]["brand"] = "Brand Y";
  machine.WriteMachineJson(replaced);
  ASSERT_TRUE(GenerateDeviceGuid(&guid));
  // The new id takes up the MAC replaced in the step before, which the cached id had outlived.
  // "Brand Y" forced the new id but is itself not part of the hashed text.
  EXPECT_EQ(GuidHex(guid), Md5HexLower("009999999999DW1-32Disk1.0"));
  EXPECT_NE(ReadFile(CacheFile(machine)).find("config1=" + GuidHex(guid)), std::string::npos);
}

// The stored file has neither config3 nor config5, and the machine has no disk. The processor
// digest matches, yet the stored id is not kept: a new one is made from the MAC text followed by
// the brand, and the file is rewritten in the current form.
TEST(MachineIdTest, EarlierVersionsCacheWithoutDiskTakesTheBrand) {
  TempMachine machine(KnownMachine());
  json facts = KnownMachine();
  facts["disks"] = json::array();
  machine.WriteMachineJson(facts);
  WriteFile(CacheFile(machine),
            "[Profile]\r\nconfig1=00112233445566778899aabbccddeeff\r\nconfig2=" +
                Md5HexLower("other") + "\r\nconfig4=" + Md5HexLower("Brand X") + "\r\n");
  DeviceGuid guid{};
  ASSERT_TRUE(GenerateDeviceGuid(&guid));
  EXPECT_EQ(GuidHex(guid), Md5HexLower("001a2b3c4d5eBrand X"));
  EXPECT_NE(ReadFile(CacheFile(machine)).find("config5=1\r\n"), std::string::npos);
}

// The facts are not fixed here, so the value cannot be predicted; only its form and its repetition
// are checked.
TEST(MachineIdTest, RealMachineGivesAStableId) {
  TempMachine machine;
  const std::string first = ComputeZorvicDeviceId();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_EQ(ComputeZorvicDeviceId(), first);
  EXPECT_EQ(ZorvicClient::ZorvicDeviceId().size(), 32u);
}

// A child started with a pipe on its standard output.
class Child {
 public:
  // O_CLOEXEC keeps these pipe ends out of children started later. Otherwise a sibling would hold
  // a copy of in[1], and closing it here would not end this child's input. The dup2 actions give
  // the child descriptors 0 and 1 without that flag.
  explicit Child(const char* mode) {
    int out[2], in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    char* argv[] = {const_cast<char*>(MACHINE_ID_CHILD), const_cast<char*>(mode), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, MACHINE_ID_CHILD, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept out[1], ReadLine would block forever after the
    // child's death instead of seeing the end of the output.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    CloseInput();
    // A child already waited for has pid_ -1 and is skipped; its old number may belong to another
    // process by now.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_);
  }
  // Ends the child's standard input, which lets an asking child exit.
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line the child writes.
  std::string ReadLine() {
    // Reading byte by byte leaves whatever follows the line break in the pipe for the next call.
    // If the output ends first, the result is what came so far, possibly an empty string.
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Only sends the signal; the child stays unreaped until Wait or the destructor.
  void Kill() { kill(pid_, SIGKILL); }
  // Call at most once: afterwards pid_ is -1, and waitpid would take that as a request for any
  // child of this process.
  void Wait() {
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

TEST(MachineIdTest, EightInstancesComputeOnceAfterTheComputingOneDied) {
  TempMachine machine(KnownMachine());
  auto holder = std::make_unique<Child>("hold");
  // The lock is held once this line arrives, so no asker can start computing before the holder is
  // killed.
  ASSERT_EQ(holder->ReadLine(), "holding");

  std::vector<std::unique_ptr<Child>> askers;
  for (int i = 0; i < 8; ++i) askers.push_back(std::make_unique<Child>("ask"));
  // Every asker has the section mapped before the holder dies, so the section outlives the holder,
  // and the askers find the mark of an unfinished computation in it.
  for (auto& asker : askers) ASSERT_EQ(asker->ReadLine(), "present");
  // Gives the askers time to get from "present" to waiting for the id.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder->Kill();  // dies "computing": the lock goes with it

  int computed = 0;
  for (auto& asker : askers) {
    const std::string line = asker->ReadLine();
    ASSERT_EQ(line.substr(0, 32), Md5HexLower(kKnownIdInput)) << line;
    // The id takes 32 characters and the blank one more, so the word starts at 33.
    computed += line.substr(33) == "computed";
  }
  EXPECT_EQ(computed, 1);

  // Once every instance has ended, the next one computes again and finds the same id cached.
  for (auto& asker : askers) {
    // Closing the input ends the asker's read loop, and waiting makes sure its hold on the section
    // is gone before the next instance starts.
    asker->CloseInput();
    asker->Wait();
  }
  holder.reset();
  Child later("ask");
  EXPECT_EQ(later.ReadLine(), "present");
  EXPECT_EQ(later.ReadLine(), Md5HexLower(kKnownIdInput) + " computed");
}

}  // namespace
}  // namespace ZWMacID
