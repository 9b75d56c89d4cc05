// Slice: one contiguous byte range of the file, fetched by its own libcurl easy handle and
// written through its own cache at its place in the temporary file. The cache is two halves:
// while the manager's disk writer writes one, the transfer fills the other.
//
// Threading: start, stop, splits and the body callbacks run on the download task, the
// completion of a cache write on the disk writer's task; end(), capacity() and received() are
// atomics that the reporters and the digest read from their own tasks; the cache is guarded by
// the slice's lock, the half being written by the write lock.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "segdl/env.h"
#include "segdl/result.h"

namespace segdl {

class SliceManager;

enum SliceStatus : int32_t {
  kSliceIdle = 0,
  kSlicePicked = 1,
  kSliceDownloading = 2,
  kSliceFailed = 3,
  kSliceCompleted = 4,
  kSliceTransferEnded = 5,  // an open-ended transfer ended; not judged yet
};

// A running slice hands the back half of its range to an idle connection only when each half
// gets at least this much; the halves meet on a multiple of the alignment.
inline constexpr int64_t kMinSplitBytes = 1024 * 1024;
inline constexpr int64_t kSplitAlignment = 64 * 1024;

class Slice {
 public:
  // `manager` owns the slice through its list and outlives it. A slice whose closed range is
  // already full starts completed, any other idle.
  Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, SliceManager* manager);
  virtual ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Makes the easy handle for the rest of the range and adds it to `multi`. The cache of
  // `cache_size` bytes is used when it can be allocated; the manager's speed limiter paces the
  // transfer. A failure leaves the slice failed without counting a failure.
  [[nodiscard]] Result start(CURLM* multi, int64_t cache_size);
  // Removes and frees the easy handle, then keeps or discards the progress as the save policy
  // says for the slice's status. FLUSH_TMP_FILE_FAILED when kept bytes could not be written.
  [[nodiscard]] Result stop(CURLM* multi);
  // Writes the cache to the file. False when not all of it was written: the bytes that did not
  // reach the disk are dropped, the slice's position stays at what is on disk, and the running
  // transfer fails at its next bytes, so nothing is ever written at a wrong offset.
  [[nodiscard]] bool flushToDisk();
  // Takes received bytes. False (failing the transfer) when they cannot be stored or would
  // run past the end of the range.
  [[nodiscard]] bool onData(const char* data, size_t length);
  void freeCache();
  // Bytes that libcurl holds for this transfer while the speed limit keeps it paused; 0 when
  // it is not held.
  int64_t heldBytes() const { return held_bytes_; }
  // Lets a transfer held by the speed limit go on (libcurl hands the held bytes over at once).
  void release();

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  // The last byte of the range, inclusive; -1 = open end. Only a split moves it, closer.
  int64_t end() const { return end_.load(std::memory_order_acquire); }
  // Bytes of the range on disk, counted from begin.
  int64_t capacity() const { return capacity_.load(std::memory_order_acquire); }
  // Bytes of the range received, counted from begin: on disk, in the cache or being written.
  int64_t received() const { return received_.load(std::memory_order_acquire); }
  // Bytes received but not yet on disk.
  int64_t buffered() const { return std::max<int64_t>(received() - capacity(), 0); }
  // A closed range whose bytes have all been received.
  bool isFull() const;
  int32_t status() const { return status_.load(); }
  void setStatus(int32_t status) { status_.store(status); }
  int32_t failureCount() const { return failure_count_; }
  void addFailure() { ++failure_count_; }
  // Starts that failed before a transfer began; bounded so a slice cannot be retried forever.
  int32_t startFailureCount() const { return start_failure_count_; }
  CURL* curlHandle() const { return curl_; }
  // Where a running transfer with much of its range still to come could hand the back half of
  // it to another connection: the first byte of that half, or -1 when it should not be split.
  int64_t splitPoint() const;
  // Ends the range before `new_end + 1`; the running transfer stops once it has the bytes up to
  // there, and ends as completed rather than failed.
  void trimEnd(int64_t new_end);
  // True when a transfer that failed only because the range was trimmed under it has all of it.
  bool endedAtTrim() const { return trimmed_ && isFull(); }

 private:
  static size_t WriteBody(char* data, size_t size, size_t count, void* user);
  static size_t WriteHeader(char* data, size_t size, size_t count, void* user);
  // The steps of start: the write cache, the state of the response to come, the request's
  // options, and the range it asks for (false when libcurl refuses it).
  void prepareCache(int64_t cache_size);
  void beginResponse();
  void applyTransferOptions();
  bool applyRange();
  // True when the response may be written at the slice's next byte.
  bool acceptResponse();
  // Undoes a start that failed before its transfer began: frees the easy handle and the
  // cache, counts the start failure and leaves the slice failed.
  void failStart();
  // The most bytes this slice may hold; -1 = no bound known.
  int64_t limit() const;
  // Writes `length` bytes at the slice's next byte on disk and counts what was written; false
  // when fewer were. Only with no cache write in flight.
  bool writeAtEnd(const char* data, int64_t length);
  // Puts received bytes into the cache or the file; false when they cannot be kept.
  bool store(const char* data, int64_t length);
  // Gives the filled half of the cache to the disk writer and goes on with the other half,
  // once that is free (or writes it here when there is no second half). False when an earlier
  // write fell short.
  bool handOff();
  // Waits until no cache write is in flight.
  void drain();
  // After drain: when a write fell short, forgets every byte past those on disk.
  void settle();
  // The disk writer's report on a half of the cache.
  void onWritten(int64_t length, int64_t written);

  const int32_t index_;
  const int64_t begin_;
  std::atomic<int64_t> end_;
  std::atomic<int64_t> capacity_;
  std::atomic<int64_t> received_;
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  // The half of the cache being filled: its size and how much it holds.
  int64_t cache_size_ = 0;
  int64_t fill_ = 0;
  std::unique_ptr<MappedBuffer> cache_;
  // The half being written, when the cache has two.
  std::unique_ptr<MappedBuffer> spare_;
  std::mutex write_lock_;
  std::condition_variable write_done_;
  bool writing_ = false;
  std::atomic<int32_t> status_;
  int32_t failure_count_ = 0;
  int32_t start_failure_count_ = 0;
  bool trimmed_ = false;
  // Set when a write fell short; the transfer then fails at its next bytes.
  std::atomic<bool> write_failed_{false};
  int64_t held_bytes_ = 0;
  SliceManager* slice_manager_;
  std::mutex lock_;
  // The response being received.
  int64_t request_offset_ = 0;
  bool response_checked_ = false;
  bool response_rejected_ = false;
  bool response_partial_ = false;
  int64_t content_range_start_ = -1;
  int64_t content_range_total_ = -1;
};

}  // namespace segdl
