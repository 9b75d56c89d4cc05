#include "segdl/slice_manager.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "segdl/disk_writer.h"
#include "segdl/file_hash.h"
#include "segdl/file_util.h"
#include "segdl/prefix_digest.h"
#include "segdl/resume_index.h"
#include "segdl/verbose.h"

namespace segdl {
namespace {

constexpr int64_t kAutoWholeFileLimit = 15728640;  // 15 MiB
constexpr int64_t kAutoSliceSize = 10485760;       // 10 MiB
constexpr char kIndexWriteSuffix[] = ".tmp";
// Below this a cache saves too few system calls to be worth its copy.
constexpr size_t kMinimumCacheSize = 64 * 1024;
// An index of kMaxSliceCount slices with long paths stays well below this; a larger file is not
// read at all.
constexpr int64_t kMaxIndexBytes = 4 * 1024 * 1024;
// How many bytes of a file of unknown size arrive between two looks at the free space.
constexpr int64_t kSpaceCheckBytes = 4 * 1024 * 1024;

}  // namespace

SliceManager::SliceManager(const Options* options, std::string redirect_url)
    : redirect_url_(std::move(redirect_url)),
      options_(options),
      speed_limiter_(options->max_speed) {
  // The index sits beside the target under the target's own name, wherever the target lies.
  const std::string& target = options_->target_file_path;
  if (!target.empty()) index_file_path_ = target + kIndexFileSuffix;
}

SliceManager::~SliceManager() {
  digest_.reset();
  writer_.reset();
}

void SliceManager::releaseSlices() {
  digest_.reset();
  writer_.reset();
  setSlices({});
}

void SliceManager::setSlices(std::vector<std::shared_ptr<Slice>> slices) {
  std::unique_lock<std::shared_mutex> lock(list_mutex_);
  slices_ = std::move(slices);
  ordered_.clear();
  next_index_ = 1;
  for (const auto& slice : slices_) {
    ordered_.push_back(slice.get());
    next_index_ = std::max(next_index_, slice->index() + 1);
  }
  std::sort(ordered_.begin(), ordered_.end(),
            [](const Slice* a, const Slice* b) { return a->begin() < b->begin(); });
}

std::shared_ptr<Slice> SliceManager::splitLargestSlice() {
  if (static_cast<int64_t>(slices_.size()) >= kMaxSliceCount) return nullptr;
  Slice* largest = nullptr;
  int64_t point = -1;
  for (const auto& slice : slices_) {
    const int64_t at = slice->splitPoint();
    if (at >= 0 && (!largest || slice->end() - at > largest->end() - point)) {
      largest = slice.get();
      point = at;
    }
  }
  if (!largest) return nullptr;
  auto back = std::make_shared<Slice>(next_index_, point, largest->end(), 0, this);
  std::unique_lock<std::shared_mutex> lock(list_mutex_);
  ++next_index_;
  largest->trimEnd(point - 1);
  slices_.push_back(back);
  ordered_.insert(std::upper_bound(ordered_.begin(), ordered_.end(), point,
                                   [](int64_t at, const Slice* s) { return at < s->begin(); }),
                  back.get());
  return back;
}

int64_t SliceManager::onDiskRunEnd(int64_t from) const {
  std::shared_lock<std::shared_mutex> lock(list_mutex_);
  // The slice that holds `from`: the last one beginning at or before it.
  auto it = std::upper_bound(ordered_.begin(), ordered_.end(), from,
                             [](int64_t at, const Slice* s) { return at < s->begin(); });
  if (it == ordered_.begin()) return from;
  int64_t end = from;
  for (--it; it != ordered_.end(); ++it) {
    const Slice& slice = **it;
    const int64_t capacity = slice.capacity();
    const int64_t last = slice.end();
    end = std::max(end, slice.begin() + capacity);
    if (last == -1 || capacity < last - slice.begin() + 1) break;
  }
  return end;
}

void SliceManager::noteRewind(int64_t begin) {
  int64_t seen = earliest_rewind_.load();
  while (begin < seen && !earliest_rewind_.compare_exchange_weak(seen, begin)) {
  }
}

int64_t SliceManager::takeEarliestRewind() { return earliest_rewind_.exchange(INT64_MAX); }

void SliceManager::releaseTargetFile() {
  digest_.reset();
  writer_.reset();
  target_file_.reset();
}

DiskWriter& SliceManager::diskWriter() {
  if (!writer_) writer_ = std::make_unique<DiskWriter>(target_file_.get());
  return *writer_;
}

std::string SliceManager::tmpFilePath() const {
  return options_->target_file_path + kTmpFileSuffix;
}

void SliceManager::setValidators(std::string etag, std::string last_modified) {
  etag_ = std::move(etag);
  last_modified_ = std::move(last_modified);
}

std::string SliceManager::rangeValidator() const {
  if (!etag_.empty() && etag_.rfind("W/", 0) != 0) return etag_;
  return last_modified_;
}

std::unique_ptr<MappedBuffer> SliceManager::takeCache(size_t size) {
  // The shares of slices started at different moments can add up to more than the configured
  // cache; the total is held to it, and a slice left with too little writes straight through.
  const size_t limit = static_cast<size_t>(std::max<int32_t>(options_->disk_cache_size, 0));
  const size_t left = limit > cache_bytes_in_use_ ? limit - cache_bytes_in_use_ : 0;
  size = std::min(size, left);
  if (size < kMinimumCacheSize) return nullptr;
  auto best = cache_pool_.end();
  for (auto it = cache_pool_.begin(); it != cache_pool_.end(); ++it) {
    if ((*it)->size() >= size && (best == cache_pool_.end() || (*it)->size() < (*best)->size())) {
      best = it;
    }
  }
  if (best != cache_pool_.end()) {
    auto buffer = std::move(*best);
    cache_pool_.erase(best);
    cache_bytes_in_use_ += buffer->size();
    return buffer;
  }
  // Buffers too small for the new share are let go rather than kept beside a new one.
  cache_pool_.clear();
  auto buffer = std::make_unique<MappedBuffer>();
  if (!buffer->allocate(size)) return nullptr;
  cache_bytes_in_use_ += buffer->size();
  return buffer;
}

void SliceManager::returnCache(std::unique_ptr<MappedBuffer> buffer) {
  if (!buffer) return;
  cache_bytes_in_use_ -= std::min(cache_bytes_in_use_, buffer->size());
  size_t held = cache_bytes_in_use_ + buffer->size();
  for (const auto& b : cache_pool_) held += b->size();
  // Kept only while all cache memory stays within the configured cache size.
  if (held > static_cast<size_t>(std::max<int32_t>(options_->disk_cache_size, 0))) return;
  cache_pool_.push_back(std::move(buffer));
}

std::vector<std::shared_ptr<Slice>> SliceManager::cutSlices(bool ranges_accepted) {
  const int64_t size = fileSize();
  std::vector<std::shared_ptr<Slice>> cut;
  if (size < 0 || !ranges_accepted) {
    cut.push_back(std::make_shared<Slice>(0, 0, -1, 0, this));
    return cut;
  }
  const int32_t policy = options_->slice_policy;
  const int64_t value = options_->slice_policy_value;
  int64_t slice_size = 0;
  switch (policy) {
    case 0:
      slice_size = size <= kAutoWholeFileLimit ? size : kAutoSliceSize;
      break;
    case 1:
      slice_size = value;
      break;
    case 2:
      slice_size = value < 1 ? 0 : size / value;
      break;
    default:
      break;
  }
  if (slice_size <= 0) return cut;
  // However small the option asks for, no more than kMaxSliceCount slices.
  slice_size = std::max(slice_size, (size + kMaxSliceCount - 1) / kMaxSliceCount);
  int64_t begin = 0;
  for (int32_t number = 1; begin < size; ++number) {
    int64_t end = std::min(begin + slice_size - 1, size - 1);
    if (policy == 2 && number == value) end = size - 1;
    cut.push_back(std::make_shared<Slice>(number, begin, end, 0, this));
    begin = end + 1;
  }
  return cut;
}

bool SliceManager::hasRoomFor(int64_t size) {
  Env* env = options_->env;
  const std::string tmp_path = tmpFilePath();
  const int64_t free = env->freeSpace(FolderOf(tmp_path));
  if (free < 0) return true;
  // The temporary file about to be replaced gives its blocks back.
  const int64_t available = free + env->diskUsage(tmp_path);
  if (size <= available - kDiskReserve) return true;
  outputVerbose(*options_, "Not enough disk space: %lld bytes needed, %lld bytes free.",
                static_cast<long long>(size), static_cast<long long>(available));
  return false;
}

Result SliceManager::makeSlices(bool ranges_accepted) {
  setSlices({});
  std::vector<std::shared_ptr<Slice>> cut = cutSlices(ranges_accepted);
  // Nothing to fetch: the transfer loop refuses the download, and the disk stays as it was.
  if (cut.empty()) return Result::SUCCESSED;
  const int64_t size = std::max<int64_t>(fileSize(), 0);
  if (!hasRoomFor(size)) return Result::CREATE_TARGET_FILE_FAILED;
  // An index left from before describes bytes these new slices are about to overwrite; were it
  // kept until the first write of the new one, a process killed meanwhile would resume from it.
  removeIndexFiles();
  target_file_.reset();
  auto file = std::make_shared<TargetFile>(options_->env, tmpFilePath());
  if (!file->create(size)) {
    outputVerbose(*options_, "Create target file failed, GLE: %d.", LastError());
    file->remove();
    return Result::CREATE_TARGET_FILE_FAILED;
  }
  target_file_ = std::move(file);
  setSlices(std::move(cut));
  dumpSlices();
  return Result::SUCCESSED;
}

bool SliceManager::roomFor(int64_t arriving, int64_t pending) {
  unchecked_bytes_ += arriving;
  if (unchecked_bytes_ < kSpaceCheckBytes) return true;
  unchecked_bytes_ = 0;
  const int64_t free = options_->env->freeSpace(FolderOf(tmpFilePath()));
  if (free < 0 || free - pending >= kDiskReserve) return true;
  outputVerbose(*options_, "Disk space running out (%lld bytes free), transfer stopped.",
                static_cast<long long>(free));
  return false;
}

void SliceManager::startDigest() {
  if (digest_ || !target_file_ || !DigestToCheck(*options_, content_md5_, fileSize())) return;
  digest_ = PrefixDigest::Start(ExpectedDigestType(*options_), options_, this, target_file_.get());
}

bool SliceManager::flushAllSlices() {
  bool ok = true;
  for (const auto& slice : slices_) {
    if (!slice->flushToDisk()) ok = false;
  }
  return ok;
}

int64_t SliceManager::totalDownloaded() const {
  std::shared_lock<std::shared_mutex> lock(list_mutex_);
  int64_t total = 0;
  for (const auto& slice : slices_) total += slice->received();
  return total;
}

Result SliceManager::checkHash(bool with_digest) {
  const Options& o = *options_;
  const int64_t size = fileSize();
  const bool check_digest = with_digest && DigestToCheck(o, content_md5_, size);

  Result result = Result::NOT_CLEARLY_RESULT;
  if (size >= 0) {
    const int64_t total = totalDownloaded();
    if (total != size) {
      outputVerbose(o, "Slices total size(%lld) not qualified(%lld).",
                    static_cast<long long>(total), static_cast<long long>(size));
      return Result::SLICE_DOWNLOAD_FAILED;
    }
    result = Result::SUCCESSED;
  } else {
    // Without a size only the transfer's own end says whether the bytes are all there.
    for (const auto& slice : slices_) {
      if (slice->status() != kSliceCompleted && slice->status() != kSliceTransferEnded) {
        outputVerbose(o, "Slice<%d> did not complete.", slice->index());
        return Result::SLICE_DOWNLOAD_FAILED;
      }
    }
  }
  if (!check_digest) return result;
  if (!target_file_) return Result::NOT_CLEARLY_RESULT;

  const bool by_hash_value = !o.hash_value.empty();
  const int32_t type = ExpectedDigestType(o);
  outputVerbose(
      o, by_hash_value ? "Start calculate temp file hash." : "Start calculate temp file md5.");
  std::string digest;
  Result computed;
  if (digest_) {
    computed = digest_->finish(&digest);
    digest_.reset();
  } else {
    computed = target_file_->withFile([&](File* file) {
      return file != nullptr ? HashOfStream(type, file, &o, &digest)
                             : HashOfFile(type, target_file_->path(), &o, &digest);
    });
  }
  if (computed != Result::SUCCESSED) {
    outputVerbose(
        o, by_hash_value ? "Calculate temp file hash failed." : "Calculate temp file md5 failed.");
    return Result::CALCULATE_HASH_FAILED;
  }
  outputVerbose(o, by_hash_value ? "Temp file hash: %s." : "Temp file md5: %s.", digest.c_str());
  const bool passed = DigestMatches(o, content_md5_, digest);
  outputVerbose(o, passed ? "Hash check passed." : "Hash check not pass.");
  return passed ? Result::SUCCESSED : Result::HASH_VERIFY_NOT_PASS;
}

Result SliceManager::finishDownload(bool with_digest, CURLM* multi) {
  outputVerbose(*options_, "Start flushing cache to disk.");
  Result result = Result::SUCCESSED;
  for (const auto& slice : slices_) {
    const Result stopped = slice->stop(multi);
    if (stopped != Result::SUCCESSED) result = stopped;
  }
  if (!flushIndexFile()) outputVerbose(*options_, "Flush index file failed.");
  writer_.reset();
  if (result == Result::SUCCESSED && with_digest) result = checkHash(true);
  digest_.reset();
  if (result != Result::SUCCESSED) {
    // Bytes known bad must be fetched again, not resumed; and a file of unknown size is never
    // resumed at all. Either way its files would only take up the disk.
    if (result == Result::HASH_VERIFY_NOT_PASS || fileSize() < 0) discardFiles();
    return result;
  }
  if (!target_file_ || !target_file_->renameTo(options_->target_file_path)) {
    const int error = LastError();
    outputVerbose(*options_, "Rename file failed, GLE: %u, %s => %s.", static_cast<unsigned>(error),
                  tmpFilePath().c_str(), options_->target_file_path.c_str());
    return Result::RENAME_TMP_FILE_FAILED;
  }
  if (index_file_path_.empty() || !options_->env->removeFile(index_file_path_)) {
    outputVerbose(*options_, "Remove index file failed.");
  }
  if (!index_file_path_.empty()) {
    (void)options_->env->removeFile(index_file_path_ + kIndexWriteSuffix);
  }
  outputVerbose(*options_, "Flush cache to disk successful.");
  return Result::SUCCESSED;
}

Result SliceManager::finishEmptyFile() {
  // Made beside and moved, rather than the target emptied in place: a link standing at the
  // target is then replaced, never followed.
  TargetFile file(options_->env, tmpFilePath());
  if (!file.create(0)) {
    outputVerbose(*options_, "Create target file failed, GLE: %d.", LastError());
    file.remove();
    return Result::CREATE_TARGET_FILE_FAILED;
  }
  if (!file.renameTo(options_->target_file_path)) {
    outputVerbose(*options_, "Rename file failed, GLE: %u, %s => %s.",
                  static_cast<unsigned>(LastError()), tmpFilePath().c_str(),
                  options_->target_file_path.c_str());
    file.remove();
    return Result::CREATE_TARGET_FILE_FAILED;
  }
  removeIndexFiles();
  return Result::SUCCESSED;
}

void SliceManager::removeIndexFiles() {
  if (index_file_path_.empty()) return;
  (void)options_->env->removeFile(index_file_path_);
  (void)options_->env->removeFile(index_file_path_ + kIndexWriteSuffix);
}

void SliceManager::discardFiles() {
  digest_.reset();
  writer_.reset();
  if (target_file_) target_file_->remove();
  removeIndexFiles();
}

void SliceManager::dumpSlices() {
  std::ostringstream text;
  for (const Slice* s : ordered_) {
    text << "<" << s->index() << "> [" << s->begin() << "~" << s->end();
    if (s->end() == -1) {
      text << "] (*), Disk: ";
    } else {
      text << "] (" << (s->end() - s->begin() + 1) << "), Disk: ";
    }
    text << s->capacity() << ", Buffer: " << s->buffered() << "\r\n";
  }
  outputVerbose(*options_, "%s", text.str().c_str());
}

bool SliceManager::flushIndexFile() {
  if (index_file_path_.empty()) return false;
  IndexRecord record;
  record.update_time = static_cast<int64_t>(std::time(nullptr));
  record.file_size = fileSize();
  record.content_md5 = content_md5_;
  record.url = options_->url;
  record.redirect_url = redirect_url_;
  record.target_tmp_file_path = target_file_ ? target_file_->path() : std::string();
  record.etag = etag_;
  record.last_modified = last_modified_;
  for (const Slice* s : ordered_) {
    record.slices.push_back({s->index(), s->begin(), s->end(), s->capacity()});
  }
  std::string bytes;
  if (!EncodeIndex(record, &bytes)) return false;
  // The index must never count bytes that a power cut could still take back.
  if (target_file_ && !target_file_->sync()) return false;
  // Written beside and renamed, so a process killed at any moment leaves the old index or the
  // new one, never half of one.
  const std::string staging = index_file_path_ + kIndexWriteSuffix;
  Env* env = options_->env;
  if (!WriteFileDurably(env, staging, bytes)) {
    (void)env->removeFile(staging);
    return false;
  }
  if (!env->renameFile(staging, index_file_path_)) return false;
  (void)env->syncFolder(FolderOf(index_file_path_));
  return true;
}

Result SliceManager::loadExistSlice(int64_t file_size, const std::string& content_md5) {
  const Options& o = *options_;
  std::string bytes;
  if (index_file_path_.empty() || !o.env->pathExists(index_file_path_)) {
    return Result::OPEN_INDEX_FILE_FAILED;
  }
  if (!ReadWholeFile(o.env, index_file_path_, &bytes, OpenMode::kRead, kMaxIndexBytes)) {
    outputVerbose(o, "Load exist slice exception: %s.", "index file unreadable or too large");
    return Result::INVALID_INDEX_FORMAT;
  }
  IndexRecord record;
  std::string error;
  // DecodeIndex refuses this too, but a file of another kind is refused quietly: only a damaged
  // index is worth the exception line.
  if (bytes.size() < kIndexMagicLength || bytes.compare(0, kIndexMagicLength, kIndexMagic) != 0) {
    return Result::INVALID_INDEX_FORMAT;
  }
  if (DecodeIndex(bytes, &record, &error) != Result::SUCCESSED) {
    outputVerbose(o, "Load exist slice exception: %s.", error.c_str());
    setSlices({});
    return Result::INVALID_INDEX_FORMAT;
  }
  if (o.tmp_file_expired_time >= 0 &&
      static_cast<int64_t>(std::time(nullptr)) - record.update_time > o.tmp_file_expired_time) {
    return Result::TMP_FILE_EXPIRED;
  }
  if (record.file_size != file_size) {
    outputVerbose(o, "File size has changed, tmp file expired: %lld -> %lld.",
                  static_cast<long long>(record.file_size), static_cast<long long>(file_size));
    return Result::TMP_FILE_EXPIRED;
  }
  if (o.content_md5_enabled && !EqualsNoCase(record.content_md5, content_md5)) {
    outputVerbose(o, "Content md5 has changed, tmp file expired: %s -> %s.",
                  record.content_md5.c_str(), content_md5.c_str());
    return Result::TMP_FILE_EXPIRED;
  }
  if (record.etag != etag_ || record.last_modified != last_modified_) {
    outputVerbose(o, "Remote file has changed, tmp file expired: %s %s -> %s %s.",
                  record.etag.c_str(), record.last_modified.c_str(), etag_.c_str(),
                  last_modified_.c_str());
    return Result::TMP_FILE_EXPIRED;
  }
  // Without a validator nothing tells an unchanged file from one replaced by another of the
  // same size: the bytes held are resumed only when a digest will check the whole file.
  if (rangeValidator().empty() && !DigestToCheck(o, content_md5, file_size)) {
    outputVerbose(o, "Remote file has no validator, tmp file not resumed.");
    return Result::TMP_FILE_EXPIRED;
  }
  // Only our own temporary file may be resumed: an index naming another file (one copied from
  // elsewhere, or edited) must not make us write into that file or move it onto the target.
  if (record.target_tmp_file_path.empty() || record.target_tmp_file_path != tmpFilePath() ||
      !o.env->canReadWrite(record.target_tmp_file_path)) {
    return Result::TMP_FILE_CANNOT_RW;
  }
  auto file = std::make_shared<TargetFile>(o.env, record.target_tmp_file_path);
  if (!file->open()) return Result::OPEN_TMP_FILE_FAILED;
  if (file->size() != file_size) return Result::TMP_FILE_SIZE_ERROR;
  if (record.url != o.url) return Result::URL_DIFFERENT;
  if (o.redirected_url_check_enabled && record.redirect_url != redirect_url_) {
    return Result::REDIRECT_URL_DIFFERENT;
  }
  if (static_cast<int64_t>(record.slices.size()) > kMaxSliceCount) {
    outputVerbose(o, "Load exist slice exception: %s.", "too many slices");
    return Result::INVALID_INDEX_FORMAT;
  }
  if (!SlicesCoverFile(record.slices, file_size)) {
    outputVerbose(o, "Load exist slice exception: %s.", "slices do not cover the file");
    return Result::INVALID_INDEX_FORMAT;
  }
  std::vector<std::shared_ptr<Slice>> loaded;
  for (const auto& s : record.slices) {
    loaded.push_back(std::make_shared<Slice>(s.index, s.begin, s.end, s.capacity, this));
  }
  setSlices(std::move(loaded));
  target_file_ = std::move(file);
  content_md5_ = content_md5;
  setFileSize(file_size);
  outputVerbose(o, "Load exist slice success.");
  dumpSlices();
  return Result::SUCCESSED;
}

}  // namespace segdl
