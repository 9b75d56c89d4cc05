/*
 * Checks the on-disk queue of telemetry requests: how rows are stored, handed out, retried,
 * updated and removed. Every test gets its own machine root and a store that is not yet open, so a
 * test calls Init before it records or loads. The tests drive the store through its own calls,
 * then read or alter the same file with separate SQL helpers. The running column ties the cases
 * together: a load sets it to 1 on the rows it hands out, and those rows are not handed out again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "zorvic/request_storage.h"
#include "zorvic_test_support.h"

namespace Zorvic {
namespace {

using testing_support::RunProcess;
using testing_support::TempMachine;
using testing_support::WriteFile;
using zorvic_test::Execute;
using zorvic_test::FastClock;
using zorvic_test::Rows;

constexpr const char* kDbFolder = "C:\\data";

// The key becomes part of the database file name, so "K" gives zv_K_0e.db, the name the tests
// below look for.
ZorvicConfig Config(const std::string& key = "K") {
  ZorvicConfig config;
  config.app_key = key;
  config.db_path = kDbFolder;
  return config;
}

class StorageTest : public ::testing::Test {
 protected:
  // Call it only after Init. The id of the new row is copied into the request, because later
  // updates and deletes find the row through it. The check is an EXPECT since an ASSERT cannot be
  // used in a function that returns a value.
  std::shared_ptr<ZorvicRequest> Record(const std::string& code, int priority = 0,
                                        int attempts = 0) {
    auto request = ZorvicRequest::Create(code, {{"log_id", code}, {"v", "\xE5\xBC\xA0"}});
    request->priority = priority;
    request->attempts = attempts;
    request->event_time = 1234;
    int64_t id = 0;
    EXPECT_TRUE(storage_->RecordRequest(request, false, &id));
    request->id = id;
    return request;
  }
  // Not a plain query: loading marks the rows as running, so a second call returns the next batch
  // or nothing.
  std::vector<std::string> LoadedCodes() {
    std::vector<std::string> codes;
    for (const auto& r : storage_->LoadPendingRequests()) codes.push_back(r->event_code);
    return codes;
  }

  // Members are destroyed in reverse order, so the store goes before the clock it was built with
  // and before the machine root that holds its file.
  TempMachine machine_;
  FastClock clock_;
  std::unique_ptr<RequestStorage> storage_ = std::make_unique<RequestStorage>(clock_);
};

TEST_F(StorageTest, AFreshFolderGetsAnOwnerOnlyDatabaseInWalMode) {
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  const auto file = machine_.root() / "drives/C/data/zv_K_0e.db";
  EXPECT_EQ(storage_->native_path(), file.string());
  // A row is written and the store stays open for the next checks, since SQLite normally removes
  // the -wal and -shm files when the last connection closes.
  auto request = Record("first");
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-shm"));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto rows = Rows(file);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_code, "first");
  EXPECT_EQ(rows[0].content, "{\"log_id\":\"first\",\"v\":\"\xE5\xBC\xA0\"}");
  EXPECT_EQ(rows[0].running, 0);
  EXPECT_TRUE(storage_->DeleteRequest(request->id));
  EXPECT_FALSE(storage_->DeleteRequest(request->id));
}

TEST_F(StorageTest, TheFileIsNamedAfterTheKeyInTheConfiguredOrTheDefaultFolder) {
  // A separator is added only where the folder lacks one, and an empty folder gives the bare file
  // name without a leading backslash.
  EXPECT_EQ(RequestStorage::MakeDbPath(L"C:\\data", "K"), L"C:\\data\\zv_K_0e.db");
  EXPECT_EQ(RequestStorage::MakeDbPath(L"C:\\data\\", "K"), L"C:\\data\\zv_K_0e.db");
  EXPECT_EQ(RequestStorage::MakeDbPath(L"", "K"), L"zv_K_0e.db");
  const std::string user = platform::UserName();
  EXPECT_EQ(RequestStorage::GetDbDir(""), L"C:\\Users\\" + std::wstring(user.begin(), user.end()) +
                                              L"\\AppData\\Roaming\\Quorvel\\zorvic");
  auto config = Config();
  config.db_path.clear();
  ASSERT_TRUE(storage_->Init("", config));
  EXPECT_EQ(std::filesystem::path(storage_->native_path()).filename(), "zv_K_0e.db");
  EXPECT_EQ(std::filesystem::path(storage_->native_path()).parent_path().filename(), "zorvic");
}

TEST_F(StorageTest, TheFirstProcessOfAKeyMarksEveryRowWaitingAndLaterOnesLeaveThem) {
  {
    // The block ends this store before the next one opens. The row inserted with running = 1
    // stands for one whose process ended while it was being uploaded.
    RequestStorage first(clock_);
    ASSERT_TRUE(first.Init(kDbFolder, Config()));
    Execute(first.native_path(),
            "INSERT INTO zorvic_events (event_code, priority, report_count, event_time, "
            "event_content, last_upload_failed_time, running) VALUES ('e', 0, 0, 0, '{}', 0, 1)");
  }
  // Another live process of the key holds its mutex: the marks may be its own.
  uint32_t error = 0;
  auto other = platform::NamedMutex::Create(L"TZorvicClient_K", true, &error);
  ASSERT_TRUE(other);
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  EXPECT_EQ(Rows(storage_->native_path())[0].running, 1);

  other.reset();
  // The assignment destroys the old store before Init runs. With the other mutex released as well,
  // the new store counts as the first of its key and resets the mark from 1 to 0.
  storage_ = std::make_unique<RequestStorage>(clock_);
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  EXPECT_EQ(Rows(storage_->native_path())[0].running, 0);
}

TEST_F(StorageTest, RowsPastTenAttemptsWaitTheSquareOfTheirCountLessTwoInSeconds) {
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  const int64_t now = clock_.UnixSeconds();
  // The wait is (count - 2) squared, and more than that must have passed. Ten attempts wait 64 s,
  // so 60 is too early and 65 is enough; twelve wait 100 s, so exactly 100 still waits and 101
  // loads; twenty wait 324 s. Nine attempts do not wait at all, even when the failure was just
  // now.
  const struct {
    const char* code;
    int report_count;
    int64_t failed_ago;
  } rows[] = {
      {"nine_now", 9, 0},       {"ten_60s", 10, 60},      {"ten_65s", 10, 65},
      {"twelve_100s", 12, 100}, {"twelve_101s", 12, 101}, {"twenty_323s", 20, 323},
      {"twenty_325s", 20, 325},
  };
  for (const auto& r : rows) {
    auto request = Record(r.code, 0, r.report_count);
    // The failure time is written by SQL because Record does not set it, and it is counted back
    // from one reading of the store's own clock.
    Execute(storage_->native_path(), "UPDATE zorvic_events SET last_upload_failed_time = " +
                                         std::to_string(now - r.failed_ago) +
                                         " WHERE id = " + std::to_string(request->id));
  }
  EXPECT_EQ(LoadedCodes(),
            (std::vector<std::string>{"nine_now", "ten_65s", "twelve_101s", "twenty_325s"}));
  EXPECT_TRUE(LoadedCodes().empty());  // what was loaded is marked running
  for (const auto& row : Rows(storage_->native_path())) {
    const bool loaded = row.event_code == "nine_now" || row.event_code == "ten_65s" ||
                        row.event_code == "twelve_101s" || row.event_code == "twenty_325s";
    // Rows still in their wait must keep 0, or a later load would pass over them.
    EXPECT_EQ(row.running, loaded ? 1 : 0) << row.event_code;
  }
}

TEST_F(StorageTest, LoadsComeByPriorityThenAgeTenAtATime) {
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  Record("old_low");
  Record("new_low");
  Record("high", 5);
  // This makes twelve rows. The first load takes high, old_low, new_low and more0 to more6, which
  // leaves more7 and more8 for the second. All rows carry event_time 1234, so rows of equal
  // priority show the order in which they were recorded.
  for (int i = 0; i < 9; ++i) Record("more" + std::to_string(i));
  const auto first = storage_->LoadPendingRequests();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0]->event_code, "high");
  EXPECT_EQ(first[0]->priority, 5);
  EXPECT_EQ(first[1]->event_code, "old_low");
  EXPECT_EQ(first[2]->event_code, "new_low");
  EXPECT_EQ(first[1]->event_time, 1234);
  EXPECT_EQ(first[1]->params.at("v"), "\xE5\xBC\xA0");
  EXPECT_FALSE(first[1]->body.empty());
  EXPECT_EQ(LoadedCodes(), (std::vector<std::string>{"more7", "more8"}));
}

TEST_F(StorageTest, ARowThatCannotBeReadIsRemovedAndTheOthersStillLoad) {
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  Record("before");
  // An array, text that is not JSON, and an object whose value is a number and not a string. They
  // lie between two good rows, so a load that gave up at the first bad one would miss "after".
  for (const char* content : {"[]", "not json", "{\"k\":1}"}) {
    Execute(storage_->native_path(),
            std::string("INSERT INTO zorvic_events (event_code, priority, report_count, "
                        "event_time, event_content, last_upload_failed_time, running) VALUES "
                        "('bad', 0, 0, 0, '") +
                content + "', 0, 0)");
  }
  Record("after");
  EXPECT_EQ(LoadedCodes(), (std::vector<std::string>{"before", "after"}));
  // Loaded rows stay in the table, only marked, so the two left are the good ones and the bad ones
  // are gone.
  const auto rows = Rows(storage_->native_path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_code, "before");
}

TEST_F(StorageTest, UpdatesStoreTheAttemptsTheParametersAndTheFailureTime) {
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  auto request = Record("e");
  // Setting the mark by hand shows how the two updates differ: UpdateRequest leaves it at 1, while
  // UpdateFailedRequest puts it back to 0 so that the row can be loaded again.
  Execute(storage_->native_path(), "UPDATE zorvic_events SET running = 1");
  request->attempts = 2;
  request->params["report_count"] = "2";
  ASSERT_TRUE(storage_->UpdateRequest(request));
  auto row = Rows(storage_->native_path())[0];
  EXPECT_EQ(row.report_count, 2);
  EXPECT_EQ(row.running, 1);
  EXPECT_EQ(row.last_failed, clock_.UnixSeconds());
  EXPECT_NE(row.content.find("\"report_count\":\"2\""), std::string::npos);
  request->attempts = 3;
  ASSERT_TRUE(storage_->UpdateFailedRequest(request));
  row = Rows(storage_->native_path())[0];
  EXPECT_EQ(row.report_count, 3);
  EXPECT_EQ(row.running, 0);
}

TEST_F(StorageTest, AFileThatIsNotADatabaseIsSetAsideAndANewStoreBegins) {
  const auto file = machine_.root() / "drives/C/data/zv_K_0e.db";
  WriteFile(file, std::string(8192, 'j'));
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  Record("kept");
  EXPECT_EQ(Rows(file).size(), 1u);
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    // Matching at position 0 makes this a prefix test, so the new database and its -wal and -shm
    // files are not counted.
    if (entry.path().filename().string().find("zv_K_0e.db.corrupt-") == 0) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

TEST_F(StorageTest, ALinkInPlaceOfTheDatabaseIsRefused) {
  const auto target = machine_.scratch() / "target.db";
  // SQLite accepts an empty file as a new database, so a store that followed the link would write
  // into the target; its size staying 0 shows that it did not.
  WriteFile(target, "");
  const auto file = machine_.root() / "drives/C/data/zv_K_0e.db";
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_symlink(target, file);
  EXPECT_FALSE(storage_->Init(kDbFolder, Config()));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST_F(StorageTest, TwoProcessesOfOneKeyShareTheStore) {
  ASSERT_TRUE(storage_->Init(kDbFolder, Config()));
  testing_support::ProcessResult peer;
  // The thread writes peer through a reference, so peer may be read only after join. Meanwhile
  // both processes write at once, and Record expects each write here to succeed, so a lock held by
  // the peer must not surface as a failure.
  std::thread other([&peer] { peer = RunProcess({ZORVIC_PEER, "record", kDbFolder, "K", "50"}); });
  for (int i = 0; i < 50; ++i) Record("here");
  other.join();
  EXPECT_EQ(peer.exit_code, 0) << peer.output << peer.errors;
  EXPECT_EQ(Rows(storage_->native_path()).size(), 100u);
}

}  // namespace
}  // namespace Zorvic
