/*
 * Runs a child process with its three standard streams on pipes, so a test can send it lines and
 * wait for its answers. Two threads drain output and errors into state guarded by one mutex, and a
 * condition variable wakes callers waiting for a line. Closing the child's input asks it to end;
 * reaping it records its exit status and clears the pid, which the other methods check to see
 * whether there is still a process to wait for or signal.
 */
#include "ipc_peer/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace testing_support {

PeerProcess::PeerProcess(std::vector<std::string> argv) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0, 1 and 2
  // stay open. A child holding the write end of its own input would never see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; while it held a write end, the reader threads would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The destructor does not run when a constructor throws, so the remaining ends are closed here.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  stdin_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd, false); });
  err_reader_ = std::thread([this, fd = err[0]] { ReadLoop(fd, true); });
}

PeerProcess::~PeerProcess() {
  // The child has to be gone before the joins, because the readers run until its output pipes
  // close.
  if (pid_ > 0 && CloseAndWait(std::chrono::seconds(5)) < 0) Kill(SIGKILL);
  if (stdin_ >= 0) close(stdin_);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void PeerProcess::ReadLoop(int fd, bool is_errors) {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_errors) {
      errors_.append(buf, static_cast<size_t>(n));
      continue;
    }
    partial.append(buf, static_cast<size_t>(n));
    // A read can end in mid-line: "got 1\nre" stores "got 1" and keeps "re" for the next read.
    for (size_t pos; (pos = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, pos);
      partial.erase(0, pos + 1);
      // One copy stays for LinesWith; the other is used up by WaitLine.
      all_lines_.push_back(line);
      pending_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  close(fd);
}

void PeerProcess::Write(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  // A pipe may take only part of the text, so the rest is written in further rounds.
  while (stdin_ >= 0 && done < text.size()) {
    const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::string PeerProcess::Command(const std::string& line, const std::string& prefix,
                                 std::chrono::milliseconds timeout) {
  Write(line);
  return WaitLine(prefix, timeout).value_or("");
}

std::optional<std::string> PeerProcess::WaitLine(const std::string& prefix,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // Takes the oldest line with the prefix and leaves the others pending for later calls.
      if (it->rfind(prefix, 0) == 0) {
        std::string line = std::move(*it);
        pending_.erase(it);
        return line;
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived just as the wait timed out, so the list is searched once more.
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->rfind(prefix, 0) == 0) {
          std::string line = std::move(*it);
          pending_.erase(it);
          return line;
        }
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> PeerProcess::LinesWith(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& line : all_lines_) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::string PeerProcess::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// Returns -1 while the child still runs. A child ended by a signal gives 128 plus its number, so
// SIGKILL (9) gives 137. Later calls return the stored status.
int PeerProcess::Reap(bool block) {
  if (pid_ <= 0) return exit_status_;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (done != pid_) return -1;
  pid_ = -1;
  exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return exit_status_;
}

int PeerProcess::Kill(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  // Other signals may leave the child running, so only SIGKILL waits for its end.
  if (signal != SIGKILL) return 0;
  return Reap(true);
}

int PeerProcess::CloseAndWait(std::chrono::milliseconds timeout) {
  if (stdin_ >= 0) {
    close(stdin_);
    stdin_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    if (Reap(false) >= 0) return exit_status_;
    // On a time-out the child is left running and can still be killed or waited for.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_status_;
}

}  // namespace testing_support
