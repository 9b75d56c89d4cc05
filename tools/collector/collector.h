// The telemetry collector: a TCP server that takes one request frame per connection, unwraps its
// session key with the collector's private key, decrypts, decompresses and decodes each event,
// stores it (EventStore) and answers with a verdict under the same key, then closes. It can also
// refuse, answer garbage, stall, trickle or close without answering, to show how the client
// retries. A malformed frame gets a log line and no answer; the server keeps serving.
//
// Thread-safe: every member may be called from any thread. Each connection runs on a thread of
// its own; Stop closes them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/event_store.h"
#include "collector/request_codec.h"

namespace collector {

enum class Answer {
  kVerdict,  // the reply frame with the verdict (0 accepts, -1 refuses), then close
  kGarbage,  // bytes that are no reply, then close; the client takes them as accepted
  kStall,    // no answer, the connection held open (up to 30 s) after the client gives up
  kTrickle,  // the reply one byte every 200 ms, then blanks, never closing
  kClose,    // close at once without answering; the client takes it as accepted
};

// "verdict", "refuse", "garbage", "stall", "trickle", "close"; false for other names.
bool ParseAnswer(const std::string& name, Answer* answer, int32_t* verdict);

struct Options {
  std::string bind = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string private_key_file;
  std::string store_path;  // empty: memory only
  Answer answer = Answer::kVerdict;
  int32_t verdict = 0;
  std::function<void(const std::string&)> log;  // one call per line; default: none
};

class Collector {
 public:
  // Listens and serves; null with the reason when the key, the store or the port fail.
  static std::unique_ptr<Collector> Start(Options options, std::string* error);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  uint16_t port() const { return port_; }
  // Changes how the next connections are answered.
  void SetAnswer(Answer answer, int32_t verdict = 0);
  // Stored events, in order of first arrival.
  std::vector<StoredEvent> Events() const { return store_->Events(); }
  // Waits until at least `count` distinct events are stored; false at the time-out.
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;
  // Frames that decoded, repeats included.
  int64_t frames() const { return frames_.load(); }
  // Frames refused as malformed.
  int64_t malformed() const { return malformed_.load(); }
  // Stops listening and closes every connection.
  void Stop();

 private:
  Collector(Options options, std::unique_ptr<PrivateKey> key, std::unique_ptr<EventStore> store,
            int listener, uint16_t port);
  void AcceptLoop();
  void Serve(int fd, std::string peer);
  // Joins the connection threads that have ended.
  void Reap();
  void Log(const std::string& line) const;

  const Options options_;
  std::unique_ptr<PrivateKey> key_;
  std::unique_ptr<EventStore> store_;
  const int listener_;
  const uint16_t port_;
  std::atomic<Answer> answer_;
  std::atomic<int32_t> verdict_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> malformed_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable stored_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<int> open_connections_;
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

}  // namespace collector
