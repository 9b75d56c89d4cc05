/*
 * Runs one file download from the first request to the result on a task of its own. The task asks
 * the server about the file, locks the target, loads or makes slices, drives their transfers
 * through one curl multi handle, and leaves the final check to the slice manager. Other threads
 * steer it through flags, the stop event and the wake event, which cuts a curl wait short; the
 * transfers themselves are touched only by the task. A new start expects the previous task to have
 * ended, since it replaces the options that task reads.
 */
#include "segdl/entry_handler.h"

#include <chrono>
#include <cinttypes>

#include "segdl/file_hash.h"
#include "segdl/file_util.h"
#include "segdl/verbose.h"

namespace segdl {
namespace {

constexpr auto kIndexFlushInterval = std::chrono::milliseconds(10000);
constexpr int64_t kPauseWaitMs = 50;
constexpr char kLockFileSuffix[] = ".sdlock";
// The file-information request as a whole, redirects included, may take this many connect
// time-outs: a server that accepts the connection and never answers, or answers a byte at a
// time, then fails the attempt instead of holding the download.
constexpr long kFileInfoTimeoutFactor = 5;
constexpr long kDefaultConnectTimeoutMs = 3000;

long FileInfoTimeLimitMs(const Options& options) {
  // A time-out of 0 or less takes the default, because 0 times the factor would mean no limit to
  // libcurl. 1000 gives 5000 ms; unset gives 15000 ms.
  const long connect =
      options.network_conn_timeout > 0 ? options.network_conn_timeout : kDefaultConnectTimeoutMs;
  return connect * kFileInfoTimeoutFactor;
}

// Reports the whole piece as used, whatever the parser made of it; any other count would make
// libcurl end the transfer with a write error.
size_t WriteHeaderCallback(char* data, size_t size, size_t count, void* user) {
  ParseFileInfoHeader(data, size * count, static_cast<FileInfo*>(user));
  return size * count;
}

// The file information needs only the headers: a GET is cut off at its first body byte.
size_t WriteBodyCallback(char*, size_t size, size_t count, void* user) {
  // For an empty piece 0 is the full count and no error.
  if (size * count == 0) return 0;
  // The mark lets fetchFileInfo tell this deliberate cut from a real write error, as both end in
  // CURLE_WRITE_ERROR.
  static_cast<FileInfo*>(user)->body_aborted = true;
  return 0;
}

}  // namespace

EntryHandler::EntryHandler() { EnsureCurlGlobalInit(); }

// The task uses this object's members, so they must outlive it. Nothing here asks it to stop:
// destroying a running download blocks until it ends by itself.
EntryHandler::~EntryHandler() { wait(); }

void EntryHandler::wait() const {
  // Before the first start the future is not valid, and the wait returns at once.
  if (future_.valid()) future_.wait();
}

std::shared_future<Result> EntryHandler::start(Options options) {
  options_ = std::move(options);
  // An event of its own: a stop meant for an earlier download, arriving late, must not end this
  // one. Made here rather than on the task, so that a stop right after start is never lost.
  options_.internal_stop_event = std::make_shared<StopEvent>();
  // Reset before the task is launched, so a stop or pause that follows start is not wiped out.
  pause_flag_ = false;
  stop_flag_ = false;
  download_state_ = kStateDownloading;
  // The async policy gives the task its own thread at once; a deferred one would run only when
  // somebody waited for it. The shared future lets several callers wait for the same result.
  future_ = std::async(std::launch::async, [this] { return runTask(); }).share();
  return future_;
}

// Reaches the task wherever it is: the flag for the loops' checks, the event for a paused wait,
// the waker for a curl wait. The flag comes first, so that a woken task finds it set. Returns
// without waiting for the task to end.
void EntryHandler::stop() {
  stop_flag_ = true;
  if (options_.internal_stop_event) options_.internal_stop_event->set();
  download_state_ = kStateStopped;
  waker_.wake();
}

bool EntryHandler::pause() {
  // False until process has prepared the slice manager, and again once runTask lets it go.
  if (!has_slice_manager_) return false;
  // Held across the state change and the flag, so that a resume racing this pause cannot
  // leave the transfers held while the state says downloading.
  std::lock_guard<std::mutex> lock(pause_mutex_);
  int32_t expected = kStateDownloading;
  // Succeeds only from the downloading state, so a second pause, or one after a stop, changes
  // nothing and returns false.
  if (!download_state_.compare_exchange_strong(expected, kStatePaused)) return false;
  pause_flag_ = true;
  // Ends the current curl wait, so the loop gets to waitWhilePaused without sitting out the
  // time-out.
  waker_.wake();
  return true;
}

bool EntryHandler::resume() {
  if (!has_slice_manager_) return false;
  std::lock_guard<std::mutex> lock(pause_mutex_);
  int32_t expected = kStatePaused;
  if (!download_state_.compare_exchange_strong(expected, kStateDownloading)) return false;
  pause_flag_ = false;
  waker_.wake();
  return true;
}

bool EntryHandler::stopRequested() const { return stop_flag_ || options_.stopRequested(); }

// Cleans up after every outcome in one place, which is why process may return early at any step.
Result EntryHandler::runTask() {
  Result result = process();
  download_state_ = kStateStopped;
  // Set after success as well, so that anything still waiting on the event is let go before the
  // reporters are taken down.
  options_.internal_stop_event->set();
  // Both reporters were given the slice manager, so they go before its slices and file are
  // released.
  speed_handler_.reset();
  progress_handler_.reset();
  if (slice_manager_) {
    slice_manager_->releaseSlices();
    slice_manager_->releaseTargetFile();
    has_slice_manager_ = false;
    slice_manager_.reset();
  }
  // Last, once the files are closed: whoever sees the result may start the target again.
  target_lock_.reset();
  // Runs on the task before the future is ready, so a callback that waits for this download's
  // future would wait for itself.
  if (options_.result_callback) options_.result_callback(result);
  return result;
}

std::shared_ptr<SliceManager> EntryHandler::makeSliceManager(const Options* options,
                                                             const std::string& redirect_url) {
  return std::make_shared<SliceManager>(options, redirect_url);
}

Result EntryHandler::process() {
  const Options& o = options_;
  outputVerbose(o, "URL: %s.", o.url.c_str());
  outputVerbose(o, "Thread number: %d.", o.thread_num);
  outputVerbose(o, "Disk Cache Size: %ld.", static_cast<long>(o.disk_cache_size));
  outputVerbose(o, "Target file path: %s.", o.target_file_path.c_str());
  outputVerbose(o, "Fetching file size...");
  // Built before the first request, as the file-information request and the slices both use it.
  ca_bundle_ = BuildCaBundle(o);

  FileInfo info;
  const Result fetched = fetchFileInfoWithRetries(&info);
  if (fetched != Result::SUCCESSED) return fetched;
  // Taken after the server has answered, so a failed request creates no folder, and before the
  // slice manager exists, so that two downloaders do not work on the same partial file.
  const Result locked = lockTarget();
  if (locked != Result::SUCCESSED) return locked;

  slice_manager_ = makeSliceManager(&options_, info.redirect_url);
  // An empty file needs no transfer, so it is finished before the thread count is checked and
  // succeeds even with thread_num 0.
  if (info.content_length == 0) return finishEmptyFile(info);
  if (o.thread_num < 1) {
    outputVerbose(o, "No available slice.");
    return Result::UNKNOWN_ERROR;
  }
  outputVerbose(o, "Content MD5: %s.", info.content_md5.c_str());
  outputVerbose(o, "Redirect URL: %s.", info.redirect_url.c_str());
  slice_manager_->setValidators(info.etag, info.last_modified);
  slice_manager_->setCaBundle(ca_bundle_);
  // From here on pause and resume are accepted.
  has_slice_manager_ = true;
  // Slices kept from an earlier run are used when they load; any other result leads to a fresh
  // set, for which the size and digest are stored first.
  if (slice_manager_->loadExistSlice(info.content_length, info.content_md5) != Result::SUCCESSED) {
    slice_manager_->setFileSize(info.content_length);
    slice_manager_->setContentMd5(info.content_md5);
    const Result made = slice_manager_->makeSlices(info.accept_ranges);
    if (made != Result::SUCCESSED) return made;
  }

  // Success here means that nothing is left to fetch, so the download is finished without a multi
  // handle.
  if (slice_manager_->checkHash(false) == Result::SUCCESSED) {
    outputVerbose(o, "All of slices have been downloaded.");
    // Still checked: bytes that once failed their digest must never be handed over.
    const Result finished = slice_manager_->finishDownload(true, nullptr);
    // A stop turns only a failed finish into CANCELED; a file that was finished stays a success.
    return finished != Result::SUCCESSED && stopRequested() ? Result::CANCELED : finished;
  }
  return transferLoop();
}

Result EntryHandler::fetchFileInfoWithRetries(FileInfo* info) {
  const Options& o = options_;
  int32_t failures = 0;
  while (!fetchFileInfo(o.url, info)) {
    // A stop ends the request at once; trying again would only delay the stop.
    if (stopRequested()) return Result::CANCELED;
    outputVerbose(o, "Fetching file size failed, retry...");
    // Counted before the comparison, so the limit is on retries and not on attempts: with 3 the
    // fourth failure gives up, with 0 the first does.
    if (++failures > o.fetch_file_info_retry_times) {
      outputVerbose(o, "Fetch file size failed.");
      return Result::FETCH_FILE_INFO_FAILED;
    }
  }
  // A stop may come while the request succeeds; leaving here avoids locking the target for
  // nothing.
  if (stopRequested()) return Result::CANCELED;
  outputVerbose(o, "File size: %lld.", static_cast<long long>(info->content_length));
  return Result::SUCCESSED;
}

Result EntryHandler::lockTarget() {
  const Options& o = options_;
  Env* env = o.env;
  // For "a/b.zip" the lock is "a/b.zip.sdlock". It lies in the target's folder, so that folder has
  // to be created first; if that fails, the lock is not tried.
  const std::string lock_path = o.target_file_path + kLockFileSuffix;
  const LockResult locked = env->createDirectories(FolderOf(o.target_file_path))
                                ? env->lockTarget(lock_path, &target_lock_)
                                : LockResult::kFailed;
  if (locked == LockResult::kLocked) return Result::SUCCESSED;
  if (locked == LockResult::kBusy) {
    outputVerbose(o, "Target file is being downloaded by another downloader: %s.",
                  o.target_file_path.c_str());
    return Result::ALREADY_DOWNLOADING;
  }
  outputVerbose(o, "Create target file failed, GLE: %d.", LastError());
  return Result::CREATE_TARGET_FILE_FAILED;
}

Result EntryHandler::finishEmptyFile(const FileInfo& info) {
  const Options& o = options_;
  // No bytes to read: the digest of the empty message is checked instead. A type without
  // one (an unknown hash_type) is not checked.
  const std::string digest =
      DigestToCheck(o, info.content_md5, 0) ? HashOfEmpty(ExpectedDigestType(o)) : "";
  // An empty digest means there is nothing to compare, and the file is finished unchecked.
  if (!digest.empty() && !DigestMatches(o, info.content_md5, digest)) {
    outputVerbose(o, "Hash check not pass.");
    return Result::HASH_VERIFY_NOT_PASS;
  }
  return slice_manager_->finishEmptyFile();
}

Result EntryHandler::transferLoop() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    outputVerbose(options_, "curl_multi_init failed.");
    return Result::INIT_CURL_MULTI_FAILED;
  }
  const Result started = startFirstSlices();
  if (started != Result::SUCCESSED) {
    // Slices started before the failing one are still attached to the multi handle and must be
    // taken off before it is freed.
    releaseMulti();
    return started;
  }
  startReporters();
  runTransfers();
  return endTransfers();
}

