// Packing with the real codec: what goes in, what is refused, and that a failure leaves nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/archive_kit.h"
#include "platform/file_digest.h"
#include "platform/text_codec.h"
#include "support/archive_builder/archive_builder.h"
#include "support/temp_machine.h"

namespace platform {

namespace {

using testing_support::TempMachine;

// Loads the codec once per test and packs files from the folder in on a temporary C drive. The
// archive goes beside that folder, so it can't become one of its own inputs.
class ArchivePackTest : public ::testing::Test {
 protected:
  ArchivePackTest() {
    std::filesystem::create_directories(drive_ / "work/in");
    std::filesystem::copy_file(ARCHIVE_CODEC, drive_ / "work/7za.dll");
    // Held by pointer because the library can be built only after the copy above exists, which is
    // too late for the initialiser list.
    library_ = std::make_unique<ArchiveLibrary>(L"C:\\work\\7za.dll", FileSha256Hex(ARCHIVE_CODEC));
  }

  // Packs C:\work\in\<name> for each name into C:\work\a.7z; the error code, 0 on success.
  int Pack(const std::vector<std::string>& names, const ArchiveLimits& limits = {}) {
    std::vector<std::wstring> files;
    for (const auto& name : names) {
      // The names arrive as UTF-8 and are decoded properly, since some tests use non-ASCII file
      // names.
      files.push_back(L"C:\\work\\in\\" + Utf8ToWideText(name));
    }
    try {
      ArchiveCompressor(*library_).Compress(files, L"C:\\work\\a.7z", limits);
    } catch (const ArchiveError& e) {
      return e.code();
    }
    return 0;
  }

  std::filesystem::path In(const std::string& name) const { return drive_ / "work/in" / name; }
  std::filesystem::path Archive() const { return drive_ / "work/a.7z"; }

  TempMachine machine_{TempMachine::DefaultFacts()};
  std::filesystem::path drive_ = machine_.root() / "drives/C";
  // Declared last and so destroyed first, before the temporary machine that holds the codec's
  // file.
  std::unique_ptr<ArchiveLibrary> library_;
};

TEST_F(ArchivePackTest, PacksEachFileUnderItsOwnNameInOrderIntoAnOwnerOnlyArchive) {
  // 3 << 20 is 3,145,728 bytes, and the empty file below covers the opposite end, where there is
  // no content to read at all.
  const std::string big(3 << 20, 'z');  // several of the reader's blocks
  testing_support::WriteFile(In("b.log"), "second");
  testing_support::WriteFile(In("[temp-install]安装.log"), "日志");
  testing_support::WriteFile(In("big.bin"), big);
  testing_support::WriteFile(In("empty"), "");
  ASSERT_EQ(Pack({"b.log", "[temp-install]安装.log", "big.bin", "empty"}), 0);

  const auto members = testing_support::Read7z(Archive());
  ASSERT_TRUE(members);
  // Checked before the map is filled, because the map would hide two members of the same name.
  ASSERT_EQ(members->size(), 4u);
  std::map<std::string, std::string> by_name;
  for (const auto& m : *members) by_name[m.name] = m.content;
  EXPECT_EQ(by_name["b.log"], "second");
  EXPECT_EQ(by_name["[temp-install]安装.log"], "日志");
  EXPECT_EQ(by_name["big.bin"], big);
  EXPECT_EQ(by_name["empty"], "");
  // Compares all permission bits, so any access for group or others fails as well as a missing
  // owner bit.
  EXPECT_EQ(std::filesystem::status(Archive()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ArchivePackTest, EveryRefusalLeavesNoArchive) {
  testing_support::WriteFile(In("ok.log"), "ok");
  testing_support::WriteFile(drive_ / "secret.txt", "outside");
  std::filesystem::create_symlink(drive_ / "secret.txt", In("link.log"));
  std::filesystem::create_directories(In("folder"));
  // Opening a pipe for reading normally blocks until a writer comes, and none ever does here, so
  // the refusal must come without waiting.
  ASSERT_EQ(::mkfifo(In("pipe.log").c_str(), 0600), 0);
  const struct {
    const char* what;
    std::vector<std::string> names;
    ArchiveLimits limits;
    int code;
  } cases[] = {
      {"missing", {"ok.log", "none.log"}, {}, kArchiveOpenFailed},
      {"link", {"ok.log", "link.log"}, {}, kArchiveOpenFailed},
      {"folder", {"folder"}, {}, kArchiveOpenFailed},
      {"pipe", {"pipe.log"}, {}, kArchiveOpenFailed},
      {"too many", {"ok.log", "ok.log"}, {.max_entries = 1}, kArchiveTooLarge},
      {"too large", {"ok.log"}, {.max_total_bytes = 1}, kArchiveTooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pack(c.names, c.limits), c.code) << c.what;
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as a leftover.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Archive()))) << c.what;
  }
  // The file is exactly 2 bytes, so a limit of 2 passes where 1 was refused. The success also
  // shows that the refusals left the path free.
  EXPECT_EQ(Pack({"ok.log"}, {.max_total_bytes = 2}), 0);
}

TEST_F(ArchivePackTest, NothingAtTheArchivePathIsReplacedOrWrittenThrough) {
  testing_support::WriteFile(In("ok.log"), "ok");
  testing_support::WriteFile(drive_ / "target", "keep");
  std::filesystem::create_symlink(drive_ / "target", Archive());
  // The link is an existing name, so creation fails; opening through it would have overwritten
  // target.
  EXPECT_EQ(Pack({"ok.log"}), kArchiveWriteFailed);
  EXPECT_EQ(testing_support::ReadFile(drive_ / "target"), "keep");
  // Removes the link and not its target, which frees the path for the second case, an ordinary
  // file.
  std::filesystem::remove(Archive());
  testing_support::WriteFile(Archive(), "earlier");
  EXPECT_EQ(Pack({"ok.log"}), kArchiveWriteFailed);
  EXPECT_EQ(testing_support::ReadFile(Archive()), "earlier");
}

}  // namespace

}  // namespace platform
