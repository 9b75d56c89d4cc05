// FaultEnv: the system's Env with the faults a test asks for, and a record of what reached the
// disk when, so that a test can show a refused write, a full disk or the order of syncs and
// renames without a special file system.
//
// Thread-safe: the download task, the digest and the test may use it at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "segdl/env.h"

namespace segdl_test {

class FaultEnv : public segdl::Env {
 public:
  // After `skip` more writes to files whose path ends with `suffix`, the next one stores only
  // its first `keep` bytes and reports the rest refused.
  void ShortWrite(const std::string& suffix, int skip, int64_t keep);
  // freeSpace answers `bytes` from now on; -1 gives the real answer again.
  void SetFreeSpace(int64_t bytes);

  // What happened, in order, one line each: "write P", "sync P", "rename A B", "resize P N",
  // "reserve P N", "remove P", "sync-folder F".
  std::vector<std::string> Events();
  // Writes to files whose path ends with `suffix`, and the largest of them in bytes.
  int WriteCount(const std::string& suffix);
  int64_t LargestWrite(const std::string& suffix);

  std::unique_ptr<segdl::File> openFile(const std::string& path, segdl::OpenMode mode) override;
  bool removeFile(const std::string& path) override;
  bool renameFile(const std::string& from, const std::string& to) override;
  bool syncFolder(const std::string& folder) override;
  bool pathExists(const std::string& path) override;
  bool canReadWrite(const std::string& path) override;
  int64_t diskUsage(const std::string& path) override;
  bool createDirectories(const std::string& path) override;
  int64_t freeSpace(const std::string& folder) override;
  std::string currentFolder() override;
  segdl::LockResult lockTarget(const std::string& path,
                               std::unique_ptr<segdl::TargetLock>* lock) override;

 private:
  friend class FaultFile;
  void Note(std::string event);
  // How many bytes of a write of `length` to `path` are stored.
  int64_t Admit(const std::string& path, int64_t length);

  segdl::Env* const real_ = segdl::Env::Default();
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string short_suffix_;
  int short_skip_ = -1;
  int64_t short_keep_ = 0;
  int64_t free_space_ = -1;
  struct WriteRecord {
    std::string path;
    int64_t length;
  };
  std::vector<WriteRecord> writes_;
};

}  // namespace segdl_test