Result EntryHandler::startFirstSlices() {
  const Options& o = options_;
  int64_t startable = 0;
  for (const auto& slice : slice_manager_->slices()) {
    // Only slices that still need bytes count, so the cache is not shared out to those already
    // full.
    if (slice->status() == kSliceIdle && !slice->isFull()) ++startable;
  }
  const int64_t k = std::min<int64_t>(o.thread_num, startable);
  // An 8 MiB cache with 4 threads and 3 startable slices gives k = 3 and 2796202 bytes each. With
  // k = 0 the division is skipped.
  const int64_t cache_per_slice = k > 0 ? o.disk_cache_size / k : o.disk_cache_size;
  // Informational: the limiter paces all slices together, whatever each one's share.
  const int64_t speed_per_slice =
      o.max_speed == -1 ? -1 : (k > 0 ? o.max_speed / k : static_cast<int64_t>(o.max_speed));
  outputVerbose(o, "Disk cache per slice: %lld.", static_cast<long long>(cache_per_slice));
  outputVerbose(o, "Max speed per slice: %lld.", static_cast<long long>(speed_per_slice));
  int32_t started = 0;
  while (started < o.thread_num) {
    std::shared_ptr<Slice> idle = nextIdleSlice();
    if (!idle) break;
    // Marked before the start, so that nextIdleSlice cannot return the same slice again.
    idle->setStatus(kSlicePicked);
    const Result r = idle->start(multi_, cache_per_slice);
    // At this stage one failed start ends the download, unlike in startMoreSlices, where the slice
    // may be tried again.
    if (r != Result::SUCCESSED) {
      outputVerbose(o, "Slice<%d> start downloading failed: %s.", idle->index(), ResultName(r));
      return r;
    }
    outputVerbose(o, "Slice<%d> start downloading.", idle->index());
    ++started;
  }
  if (started == 0) {
    outputVerbose(o, "No available slice.");
    return Result::UNKNOWN_ERROR;
  }
  // Reached only when at least one slice was started and no start failed.
  slice_manager_->startDigest();
  return Result::SUCCESSED;
}

