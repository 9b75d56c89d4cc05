/*
 * Creates desktop and Start menu shortcuts on a temporary machine and reads them back in two ways.
 * ShellLink::Load gives the Windows view of target, arguments and description, while EntryValue
 * reads the raw Desktop Entry text that a Linux desktop acts on. The create functions fill in
 * link_file_path of the ShortcutInfo they are given, and most checks use that path, so creation
 * has to come first.
 */
#include "base/shell_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/paths.h"
#include "platform/shell_link.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using testing_support::TempMachine;

// Both folders end in a backslash, so a link's file name can be appended as it is.
const std::wstring kDesktop = L"C:\\Users\\tester\\Desktop\\";
const std::wstring kStartMenu = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\";
const std::wstring kLauncher =
    L"C:\\Program Files\\Quorvel\\Tolvane\\Application\\TolvaneLauncher.exe";

// Only for paths that ToNative can map, because the result is dereferenced directly.
std::filesystem::path Native(const std::wstring& path) { return *platform::ToNative(path); }

// The value of `key` in the link's Desktop Entry, or "<absent>".
std::string EntryValue(const std::wstring& link, const std::string& key) {
  std::istringstream in(testing_support::ReadFile(Native(link)));
  for (std::string line; std::getline(in, line);) {
    // The "=" belongs to the prefix, so a longer key that merely starts with the same letters does
    // not match. A key with nothing after it gives "", which stays distinct from "<absent>". The
    // first match wins.
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "<absent>";
}

TEST(ShellLinksTest, TheLinksLandInTheirFoldersAndStartTheTargetWithItsArguments) {
  TempMachine machine(TempMachine::DefaultFacts());
  // The fields are target, link name, arguments, description and icon. The trailing space in the
  // arguments is deliberate: it must survive in the link but add no argument to Exec.
  ShortcutInfo desktop{kLauncher, L"澜屿匣舟.lnk",
                       L"--from \"2\" --launch-proc-name \"TolvaneStore.exe\" ", L"", L""};
  ASSERT_TRUE(CreateDesktopShortcut(desktop, false));
  EXPECT_EQ(desktop.link_file_path, kDesktop + L"澜屿匣舟.lnk");
  ShortcutInfo menu{kLauncher, L"澜屿匣舟.lnk", L"", L"the store", L"C:\\icons\\apk.ico"};
  ASSERT_TRUE(CreateStartMenuShortcut(menu, false));
  EXPECT_EQ(menu.link_file_path, kStartMenu + L"澜屿匣舟.lnk");

  platform::ShellLink link;
  ASSERT_EQ(link.Load(desktop.link_file_path), platform::S_OK);
  EXPECT_EQ(link.path(), kLauncher);
  // The argument text comes back character for character, including quotes and the last space,
  // although Exec holds it split up and quoted anew.
  EXPECT_EQ(link.arguments(), L"--from \"2\" --launch-proc-name \"TolvaneStore.exe\" ");
  EXPECT_EQ(link.description(), L"");
  const std::string launcher = Native(kLauncher).string();
  EXPECT_EQ(EntryValue(desktop.link_file_path, "Exec"),
            "\"" + launcher + "\" \"--from\" \"2\" \"--launch-proc-name\" \"TolvaneStore.exe\"");
  EXPECT_EQ(EntryValue(desktop.link_file_path, "Name"), "澜屿匣舟");
  // An empty description is written, empty arguments and an empty icon are not.
  EXPECT_EQ(EntryValue(desktop.link_file_path, "Comment"), "");
  EXPECT_EQ(EntryValue(desktop.link_file_path, "Icon"), "<absent>");
  EXPECT_EQ(EntryValue(menu.link_file_path, "X-Tolvane-Arguments"), "<absent>");
  EXPECT_EQ(EntryValue(menu.link_file_path, "Exec"), "\"" + launcher + "\"");
  EXPECT_EQ(EntryValue(menu.link_file_path, "Comment"), "the store");
  EXPECT_EQ(EntryValue(menu.link_file_path, "Icon"), Native(L"C:\\icons\\apk.ico").string());
}

TEST(ShellLinksTest, OutsideTextCannotAddKeysOrFieldCodesToTheEntry) {
  TempMachine machine(TempMachine::DefaultFacts());
  // The arguments split as the target receives them: "\\" is one backslash.
  ShortcutInfo info{kLauncher, L"x.lnk", L"--name \"$HOME `id` 50% a\\\\b\"",
                    L"line\nExec=/bin/evil", L""};
  ASSERT_TRUE(CreateDesktopShortcut(info, false));
  // Exec is escaped twice, once for its quoted arguments and once as a string value. The target's
  // single backslash in a\b therefore becomes two and then four, "$" becomes "\\$", and "%" is
  // doubled so that it is not taken for a field code.
  EXPECT_EQ(EntryValue(info.link_file_path, "Exec"),
            "\"" + Native(kLauncher).string() + R"(" "--name" "\\$HOME \\`id\\` 50%% a\\\\b")");
  // The line break is written as a backslash and an "n", so the text after it stays inside Comment
  // and does not become a second Exec line.
  EXPECT_EQ(EntryValue(info.link_file_path, "Comment"), "line\\nExec=/bin/evil");
  platform::ShellLink link;
  ASSERT_EQ(link.Load(info.link_file_path), platform::S_OK);
  // Loading undoes the escaping and gives back the real line break.
  EXPECT_EQ(link.description(), L"line\nExec=/bin/evil");
  EXPECT_EQ(link.arguments(), info.arguments);
}

TEST(ShellLinksTest, AnExistingLinkIsReplacedAndUpdateOnlyTouchesOnlyExistingOnes) {
  TempMachine machine(TempMachine::DefaultFacts());
  ShortcutInfo missing{kLauncher, L"a.lnk", L"", L"", L""};
  // With the update-only flag set and no link present, doing nothing counts as success.
  EXPECT_TRUE(CreateDesktopShortcut(missing, true));
  EXPECT_FALSE(std::filesystem::exists(Native(kDesktop + L"a.lnk")));

  // Whatever lies at the name goes, a link planted there included; its target stays untouched.
  const auto planted = Native(L"C:\\planted.txt");
  testing_support::WriteFile(planted, "keep");
  std::filesystem::create_directories(Native(kDesktop));
  std::filesystem::create_symlink(planted, Native(kDesktop + L"a.lnk"));
  // The planted link counts as an existing one, so the update goes ahead despite the flag. It has
  // to replace the link itself; writing through it would overwrite "keep" in planted.txt.
  ShortcutInfo update{L"C:\\new\\TolvaneLauncher.exe", L"a.lnk", L"", L"", L""};
  ASSERT_TRUE(CreateDesktopShortcut(update, true));
  EXPECT_FALSE(std::filesystem::is_symlink(Native(kDesktop + L"a.lnk")));
  EXPECT_EQ(testing_support::ReadFile(planted), "keep");
  platform::ShellLink link;
  ASSERT_EQ(link.Load(update.link_file_path), platform::S_OK);
  EXPECT_EQ(link.path(), L"C:\\new\\TolvaneLauncher.exe");

  // A link that leads off the drive is not even looked at.
  std::filesystem::create_symlink(machine.scratch(), Native(kDesktop) / "c.lnk");
  ShortcutInfo off_drive{kLauncher, L"c.lnk", L"", L"", L""};
  EXPECT_FALSE(CreateDesktopShortcut(off_drive, false));

  // A folder at the name cannot be replaced.
  std::filesystem::create_directories(Native(kDesktop + L"b.lnk") / "inside");
  ShortcutInfo blocked{kLauncher, L"b.lnk", L"", L"", L""};
  EXPECT_FALSE(CreateDesktopShortcut(blocked, false));
  // The same object loaded a link successfully earlier; a missing file must still be reported as
  // not found.
  EXPECT_EQ(link.Load(kDesktop + L"none.lnk"), platform::STG_E_FILENOTFOUND);
}

}  // namespace

}  // namespace base
