// Listens on a client type's channel in this process, as the product's other programs would (the
// SDK process on "PcwmxSdk", the store on "AppStore"), and keeps every packet that arrives. For
// tests and tools that check what a process sends.
//
// Thread-safe: a thread of its own receives; the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ChannelListener {
 public:
  // Connects a receiver on `channel` ("Global" namespace unless `global` is false) before it
  // returns, so nothing sent afterwards is missed.
  explicit ChannelListener(const std::string& channel, bool global = true);
  ~ChannelListener();
  ChannelListener(const ChannelListener&) = delete;
  ChannelListener& operator=(const ChannelListener&) = delete;

  // Every packet so far, in the order of arrival (texts that are not JSON are left out).
  std::vector<nlohmann::json> Packets() const;
  // Waits until nothing has arrived for `quiet` (at most two seconds), so that what was sent
  // before the call has come in.
  void Settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) const;
  // Waits until at least `count` packets with `msg_id` arrived (or the time-out passed); those
  // packets.
  std::vector<nlohmann::json> WaitFor(int32_t msg_id, size_t count,
                                      std::chrono::milliseconds timeout);

 private:
  void Receive(const std::string& channel, bool global);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<nlohmann::json> packets_;
  std::chrono::steady_clock::time_point last_arrival_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace testing_support