void EntryHandler::startReporters() {
  if (options_.progress_callback) {
    progress_handler_ = std::make_unique<ProgressHandler>(&options_, slice_manager_);
  }
  if (options_.speed_callback) {
    // The speed reporter gets the byte count at this moment, so bytes from an earlier run can be
    // told from new ones.
    speed_handler_ = std::make_unique<SpeedHandler>(slice_manager_->totalDownloaded(), &options_,
                                                    slice_manager_);
  }
}

void EntryHandler::runTransfers() {
  long curl_timeout = -1;
  curl_multi_timeout(multi_, &curl_timeout);
  // Turns libcurl's suggestion into the longest wait of a round, fixed for the whole loop: none or
  // 0 gives 100 ms, 1500 stays 1500, and 2000 or more becomes 1000.
  wait_ms_ =
      curl_timeout <= 0 ? 100 : (curl_timeout < 2000 ? static_cast<int>(curl_timeout) : 1000);
  curl_multi_perform(multi_, &running_);
  outputVerbose(options_, "Start downloading.");
  last_index_flush_ = std::chrono::steady_clock::now();
  bool idle_round = false;
  for (;;) {
    waitWhilePaused();
    // Asked right after the pause, because a stop ends that wait too.
    if (stopRequested()) break;
    flushIndexWhenDue();
    // With nothing in flight there is nothing to wait for: go straight on to the next start.
    if (!driveTransfers(idle_round ? 0 : waitTime())) break;
    // Comes after the perform, so slices that were put on hold in this round can already be
    // considered.
    releaseHeldSlices();
    const bool started = startMoreSlices();
    // A slice started just now may already have ended inside that perform; the loop ends only
    // when nothing runs and nothing more could be started.
    idle_round = running_ <= 0;
    // The pause flag keeps the loop alive: a pause set during this round leads back to
    // waitWhilePaused instead of ending the download.
    if (running_ <= 0 && !started && !pause_flag_) break;
  }
}

