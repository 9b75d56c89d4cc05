// Large-message chunk storage: a message above 64 bytes is copied once into a chunk of a shared
// storage segment and the ring carries only the chunk's index (buf_id). Chunks come in size
// classes of multiples of 1024 bytes, one segment of 32 chunks per class
// ("Global\__IPC_SHM__" + "__CHUNK_INFO__" + the chunk size), common to all processes. Every
// receiver reads the bytes in place and gives its share back when it is done; the chunk returns
// to the free list when the last receiver that was connected at sending time is done with it, or
// when the slot that names it is overwritten for the receivers that never read it.
//
// Each chunk carries a tag of the message it holds (the unused word of its header), so a share
// given back late, or a slot that names a chunk that was handed out again, never touches the
// chunk's new message. Every buf_id and size read from a slot is range-checked.
//
// Safe for concurrent use by any number of threads and processes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/shm/broadcast_ring.h"

namespace ipc::shm {

inline constexpr int32_t kChunksPerStorage = 32;
inline constexpr size_t kStorageHeaderSize = 40;
inline constexpr size_t kChunkHeaderSize = 8;
inline constexpr const char* kChunkStoragePrefix = "__CHUNK_INFO__";
// The largest message the channel carries: a bound on what one slot may make a receiver map,
// allocate or reassemble.
inline constexpr size_t kMaxMessageSize = 8 * 1024 * 1024;

// The chunk size class of a message of `size` bytes: size + 8 rounded up to a multiple of 1024.
size_t chunk_size_of(size_t size);

// The mapped storage segment of a chunk size (opened on first use and kept until the process
// ends), or null.
void* chunk_storages(size_t chunk_size);

// The tag of the message a chunk holds, from its record's sender and message id; never 0.
uint32_t chunk_tag(int32_t conn_id, uint32_t msg_id);

struct storage_chunk {
  int32_t buf_id = 0;
  void* data = nullptr;  // the chunk's message bytes; null when no chunk was available
};
// Takes a free chunk for a message of `size` bytes to be read by the receivers `readers`.
// {0, null} when none is free or the storage cannot be opened (the sender then uses fragments).
storage_chunk take_storage(size_t size, uint32_t readers);
// Marks the chunk as holding the message with `tag`, after its bytes were copied in.
void publish_storage(int32_t buf_id, size_t size, uint32_t tag);

// Gives back a chunk whose message could not be sent.
void abandon_storage(int32_t buf_id, size_t size, uint32_t tag);

// The message bytes of chunk `buf_id` for a message of `size` bytes, when the chunk holds the
// message with `tag`; null otherwise.
void* find_storage(int32_t buf_id, size_t size, uint32_t tag);

// What a large-message buffer remembers for giving its share back.
struct storage_context {
  int32_t buf_id;
  uint32_t cc;        // the ring's receivers when the message was read
  uint32_t conn_bit;  // the reader's own bit
  uint32_t tag;
};
// The release callback of a large-message buffer: takes the reader, and every receiver that was
// no longer connected when it read, out of the chunk's readers; the last one frees the chunk.
// Frees the context.
void recycle_storage(void* context, size_t size);

// The clear callback of writes that replace a slot: the receivers that never read the old
// message give their share of its chunk back. Always true.
bool clear_message(const message_record& old, uint32_t unread);

}  // namespace ipc::shm
