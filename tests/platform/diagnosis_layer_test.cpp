// What the layer gives the diagnosis pack: private work folders, WMI objects, display devices,
// process memory and image paths, and the journal's export.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/com.h"
#include "platform/display_devices.h"
#include "platform/event_log.h"
#include "platform/file_handle.h"
#include "platform/process_info.h"
#include "platform/wmi.h"
#include "platform/work_folder.h"
#include "support/temp_machine.h"

namespace platform {

namespace {

using testing_support::TempMachine;
namespace fs = std::filesystem;

// Gives each test a temporary machine whose facts the layer reads in place of the real hardware.
class DiagnosisLayerTest : public ::testing::Test {
 protected:
  // Starts from the default facts on every call, so changes from an earlier call do not pile up.
  // update replaces a top-level key as a whole: a new "processor" object drops the fields of the
  // default one instead of merging with them.
  void UseFacts(nlohmann::json more) {
    nlohmann::json facts = TempMachine::DefaultFacts();
    facts.update(more);
    machine_.WriteMachineJson(facts);
  }

  TempMachine machine_{TempMachine::DefaultFacts()};
};

TEST_F(DiagnosisLayerTest, WorkFoldersArePrivateAndUniqueAndTheirRemovalFollowsNoLink) {
  const fs::path parent = machine_.scratch() / "temp";
  const fs::path outside = machine_.scratch() / "outside";
  testing_support::WriteFile(outside / "keep.txt", "keep");
  // Lives outside the inner block because the folder's object, and with it path(), is gone when
  // the removal is checked.
  fs::path first_path;
  {
    // Both folders are removed by their destructors at the end of this block.
    auto first = WorkFolder::Create(parent, "TolvaneDiagnosis");
    auto second = WorkFolder::Create(parent, "TolvaneDiagnosis");
    ASSERT_TRUE(first && second);
    first_path = first->path();
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(first->path().parent_path(), parent);
    // rfind with position 0 looks at the start alone, so this tests for the prefix. What follows
    // the dot makes the two names differ.
    EXPECT_EQ(first->path().filename().string().rfind("TolvaneDiagnosis.", 0), 0u);
    EXPECT_EQ(fs::status(first->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // A third job's clean-up leaves folders that are held alone.
    WorkFolder::Create(parent, "TolvaneDiagnosis").reset();
    EXPECT_TRUE(fs::exists(first->path()));
    EXPECT_TRUE(fs::exists(second->path()));
    // Gives the removal a link to meet: if it descended through it, keep.txt would be lost.
    fs::create_directory_symlink(outside, first->path() / "link");
    testing_support::WriteFile(first->path() / "sub/a.log", "a");
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_EQ(testing_support::ReadFile(outside / "keep.txt"), "keep");
  // Nothing remains of the three folders, the short-lived third one included.
  EXPECT_TRUE(fs::is_empty(parent));
}

TEST_F(DiagnosisLayerTest, LeftoversNoOneHoldsAreRemovedAndOthersKept) {
  const fs::path parent = machine_.scratch() / "temp";
  testing_support::WriteFile(parent / "TolvaneDiagnosis.dead01/diagnosis.log", "old");
  testing_support::WriteFile(parent / "TolvaneDiagnosis.file", "not a folder");
  testing_support::WriteFile(parent / "TolvaneDiagnosis-1.7z", "an archive");
  fs::create_directories(parent / "Other.x");
  // Create also clears leftovers, so the checks below describe its side effect. A leftover must
  // have the name plus a dot, be a folder and be held by nobody: the second entry is a plain file,
  // the third has a dash where the dot belongs, and the fourth has another name.
  const auto fresh = WorkFolder::Create(parent, "TolvaneDiagnosis");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fs::exists(parent / "TolvaneDiagnosis.dead01"));
  EXPECT_TRUE(fs::exists(parent / "TolvaneDiagnosis.file"));
  EXPECT_TRUE(fs::exists(parent / "TolvaneDiagnosis-1.7z"));
  EXPECT_TRUE(fs::exists(parent / "Other.x"));
}

TEST_F(DiagnosisLayerTest, FilesAreReadAndCreatedNeverThroughALink) {
  const fs::path dir = machine_.scratch();
  testing_support::WriteFile(dir / "real.log", "real");
  fs::create_symlink(dir / "real.log", dir / "link.log");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  FileHandle real = FileHandle::OpenRegularForRead(dir / "real.log");
  ASSERT_TRUE(real.is_open());
  EXPECT_EQ(real.size(), 4u);
  char buffer[8];
  // The buffer is larger than the file, so the first read returns the 4 bytes there are and the
  // next returns 0 for the end.
  EXPECT_EQ(real.Read(buffer, sizeof buffer), 4);
  EXPECT_EQ(real.Read(buffer, sizeof buffer), 0);
  EXPECT_FALSE(FileHandle::OpenRegularForRead(dir / "link.log").is_open());
  EXPECT_FALSE(FileHandle::OpenRegularForRead(dir / "pipe").is_open());  // and did not block
  EXPECT_FALSE(FileHandle::OpenRegularForRead(dir).is_open());

  // Creation demands an unused name. A link counts as used, so real.log is neither truncated nor
  // replaced through it.
  EXPECT_FALSE(FileHandle::CreateNew(dir / "link.log").is_open());
  EXPECT_FALSE(FileHandle::CreateNew(dir / "real.log").is_open());
  EXPECT_EQ(testing_support::ReadFile(dir / "real.log"), "real");
  FileHandle fresh = FileHandle::CreateNew(dir / "new.log");
  ASSERT_TRUE(fresh.is_open());
  EXPECT_TRUE(fresh.Write("new"));
  // Closed explicitly so that its result can be checked before the file is read back.
  EXPECT_TRUE(fresh.Close());
  EXPECT_EQ(testing_support::ReadFile(dir / "new.log"), "new");
  EXPECT_EQ(fs::status(dir / "new.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DiagnosisLayerTest, WmiAnswersTheProcessorAndTheBoard) {
  // The brand has two spaces at each end, and the query must return it without them while keeping
  // those inside.
  UseFacts(
      {{"processor",
        {{"brand", "  Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz  "}, {"vendor_id", "GenuineIntel"}}},
       {"baseboard_product", "PRIME Z370-A"},
       {"baseboard_vendor", "ASUSTeK COMPUTER INC."}});
  auto query = [](const wchar_t* ns, const wchar_t* wql, const wchar_t* property,
                  WmiVariant* value) { return WmiQueryFirstObject(ns, wql, property, value); };
  WmiVariant value;
  EXPECT_EQ(query(L"ROOT\\CIMV2", L"SELECT * FROM Win32_Processor", L"Name", &value), S_OK);
  EXPECT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(value.text, L"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  // Namespace, keywords and class are in lower case here and must still match.
  EXPECT_EQ(query(L"root\\cimv2", L"select * from win32_baseboard", L"Product", &value), S_OK);
  EXPECT_EQ(value.text, L"PRIME Z370-A");
  EXPECT_EQ(query(L"ROOT\\CIMV2", L"SELECT * FROM Win32_BaseBoard", L"Manufacturer", &value), S_OK);
  EXPECT_EQ(value.text, L"ASUSTeK COMPUTER INC.");

  // Each row changes one part of a query that works, in turn the namespace, the column list, the
  // class and the property, so each error code can be traced to a single cause.
  const struct {
    const wchar_t* ns;
    const wchar_t* wql;
    const wchar_t* property;
    HRESULT hr;
  } failures[] = {
      {L"ROOT\\SecurityCenter2", L"SELECT * FROM Win32_Processor", L"Name",
       WBEM_E_INVALID_NAMESPACE},
      {L"ROOT\\CIMV2", L"SELECT Name FROM Win32_Processor", L"Name", WBEM_E_INVALID_QUERY},
      {L"ROOT\\CIMV2", L"SELECT * FROM Win32_VideoController", L"Name", WBEM_E_INVALID_CLASS},
      {L"ROOT\\CIMV2", L"SELECT * FROM Win32_Processor", L"Speed", WBEM_E_NOT_FOUND},
  };
  for (const auto& f : failures) EXPECT_EQ(query(f.ns, f.wql, f.property, &value), f.hr) << f.wql;

  // An empty fact is not an error: the query still succeeds, but the value is null rather than an
  // empty string.
  UseFacts({{"processor", {{"brand", ""}}}, {"baseboard_product", ""}});
  EXPECT_EQ(query(L"ROOT\\CIMV2", L"SELECT * FROM Win32_Processor", L"Name", &value), S_OK);
  EXPECT_EQ(value.vt, VT_NULL);
}

TEST_F(DiagnosisLayerTest, DisplayDevicesCarryTheirDescriptionIdsAndDriver) {
  // The string in the middle is not an object and has to be skipped without losing the adapter
  // after it, so three entries give two devices.
  UseFacts({{"display_adapters",
             {{{"slot", "0000:01:00.0"},
               {"vendor_id", 0x10DE},
               {"device_id", 0x2504},
               {"revision", 0xA1},
               {"driver", "nvidia"},
               {"description", "NVIDIA GeForce RTX 3060"},
               {"driver_date", "5-17-2023"},
               {"driver_version", "31.0.15.3598"}},
              "not an adapter",
              {{"slot", "0000:00:02.0"}, {"vendor_id", 0x8086}, {"device_id", 0x3E92}}}}});
  const auto devices = PresentDisplayClassDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].description, L"NVIDIA GeForce RTX 3060");
  // Built from the numeric facts in upper-case hex: 0x10DE becomes VEN_10DE, 0x2504 becomes
  // DEV_2504 and the revision 0xA1 takes two digits. No subsystem ids were given, so that field is
  // eight zeros.
  EXPECT_EQ(devices[0].hardware_id, L"PCI\\VEN_10DE&DEV_2504&SUBSYS_00000000&REV_A1");
  EXPECT_EQ(devices[0].driver_date, L"5-17-2023");
  EXPECT_EQ(devices[0].driver_version, L"31.0.15.3598");
  // No driver bound: no driver facts; the name is the database's, or the ids.
  EXPECT_FALSE(devices[1].description.empty());
  EXPECT_EQ(devices[1].driver_date, L"");
  EXPECT_EQ(devices[1].driver_version, L"");
  // Must list the same devices in the same order, including the fallback name of the one without a
  // driver.
  const auto names = DisplayDeviceStrings();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], L"NVIDIA GeForce RTX 3060");
  EXPECT_EQ(names[1], devices[1].description);

  // The empty array is spelled out because bare braces would make a null value.
  UseFacts({{"display_adapters", nlohmann::json::array()}});
  EXPECT_TRUE(PresentDisplayClassDevices().empty());
  EXPECT_TRUE(DisplayDeviceStrings().empty());
}

TEST_F(DiagnosisLayerTest, PrivateMemoryCountsPrivateWritableMappingsOnly) {
  // The permissions need both w and p for a line to count, and the size is the end address minus
  // the start. The first line is private but read-only; the last also lacks a newline, so the
  // parser must cope with an unfinished final line and with the garbage before it.
  const std::string maps =
      "55e1c0000000-55e1c0002000 r--p 00000000 08:01 1234 /usr/bin/prog\n"
      "55e1c0002000-55e1c0003000 rw-p 00002000 08:01 1234 /usr/bin/prog\n"  // data: counts
      "55e1c1000000-55e1c1021000 rw-p 00000000 00:00 0 [heap]\n"            // counts
      "7f0000000000-7f0004000000 ---p 00000000 00:00 0\n"                   // reserved: no
      "7f0010000000-7f0010001000 rw-s 00000000 00:05 77 /dev/shm/x\n"       // shared: no
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0 [stack]\n"           // counts
      "garbage line\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]";
  // In decimal 4096 + 135168 + 135168 = 274432 bytes.
  EXPECT_EQ(PrivateBytesOfMaps(maps), 0x1000u + 0x21000u + 0x21000u);
  EXPECT_EQ(PrivateBytesOfMaps(""), 0u);

  // This process: a fresh private writable mapping shows in the count, a reserved one does not.
  const auto pid = static_cast<uint32_t>(::getpid());
  // 8 MiB, large enough to stand out from the small allocations the process may make between two
  // readings.
  const size_t size = 8 << 20;
  const uint64_t before = ProcessPrivateBytes(pid);
  void* reserved = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const uint64_t with_reserved = ProcessPrivateBytes(pid);
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const uint64_t with_block = ProcessPrivateBytes(pid);
  ASSERT_NE(reserved, MAP_FAILED);
  ASSERT_NE(block, MAP_FAILED);
  ::munmap(reserved, size);
  ::munmap(block, size);
  EXPECT_GT(before, 0u);
  // The reserved block may not add its 8 MiB, but the bound leaves room for unrelated growth, so
  // it is not an equality.
  EXPECT_LT(with_reserved, before + size);
  // Compared with the reading taken after the reservation, so the difference comes from the
  // writable block.
  EXPECT_GE(with_block, with_reserved + size);
  // Far above the highest process id Linux gives out, so no such process can exist; the answer is
  // 0, not an error.
  EXPECT_EQ(ProcessPrivateBytes(0x7FFFFFF0u), 0u);
}

TEST_F(DiagnosisLayerTest, TheImagePathIsWindowsFormOnADrive) {
  // Lies under the temporary machine's C drive, which is what makes a Windows path possible for a
  // real Linux process.
  const fs::path program = machine_.root() / "drives/C/Program Files/Tolvane/ParlixAppEx.exe";
  fs::create_directories(program.parent_path());
  // A copy of a real program, so that the child stays alive long enough to be inspected.
  fs::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), "ParlixAppEx.exe", "5", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::optional<std::wstring> path;
  // Between fork and exec the child still runs the test's own image, so the first answers may name
  // that. Polling waits for the new path, for at most 200 times 10 ms, or 2 seconds.
  for (int i = 0; i < 200; ++i) {
    path = ProcessImagePath(static_cast<uint32_t>(child));
    if (path && path->ends_with(L"ParlixAppEx.exe")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(path, std::optional<std::wstring>(L"C:\\Program Files\\Tolvane\\ParlixAppEx.exe"));
  // The test program lies outside the drive folders, so its path comes back unchanged in Linux
  // form.
  EXPECT_EQ(ProcessImagePath(static_cast<uint32_t>(::getpid())),
            std::optional<std::wstring>(fs::read_symlink("/proc/self/exe").wstring()));
  EXPECT_FALSE(ProcessImagePath(0x7FFFFFF0u));
}

TEST_F(DiagnosisLayerTest, TheJournalIsAskedForTheProgramsOfTheLastHoursOfItsChannel) {
  // A reader that answers with its arguments, one per line.
  const fs::path reader = machine_.scratch() / "reader.sh";
  // Quoting "$@" keeps each argument whole, so one line of output stands for one argument and the
  // command line can be checked without a real journal.
  testing_support::WriteFile(reader, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n");
  ::chmod(reader.c_str(), 0755);
  UseFacts({{"journal_reader", reader.string()}});
  std::string text;
  // Taken before the export, so the start time the export computes can be equal or slightly later,
  // but not earlier.
  const auto before = std::time(nullptr);
  ASSERT_EQ(ExportEventLog(L"Application", {"TolvaneStore.exe", "Tolvane.exe"},
                           std::chrono::hours(72), &text),
            0u);
  std::vector<std::string> args;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 8u) << text;
  EXPECT_EQ(args[0], "--user");
  // Cuts off the option's name and the @ sign, leaving seconds since the epoch.
  const long long since = std::stoll(args[1].substr(std::string("--since=@").size()));
  // 72 hours are 259200 seconds. The tolerance of 2 covers a clock that ticks on between the two
  // readings.
  EXPECT_NEAR(static_cast<double>(since), static_cast<double>(before - 259200), 2.0);
  // The program names come last, one option each, in the order of the list passed in.
  EXPECT_EQ(args[6], "--identifier=TolvaneStore.exe");
  EXPECT_EQ(args[7], "--identifier=Tolvane.exe");
  ASSERT_EQ(ExportEventLog(L"System", {"x"}, std::chrono::hours(72), &text), 0u);
  // The channel picks the first argument, --user for Application and --system for System. The
  // compared piece is 9 characters long: the 8 of the option and the newline.
  EXPECT_EQ(text.substr(0, 9), "--system\n");

  // A channel other than the two above is refused with its own error, although the reader is still
  // set up and working.
  EXPECT_EQ(ExportEventLog(L"Security", {"x"}, std::chrono::hours(72), &text),
            kErrorEvtChannelNotFound);
  const fs::path failing = machine_.scratch() / "failing.sh";
  testing_support::WriteFile(failing, "#!/bin/sh\nexit 1\n");
  ::chmod(failing.c_str(), 0755);
  // An empty setting and a path with no file behind it give the same error, while a reader that
  // starts but exits with a failure gives a different one.
  const struct {
    std::string reader;
    uint32_t error;
  } cases[] = {{"", 2}, {(machine_.scratch() / "none").string(), 2}, {failing.string(), 31}};
  for (const auto& c : cases) {
    UseFacts({{"journal_reader", c.reader}});
    EXPECT_EQ(ExportEventLog(L"Application", {"x"}, std::chrono::hours(72), &text), c.error)
        << c.reader;
  }
}

}  // namespace

}  // namespace platform
