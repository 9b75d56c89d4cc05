// TargetFile: the pre-sized temporary file of one download. Slices write into it at their own
// offsets; the finished file is digested from it, made durable and moved onto the target.
//
// Thread-safe: one recursive mutex serialises writes, measuring, syncing and the move, so the
// digest can hold it across a call back into the object. read() takes no lock: it may run beside
// writes, but not beside close or the move.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "segdl/env.h"

namespace segdl {

class TargetFile {
 public:
  // `env` is borrowed and outlives the object.
  TargetFile(Env* env, std::string path);
  // Closes an open file.
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Replaces whatever stands at the path (a link is removed, never followed) by a new file of
  // exactly `size` bytes, open, with its disk space reserved. False, with LastError() set, when
  // any step fails; what it made is then still there for remove().
  [[nodiscard]] bool create(int64_t size);
  // Opens the existing regular file for reading and writing. False when it is already open or
  // the open fails.
  [[nodiscard]] bool open();
  void close();
  // Closes the file and removes it.
  void remove();
  // Writes `length` bytes at `position`; returns the bytes written, which is less than
  // `length` only when the system refused the rest (LastError() tells why).
  [[nodiscard]] int64_t write(int64_t position, const char* data, int64_t length);
  // Reads up to `length` bytes at `position`: the bytes read, 0 at the end, -1 on error or when
  // the file is not open.
  [[nodiscard]] int64_t read(int64_t position, char* data, int64_t length);
  // Asks the system to start putting [position, position + length) on disk, without waiting;
  // a length of 0 means to the end of the file. Takes no lock, as read().
  void startWriteBack(int64_t position, int64_t length);
  // Returns once everything written is on disk. False when the file is not open or the system
  // fails.
  [[nodiscard]] bool sync();
  // Makes the data durable, closes the file and moves it onto `new_path`, replacing what stands
  // there in one step, so `new_path` holds either its old contents or the whole new file. The
  // object keeps its path.
  [[nodiscard]] bool renameTo(const std::string& new_path);
  // The file's size, or -1 when it cannot be measured.
  [[nodiscard]] int64_t size();
  const std::string& path() const { return path_; }
  // Runs `fn` with the open file (null when closed) while holding the mutex.
  template <typename Fn>
  auto withFile(Fn&& fn) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return fn(file_.get());
  }

 private:
  std::recursive_mutex mutex_;
  Env* const env_;
  const std::string path_;
  std::unique_ptr<File> file_;
};

}  // namespace segdl
