// SliceManager: cuts a download into slices, owns them and the temporary file, writes and
// reads the resume index, and finishes the file (size check, digest, move onto the target).
//
// Threading: everything runs on the download task, except that the reporters read
// totalDownloaded() and fileSize() from their own tasks while the slice list stays unchanged.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "segdl/options.h"
#include "segdl/result.h"
#include "segdl/slice.h"
#include "segdl/target_file.h"

namespace segdl {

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
  Result loadExistSlice(int64_t file_size, const std::string& content_md5);
  // Removes any index beside the target, creates (or re-sizes in place) the temporary file and
  // cuts new slices, all at capacity 0. SUCCESSED (possibly with no slices) or
  // CREATE_TARGET_FILE_FAILED.
  Result makeSlices(bool ranges_accepted);
  // Every slice's cache to disk; false when any write fell short.
  bool flushAllSlices();
  // Sum over the slices of the bytes on disk and in caches. Safe from any thread.
  int64_t totalDownloaded() const;
  // Size check, then (when `with_digest` and a digest is known) the digest of the temporary
  // file. SUCCESSED, SLICE_DOWNLOAD_FAILED, NOT_CLEARLY_RESULT (size unknown, no digest),
  // HASH_VERIFY_NOT_PASS or CALCULATE_HASH_FAILED.
  Result checkHash(bool with_digest);
  // Stops every slice, writes the index, checks, and moves the temporary file onto the target.
  Result finishDownload(bool with_digest, CURLM* multi);
  // Writes the index beside the target, replacing the old one in one step. False on failure.
  bool flushIndexFile();
  const std::string& indexFilePath() const { return index_file_path_; }
  std::string tmpFilePath() const;
  // Logs one line per slice.
  void dumpSlices();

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

  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }
  std::shared_ptr<TargetFile> targetFile() const { return target_file_; }
  // Cache memory for a slice of at least `size` bytes, reusing a buffer that a stopped slice
  // gave back when one is large enough; null when none can be had.
  std::unique_ptr<MappedBuffer> takeCache(size_t size);
  // Takes a slice's cache back for reuse; buffers beyond disk_cache_size in all are released.
  void returnCache(std::unique_ptr<MappedBuffer> buffer);

  // Drops the slices and closes the temporary file; the task's last step.
  void releaseSlices() { slices_.clear(); }
  void releaseTargetFile() { target_file_.reset(); }

 private:
  void removeIndexFiles();

  std::string redirect_url_;
  std::atomic<int64_t> file_size_{0};
  std::string content_md5_;
  std::string index_file_path_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> target_file_;
  const Options* options_;
  std::string etag_;
  std::string last_modified_;
  std::shared_ptr<const std::string> ca_bundle_;
  std::vector<std::unique_ptr<MappedBuffer>> cache_pool_;
  size_t cache_bytes_in_use_ = 0;
};

}  // namespace segdl
