#include "base/logger.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include "platform/fault_report.h"
#include "platform/native_files.h"
#include "platform/paths.h"
#include "platform/text_codec.h"

namespace base {

namespace {

constexpr const char* kRule = "=================================================================";

// Faults of the machine that the layer meets (a damaged registry store) are named in the log once.
void ReportMachineFault(const std::string& text) { TLOG("{}", text); }

}  // namespace

std::string FormatLogTimestamp() {
  // One reading of the clock in 100-nanosecond units gives both the seconds and the milliseconds.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() /
                     100;
  const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
  const int millis = static_cast<int>((ticks / 10000) % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}.{:03}] ", text, millis);
}

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // A C1 control such as U+0085, the next-line character.
      out += "\\u00";
      out.push_back(kDigits[next(1) >> 4]);
      out.push_back(kDigits[next(1) & 15]);
      ++i;
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::~Logger() {
  // The program closes the log at shut-down; a writer still running here is stopped rather than
  // left to touch a destroyed logger.
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    cv_.notify_one();
    writer_.join();
  }
}

void Logger::Open(const std::string& name, std::ios::openmode mode) {
  std::call_once(once_, [&] {
    const std::wstring folder =
        platform::GetKnownFolder(platform::KnownFolder::kTemp) + L"Quorvel\\Tolvane";
    const auto native_folder = platform::ToNative(folder);
    std::error_code ec;
    if (native_folder) {
      if (std::filesystem::exists(*native_folder, ec) &&
          !std::filesystem::is_directory(*native_folder, ec)) {
        std::filesystem::remove(*native_folder, ec);
      }
      if (!std::filesystem::exists(*native_folder, ec)) {
        platform::CreateOwnerOnlyFolders(*native_folder);
      }
    }
    path_ = folder + L"\\" + platform::Utf8ToWideText(name) + L".log";
    if (native_folder) {
      native_path_ = (*native_folder / (name + ".log")).string();
      // Binary, so no line end is ever translated; append mode writes every entry at the end.
      // Owner-only (the log holds paths, configuration and hosts), never through a link.
      file_ = platform::OpenStreamForWrite(native_path_, (mode & std::ios::app) != 0);
    }
    running_.exchange(true);
    writer_ = std::thread(&Logger::WriterLoop, this);
    Enqueue(fmt::format("\n\n{}\n{} log start", kRule, FormatLogTimestamp()));
    platform::SetFaultReporter(&ReportMachineFault);
  });
}

void Logger::Close() {
  platform::SetFaultReporter(nullptr);
  if (file_) Enqueue(fmt::format("{} log end\n{}", FormatLogTimestamp(), kRule));
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  cv_.notify_one();
  if (writer_.joinable()) writer_.join();
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void Logger::Enqueue(const std::string& text) {
  if (!running_.load()) return;
  std::lock_guard lock(mutex_);
  PushLocked(text);
}

void Logger::PushLocked(std::string line) {
  queue_.push_back(std::move(line));
  cv_.notify_one();
}

void Logger::WriterLoop() {
  for (;;) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !queue_.empty() || !running_.load(); });
    while (!queue_.empty()) {
      if (file_) {
        const std::string& entry = queue_.front();
        std::fwrite(entry.data(), 1, entry.size(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
      }
      queue_.pop_front();
    }
    if (!running_.load()) return;
  }
}

}  // namespace base
