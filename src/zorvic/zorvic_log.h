// The telemetry client's own log, apart from the program log: zorvic_report.log beside the
// executable, written only in the client's debug mode. A log statement only queues an entry;
// one writer thread turns entries into lines, appends them, and keeps the file below about
// 8 MiB by renaming it to "<name>.bak".
//
// Use ZLOG: ZLOG(Zorvic::kLogError, "RequestStorage::Init") << "db init error:" << text;
// While the log is disabled a statement costs one check and formats nothing, and the logger is
// never created.
//
// Thread-safe: any thread may log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Zorvic {

enum LogLevel : int32_t {
  kLogTrace = 0,  // printed as "Info"
  kLogInfo = 1,
  kLogWarn = 2,
  kLogError = 3,
};

// Set by InitSDK when debug mode is off; never cleared.
void DisableLog();
// True while neither the disabled switch nor the process's exit has stopped the log.
bool LogEnabled();

struct LocalTimeStamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  static LocalTimeStamp Now();
};

struct LogEntry {
  int32_t level = kLogInfo;
  std::string source_file;  // cut to 259 characters
  std::string function;     // cut to 259 characters
  int32_t line = 0;
  int32_t thread_id = 0;
  std::string message;  // UTF-8
  LocalTimeStamp time;
};

// One line of the file, with its line feed:
// "2024-01-31 12:00:00:123 [tid=7][Info][file.cpp:Function@:42] message\n".
std::string FormatLogLine(const LogEntry& entry);
// "2024-01-31 12:00:00:123 End...\n".
std::string FormatClosingLine(const LocalTimeStamp& time);

class Logger {
 public:
  // The process's logger on zorvic_report.log beside the executable, started on first use;
  // the process's exit stops it. Null when the log is disabled (nothing is created then).
  static Logger* Instance();

  // A logger on `path`, started by Start; tests use their own.
  explicit Logger(std::filesystem::path path);
  // Stops the writer and waits for it to end. The process's logger is never destroyed.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts the writer and queues the first entry "Start...". Throws std::system_error when the
  // thread cannot be started.
  void Start();
  // Queues one entry; dropped once the logger is stopped.
  void Write(int32_t level, std::string_view source_file, std::string_view function, int32_t line,
             int32_t thread_id, std::string message);
  // Sets the stopped switch and wakes the writer, which writes what it holds, the closing line
  // and closes the file; waits up to `wait` for that.
  void Stop(std::chrono::milliseconds wait);
  // Stop, then lets go of the writer thread; the process's exit does this.
  void Finish(std::chrono::milliseconds wait);

  // Replaces "<path>.bak" by the file; failures are ignored.
  static void Rotate(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  // Files above this size are moved to the backup name after a written batch.
  static constexpr int64_t kRotateBytes = 8 * 1024 * 1024;

 private:
  void Run();

  const std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<LogEntry> queue_;
  std::atomic<bool> stopped_{false};
  bool started_ = false;
  bool ended_flag_ = false;
  std::thread writer_;
};

// Registers a step that the process's exit runs before the log writes its closing line (the
// upload scheduler's stop, so that its last lines are kept). Only the first step counts.
void SetExitStep(void (*step)());

// What one statement builds; its destructor queues the entry.
class LogStream {
 public:
  LogStream(int32_t level, const char* source_file, const char* function, int32_t line);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  LogStream& operator<<(std::string_view text);
  LogStream& operator<<(const char* text) { return *this << std::string_view(text ? text : ""); }
  LogStream& operator<<(const std::string& text) { return *this << std::string_view(text); }
  LogStream& operator<<(bool value) = delete;  // say "true" or "false" explicitly
  LogStream& operator<<(int64_t value);
  LogStream& operator<<(uint64_t value);
  LogStream& operator<<(int32_t value) { return *this << static_cast<int64_t>(value); }
  LogStream& operator<<(uint32_t value) { return *this << static_cast<uint64_t>(value); }

 private:
  int32_t level_;
  const char* source_file_;
  const char* function_;
  int32_t line_;
  std::string message_;
};

}  // namespace Zorvic

// The statement is skipped whole, arguments included, while the log is disabled.
#define ZLOG(level, function)    \
  if (!::Zorvic::LogEnabled()) { \
  } else                         \
    ::Zorvic::LogStream((level), __FILE__, (function), __LINE__)
