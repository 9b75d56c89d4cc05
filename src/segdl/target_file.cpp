/*
 * Wraps one File handle obtained from Env: create() or open() sets it, the I/O methods use it, and
 * close(), remove() or renameTo() drops it. A null handle means closed, and each I/O method then
 * reports failure or does nothing. The path stays fixed, so a closed file can be opened again.
 */
#include "segdl/target_file.h"

#include "segdl/file_util.h"

namespace segdl {

TargetFile::TargetFile(Env* env, std::string path) : env_(env), path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::create(int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  file_.reset();
  const std::string folder = FolderOf(path_);
  if (!env_->createDirectories(folder) || !env_->removeFile(path_)) return false;
  file_ = env_->openFile(path_, OpenMode::kCreateNew);
  // The steps stop at the first failure; a file that could not be resized or reserved stays open
  // until close() or remove().
  return file_ && file_->resize(size) && file_->reserve(size);
}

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

void TargetFile::remove() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  file_.reset();
  (void)env_->removeFile(path_);
}

int64_t TargetFile::write(int64_t position, const char* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!file_ || data == nullptr || length <= 0 || position < 0) return 0;
  return file_->writeAt(position, data, length);
}

int64_t TargetFile::read(int64_t position, char* data, int64_t length) {
  // Callers must keep close(), remove() and renameTo() from running meanwhile, since each destroys
  // the File this pointer refers to.
  File* file = file_.get();
  return file != nullptr ? file->readAt(position, data, length) : -1;
}

void TargetFile::startWriteBack(int64_t position, int64_t length) {
  File* file = file_.get();
  if (file != nullptr) file->startWriteBack(position, length);
}

bool TargetFile::sync() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return file_ && file_->syncData();
}

bool TargetFile::renameTo(const std::string& new_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The data first: a name that survives a power cut must never lead to blocks never written.
  if (file_ && !file_->syncData()) return false;
  // This locks the mutex a second time, which the recursive type allows. If the rename then fails,
  // the file is closed but path() is unchanged.
  close();
  if (!env_->renameFile(path_, new_path)) return false;
  (void)env_->syncFolder(FolderOf(new_path));
  return true;
}

int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_) return file_->size();
  // A closed file is measured through a short-lived handle, so file_ stays null and a later open()
  // still works.
  std::unique_ptr<File> file = env_->openFile(path_, OpenMode::kRead);
  return file ? file->size() : -1;
}

}  // namespace segdl
