// A channel: a named, many-to-many broadcast queue between the processes of one machine, in
// shared memory. Every message sent on channel N reaches each receiver connected to N when it is
// written (at most 32 per channel), in the order of writing; a channel object does not receive
// what it sent itself. A message travels as one ring slot (up to 64 bytes), as one slot naming a
// chunk of large-message storage, or as a train of 64-byte fragments that the receiving thread
// joins again. A sender that finds the ring full waits on the writers' waiter or overwrites the
// oldest unread slot, dropping the receivers that had not read it; a dropped receiver connects
// again on its next receive and goes on with the messages written from then on.
//
// Used by the message layer (ipc_manager, ipc_query), which opens one channel object per send and
// receives on the channel named after its own client type. Failures return false or an empty
// buffer and write one line to standard error (the forced-write notes to standard output).
//
// Thread-safety: one ShmChannel is used by one thread at a time. Reassembly is per thread: all
// fragments of a message must be received by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ipc/shm/shm_primitives.h"

namespace ipc::shm {

// One received message. Destroying it gives its memory back: a heap copy is freed, a chunk of
// large-message storage is released for the other readers.
class ShmBuffer {
 public:
  using release_fn = void (*)(void* p, size_t size);

  ShmBuffer() = default;
  ShmBuffer(void* data, size_t size, void* context, release_fn release)
      : data_(data), size_(size), context_(context), release_(release) {}
  ~ShmBuffer() { reset(); }
  ShmBuffer(ShmBuffer&& other) noexcept { *this = std::move(other); }
  ShmBuffer& operator=(ShmBuffer&& other) noexcept;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  const void* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr || size_ == 0; }
  // Whether the bytes lie in large-message storage rather than in a heap block.
  bool in_storage() const { return context_ != nullptr; }
  void reset();

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  void* context_ = nullptr;
  release_fn release_ = nullptr;
};

struct ShmChannel {
  ShmChannel() = default;
  ~ShmChannel();
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  // Opens every part of the channel `name` in the "Global" or "Local" namespace: the three
  // waiters, the message-id counter and the ring. A part that fails stays missing, and connect,
  // send and recv then fail.
  void open(const std::string& name, bool global);
  // Connects as sender (false) or as receiver (true). A receiver claims the lowest free bit of
  // the ring's mask and sees only messages written from now on. False when the ring is not
  // mapped or 32 receivers are connected already.
  bool connect(bool receiver);
  // Gives a receiver's bit back, and tells every wait of this object to stop.
  void disconnect();
  // Disconnects and gives every part back.
  void close();

  std::string name;
  bool global = false;
  int32_t conn_id = 0;
  waiter cc_waiter;  // woken when a receiver connects
  waiter wt_waiter;  // woken when a receiver took a slot (room for writers)
  waiter rd_waiter;  // woken when a sender wrote a slot (data for readers)
  handle acc;        // the channel's message-id counter
  struct {
    uint32_t conn_bit = 0;
    handle elems;
    void* ring = nullptr;  // null when the ring is not mapped
    uint32_t read_index = 0;
  } queue;
};

// Sends `size` bytes (the caller includes any terminator). `timeout_ms` 0 never waits: a full
// ring is overwritten. Otherwise waits up to `timeout_ms` per slot for room, then overwrites.
// False when nothing can be delivered (no receiver, a part missing, a message above the size
// limit, every receiver dropped).
bool send(uint64_t& timeout_ms, ShmChannel* channel, const void* data, size_t size);

// Receives one whole message, waiting up to `timeout_ms` per slot (0: one look). An empty buffer
// on time-out, on a quit request, when not connected as receiver, or on failure.
ShmBuffer recv(ShmChannel* channel, uint64_t timeout_ms);

// The number of incomplete messages the calling thread is joining (for tests).
size_t reassembly_entries();

}  // namespace ipc::shm
