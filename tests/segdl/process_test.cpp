// Whole processes: a downloading process killed at any moment and started again, and
// downloads into a full disk or a read-only folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "file_server/file_server.h"
#include "segdl/segdl.h"
#include "support/run_process.h"
#include "support/temp_machine.h"
#include "test_util.h"

extern char** environ;

namespace segdl_test {
namespace {

using std::chrono::milliseconds;

// A child process that runs while the test watches its standard output and signals or kills
// it; children that are only waited for go through testing_support::RunProcess.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0 && !waited_) Kill();
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return pid_ > 0; }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    target_ = (machine_.scratch() / "downloads" / "image.bin").string();
  }
  std::vector<std::string> Fetch(const std::string& target, const std::string& extra_hash) {
    std::vector<std::string> argv = {
        SEGDL_FETCH_PATH, server_.Url("/image.bin"), target, "--threads", "4", "--progress"};
    if (!extra_hash.empty()) {
      argv.push_back("--hash");
      argv.push_back(extra_hash);
    }
    return argv;
  }

  testing_support::TempMachine machine_;
  file_server::FileServer server_;
  std::string target_;
};

TEST_F(ProcessTest, KilledDownloadResumesFromItsIndexAndEndsWithTheRightDigest) {
  const size_t size = 40 * 1024 * 1024 + 5;
  const std::string content = MakeContent(size, 42);
  const std::string md5 = Md5Hex(content);
  file_server::Behaviour slow;
  slow.throttle_bytes_per_second = 512 * 1024;  // 2 MiB/s over four connections
  server_.SetFile("/image.bin", content, slow);

  // Kills at random early moments, before any index exists: each start begins afresh.
  std::mt19937 random(7);
  for (int i = 0; i < 3; ++i) {
    Child child(Fetch(target_, md5));
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(milliseconds(100 + random() % 1400));
    child.Kill();
    EXPECT_FALSE(Exists(target_));
  }

  // A kill after the first index write: the next start resumes from it.
  {
    Child child(Fetch(target_, md5));
    ASSERT_TRUE(WaitFor([&] { return Exists(target_ + ".sdindex"); }, milliseconds(20000)));
    std::this_thread::sleep_for(milliseconds(700));
    child.Kill();
  }
  ASSERT_FALSE(Exists(target_));
  const int64_t kept = IndexedBytes(ReadIndexJson(target_ + ".sdindex"));
  EXPECT_GT(kept, 0);

  // One more kill right after start: the index from before survives it.
  {
    Child child(Fetch(target_, md5));
    std::this_thread::sleep_for(milliseconds(300));
    child.Kill();
  }
  const nlohmann::json index = ReadIndexJson(target_ + ".sdindex");
  EXPECT_EQ(IndexedBytes(index), kept);

  server_.SetBehaviour("/image.bin", {});
  server_.ResetStats();
  Child last(Fetch(target_, md5));
  EXPECT_EQ(last.Wait(), 0) << last.output();
  EXPECT_NE(last.output().find("RESULT SUCCESSED 0"), std::string::npos);
  EXPECT_EQ(Md5Hex(testing_support::ReadFile(target_)), md5);
  EXPECT_GE(server_.BodyBytesSent("/image.bin"), static_cast<int64_t>(size) - kept);
  for (const auto& request : server_.Requests()) {
    if (request.method == "GET") {
      EXPECT_FALSE(AsksForHeldBytes(request.range, index)) << request.range;
    }
  }
  EXPECT_FALSE(Exists(target_ + ".sdindex"));
  EXPECT_FALSE(Exists(target_ + ".segdl"));
}

