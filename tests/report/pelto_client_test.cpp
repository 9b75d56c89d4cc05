/*
 * These tests check which library the client loads from a machine's install folder and what id it
 * gets from it. Most describe a temporary machine, put one of the library variants into its
 * install folder, then start the child program, which prints the id twice in brackets. A fresh
 * process for each run means that no loaded library carries over from one case to the next. The
 * JSON test needs no machine and calls the writing functions directly.
 */
#include "report/pelto_client.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/product_paths.h"
#include "base/registry.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "zorvic/machine_id.h"

namespace report {

namespace {

using testing_support::RunProcess;
using testing_support::TempMachine;

// The folder used while the registry names no InstallPath. Drive C of the machine is the directory
// drives/C under its root.
std::filesystem::path InstallFolderOf(const TempMachine& machine) {
  return machine.root() / "drives/C/Program Files/Quorvel/Tolvane";
}

// Puts `library` into the install folder as pelto.dll with `mode`, runs a fresh process that
// asks for the id twice, and returns the two answers.
std::vector<std::string> IdsWith(const TempMachine& machine, const char* library,
                                 std::filesystem::perms mode = std::filesystem::perms(0755)) {
  const auto folder = InstallFolderOf(machine);
  // A folder that exists already is accepted; the symlink test creates it before calling here.
  std::filesystem::create_directories(folder);
  // A null `library` leaves the folder as the caller prepared it.
  if (library) {
    std::filesystem::copy_file(library, folder / "pelto.dll");
    // Set explicitly, since the copy would otherwise keep the permissions of the built library.
    std::filesystem::permissions(folder / "pelto.dll", mode);
  }
  const auto result = RunProcess({PELTO_CHILD});
  std::vector<std::string> ids;
  std::smatch m;
  std::string rest = result.output;
  // The dot stops at a line end, so "[a]\n[b]\n" gives "a" and then "b". An empty id still counts,
  // as "".
  while (std::regex_search(rest, m, std::regex(R"(\[(.*)\]\n)"))) {
    // Must come before `rest` changes, because the match points into it.
    ids.push_back(m[1]);
    rest = m.suffix();
  }
  return ids;
}

// Adds 11 characters around the id, so the 43 expected below mean an id of 32.
std::string ConfigOf(const std::string& machine_id) { return "{\"GUID\":\"" + machine_id + "\"}"; }

TEST(PeltoClientTest, ProductLibraryGivesItsIdFromTheMachineId) {
  TempMachine machine(TempMachine::DefaultFacts());
  const auto ids = IdsWith(machine, PELTO_LIBRARY);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("PT1-[0-9a-f]{32}"))) << ids[0];
  EXPECT_EQ(ids[1], ids[0]);
}

TEST(PeltoClientTest, ConfigurationCarriesTheMachineIdAndFallsBackWithoutIt) {
  TempMachine machine(TempMachine::DefaultFacts());
  const std::string machine_id = ComputeZorvicDeviceId();
  EXPECT_EQ(ConfigOf(machine_id).size(), 43u);
  EXPECT_EQ(IdsWith(machine, PELTO_ECHO)[0], "cfg=" + ConfigOf(machine_id) + ";flag=1");

  // This variant's a1 returns before it stores anything, so the answer shows that b was still
  // asked, with no configuration in place.
  TempMachine other(TempMachine::DefaultFacts());
  EXPECT_EQ(IdsWith(other, PELTO_REJECT_CONFIG)[0], "cfg=;flag=0");
}

TEST(PeltoClientTest, LibrariesThatAreRefusedOrFailGiveNoId) {
  const struct {
    const char* what;
    const char* library;
    std::filesystem::perms mode;
  } cases[] = {
      {"no library", nullptr, std::filesystem::perms(0755)},
      {"writable by others", PELTO_ECHO, std::filesystem::perms(0757)},
      {"writable by its group", PELTO_ECHO, std::filesystem::perms(0775)},
      {"no export a1", PELTO_NO_A1, std::filesystem::perms(0755)},
      {"no export b", PELTO_NO_B, std::filesystem::perms(0755)},
  };
  for (const auto& c : cases) {
    // A new machine for each case; copy_file fails when pelto.dll is already there.
    TempMachine machine(TempMachine::DefaultFacts());
    // Two empty strings, not an empty vector: the child still runs and prints "[]" twice.
    EXPECT_EQ(IdsWith(machine, c.library, c.mode), (std::vector<std::string>{"", ""})) << c.what;
  }
}

TEST(PeltoClientTest, LinkedAndPlantedLibrariesAreNotLoaded) {
  TempMachine machine(TempMachine::DefaultFacts());
  const auto folder = InstallFolderOf(machine);
  std::filesystem::create_directories(folder);
  // The link leads to a library that answers when it is copied into place, so only its being a
  // link can stop it.
  std::filesystem::create_symlink(PELTO_ECHO, folder / "pelto.dll");
  // Beside the running program is not the install folder.
  std::filesystem::copy_file(PELTO_ECHO,
                             std::filesystem::path(PELTO_CHILD).parent_path() / ("pelto.dll"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(IdsWith(machine, nullptr), (std::vector<std::string>{"", ""}));
}

TEST(PeltoClientTest, InstallPathOfTheRegistryIsWhereTheLibraryLies) {
  TempMachine machine(TempMachine::DefaultFacts());
  base::ProductPaths::Instance().Init(L"Tolvane");
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvel\\Tolvane", L"InstallPath",
                       L"C:\\Elsewhere");
  const auto folder = machine.root() / "drives/C/Elsewhere";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(PELTO_ID_69, folder / "pelto.dll");
  const auto result = RunProcess({PELTO_CHILD});
  // With its NUL, an id of 69 characters just fills the 70 bytes that b demands; nothing may be
  // cut.
  EXPECT_EQ(result.output, "[" + std::string(69, 'x') + "]\n[" + std::string(69, 'x') + "]\n");
}

TEST(PeltoClientTest, JsonWriting) {
  // Members come out in key order, not in the order given.
  EXPECT_EQ(WriteJsonObject({{"GUID", "abc"}, {"A", "x\"y"}}), R"({"A":"x\"y","GUID":"abc"})");
  EXPECT_EQ(WriteJsonObject({}), "{}");
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"a\tb", "a\\tb"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001F"},
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
      {"\xe5\x8c\xa3", "\xe5\x8c\xa3"},     // UTF-8 bytes stay
      {std::string("q\"\0z", 4), "q\\\""},  // rewritten up to the first NUL
  };
  // WriteJsonString returns the text without surrounding quotes.
  for (const auto& c : cases) EXPECT_EQ(WriteJsonString(c.text), c.written) << c.text;
}

}  // namespace

}  // namespace report
