/*
 * Fetches one byte range through a curl easy handle and writes it at its place in the target file.
 * start() prepares caches, response state and options and joins the multi handle; curl then calls
 * WriteHeader and WriteBody, which vet the response and pass the bytes through onData to store.
 * received_ counts the bytes taken in and capacity_ those on disk; the difference sits in the
 * cache or in a half being written. With two halves, handOff swaps them and the disk writer
 * reports back through onWritten. stop() flushes or discards, then frees the caches.
 */
#include "segdl/slice.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "segdl/curl_util.h"
#include "segdl/disk_writer.h"
#include "segdl/file_info.h"
#include "segdl/slice_manager.h"
#include "segdl/speed_limiter.h"
#include "segdl/target_file.h"
#include "segdl/verbose.h"

namespace segdl {

Slice::Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, SliceManager* manager)
    : index_(index),
      begin_(begin),
      end_(end),
      capacity_(capacity),
      received_(capacity),
      status_(kSliceIdle),
      slice_manager_(manager) {
  // A restored slice may already be whole: 100-199 with a capacity of 100 needs no transfer.
  if (isFull()) status_ = kSliceCompleted;
}

Slice::~Slice() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (header_chunk_ != nullptr) curl_slist_free_all(header_chunk_);
}

// Counts bytes received, not bytes on disk, so a full slice may still need a flush. An open-ended
// slice is never full by this test.
bool Slice::isFull() const {
  const int64_t last = end();
  return last != -1 && last - begin_ + 1 == received();
}

// The length the slice may reach, or -1 when neither its end nor the file size is known. An open
// slice beginning at 300 in a file of 1000 bytes may hold 700.
int64_t Slice::limit() const {
  const int64_t last = end();
  if (last != -1) return last - begin_ + 1;
  const int64_t size = slice_manager_ != nullptr ? slice_manager_->fileSize() : -1;
  return size >= 0 ? size - begin_ : -1;
}

// For failures before the handle has joined the multi handle, which is why it can be cleaned up
// directly; stop() has to remove it first.
void Slice::failStart() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  freeCache();
  ++start_failure_count_;
  status_ = kSliceFailed;
}

Result Slice::start(CURLM* multi, int64_t cache_size) {
  if (slice_manager_ == nullptr || slice_manager_->options() == nullptr) {
    return Result::UNKNOWN_ERROR;
  }
  const Options& o = *slice_manager_->options();
  status_ = kSliceDownloading;
  prepareCache(cache_size);
  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    outputVerbose(o, "curl_easy_init failed.");
    failStart();
    return Result::INIT_CURL_FAILED;
  }
  // Must precede the two option steps, which read the request_offset_ set here.
  beginResponse();
  applyTransferOptions();
  if (!applyRange()) {
    failStart();
    return Result::SET_CURL_OPTION_FAILED;
  }
  const CURLMcode added = curl_multi_add_handle(multi, curl_);
  if (added != CURLM_OK) {
    outputVerbose(o, "curl_multi_add_handle failed: %ld(%s).", static_cast<long>(added),
                  curl_multi_strerror(added));
    failStart();
    return Result::ADD_CURL_HANDLE_FAILED;
  }
  // Reset on success, so the count is of consecutive failed starts.
  start_failure_count_ = 0;
  return Result::SUCCESSED;
}

void Slice::prepareCache(int64_t cache_size) {
  std::lock_guard<std::mutex> lock(lock_);
  cache_size_ = 0;
  fill_ = 0;
  // Bytes an earlier attempt held only in memory are gone, so the position returns to what is on
  // disk.
  received_.store(capacity(), std::memory_order_release);
  if (cache_size <= 0) return;
  // Two halves, so that the transfer fills one while the other is written; one whole cache when
  // the halves cannot be had.
  const auto half = static_cast<size_t>(cache_size / 2);
  cache_ = slice_manager_->takeCache(half);
  spare_ = cache_ ? slice_manager_->takeCache(half) : nullptr;
  if (!spare_) {
    // Goes back first, so that the slice does not hold a half while asking for the whole size.
    slice_manager_->returnCache(std::move(cache_));
    cache_ = slice_manager_->takeCache(static_cast<size_t>(cache_size));
  }
  if (!cache_) return;
  // The room in one buffer, not in both: it is the smallest of the buffers' sizes and the
  // requested size, so a fill never overruns either half after a swap.
  cache_size_ = static_cast<int64_t>(cache_->size());
  if (spare_) cache_size_ = std::min(cache_size_, static_cast<int64_t>(spare_->size()));
  cache_size_ = std::min(cache_size_, cache_size);
}

