/*
 * Wraps the system's Env and its files, passing calls on to the real ones after recording or
 * altering some of them. openFile hands out a FaultFile that reports back to the FaultEnv that
 * made it: writes ask Admit how many bytes may pass, while resize, reserve and sync leave a line
 * through Note. One mutex guards the events, the write records and the fault settings. It is
 * released before the real call runs, so events show the order of requests, including those that
 * then fail.
 */
#include "fault_env.h"

#include <algorithm>

namespace segdl_test {
namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size check must come first: with a suffix longer than the text the unsigned subtraction
  // would wrap and compare would throw. An empty suffix matches every path.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Owns the real file but only borrows env, so the FaultEnv must outlive every file it opened.
class FaultFile : public segdl::File {
 public:
  FaultFile(FaultEnv* env, std::string path, std::unique_ptr<segdl::File> real)
      : env_(env), path_(std::move(path)), real_(std::move(real)) {}

  int64_t writeAt(int64_t offset, const char* data, int64_t length) override {
    const int64_t admitted = env_->Admit(path_, length);
    // When nothing is admitted the real file is not touched. Otherwise the real result is
    // returned, which counts against the shortened length.
    return admitted > 0 ? real_->writeAt(offset, data, admitted) : 0;
  }
  int64_t readAt(int64_t offset, char* data, int64_t length) override {
    return real_->readAt(offset, data, length);
  }
  int64_t size() override { return real_->size(); }
  bool resize(int64_t size) override {
    env_->Note("resize " + path_ + " " + std::to_string(size));
    return real_->resize(size);
  }
  bool reserve(int64_t size) override {
    env_->Note("reserve " + path_ + " " + std::to_string(size));
    return real_->reserve(size);
  }
  void startWriteBack(int64_t offset, int64_t length) override {
    real_->startWriteBack(offset, length);
  }
  bool syncData() override {
    env_->Note("sync " + path_);
    return real_->syncData();
  }

 private:
  FaultEnv* const env_;
  const std::string path_;
  const std::unique_ptr<segdl::File> real_;
};

// Holds one fault at a time: a new call replaces the suffix, skip and keep of the last one, fired
// or not.
void FaultEnv::ShortWrite(const std::string& suffix, int skip, int64_t keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_suffix_ = suffix;
  short_skip_ = skip;
  short_keep_ = keep;
}

void FaultEnv::SetFreeSpace(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_space_ = bytes;
}

std::vector<std::string> FaultEnv::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int FaultEnv::WriteCount(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(writes_.begin(), writes_.end(), [&](const WriteRecord& w) {
    return EndsWith(w.path, suffix);
  }));
}

int64_t FaultEnv::LargestWrite(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t largest = 0;
  for (const auto& w : writes_) {
    if (EndsWith(w.path, suffix)) largest = std::max(largest, w.length);
  }
  return largest;
}

// Takes mutex_, which is not recursive, so it must not be called with the lock held. Admit appends
// its own event for that reason.
void FaultEnv::Note(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

int64_t FaultEnv::Admit(const std::string& path, int64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded with the length asked for, before any fault applies, so WriteCount and LargestWrite
  // include writes that are cut short or refused.
  writes_.push_back({path, length});
  events_.push_back("write " + path);
  if (short_skip_ < 0 || !EndsWith(path, short_suffix_)) return length;
  // Fires once, then disarms. With skip 2 and keep 10, two matching writes pass whole as the
  // counter goes 2, 1, 0; a third of 100 bytes gets 10 and leaves the counter at -1, which the
  // check above reads as no fault. Writes to other paths do not use up the skip.
  if (short_skip_-- > 0) return length;
  return std::min(length, short_keep_);
}

std::unique_ptr<segdl::File> FaultEnv::openFile(const std::string& path, segdl::OpenMode mode) {
  // A failed open returns null as the real Env does. Opens leave no event, whether they succeed or
  // not.
  auto real = real_->openFile(path, mode);
  if (!real) return nullptr;
  return std::make_unique<FaultFile>(this, path, std::move(real));
}

bool FaultEnv::removeFile(const std::string& path) {
  Note("remove " + path);
  return real_->removeFile(path);
}

bool FaultEnv::renameFile(const std::string& from, const std::string& to) {
  Note("rename " + from + " " + to);
  return real_->renameFile(from, to);
}

bool FaultEnv::syncFolder(const std::string& folder) {
  Note("sync-folder " + folder);
  return real_->syncFolder(folder);
}

bool FaultEnv::pathExists(const std::string& path) { return real_->pathExists(path); }

bool FaultEnv::canReadWrite(const std::string& path) { return real_->canReadWrite(path); }

int64_t FaultEnv::diskUsage(const std::string& path) { return real_->diskUsage(path); }

bool FaultEnv::createDirectories(const std::string& path) { return real_->createDirectories(path); }

int64_t FaultEnv::freeSpace(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero is a valid setting and stands for a full disk; only a negative value falls through to
    // the real answer.
    if (free_space_ >= 0) return free_space_;
  }
  return real_->freeSpace(folder);
}

std::string FaultEnv::currentFolder() { return real_->currentFolder(); }

segdl::LockResult FaultEnv::lockTarget(const std::string& path,
                                       std::unique_ptr<segdl::TargetLock>* lock) {
  return real_->lockTarget(path, lock);
}

}  // namespace segdl_test
