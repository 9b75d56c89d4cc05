/*
 * Queues log entries from the threads that log and lets one writer thread format them and append
 * them to the file. A LogStream gathers the text of one statement and, when destroyed, hands it to
 * the process's logger, which is created on first use. Write and Run share queue_ under mutex_;
 * stopped_ tells the writer to drain and end, and ended_flag_ tells a stopping thread that it has.
 * At exit the registered step runs while logging still works, then logging is switched off and the
 * writer gets up to one second to finish.
 */
#include "zorvic/zorvic_log.h"

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/private_file.h"
#include "platform/system.h"

namespace Zorvic {
namespace {

constexpr size_t kNameLimit = 259;
constexpr const char* kLogFileName = "zorvic_report.log";

std::atomic<bool> g_disabled{false};
std::atomic<bool> g_exiting{false};
// AtExit reads this instead of calling Instance(), so an exit without a logger does not create
// one.
std::atomic<Logger*> g_instance{nullptr};
std::atomic<void (*)()> g_exit_step{nullptr};

const char* LevelName(int32_t level) {
  switch (level) {
    case kLogWarn:
      return "Warn";
    case kLogError:
      return "Error";
    default:
      return "Info";
  }
}

std::string Cut(std::string_view text) { return std::string(text.substr(0, kNameLimit)); }

std::string TimeText(const LocalTimeStamp& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buffer;
}

void AtExit() {
  // The scheduler's stop runs first, so that its last lines still reach the file.
  if (auto step = g_exit_step.load()) step();
  // Set before Finish, so that new statements stop adding entries while the writer drains the
  // queue.
  g_exiting.store(true);
  if (Logger* logger = g_instance.load()) logger->Finish(std::chrono::seconds(1));
}

// Both Instance and SetExitStep come here; without the once flag AtExit could be registered twice
// and run the exit step twice.
void RegisterExitRoutine() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(&AtExit); });
}

}  // namespace

void DisableLog() { g_disabled.store(true); }

bool LogEnabled() { return !g_disabled.load(std::memory_order_relaxed) && !g_exiting.load(); }

