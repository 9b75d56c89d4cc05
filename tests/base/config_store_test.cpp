/*
 * Runs the configs table and the install-states table against real SQLite files and checks the
 * results with direct SQL. The fixture sets up a temporary machine, the product paths and a fixed
 * cipher key before each test, and takes the key source away afterwards. A raw connection stands
 * in for a second program: it reads the stored columns, inserts rows and holds write locks. The
 * cases cover creation, replacement, enciphered payloads, files that cannot serve as a database,
 * and waiting for another writer.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/config_table.h"
#include "base/install_states_db.h"
#include "base/product_paths.h"
#include "base/xxtea.h"
#include "platform/paths.h"
#include "support/temp_machine.h"

namespace {

using config_table::ConfigRecord;
using config_table::ConfigTable;
using testing_support::TempMachine;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

// Direct SQL on a store file, as another program of the product would run it.
class RawDb {
 public:
  // SQLite creates a missing file when it is first written, so the tests open this connection only
  // after the store has made its own.
  explicit RawDb(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // The first column of the first row, or "<none>".
  std::string Text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the temporary machine exists when the paths are
  // set. The fixed key lets a test decipher stored payloads itself.
  ConfigStoreTest() {
    base::ProductPaths::Instance().Init(L"Tolvane");
    base::SetCipherKeySource([] { return std::string(kMachineId); });
  }
  // The key source is set outside the fixture object, so it would otherwise stay in force for
  // later tests.
  ~ConfigStoreTest() override { base::SetCipherKeySource(nullptr); }

  static std::wstring DbPath(const wchar_t* file) {
    return L"C:\\Users\\tester\\AppData\\Roaming\\Quorvel\\Tolvane\\db\\" + std::wstring(file);
  }
  static std::filesystem::path Native(const wchar_t* file) {
    return *platform::ToNative(DbPath(file));
  }

  TempMachine machine_{TempMachine::DefaultFacts()};
};

TEST_F(ConfigStoreTest, AFreshProfileGetsTheFolderTheFileAndTheTableInWalMode) {
  // The folder must be absent at first, or the test would not show that opening the table creates
  // it.
  ASSERT_FALSE(std::filesystem::exists(Native(L"Configs.db").parent_path()));
  ConfigTable table(DbPath(L"Configs.db"));
  ASSERT_TRUE(table.is_open());
  ASSERT_TRUE(table.Set({"k", "v", false, "d"}));

  RawDb raw(Native(L"Configs.db"));
  // WAL mode is recorded in the database file, so a separate connection sees it too.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  // SQLite keeps the text of the CREATE statement, so even a change of spacing in the schema fails
  // here.
  EXPECT_EQ(raw.Text("SELECT sql FROM sqlite_master WHERE name='configs'"),
            "CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
            "unique,value TEXT,encrypt int,json_data TEXT)");
  // Joining the columns checks all three in one read; a NULL in any of them would make the whole
  // result NULL.
  EXPECT_EQ(raw.Text("SELECT value||'|'||encrypt||'|'||json_data FROM configs WHERE key='k'"),
            "v|0|d");
}

TEST_F(ConfigStoreTest, ARowIsReplacedWholePerKeyAndRemovedByKey) {
  ConfigTable table(DbPath(L"Configs.db"));
  ASSERT_TRUE(table.Set({"k", "first", false, "one"}));
  // The empty payload must replace "one"; an update that skipped empty fields would leave it
  // behind.
  ASSERT_TRUE(table.Set({"k", "second", false, ""}));
  const auto row = table.Get("k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "second");
  EXPECT_EQ(row->json_data, "");
  EXPECT_EQ(RawDb(Native(L"Configs.db")).Text("SELECT count(*) FROM configs"), "1");

  EXPECT_FALSE(table.Get(""));
  EXPECT_FALSE(table.Set({"", "v", false, ""}));
  EXPECT_FALSE(table.Get("other"));
  // The key is read up to its first NUL.
  EXPECT_TRUE(table.Get(std::string("k\0tail", 6)));
  table.Remove("k");
  EXPECT_FALSE(table.Get("k"));
}

TEST_F(ConfigStoreTest, EncipheredPayloadsAreStoredUnderTheMachineIdAndReadBackPlain) {
  ConfigTable table(DbPath(L"Configs.db"));
  ASSERT_TRUE(table.Set({"mine", "v", true, R"({"token":"t"})"}));
  RawDb raw(Native(L"Configs.db"));
  const std::string stored = raw.Text("SELECT json_data FROM configs WHERE key='mine'");
  // The stored text is checked by deciphering it with the machine id, not by comparing it with
  // fixed bytes.
  EXPECT_EQ(base::XxteaDecryptFromBase64(kMachineId, stored.c_str()), R"({"token":"t"})");
  EXPECT_EQ(table.Get("mine")->json_data, R"({"token":"t"})");

  // A row another program wrote, and one whose payload does not decipher.
  const std::string theirs = base::XxteaEncryptToBase64(kMachineId, "secret");
  ASSERT_EQ(raw.Exec("INSERT INTO configs(key,value,encrypt,json_data) VALUES('theirs','x',1,'" +
                     theirs + "'),('broken','y',1,'not base64!')"),
            SQLITE_OK);
  const auto row = table.Get("theirs");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->encrypt);
  EXPECT_EQ(row->json_data, "secret");
  // A payload that does not decipher comes back empty, while the row and its plain value remain
  // readable.
  EXPECT_EQ(table.Get("broken")->json_data, "");
  EXPECT_EQ(table.Get("broken")->value, "y");

  // Without the machine id nothing can be enciphered or deciphered.
  base::SetCipherKeySource(nullptr);
  EXPECT_FALSE(table.Set({"later", "v", true, "p"}));
  // The same row gave "secret" before, so the key is asked for at each call and not kept from the
  // time of opening.
  EXPECT_EQ(table.Get("theirs")->json_data, "");
}

TEST_F(ConfigStoreTest, AFileThatIsNoDatabaseLeavesTheTableClosed) {
  // SQLite reads a file's header only on first access, so opening alone would not reveal that
  // these bytes are no database.
  testing_support::WriteFile(Native(L"OTable.db"), std::string(4096, 'x'));
  std::filesystem::create_directories(Native(L"Configs.db"));  // a folder in the file's place
  for (const wchar_t* file : {L"OTable.db", L"Configs.db"}) {
    ConfigTable table(DbPath(file));
    EXPECT_FALSE(table.is_open());
    EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    EXPECT_FALSE(table.Get("k"));
    // On a closed table this has to return quietly.
    table.Remove("k");
  }
  // The foreign file keeps its content; it is neither cleared nor replaced by a new database.
  EXPECT_EQ(testing_support::ReadFile(Native(L"OTable.db")), std::string(4096, 'x'));
}

TEST_F(ConfigStoreTest, ALinkPlantedAtTheFileIsNotFollowed) {
  const auto elsewhere = machine_.scratch() / "elsewhere.db";
  // An empty file is a valid new database to SQLite, so following the link would have opened it
  // and made the table usable.
  testing_support::WriteFile(elsewhere, "");
  std::filesystem::create_directories(Native(L"Configs.db").parent_path());
  std::filesystem::create_symlink(elsewhere, Native(L"Configs.db"));
  ConfigTable table(DbPath(L"Configs.db"));
  EXPECT_FALSE(table.is_open());
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);
}

TEST_F(ConfigStoreTest, AWriterOfAnotherProgramIsWaitedForAndNoRowIsLost) {
  // Both stores are opened before the locks are taken, so the waiting measured below is that of
  // the writes and not of creating tables.
  ConfigTable table(DbPath(L"Configs.db"));
  ASSERT_TRUE(table.is_open());
  const base::SqliteHandle states = base::OpenInstallStatesDatabase();
  ASSERT_TRUE(states);
  std::atomic<bool> locked{false};
  std::thread other([&] {
    RawDb configs(Native(L"Configs.db"));
    RawDb install_states(Native(L"install_states.db"));
    // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first
    // write.
    configs.Exec("BEGIN IMMEDIATE");
    install_states.Exec("BEGIN IMMEDIATE");
    // Set only after both locks are requested, so the main thread's writes begin during the 300 ms
    // hold and have to wait for the commits.
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    configs.Exec("COMMIT");
    install_states.Exec("COMMIT");
  });
  while (!locked) std::this_thread::yield();
  EXPECT_TRUE(table.Set({"k", "v", false, ""}));
  EXPECT_TRUE(base::SaveInstallStateRow(states, "com.game", R"({"status":"paused"})"));
  other.join();
  EXPECT_EQ(table.Get("k")->value, "v");
}

TEST_F(ConfigStoreTest, InstallStatesKeepTheLatestNoticePerPackage) {
  // A null handle, as from a failed open, is refused with false.
  EXPECT_FALSE(base::SaveInstallStateRow(nullptr, "p", "{}"));
  for (const char* state : {R"({"status":"paused"})", R"({"status":"Installed"})"}) {
    // Each save opens the database anew, so the second state replaces the first through the file
    // and not through a shared connection.
    EXPECT_TRUE(base::SaveInstallStateRow(base::OpenInstallStatesDatabase(), "com.game", state));
  }
  EXPECT_TRUE(base::SaveInstallStateRow(base::OpenInstallStatesDatabase(), "other", "{}"));
  RawDb raw(Native(L"install_states.db"));
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  // Three saves for two packages leave two rows.
  EXPECT_EQ(raw.Text("SELECT count(*) FROM install_states"), "2");
  EXPECT_EQ(raw.Text("SELECT install_state FROM install_states WHERE package_name='com.game'"),
            R"({"status":"Installed"})");
}

}  // namespace
