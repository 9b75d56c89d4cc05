// The broadcast ring over plain memory: its empty state, full and forced writes, and writers
// that meet on one slot.
#include "ipc/shm/broadcast_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace ipc::shm;
using namespace std::chrono_literals;

// A zero-filled ring segment in ordinary memory.
class Ring {
 public:
  // The storage is made of 64-bit words so that it is aligned for the atomic accesses to the slot
  // words. It is zeroed before init_header runs.
  Ring() : words_(kRingSegmentSize / 8, 0) { init_header(get()); }
  void* get() { return words_.data(); }
  // `cc` is a bit mask with one bit per connected receiver: 1 is receiver 1 alone, 3 is receivers
  // 1 and 2.
  void set_cc(uint32_t cc) { std::atomic_ref<uint32_t>(*ring_cc_word(get())).store(cc); }
  void set_write_index(uint32_t w) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(get()) + 64))
        .store(w);
  }
  // The state (at 80) or commit (at 88) word of a slot.
  std::atomic_ref<uint64_t> word(uint32_t slot, size_t offset) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(
        static_cast<char*>(get()) + kRingSlotsOffset + slot * kSlotSize + offset));
  }

 private:
  std::vector<uint64_t> words_;
};

// The third field is the length minus 64, so it is negative for these short texts: "hi" gives -62.
// The record holds only a pointer to the text.
message_inputs Message(uint32_t msg_id, const char* text = "x") {
  return {7, msg_id, static_cast<int32_t>(std::strlen(text)) - 64, text, std::strlen(text)};
}

bool NoClear(const message_record&, uint32_t) { return true; }

TEST(BroadcastRingTest, NewRingIsEmptyAndFirstWriteUsesSlotZero) {
  Ring ring;
  uint32_t read_index = 0;
  message_record out;
  EXPECT_FALSE(pop(ring.get(), 1, read_index, &out));
  ring.set_cc(1);
  ASSERT_TRUE(push(ring.get(), Message(5, "hi")));
  // The commit word after the write at index 0 is the 32-bit complement of that index.
  EXPECT_EQ(ring_slot_commit(ring.get(), 0), 0xFFFFFFFFu);
  ASSERT_TRUE(pop(ring.get(), 1, read_index, &out));
  // The read position belongs to the caller; a successful pop moves it on by one.
  EXPECT_EQ(read_index, 1u);
  EXPECT_EQ(out.conn_id, 7);
  EXPECT_EQ(out.msg_id, 5u);
  EXPECT_EQ(out.remain, 2 - 64);
  EXPECT_EQ(out.storage, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), 2), "hi");
}

TEST(BroadcastRingTest, WriteWithoutReceiversLeavesTheRingUntouched) {
  Ring ring;
  // With no receiver bit set a push fails at once and takes neither an index nor a slot.
  EXPECT_FALSE(push(ring.get(), Message(1)));
  EXPECT_EQ(ring_write_index(ring.get()), 0u);
  EXPECT_EQ(ring_slot_state(ring.get(), 0), 0u);
}

TEST(BroadcastRingTest, SilentReceiverFillsTheRingAndAForcedWriteDropsIt) {
  Ring ring;
  ring.set_cc(1);
  for (uint32_t i = 0; i < kRingSlots; ++i) ASSERT_TRUE(push(ring.get(), Message(i))) << i;
  // The next slot is slot 0 again, which receiver 1 has not read, so a plain push gives up.
  EXPECT_FALSE(push(ring.get(), Message(256)));

  testing::internal::CaptureStdout();
  // Forcing drops the receivers that still hold the slot. Here that is the only one, 1 without 1
  // is 0, and with nobody left to write for the call returns false.
  EXPECT_FALSE(force_push(ring.get(), Message(256), NoClear));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "force_push: k = 0, cc = 1, rem_cc = 1\n");
  EXPECT_EQ(ring_cc(ring.get()), 0u);
}

