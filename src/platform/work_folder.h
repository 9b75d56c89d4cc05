// WorkFolder: a private folder for one job that gathers files before they are packed: created
// fresh under a unique name, owner-only, and held with a kernel lock for as long as the job has
// it, so that two jobs (in one process or in several) never share a folder, and a folder that a
// killed job left behind is known as such (no one holds it) and removed by the next job.
// Removal never follows a link: a link inside the folder is removed as itself.
//
// Thread-safe: Create keeps no state; one WorkFolder belongs to one job.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class WorkFolder {
 public:
  // Removes the folders `<parent>/<prefix>.*` that no live job holds, then creates and holds
  // `<parent>/<prefix>.<six random characters>` (mode 0700), creating `parent` when missing.
  // Null when the folder cannot be made.
  static std::unique_ptr<WorkFolder> Create(const std::filesystem::path& parent,
                                            const std::string& prefix);
  // Removes the folder with its contents, then lets go of it.
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  WorkFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;  // the folder itself, locked
};

}  // namespace platform
