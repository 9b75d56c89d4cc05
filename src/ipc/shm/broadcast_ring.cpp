#include "ipc/shm/broadcast_ring.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ipc/shm/shm_primitives.h"

namespace ipc::shm {
namespace {

constexpr size_t kCcOffset = 0;
constexpr size_t kConstructLockOffset = 4;
constexpr size_t kConstructedOffset = 8;
constexpr size_t kWriteIndexOffset = 64;
constexpr size_t kEpochOffset = 128;
constexpr size_t kStateOffset = 80;   // within a slot
constexpr size_t kCommitOffset = 88;  // within a slot
constexpr uint64_t kEpochStep = uint64_t{1} << 56;
constexpr uint64_t kEpochMask = uint64_t{0xFF} << 56;
constexpr uint64_t kLapMask = uint64_t{0xFFFFFF} << 32;

static_assert(kRingSlotsOffset + kRingSlots * kSlotSize + 64 == kRingSegmentSize);

template <typename T>
std::atomic_ref<T> At(void* ring, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(static_cast<char*>(ring) + offset));
}

char* Slot(void* ring, uint32_t index) {
  return static_cast<char*>(ring) + kRingSlotsOffset + (index % kRingSlots) * kSlotSize;
}

std::atomic_ref<uint64_t> State(char* slot) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + kStateOffset));
}

std::atomic_ref<uint64_t> Commit(char* slot) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + kCommitOffset));
}

uint32_t RemCc(uint64_t state) { return static_cast<uint32_t>(state); }

// The state of a slot claimed under epoch `epoch` for the receivers `cc`.
uint64_t NextState(uint64_t old_state, uint64_t epoch, uint32_t cc) {
  const uint64_t lap = (((old_state & kLapMask) >> 32) + 1) & 0xFFFFFF;
  return (epoch & kEpochMask) | (lap << 32) | cc;
}

// Commit values: a written slot holds the complement of its index, a slot that every reader has
// released the index at which it is written next. Both wrap in 32 bits.
uint64_t WrittenCommit(uint32_t index) { return static_cast<uint32_t>(~index); }
uint64_t ReleasedCommit(uint32_t next_read_index) {
  return static_cast<uint32_t>(next_read_index + kRingSlots - 1);
}

// Whether the slot the writer at index `w` wants still holds the message written one lap ago,
// as opposed to a claim by another writer that has not written yet. A commit of 0 is a slot
// never written.
bool HoldsUnread(uint64_t commit, uint32_t w) {
  return commit != 0 && commit == WrittenCommit(w - kRingSlots);
}

// How long a writer waits for another writer's claim of the same slot to be written before it
// takes that writer for dead and treats the slot as full (counted in back-off sleeps of 1 ms).
constexpr unsigned kClaimPatience = 100;

// Backs off for a slot claimed by another writer; false once the patience is used up.
bool AwaitClaim(unsigned& k, unsigned& sleeps) {
  if (k >= 32 && ++sleeps > kClaimPatience) return false;
  back_off(k);
  return true;
}

bool PushImpl(void* ring, const message_inputs& in, clear_callback clear) {
  uint64_t epoch = At<uint64_t>(ring, kEpochOffset).load(std::memory_order_relaxed);
  unsigned k = 0;
  unsigned sleeps = 0;
  for (;;) {
    const uint32_t cc = At<uint32_t>(ring, kCcOffset).load(std::memory_order_relaxed);
    if (cc == 0) return false;
    const uint32_t w = At<uint32_t>(ring, kWriteIndexOffset).load(std::memory_order_relaxed);
    char* slot = Slot(ring, w);
    uint64_t state = State(slot).load(std::memory_order_relaxed);
    const uint32_t rem = RemCc(state);
    const uint64_t commit = Commit(slot).load(std::memory_order_relaxed);
    // Another writer has claimed the slot and not written it yet (it moves the write index on at
    // once): the slot is neither full nor free.
    if (rem != 0 && !HoldsUnread(commit, w)) {
      if (!AwaitClaim(k, sleeps)) return false;
      continue;
    }
    if ((rem & cc) != 0 && (state & kEpochMask) == (epoch & kEpochMask)) return false;
    if (rem == 0 && commit != w && commit != 0) {
      if (!AwaitClaim(k, sleeps)) return false;
      continue;
    }
    if (!State(slot).compare_exchange_strong(state, NextState(state, epoch, cc))) {
      back_off(k);
      continue;
    }
    const uint64_t now = At<uint64_t>(ring, kEpochOffset).load();
    if (now != epoch) {
      epoch = now;
      back_off(k);
      continue;
    }
    At<uint32_t>(ring, kWriteIndexOffset).store(w + 1, std::memory_order_relaxed);
    write_message(slot, in, clear, rem);
    Commit(slot).store(WrittenCommit(w));
    return true;
  }
}

}  // namespace

