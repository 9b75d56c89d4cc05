/*
 * Carries messages between processes over a broadcast ring. send puts a message of up to 64 bytes
 * into one slot, a larger one into a storage chunk named by one slot, or into a run of fragments
 * when no chunk can be had. recv takes slots in order, skips those this channel wrote, and returns
 * a buffer that either points into the chunk or owns a block joined from fragments. A channel must
 * be opened before use and connected as a receiver before recv gives anything. Senders and
 * receivers wake each other through the waiters, and partial messages are kept per thread.
 */
#include "ipc/shm/shm_channel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ipc/shm/broadcast_ring.h"
#include "ipc/shm/chunk_storage.h"

namespace ipc::shm {
namespace {

// Attempts before a sender or receiver blocks on a waiter; it yields after each of the first 32.
constexpr int kSpinAttempts = 33;
// Incomplete messages one thread may hold: their count before far-off ids are dropped, a hard
// cap on their count, and the bytes they may take in all.
constexpr size_t kReassemblySoftEntries = 1024;
constexpr size_t kReassemblyMaxEntries = 4096;
// Applied only once the table is above its soft count: partial messages whose ids are further than
// this from the new one are dropped.
constexpr uint32_t kReassemblyIdSpan = 8192;
constexpr size_t kReassemblyMaxBytes = 4 * kMaxMessageSize;

void FreeBlock(void* p, size_t) { std::free(p); }

// Subtracts the smaller from the larger, so the unsigned result can't wrap: 3 and 10 give 7 in
// either order.
uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// The messages the calling thread is joining from their fragments. Fragments of one message
// share their sender's connection id and the message id.
class ReassemblyTable {
 public:
  // `filled` counts the bytes joined without a gap from the start of `block`, which has room for
  // `total`. The table owns the block until take hands it over.
  struct Partial {
    size_t filled = 0;
    size_t total = 0;
    char* block = nullptr;
    bool broken = false;  // a fragment was lost: the rest is read and dropped
  };

  ~ReassemblyTable() { clear(); }

  static uint64_t Key(int32_t conn_id, uint32_t msg_id) {
    // The connection id goes through uint32_t so that a negative one does not spread its sign over
    // the upper half. Connection 2 with message 5 gives 0x0000000200000005, and the low 32 bits
    // yield the message id again in start.
    return (uint64_t{static_cast<uint32_t>(conn_id)} << 32) | msg_id;
  }

  Partial* find(uint64_t key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Starts a message of `total` bytes; null when no memory could be had.
  Partial* start(uint64_t key, uint32_t msg_id, size_t total) {
    if (entries_.size() > kReassemblySoftEntries) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        // erase returns the entry after the removed one, so the loop steps on only when it keeps
        // an entry.
        it = Distance(static_cast<uint32_t>(it->first), msg_id) > kReassemblyIdSpan ? erase(it)
                                                                                    : ++it;
      }
    }
    // Makes room by dropping the message whose id is farthest from the new one. recv admits at
    // most 8 MiB per message and the cap is 32 MiB, so an emptied table can take any of them; four
    // full-sized partials fill it and a fifth costs one.
    while (!entries_.empty() &&
           (bytes_ + total > kReassemblyMaxBytes || entries_.size() >= kReassemblyMaxEntries)) {
      auto farthest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (Distance(static_cast<uint32_t>(it->first), msg_id) >
            Distance(static_cast<uint32_t>(farthest->first), msg_id)) {
          farthest = it;
        }
      }
      erase(farthest);
    }
    // Allocated before the entry is made, so a failure leaves no entry without a block.
    char* block = static_cast<char*>(std::malloc(total));
    if (!block) return nullptr;
    bytes_ += total;
    // The caller has looked the key up and found nothing, so no earlier block is overwritten and
    // lost here.
    Partial& partial = entries_[key];
    partial = Partial{0, total, block, false};
    return &partial;
  }

  // Removes a message and hands its block over (null when it was dropped instead).
  char* take(uint64_t key) {
    // The key must be present. The caller becomes the owner of the block and frees it through
    // FreeBlock.
    auto it = entries_.find(key);
    char* block = it->second.block;
    it->second.block = nullptr;
    bytes_ -= it->second.total;
    entries_.erase(it);
    return block;
  }

  // The key must be present, since erase reads the entry it is given.
  void drop(uint64_t key) { erase(entries_.find(key)); }

  void clear() {
    for (auto& [key, partial] : entries_) std::free(partial.block);
    entries_.clear();
    bytes_ = 0;
  }

