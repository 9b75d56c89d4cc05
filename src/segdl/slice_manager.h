// SliceManager: cuts a download into slices, owns them and the temporary file, writes and
// reads the resume index, and finishes the file (size check, digest, move onto the target).
//
// Threading: everything runs on the download task, except that the reporters and the digest
// call totalDownloaded(), fileSize(), onDiskRunEnd() and takeEarliestRewind() from their own
// tasks; the slice list changes only under its lock, and only on the download task.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "segdl/options.h"
#include "segdl/result.h"
#include "segdl/slice.h"
#include "segdl/speed_limiter.h"
#include "segdl/target_file.h"

namespace segdl {

class DiskWriter;
class PrefixDigest;

// The most slices a download is cut into, and the most an index may list. Tiny slice sizes
// are raised to stay within it, so that time and memory follow the file, not the option.
inline constexpr int64_t kMaxSliceCount = 4096;
// Free space a download leaves on its disk: a file that would need it is refused up front, and
// a download of unknown size stops before it takes it.
inline constexpr int64_t kDiskReserve = 16 * 1024 * 1024;

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  // `options` is borrowed and outlives the manager. File size 0, no slices, no temporary
  // file; the index path is worked out from options->target_file_path.
  SliceManager(const Options* options, std::string redirect_url);
  virtual ~SliceManager();
  SliceManager(const SliceManager&) = delete;
  SliceManager& operator=(const SliceManager&) = delete;

  // Resumes from the index beside the target. SUCCESSED when its slices were loaded and the
  // temporary file opened; any other code means the index is not usable and nothing changed.
  [[nodiscard]] Result loadExistSlice(int64_t file_size, const std::string& content_md5);
  // Cuts new slices, all at capacity 0. When there are any, it removes an index left beside the
  // target and replaces the temporary file by a new one of the file's size, its space reserved;
  // a file the disk has no room for is refused before anything changes. SUCCESSED (possibly
  // with no slices, and then no file) or CREATE_TARGET_FILE_FAILED (leaving no temporary file).
  [[nodiscard]] Result makeSlices(bool ranges_accepted);
  // Every slice's cache to disk; false when any write fell short (those slices then fail).
  bool flushAllSlices();
  // Sum over the slices of the bytes on disk and in caches. Safe from any thread.
  int64_t totalDownloaded() const;
  // Size check, then (when `with_digest` and a digest is known) the digest of the temporary
  // file. SUCCESSED, SLICE_DOWNLOAD_FAILED (too few bytes, or a transfer of unknown size that did
  // not complete), NOT_CLEARLY_RESULT (size unknown, no digest), HASH_VERIFY_NOT_PASS or
  // CALCULATE_HASH_FAILED.
  [[nodiscard]] Result checkHash(bool with_digest);
  // Stops every slice, writes the index, checks, and moves the temporary file onto the target.
  // On failure the files stay for a resume, except those no resume can use (bytes that failed
  // their digest, a file of unknown size), which are removed.
  [[nodiscard]] Result finishDownload(bool with_digest, CURLM* multi);
  // The download of an empty file: a new empty file replaces the target, and what an earlier
  // download of the target left is removed. SUCCESSED or CREATE_TARGET_FILE_FAILED.
  [[nodiscard]] Result finishEmptyFile();
  // Writes the index beside the target, replacing the old one in one step, once the bytes it
  // counts are on disk. False on failure.
  bool flushIndexFile();
  const std::string& indexFilePath() const { return index_file_path_; }
  std::string tmpFilePath() const;
  // Logs one line per slice.
  void dumpSlices();

  // Starts computing the expected digest of the file on its own task while the slices arrive,
  // when one will be checked; checkHash then reads back only what it has not seen.
  void startDigest();

