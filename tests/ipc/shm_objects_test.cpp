// The named shared sections, mutexes and semaphores of the platform layer.
#include "platform/shm_objects.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "platform/win_error.h"

namespace {

using platform::SharedMutex;
using platform::SharedSection;
using platform::SharedSemaphore;

// The body is empty because setup comes from the base; the class of its own puts these tests in a
// separate suite.
class ShmObjectsTest : public ipc_test::IpcFixture {};

// Widens one byte at a time, so it is right for ASCII names alone: a multi-byte UTF-8 character
// would come out as several wide ones.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Drops the error code, so a failed map shows up as a null pointer. size receives the mapped
// length, which can be larger than what was asked for at creation.
char* MapOf(SharedSection& section, size_t* size) {
  uint32_t error = 0;
  return static_cast<char*>(section.Map(size, &error));
}

TEST_F(ShmObjectsTest, NewSectionIsZeroFilledWholePages) {
  uint32_t error = 0;
  // Asks for 4 bytes; the checks below expect the mapping to be rounded up to one 4096-byte page,
  // zeroed to its end and not just in the requested part.
  auto section = SharedSection::CreateOrOpen(L"Local\\four_bytes", 4, &error);
  ASSERT_TRUE(section) << error;
  size_t size = 0;
  char* mem = MapOf(*section, &size);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(std::memcmp(mem, std::string(4096, '\0').data(), 4096), 0);
}

TEST_F(ShmObjectsTest, OneNameIsOneObjectUntilTheLastHandleCloses) {
  uint32_t error = 0;
  auto first = SharedSection::CreateOrOpen(L"Global\\shared", 100, &error);
  auto second = SharedSection::CreateOrOpen(L"Global\\shared", 100, &error);
  ASSERT_TRUE(first && second);
  size_t size = 0;
  std::strcpy(MapOf(*first, &size), "hello");
  EXPECT_STREQ(MapOf(*second, &size), "hello");

  // second still holds the object, so closing first must not remove it and third has to join the
  // same memory.
  first.reset();
  auto third = SharedSection::CreateOrOpen(L"Global\\shared", 100, &error);
  EXPECT_STREQ(MapOf(*third, &size), "hello") << "a handle was still open";

  // With second and third gone no handle is left, so the next open under this name must find zeros
  // instead of "hello".
  second.reset();
  third.reset();
  auto fresh = SharedSection::CreateOrOpen(L"Global\\shared", 100, &error);
  EXPECT_EQ(MapOf(*fresh, &size)[0], '\0') << "the last close removes the section";
}

// Opens and last closes of one name race in many threads: every open succeeds, and an object
// that a handle holds is never emptied or replaced under it. Each handle counts itself in the
// object while it is open, so an opener that took a live object for a new one would make a
// count go below zero.
TEST_F(ShmObjectsTest, RacingOpensAndLastClosesNeverSplitOrEmptyALiveObject) {
  uint32_t error = 0;
  auto holder = SharedSection::CreateOrOpen(L"Local\\held", 64, &error);
  ASSERT_TRUE(holder) << error;
  size_t size = 0;
  std::strcpy(MapOf(*holder, &size), "kept");

  // Six threads of 300 rounds make 1800 open and close pairs per name. "held" has a handle open
  // for the whole test, while "churned" has no lasting holder, so its last close can happen again
  // and again in the middle of another thread's open.
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        uint32_t e = 0;
        auto held = SharedSection::CreateOrOpen(L"Local\\held", 64, &e);
        auto churned = SharedSection::CreateOrOpen(L"Local\\churned", 64, &e);
        size_t n = 0;
        char* held_mem = held ? MapOf(*held, &n) : nullptr;
        char* churned_mem = churned ? MapOf(*churned, &n) : nullptr;
        if (!held_mem || !churned_mem || std::strcmp(held_mem, "kept") != 0) {
          ++failures;
          // Skips the count, since either pointer may be null here. Both handles still close at
          // the end of the round.
          continue;
        }
        // The count is kept in the first four bytes of the section itself, so it starts at zero
        // whenever the object is new. It has to be atomic because the other threads change the
        // same memory through their own mappings.
        std::atomic_ref<int32_t> open_now(*reinterpret_cast<int32_t*>(churned_mem));
        const int32_t before = open_now.fetch_add(1);
        std::this_thread::yield();
        const int32_t after = open_now.fetch_sub(1);
        // before is the value without this thread, so with six threads it lies in 0 to 5; after
        // still includes this thread, so it is at least 1. If the object were zeroed between the
        // two steps, after would read 0 and leave -1 behind for the next opener to see.
        if (before < 0 || before >= kThreads || after < 1) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_STREQ(MapOf(*holder, &size), "kept");
}

TEST_F(ShmObjectsTest, NamespacesAndMachineRootsNeverMeet) {
  uint32_t error = 0;
  auto global = SharedSection::CreateOrOpen(L"Global\\apart", 8, &error);
  auto local = SharedSection::CreateOrOpen(L"Local\\apart", 8, &error);
  size_t size = 0;
  MapOf(*global, &size)[0] = 'g';
  EXPECT_EQ(MapOf(*local, &size)[0], '\0');

  // From here the same Global name must resolve under the second machine's root. The first object
  // is still open and holds 'g', so reading zero shows that the two are different objects.
  testing_support::TempMachine other_machine;
  auto other = SharedSection::CreateOrOpen(L"Global\\apart", 8, &error);
  EXPECT_EQ(MapOf(*other, &size)[0], '\0');
}

TEST_F(ShmObjectsTest, ObjectFilesAreOwnerOnly) {
  const std::string name = UniqueName("owner_only");
  uint32_t error = 0;
  auto section = SharedSection::CreateOrOpen(Wide("Global\\" + name), 8, &error);
  auto mutex = SharedMutex::Create(Wide(name), &error);
  auto semaphore = SharedSemaphore::Create(Wide(name), 0, 1, &error);
  ASSERT_TRUE(section && mutex && semaphore);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string file = entry.path().filename().string();
    // The three kinds of object are matched by the end of their file name, as what stands before
    // it differs. The length test comes first because the unsigned subtraction would otherwise
    // wrap around for a shorter name and make compare throw.
    if (file.size() < name.size() || file.compare(file.size() - name.size(), name.size(), name)) {
      continue;
    }
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    ++found;
  }
  // One file for each of the section, the mutex and the semaphore. Without this count the loop
  // would also pass when no file matched.
  EXPECT_EQ(found, 3);
}