TEST(BroadcastRingTest, ForcedWriteKeepsTheReceiversThatRead) {
  Ring ring;
  ring.set_cc(3);  // receiver 1 never reads, receiver 2 reads everything
  uint32_t reader = 0;
  message_record out;
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    ASSERT_TRUE(push(ring.get(), Message(i)));
    // Receiver 2 clears its bit in each slot straight away, so only the bit of receiver 1 is left
    // when the ring comes round.
    ASSERT_TRUE(pop(ring.get(), 2, reader, &out));
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(force_push(ring.get(), Message(256), NoClear));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "force_push: k = 0, cc = 3, rem_cc = 1\n");
  // 3 without the silent receiver's bit 1 leaves 2, so the write goes ahead for receiver 2.
  EXPECT_EQ(ring_cc(ring.get()), 2u);
  ASSERT_TRUE(pop(ring.get(), 2, reader, &out));
  EXPECT_EQ(out.msg_id, 256u);
}

TEST(BroadcastRingTest, ReaderThatKeepsUpNeverHoldsAWriterBack) {
  Ring ring;
  ring.set_cc(1);
  uint32_t reader = 0;
  message_record out;
  // Three rounds, so each slot is released and used again twice.
  for (uint32_t i = 0; i < 3 * kRingSlots; ++i) {
    ASSERT_TRUE(push(ring.get(), Message(i)));
    ASSERT_TRUE(pop(ring.get(), 1, reader, &out));
    ASSERT_EQ(out.msg_id, i);
    EXPECT_EQ(ring_slot_commit(ring.get(), i % kRingSlots), i + kRingSlots)
        << "a slot released by its last reader waits for the index that reaches it next";
  }
}

TEST(BroadcastRingTest, SlotClaimedByAnotherWriterIsNeitherFullNorOverwritten) {
  Ring ring;
  ring.set_cc(1);
  // Another writer has claimed slot 0 for receiver 1 and not written it yet.
  ring.word(0, 80).store((uint64_t{1} << 32) | 1);
  // `done` is atomic because it is read while the writer runs; `pushed` can be a plain bool
  // because it is read only after the join.
  std::atomic<bool> done{false};
  bool pushed = false;
  std::thread writer([&] {
    pushed = push(ring.get(), Message(9));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "the claim in progress was taken for a full ring";
  // Finishes the other writer's work by hand: the index moves past slot 0, then the commit word
  // gets the value that a write at index 0 leaves. Until then the push has to wait.
  ring.set_write_index(1);
  ring.word(0, 88).store(0xFFFFFFFFu);
  writer.join();
  EXPECT_TRUE(pushed);
  // One index went to the simulated writer and one to the real push, which therefore used slot 1.
  EXPECT_EQ(ring_write_index(ring.get()), 2u);
  EXPECT_EQ(ring_cc(ring.get()), 1u);
}

TEST(BroadcastRingTest, ManyWritersReachAReaderThatKeepsUpInTheirOwnOrder) {
  Ring ring;
  ring.set_cc(1);
  constexpr int kWriters = 4;
  constexpr uint32_t kEach = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (uint32_t i = 0; i < kEach; ++i) {
        // The payload is the counter itself, 4 bytes, hence 4 - 64 = -60. The writer's number
        // travels as the connection id.
        message_inputs in{w, i, -60, &i, sizeof i};
        while (!push(ring.get(), in)) std::this_thread::yield();
      }
    });
  }
  uint32_t reader = 0;
  std::vector<uint32_t> next(kWriters, 0);
  message_record out;
  // Only a successful pop counts, up to 4 * 20000 = 80000 messages. The writers retry when the
  // ring is full, so the reader has to drain it before they can be joined.
  for (uint32_t got = 0; got < kWriters * kEach;) {
    if (!pop(ring.get(), 1, reader, &out)) {
      std::this_thread::yield();
      continue;
    }
    ++got;
    // The id is used as an index into `next`, so its range is asserted first.
    ASSERT_GE(out.conn_id, 0);
    ASSERT_LT(out.conn_id, kWriters);
    uint32_t value = 0;
    std::memcpy(&value, out.data, sizeof value);
    // Order is promised for each writer by itself; messages of different writers may interleave
    // freely.
    ASSERT_EQ(value, next[out.conn_id]) << "writer " << out.conn_id;
    ++next[out.conn_id];
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(ring_cc(ring.get()), 1u) << "no writer dropped the reader";
}

}  // namespace
