#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/win_error.h"
#include "support/temp_machine.h"

extern char** environ;

namespace {

using platform::NamedMutex;
using testing_support::TempMachine;

// A child process started with a pipe on its standard input and output.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    Kill();
    close(stdin_);
    close(stdout_);
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::vector<std::filesystem::path> ObjectFiles() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    if (e.path().filename().string().rfind("tolvane-mutex.", 0) == 0) out.push_back(e.path());
  }
  return out;
}

class NamedMutexTest : public ::testing::Test {
 protected:
  TempMachine machine_;
};

TEST_F(NamedMutexTest, ExistsWhileAHandleIsOpen) {
  uint32_t error = 99;
  auto first = NamedMutex::Create(L"Global\\TolvaneInstaller.exe", true, &error);
  ASSERT_TRUE(first);
  EXPECT_EQ(error, platform::kErrorSuccess);
  auto second = NamedMutex::Create(L"Global\\TolvaneInstaller.exe", true, &error);
  ASSERT_TRUE(second);
  EXPECT_EQ(error, platform::kErrorAlreadyExists);
  EXPECT_FALSE(second->Wait(20));  // the first handle owns it
  auto opened = NamedMutex::Open(L"Global\\TolvaneInstaller.exe", &error);
  EXPECT_TRUE(opened);
  EXPECT_EQ(error, platform::kErrorSuccess);

  first.reset();  // closing gives up ownership
  EXPECT_TRUE(second->Wait(1000));
  second->Release();
  second.reset();
  opened.reset();
  EXPECT_FALSE(NamedMutex::Open(L"Global\\TolvaneInstaller.exe", &error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

TEST_F(NamedMutexTest, NamespacesAndMachineRootsAreApart) {
  uint32_t error = 0;
  auto global = NamedMutex::Create(L"Global\\Name", false, &error);
  ASSERT_TRUE(global);
  EXPECT_FALSE(NamedMutex::Open(L"Local\\Name", &error));
  EXPECT_FALSE(NamedMutex::Open(L"Name", &error));
  auto local = NamedMutex::Create(L"Local\\Other", false, &error);
  EXPECT_TRUE(NamedMutex::Open(L"Other", &error));  // no prefix is the local namespace
  EXPECT_FALSE(NamedMutex::Open(L"Global\\Other", &error));

  TempMachine other_machine;
  EXPECT_FALSE(NamedMutex::Open(L"Global\\Name", &error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

TEST_F(NamedMutexTest, OddNamesAndOwnerOnlyFiles) {
  uint32_t error = 0;
  const std::wstring names[] = {L"Global\\a/../b", L"Global\\名字 with blanks",
                                std::wstring(400, L'x')};
  std::vector<std::unique_ptr<NamedMutex>> held;
  for (const auto& name : names) {
    held.push_back(NamedMutex::Create(name, true, &error));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(error, platform::kErrorSuccess);
    EXPECT_TRUE(NamedMutex::Open(name, &error));
  }
  for (const auto& file : ObjectFiles()) {
    struct stat st {};
    // Other processes' objects come and go while the folder is listed.
    if (stat(file.c_str(), &st) != 0) {
      EXPECT_EQ(errno, ENOENT) << file;
      continue;
    }
    if (st.st_uid == geteuid()) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
}

TEST_F(NamedMutexTest, ACrashedHolderNeverBlocksTheNextProcess) {
  Child holder({MUTEX_HOLDER, "Global\\Held"});
  ASSERT_EQ(holder.ReadLine(), "error=0");
  uint32_t error = 0;
  auto seen = NamedMutex::Create(L"Global\\Held", true, &error);
  ASSERT_TRUE(seen);
  EXPECT_EQ(error, platform::kErrorAlreadyExists);
  EXPECT_FALSE(seen->Wait(20));
  seen.reset();

  holder.Kill();
  EXPECT_FALSE(NamedMutex::Open(L"Global\\Held", &error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  auto next = NamedMutex::Create(L"Global\\Held", true, &error);
  ASSERT_TRUE(next);
  EXPECT_EQ(error, platform::kErrorSuccess);
}

TEST_F(NamedMutexTest, ChildrenDoNotInheritHandles) {
  uint32_t error = 0;
  auto mutex = NamedMutex::Create(L"Global\\Parent", true, &error);
  ASSERT_TRUE(mutex);
  Child child({"/bin/sleep", "30"});
  mutex.reset();
  EXPECT_FALSE(NamedMutex::Open(L"Global\\Parent", &error));
}

}  // namespace