  size_t size() const { return entries_.size(); }

 private:
  using Map = std::unordered_map<uint64_t, Partial>;
  Map::iterator erase(Map::iterator it) {
    std::free(it->second.block);
    bytes_ -= it->second.total;
    return entries_.erase(it);
  }

  Map entries_;
  size_t bytes_ = 0;
};

ReassemblyTable& Reassembly() {
  // Needs no lock because each thread has its own table. The fragments of a message must therefore
  // be received on one thread, and clearing the table drops the partial messages of every channel
  // that thread reads.
  thread_local ReassemblyTable table;
  return table;
}

// The process-wide connection-id counter, made on the first open with that open's namespace.
// Never destroyed: a thread that still receives while the process exits may use it.
handle& ConnectionCounter(bool global) {
  static handle* const counter = new handle;
  static std::once_flag once;
  std::call_once(once, [global] { counter->acquire("__CA_CONN__", sizeof(int32_t), global); });
  return *counter;
}

uint32_t ToWaitTimeout(uint64_t timeout_ms) {
  // Clamped instead of cut off: 5,000,000,000 ms becomes 0xFFFFFFFF, where a bare cast would give
  // 705,032,704.
  return timeout_ms >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(timeout_ms);
}

bool ClaimBit(ShmChannel* ch) {
  auto cc = std::atomic_ref<uint32_t>(*ring_cc_word(ch->queue.ring));
  // c | (c + 1) sets the lowest clear bit: from 0b0101 it makes 0b0111, and the difference,
  // 0b0010, is this receiver's bit. A full mask of 32 receivers wraps c + 1 to 0 and stays
  // unchanged, so the bit comes out as 0 and the claim fails.
  uint32_t c = cc.load();
  unsigned k = 0;
  while (!cc.compare_exchange_weak(c, c | (c + 1))) back_off(k);
  const uint32_t bit = c ^ (c | (c + 1));
  if (bit == 0) return false;
  ch->queue.conn_bit = bit;
  // Reading starts at the current write index, so messages already in the ring are not delivered
  // to a new receiver.
  ch->queue.read_index = ring_write_index(ch->queue.ring);
  ch->cc_waiter.broadcast();
  return true;
}

// A receiver that a forced write took out of the mask, or whose unread slots were overwritten,
// would receive nothing more: it takes a new place and goes on from the messages written now.
void ReconnectIfDropped(ShmChannel* ch) {
  void* ring = ch->queue.ring;
  const uint32_t bit = ch->queue.conn_bit;
  const uint32_t cc = ring_cc(ring);
  // Unsigned subtraction stays right when the index wraps: write index 3 and read index 0xFFFFFFFE
  // are 5 apart. More than 256 means that the slot to read next has been overwritten.
  const uint32_t behind = ring_write_index(ring) - ch->queue.read_index;
  if ((cc & bit) != 0 && behind <= kRingSlots) return;
  // Cleared before a new bit is claimed: if the mask is full the channel stays without one, and
  // TryPop and recv then return at once.
  ch->queue.conn_bit = 0;
  if ((cc & bit) != 0) std::atomic_ref<uint32_t>(*ring_cc_word(ring)).fetch_and(~bit);
  // Fragments may have been missed while this receiver was out, so the partial messages are given
  // up.
  Reassembly().clear();
  ClaimBit(ch);
}

bool TryPop(ShmChannel* ch, message_record* rec) {
  if (ch->queue.conn_bit == 0) return false;
  if (pop(ch->queue.ring, ch->queue.conn_bit, ch->queue.read_index, rec)) return true;
  // The pop failed either because nothing is written yet or because this receiver was dropped.
  // After a reconnect the result is still false, and the caller's next attempt uses the new place.
  ReconnectIfDropped(ch);
  return false;
}

// Takes the next slot, waiting as recv's time-out says.
bool TakeSlot(ShmChannel* ch, uint64_t timeout_ms, message_record* rec) {
  if (!ch->queue.ring) return false;
  if (timeout_ms == 0) return TryPop(ch, rec);
  for (int i = 0; i < kSpinAttempts; ++i) {
    if (TryPop(ch, rec)) return true;
    if (i < kSpinAttempts - 1) std::this_thread::yield();
  }
  waiter& rd = ch->rd_waiter;
  if (!rd.ensure() || !rd.lock().lock()) return false;
  for (;;) {
    // Tested before the pop, so a disconnect ends the wait even when slots are still unread.
    if (rd.quit()) break;
    // Tried again with the lock held, because a message may have arrived after the last spin
    // attempt.
    if (TryPop(ch, rec)) {
      rd.lock().unlock();
      return true;
    }
    // Each wait gets the full time-out, so a wake-up that brings no slot for this receiver starts
    // it anew.
    if (!rd.cond().wait(rd.lock(), ToWaitTimeout(timeout_ms))) break;
  }
  rd.lock().unlock();
  return false;
}

