// The archive kit with the real codec (a copy of the system's libarchive) and real 7z archives.
#include "platform/archive_kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/file_digest.h"
#include "support/archive_builder/archive_builder.h"
#include "support/temp_machine.h"

namespace platform {

namespace {

using testing_support::ArchiveEntry;
using testing_support::TempMachine;
using Kind = ArchiveEntry::Kind;

// Gives each test a temporary machine whose C drive is an ordinary folder. The kit is called with
// Windows paths, while the checks read the same files through drive_.
class ArchiveKitTest : public ::testing::Test {
 protected:
  ArchiveKitTest() {
    std::filesystem::create_directories(drive_ / "work");
    std::filesystem::copy_file(ARCHIVE_CODEC, drive_ / "work/7za.dll");
    // Taken from the source file and not from the copy, so loading the library also confirms that
    // the copy is intact.
    digest_ = FileSha256Hex(ARCHIVE_CODEC);
  }

  // Writes the archive at C:\work\a.7z and extracts it into C:\work\out.
  void Extract(const std::vector<ArchiveEntry>& entries, const ArchiveLimits& limits = {}) {
    // A failed ASSERT returns from this function without throwing, and it needs a void function.
    // That is why the error code is handled in the wrapper below.
    ASSERT_TRUE(testing_support::Write7z(drive_ / "work/a.7z", entries));
    ArchiveLibrary library(L"C:\\work\\7za.dll", digest_);
    ArchiveExtractor(library).Extract(L"C:\\work\\a.7z", L"C:\\work\\out", limits);
  }

  // Returns the code of the ArchiveError, or 0 when the extraction went through. Other exceptions
  // are not caught and fail the test.
  int ExtractFails(const std::vector<ArchiveEntry>& entries, const ArchiveLimits& limits = {}) {
    try {
      Extract(entries, limits);
    } catch (const ArchiveError& e) {
      return e.code();
    }
    return 0;
  }

  // Everything on drive C besides the kit's own files and the extraction folder.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(drive_)) {
      const auto relative = std::filesystem::relative(e.path(), drive_).string();
      // The folder out is matched by prefix, which skips everything extracted into it as well.
      if (relative == "work" || relative == "work/7za.dll" || relative == "work/a.7z" ||
          relative.starts_with("work/out")) {
        continue;
      }
      out.push_back(relative);
    }
    return out;
  }

  // Declared first because drive_ is computed from its root, and members are initialised in the
  // order of their declaration.
  TempMachine machine_{TempMachine::DefaultFacts()};
  std::filesystem::path drive_ = machine_.root() / "drives/C";
  std::string digest_;
};

