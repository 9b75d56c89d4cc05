// Env: the downloader's interface to the operating system: files and folders, free space, the
// lock that keeps one downloader per target, memory for write caches and the event that wakes a
// waiting transfer loop. Nothing else in src/segdl calls the system, so the rest of the library
// reads as the download logic alone, and a test can put an Env of its own between the logic and
// the disk (a refused write, a full disk, a record of what was synced when).
//
// Paths are native UTF-8 paths. The download's own files are never opened through a symbolic
// link at their last component, and only regular files are opened at all: a link planted beside
// a target never makes the downloader read or write the file it points to.
//
// Thread-safety: every Env method may be called from any thread. A File may be read and written
// at offsets from several threads at once; it is closed by its destructor, which must not run
// while another thread uses it. Failures are values; LastError() tells why the last call of this
// thread failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace segdl {

// The system's error number of the last failed call on this thread (0 when none is known).
int LastError();

// One open regular file.
class File {
 public:
  File() = default;
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes `length` bytes at `offset`. Returns the bytes written, fewer than `length` only when
  // the system refused the rest.
  [[nodiscard]] virtual int64_t writeAt(int64_t offset, const char* data, int64_t length) = 0;
  // Reads up to `length` bytes at `offset`: the bytes read, 0 at the end of the file, -1 on error.
  [[nodiscard]] virtual int64_t readAt(int64_t offset, char* data, int64_t length) = 0;
  // The file's size, -1 when it cannot be measured.
  [[nodiscard]] virtual int64_t size() = 0;
  // Makes the file exactly `size` bytes long, shortening or lengthening it.
  [[nodiscard]] virtual bool resize(int64_t size) = 0;
  // Reserves disk blocks for the first `size` bytes, so that running out of space shows now and
  // not in the middle of a transfer. True also where the file system cannot reserve.
  [[nodiscard]] virtual bool reserve(int64_t size) = 0;
  // Asks the system to start writing [offset, offset + length) to disk, without waiting for it;
  // a length of 0 means to the end of the file.
  virtual void startWriteBack(int64_t offset, int64_t length) = 0;
  // Returns once every byte written so far is on disk.
  [[nodiscard]] virtual bool syncData() = 0;
};

// Held while one downloader works on a target; dropping it frees the target.
class TargetLock {
 public:
  TargetLock() = default;
  virtual ~TargetLock() = default;
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
};

enum class OpenMode {
  kRead,       // an existing regular file, for reading
  kReadNamed,  // the same through links too: a file the caller named, such as a CA file
  kReadWrite,  // an existing regular file, for reading and writing
  kCreateNew,  // a new file for reading and writing; fails when anything stands at the path
};

enum class LockResult { kLocked, kBusy, kFailed };

class Env {
 public:
  // The operating system itself. Never destroyed.
  static Env* Default();

  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Opens `path` as `mode` says; null on failure (a link, a folder or a missing file included).
  [[nodiscard]] virtual std::unique_ptr<File> openFile(const std::string& path, OpenMode mode) = 0;
  // Removes the file or link at `path` (never what a link points to). True when nothing stands
  // at `path` afterwards, also when nothing stood there before.
  [[nodiscard]] virtual bool removeFile(const std::string& path) = 0;
  // Moves `from` onto `to` in one step, replacing a file or link at `to`.
  [[nodiscard]] virtual bool renameFile(const std::string& from, const std::string& to) = 0;
  // Makes the names in `folder` durable (after a rename or a removal).
  [[nodiscard]] virtual bool syncFolder(const std::string& folder) = 0;
  // True when anything (a file, a folder, a link) stands at `path`.
  [[nodiscard]] virtual bool pathExists(const std::string& path) = 0;
  // True when a regular file stands at `path` and this process may read and write it.
  [[nodiscard]] virtual bool canReadWrite(const std::string& path) = 0;
  // Bytes of disk that a regular file at `path` occupies; 0 when there is none.
  [[nodiscard]] virtual int64_t diskUsage(const std::string& path) = 0;
  // Creates `path` and every missing parent folder. True when the folder exists afterwards.
  [[nodiscard]] virtual bool createDirectories(const std::string& path) = 0;
  // Bytes this process may still write into the file system that holds `folder`; -1 unknown.
  [[nodiscard]] virtual int64_t freeSpace(const std::string& folder) = 0;
  // The process's working folder; empty when it cannot be read.
  [[nodiscard]] virtual std::string currentFolder() = 0;
  // Takes the lock file at `path` for this downloader, in this process or any other. kBusy when
  // another holder has it; kFailed when the file cannot be made. Releasing the lock removes the
  // file.
  [[nodiscard]] virtual LockResult lockTarget(const std::string& path,
                                              std::unique_ptr<TargetLock>* lock) = 0;
};

// Write-cache memory mapped from the system rather than taken from the heap, so that caches of
// varying sizes never fragment the heap.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer() { reset(); }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  // Maps `size` bytes; false (and empty) when the system refuses.
  [[nodiscard]] bool allocate(size_t size);
  void reset();
  char* get() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A descriptor that a wait on libcurl's sockets can watch, so that another thread can wake the
// wait without touching a libcurl handle.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  // Makes the descriptor readable. Safe from any thread and from signal handlers.
  void wake() const;
  // Makes it unreadable again.
  void drain() const;
  // -1 when no descriptor could be made; waits then end only by their time-outs.
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace segdl