TEST_F(ProcessTest, DownloaderInAnotherProcessIsRefusedWhileOneWorksOnTheTarget) {
  const std::string content = MakeContent(1024 * 1024, 8);
  file_server::Behaviour slow;
  slow.throttle_bytes_per_second = 512 * 1024;
  server_.SetFile("/image.bin", content, slow);
  segdl::Segdl first;
  first.setThreadNum(4);
  std::atomic<int64_t> downloaded{0};
  auto done = first.start(
      server_.Url("/image.bin"), target_, nullptr,
      [&](int64_t, int64_t bytes) { downloaded = bytes; }, nullptr);
  ASSERT_TRUE(WaitFor([&] { return downloaded > 0; }, milliseconds(10000)));
  const auto second =
      testing_support::RunProcess({SEGDL_FETCH_PATH, server_.Url("/image.bin"), target_});
  EXPECT_EQ(second.exit_code, 11) << second.output;
  EXPECT_NE(second.output.find("RESULT ALREADY_DOWNLOADING 11"), std::string::npos);
  EXPECT_EQ(done.get(), segdl::Result::SUCCESSED);
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

// The last progress line a child printed: the bytes downloaded, 0 before any.
int64_t LastProgress(const std::string& output) {
  const auto at = output.rfind("PROGRESS ");
  if (at == std::string::npos) return 0;
  long long total = 0;
  long long downloaded = 0;
  std::sscanf(output.c_str() + at, "PROGRESS %lld %lld", &total, &downloaded);
  return downloaded;
}

TEST_F(ProcessTest, IndexOfAVanishedTemporaryFileIsNotResumedAfterAKill) {
  const size_t size = 8 * 1024 * 1024;
  const std::string content = MakeContent(size, 5);
  file_server::Behaviour slow;
  slow.throttle_bytes_per_second = 512 * 1024;
  server_.SetFile("/image.bin", content, slow);
  std::vector<std::string> argv = Fetch(target_, "");
  for (const char* extra : {"--slice-size", "262144", "--save-policy", "2"}) argv.push_back(extra);

  // A stopped download leaves an index that counts bytes in the temporary file.
  {
    Child child(argv);
    ASSERT_TRUE(
        WaitFor([&] { return LastProgress(child.output()) > 1024 * 1024; }, milliseconds(20000)));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 12) << child.output();
  }
  ASSERT_GT(IndexedBytes(ReadIndexJson(target_ + ".sdindex")), 0);

  // Without its temporary file the index is useless: the next start begins afresh and is
  // killed before it writes an index of its own.
  std::filesystem::remove(target_ + ".segdl");
  {
    Child child(argv);
    ASSERT_TRUE(WaitFor([&] { return Exists(target_ + ".segdl"); }, milliseconds(20000)));
    child.Kill();
  }

  server_.SetBehaviour("/image.bin", {});
  Child last(argv);
  EXPECT_EQ(last.Wait(), 0) << last.output();
  EXPECT_TRUE(testing_support::ReadFile(target_) == content);
}

