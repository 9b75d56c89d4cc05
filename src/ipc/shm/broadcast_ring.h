// The broadcast ring of one channel: 256 slots of 64 payload bytes in a shared segment, read by
// every connected receiver (a bit of the 32-bit mask `cc`) in the order of writing. Writers claim
// a slot by compare-and-swap on its state word and publish it through its commit word; readers
// release it the same way. A regular write fails when a connected receiver has not read the slot
// yet; a forced write overwrites it and drops those receivers, and moves the epoch so that slots
// written before it no longer hold writers back.
//
// The segment layout is shared with the other programs of the product and is fixed: a zero-filled
// segment is the empty ring. No lock and no kernel call on any path here; every operation is safe
// for concurrent use by any number of threads and processes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc::shm {

inline constexpr size_t kSlotPayload = 64;
inline constexpr uint32_t kRingSlots = 256;
inline constexpr size_t kSlotSize = 96;
inline constexpr size_t kRingSlotsOffset = 192;
inline constexpr size_t kRingSegmentSize = 24832;
inline constexpr const char* kRingSegmentPrefix = "__QU_CONN__64__8__";

// The first 80 bytes of a slot: what a writer puts in and what pop hands out.
struct message_record {
  int32_t conn_id;  // the writing channel object
  uint32_t msg_id;  // from the channel's message-id counter
  int32_t remain;   // message bytes after this slot's 64; the message is remain + 64 long
  uint8_t storage;  // 1: the message lies in chunk storage and data begins with its buf_id
  uint8_t pad[3];
  uint8_t data[kSlotPayload];
};
static_assert(sizeof(message_record) == 80);

// What a write puts into a slot. A null `data` or a `length` of 0 makes a storage record whose
// data holds the 4 bytes at `data` (the buf_id), when given.
struct message_inputs {
  int32_t conn_id = 0;
  uint32_t msg_id = 0;
  int32_t remain = 0;
  const void* data = nullptr;
  size_t length = 0;
};

// Called with the message a slot held before a write replaces it, and the receivers that had not
// read it; gives back what that message still held. False keeps the slot unwritten.
using clear_callback = bool (*)(const message_record& old, uint32_t unread);

// Accessors of a mapped ring segment (at least kRingSegmentSize bytes).
uint32_t ring_cc(void* ring);
uint32_t ring_write_index(void* ring);
uint64_t ring_epoch(void* ring);
uint64_t ring_slot_state(void* ring, uint32_t slot);
uint64_t ring_slot_commit(void* ring, uint32_t slot);
// The cc mask word, for connect and disconnect.
uint32_t* ring_cc_word(void* ring);

// Initialises the header of a new segment once; later calls change nothing.
void init_header(void* ring);

// A regular write: false when no receiver is connected or the slot to write still has connected
// receivers of the current epoch (the ring is full for them). With `clear`, the message the slot
// held is given back first when receivers had not read it.
bool push(void* ring, const message_inputs& in, clear_callback clear = nullptr);
// A write that overwrites the oldest slot, dropping the receivers that had not read it (one
// "force_push: k = ..." line on standard output). False only when no receiver is left.
bool force_push(void* ring, const message_inputs& in, clear_callback clear);
// push with the clearing step.
bool retry_push(void* ring, const message_inputs& in, clear_callback clear);
// Writes a message into a slot: the clearing step first (when `clear` is given), then the record.
void write_message(void* slot, const message_inputs& in, clear_callback clear, uint32_t unread);

// Takes the slot at `read_index` for the receiver with `conn_bit`: false when it has not been
// written for this lap; otherwise copies the record out, advances `read_index` and releases the
// receiver's share of the slot.
bool pop(void* ring, uint32_t conn_bit, uint32_t& read_index, message_record* out);

}  // namespace ipc::shm
