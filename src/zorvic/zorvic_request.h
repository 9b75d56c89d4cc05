// ZorvicRequest: one queued event on its way to the collector: the event code, the prepared
// parameters, the framed and encrypted body, and the uploader that sends it. The upload
// scheduler stores it, posts it to an upload thread for each attempt (RunRequest), and decides
// on retries from what the attempt reports back through its hooks.
//
// One attempt of the TCP uploader: one connection to the collector, the body sent, the sending
// direction shut, the answer read until the collector closes. Every wait of an attempt has a
// deadline, the whole attempt too, and they shrink as soon as the scheduler begins to stop, so a
// peer that stalls or trickles cannot hold an upload thread or a stop.
//
// Thread-safety: a request is used by one thread at a time; the scheduler hands it between its
// own thread and the upload threads through its task lists, which order the accesses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "zorvic/zorvic_config.h"

namespace Zorvic {

using Params = std::map<std::string, std::string>;

class ZorvicUploader {
 public:
  virtual ~ZorvicUploader() = default;
  // Sends `request` to host:port and collects the answer into `response`; true when the whole
  // request went out and the peer closed after its answer. `scheduler_running` chooses the
  // time-outs and is watched during the attempt.
  virtual bool Upload(const std::string& host, int32_t port, const std::string& request,
                      std::string* response, const std::atomic<bool>& scheduler_running) = 0;
};

class TcpUploader : public ZorvicUploader {
 public:
  struct Limits {
    int64_t connect_ms;  // name lookup and connection
    int64_t receive_ms;  // each wait for the answer's next bytes, and for sending
    int64_t attempt_ms;  // the whole attempt
  };
  static constexpr Limits kRunning = {3000, 3000, 10000};
  static constexpr Limits kStopping = {500, 500, 1500};
  // Answers longer than this are not an answer of the collector: the attempt fails.
  static constexpr size_t kMaxResponseBytes = 64 * 1024;

  bool Upload(const std::string& host, int32_t port, const std::string& request,
              std::string* response, const std::atomic<bool>& scheduler_running) override;
};

// The uploader of uploader types other than 1: every attempt fails at once, without traffic.
class HttpUploader : public ZorvicUploader {
 public:
  bool Upload(const std::string&, int32_t, const std::string&, std::string*,
              const std::atomic<bool>&) override {
    return false;
  }
};

// A new uploader for the configured type (1: TCP).
std::shared_ptr<ZorvicUploader> MakeUploader(int32_t uploader_type);

// Where uploads go: machine.json's collector host (which may carry ":port") and port.
void CollectorEndpoint(std::string* host, int32_t* port);

class ZorvicRequest : public std::enable_shared_from_this<ZorvicRequest> {
 public:
  // A request for the event, its uploader chosen by the active configuration unless one is
  // given, its body built (up to three tries; empty when all failed).
  static std::shared_ptr<ZorvicRequest> Create(const std::string& event_code, const Params& params,
                                               std::shared_ptr<ZorvicUploader> uploader = nullptr);

  ZorvicRequest(const std::string& event_code, const Params& params,
                std::shared_ptr<ZorvicUploader> uploader);
  ZorvicRequest(const ZorvicRequest&) = delete;
  ZorvicRequest& operator=(const ZorvicRequest&) = delete;

  // Builds the body from event_code and params, up to three tries; clears it when all fail.
  void BuildBody();
  // One upload attempt, on an upload thread; reports through the hooks.
  void RunRequest(RequestHooks& hooks);
  // The verdict of an answer: true for an empty answer, one that cannot be unpacked, or a
  // result other than -1.
  bool CheckResponse(const std::string& response);

  int64_t id = 0;          // row in the request store; 0 until stored
  int64_t event_time = 0;  // milliseconds since 1970-01-01 UTC
  int32_t attempts = 0;    // upload attempts so far; stored and sent as report_count
  int32_t priority = 0;
  std::string event_code;
  std::string body;  // the framed, encrypted packet; empty when building failed
  Params params;
  std::shared_ptr<ZorvicUploader> uploader;
};

// Makes the requests the store loads; the scheduler's tests give uploaders of their own.
using RequestFactory = std::function<std::shared_ptr<ZorvicRequest>(const std::string& event_code,
                                                                    const Params& params)>;

}  // namespace Zorvic