// Waits on the stop event, so a stop ends the pause at once, while a resume is noticed at the next
// look, within about 50 ms. No curl call is made meanwhile, so the transfers stand still.
void EntryHandler::waitWhilePaused() {
  while (pause_flag_ && !stopRequested()) options_.internal_stop_event->wait(kPauseWaitMs);
}

void EntryHandler::flushIndexWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_index_flush_ < kIndexFlushInterval) return;
  // The data goes first and the index that describes it second; in the other order an interruption
  // between the two could leave an index that is ahead of the data.
  slice_manager_->flushAllSlices();
  slice_manager_->flushIndexFile();
  last_index_flush_ = now;
}

bool EntryHandler::driveTransfers(int wait_ms) {
  curl_waitfd wake_fd{};
  wake_fd.fd = waker_.fd();
  wake_fd.events = CURL_WAIT_POLLIN;
  // Without a descriptor only curl's own sockets are watched, and a stop is noticed when wait_ms
  // has run out.
  const unsigned wake_count = waker_.fd() >= 0 ? 1 : 0;
  CURLMcode code =
      curl_multi_poll(multi_, wake_count ? &wake_fd : nullptr, wake_count, wait_ms, nullptr);
  // Cleared before the loop looks at the flags again, so a wake that comes later still ends the
  // next wait.
  waker_.drain();
  // A failed poll skips the perform and falls through to the log. The false result ends the loop,
  // after which endTransfers still closes the download.
  if (code == CURLM_OK || code == CURLM_CALL_MULTI_PERFORM) {
    code = curl_multi_perform(multi_, &running_);
  }
  if (code == CURLM_OK || code == CURLM_CALL_MULTI_PERFORM) return true;
  outputVerbose(options_, "curl_multi_fdset failed, code: %ld(%s).", static_cast<long>(code),
                curl_multi_strerror(code));
  return false;
}