TEST_F(ShmObjectsTest, ObjectLeftByAKilledProcessStartsAfresh) {
  const std::string channel = UniqueName("left");
  auto peer = StartPeer();
  ASSERT_EQ(peer->Command("raw-open " + channel + " g", "opened"), "opened 1");
  peer->Kill();

  uint32_t error = 0;
  // The name has to be the one the peer's segment got. Under another name the section would be new
  // and zero anyway, and the check would prove nothing.
  auto ring = SharedSection::CreateOrOpen(Wide("Global\\__IPC_SHM____QU_CONN__64__8__" + channel),
                                          24832, &error);
  ASSERT_TRUE(ring);
  size_t size = 0;
  uint32_t cc = 0;
  std::memcpy(&cc, MapOf(*ring, &size), sizeof cc);
  EXPECT_EQ(cc, 0u) << "the dead receiver's bit came back with the old segment";
}

TEST_F(ShmObjectsTest, MutexAbandonedByAKilledOwnerIsTakenOver) {
  const std::string name = UniqueName("abandoned");
  auto peer = StartPeer();
  ASSERT_EQ(peer->Command("hold-mutex " + name, "held"), "held");
  uint32_t error = 0;
  // Opened while the peer is alive, so a handle exists across the kill and the object keeps its
  // record of the dead owner.
  auto mutex = SharedMutex::Create(Wide(name), &error);
  ASSERT_TRUE(mutex);
  peer->Kill();
  // The abandoned result also grants ownership, which is why the Release after it succeeds. It is
  // reported once: the next Wait gets the ordinary result.
  EXPECT_EQ(mutex->Wait(&error), platform::kWaitAbandoned);
  EXPECT_TRUE(mutex->Release(&error));
  EXPECT_EQ(mutex->Wait(&error), platform::kWaitObject0);
  EXPECT_TRUE(mutex->Release(&error));
}

