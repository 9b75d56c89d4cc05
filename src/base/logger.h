// The program log: one plain-text file per user (tolvane_install.log in Quorvel\Tolvane under the
// user's temporary folder), appended to by every run and never rotated. Any thread formats its
// line under the logger's lock and queues it; one writer thread appends the queued lines to the
// file and flushes each at once, so the file is complete up to its last line if the process dies.
// Lines logged before Open or after Close are dropped.
//
// Texts given as arguments come from outside (configuration, command line, server answers,
// paths), so their control characters are written escaped ("\n", "\x1b", "\u0085") and can
// neither split a line nor forge one; line breaks in the format itself are kept.
//
// Use the TLOG macro: TLOG("install version: {}", version). Thread-safe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <ios>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/system.h"

namespace base {

struct SourceLocation {
  uint32_t line = 0;
  uint32_t column = 0;
  const char* file = "";
  const char* function = "";  // the bare function name; the only part that reaches the file
};

// "[mm-dd HH:MM:SS.mmm] " in local time.
std::string FormatLogTimestamp();

// `text` with every control character (C0, DEL, C1, and the Unicode line and paragraph
// separators) written as an escape; other bytes, backslashes included, are kept as they are.
std::string EscapeControlCharacters(std::string_view text);

// A log argument as it is formatted: texts escaped, anything else unchanged.
template <typename T>
decltype(auto) LogArgument(T&& arg) {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<Plain>) {
    return EscapeControlCharacters(std::string_view(arg));
  } else if constexpr (std::is_same_v<Plain, std::string> ||
                       std::is_same_v<Plain, std::string_view>) {
    return EscapeControlCharacters(arg);
  } else if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
    const char* text = arg;
    return EscapeControlCharacters(text ? std::string_view(text) : std::string_view("(null)"));
  } else {
    return std::forward<T>(arg);
  }
}

class Logger {
 public:
  static Logger& Instance();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Opens <temp>\Quorvel\Tolvane\<name>.log with `mode` plus output and binary, starts the writer
  // and queues the banner. Runs once per process; later calls do nothing. A file that cannot be
  // opened is not reported: lines are then formatted and dropped.
  void Open(const std::string& name, std::ios::openmode mode);

  // Queues the footer, stops the writer after it has written every queued line, closes the file.
  void Close();

  template <typename... Args>
  void Write(fmt::format_string<Args...> format, const SourceLocation& location, uint32_t thread_id,
             Args&&... args) {
    if (!running_.load()) return;
    std::lock_guard lock(mutex_);
    auto arguments = std::make_tuple(LogArgument(std::forward<Args>(args))...);
    std::string message = std::apply(
        [&format](auto&... a) {
          return fmt::vformat(fmt::string_view(format), fmt::make_format_args(a...));
        },
        arguments);
    PushLocked(fmt::format("{}[{}.{}][{}]: {}", FormatLogTimestamp(), thread_id, process_id_,
                           location.function, message));
  }

  // Queues an already finished entry (the banner and the footer).
  void Enqueue(const std::string& text);

  // The native path of the log file; empty before Open.
  std::string native_path() const { return native_path_; }
  // The Windows-form path of the log file; empty before Open.
  const std::wstring& path() const { return path_; }

 private:
  Logger() = default;
  void PushLocked(std::string line);
  void WriterLoop();

  std::wstring path_;
  std::string native_path_;
  std::FILE* file_ =
      nullptr;  // opened close-on-exec, so programs the installer starts never inherit it
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread writer_;
  std::once_flag once_;
  std::deque<std::string> queue_;
  const int32_t process_id_ = platform::CurrentProcessId();
};

#define TLOG(format, ...)                                                                   \
  ::base::Logger::Instance().Write(format,                                                  \
                                   ::base::SourceLocation{__LINE__, 0, __FILE__, __func__}, \
                                   ::platform::CurrentThreadId() __VA_OPT__(, ) __VA_ARGS__)

}  // namespace base