void Slice::beginResponse() {
  trimmed_ = false;
  response_partial_ = false;
  write_failed_ = false;
  held_bytes_ = 0;
  // A slice beginning at 1000 with 200 bytes on disk asks from 1200 on. The value stays fixed
  // while capacity_ grows, so the response can be checked against it.
  request_offset_ = begin_ + capacity();
  response_checked_ = false;
  response_rejected_ = false;
  content_range_start_ = -1;
  content_range_total_ = -1;
}

void Slice::applyTransferOptions() {
  const Options& o = *slice_manager_->options();
  const SpeedLimiter& limiter = slice_manager_->speedLimiter();
  const std::string& redirect_url = slice_manager_->redirectUrl();
  const char* url = redirect_url.empty() ? o.url.c_str() : redirect_url.c_str();
  const bool low_speed = o.min_speed != -1;
  // curl keeps a pointer to the list instead of copying it, so the slice owns it for as long as
  // the transfer runs.
  if (header_chunk_ != nullptr) curl_slist_free_all(header_chunk_);
  header_chunk_ = MakeHeaderList(o);
  // A partial request only continues the version of the file that the earlier bytes came from;
  // a changed file then answers with the whole body, which acceptResponse refuses.
  const std::string validator = slice_manager_->rangeValidator();
  // Skipped for an open request from byte 0, which carries no range for the condition to apply to.
  if (!validator.empty() && (request_offset_ > 0 || end() != -1)) {
    header_chunk_ = curl_slist_append(header_chunk_, ("If-Range: " + validator).c_str());
  }
  SetOptions(
      o, curl_,
      {
          {CURLOPT_VERBOSE, 0L,
           "curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L) failed, return: %ld."},
          {CURLOPT_URL, url,
           "curl_easy_setopt(curl_, CURLOPT_URL, (redirect_url.length() > 0 ? "
           "redirect_url.c_str() : url.c_str())) failed, return: %ld."},
          {CURLOPT_LOW_SPEED_LIMIT, low_speed ? static_cast<long>(o.min_speed) : 0L,
           low_speed ? "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, "
                       "slice_manager_->options()->min_speed) failed, return: %ld."
                     : "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 0L) failed, return: %ld."},
          {CURLOPT_LOW_SPEED_TIME, low_speed ? static_cast<long>(o.min_speed_duration) : 0L,
           low_speed ? "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, "
                       "slice_manager_->options()->min_speed_duration) failed, return: %ld."
                     : "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 0L) failed, return: %ld."},
          {CURLOPT_NOPROGRESS, 1L,
           "curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L) failed, return: %ld."},
          {CURLOPT_FORBID_REUSE, 0L,
           "curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L) failed, return: %ld."},
          {CURLOPT_WRITEFUNCTION, &Slice::WriteBody,
           "curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback) failed, "
           "return: %ld."},
          {CURLOPT_WRITEDATA, static_cast<void*>(this),
           "curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this) failed, return: %ld."},
          {CURLOPT_HEADERFUNCTION, &Slice::WriteHeader,
           "curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, WriteHeader) failed, return: %ld."},
          {CURLOPT_HEADERDATA, static_cast<void*>(this),
           "curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this) failed, return: %ld."},
          {CURLOPT_PRIVATE, static_cast<void*>(this),
           "curl_easy_setopt(curl_, CURLOPT_PRIVATE, this) failed, return: %ld."},
          // Under a speed limit, blocks small enough to pace the transfer smoothly.
          {CURLOPT_BUFFERSIZE, limiter.blockSize(),
           "curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, limiter.blockSize()) failed, "
           "return: %ld."},
          // A 4xx or 5xx answer is a failed transfer, never file content.
          {CURLOPT_FAILONERROR, 1L,
           "curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L) failed, return: %ld."},
          {CURLOPT_HTTPHEADER, static_cast<void*>(header_chunk_),
           "curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_) failed, return: %ld.",
           header_chunk_ != nullptr},
      });
  ApplyTransportOptions(o, curl_, slice_manager_->caBundle().get());
}