// Shortens the round to the moment when the limiter can let a held slice go. With wait_ms_ 100 and
// slices due in 40 and 250 ms the result is 40; the floor of 1 ms keeps a slice that is already
// due from turning the loop into a busy one.
int EntryHandler::waitTime() {
  int wait = wait_ms_;
  SpeedLimiter& limiter = slice_manager_->speedLimiter();
  if (!limiter.limited()) return wait;
  for (const auto& slice : slice_manager_->slices()) {
    if (slice->heldBytes() > 0) {
      wait = std::min<int>(
          wait, static_cast<int>(std::max<int64_t>(1, limiter.waitMs(slice->heldBytes()))));
    }
  }
  return wait;
}

void EntryHandler::releaseHeldSlices() {
  SpeedLimiter& limiter = slice_manager_->speedLimiter();
  if (!limiter.limited()) return;
  auto& slices = slice_manager_->slices();
  // Round the list from where the last release stopped, so that no transfer starves.
  for (size_t n = 0; n < slices.size(); ++n) {
    // The cursor moves before the slice is looked at and stays where the loop breaks, so the next
    // call begins one further on.
    held_cursor_ = (held_cursor_ + 1) % slices.size();
    Slice& slice = *slices[held_cursor_];
    if (slice.heldBytes() == 0) continue;
    // The first slice whose bytes are not yet allowed ends the round.
    if (limiter.waitMs(slice.heldBytes()) > 0) break;
    slice.release();
  }
}

bool EntryHandler::startMoreSlices() {
  const Options& o = options_;
  if (running_ >= o.thread_num) return false;
  // Finished transfers are judged first, so that chooseSlice sees their slices as failed or
  // completed and not as still downloading.
  updateSliceStatus();
  // Every free connection gets a slice in the same turn.
  int started = 0;
  bool chose = false;
  while (running_ + started < o.thread_num) {
    auto slice = chooseSlice();
    // Nothing left to start: a connection that would sit idle takes half of a long transfer.
    if (!slice && running_ > 0) slice = slice_manager_->splitLargestSlice();
    if (!slice) break;
    chose = true;
    slice->setStatus(kSlicePicked);
    // The cache share follows the number of connections including this one: with running_ 2 and
    // one slice already started in this turn, it is a quarter. Shares given out earlier are not
    // passed along here.
    const Result r = slice->start(multi_, o.disk_cache_size / (running_ + started + 1));
    if (r != Result::SUCCESSED) {
      // Left failed; chosen again in a later turn while its start failures allow.
      outputVerbose(o, "Slice<%d> start downloading failed: %s.", slice->index(), ResultName(r));
      break;
    }
    outputVerbose(o, "Slice<%d> start downloading.", slice->index());
    ++started;
  }
  // Sets the new transfers going and refreshes running_, which the caller's end test reads next.
  if (started > 0) curl_multi_perform(multi_, &running_);
  // True even when the start failed: the loop then takes another turn, where that slice may be
  // chosen again. A false here could end the download too early.
  return chose;
}

Result EntryHandler::endTransfers() {
  outputVerbose(options_, "Downloading end.");
  // The multi handle is passed in and freed only afterwards, because after a stop or a curl error
  // slices may still be attached to it.
  Result result = slice_manager_->finishDownload(true, multi_);
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  // Success is tested before the stop, so a stop that arrives after the last byte does not turn a
  // finished file into CANCELED.
  if (result == Result::SUCCESSED) {
    outputVerbose(options_, "All success!");
  } else if (stopRequested()) {
    result = Result::CANCELED;
  }
  return result;
}

