// A child process driven line by line over its standard input, whose output lines the test
// waits for: the messaging peer (ipc_peer) and anything else that answers the same way. The
// child inherits the test's environment (and so its TempMachine); it is killed by its pid when
// the test asks or when the object goes.
//
// Thread-safe: a reader thread collects the child's lines; the test thread waits on them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class PeerProcess {
 public:
  // Starts argv[0] (an absolute path) with the arguments.
  explicit PeerProcess(std::vector<std::string> argv);
  // Closes the child's input and waits a moment for it to end, then kills it.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Writes one command line.
  void Write(const std::string& line);
  // Writes a command and returns the first line that starts with `prefix`; empty on time-out.
  std::string Command(const std::string& line, const std::string& prefix,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for, takes and returns the next line that starts with `prefix`; lines before it that
  // do not match stay for later waits.
  std::optional<std::string> WaitLine(const std::string& prefix, std::chrono::milliseconds timeout);
  // Every line so far (taken or not) that starts with `prefix`.
  std::vector<std::string> LinesWith(const std::string& prefix) const;
  // The child's standard error so far.
  std::string Errors() const;

  pid_t pid() const { return pid_; }
  // Sends a signal; with SIGKILL also reaps the child. Returns its exit status
  // (128 + signal when killed), or -1 when it had ended already.
  int Kill(int signal = 9);
  // Closes the child's input and waits up to `timeout` for it to end; the exit status, or -1.
  int CloseAndWait(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }

 private:
  void ReadLoop(int fd, bool is_errors);
  int Reap(bool block);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int exit_status_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  std::vector<std::string> all_lines_;
  std::string errors_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace testing_support