bool Slice::applyRange() {
  const Options& o = *slice_manager_->options();
  // With an open end, an offset of 0 makes curl send no Range header at all, so a plain 200 answer
  // is normal there.
  if (end() == -1) {
    const auto offset = static_cast<curl_off_t>(request_offset_);
    outputVerbose(o, "Slice<%d>, Range: %lld-INFINITE.", index_, static_cast<long long>(offset));
    const CURLcode code = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, offset);
    if (code != CURLE_OK) {
      outputVerbose(o, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).", static_cast<long>(code),
                    curl_easy_strerror(code));
      return false;
    }
    return true;
  }
  char range[64];
  // Both ends are inclusive: offset 1200 and end 1999 give "1200-1999", 800 bytes.
  std::snprintf(range, sizeof(range), "%lld-%lld", static_cast<long long>(request_offset_),
                static_cast<long long>(end()));
  outputVerbose(o, "Slice<%d>, Range: %s.", index_, range);
  const CURLcode code = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
  if (code != CURLE_OK) {
    outputVerbose(o, "CURLOPT_RANGE failed: %ld(%s).", static_cast<long>(code),
                  curl_easy_strerror(code));
    return false;
  }
  return true;
}

Result Slice::stop(CURLM* multi) {
  if (curl_ != nullptr) {
    if (multi != nullptr) {
      // libcurl requires removal from the multi handle before cleanup. Afterwards no callback can
      // reach this slice, so what follows works on settled counts.
      const CURLMcode code = curl_multi_remove_handle(multi, curl_);
      if (code != CURLM_OK && code != CURLM_CALL_MULTI_PERFORM && slice_manager_ != nullptr) {
        outputVerbose(*slice_manager_->options(), "curl_multi_remove_handle failed: %ld(%s).",
                      static_cast<long>(code), curl_multi_strerror(code));
      }
    }
    if (header_chunk_ != nullptr) {
      curl_slist_free_all(header_chunk_);
      header_chunk_ = nullptr;
    }
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  held_bytes_ = 0;
  Result result = Result::SUCCESSED;
  const int32_t policy =
      slice_manager_ != nullptr ? slice_manager_->options()->uncompleted_slice_save_policy : 0;
  const int32_t status = status_.load();
  // Policy 0 drops slices that were downloading or had failed, policy 1 only failed ones; other
  // values keep what there is. A completed slice is flushed under each policy.
  const bool discard = (policy == 0 && (status == kSliceDownloading || status == kSliceFailed)) ||
                       (policy == 1 && status == kSliceFailed);
  if (discard) {
    std::lock_guard<std::mutex> lock(lock_);
    // A write still under way would add to capacity_ when it ends, so it must end before the
    // counts are zeroed.
    drain();
    const bool had_bytes = capacity() > 0;
    fill_ = 0;
    capacity_.store(0, std::memory_order_release);
    received_.store(0, std::memory_order_release);
    // Told after the position moved back, so that a digest that hears of it sees that too.
    if (had_bytes) slice_manager_->noteRewind(begin_);
  } else if (!flushToDisk()) {
    result = Result::FLUSH_TMP_FILE_FAILED;
  }
  freeCache();
  return result;
}

void Slice::release() {
  if (curl_ == nullptr || held_bytes_ == 0) return;
  // Cleared before the call because curl may deliver the kept bytes from inside curl_easy_pause;
  // if WriteBody then pauses again, it sets a new value that must survive.
  held_bytes_ = 0;
  curl_easy_pause(curl_, CURLPAUSE_CONT);
}

bool Slice::writeAtEnd(const char* data, int64_t length) {
  auto file = slice_manager_ != nullptr ? slice_manager_->targetFile() : nullptr;
  const int64_t written = file ? file->write(begin_ + capacity(), data, length) : 0;
  // A short write still advances the position by what reached the disk, so those bytes need not be
  // fetched again.
  capacity_.fetch_add(written, std::memory_order_acq_rel);
  if (written == length) return true;
  write_failed_ = true;
  return false;
}

// Completion of a write handed to the disk writer. The count and the failure flag are set before
// writing_ is cleared, so whoever returns from drain() sees both. It takes write_lock_ and not
// lock_, because callers wait in drain() while holding lock_ and would deadlock.
void Slice::onWritten(int64_t length, int64_t written) {
  capacity_.fetch_add(written, std::memory_order_acq_rel);
  if (written < length) {
    write_failed_ = true;
    outputVerbose(*slice_manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.", index_,
                  static_cast<long long>(written), static_cast<long long>(length));
  }
  {
    std::lock_guard<std::mutex> lock(write_lock_);
    writing_ = false;
  }
  write_done_.notify_all();
}

void Slice::drain() {
  std::unique_lock<std::mutex> lock(write_lock_);
  write_done_.wait(lock, [this] { return !writing_; });
}

// After a failed write, forgets every byte that is not on disk: with 300 received and 120 written,
// the position returns to 120. Needs drain() first, or capacity_ could still move.
void Slice::settle() {
  if (!write_failed_) return;
  fill_ = 0;
  received_.store(capacity(), std::memory_order_release);
}

bool Slice::handOff() {
  // With nothing buffered, the answer is whether the earlier writes succeeded.
  if (fill_ == 0 || !cache_) return !write_failed_;
  // With a single cache the write is done here, and the transfer waits for it.
  if (!spare_) {
    const int64_t taken = fill_;
    const int64_t before = capacity();
    fill_ = 0;
    if (writeAtEnd(cache_->get(), taken)) return true;
    outputVerbose(*slice_manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.", index_,
                  static_cast<long long>(capacity() - before), static_cast<long long>(taken));
    return false;
  }
  // At most one write is under way per slice: the other half must be free before the swap, and a
  // failure of the previous write shows up here.
  drain();
  if (write_failed_) return false;
  // The filled half's bytes follow everything before them, on disk or still being written.
  const int64_t length = fill_;
  // With begin 1000, 300 bytes received and 100 of them in this half, it is written at 1200.
  const int64_t position = begin_ + received() - length;
  std::swap(cache_, spare_);
  fill_ = 0;
  {
    std::lock_guard<std::mutex> lock(write_lock_);
    // Set before submit, since the write may finish before submit returns; set afterwards, it
    // would undo onWritten's false and drain() would wait for ever.
    writing_ = true;
  }
  slice_manager_->diskWriter().submit(
      {position, spare_->get(), length,
       [this, length](int64_t written) { onWritten(length, written); }});
  return true;
}

// When it returns, received_ equals capacity_ whether or not the write succeeded, and nothing is
// being written.
bool Slice::flushToDisk() {
  std::lock_guard<std::mutex> lock(lock_);
  const bool handed = handOff();
  drain();
  settle();
  return handed && !write_failed_;
}

void Slice::freeCache() {
  std::lock_guard<std::mutex> lock(lock_);
  // The disk writer may still be reading from the spare half, which must not be given back until
  // it is done.
  drain();
  if (slice_manager_ != nullptr) {
    if (cache_) slice_manager_->returnCache(std::move(cache_));
    if (spare_) slice_manager_->returnCache(std::move(spare_));
  }
  cache_.reset();
  spare_.reset();
  cache_size_ = 0;
  fill_ = 0;
}

int64_t Slice::splitPoint() const {
  const int64_t last = end();
  // Needs a known end and an accepted 206 response. trimmed_ stays set until the next start, so a
  // transfer is split at most once.
  if (status() != kSliceDownloading || last == -1 || !response_partial_ || trimmed_) return -1;
  const int64_t next = begin_ + received();
  const int64_t left = last - next + 1;
  if (left < 2 * kMinSplitBytes) return -1;
  // On a block boundary, so that both halves keep writing whole blocks.
  const int64_t point = (next + left / 2) & ~(kSplitAlignment - 1);
  return point > next ? point : -1;
}

// The running request still asks for the old end, so surplus bytes will come; trimmed_ lets onData
// tell them from a server that sends too much.
void Slice::trimEnd(int64_t new_end) {
  end_.store(new_end, std::memory_order_release);
  trimmed_ = true;
}

// False makes WriteBody report 0 bytes taken, which curl treats as a write error that ends the
// transfer.
bool Slice::onData(const char* data, size_t length) {
  std::lock_guard<std::mutex> lock(lock_);
  if (data == nullptr || length == 0) return true;
  // A write that fell short left a gap behind the slice's position: no byte may follow it.
  if (write_failed_ || slice_manager_ == nullptr || !slice_manager_->targetFile()) return false;
  const Options& o = *slice_manager_->options();
  const auto len = static_cast<int64_t>(length);
  const int64_t bound = limit();
  if (bound >= 0 && received() + len > bound) {
    if (!trimmed_) {
      outputVerbose(o, "Slice<%d> received more than its range.", index_);
      return false;
    }
    // The range was split under the transfer: keep what is still ours and end the transfer.
    const int64_t ours = bound - received();
    if (ours > 0) (void)store(data, ours);
    return false;
  }
  // With no bound to check against, the manager is asked about room for these bytes, counting
  // those still in memory.
  if (bound < 0 && !slice_manager_->roomFor(len, buffered() + len)) return false;
  return store(data, len);
}

// Appends to the cache if the bytes fit, else hands the cache off and starts afresh. With a cache
// of 100 holding 80, 30 more bytes trigger a hand-off and become the first 30 of the next fill;
// 150 bytes bypass the cache.
bool Slice::store(const char* data, int64_t len) {
  const auto length = static_cast<size_t>(len);
  if (cache_size_ > 0 && cache_) {
    if (cache_size_ - fill_ >= len) {
      std::memcpy(cache_->get() + fill_, data, length);
      fill_ += len;
      received_.fetch_add(len, std::memory_order_acq_rel);
      return true;
    }
    if (!handOff()) {
      drain();
      settle();
      return false;
    }
    if (cache_size_ >= len) {
      std::memcpy(cache_->get(), data, length);
      fill_ = len;
      received_.fetch_add(len, std::memory_order_acq_rel);
      return true;
    }
    // Larger than the whole cache: straight to the file once what came before is there.
    drain();
    if (write_failed_) {
      settle();
      return false;
    }
  }
  // Reached without a cache or after a drain, so nothing is buffered and the end on disk is where
  // these bytes belong.
  const int64_t before = capacity();
  if (!writeAtEnd(data, len)) {
    outputVerbose(*slice_manager_->options(),
                  "Warning: only write a part of buffer to file: %lld/%lld.",
                  static_cast<long long>(capacity() - before), static_cast<long long>(len));
    settle();
    return false;
  }
  received_.fetch_add(len, std::memory_order_acq_rel);
  return true;
}

bool Slice::acceptResponse() {
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  const int64_t file_size = slice_manager_->fileSize();
  bool ok = false;
  const int64_t last = end();
  if (code == 206) {
    // A missing Content-Range leaves the start at -1 and is refused, since the bytes' place would
    // be unknown. An unknown total is accepted; a known one must match the known file size.
    ok = content_range_start_ == request_offset_ &&
         (file_size < 0 || content_range_total_ < 0 || content_range_total_ == file_size);
    response_partial_ = ok;
  } else if (code == 200) {
    // A whole body fits only a request for the whole file from its first byte.
    ok = request_offset_ == 0 && begin_ == 0 && (last == -1 || last == file_size - 1);
  }
  if (!ok) {
    outputVerbose(*slice_manager_->options(),
                  "Slice<%d> unexpected response: %ld, Content-Range start %lld.", index_, code,
                  static_cast<long long>(content_range_start_));
  }
  return ok;
}

size_t Slice::WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  const size_t bytes = size * count;
  // Judged once per transfer, at the first body bytes, when the headers have been read. Later
  // blocks, including one handed over again after a pause, reuse the verdict.
  if (!slice->response_checked_) {
    slice->response_checked_ = true;
    slice->response_rejected_ = !slice->acceptResponse();
  }
  if (slice->response_rejected_) return 0;
  if (bytes > 0 && !slice->slice_manager_->speedLimiter().take(static_cast<int64_t>(bytes))) {
    // libcurl keeps these bytes and hands them over again once the transfer is released.
    slice->held_bytes_ = static_cast<int64_t>(bytes);
    return CURL_WRITEFUNC_PAUSE;
  }
  return slice->onData(data, bytes) ? bytes : 0;
}

size_t Slice::WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  const size_t bytes = size * count;
  // A status line opens a new response, for instance after a redirect, so a range noted from the
  // previous one must not carry over.
  if (IsStatusLine(data, bytes)) {
    slice->content_range_start_ = -1;
    slice->content_range_total_ = -1;
    return bytes;
  }
  std::string name;
  std::string value;
  if (SplitHeaderLine(data, bytes, &name, &value) && name == "content-range") {
    // "bytes first-last/total", total may be "*"
    long long first = -1;
    long long last = -1;
    char total[32] = {0};
    if (std::sscanf(value.c_str(), "bytes %lld-%lld/%31s", &first, &last, total) >= 2) {
      slice->content_range_start_ = first;
      slice->content_range_total_ = (total[0] >= '0' && total[0] <= '9') ? ParseDecimal(total) : -1;
    }
  }
  return bytes;
}

}  // namespace segdl