void EntryHandler::releaseMulti() {
  for (const auto& slice : slice_manager_->slices()) {
    // Only a slice with a curl handle has something to detach. The result is ignored, as the
    // caller already returns the error that led here.
    if (slice->curlHandle() != nullptr) (void)slice->stop(multi_);
  }
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

// Settles the slice of each finished transfer: an error or a wrong byte count makes it failed, a
// filled range or a deliberate end at a split makes it completed, and an end that cannot be judged
// is left to chooseSlice.
void EntryHandler::updateSliceStatus() {
  const Options& o = options_;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message is libcurl's and becomes invalid once its handle is removed from the multi
    // handle, so its contents are copied out first.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    Slice* slice = nullptr;
    char* owner = nullptr;
    // The private pointer of the easy handle leads back to its slice; a handle without one is
    // skipped.
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner) == CURLE_OK && owner != nullptr) {
      slice = reinterpret_cast<Slice*>(owner);
    }
    if (slice == nullptr) continue;
    if (code != CURLE_OK && slice->endedAtTrim()) {
      // Ended on purpose once its range was split and it had its share.
      slice->setStatus(kSliceCompleted);
    } else if (code != CURLE_OK) {
      outputVerbose(o, "Slice<%d> download failed %ld(%s).", slice->index(),
                    static_cast<long>(code), curl_easy_strerror(code));
      slice->setStatus(kSliceFailed);
      slice->addFailure();
    } else if (slice->end() != -1 || slice_manager_->fileSize() >= 0) {
      // A transfer that ended without filling its range failed, whatever the server said;
      // counted, so that a server that keeps ending short cannot keep the download going.
      const int64_t wanted = slice->end() != -1 ? slice->end() - slice->begin() + 1
                                                : slice_manager_->fileSize() - slice->begin();
      // Range ends are inclusive: begin 100 and end 199 want 100 bytes. An open range from 400 in
      // a file of 1000 bytes wants 600. Too many bytes fail just as too few do.
      if (slice->received() == wanted) {
        slice->setStatus(kSliceCompleted);
      } else {
        outputVerbose(o, "Slice<%d> ended short: %lld of %lld bytes.", slice->index(),
                      static_cast<long long>(slice->received()), static_cast<long long>(wanted));
        slice->setStatus(kSliceFailed);
        slice->addFailure();
      }
    } else {
      // Neither an end nor a file size is known, so there is no count to compare with.
      slice->setStatus(kSliceTransferEnded);
    }
    // The test for an already failed slice keeps one transfer from being counted as two failures.
    if (slice->stop(multi_) != Result::SUCCESSED && slice->status() != kSliceFailed) {
      // Its cache did not reach the disk, so it holds less than it received.
      slice->setStatus(kSliceFailed);
      slice->addFailure();
    }
  }
}

std::shared_ptr<Slice> EntryHandler::nextIdleSlice() {
  // No slice ever becomes idle again, so the search goes on from where it last found one.
  auto& slices = slice_manager_->slices();
  while (idle_cursor_ < slices.size() && slices[idle_cursor_]->status() != kSliceIdle) {
    ++idle_cursor_;
  }
  return idle_cursor_ < slices.size() ? slices[idle_cursor_] : nullptr;
}

// Prefers slices never started, then a failed one. With neither left and no transfer running, it
// closes the slices whose end could not be judged; null means that there is nothing to start now.
std::shared_ptr<Slice> EntryHandler::chooseSlice() {
  const Options& o = options_;
  if (auto idle = nextIdleSlice()) return idle;
  auto& slices = slice_manager_->slices();
  for (const auto& slice : slices) {
    if (slice->status() != kSliceFailed) continue;
    // Transfer failures and start failures are counted apart against the same limit: with 3, three
    // of either kind rule the slice out. The first failed slice decides alone; if it is used up,
    // later ones are not looked at.
    if (slice->failureCount() < o.slice_max_failed_times &&
        slice->startFailureCount() < o.slice_max_failed_times) {
      outputVerbose(o, "Re-download slice<%d>.", slice->index());
      return slice;
    }
    return nullptr;
  }
  for (const auto& slice : slices) {
    // While a transfer still runs, the undecided ones stay undecided.
    if (slice->status() == kSliceDownloading) return nullptr;
  }
  // Only a transfer of unknown size ends without being judged: its end is the file's end.
  for (const auto& slice : slices) {
    if (slice->status() == kSliceTransferEnded) slice->setStatus(kSliceCompleted);
  }
  return nullptr;
}

