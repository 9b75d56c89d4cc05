// Helpers of the telemetry client's tests: a clock that runs faster than time, an uploader that
// follows a script, and a look into a request store.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/request_codec.h"
#include "zorvic/scheduler_clock.h"
#include "zorvic/zorvic_request.h"

namespace zorvic_test {

// Time moves only when the scheduler pauses: a pause of n ms moves both clocks n ms on and
// lasts about a millisecond of real time.
class FastClock : public Zorvic::SchedulerClock {
 public:
  int64_t SteadyMs() override { return now_ms_.load(); }
  int64_t UnixSeconds() override { return unix_base_ + now_ms_.load() / 1000; }
  void Pause(int64_t ms, const std::function<bool()>& wake) override {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(ms);
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(1), wake);
    if (!frozen_.load()) now_ms_.fetch_add(ms);
  }
  // While frozen, pauses do not move time on.
  void Freeze(bool frozen) { frozen_.store(frozen); }
  void Notify() override {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }
  void Advance(int64_t ms) { now_ms_.fetch_add(ms); }
  std::vector<int64_t> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::atomic<int64_t> now_ms_{0};
  std::atomic<bool> frozen_{false};
  const int64_t unix_base_ = 1'700'000'000;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> pauses_;
};

// One upload the scripted uploader saw: the event as the collector would read it.
struct Upload {
  std::string event_code;
  std::string log_id;
  std::string report_count;
  int64_t at_ms = 0;  // the fast clock's time
};

// Decodes each body with the collector's key and answers as the script says (true: taken).
class Script {
 public:
  using Rule = std::function<bool(const Upload&)>;
  explicit Script(
      FastClock* clock, Rule rule = [](const Upload&) { return true; })
      : clock_(clock), rule_(std::move(rule)) {
    std::string error;
    key_ = collector::PrivateKey::FromFile(TOLVANE_COLLECTOR_KEY_FILE, &error);
  }
  void SetRule(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  // Holds every upload until Release.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }

  bool Run(const std::string& body) {
    const int64_t at_ms = clock_ ? clock_->SteadyMs() : 0;
    std::string error;
    const auto request = collector::DecodeRequestFrame(body, *key_, &error);
    Upload upload;
    if (request) {
      upload.event_code = request->events[0].event_code;
      for (const auto& [k, v] : request->events[0].params) {
        if (k == "log_id") upload.log_id = v;
        if (k == "report_count") upload.report_count = v;
      }
    }
    upload.at_ms = at_ms;
    std::unique_lock lock(mutex_);
    uploads_.push_back(upload);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    return rule_(upload);
  }

  std::vector<Upload> uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  // Waits (real time) until `count` uploads were seen; false after 20 seconds.
  bool WaitForUploads(size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return uploads_.size() >= count; });
  }

 private:
  FastClock* clock_;
  std::unique_ptr<collector::PrivateKey> key_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Rule rule_;
  bool held_ = false;
  std::vector<Upload> uploads_;
};

class ScriptedUploader : public Zorvic::ZorvicUploader {
 public:
  explicit ScriptedUploader(Script* script) : script_(script) {}
  bool Upload(const std::string&, int32_t, const std::string& request, std::string*,
              const std::atomic<bool>&) override {
    return script_->Run(request);  // an empty answer: taken when the upload went out
  }

 private:
  Script* script_;
};

inline Zorvic::RequestFactory ScriptedFactory(Script* script) {
  return [script](const std::string& code, const Zorvic::Params& params) {
    return Zorvic::ZorvicRequest::Create(code, params, std::make_shared<ScriptedUploader>(script));
  };
}

// A row of the store, read straight from its file.
struct Row {
  int64_t id;
  std::string event_code;
  int priority;
  int report_count;
  int64_t last_failed;
  int running;
  std::string content;
};

inline std::vector<Row> Rows(const std::string& native_path) {
  std::vector<Row> rows;
  SQLite::Database db(native_path, SQLite::OPEN_READONLY, 5000);
  SQLite::Statement select(db,
                           "SELECT id, event_code, priority, report_count, last_upload_failed_time,"
                           " running, event_content FROM zorvic_events ORDER BY id");
  while (select.executeStep()) {
    rows.push_back({select.getColumn(0).getInt64(), select.getColumn(1).getString(),
                    select.getColumn(2).getInt(), select.getColumn(3).getInt(),
                    select.getColumn(4).getInt64(), select.getColumn(5).getInt(),
                    select.getColumn(6).getString()});
  }
  return rows;
}

inline void Execute(const std::string& native_path, const std::string& sql) {
  SQLite::Database db(native_path, SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  db.exec(sql);
}

}  // namespace zorvic_test
