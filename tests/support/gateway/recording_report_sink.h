// A report sink that keeps every event, for tests that check what the program reports.
// Install it with Install(); the destructor puts the previous sink back.
//
// Thread-safe: events may arrive from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/report_sink.h"

namespace testing_support {

struct RecordedEvent {
  std::string code;
  base::ReportParams params;
};

class RecordingReportSink : public base::ReportSink {
 public:
  void Report(const std::string& code, const base::ReportParams& params) override {
    std::lock_guard lock(mu_);
    events_.push_back({code, params});
  }

  std::vector<RecordedEvent> Events(const std::string& code) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

// Installs a recording sink for the scope of a test.
class ScopedRecordingSink {
 public:
  ScopedRecordingSink()
      : sink_(std::make_shared<RecordingReportSink>()), previous_(base::SetReportSink(sink_)) {}
  ~ScopedRecordingSink() { base::SetReportSink(previous_); }
  ScopedRecordingSink(const ScopedRecordingSink&) = delete;
  ScopedRecordingSink& operator=(const ScopedRecordingSink&) = delete;

  std::vector<RecordedEvent> Events(const std::string& code) const { return sink_->Events(code); }

 private:
  std::shared_ptr<RecordingReportSink> sink_;
  std::shared_ptr<base::ReportSink> previous_;
};

}  // namespace testing_support
