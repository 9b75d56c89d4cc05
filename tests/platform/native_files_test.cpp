// What the layer writes on the host: owner-only under any umask, never through a planted link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/firewall.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/record_file.h"
#include "platform/registry_store.h"
#include "platform/system.h"
#include "support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempMachine;

// Uses lstat so that a link is measured itself and not the file it points to. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so any of those set would fail a
// comparison with 0600.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is how the old one is saved. The mask belongs to the
  // whole process, so it must be put back for later tests.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Each thing the layer writes in the machine root, done once.
struct Writer {
  const char* file;
  bool (*write)();
};
const Writer kWriters[] = {
    {"registry.db",
     [] {
       // CreateKey returns 0 on success, so the comparison turns its code into the bool the table
       // expects.
       return platform::registry::CreateKey(platform::registry::Hive::kCurrentUser,
                                            L"Software\\T") == 0;
     }},
    {"reports.jsonl", [] { return platform::AppendRecordLine("reports.jsonl", "{}"); }},
    {"firewall.json",
     [] {
       return platform::firewall::Add({L"Tolvane Installer", L"C:\\x.exe"});
     }},
    {"clipboard.txt",
     [] {
       platform::Clipboard clipboard;
       return clipboard.Open() && clipboard.SetText("text");
     }},
};

TEST(NativeFilesTest, TheMachineRootAndItsFilesAreOwnerOnlyUnderAnyUmask) {
  TempMachine machine;
  // Neither folder exists yet, so the layer has to create both levels and set their modes.
  const fs::path root = machine.dir() / "fresh" / "machine";
  setenv("TOLVANE_MACHINE_ROOT", root.c_str(), 1);
  // With a mask of 0 nothing is stripped, so the modes seen are exactly those the layer asks for.
  ScopedUmask open_umask(0);
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.file);
    ASSERT_TRUE(writer.write());
    EXPECT_EQ(ModeOf(root / writer.file), 0600u);
  }
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(root.parent_path()), 0700u);
  for (const char* beside : {"registry.db-wal", "registry.db-shm"}) {
    if (fs::exists(root / beside)) {
      EXPECT_EQ(ModeOf(root / beside), 0600u) << beside;
    }
  }
  platform::ToNative(L"C:\\x");
  EXPECT_EQ(ModeOf(root / "drives" / "C"), 0700u);
}

TEST(NativeFilesTest, NoWriteGoesThroughALinkPlantedAtItsFile) {
  TempMachine machine(TempMachine::DefaultFacts());
  const fs::path target = machine.scratch() / "target";
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.file);
    testing_support::WriteFile(target, "untouched");
    fs::remove(machine.root() / writer.file);
    fs::create_symlink(target, machine.root() / writer.file);
    // The result is ignored, as a writer may either fail or replace the link; what counts is that
    // the target keeps its text.
    writer.write();
    EXPECT_EQ(ReadFile(target), "untouched");
    fs::remove(machine.root() / writer.file);
  }
}

}  // namespace
