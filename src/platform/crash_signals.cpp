/*
 * Turns a fatal signal into a Windows-style record for one callback, then hands the signal on to
 * the action that was installed before. Installation saves the callback, the local time offset and
 * the previous actions, and the handler works from these saved values. The log file has to be
 * opened before a crash, so that the callback needs only write() and the timestamp formatter,
 * which does its own calendar arithmetic.
 */
#include "platform/crash_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;

std::atomic<CrashCallback> g_callback{nullptr};
// Indexed by signal number, not by position in kSignals.
struct sigaction g_previous[NSIG];
long g_utc_offset_seconds = 0;

uint32_t ExceptionCode(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGTRAP:
      return EXCEPTION_BREAKPOINT;
    case SIGFPE:
      switch (info ? info->si_code : 0) {
        case FPE_INTDIV:
          return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
          return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
          return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        default:
          return EXCEPTION_FLT_INVALID_OPERATION;
      }
    default:
      return STATUS_FATAL_APP_EXIT;
  }
}

// The program counter comes from the saved registers. On another architecture, or without a
// context, si_addr stands in, which for SIGSEGV is the data address that was touched.
uintptr_t InstructionAddress(const siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc) return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc) return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  return info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
}

// A signal another process sent with kill() is no fault of this one: it still ends the process,
// but is not logged as a crash.
bool SentByAnotherProcess(const siginfo_t* info) {
  // The pid test means that a signal the process sends itself with kill() still counts as its own
  // crash.
  return info && info->si_code == SI_USER && info->si_pid != getpid();
}

void OnCrashSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  CrashCallback callback = g_callback.load();
  if (callback && !SentByAnotherProcess(info)) {
    callback(CrashInfo{ExceptionCode(sig, info), InstructionAddress(info, context), sig});
  }
  // Let the crash go on: the earlier handler, or the default action once the handler returns.
  const struct sigaction& previous = g_previous[sig];
  // The earlier action goes back first, so that the signal raised below, or the faulting
  // instruction when it runs again, meets that action instead of looping through this handler.
  sigaction(sig, &previous, nullptr);
  errno = saved_errno;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    // The signal is blocked while its handler runs, so this one stays pending and takes effect on
    // return.
    raise(sig);
  }
}

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

bool InstallCrashHandler(CrashCallback callback) {
  g_callback.store(callback);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_utc_offset_seconds = local.tm_gmtoff;

  static bool installed = false;
  // A later call refreshes only the callback and the offset. Installing again would save
  // OnCrashSignal as its own predecessor, and it would then call itself.
  if (installed) return true;
  // The stack must outlive this call because the kernel switches to it whenever a crash comes, a
  // stack overflow included.
  static char* alt_stack = new char[kAltStackSize];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackSize;
  sigaltstack(&ss, nullptr);

  bool ok = true;
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = &OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // The sigaction call stands before `&& ok` so that one failure does not keep the remaining
    // signals from being installed.
    ok = sigaction(sig, &action, &g_previous[sig]) == 0 && ok;
  }
  installed = true;
  return ok;
}

bool CrashLogFile::Open(const std::string& native_path) {
  const int fd = ::open(native_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

void CrashLogFile::Write(const char* bytes, size_t size) const {
  while (fd_ >= 0 && size > 0) {
    const ssize_t n = ::write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

size_t FormatCrashTimestamp(char* out, size_t size) {
  constexpr size_t kLength = 21;  // "[mm-dd HH:MM:SS.mmm] "
  if (size < kLength + 1) return 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long long local = static_cast<long long>(ts.tv_sec) + g_utc_offset_seconds;
  long long days = local / 86400;
  long long secs = local % 86400;
  // Division truncates toward zero, so a time before 1970 needs a borrow: -1 gives day 0 and
  // second -1, corrected to day -1 and second 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  days += 719468;
  // Years run from 1 March in eras of 400 years (146097 days), which puts the leap day last. For
  // 1970-01-01, days is 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1 of month
  // 1.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int millis = static_cast<int>(ts.tv_nsec / 1000000);

  char* p = out;
  *p++ = '[';
  Put2(p, month), p += 2;
  *p++ = '-';
  Put2(p, day), p += 2;
  *p++ = ' ';
  Put2(p, static_cast<int>(secs / 3600)), p += 2;
  *p++ = ':';
  Put2(p, static_cast<int>(secs / 60 % 60)), p += 2;
  *p++ = ':';
  Put2(p, static_cast<int>(secs % 60)), p += 2;
  *p++ = '.';
  *p++ = static_cast<char>('0' + millis / 100);
  Put2(p, millis % 100), p += 2;
  *p++ = ']';
  *p++ = ' ';
  *p = '\0';
  return static_cast<size_t>(p - out);
}

}  // namespace platform