bool EntryHandler::fetchFileInfo(const std::string& url, FileInfo* info) {
  const Options& o = options_;
  if (!file_info_curl_) file_info_curl_ = std::make_shared<ScopedCurl>();
  CURL* curl = file_info_curl_->get();
  if (curl == nullptr) {
    outputVerbose(o, "curl_easy_init failed.");
    return false;
  }
  // Clears the options of the last attempt but keeps open connections, so a retry can use them
  // again.
  curl_easy_reset(curl);
  // A mark left from an earlier attempt would make a real write error look like the deliberate
  // cut.
  info->body_aborted = false;
  // HEAD brings the headers alone; otherwise a GET is sent and WriteBodyCallback ends it.
  const bool head = o.fetch_file_info_head_method;
  curl_slist* header_chunk = MakeHeaderList(o);
  SetOptions(
      o, curl,
      {
          {CURLOPT_VERBOSE, 0L, "curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L) failed, return: %ld."},
          {CURLOPT_URL, url.c_str(),
           "curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) failed, return: %ld."},
          {CURLOPT_NOBODY, head ? 1L : 0L,
           head ? "curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) failed, return: %ld."
                : "curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) failed, return: %ld."},
          {CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.network_conn_timeout),
           "curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout) "
           "failed, return: %ld."},
          {CURLOPT_TIMEOUT_MS, FileInfoTimeLimitMs(o),
           "curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, FileInfoTimeLimitMs(o)) failed, "
           "return: %ld."},
          {CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.min_speed),
           "curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_->min_speed) failed, "
           "return: %ld.",
           o.min_speed > 0},
          {CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.min_speed_duration),
           "curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_->min_speed_duration) "
           "failed, return: %ld.",
           o.min_speed > 0},
          {CURLOPT_WRITEFUNCTION, &WriteBodyCallback,
           "curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback) failed, "
           "return: %ld."},
          {CURLOPT_WRITEDATA, static_cast<void*>(info),
           "curl_easy_setopt(curl, CURLOPT_WRITEDATA, (void*)&fileInfo) failed, return: %ld."},
          {CURLOPT_HEADERFUNCTION, &WriteHeaderCallback,
           "curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback) failed, "
           "return: %ld."},
          {CURLOPT_HEADERDATA, static_cast<void*>(info),
           "curl_easy_setopt(curl, CURLOPT_HEADERDATA, (void*)&fileInfo) failed, return: %ld."},
          {CURLOPT_HTTPHEADER, static_cast<void*>(header_chunk),
           "curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerChunk) failed, return: %ld.",
           header_chunk != nullptr},
      });
  ApplyTransportOptions(o, curl, ca_bundle_.get());
  CURLcode code = PerformStoppable(curl, waker_, [this] { return stopRequested(); });
  // The handle lives on for the next attempt, so the list is taken off it before being freed;
  // otherwise it would keep a dangling pointer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (header_chunk != nullptr) curl_slist_free_all(header_chunk);
  // Only the cut made by WriteBodyCallback counts as success; a write error without the mark stays
  // a failure.
  if (code == CURLE_WRITE_ERROR && info->body_aborted) code = CURLE_OK;
  if (code != CURLE_OK) {
    outputVerbose(o, "curl_easy_perform failed, CURLcode: %ld(%s).", static_cast<long>(code),
                  curl_easy_strerror(code));
    return false;
  }
  char* redirect = nullptr;
  // The text belongs to the handle and is therefore copied; when there is none, redirect_url keeps
  // its value.
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect != nullptr) {
    info->redirect_url = redirect;
  }
  long response_code = 0;
  code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_code);
  if (code != CURLE_OK) {
    outputVerbose(o, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).",
                  static_cast<long>(code), curl_easy_strerror(code));
    return false;
  }
  // Any other code, 206 and 404 included, fails this attempt and is left to the caller's retries.
  if (response_code == 200 || response_code == 350) return true;
  outputVerbose(o, "HTTP response code error, code: %ld.", response_code);
  return false;
}

}  // namespace segdl
