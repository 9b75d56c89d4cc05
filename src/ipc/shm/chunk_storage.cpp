/*
 * Hands out chunks of shared memory for large messages and takes them back once their readers are
 * done. A sender calls take_storage, copies its message in and calls publish_storage; from then on
 * find_storage gives out the bytes to whoever knows the tag. recycle_storage, abandon_storage and
 * clear_message later remove readers through DropReaders, which frees the chunk when its mask
 * becomes empty. The free list at the start of a segment is guarded by a lock word, while a
 * chunk's reader mask and tag are plain atomics. The segment is derived from the message size, so
 * these calls must be given the same size for the same chunk.
 */
#include "ipc/shm/chunk_storage.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ipc/shm/shm_primitives.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace ipc::shm {
namespace {

// A chunk passes from one sender thread of this process to the next through the readers in other
// processes, which the race detector cannot see: tell it that the next owner comes after the last.
void HandOver(void* chunk, bool publish) {
#if defined(__SANITIZE_THREAD__)
  publish ? __tsan_release(chunk) : __tsan_acquire(chunk);
#else
  (void)chunk;
  (void)publish;
#endif
}

constexpr size_t kHeadOffset = 32;
constexpr size_t kInitialisedOffset = 33;
constexpr size_t kLockOffset = 36;
// One past the last chunk index, so it can name no chunk: an empty list has it as head, and the
// last free chunk has it as link.
constexpr uint8_t kListEnd = 32;

size_t StorageSize(size_t chunk_size) {
  return chunk_size * kChunksPerStorage + kStorageHeaderSize;
}

char* Chunk(void* storage, int32_t buf_id, size_t chunk_size) {
  return static_cast<char*>(storage) + kStorageHeaderSize +
         static_cast<size_t>(buf_id) * chunk_size;
}

std::atomic_ref<uint32_t> Readers(char* chunk) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(chunk));
}

std::atomic_ref<uint32_t> Tag(char* chunk) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(chunk + 4));
}

uint32_t* LockWord(void* storage) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(storage) + kLockOffset);
}

// The free list's bytes are changed only under the segment's lock word.
void PushFree(void* storage, int32_t buf_id) {
  // The freed chunk becomes the head, so the chunk freed last is taken first: with head 5, freeing
  // chunk 2 sets link 2 to 5 and the head to 2.
  auto* bytes = static_cast<uint8_t*>(storage);
  flag_lock(LockWord(storage));
  bytes[buf_id] = bytes[kHeadOffset];
  bytes[kHeadOffset] = static_cast<uint8_t>(buf_id);
  flag_unlock(LockWord(storage));
}

// Takes `gone` out of the readers of a chunk that still holds the message with `tag`; the share
// that empties the mask frees the chunk.
void DropReaders(void* storage, int32_t buf_id, size_t chunk_size, uint32_t tag, uint32_t keep) {
  char* chunk = Chunk(storage, buf_id, chunk_size);
  if (Tag(chunk).load(std::memory_order_acquire) != tag) return;
  auto readers = Readers(chunk);
  uint32_t mask = readers.load();
  unsigned k = 0;
  while (mask != 0 && !readers.compare_exchange_weak(mask, mask & keep)) back_off(k);
  // After the exchange `mask` holds the value that was replaced, so only the caller that emptied
  // the readers gets in here. With readers 0b011, dropping 0b001 leaves 0b010 and frees nothing;
  // dropping 0b010 then frees the chunk.
  if (mask != 0 && (mask & keep) == 0) {
    // The tag goes before the chunk is listed as free: afterwards another sender may own the
    // chunk, and this store could wipe the tag of its message.
    Tag(chunk).store(0);
    PushFree(storage, buf_id);
  }
}

// The mapped segments by chunk size. Entries are not erased, so an address handed out stays usable
// after the mutex is released.
struct StorageTable {
  std::shared_mutex mutex;
  std::map<size_t, std::unique_ptr<handle>> storages;
};

// Never destroyed: a thread that still receives while the process exits may use it.
StorageTable& Table() {
  static StorageTable* const table = new StorageTable;
  return *table;
}

bool ValidId(int32_t buf_id) { return buf_id >= 0 && buf_id < kChunksPerStorage; }

}  // namespace

// Adding 7 rather than 8 keeps exact fits in their class: 1016 bytes plus the 8-byte header fill a
// chunk of 1024, while 1017 bytes need one of 2048.
size_t chunk_size_of(size_t size) { return ((size + 7) & ~size_t{1023}) + 1024; }

uint32_t chunk_tag(int32_t conn_id, uint32_t msg_id) {
  const uint32_t tag = static_cast<uint32_t>(conn_id) * 0x9E3779B1u ^ msg_id;
  // 0 is reserved for a chunk without a published message, so a computed 0, as for connection 0
  // and message 0, becomes 1.
  return tag == 0 ? 1 : tag;
}

void* chunk_storages(size_t chunk_size) {
  StorageTable& table = Table();
  {
    std::shared_lock lock(table.mutex);
    auto it = table.storages.find(chunk_size);
    if (it != table.storages.end() && it->second->valid()) return it->second->get();
  }
  std::unique_lock lock(table.mutex);
  auto& entry = table.storages[chunk_size];
  if (!entry) entry = std::make_unique<handle>(true);
  // Checked again under the exclusive lock, as another thread may have mapped the segment since
  // the shared lock was dropped. A failed attempt leaves the entry invalid, so the next call tries
  // again.
  if (!entry->valid()) {
    const size_t size = StorageSize(chunk_size);
    if (!entry->acquire(kChunkStoragePrefix + std::to_string(chunk_size), size, true) ||
        entry->size() < size) {
      entry->release();
      std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n",
                   static_cast<ssize_t>(chunk_size));
      return nullptr;
    }
  }
  return entry->get();
}