  const Options* options() const { return options_; }
  const std::string& redirectUrl() const { return redirect_url_; }
  int64_t fileSize() const { return file_size_.load(); }
  void setFileSize(int64_t size) { file_size_.store(size); }
  const std::string& contentMd5() const { return content_md5_; }
  void setContentMd5(std::string md5) { content_md5_ = std::move(md5); }
  // The remote file's version as the file-information request saw it.
  void setValidators(std::string etag, std::string last_modified);
  // The If-Range value for partial requests: the ETag when strong, else Last-Modified, else
  // empty.
  std::string rangeValidator() const;
  void setCaBundle(std::shared_ptr<const std::string> bundle) { ca_bundle_ = std::move(bundle); }
  const std::shared_ptr<const std::string>& caBundle() const { return ca_bundle_; }
  // The pace of all slices together (max_speed).
  SpeedLimiter& speedLimiter() { return speed_limiter_; }
  // Writes the slices' caches beside the transfers; made on first use.
  DiskWriter& diskWriter();
  // For a file of unknown size, as `arriving` bytes come in: false once the disk, after the
  // `pending` bytes not yet written (these and the cache's), would keep less than kDiskReserve
  // free. Looked at every few MiB, so it is cheap to call for every block.
  [[nodiscard]] bool roomFor(int64_t arriving, int64_t pending);

  // The slices in the order they were made; for the download task only.
  const std::vector<std::shared_ptr<Slice>>& slices() const { return slices_; }
  // Hands the back half of a running slice's range to a new idle slice, when a transfer has
  // enough left to be worth it and the slice bound allows: the new slice, or null. The list
  // grows; the slices still tile the file.
  std::shared_ptr<Slice> splitLargestSlice();
  // The end of the run of bytes on disk that starts at `from`, as the slices count them now.
  // Safe from any thread.
  int64_t onDiskRunEnd(int64_t from) const;
  // A slice gave up the bytes it had on disk from `begin` on.
  void noteRewind(int64_t begin);
  // The lowest offset given up since the last call; INT64_MAX when none. Safe from any thread.
  int64_t takeEarliestRewind();
  std::shared_ptr<TargetFile> targetFile() const { return target_file_; }
  // Cache memory for a slice of at least `size` bytes, reusing a buffer that a stopped slice
  // gave back when one is large enough; null when none can be had.
  std::unique_ptr<MappedBuffer> takeCache(size_t size);
  // Takes a slice's cache back for reuse; buffers beyond disk_cache_size in all are released.
  void returnCache(std::unique_ptr<MappedBuffer> buffer);

  // Drops the slices and closes the temporary file; the task's last step.
  void releaseSlices();
  void releaseTargetFile();

 private:
  void removeIndexFiles();
  // Removes the temporary file and the index: what no later start could resume from.
  void discardFiles();
  // The slices the policy cuts a file of the current size into, numbered from 1.
  std::vector<std::shared_ptr<Slice>> cutSlices(bool ranges_accepted);
  // Makes `slices` the list.
  void setSlices(std::vector<std::shared_ptr<Slice>> slices);
  // False, logged, when the folder cannot take a file of `size` bytes and the reserve.
  bool hasRoomFor(int64_t size);

  std::string redirect_url_;
  std::atomic<int64_t> file_size_{0};
  std::string content_md5_;
  std::string index_file_path_;
  // Guards the list against readers on other tasks while a split changes it.
  mutable std::shared_mutex list_mutex_;
  std::vector<std::shared_ptr<Slice>> slices_;
  // The same slices by where they begin.
  std::vector<Slice*> ordered_;
  int32_t next_index_ = 1;
  std::atomic<int64_t> earliest_rewind_{INT64_MAX};
  std::shared_ptr<TargetFile> target_file_;
  const Options* options_;
  std::string etag_;
  std::string last_modified_;
  std::shared_ptr<const std::string> ca_bundle_;
  std::vector<std::unique_ptr<MappedBuffer>> cache_pool_;
  size_t cache_bytes_in_use_ = 0;
  SpeedLimiter speed_limiter_;
  int64_t unchecked_bytes_ = 0;
  // Declared after the slices and the file, so that both end before those go.
  std::unique_ptr<DiskWriter> writer_;
  std::unique_ptr<PrefixDigest> digest_;
};

}  // namespace segdl