TEST_F(ArchiveKitTest, ExtractsFoldersFilesModesAndInnerLinks) {
  // Covers the accepted spellings: backslashes act as separators, a leading "./" disappears, and
  // names may be non-ASCII. The link leaves bin but not the output folder, since bin/.. is the
  // output folder itself, so it is allowed.
  Extract({{"bin", Kind::kFolder, "", {}, 0755},
           {"bin/Setup.exe", Kind::kFile, "#!program", {}, 0755},
           {"resources\\icon\\apk.ico", Kind::kFile, "icon"},
           {"文档/说明.txt", Kind::kFile, "text"},
           {"./dot/file", Kind::kFile, "dot"},
           {"bin/link", Kind::kSymlink, "", {}, 0777, "../文档/说明.txt"}});
  const auto out = drive_ / "work/out";
  EXPECT_EQ(testing_support::ReadFile(out / "bin/Setup.exe"), "#!program");
  // The archive asks for mode 0755, and the owner's execute bit has to survive for the program to
  // be runnable.
  EXPECT_NE(std::filesystem::status(out / "bin/Setup.exe").permissions() &
                std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_EQ(testing_support::ReadFile(out / "resources/icon/apk.ico"), "icon");
  EXPECT_EQ(testing_support::ReadFile(out / "文档/说明.txt"), "text");
  EXPECT_EQ(testing_support::ReadFile(out / "dot/file"), "dot");
  EXPECT_EQ(testing_support::ReadFile(out / "bin/link"), "text");
  EXPECT_TRUE(Strays().empty());
}

TEST_F(ArchiveKitTest, RefusesEveryEntryThatWouldReachOutside) {
  const struct {
    const char* what;
    ArchiveEntry entry;
  } cases[] = {
      {"climbs out", {"../evil", Kind::kFile, "x"}},
      {"climbs out deeper", {"a/../../evil", Kind::kFile, "x"}},
      {"climbs out with backslashes", {"a\\..\\..\\evil", Kind::kFile, "x"}},
      {"absolute", {"/evil", Kind::kFile, "x"}},
      {"drive", {"C:evil", Kind::kFile, "x"}},
      {"link out", {"l", Kind::kSymlink, "", {}, 0777, "../evil"}},
      {"absolute link", {"l", Kind::kSymlink, "", {}, 0777, "/etc/passwd"}},
      {"device", {"dev", Kind::kCharDevice, "", {}, 0666}},
      {"set-user-id", {"suid", Kind::kFile, "x", {}, 04755}},
      {"set-group-id", {"sgid", Kind::kFile, "x", {}, 02755}},
  };
  for (const auto& c : cases) {
    // Each bad entry follows a good one, so the refusal must also work once extraction is under
    // way. In "a/../../evil" the path goes one level down, back to the output folder and then
    // above it, so looking at the first component is not enough.
    EXPECT_EQ(ExtractFails({{"first", Kind::kFile, "ok"}, c.entry}), kArchiveUnsafeEntry) << c.what;
    EXPECT_EQ(Strays(), std::vector<std::string>()) << c.what;
    // Removes what the good entry may have left, so that the next case starts without an output
    // folder.
    std::filesystem::remove_all(drive_ / "work/out");
  }
}

TEST_F(ArchiveKitTest, ALinkCannotCarryALaterEntryOutside) {
  // "x" points at the folder itself; writing "x/l" must not follow it.
  try {
    // Were "x" followed, "x/l" would become a link in the output folder to ../evil, and "x/l/f"
    // would then be written to work/evil. Refusing the archive and extracting it harmlessly are
    // both accepted; the test looks just at what appears outside.
    Extract({{"x", Kind::kSymlink, "", {}, 0777, "."},
             {"x/l", Kind::kSymlink, "", {}, 0777, "../evil"},
             {"x/l/f", Kind::kFile, "outside?"}});
  } catch (const ArchiveError&) {
  }
  EXPECT_TRUE(Strays().empty());
}

TEST_F(ArchiveKitTest, LimitsBoundTheEntriesAndTheBytes) {
  // Three entries against a limit of two.
  EXPECT_EQ(
      ExtractFails({{"a", Kind::kFile, "1"}, {"b", Kind::kFile, "2"}, {"c", Kind::kFile, "3"}},
                   {.max_entries = 2}),
      kArchiveTooLarge);
  // The limit is inclusive: 64 bytes are refused at 63 and pass at 64.
  EXPECT_EQ(ExtractFails({{"big", Kind::kFile, std::string(64, 'x')}}, {.max_total_bytes = 63}),
            kArchiveTooLarge);
  EXPECT_EQ(ExtractFails({{"big", Kind::kFile, std::string(64, 'x')}}, {.max_total_bytes = 64}), 0);
}

TEST_F(ArchiveKitTest, DamagedArchivesAndCodecsAreErrors) {
  ASSERT_TRUE(testing_support::Write7z(drive_ / "work/a.7z",
                                       {{"f", Kind::kFile, std::string(100000, 'q')}}));
  ArchiveLibrary library(L"C:\\work\\7za.dll", digest_);
  const ArchiveExtractor extractor(library);
  // Returns the error code or 0, so one extractor can be tried on several archives. A failure with
  // one must not spoil the next.
  auto code = [&extractor](const std::wstring& archive) {
    try {
      extractor.Extract(archive, L"C:\\work\\out");
    } catch (const ArchiveError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(code(L"C:\\work\\missing.7z"), kArchiveOpenFailed);
  testing_support::WriteFile(drive_ / "work/text.7z", "not an archive");
  EXPECT_EQ(code(L"C:\\work\\text.7z"), kArchiveOpenFailed);
  std::string bytes = testing_support::ReadFile(drive_ / "work/a.7z");
  testing_support::WriteFile(drive_ / "work/cut.7z", bytes.substr(0, bytes.size() / 2));
  // Only asks for some error, because the code depends on the stage at which the missing half is
  // noticed.
  EXPECT_NE(code(L"C:\\work\\cut.7z"), 0);

  // The constructor does the loading and checking, so building the object is the whole test.
  auto load = [](const std::wstring& path, const std::string& digest) {
    try {
      ArchiveLibrary other(path, digest);
    } catch (const ArchiveError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(load(L"C:\\work\\7za.dll", std::string(64, '0')), kArchiveLibraryUnusable);
  EXPECT_EQ(load(L"C:\\work\\none.dll", digest_), kArchiveLibraryUnusable);
  std::filesystem::create_symlink(drive_ / "work/7za.dll", drive_ / "work/link.dll");
  // The link leads to the right file and the digest matches, so the refusal is about the link
  // itself.
  EXPECT_EQ(load(L"C:\\work\\link.dll", digest_), kArchiveLibraryUnusable);
  std::string upper = digest_;
  // toupper is undefined for negative values, hence the cast to unsigned char. The digest must
  // compare equal whatever the case of its hex letters.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(load(L"C:\\work\\7za.dll", upper), 0);
}

}  // namespace

}  // namespace platform