storage_chunk take_storage(size_t size, uint32_t readers) {
  if (size > kMaxMessageSize) return {};
  const size_t chunk_size = chunk_size_of(size);
  void* storage = chunk_storages(chunk_size);
  if (!storage) return {};
  auto* bytes = static_cast<uint8_t*>(storage);
  int32_t buf_id = -1;
  flag_lock(LockWord(storage));
  if (bytes[kInitialisedOffset] == 0) {
    bool zero = true;
    // Covers the 32 links, the head and the flag. Only if they are zero are the links written:
    // chunk i points to i + 1 and chunk 31 to 32, the list end, with chunk 0 as head.
    for (size_t i = 0; i <= kInitialisedOffset; ++i) zero = zero && bytes[i] == 0;
    if (zero) {
      for (uint8_t i = 0; i < kChunksPerStorage; ++i) bytes[i] = i + 1;
    }
    bytes[kInitialisedOffset] = 1;
  }
  const uint8_t head = bytes[kHeadOffset];
  if (head < kListEnd) {
    buf_id = head;
    // A damaged link ends the list rather than naming a chunk outside the segment.
    const uint8_t next = bytes[head];
    bytes[kHeadOffset] = next <= kListEnd ? next : kListEnd;
  }
  flag_unlock(LockWord(storage));
  if (buf_id < 0) return {};
  char* chunk = Chunk(storage, buf_id, chunk_size);
  // The chunk is off the list now, so its header can be set up without the lock.
  HandOver(chunk, false);
  Tag(chunk).store(0);
  Readers(chunk).store(readers);
  return {buf_id, chunk + kChunkHeaderSize};
}

void publish_storage(int32_t buf_id, size_t size, uint32_t tag) {
  void* storage = chunk_storages(chunk_size_of(size));
  if (!storage || !ValidId(buf_id)) return;
  char* chunk = Chunk(storage, buf_id, chunk_size_of(size));
  HandOver(chunk, true);
  // The release store pairs with the acquire load in find_storage: a receiver that sees this tag
  // also sees the message bytes copied before it.
  Tag(chunk).store(tag, std::memory_order_release);
}

void abandon_storage(int32_t buf_id, size_t size, uint32_t tag) {
  void* storage = chunk_storages(chunk_size_of(size));
  if (!storage || !ValidId(buf_id)) return;
  // A keep mask of 0 drops the remaining readers at once, which frees the chunk if it still has
  // this tag.
  DropReaders(storage, buf_id, chunk_size_of(size), tag, 0);
}

void* find_storage(int32_t buf_id, size_t size, uint32_t tag) {
  if (!ValidId(buf_id)) {
    std::fprintf(stderr, "[find_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(buf_id), static_cast<ssize_t>(size));
    return nullptr;
  }
  if (size == 0 || size > kMaxMessageSize) return nullptr;
  const size_t chunk_size = chunk_size_of(size);
  void* storage = chunk_storages(chunk_size);
  if (!storage) return nullptr;
  char* chunk = Chunk(storage, buf_id, chunk_size);
  if (Tag(chunk).load(std::memory_order_acquire) != tag) return nullptr;
  return chunk + kChunkHeaderSize;
}

void recycle_storage(void* context, size_t size) {
  std::unique_ptr<storage_context> ctx(static_cast<storage_context*>(context));
  if (!ValidId(ctx->buf_id)) {
    std::fprintf(stderr, "[recycle_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(ctx->buf_id), static_cast<ssize_t>(size));
    return;
  }
  const size_t chunk_size = chunk_size_of(size);
  void* storage = chunk_storages(chunk_size);
  if (!storage) return;
  // With readers 0b111, a `cc` of 0b101 and an own bit of 0b001, the keep mask is 0b100: this
  // reader and the departed 0b010 are dropped, and the third still holds the chunk.
  DropReaders(storage, ctx->buf_id, chunk_size, ctx->tag, ctx->cc & ~ctx->conn_bit);
}

bool clear_message(const message_record& old, uint32_t unread) {
  if (!old.storage) return true;
  // Widened before the addition, since a `remain` near the top of its range would overflow 32
  // bits.
  const int64_t size = static_cast<int64_t>(old.remain) + 64;
  if (size <= 0) {
    std::fprintf(stderr, "[clear_message] invalid msg size: %d\n", static_cast<int>(size));
    return true;
  }
  int32_t buf_id = 0;
  std::memcpy(&buf_id, old.data, sizeof buf_id);
  if (!ValidId(buf_id)) {
    std::fprintf(stderr, "[release_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(buf_id), static_cast<ssize_t>(size));
    return true;
  }
  // Receivers that read the old message give their share back themselves.
  if (unread == 0 || static_cast<size_t>(size) > kMaxMessageSize) return true;
  const size_t chunk_size = chunk_size_of(static_cast<size_t>(size));
  void* storage = chunk_storages(chunk_size);
  if (!storage) return true;
  DropReaders(storage, buf_id, chunk_size, chunk_tag(old.conn_id, old.msg_id), ~unread);
  return true;
}

}  // namespace ipc::shm
