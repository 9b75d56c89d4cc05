// The telemetry client's configuration record, the process-wide active configuration, the
// request priority, and the hooks through which one upload attempt reports back to the upload
// scheduler.
//
// Thread-safe: ActiveConfig may be read from any thread; SetActiveConfig publishes a whole new
// record at once (InitSDK calls it at start-up), so a reader sees the old record or the new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Zorvic {

// The application key that replaces the configured one in debug mode.
inline constexpr const char* kDebugAppKey = "TRACEPROBE030507";

struct ZorvicConfig {
  std::string app_key;  // names the packets, the counter files, the request store and its mutex
  int32_t uploader_type = 1;  // 1: TCP; any other value: an uploader that always fails
  std::string reserved_str1;  // copied, never read
  std::string reserved_str2;
  std::string reserved_str3;
  bool enable_debug = false;  // debug key and the client's own log
  std::string db_path;        // folder of the request store; empty: roaming data\Quorvel\zorvic
  bool enable_storage = true;
  int32_t stop_timeout_ms = 1000;  // how long stopping waits for the queue to drain
};

// Stored with each request; higher values upload first. The installer always passes
// kPriorityNormal.
enum RequestPriority : int32_t {
  kPriorityNormal = 0,
  kPriorityHigh = 1,
};

// The configuration in force: the defaults until SetActiveConfig. The reference stays valid for
// the life of the process.
const ZorvicConfig& ActiveConfig();
void SetActiveConfig(const ZorvicConfig& config);

class ZorvicRequest;

// What an upload attempt tells the scheduler that posted it. Both calls queue work for the
// scheduler's thread and return at once.
class RequestHooks {
 public:
  virtual ~RequestHooks() = default;
  virtual void OnRequestSucceed(std::shared_ptr<ZorvicRequest> request) = 0;
  virtual void OnRequestFailed(std::shared_ptr<ZorvicRequest> request) = 0;
  // True from the scheduler's start until a stop begins; attempts shorten their time-outs
  // when it turns false, also in the middle of an attempt.
  virtual const std::atomic<bool>& is_running() const = 0;
};

}  // namespace Zorvic
