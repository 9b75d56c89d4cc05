/*
 * Receives from a shared-memory channel on its own thread and keeps the texts that parse as JSON.
 * The constructor blocks until that thread has connected. From then on the thread appends packets
 * and stamps their arrival under one mutex, which the reading methods take to copy, poll or wait
 * on the same state.
 */
#include "ipc_peer/channel_listener.h"

#include <cstring>

#include "ipc/shm/shm_channel.h"

namespace testing_support {

ChannelListener::ChannelListener(const std::string& channel, bool global) {
  std::unique_lock<std::mutex> lock(mutex_);
  thread_ = std::thread([this, channel, global] { Receive(channel, global); });
  arrived_.wait(lock, [this] { return connected_; });
}

ChannelListener::~ChannelListener() {
  // The receive loop checks this flag between receives of up to 100 ms, so the join can take about
  // that long.
  stop_ = true;
  thread_.join();
}

void ChannelListener::Receive(const std::string& name, bool global) {
  ipc::shm::ShmChannel channel;
  channel.open(name, global);
  channel.connect(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    arrived_.notify_all();
  }
  while (!stop_) {
    ipc::shm::ShmBuffer buffer = ipc::shm::recv(&channel, 100);
    if (buffer.empty()) continue;
    const char* data = static_cast<const char*>(buffer.data());
    // strnlen stops at the first NUL but never runs past the buffer when there is none.
    const std::string text(data, strnlen(data, buffer.size()));
    nlohmann::json packet = nlohmann::json::parse(text, nullptr, false);
    if (packet.is_discarded()) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(std::move(packet));
    last_arrival_ = std::chrono::steady_clock::now();
    arrived_.notify_all();
  }
}

std::vector<nlohmann::json> ChannelListener::Packets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

// With `quiet` at 100 ms and the last packet 30 ms old, this returns after about 70 ms. Before any
// packet, quiet time counts from construction.
void ChannelListener::Settle(std::chrono::milliseconds quiet) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (now - last_arrival_ >= quiet || now >= give_up) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<nlohmann::json> ChannelListener::WaitFor(int32_t msg_id, size_t count,
                                                     std::chrono::milliseconds timeout) {
  std::vector<nlohmann::json> matching;
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] {
    // The predicate runs again on each wake-up, so old matches must go or they would be counted
    // twice.
    matching.clear();
    for (const auto& p : packets_) {
      if (p.value("msg_id", 0) == msg_id) matching.push_back(p);
    }
    return matching.size() >= count;
  });
  return matching;
}

}  // namespace testing_support
