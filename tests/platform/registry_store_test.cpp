/*
 * Checks the registry store, an SQLite file in the machine root, from three sides: the C++ calls,
 * the machine tool run as separate processes, and rows inserted by raw SQL. Each test has its own
 * temporary machine, so no keys carry over. The calls return 0 on success and a Windows error code
 * otherwise, and the tool reports failure through its exit code. A value can be stored only in an
 * existing key, so the Set helper creates the key first. The list of recorded faults is the one
 * piece of state kept outside the tests.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "platform/fault_report.h"
#include "platform/text_codec.h"
#include "platform/win_error.h"
#include "support/run_process.h"
#include "support/temp_machine.h"

namespace {

namespace reg = platform::registry;
using reg::Hive;
using testing_support::RunProcess;
using testing_support::TempMachine;

// The parentheses of the call keep the commas of a byte list from splitting the arguments of a
// gtest macro.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// Writes key rows as another program sharing the store may, bypassing the API.
void InsertRawKeys(const TempMachine& machine, const std::vector<std::string>& paths) {
  // The store must already have its tables. sqlite3_open would otherwise create an empty file, and
  // preparing the insert would fail for want of a keys table.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((machine.root() / "registry.db").c_str(), &db), SQLITE_OK);
  for (const auto& path : paths) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO keys(hive, path) VALUES('HKLM', ?1)", -1, &st, nullptr),
        SQLITE_OK);
    // The length is passed explicitly and SQLite does not check the encoding, so bytes that are
    // not valid UTF-8 are stored as they are. SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << path;
    // Each statement must be finalized before the close, as sqlite3_close refuses a connection
    // that still has one.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// Lives outside the tests because the reporter is a plain function pointer and cannot capture a
// local. It is never cleared, and the damaged store test expects exactly one entry.
std::vector<std::string> faults;
void RecordFault(const std::string& text) { faults.push_back(text); }

// Creating a key that already exists succeeds, so this can be repeated to overwrite a value. The
// first error is returned, so on a locked key the refusal may come from CreateKey before SetValue
// is tried.
uint32_t Set(Hive hive, const std::wstring& key, const std::wstring& name, uint32_t type,
             const std::vector<uint8_t>& data) {
  if (uint32_t rc = reg::CreateKey(hive, key); rc != 0) return rc;
  return reg::SetValue(hive, key, name, type, data.data(), data.size());
}

TEST(RegistryStoreTest, KeysAndNamesCompareWithoutCaseAndKeepTheirCase) {
  TempMachine machine(TempMachine::DefaultFacts());
  ASSERT_EQ(Set(Hive::kLocalMachine, L"SOFTWARE\\Quorvel\\Tolvane", L"InstallPath", reg::kRegBinary,
                Bytes({1, 2, 3})),
            0u);
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(Hive::kLocalMachine, L"software\\QUORVEL\\tolvane", L"installpath", &v),
            0u);
  EXPECT_EQ(v.data, Bytes({1, 2, 3}));

  // A write through another spelling keeps the first spelling of key and value.
  ASSERT_EQ(Set(Hive::kLocalMachine, L"SOFTWARE\\QUORVEL\\TOLVANE", L"INSTALLPATH", reg::kRegBinary,
                Bytes({4})),
            0u);
  std::wstring name;
  // Index 1 is used because Classes, which the store holds from the start, comes first under
  // SOFTWARE.
  ASSERT_EQ(reg::EnumKey(Hive::kLocalMachine, L"SOFTWARE", 1, &name), 0u);
  EXPECT_EQ(name, L"Quorvel");
  ASSERT_EQ(reg::EnumValue(Hive::kLocalMachine, L"SOFTWARE\\Quorvel\\Tolvane", 0, &name, &v), 0u);
  EXPECT_EQ(name, L"InstallPath");
  EXPECT_EQ(v.data, Bytes({4}));
  // No second value means that INSTALLPATH replaced the data of InstallPath and did not add a row
  // beside it.
  EXPECT_EQ(reg::EnumValue(Hive::kLocalMachine, L"SOFTWARE\\Quorvel\\Tolvane", 1, &name, &v),
            platform::kErrorNoMoreItems);
}

TEST(RegistryStoreTest, HivesAreSeparateAndClassesRootLiesInLocalMachine) {
  TempMachine machine(TempMachine::DefaultFacts());
  ASSERT_EQ(Set(Hive::kCurrentUser, L"Software\\X", L"v", reg::kRegDword, Bytes({1, 0, 0, 0})), 0u);
  // A null result pointer asks only whether the value exists.
  EXPECT_EQ(reg::QueryValue(Hive::kLocalMachine, L"Software\\X", L"v", nullptr),
            platform::kErrorFileNotFound);

  // The four bytes are the letter A in UTF-16LE and its terminator. An empty value name stands for
  // the key's default value, and an empty key path, as opened below, for the hive root.
  ASSERT_EQ(Set(Hive::kClassesRoot, L"Tolvane\\shell", L"", reg::kRegSz, Bytes({65, 0, 0, 0})), 0u);
  EXPECT_EQ(
      reg::QueryValue(Hive::kLocalMachine, L"SOFTWARE\\Classes\\Tolvane\\shell", L"", nullptr), 0u);
  EXPECT_EQ(reg::OpenKey(Hive::kClassesRoot, L"", false), 0u);
}

TEST(RegistryStoreTest, SetValueNeedsAnExistingKey) {
  TempMachine machine(TempMachine::DefaultFacts());
  const uint8_t b = 1;
  EXPECT_EQ(reg::SetValue(Hive::kLocalMachine, L"SOFTWARE\\Missing", L"v", reg::kRegBinary, &b, 1),
            platform::kErrorFileNotFound);
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE\\Missing", false),
            platform::kErrorFileNotFound);
}

TEST(RegistryStoreTest, DeleteKeyRefusesKeysWithSubKeysAndTheHiveRoot) {
  TempMachine machine(TempMachine::DefaultFacts());
  // Creating the deeper key also creates Software\A, which the next steps rely on.
  ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software\\A\\B"), 0u);
  ASSERT_EQ(Set(Hive::kCurrentUser, L"Software\\A", L"v", reg::kRegBinary, Bytes({1})), 0u);
  // A key goes only after its sub-keys, so the same call succeeds once B is deleted. Values do not
  // block it.
  EXPECT_EQ(reg::DeleteKey(Hive::kCurrentUser, L"Software\\A"), platform::kErrorAccessDenied);
  EXPECT_EQ(reg::DeleteKey(Hive::kCurrentUser, L"Software\\A\\B"), 0u);
  EXPECT_EQ(reg::DeleteKey(Hive::kCurrentUser, L"Software\\A"), 0u);
  // The key's values went with it and do not reappear with a new key of that name.
  ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software\\A"), 0u);
  EXPECT_EQ(reg::QueryValue(Hive::kCurrentUser, L"Software\\A", L"v", nullptr),
            platform::kErrorFileNotFound);
  EXPECT_EQ(reg::DeleteKey(Hive::kCurrentUser, L""), platform::kErrorAccessDenied);
  EXPECT_EQ(reg::DeleteKey(Hive::kCurrentUser, L"Software\\Nope"), platform::kErrorFileNotFound);
}

TEST(RegistryStoreTest, HiveRootsAreNeitherDeletedNorEmptied) {
  TempMachine machine(TempMachine::DefaultFacts());
  ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software\\A"), 0u);
  // The root of this hive is itself a key inside another one, SOFTWARE\Classes, so it could be
  // deleted like any ordinary key if an empty path were not refused here too.
  EXPECT_EQ(reg::DeleteKey(Hive::kClassesRoot, L""), platform::kErrorAccessDenied);
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE\\Classes", false), 0u);

  ASSERT_EQ(reg::CreateKey(Hive::kClassesRoot, L"Tolvane"), 0u);
  for (const char* hive : {"HKCU", "HKCR", "HKEY_CURRENT_USER\\"}) {
    SCOPED_TRACE(hive);
    // Deleting through the tool also removes sub-keys, so it has to refuse a root before it
    // starts. The checks after the loop show that nothing below was lost. The last spelling ends
    // in a backslash but still names the root.
    EXPECT_EQ(RunProcess({TOLVANE_MACHINE_TOOL, "reg", "delete", hive}).exit_code, 3);
  }
  EXPECT_EQ(reg::OpenKey(Hive::kCurrentUser, L"Software\\A", false), 0u);
  EXPECT_EQ(reg::OpenKey(Hive::kClassesRoot, L"Tolvane", false), 0u);
}

TEST(RegistryStoreTest, SubKeyNamesWithLikeWildcardsDoNotMatchOtherKeys) {
  TempMachine machine(TempMachine::DefaultFacts());
  ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software\\a_b\\child"), 0u);
  ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software\\axb"), 0u);
  // "axb" has no sub-keys even though "a_b" as a LIKE pattern would match it.
  EXPECT_EQ(reg::DeleteKey(Hive::kCurrentUser, L"Software\\axb"), 0u);
  std::wstring name;
  // The key with the underscore must still have its child after its neighbour was deleted.
  EXPECT_EQ(reg::EnumKey(Hive::kCurrentUser, L"Software\\a_b", 0, &name), 0u);
  EXPECT_EQ(name, L"child");
}

TEST(RegistryStoreTest, SubKeysBelowNonAsciiKeysAreNamedInFull) {
  TempMachine machine(TempMachine::DefaultFacts());
  // Character and byte counts differ in these names. Software\é is 10 characters but 11 bytes in
  // UTF-8, so cutting the parent off by bytes in a text counted in characters would return "hild"
  // instead of "child". The other names use three and four bytes for a character.
  const std::wstring parents[] = {L"Software\\\u00e9", L"Software\\\u4e2d\u6587\\x",
                                  L"Software\\\U0001F600"};
  for (const auto& parent : parents) {
    ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, parent + L"\\child"), 0u);
    ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, parent + L"\\\u00f6l"), 0u);
    std::wstring name;
    ASSERT_EQ(reg::EnumKey(Hive::kCurrentUser, parent, 0, &name), 0u);
    EXPECT_EQ(name, L"child");
    ASSERT_EQ(reg::EnumKey(Hive::kCurrentUser, parent, 1, &name), 0u);
    EXPECT_EQ(name, L"\u00f6l");
    EXPECT_EQ(reg::EnumKey(Hive::kCurrentUser, parent, 2, &name), platform::kErrorNoMoreItems);
  }
}

TEST(RegistryStoreTest, ReadonlyKeysFromMachineJsonRefuseWrites) {
  auto facts = TempMachine::DefaultFacts();
  TempMachine machine(facts);
  // The value has to be written before the lock is set, or there would be nothing to read back at
  // the end.
  ASSERT_EQ(Set(Hive::kLocalMachine, L"SOFTWARE\\Locked\\Sub", L"v", reg::kRegBinary, Bytes({1})),
            0u);
  // Entries match without regard to case and cover all keys below them, and a bare hive name locks
  // the whole hive. Matching goes by whole key names, so LockedNot is not covered by the entry for
  // Locked.
  facts["registry_readonly"] = {"HKLM\\software\\locked", "HKCU"};
  machine.WriteMachineJson(facts);

  // The last argument asks for write access. The same key still opens for reading.
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE\\Locked\\Sub", true),
            platform::kErrorAccessDenied);
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE\\Locked\\Sub", false), 0u);
  EXPECT_EQ(Set(Hive::kLocalMachine, L"SOFTWARE\\Locked\\Sub", L"v", reg::kRegBinary, Bytes({2})),
            platform::kErrorAccessDenied);
  EXPECT_EQ(reg::DeleteKey(Hive::kLocalMachine, L"SOFTWARE\\Locked\\Sub"),
            platform::kErrorAccessDenied);
  EXPECT_EQ(reg::DeleteValue(Hive::kLocalMachine, L"SOFTWARE\\Locked\\Sub", L"v"),
            platform::kErrorAccessDenied);
  EXPECT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software\\New"), platform::kErrorAccessDenied);
  // Keys beside the locked one stay writable.
  EXPECT_EQ(reg::CreateKey(Hive::kLocalMachine, L"SOFTWARE\\LockedNot"), 0u);
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(Hive::kLocalMachine, L"SOFTWARE\\Locked\\Sub", L"v", &v), 0u);
  EXPECT_EQ(v.data, Bytes({1}));
}

TEST(RegistryStoreTest, AnotherProcessSeesAWriteAtOnceAndViceVersa) {
  TempMachine machine(TempMachine::DefaultFacts());
  auto text = platform::WideToUtf16Le(L"C:\\Program Files\\Quorvel\\Tolvane");
  // Adds the two zero bytes that end a UTF-16 string, as registry strings store their terminator.
  // The tool leaves it out of the text it prints.
  text.insert(text.end(), {0, 0});
  ASSERT_EQ(
      Set(Hive::kLocalMachine, L"SOFTWARE\\Quorvel\\Tolvane", L"InstallPath", reg::kRegSz, text),
      0u);

  auto got = RunProcess(
      {TOLVANE_MACHINE_TOOL, "reg", "get", "HKLM\\SOFTWARE\\Quorvel\\Tolvane", "InstallPath"});
  ASSERT_EQ(got.exit_code, 0) << got.errors;
  auto j = nlohmann::json::parse(got.output);
  EXPECT_EQ(j["type"], "REG_SZ");
  EXPECT_EQ(j["data"], "C:\\Program Files\\Quorvel\\Tolvane");

  // The key does not exist in this hive yet, so the tool has to create it. As a 64-bit number -1
  // has all bits set, which gives eight bytes of 0xFF.
  auto set = RunProcess({TOLVANE_MACHINE_TOOL, "reg", "set", "HKCU\\Software\\Quorvel\\Tolvane",
                         "ClientType", "REG_QWORD", "-1"});
  ASSERT_EQ(set.exit_code, 0) << set.errors;
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(Hive::kCurrentUser, L"Software\\Quorvel\\Tolvane", L"ClientType", &v),
            0u);
  EXPECT_EQ(v.type, reg::kRegQword);
  EXPECT_EQ(v.data, std::vector<uint8_t>(8, 0xFF));
}

TEST(RegistryStoreTest, ToolRoundTripsEveryValueType) {
  TempMachine machine(TempMachine::DefaultFacts());
  struct Case {
    const char* type;
    const char* input;
    nlohmann::json expected;  // the "data" or "hex" the tool prints back
    // Left empty for the two string types, whose raw bytes are then not compared; only the text
    // printed by the tool is.
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"REG_SZ", "héllo 中", "héllo 中", {}},
      {"REG_EXPAND_SZ", "%TEMP%\\x", "%TEMP%\\x", {}},
      {"REG_DWORD", "4294967295", 4294967295u, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"REG_QWORD", "0x0102030405060708", 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"REG_BINARY", "00ab0f", "00ab0f", {0x00, 0xAB, 0x0F}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    // A name for each type lets all five values stand side by side in one key.
    const std::string name = std::string("v_") + k.type;
    ASSERT_EQ(
        RunProcess({TOLVANE_MACHINE_TOOL, "reg", "set", "HKLM\\SOFTWARE\\T", name, k.type, k.input})
            .exit_code,
        0);
    auto got = RunProcess({TOLVANE_MACHINE_TOOL, "reg", "get", "HKLM\\SOFTWARE\\T", name});
    ASSERT_EQ(got.exit_code, 0);
    auto j = nlohmann::json::parse(got.output);
    EXPECT_EQ(j["type"], k.type);
    // Binary data is printed under "hex" and the other types under "data", so whichever is present
    // is compared.
    EXPECT_EQ(j.contains("data") ? j["data"] : j["hex"], k.expected);
    if (!k.bytes.empty()) {
      reg::Value v;
      ASSERT_EQ(
          reg::QueryValue(Hive::kLocalMachine, L"SOFTWARE\\T", platform::Utf8ToWideText(name), &v),
          0u);
      EXPECT_EQ(v.data, k.bytes);
    }
  }
  // With a value name the tool deletes just that value, and reading it again exits with 1. Without
  // a name it deletes the key, although the other four values are still in it.
  EXPECT_EQ(RunProcess({TOLVANE_MACHINE_TOOL, "reg", "delete", "HKLM\\SOFTWARE\\T", "v_REG_SZ"})
                .exit_code,
            0);
  EXPECT_EQ(
      RunProcess({TOLVANE_MACHINE_TOOL, "reg", "get", "HKLM\\SOFTWARE\\T", "v_REG_SZ"}).exit_code,
      1);
  EXPECT_EQ(RunProcess({TOLVANE_MACHINE_TOOL, "reg", "delete", "HKLM\\SOFTWARE\\T"}).exit_code, 0);
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE\\T", false), platform::kErrorFileNotFound);
}

TEST(RegistryStoreTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  TempMachine machine(TempMachine::DefaultFacts());
  constexpr int kProcesses = 6;
  constexpr int kValues = 15;
  std::vector<std::thread> threads;
  // Counted from several threads at once, so it has to be atomic.
  std::atomic<int> failures{0};
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([p, &failures] {
      for (int i = 0; i < kValues; ++i) {
        // Six threads each start 15 processes one after another, so up to six run at once. Each
        // thread has a key of its own, but all of them share the parent Software\Race, which the
        // first writers race to create.
        auto r = RunProcess({TOLVANE_MACHINE_TOOL, "reg", "set",
                             "HKCU\\Software\\Race\\P" + std::to_string(p), "v" + std::to_string(i),
                             "REG_QWORD", std::to_string(p * 1000 + i)});
        if (r.exit_code != 0) ++failures;
      }
    });
  }
  // This process writes too, at the same time.
  for (int i = 0; i < kValues; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software\\Race\\Self"), 0u);
    ASSERT_EQ(reg::SetValue(Hive::kCurrentUser, L"Software\\Race\\Self", L"v" + std::to_wstring(i),
                            reg::kRegBinary, &b, 1),
              0u);
  }
  // All writers must be done before the values are read back.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValues; ++i) {
      reg::Value v;
      ASSERT_EQ(reg::QueryValue(Hive::kCurrentUser, L"Software\\Race\\P" + std::to_wstring(p),
                                L"v" + std::to_wstring(i), &v),
                0u);
      // The number is stored with its lowest byte first. The largest is 5 * 1000 + 14 = 5014,
      // which is 0x1396, so the first two bytes 0x96 and 0x13 hold it in full.
      EXPECT_EQ(v.data[0] | (v.data[1] << 8), p * 1000 + i);
    }
  }
}

TEST(RegistryStoreTest, ADamagedStoreFailsAtOnceAndIsReportedOnce) {
  TempMachine machine(TempMachine::DefaultFacts());
  std::string noise(8192, '\0');
  // The pattern is the same on each run and begins with byte 13, so it cannot pass for an SQLite
  // header, which starts with the letter S.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  testing_support::WriteFile(machine.root() / "registry.db", noise);
  // Must be set before the first call on the store, since that call is the one that triggers the
  // report.
  platform::SetFaultReporter(&RecordFault);

  const uint8_t b = 1;
  EXPECT_EQ(reg::CreateKey(Hive::kLocalMachine, L"SOFTWARE\\Quorvel"), platform::kErrorBadDb);
  EXPECT_EQ(reg::SetValue(Hive::kLocalMachine, L"SOFTWARE", L"v", reg::kRegBinary, &b, 1),
            platform::kErrorBadDb);
  EXPECT_EQ(reg::QueryValue(Hive::kLocalMachine, L"SOFTWARE", L"v", nullptr),
            platform::kErrorBadDb);
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE", false), platform::kErrorBadDb);
  // Taken out before the ASSERT below, so that an early exit cannot leave the recorder installed
  // for later tests.
  platform::SetFaultReporter(nullptr);
  // Four calls failed, but the damage is reported only for the first. The report has to name the
  // file so that it can be found.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find((machine.root() / "registry.db").string()), std::string::npos)
      << faults[0];
  // The file is left as it was for whoever repairs it.
  EXPECT_EQ(testing_support::ReadFile(machine.root() / "registry.db"), noise);
}

// Rows the API never writes: a trailing or doubled separator, a name that is not valid UTF-8.
// None is listed, so the tool's walks end, and what cannot be deleted is reported.
TEST(RegistryStoreTest, RowsTheApiNeverWritesAreNotListed) {
  TempMachine machine(TempMachine::DefaultFacts());
  ASSERT_EQ(reg::CreateKey(Hive::kLocalMachine, L"SOFTWARE\\Quorvel\\Tolvane"), 0u);
  // The last two names are broken UTF-8: bytes that never occur in it, and the first byte of a
  // two-byte character with the second one cut off.
  InsertRawKeys(machine,
                {"SOFTWARE\\Quorvel\\", "SOFTWARE\\Quorvel\\\\", "SOFTWARE\\Quorvel\\\\Twice",
                 "SOFTWARE\\Quorvel\\\xff\xfe", "SOFTWARE\\Quorvel\\cut\xc3"});
  std::wstring name;
  ASSERT_EQ(reg::EnumKey(Hive::kLocalMachine, L"SOFTWARE\\Quorvel", 0, &name), 0u);
  EXPECT_EQ(name, L"Tolvane");
  EXPECT_EQ(reg::EnumKey(Hive::kLocalMachine, L"SOFTWARE\\Quorvel", 1, &name),
            platform::kErrorNoMoreItems);

  // The dump walks the keys through the same listing, so it finds the one proper sub-key and does
  // not circle on a row that leads back to its parent.
  const auto dump = RunProcess({TOLVANE_MACHINE_TOOL, "reg", "dump", "HKLM\\SOFTWARE\\Quorvel"});
  ASSERT_EQ(dump.exit_code, 0) << dump.errors;
  EXPECT_EQ(nlohmann::json::parse(dump.output)["keys"].size(), 1u);
  // The rows that are no key of their own block the delete; the walk ends and says so.
  EXPECT_EQ(
      RunProcess({TOLVANE_MACHINE_TOOL, "reg", "delete", "HKLM\\SOFTWARE\\Quorvel"}).exit_code, 3);
  // The failed delete is not undone: Tolvane was removed on the way before the parent was refused.
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE\\Quorvel\\Tolvane", false),
            platform::kErrorFileNotFound);
}

TEST(RegistryStoreTest, RowsWithTrailingSeparatorsGoWithTheirKey) {
  TempMachine machine(TempMachine::DefaultFacts());
  ASSERT_EQ(reg::CreateKey(Hive::kLocalMachine, L"SOFTWARE\\Alias\\Child"), 0u);
  // Without their trailing separators, and ignoring case, these rows name Alias and Alias\Child.
  // They must therefore be deleted along with those keys.
  InsertRawKeys(machine, {"SOFTWARE\\Alias\\", "SOFTWARE\\alias\\child\\\\"});
  EXPECT_EQ(RunProcess({TOLVANE_MACHINE_TOOL, "reg", "delete", "HKLM\\SOFTWARE\\Alias"}).exit_code,
            0);
  EXPECT_EQ(reg::OpenKey(Hive::kLocalMachine, L"SOFTWARE\\Alias", false),
            platform::kErrorFileNotFound);
  std::wstring name;
  // Goes on until the first error, which is how the end of the list is signalled. A leftover row
  // with a trailing separator would show up here as Alias.
  for (uint32_t i = 0; reg::EnumKey(Hive::kLocalMachine, L"SOFTWARE", i, &name) == 0; ++i) {
    EXPECT_NE(name, L"Alias");
  }
  // A row left behind would become a sub-key of the new key and make the delete below fail.
  ASSERT_EQ(reg::CreateKey(Hive::kLocalMachine, L"SOFTWARE\\Alias"), 0u);
  EXPECT_EQ(reg::DeleteKey(Hive::kLocalMachine, L"SOFTWARE\\Alias"), 0u);  // no child left behind
}

TEST(RegistryStoreTest, KeysDeeperThanWindowsAllowsAreNotListed) {
  TempMachine machine(TempMachine::DefaultFacts());
  // Made in the other hive just to set up the store; the rows below go into HKLM.
  ASSERT_EQ(reg::CreateKey(Hive::kCurrentUser, L"Software"), 0u);
  std::vector<std::string> rows;
  std::string path = "SOFTWARE";
  // SOFTWARE counts as depth 1. Each round lengthens the path and stores the result, so rows exist
  // for every depth up to two past the limit. With a limit of 4 they would run from depth 2 to 6.
  for (size_t depth = 2; depth <= reg::kMaxKeyDepth + 2; ++depth) rows.push_back(path += "\\k");
  InsertRawKeys(machine, rows);
  std::wstring deepest = L"SOFTWARE";
  // Stops one level short of the limit, so the child of this key lies exactly at the limit and is
  // still listed. One level further down, the child has a row in the table but lies past the limit
  // and is left out.
  for (size_t depth = 2; depth < reg::kMaxKeyDepth; ++depth) deepest += L"\\k";
  std::wstring name;
  EXPECT_EQ(reg::EnumKey(Hive::kLocalMachine, deepest, 0, &name), 0u);
  EXPECT_EQ(reg::EnumKey(Hive::kLocalMachine, deepest + L"\\k", 0, &name),
            platform::kErrorNoMoreItems);
}

}  // namespace
