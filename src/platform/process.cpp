#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text_codec.h"
#include "platform/win_error.h"

extern char** environ;

namespace platform {
namespace {

// Called through syscall(): the C library's header of this release lacks C linkage for them.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

uint32_t StatusToExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return kStillActive;
}

// 100-nanosecond units from clock ticks.
uint64_t TicksToFileTime(uint64_t ticks) {
  static const uint64_t hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return hz ? ticks * (10'000'000 / hz) : 0;
}

std::optional<std::filesystem::path> NativeOf(const std::wstring& windows_path) {
  if (windows_path.empty()) return std::nullopt;
  return ToNative(windows_path);
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view parameters) {
  std::vector<std::wstring> args;
  std::wstring current;
  bool in_argument = false;
  bool quoted = false;
  for (size_t i = 0; i < parameters.size(); ++i) {
    const wchar_t c = parameters[i];
    if (!quoted && (c == L' ' || c == L'\t')) {
      if (in_argument) args.push_back(std::move(current));
      current.clear();
      in_argument = false;
      continue;
    }
    in_argument = true;
    if (c == L'"') {
      quoted = !quoted;
    } else if (quoted && c == L'\\' && i + 1 < parameters.size() &&
               (parameters[i + 1] == L'\\' || parameters[i + 1] == L'"')) {
      current.push_back(parameters[++i]);
    } else {
      current.push_back(c);
    }
  }
  if (in_argument) args.push_back(std::move(current));
  return args;
}

Process::~Process() {
  // A child that has ended is reaped here; one still running is left to run on.
  if (child_ && !exit_code_) {
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::Wait(int64_t timeout_ms) {
  if (exit_code_) return true;
  // Ten years stands for "without limit" in the clock's arithmetic.
  const int64_t bounded_ms = std::min<int64_t>(timeout_ms, int64_t{315'360'000'000});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    pollfd fd{pidfd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  if (!child_) {
    exit_code_ = kStillActive;
    return true;
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  exit_code_ = got == pid_ ? StatusToExitCode(status) : kStillActive;
  return true;
}

uint32_t Process::ExitCode() {
  if (!exit_code_) Wait(0);
  return exit_code_.value_or(kStillActive);
}

bool Process::Terminate() {
  if (exit_code_) return true;
  return PidfdKill(pidfd_) == 0;
}

uint32_t StartProcess(const StartInfo& info, std::unique_ptr<Process>* process) {
  const auto program = NativeOf(info.file);
  if (!program) return kErrorPathNotFound;
  std::error_code ec;
  if (!std::filesystem::is_directory(program->parent_path(), ec)) return kErrorPathNotFound;
  std::optional<std::filesystem::path> folder;
  if (!info.directory.empty()) {
    folder = NativeOf(info.directory);
    if (!folder || !std::filesystem::is_directory(*folder, ec)) return kErrorPathNotFound;
  }

  std::vector<std::string> args = {program->string()};
  for (const auto& arg : SplitCommandLine(info.parameters)) args.push_back(WideToUtf8Text(arg));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The standard streams only: the log, locks and sockets of this program stay its own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Win32ErrorFromErrno(err);

  const int pidfd = PidfdOpen(pid);
  auto started = std::unique_ptr<Process>(new Process(pid, pidfd, true));
  if (process) *process = std::move(started);
  return kErrorSuccess;
}

std::unique_ptr<Process> OpenProcess(uint32_t pid, uint32_t* error) {
  const int pidfd = PidfdOpen(static_cast<pid_t>(pid));
  if (pidfd < 0) {
    *error = errno == ESRCH || errno == EINVAL ? kErrorInvalidParameter : kErrorAccessDenied;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::unique_ptr<Process>(new Process(static_cast<pid_t>(pid), pidfd, false));
}

namespace {

// The machine root a process works in: its TOLVANE_MACHINE_ROOT, or "" when it has none (the
// default root). Empty also when its environment cannot be read.
std::optional<std::string> MachineRootVariableOf(const std::filesystem::path& proc_dir) {
  std::ifstream in(proc_dir / "environ", std::ios::binary);
  if (!in) return std::nullopt;
  constexpr std::string_view kName = "TOLVANE_MACHINE_ROOT=";
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.starts_with(kName)) return entry.substr(kName.size());
  }
  return std::string();
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  // Only the processes of this machine: those started in the same machine root (the variable is
  // inherited by every program the installer or a test starts), or running a program that lies
  // inside the machine root. Two machine roots on one host never see each other's programs.
  const char* own_variable = std::getenv("TOLVANE_MACHINE_ROOT");
  const std::string own_root = own_variable ? own_variable : "";
  const std::string machine_root = MachineRoot().string() + "/";
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    uint32_t pid = 0;
    const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_error != std::errc() || end != name.data() + name.size()) continue;
    std::error_code link_error;
    std::string exe = std::filesystem::read_symlink(entry.path() / "exe", link_error).string();
    if (link_error || exe.empty()) continue;  // kernel threads, other users' processes
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
      exe.resize(exe.size() - kDeleted.size());
    }
    if (MachineRootVariableOf(entry.path()) != own_root && !exe.starts_with(machine_root)) continue;
    out.push_back({pid, Utf8ToWideText(std::filesystem::path(exe).filename().string())});
  }
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user) {
  std::ifstream in("/proc/stat");
  std::string label;
  uint64_t v[8] = {};
  if (!(in >> label) || label != "cpu") return false;
  for (uint64_t& value : v) {
    if (!(in >> value)) return false;
  }
  // user nice system idle iowait irq softirq steal
  *idle = TicksToFileTime(v[3] + v[4]);
  *kernel = TicksToFileTime(v[2] + v[3] + v[4] + v[5] + v[6]);
  *user = TicksToFileTime(v[0] + v[1]);
  return true;
}

bool GetProcessTimes(uint32_t pid, uint64_t* kernel, uint64_t* user) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields start after its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  uint64_t times[2] = {};  // utime and stime, fields 14 and 15
  // Field 3 (state) is the first after the name.
  for (int index = 3; index <= 15; ++index) {
    if (!(fields >> field)) return false;
    if (index < 14) continue;
    uint64_t& value = times[index - 14];
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size()) return false;
  }
  *user = TicksToFileTime(times[0]);
  *kernel = TicksToFileTime(times[1]);
  return true;
}

}  // namespace platform