LocalTimeStamp LocalTimeStamp::Now() {
  const auto now = std::chrono::system_clock::now();
  // One clock reading gives both parts, so they belong together: 1706702400123 ms splits into
  // second 1706702400 and millisecond 123.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  LocalTimeStamp t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

std::string FormatLogLine(const LogEntry& entry) {
  // This platform's source paths use '/', Windows ones '\'.
  std::string_view file = entry.source_file;
  if (const size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = TimeText(entry.time);
  line += " [tid=" + std::to_string(entry.thread_id) + "][" + LevelName(entry.level) + "][";
  line.append(file);
  line += ":" + entry.function + "@:" + std::to_string(entry.line) + "] ";
  line += entry.message;
  line += "\n";
  return line;
}

std::string FormatClosingLine(const LocalTimeStamp& time) { return TimeText(time) + " End...\n"; }

Logger* Logger::Instance() {
  // Tested on every call, so a log disabled later also hides a logger that already exists.
  if (g_disabled.load()) return nullptr;
  static Logger* instance = [] {
    // Never deleted, because a writer detached at exit goes on using its members.
    auto* logger = new Logger(platform::ModuleNativePath().parent_path() / kLogFileName);
    logger->Start();
    g_instance.store(logger);
    RegisterExitRoutine();
    return logger;
  }();
  return instance;
}

Logger::Logger(std::filesystem::path path) : path_(std::move(path)) {}

Logger::~Logger() {
  // A zero wait only gives the signal; the join waits without limit, since Run uses this object
  // until it returns.
  Stop(std::chrono::milliseconds(0));
  if (writer_.joinable()) writer_.join();
}

void Logger::Start() {
  {
    std::lock_guard lock(mutex_);
    // A second start must not reach the assignment below: assigning to a std::thread that is still
    // joinable ends the process.
    if (started_) return;
    started_ = true;
  }
  writer_ = std::thread(&Logger::Run, this);
  Write(kLogTrace, __FILE__, "Zorvic::Logger::Start", __LINE__,
        static_cast<int32_t>(platform::CurrentThreadId()), "Start...");
}

void Logger::Write(int32_t level, std::string_view source_file, std::string_view function,
                   int32_t line, int32_t thread_id, std::string message) {
  if (stopped_.load()) return;
  LogEntry entry;
  entry.level = level;
  entry.source_file = Cut(source_file);
  entry.function = Cut(function);
  entry.line = line;
  entry.thread_id = thread_id;
  entry.message = std::move(message);
  entry.time = LocalTimeStamp::Now();
  {
    // The entry is built before the lock is taken, which keeps the lock short; two threads may
    // therefore queue in another order than their times.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void Logger::Stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  stopped_.store(true);
  wake_.notify_all();
  // Without a writer nobody would set ended_flag_, and the wait would run its full length for
  // nothing.
  if (!started_) return;
  ended_.wait_for(lock, wait, [this] { return ended_flag_; });
}

void Logger::Finish(std::chrono::milliseconds wait) {
  Stop(wait);
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    ended = ended_flag_;
  }
  if (!writer_.joinable()) return;
  // Setting ended_flag_ is the last step of Run, so this join returns almost at once. After a
  // detach the logger must outlive its writer.
  if (ended) {
    writer_.join();
  } else {
    writer_.detach();  // still busy (a slow disk): the process ends without it
  }
}

void Logger::Rotate(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup += ".bak";
  std::error_code ec;
  // The old backup is removed only when a file exists to replace it. The error_code forms keep a
  // failure from throwing on the writer thread, which would end the process.
  if (std::filesystem::exists(path, ec)) std::filesystem::remove(backup, ec);
  std::filesystem::rename(path, backup, ec);
}

void Logger::Run() {
  std::FILE* file = platform::OpenPrivateAppend(path_);
  for (;;) {
    std::deque<LogEntry> batch;
    {
      std::unique_lock lock(mutex_);
      while (!stopped_.load() && queue_.empty()) wake_.wait_for(lock, std::chrono::seconds(1));
      // Swapping empties the queue in one step, so the slow file writes run without the lock and
      // do not hold up logging threads.
      batch.swap(queue_);
    }
    // Read after the swap: entries may have arrived in between, and the drain below puts them
    // behind the batch, in order.
    const bool last = stopped_.load();
    if (last) {
      // Entries queued before the stop was seen are written too.
      std::lock_guard lock(mutex_);
      for (auto& entry : queue_) batch.push_back(std::move(entry));
      queue_.clear();
    }
    for (const auto& entry : batch) {
      // Without a file the entries are dropped, but the loop goes on so that the queue stays short
      // and a stop still works.
      if (!file) continue;
      const std::string line = FormatLogLine(entry);
      std::fwrite(line.data(), 1, line.size(), file);
      std::fflush(file);
    }
    if (last) break;
    // Checked once per batch, so a file can pass 8388608 bytes by up to one batch before it is
    // moved.
    if (file && std::ftell(file) > kRotateBytes) {
      std::fclose(file);
      Rotate(path_);
      file = platform::OpenPrivateAppend(path_);
    }
  }
  if (file) {
    const std::string closing = FormatClosingLine(LocalTimeStamp::Now());
    std::fwrite(closing.data(), 1, closing.size(), file);
    const bool too_big = std::ftell(file) > kRotateBytes;
    std::fclose(file);
    if (too_big) Rotate(path_);
  }
  // Comes after the file is closed, so whoever sees the flag finds the closing line written.
  std::lock_guard lock(mutex_);
  ended_flag_ = true;
  ended_.notify_all();
}

void SetExitStep(void (*step)()) {
  void (*none)() = nullptr;
  // The exchange succeeds only while the pointer is null, which makes the first step win.
  g_exit_step.compare_exchange_strong(none, step);
  RegisterExitRoutine();
}

LogStream::LogStream(int32_t level, const char* source_file, const char* function, int32_t line)
    : level_(level), source_file_(source_file), function_(function), line_(line) {
  message_.reserve(512);
}

LogStream::~LogStream() {
  // Asked again because the log may have been switched off since the statement began.
  if (!LogEnabled()) return;
  if (Logger* logger = Logger::Instance()) {
    logger->Write(level_, source_file_, function_, line_,
                  static_cast<int32_t>(platform::CurrentThreadId()), std::move(message_));
  }
}

LogStream& LogStream::operator<<(std::string_view text) {
  if (LogEnabled()) message_.append(text);
  return *this;
}

LogStream& LogStream::operator<<(int64_t value) {
  if (LogEnabled()) message_ += std::to_string(value);
  return *this;
}

LogStream& LogStream::operator<<(uint64_t value) {
  if (LogEnabled()) message_ += std::to_string(value);
  return *this;
}

}  // namespace Zorvic