bool SendFragment(uint64_t& timeout_ms, ShmChannel* ch, const message_inputs& in) {
  void* ring = ch->queue.ring;
  // Goes from polite to forced: spin on push, then wait for readers to free the slot, then
  // overwrite it. A time-out of 0 allows a single push before the forced write.
  if (timeout_ms != 0) {
    for (int i = 0; i < kSpinAttempts; ++i) {
      if (push(ring, in, clear_message)) {
        ch->rd_waiter.broadcast();
        return true;
      }
      if (i < kSpinAttempts - 1) std::this_thread::yield();
    }
    waiter& wt = ch->wt_waiter;
    // If the waiter can't be opened or locked, the loop is skipped and the fragment goes straight
    // to the forced write.
    const bool locked = wt.ensure() && wt.lock().lock();
    while (locked) {
      // Told to quit by disconnect: the fragment counts as not sent.
      if (wt.quit()) {
        wt.lock().unlock();
        return false;
      }
      if (push(ring, in, clear_message)) {
        wt.lock().unlock();
        ch->rd_waiter.broadcast();
        return true;
      }
      if (!wt.cond().wait(wt.lock(), ToWaitTimeout(timeout_ms))) {
        wt.lock().unlock();
        break;
      }
    }
  } else if (push(ring, in, clear_message)) {
    ch->rd_waiter.broadcast();
    return true;
  }
  std::fprintf(stdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n",
               static_cast<ssize_t>(in.msg_id), in.remain, static_cast<ssize_t>(in.length));
  // Receivers that had not read the slot lose their bit here and notice it in ReconnectIfDropped.
  // The result is false when no receiver is left.
  if (force_push(ring, in, clear_message)) {
    ch->rd_waiter.broadcast();
    return true;
  }
  return false;
}

}  // namespace

// ----- ShmBuffer -----