uint32_t ring_cc(void* ring) { return At<uint32_t>(ring, kCcOffset).load(); }
uint32_t ring_write_index(void* ring) { return At<uint32_t>(ring, kWriteIndexOffset).load(); }
uint64_t ring_epoch(void* ring) { return At<uint64_t>(ring, kEpochOffset).load(); }
uint64_t ring_slot_state(void* ring, uint32_t slot) { return State(Slot(ring, slot)).load(); }
uint64_t ring_slot_commit(void* ring, uint32_t slot) { return Commit(Slot(ring, slot)).load(); }
uint32_t* ring_cc_word(void* ring) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(ring) + kCcOffset);
}

void init_header(void* ring) {
  auto constructed = At<uint8_t>(ring, kConstructedOffset);
  if (constructed.load() != 0) return;
  auto* lock = reinterpret_cast<uint32_t*>(static_cast<char*>(ring) + kConstructLockOffset);
  flag_lock(lock);
  if (constructed.load() == 0) {
    At<uint32_t>(ring, kCcOffset).store(0);
    constructed.store(1);
  }
  flag_unlock(lock);
}

void write_message(void* slot_ptr, const message_inputs& in, clear_callback clear,
                   uint32_t unread) {
  auto* record = static_cast<message_record*>(slot_ptr);
  if (clear) {
    message_record old;
    std::memcpy(&old, record, sizeof old);
    if (!clear(old, unread)) return;
  }
  record->conn_id = in.conn_id;
  record->msg_id = in.msg_id;
  record->remain = in.remain;
  const bool storage = in.data == nullptr || in.length == 0;
  record->storage = storage ? 1 : 0;
  std::memset(record->data, 0, sizeof record->data);
  if (storage) {
    if (in.data) std::memcpy(record->data, in.data, sizeof(int32_t));
  } else {
    std::memcpy(record->data, in.data, in.length < kSlotPayload ? in.length : kSlotPayload);
  }
}

bool push(void* ring, const message_inputs& in, clear_callback clear) {
  return PushImpl(ring, in, clear);
}

bool retry_push(void* ring, const message_inputs& in, clear_callback clear) {
  return PushImpl(ring, in, clear);
}

bool force_push(void* ring, const message_inputs& in, clear_callback clear) {
  auto epoch_word = At<uint64_t>(ring, kEpochOffset);
  auto cc_word = At<uint32_t>(ring, kCcOffset);
  uint64_t epoch = epoch_word.fetch_add(kEpochStep) + kEpochStep;
  unsigned k = 0;
  unsigned sleeps = 0;
  for (;;) {
    uint32_t cc = cc_word.load(std::memory_order_relaxed);
    if (cc == 0) return false;
    const uint32_t w = At<uint32_t>(ring, kWriteIndexOffset).load(std::memory_order_relaxed);
    char* slot = Slot(ring, w);
    uint64_t state = State(slot).load(std::memory_order_relaxed);
    const uint32_t rem = RemCc(state);
    // A slot another writer has claimed but not yet written holds nothing unread: wait for it
    // rather than drop its receivers.
    if (rem != 0 && !HoldsUnread(Commit(slot).load(), w) && AwaitClaim(k, sleeps)) continue;
    if ((cc & rem) != 0) {
      std::fprintf(stdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", k, cc, rem);
      uint32_t current = cc_word.load();
      while (!cc_word.compare_exchange_weak(current, current & ~rem)) {
      }
      cc = current & ~rem;
      if (cc == 0) return false;
    }
    if (!State(slot).compare_exchange_strong(state, NextState(state, epoch, cc))) {
      back_off(k);
      continue;
    }
    if (epoch_word.load() == epoch) {
      At<uint32_t>(ring, kWriteIndexOffset).store(w + 1, std::memory_order_relaxed);
      write_message(slot, in, clear, rem);
      Commit(slot).store(WrittenCommit(w));
      return true;
    }
    if (retry_push(ring, in, clear)) return true;
    epoch = epoch_word.fetch_add(kEpochStep) + kEpochStep;
    back_off(k);
  }
}

bool pop(void* ring, uint32_t conn_bit, uint32_t& read_index, message_record* out) {
  char* slot = Slot(ring, read_index);
  if (Commit(slot).load() != WrittenCommit(read_index)) return false;
  ++read_index;
  std::memcpy(out, slot, sizeof *out);
  unsigned k = 0;
  for (;;) {
    uint64_t state = State(slot).load();
    if (RemCc(state) == 0) {
      Commit(slot).store(ReleasedCommit(read_index));
      return true;
    }
    const uint64_t lap = (((state & kLapMask) >> 32) + 1) & 0xFFFFFF;
    const uint64_t next = (state & kEpochMask) | (lap << 32) | (RemCc(state) & ~conn_bit);
    if (RemCc(next) == 0) Commit(slot).store(ReleasedCommit(read_index));
    if (State(slot).compare_exchange_strong(state, next)) return true;
    back_off(k);
  }
}

}  // namespace ipc::shm