TEST_F(ShmObjectsTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  uint32_t error = 0;
  auto mutex = SharedMutex::Create(L"recursive", &error);
  ASSERT_EQ(mutex->Wait(&error), platform::kWaitObject0);
  ASSERT_EQ(mutex->Wait(&error), platform::kWaitObject0);
  // The second thread uses its own handle in the same process, so its refusal shows that ownership
  // belongs to a thread. It is joined while this thread still holds the mutex twice.
  std::thread([&] {
    uint32_t other_error = 0;
    auto other = SharedMutex::Create(L"recursive", &other_error);
    EXPECT_FALSE(other->Release(&other_error));
    EXPECT_EQ(other_error, platform::kErrorNotOwner);
  }).join();
  // Two waits need two releases; the third finds the mutex free and fails as it would for a
  // stranger.
  EXPECT_TRUE(mutex->Release(&error));
  EXPECT_TRUE(mutex->Release(&error));
  EXPECT_FALSE(mutex->Release(&error));
  EXPECT_EQ(error, platform::kErrorNotOwner);
}

TEST_F(ShmObjectsTest, SemaphoreCountsWakesAndKeepsItsMaximum) {
  uint32_t error = 0;
  auto semaphore = SharedSemaphore::Create(L"counted", 0, 2, &error);
  ASSERT_TRUE(semaphore);
  EXPECT_EQ(semaphore->Wait(0, &error), platform::kWaitTimeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(semaphore->Wait(50, &error), platform::kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  std::thread waiter([&] {
    uint32_t e = 0;
    auto same = SharedSemaphore::Create(L"counted", 0, 2, &e);
    EXPECT_EQ(same->Wait(platform::kInfinite, &e), platform::kWaitObject0);
  });
  // Gives the waiter time to block. The result does not hang on it: if the Release came first, the
  // count would stay at 1 and the Wait would return at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(semaphore->Release(1, &error));
  waiter.join();

  // The count is 0 and the maximum 2, so adding 3 is refused as a whole. Release(2) then fits
  // exactly, and two polls succeed before the third times out, which shows that the refused call
  // added nothing.
  EXPECT_FALSE(semaphore->Release(3, &error));
  EXPECT_EQ(error, platform::kErrorTooManyPosts);
  EXPECT_TRUE(semaphore->Release(2, &error));
  EXPECT_EQ(semaphore->Wait(0, &error), platform::kWaitObject0);
  EXPECT_EQ(semaphore->Wait(0, &error), platform::kWaitObject0);
  EXPECT_EQ(semaphore->Wait(0, &error), platform::kWaitTimeout);
}

TEST_F(ShmObjectsTest, BadArgumentsAreRefused) {
  uint32_t error = 0;
  EXPECT_FALSE(SharedSection::CreateOrOpen(L"", 8, &error));
  EXPECT_EQ(error, platform::kErrorInvalidParameter);
  EXPECT_FALSE(SharedSection::CreateOrOpen(L"Local\\zero", 0, &error));
  // The initial count of 3 lies above the maximum of 2.
  EXPECT_FALSE(SharedSemaphore::Create(L"bad", 3, 2, &error));
  EXPECT_FALSE(SharedMutex::Create(L"", &error));
}

}  // namespace