// Runs the downloader in a private mount namespace whose download folder is a small or
// read-only tmpfs, then prints what the folder holds. Skips where namespaces are not allowed.
class ConfinedFolderTest : public ProcessTest {
 protected:
  std::string RunConfined(const std::string& mount_options) {
    const std::string folder = (machine_.scratch() / "confined").string();
    std::filesystem::create_directories(folder);
    const std::string script = "mount -t tmpfs -o " + mount_options + " tmpfs '" + folder +
                               "' || { echo NO_MOUNT; exit 0; }\n"
                               "echo MOUNTED\n"
                               "mount -o remount,rw '" +
                               folder + "' 2>/dev/null && printf old > '" + folder +
                               "/image.bin' && mount -o remount," + mount_options + " '" + folder +
                               "'\n"
                               "'" SEGDL_FETCH_PATH "' '" +
                               server_.Url("/image.bin") + "' '" + folder +
                               "/image.bin'\n"
                               "echo EXIT $?\n"
                               "echo TARGET $(cat '" +
                               folder +
                               "/image.bin' 2>/dev/null)\n"
                               "echo FILES $(ls -A '" +
                               folder + "')\n";
    const auto run = testing_support::RunProcess(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
    // unshare itself fails where the root is not a mount point (a chroot) or namespaces are off.
    if (run.output.find("MOUNTED") == std::string::npos) return "NO_MOUNT";
    return run.output;
  }
};

TEST_F(ConfinedFolderTest, FullDiskEndsInCreateTargetFileFailedAndKeepsTheOldTarget) {
  if (!Exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  server_.SetFile("/image.bin", MakeContent(8 * 1024 * 1024));
  const std::string output = RunConfined("size=2m");
  if (output.find("NO_MOUNT") != std::string::npos) GTEST_SKIP() << "mounts not allowed here";
  EXPECT_NE(output.find("RESULT CREATE_TARGET_FILE_FAILED 20"), std::string::npos) << output;
  EXPECT_NE(output.find("EXIT 20"), std::string::npos) << output;
  EXPECT_NE(output.find("TARGET old"), std::string::npos) << output;
}

TEST_F(ConfinedFolderTest, ReadOnlyFolderEndsInCreateTargetFileFailed) {
  if (!Exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  server_.SetFile("/image.bin", MakeContent(1024 * 1024));
  const std::string output = RunConfined("ro,size=2m");
  if (output.find("NO_MOUNT") != std::string::npos) GTEST_SKIP() << "mounts not allowed here";
  EXPECT_NE(output.find("RESULT CREATE_TARGET_FILE_FAILED 20"), std::string::npos) << output;
  EXPECT_NE(output.find("TARGET old"), std::string::npos) << output;
}

// Whatever length a server announces or sends, the disk is left as it was: nothing beside the
// old target, no space taken.
TEST_F(ConfinedFolderTest, FilesTheDiskCannotHoldLeaveItAsItWas) {
  if (!Exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  struct Case {
    const char* name;
    file_server::Behaviour behaviour;
    const char* result;
  };
  file_server::Behaviour huge;
  huge.announced_length = 1000000000000;
  file_server::Behaviour endless;
  endless.no_content_length = true;
  endless.endless_body = true;
  const Case cases[] = {
      {"a terabyte announced", huge, "RESULT CREATE_TARGET_FILE_FAILED 20"},
      {"a body without length that never ends", endless, "RESULT SLICE_DOWNLOAD_FAILED 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetFile("/image.bin", MakeContent(1024 * 1024), c.behaviour);
    const std::string output = RunConfined("size=48m");
    if (output.find("NO_MOUNT") != std::string::npos) GTEST_SKIP() << "mounts not allowed here";
    EXPECT_NE(output.find(c.result), std::string::npos) << output;
    EXPECT_NE(output.find("FILES image.bin\n"), std::string::npos) << output;
    EXPECT_NE(output.find("TARGET old"), std::string::npos) << output;
  }
}

// Runs everywhere, also as root in a chroot: a file-size limit refuses the space like a full disk.
TEST_F(ConfinedFolderTest, FileSizeLimitEndsInCreateTargetFileFailedAndKeepsTheOldTarget) {
  server_.SetFile("/image.bin", MakeContent(8 * 1024 * 1024));
  const std::string target = (machine_.scratch() / "limited.bin").string();
  testing_support::WriteFile(target, "old");
  // 2048 blocks of 512 bytes; the ignored SIGXFSZ turns the refusal into an error result.
  const std::string script = "trap '' XFSZ; ulimit -f 2048 && exec '" SEGDL_FETCH_PATH "' '" +
                             server_.Url("/image.bin") + "' '" + target + "'";
  const auto run = testing_support::RunProcess({"/bin/sh", "-c", script});
  EXPECT_NE(run.output.find("RESULT CREATE_TARGET_FILE_FAILED 20"), std::string::npos)
      << run.output;
  EXPECT_EQ(testing_support::ReadFile(target), "old");
  EXPECT_FALSE(Exists(target + ".sdindex"));
}

}  // namespace
}  // namespace segdl_test
