/*
 * Runs one child process and waits for it with a limit on time and on kept output.
 * RunBoundedProcess prepares the descriptors and spawn attributes, starts the child, then
 * alternates between reading its output and asking whether it has ended. After a normal end it
 * drains the pipe and turns the wait status into an exit code.
 */
#include "platform/bounded_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/win_error.h"

extern char** environ;

namespace platform {
namespace {

constexpr size_t kMaxOutput = 1 << 20;
// The longest pause between two checks, so an exit or a passed deadline is noticed after about 20
// ms.
constexpr int kPollMs = 20;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Appends what one read gives (up to the output limit); false at the end of the output, on an
// error, or when nothing is ready on a non-blocking descriptor.
bool ReadSome(int fd, std::string* output) {
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // Output past the limit is still read but dropped, so the child does not block on a full pipe.
  // With 1,048,000 bytes held, the room is 576, and a read of 4,096 adds only those.
  const size_t room = kMaxOutput - std::min(kMaxOutput, output->size());
  output->append(buffer, std::min(room, static_cast<size_t>(n)));
  return true;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

BoundedRun RunBoundedProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const BoundedRunOptions& options) {
  BoundedRun run;
  if (!program.is_absolute()) {
    run.start_error = kErrorPathNotFound;
    return run;
  }

  int pipe_fds[2] = {-1, -1};
  if (options.capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.start_error = Win32ErrorFromErrno(errno);
    return run;
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    // The copy on descriptor 1 survives the exec, while both original pipe ends close there
    // because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new group numbered by its own pid, which is what lets the kill
  // on -pid reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE would be inherited through exec, so it is set back to the default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  const std::string path = program.string();
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The caller's write end must go, or the pipe would not report its end after the child closes
  // its own.
  write_end.Reset();
  if (rc != 0) {
    // posix_spawn returns the error number itself and does not report it through errno.
    run.start_error = rc == ENOEXEC ? kErrorBadExeFormat : Win32ErrorFromErrno(rc);
    return run;
  }
  run.started = true;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  bool reaped = false;
  while (true) {
    if (read_end.get() >= 0) {
      pollfd p{read_end.get(), POLLIN, 0};
      // A closed pipe also wakes poll. The read then returns nothing and the end is reset, so
      // later rounds sleep and do not spin.
      if (::poll(&p, 1, kPollMs) > 0 && !ReadSome(read_end.get(), &run.output)) read_end.Reset();
    } else {
      ::usleep(kPollMs * 1000);
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      break;
    }
    // Without a status to collect, the loop ends with `reaped` false and the exit code is -1.
    if (done < 0 && errno != EINTR) break;
    // Tested after waitpid, so a child that has already ended is not reported as timed out. The
    // blocking wait after the kill collects it, leaving no zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.timed_out = true;
      reaped = true;
      break;
    }
  }
  // What the program wrote just before it ended is still in the pipe; a child it left behind
  // may hold the pipe open, so only what is there now is read.
  if (read_end.get() >= 0 && !run.timed_out) {
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    while (ReadSome(read_end.get(), &run.output)) {
    }
  }
  run.exit_code = reaped ? ExitCodeOf(status) : -1;
  return run;
}

}  // namespace platform
