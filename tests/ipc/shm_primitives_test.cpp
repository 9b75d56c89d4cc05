// The channel library's primitives: segment handles, the condition, the waiter, and the lock
// word that outlives a dead holder.
#include "ipc/shm/shm_primitives.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ipc/shm/chunk_storage.h"
#include "ipc_fixture.h"

namespace {

using namespace ipc::shm;
using namespace std::chrono_literals;

class ShmPrimitivesTest : public ipc_test::IpcFixture {};

TEST_F(ShmPrimitivesTest, HandleReportsThePagesItMapped) {
  handle h;
  ASSERT_TRUE(h.acquire("four", 4));
  EXPECT_EQ(h.size(), 4096u);
  EXPECT_EQ(h.name(), "four");
  EXPECT_TRUE(h.global());
  // The false argument selects the Local namespace; the default handle above reports itself as
  // global.
  handle local(false);
  EXPECT_TRUE(local.acquire("four", 4));
  // Both segments are new and start at zero, so a 1 written through one handle would show in the
  // other if the equal names shared memory.
  static_cast<char*>(h.get())[0] = 1;
  EXPECT_EQ(static_cast<char*>(local.get())[0], 0) << "Local and Global are apart";
}

TEST_F(ShmPrimitivesTest, EmptySegmentNameFails) {
  testing::internal::CaptureStderr();
  handle h;
  EXPECT_FALSE(h.acquire("", 4));
  // Compares the whole output, so both messages must appear in this order and nothing else may be
  // printed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fail acquire: name is empty\nfail get_mem: invalid id (null)\n");
}

TEST_F(ShmPrimitivesTest, ConditionWaitTimesOutAndLeavesNoWaiterBehind) {
  condition cond;
  mutex m;
  ASSERT_TRUE(cond.open("timed", true));
  ASSERT_TRUE(m.open("timed_lock"));
  ASSERT_TRUE(m.lock());
  // The mutex must be held on entry: wait gives it up while it blocks and takes it back before
  // returning, on a timeout too.
  EXPECT_FALSE(cond.wait(m, 30));
  EXPECT_EQ(cond.waiting(), 0);
  EXPECT_TRUE(m.unlock()) << "the outside mutex is held again after the wait";
}

TEST_F(ShmPrimitivesTest, NotifyWithNobodyWaitingLeavesNoWakeUpForLater) {
  condition cond;
  mutex m;
  ASSERT_TRUE(cond.open("early", true));
  ASSERT_TRUE(m.open("early_lock"));
  // The count of waiters is zero here, so this must succeed without storing a post. A stored one
  // would end the wait below at once, and it would return true instead of timing out.
  EXPECT_TRUE(cond.notify_all());
  ASSERT_TRUE(m.lock());
  EXPECT_FALSE(cond.wait(m, 30));
  m.unlock();
}

TEST_F(ShmPrimitivesTest, InfiniteWaitLastsUntilNotifiedAndANegativeCountRestartsAtOne) {
  handle counter;
  // Opens the condition's own waiter count before any condition does, and stays open so that the
  // prepared -5 is still there. A plain increment would give -4, and the loop below, which waits
  // for exactly 1, would never end.
  ASSERT_TRUE(counter.acquire("_cond_shm_forever", 4, true));
  *static_cast<int32_t*>(counter.get()) = -5;

  std::atomic<bool> woken{false};
  std::thread waiting([&] {
    condition cond;
    mutex m;
    ASSERT_TRUE(cond.open("forever", true));
    ASSERT_TRUE(m.open("forever_lock"));
    m.lock();
    // The largest 32-bit value means no timeout, so this returns true after the notify and not
    // before.
    EXPECT_TRUE(cond.wait(m, 0xFFFFFFFFu));
    woken = true;
    m.unlock();
  });
  condition cond;
  ASSERT_TRUE(cond.open("forever", true));
  while (cond.waiting() != 1) std::this_thread::sleep_for(1ms);
  // The waiter is already counted; the extra time is there to catch a wait that ends by itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(woken);
  EXPECT_TRUE(cond.notify_all());
  waiting.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(cond.waiting(), 0);
}

TEST_F(ShmPrimitivesTest, WaiterBroadcastWakesEveryWaitingThread) {
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  waiter w;
  ASSERT_TRUE(w.open("many", true));
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      waiter mine;
      ASSERT_TRUE(mine.open("many", true));
      mine.lock().lock();
      // The limit of 5000 ms turns a missed wake-up into a wrong total instead of a test that
      // hangs.
      if (mine.cond().wait(mine.lock(), 5000)) ++woken;
      mine.lock().unlock();
    });
  }
  while (w.cond().waiting() != 3) std::this_thread::sleep_for(1ms);
  // Sent once all three threads are counted as waiting, because a broadcast is not kept for those
  // who arrive later.
  EXPECT_TRUE(w.broadcast());
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
}

TEST_F(ShmPrimitivesTest, MutexOfADeadOwnerIsTakenOverAfterOneNote) {
  const std::string name = UniqueName("dead_owner");
  auto peer = StartPeer();
  ASSERT_EQ(peer->Command("hold-mutex " + name, "held"), "held");
  mutex m;
  // Opened before the kill so that the mutex, with its dead owner, outlives the peer.
  ASSERT_TRUE(m.open(name));
  peer->Kill();
  testing::internal::CaptureStdout();
  // The first wait inside lock reports the abandoned mutex and prints the note; lock then tries
  // again and returns holding it.
  EXPECT_TRUE(m.lock());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "fail WaitForSingleObject[0]: WAIT_ABANDONED, try again.\n");
  EXPECT_TRUE(m.unlock());
}

TEST_F(ShmPrimitivesTest, LockWordOfADeadProcessIsTakenOver) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  // Reaping matters: until then the child is a zombie and its process id still exists.
  waitpid(child, nullptr, 0);
  uint32_t word = static_cast<uint32_t>(child);
  // The word holds the owner's process id and zero means free. The id stored here belongs to no
  // running process, so the lock must replace it with the caller's id rather than wait.
  flag_lock(&word);
  EXPECT_EQ(word, static_cast<uint32_t>(getpid()));
  flag_unlock(&word);
  EXPECT_EQ(word, 0u);
}

TEST_F(ShmPrimitivesTest, ChunkStorageLockOfAKilledProcessDoesNotBlockOthers) {
  auto peer = StartPeer();
  ASSERT_EQ(peer->Command("hold-chunk-lock 100", "held"), "held");
  // The test keeps the storage open, so the segment (and its held lock word) outlives the peer.
  ASSERT_NE(chunk_storages(chunk_size_of(100)), nullptr);
  peer->Kill();
  // Taking a chunk of the same size needs the lock the peer died with, so this call would never
  // return if the dead holder were respected.
  const storage_chunk chunk = take_storage(100, 1);
  EXPECT_NE(chunk.data, nullptr);
}

}  // namespace