ShmBuffer& ShmBuffer::operator=(ShmBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    // Leaves `other` without data, context or callback, so its destructor can't give the same
    // share back a second time.
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    context_ = std::exchange(other.context_, nullptr);
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void ShmBuffer::reset() {
  // A chunk buffer passes its context to recycle_storage; a joined or copied one has no context
  // and passes its block to FreeBlock. The fields are cleared afterwards, so a second reset does
  // nothing.
  if (release_ && (data_ || context_)) release_(context_ ? context_ : data_, size_);
  data_ = nullptr;
  size_ = 0;
  context_ = nullptr;
  release_ = nullptr;
}

// ----- ShmChannel -----

ShmChannel::~ShmChannel() { close(); }

void ShmChannel::open(const std::string& channel_name, bool in_global) {
  name = channel_name;
  global = in_global;
  handle& counter = ConnectionCounter(global);
  // The id marks this channel's own messages, which recv skips, and is part of the chunk tag and
  // the reassembly key. Without the counter it is 0.
  conn_id = counter.valid()
                ? std::atomic_ref<int32_t>(*static_cast<int32_t*>(counter.get())).fetch_add(1)
                : 0;
  // The waiters' objects are opened when first used: a sender that never waits opens only the
  // readers' waiter, the one it wakes.
  cc_waiter.prepare("__CC_CONN__" + name, global);
  wt_waiter.prepare("__WT_CONN__" + name, global);
  rd_waiter.prepare("__RD_CONN__" + name, global);
  // The counter that send draws message ids from; it is shared by the channels opened under this
  // name.
  acc.acquire("__AC_CONN__" + name, sizeof(uint32_t), global);
  queue.conn_bit = 0;
  queue.read_index = 0;
  queue.ring = nullptr;
  // A segment smaller than the ring (made by someone else) is never read or written.
  if (queue.elems.acquire(kRingSegmentPrefix + name, kRingSegmentSize, global) &&
      queue.elems.size() >= kRingSegmentSize) {
    queue.ring = queue.elems.get();
    init_header(queue.ring);
  }
}

bool ShmChannel::connect(bool receiver) {
  if (!receiver) {
    // A sender takes no bit in the mask, and a channel that was receiving gives its bit back, so
    // writers no longer wait for it.
    if (queue.conn_bit != 0) disconnect();
    return queue.ring != nullptr;
  }
  if (!queue.ring) return false;
  if (queue.conn_bit != 0) {
    cc_waiter.broadcast();
    return true;
  }
  return ClaimBit(this);
}

void ShmChannel::disconnect() {
  bool gave_back = false;
  if (queue.ring && queue.conn_bit != 0) {
    const uint32_t bit = queue.conn_bit;
    // The local bit goes first, so that TryPop stops popping before the shared mask gives the
    // place to another receiver.
    queue.conn_bit = 0;
    std::atomic_ref<uint32_t>(*ring_cc_word(queue.ring)).fetch_and(~bit);
    gave_back = true;
  }
  for (waiter* w : {&cc_waiter, &wt_waiter, &rd_waiter}) {
    // The quit flag is set before the wake-up, so a thread that wakes finds it and leaves its loop
    // instead of waiting again.
    w->set_quit();
    if (w->valid()) w->broadcast();
  }
  if (gave_back) Reassembly().clear();
}

void ShmChannel::close() {
  // Comes first because giving the bit back needs the ring, which is unmapped below.
  disconnect();
  queue.ring = nullptr;
  queue.elems.release();
  acc.release();
  rd_waiter.close();
  wt_waiter.close();
  cc_waiter.close();
  name.clear();
}

// ----- send and recv -----

bool send(uint64_t& timeout_ms, ShmChannel* ch, const void* data, size_t size) {
  if (!data || size == 0) {
    std::fprintf(stderr, "fail: send(%p, %zd)\n", data, static_cast<ssize_t>(size));
    return false;
  }
  if (!ch) {
    std::fprintf(stderr, "fail: send, queue_of(h) == nullptr\n");
    return false;
  }
  if (!ch->queue.ring) {
    std::fprintf(stderr, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  // This snapshot also becomes the chunk's reader mask, so a receiver that connects later holds no
  // share in it.
  const uint32_t cc = ring_cc(ch->queue.ring);
  if (cc == 0) {
    std::fprintf(stderr, "fail: send, there is no receiver on this connection.\n");
    return false;
  }
  if (!ch->acc.valid()) {
    std::fprintf(stderr, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  if (size > kMaxMessageSize) {
    std::fprintf(stderr, "fail: send, size %zd is above the limit of %zd\n",
                 static_cast<ssize_t>(size), static_cast<ssize_t>(kMaxMessageSize));
    return false;
  }
  // One id serves the whole message: its fragments are matched by it, and the chunk tag is made
  // from it.
  const uint32_t msg_id =
      std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(ch->acc.get())).fetch_add(1);
  const auto* bytes = static_cast<const char*>(data);
  if (size > kSlotPayload) {
    const storage_chunk chunk = take_storage(size, cc);
    if (chunk.data) {
      std::memcpy(chunk.data, data, size);
      const uint32_t tag = chunk_tag(ch->conn_id, msg_id);
      // Must precede the slot write: a receiver may look for the chunk as soon as the slot is out,
      // and would find no matching tag.
      publish_storage(chunk.buf_id, size, tag);
      // The length of 0 marks a storage record, so write_message copies the 4 bytes of buf_id
      // instead of a payload. A message of 1000 bytes has a `remain` of 936.
      message_inputs in{ch->conn_id, msg_id, static_cast<int32_t>(size - kSlotPayload),
                        &chunk.buf_id, 0};
      if (SendFragment(timeout_ms, ch, in)) return true;
      // No slot names the chunk, so no receiver would ever give it back.
      abandon_storage(chunk.buf_id, size, tag);
      return false;
    }
  }
  // A message of 150 bytes goes out as two full slots with `remain` 86 and 22, then a tail of 22
  // bytes with `remain` -42. One of 128 bytes ends with a full slot whose `remain` is 0 and has no
  // tail.
  const size_t whole = size / kSlotPayload;
  for (size_t i = 0; i < whole; ++i) {
    message_inputs in{ch->conn_id, msg_id,
                      static_cast<int32_t>(size - kSlotPayload - kSlotPayload * i),
                      bytes + kSlotPayload * i, kSlotPayload};
    if (!SendFragment(timeout_ms, ch, in)) return false;
  }
  const size_t tail = size - kSlotPayload * whole;
  if (tail == 0) return true;
  message_inputs in{ch->conn_id, msg_id,
                    static_cast<int32_t>(tail) - static_cast<int32_t>(kSlotPayload),
                    bytes + kSlotPayload * whole, tail};
  return SendFragment(timeout_ms, ch, in);
}

ShmBuffer recv(ShmChannel* ch, uint64_t timeout_ms) {
  if (!ch) {
    std::fprintf(stderr, "fail: recv, queue_of(h) == nullptr\n");
    return {};
  }
  if (ch->queue.conn_bit == 0) return {};
  ReassemblyTable& table = Reassembly();
  for (;;) {
    message_record rec;
    if (!TakeSlot(ch, timeout_ms, &rec)) return {};
    // The slot just read may be free now, so senders waiting on a full ring get another try.
    ch->wt_waiter.broadcast();
    if (ch->acc.valid() && rec.conn_id == ch->conn_id) continue;
    const int64_t r = static_cast<int64_t>(rec.remain) + static_cast<int64_t>(kSlotPayload);
    if (r <= 0) {
      std::fprintf(stderr, "fail: recv, r_size = %d\n", static_cast<int>(r));
      return {};
    }
    const auto size = static_cast<size_t>(r);
    // Checked before the size is used to find a chunk or to allocate, as it comes straight from
    // shared memory.
    if (size > kMaxMessageSize) {
      std::fprintf(stderr, "fail: recv, r_size = %lld is above the limit\n",
                   static_cast<long long>(r));
      continue;
    }
    if (rec.storage) {
      int32_t buf_id = 0;
      std::memcpy(&buf_id, rec.data, sizeof buf_id);
      const uint32_t tag = chunk_tag(rec.conn_id, rec.msg_id);
      if (void* p = find_storage(buf_id, size, tag)) {
        // The mask is read now rather than at release, so that receivers gone by this time are
        // dropped along with this one. The context belongs to the buffer, and recycle_storage
        // deletes it.
        auto* ctx = new storage_context{buf_id, ring_cc(ch->queue.ring), ch->queue.conn_bit, tag};
        return ShmBuffer(p, size, ctx, recycle_storage);
      }
      std::fprintf(stdout,
                   "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                   static_cast<ssize_t>(rec.msg_id), static_cast<ssize_t>(buf_id),
                   static_cast<ssize_t>(size));
      // The chunk can't be mapped or no longer holds this message, so recv goes on to the next
      // slot.
      continue;
    }
    const uint64_t key = ReassemblyTable::Key(rec.conn_id, rec.msg_id);
    ReassemblyTable::Partial* partial = table.find(key);
    if (!partial) {
      if (size <= kSlotPayload) {
        void* block = std::malloc(size);
        if (!block) continue;
        std::memcpy(block, rec.data, size);
        return ShmBuffer(block, size, nullptr, FreeBlock);
      }
      // For the first fragment `size` is the length of the whole message, since `remain` counts
      // what follows its 64 bytes.
      partial = table.start(key, rec.msg_id, size);
      if (!partial) continue;
      std::memcpy(partial->block, rec.data, kSlotPayload);
      partial->filled = kSlotPayload;
      continue;
    }
    // Where this fragment belongs: a fragment that does not follow on the bytes so far means
    // one was lost, and the message is dropped rather than delivered with a hole.
    const int64_t offset =
        static_cast<int64_t>(partial->total) - static_cast<int64_t>(kSlotPayload) - rec.remain;
    // For the 150-byte message the second fragment has `remain` 22 and belongs at 150 - 64 - 22 =
    // 64, and the tail with -42 at 128; each must equal the bytes filled so far.
    const bool in_order = !partial->broken && offset == static_cast<int64_t>(partial->filled);
    if (rec.remain > 0) {
      if (in_order && partial->filled + kSlotPayload < partial->total) {
        std::memcpy(partial->block + partial->filled, rec.data, kSlotPayload);
        partial->filled += kSlotPayload;
      } else {
        // The entry is kept, so that later fragments still find it and are not taken for the start
        // of a new message.
        partial->broken = true;
      }
      continue;
    }
    // The last fragment must complete the message exactly, as 128 + 22 = 150 does.
    if (!in_order || partial->filled + size != partial->total) {
      table.drop(key);
      continue;
    }
    std::memcpy(partial->block + partial->filled, rec.data, size);
    // Copied out first, because take erases the entry that `partial` points to.
    const size_t total = partial->total;
    return ShmBuffer(table.take(key), total, nullptr, FreeBlock);
  }
}

// Counts the calling thread's partial messages only.
size_t reassembly_entries() { return Reassembly().size(); }

}  // namespace ipc::shm
