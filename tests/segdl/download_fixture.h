// A download against our own file server in a temporary machine: the fixture that most of the
// downloader's tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_server/file_server.h"
#include "segdl/segdl.h"
#include "support/temp_machine.h"
#include "test_util.h"

namespace segdl_test {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    target_ = (machine_.scratch() / "downloads" / "file.bin").string();
  }

  // Small slices so that a file of a few MiB has several of them.
  static void SmallSlices(segdl::Options& o) {
    o.slice_policy = 1;
    o.slice_policy_value = 256 * 1024;
  }

  // Configures `downloader` with the test's log sink and `edit`.
  void Configure(segdl::Segdl& downloader, const std::function<void(segdl::Options&)>& edit) {
    downloader.setThreadNum(threads_);
    downloader.configure([&](segdl::Options& o) {
      o.verbose_callback = observed_.LogSink();
      if (edit) edit(o);
    });
  }

  std::shared_future<segdl::Result> Start(segdl::Segdl& downloader, const std::string& path) {
    return downloader.start(server_.Url(path), target_, observed_.ResultSink(),
                            observed_.ProgressSink(), observed_.SpeedSink());
  }

  // One whole download of `path` with a fresh downloader.
  segdl::Result Download(const std::string& path,
                         const std::function<void(segdl::Options&)>& edit = {}) {
    segdl::Segdl downloader;
    Configure(downloader, edit);
    return Start(downloader, path).get();
  }

  std::string tmp_path() const { return target_ + ".segdl"; }
  std::string index_path() const { return target_ + ".sdindex"; }
  // The names in the target's folder, sorted; empty when the folder does not exist.
  std::vector<std::string> FilesBesideTarget() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(target_).parent_path(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempMachine machine_;
  file_server::FileServer server_;
  std::string target_;
  Observed observed_;
  int threads_ = 4;
};

}  // namespace segdl_test
