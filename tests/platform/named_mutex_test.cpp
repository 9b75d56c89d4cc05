/*
 * Checks that a named mutex exists just as long as some handle to it is open, and that Create and
 * Open report what they met as Win32 error codes. The holders are handles in this process, a
 * spawned program (Child) or a forked process under another user id (OtherUser). A test reads a
 * child's line first, which tells it that the child has finished its step, and only then looks at
 * the name, kills the child or lets it finish. The lock files lie in /dev/shm, which the whole
 * system shares, so tests that look for one file put the process id into its name.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/win_error.h"
#include "support/temp_machine.h"

// POSIX leaves this declaration to the program. It hands the child the environment of this
// process.
extern char** environ;

namespace {

using platform::NamedMutex;
using testing_support::TempMachine;

// A child process started with a pipe on its standard input and output.
class Child {
 public:
  // The arguments are taken by value because posix_spawn wants writable character pointers, which
  // point into these strings. The first must be a path, since posix_spawn does not search for the
  // program.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // All four pipe ends close when the child starts its program, and the copies made as
    // descriptors 0 and 1 stay open. If the child kept the write end of its own input, it would
    // never see that input close.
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
    // The parent gives up the child's ends. If it kept the write end of the output, ReadLine would
    // block forever after the child's death instead of seeing the end.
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
  // Blocks until a whole line or the end of the output arrives, and returns what came before it
  // without the newline. An empty result can therefore mean that the child died.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Waits for the process to be gone, so the locks it held are free on return. Setting the id to 0
  // makes a second call, such as the destructor's after a test's own Kill, do nothing.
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

// A forked process that runs as the unprivileged user 65534: it runs `body`, prints its answer
// as one line, keeps the mutexes `body` stored until its pipe closes, then closes them and exits.
class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;
  using Body = std::function<std::string(std::vector<std::unique_ptr<NamedMutex>>&)>;

  // The child is forked and runs no new program, so the body can use what its lambda captured. Its
  // changes to those variables stay in the child, and the printed line is what comes back.
  explicit OtherUser(const Body& body) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // No program is started here, so close-on-exec does not help. If the child kept this write
      // end, its read loop below would never see the pipe close.
      close(in[1]);
      close(out[0]);
      // The order matters: once setuid has given up root, the calls for the groups would be
      // refused.
      if (setgroups(0, nullptr) != 0 || setgid(kUid) != 0 || setuid(kUid) != 0) _exit(3);
      std::vector<std::unique_ptr<NamedMutex>> keep;
      const std::string line = body(keep) + "\n";
      // Sent after the body has run, so a reader of the line knows that the mutexes in keep are
      // already held.
      if (write(out[1], line.data(), line.size()) < 0) _exit(4);
      char c;
      while (read(in[0], &c, 1) > 0) {
      }
      // _exit runs no destructors, so the handles are closed by hand. Leaving through _exit also
      // keeps this copy of the process from going on with the tests.
      keep.clear();
      _exit(0);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~OtherUser() {
    Finish();
    close(stdout_);
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Plays a crash: the process dies without closing anything.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  // Lets the process close its mutexes and exit.
  void Finish() {
    // Closing the pipe is the signal to exit, so it comes before the wait; the other way round,
    // both processes would wait for each other. After Kill the wait does nothing.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    Reap();
  }

 private:
  void Reap() {
    if (pid_ <= 0) return;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::string CreateAndKeep(const std::wstring& name,
                          std::vector<std::unique_ptr<NamedMutex>>& keep) {
  uint32_t error = 0;
  auto mutex = NamedMutex::Create(name, true, &error);
  // Moving the handle into keep holds the object open after this function returns. A mutex that
  // already exists still yields a handle, together with error 183.
  if (mutex) keep.push_back(std::move(mutex));
  return "error=" + std::to_string(error);
}

std::vector<std::filesystem::path> ObjectFiles() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    // Matches by prefix alone, so the list can include files of other processes and other users.
    if (e.path().filename().string().rfind("tolvane-mutex.", 0) == 0) out.push_back(e.path());
  }
  return out;
}

class NamedMutexTest : public ::testing::Test {
 protected:
  // A new one is made for each test, so names used in one test do not meet those of another.
  TempMachine machine_;
};

TEST_F(NamedMutexTest, ExistsWhileAHandleIsOpen) {
  // The 99 is a marker that shows the call really writes its success code.
  uint32_t error = 99;
  auto first = NamedMutex::Create(L"Global\\TolvaneInstaller.exe", true, &error);
  ASSERT_TRUE(first);
  EXPECT_EQ(error, platform::kErrorSuccess);
  // Creating an existing name still gives a usable handle. The request for initial ownership is
  // not granted, so the error code is how a caller learns that it came second.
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
  // This handle never owned the mutex, yet it alone keeps the object in existence until here.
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

  // From here on names resolve under the new machine root. The first object is still open, so not
  // finding it shows that the root is part of its identity.
  TempMachine other_machine;
  EXPECT_FALSE(NamedMutex::Open(L"Global\\Name", &error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

TEST_F(NamedMutexTest, OddNamesAndOwnerOnlyFiles) {
  uint32_t error = 0;
  // The names hold path parts, non-ASCII text with blanks, and 400 characters, more than the usual
  // limit of 255 bytes for a file name. Each must still lead to a valid lock file.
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
    // Files of other users may have any mode, so only those of this user are held to 0600.
    if (st.st_uid == geteuid()) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
}

TEST_F(NamedMutexTest, ACrashedHolderNeverBlocksTheNextProcess) {
  Child holder({MUTEX_HOLDER, "Global\\Held"});
  // Waits until the child owns the mutex. Without this, the Create below could come first and the
  // child would be the one to find it taken.
  ASSERT_EQ(holder.ReadLine(), "error=0");
  uint32_t error = 0;
  auto seen = NamedMutex::Create(L"Global\\Held", true, &error);
  ASSERT_TRUE(seen);
  EXPECT_EQ(error, platform::kErrorAlreadyExists);
  EXPECT_FALSE(seen->Wait(20));
  // The child must be the last holder, or the Open after the kill would find this process's own
  // handle.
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
  // Started while the mutex is open and still asleep after the reset. An inherited descriptor
  // would keep the object in existence, and the Open below would succeed.
  Child child({"/bin/sleep", "30"});
  mutex.reset();
  EXPECT_FALSE(NamedMutex::Open(L"Global\\Parent", &error));
}

// Two real users share one machine root: the tests run as root and start the other user's
// process with an unprivileged uid.
class OtherUserTest : public NamedMutexTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    // The other user must reach the machine root to salt names as this process does.
    std::filesystem::permissions(machine_.dir(), std::filesystem::perms(0755));
    std::filesystem::permissions(machine_.root(), std::filesystem::perms(0755));
  }

  // The lock file of a name made by UniqueName, found by creating it once.
  static std::filesystem::path LockFileOf(const std::wstring& name, const char* what) {
    // Matches the end of the file name: for process 1234 and "pipe" it looks for ".1234-pipe".
    const std::string suffix = "." + std::to_string(getpid()) + "-" + what;
    uint32_t error = 0;
    std::filesystem::path found;
    // The handle stays open during the search so that the file is there to be found, and closes on
    // return.
    auto probe = NamedMutex::Create(name, false, &error);
    for (const auto& file : ObjectFiles()) {
      const std::string text = file.filename().string();
      if (text.size() >= suffix.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found = file;
      }
    }
    return found;
  }

  // A name no other test process uses.
  static std::wstring UniqueName(const char* what) {
    return L"Global\\" + std::to_wstring(getpid()) + L"-" + std::wstring(what, what + strlen(what));
  }
};

TEST_F(OtherUserTest, ALiveObjectOfAnotherUserIsSeenInBothDirections) {
  const std::wstring theirs = UniqueName("theirs");
  OtherUser other([&](auto& keep) { return CreateAndKeep(theirs, keep); });
  ASSERT_EQ(other.ReadLine(), "error=0");
  uint32_t error = 0;
  // A live object of another user is reported as access denied, not as missing, so a caller can
  // tell that someone holds the name. Create gives the same answer and no handle.
  EXPECT_FALSE(NamedMutex::Open(theirs, &error));
  EXPECT_EQ(error, platform::kErrorAccessDenied);
  EXPECT_FALSE(NamedMutex::Create(theirs, true, &error));
  EXPECT_EQ(error, platform::kErrorAccessDenied);

  const std::wstring mine = UniqueName("mine");
  auto held = NamedMutex::Create(mine, true, &error);
  ASSERT_TRUE(held);
  OtherUser looker([&](auto&) {
    uint32_t seen = 0;
    // The other direction: the unprivileged user looks for an object held by root. Error 5 is
    // access denied.
    const auto opened = NamedMutex::Open(mine, &seen);
    return "error=" + std::to_string(seen);
  });
  EXPECT_EQ(looker.ReadLine(), "error=5");
}

TEST_F(OtherUserTest, AKilledHolderOfAnotherUserNeverBlocks) {
  const std::wstring name = UniqueName("killed");
  OtherUser other([&](auto& keep) { return CreateAndKeep(name, keep); });
  ASSERT_EQ(other.ReadLine(), "error=0");
  other.Kill();  // its lock file stays behind, owned by that user

  uint32_t error = 0;
  // A lock file without a living holder counts as no object, whoever owns it.
  EXPECT_FALSE(NamedMutex::Open(name, &error));
  EXPECT_EQ(error, platform::kErrorFileNotFound);
  auto mutex = NamedMutex::Create(name, true, &error);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(error, platform::kErrorSuccess);
  // The handle was created as owner, so a wait without any delay succeeds.
  EXPECT_TRUE(mutex->Wait(0));
}

// What another user leaves at the name, planted or left by a crash, never makes it unusable.
TEST_F(OtherUserTest, WhateverAnotherUserPlantedAtTheNameIsNoObject) {
  const std::filesystem::path outside = machine_.scratch() / "target";
  testing_support::WriteFile(outside, "keep me");
  struct Plant {
    const char* what;
    // Returns 0 when the object was put in place. The planter prints that number, so a plant that
    // failed stops the test before it can pass for the wrong reason.
    std::function<int(const std::string&)> make;
  };
  const Plant plants[] = {
      {"file",
       [](const std::string& p) { return close(open(p.c_str(), O_CREAT | O_WRONLY, 0666)); }},
      {"link", [&](const std::string& p) { return symlink(outside.c_str(), p.c_str()); }},
      {"pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
      {"folder",
       [](const std::string& p) {
         // The folder gets a file inside, because an empty one could be removed by a plain rmdir.
         return mkdir(p.c_str(), 0777) || close(open((p + "/x").c_str(), O_CREAT | O_WRONLY, 0666));
       }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    const std::wstring name = UniqueName(plant.what);
    // The path has to be known before anything is planted. The mutex that revealed it is closed
    // again by then.
    const std::string path = LockFileOf(name, plant.what).string();
    ASSERT_FALSE(path.empty());
    OtherUser planter([&](auto&) { return std::to_string(plant.make(path)); });
    ASSERT_EQ(planter.ReadLine(), "0");

    uint32_t error = 99;
    EXPECT_FALSE(NamedMutex::Open(name, &error));
    EXPECT_EQ(error, platform::kErrorFileNotFound);
    auto mutex = NamedMutex::Create(name, true, &error);
    ASSERT_TRUE(mutex);
    EXPECT_EQ(error, platform::kErrorSuccess);
    auto second = NamedMutex::Create(name, false, &error);
    EXPECT_EQ(error, platform::kErrorAlreadyExists);
    // The first handle was created as owner, so the second meets the same live object and cannot
    // have it.
    EXPECT_FALSE(second->Wait(0));
    // The link points at this file, so neither a write nor a removal may follow the link to it.
    EXPECT_EQ(testing_support::ReadFile(outside), "keep me");
    std::error_code ec;
    // /dev/shm outlives the test, so whatever is left at the path is cleared before the next
    // plant.
    std::filesystem::remove_all(path, ec);
  }
}

// An unprivileged user cannot remove root's leftover in /dev/shm; it still gets its mutex, and
// two of its processes still meet.
TEST_F(OtherUserTest, AnotherUsersLeftoverThatCannotBeRemovedLeavesTheNameUsable) {
  const std::wstring name = UniqueName("leftover");
  const pid_t crashed = fork();
  if (crashed == 0) {
    uint32_t error = 0;
    auto mutex = NamedMutex::Create(name, true, &error);
    // The process kills itself with the handle open, so no destructor runs and root's lock file
    // stays behind.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  // The holder must be dead before the others start, or they would meet a live object and get
  // access denied.
  ASSERT_EQ(waitpid(crashed, &status, 0), crashed);

  OtherUser first([&](auto& keep) { return CreateAndKeep(name, keep); });
  EXPECT_EQ(first.ReadLine(), "error=0");
  OtherUser second([&](auto& keep) { return CreateAndKeep(name, keep); });
  // 183 means that the name already exists: both processes have to settle on the same object even
  // though neither can remove the leftover.
  EXPECT_EQ(second.ReadLine(), "error=183");
  second.Finish();
  first.Finish();

  uint32_t error = 0;
  EXPECT_FALSE(NamedMutex::Open(name, &error));  // removes the leftover
  EXPECT_EQ(error, platform::kErrorFileNotFound);
}

}  // namespace
