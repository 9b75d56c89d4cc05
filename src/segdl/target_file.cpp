#include "segdl/target_file.h"

#include "segdl/file_util.h"

namespace segdl {

TargetFile::TargetFile(Env* env, std::string path) : env_(env), path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_ || path_.empty()) return false;
  file_ = env_->openFile(path_, OpenMode::kReadWrite);
  return file_ != nullptr;
}

void TargetFile::close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  file_.reset();
}

int64_t TargetFile::write(int64_t position, const char* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!file_ || data == nullptr || length <= 0 || position < 0) return 0;
  return file_->writeAt(position, data, length);
}

bool TargetFile::renameTo(const std::string& new_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  close();
  if (!env_->renameFile(path_, new_path)) return false;
  // Make the new name itself durable, as a write-through move would.
  (void)env_->syncFolder(FolderOf(new_path));
  return true;
}

int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_) return file_->size();
  std::unique_ptr<File> file = env_->openFile(path_, OpenMode::kRead);
  return file ? file->size() : -1;
}

}  // namespace segdl
