/*
 * Receives telemetry requests over TCP, stores their events and answers in a way that can be set,
 * including answers that are wrong or late. Start opens the key, the store and the listening
 * socket and then runs AcceptLoop on its own thread, which gives each accepted connection a thread
 * in Serve for one frame. The mutex guards the lists of connections and pairs with the condition
 * that wakes WaitForEvents. Stop raises a flag that the waiting loops look at in short slices,
 * then joins the threads.
 */
#include "collector/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFrameTimeout = std::chrono::seconds(10);
constexpr auto kTrickleStep = std::chrono::milliseconds(200);
constexpr int kPollSliceMs = 100;
constexpr auto kLongestStall = std::chrono::seconds(30);
constexpr size_t kMostConnections = 256;

// Reads exactly `size` bytes before the deadline; false on end of stream, error or time-out.
bool ReadExactly(int fd, char* out, size_t size, Clock::time_point deadline,
                 const std::atomic<bool>& stopping) {
  size_t got = 0;
  while (got < size) {
    // Checked on every pass, so a sender that gives one byte at a time cannot stretch the
    // deadline.
    if (stopping.load() || Clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollSliceMs);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    const ssize_t r = ::recv(fd, out + got, size - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A send may take only part of the bytes, so it repeats until all are gone. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE, which by default would end the process.
bool WriteAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ParamOf(const DecodedEvent& event, const char* name) {
  for (const auto& [key, value] : event.params) {
    if (key == name) return value;
  }
  return {};
}

std::string Describe(const DecodedEvent& event) {
  return event.event_code + " log_id=" + ParamOf(event, "log_id") +
         " report_count=" + ParamOf(event, "report_count") + " seq=" + ParamOf(event, "seq") +
         " (" + std::to_string(event.params.size()) + " params)";
}

}  // namespace

// For an unknown name it returns false with *answer untouched, though *verdict is already 0.
// "refuse" is the normal answer with verdict -1, the pair for which Serve stores nothing.
bool ParseAnswer(const std::string& name, Answer* answer, int32_t* verdict) {
  *verdict = 0;
  if (name == "verdict") {
    *answer = Answer::kVerdict;
  } else if (name == "refuse") {
    *answer = Answer::kVerdict;
    *verdict = -1;
  } else if (name == "garbage") {
    *answer = Answer::kGarbage;
  } else if (name == "stall") {
    *answer = Answer::kStall;
  } else if (name == "trickle") {
    *answer = Answer::kTrickle;
  } else if (name == "close") {
    *answer = Answer::kClose;
  } else {
    return false;
  }
  return true;
}

// On failure returns null with the reason in *error. The key and the store come before the socket,
// so their failures leave no descriptor to close.
std::unique_ptr<Collector> Collector::Start(Options options, std::string* error) {
  auto key = PrivateKey::FromFile(options.private_key_file, error);
  if (!key) return nullptr;
  auto store = EventStore::Open(options.store_path, error);
  if (!store) return nullptr;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.bind.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    *error = "not an IPv4 address: " + options.bind;
    return nullptr;
  }
  // The error text is built before close, which may change errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    *error = std::string("cannot listen on ") + options.bind + ":" + std::to_string(options.port) +
             ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // With port 0 the system picks the port, so the real one is read back.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::unique_ptr<Collector> collector(new Collector(
      std::move(options), std::move(key), std::move(store), fd, ntohs(address.sin_port)));
  collector->accept_thread_ = std::thread(&Collector::AcceptLoop, collector.get());
  return collector;
}

// answer_ and verdict_ are read from the member, since the parameter has been moved from; options_
// must therefore stay declared before them.
Collector::Collector(Options options, std::unique_ptr<PrivateKey> key,
                     std::unique_ptr<EventStore> store, int listener, uint16_t port)
    : options_(std::move(options)),
      key_(std::move(key)),
      store_(std::move(store)),
      listener_(listener),
      port_(port),
      answer_(options_.answer),
      verdict_(options_.verdict) {}

Collector::~Collector() { Stop(); }

// The verdict goes first: Serve loads the answer and then the verdict, so a thread that sees the
// new answer has the new verdict too.
void Collector::SetAnswer(Answer answer, int32_t verdict) {
  verdict_.store(verdict);
  answer_.store(answer);
}

bool Collector::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return stored_.wait_for(lock, timeout, [&] { return store_->Count() >= count; });
}

void Collector::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Only the first call does the work. The accept thread is joined first so that no connection is
// added later; the sockets are then shut down to wake threads waiting on them. The joins come
// after the lock is released, since Serve needs it to finish.
void Collector::Stop() {
  if (stopping_.exchange(true)) return;
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listener_);
  std::list<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_connections_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.thread.join();
}

void Collector::Reap() {
  std::list<Connection> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), connections_, it);
      it = next;
    }
  }
  for (auto& connection : ended) connection.thread.join();
}

void Collector::AcceptLoop() {
  while (!stopping_.load()) {
    Reap();
    pollfd p{listener_, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollSliceMs);
    if (n <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    const std::string peer = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    if (open_connections_.size() >= kMostConnections) {
      Log("refused a connection from " + peer + ": " + std::to_string(kMostConnections) +
          " are open");
      ::close(fd);
      continue;
    }
    // Listed before its thread starts, so Serve finds the descriptor when it erases it.
    open_connections_.push_back(fd);
    connections_.push_back({std::thread([this, fd, peer, done] {
                              Serve(fd, peer);
                              done->store(true);
                            }),
                            done});
  }
}

void Collector::Serve(int fd, std::string peer) {
  const auto deadline = Clock::now() + kFrameTimeout;
  std::string frame(2, '\0');
  std::string reason;
  std::optional<DecodedRequest> request;
  if (!ReadExactly(fd, frame.data(), 2, deadline, stopping_)) {
    reason = "no frame length before the connection ended";
  } else {
    // Two bytes, high first, that count themselves: 01 2C is 300, so 298 follow. The inner casts
    // keep a byte of 80 or more from turning negative.
    const size_t total =
        (static_cast<size_t>(static_cast<uint8_t>(frame[0])) << 8) | static_cast<uint8_t>(frame[1]);
    // Also keeps total - 2 from wrapping around at 0 or 1.
    if (total < 4) {
      reason = "frame length below 4";
    } else {
      frame.resize(total);
      if (!ReadExactly(fd, frame.data() + 2, total - 2, deadline, stopping_)) {
        reason = "frame shorter than its length";
      } else {
        request = DecodeRequestFrame(frame, *key_, &reason);
      }
    }
  }

  if (!request) {
    ++malformed_;
    Log("refused malformed frame from " + peer + ": " + reason);
  } else {
    ++frames_;
    // Loaded once, so a SetAnswer meanwhile does not change the treatment of this request halfway.
    const Answer answer = answer_.load();
    const int32_t verdict = verdict_.load();
    for (const auto& event : request->events) {
      // Only a refusal skips the store. With the other answers the events are kept although the
      // client may see no valid reply.
      if (answer == Answer::kVerdict && verdict == -1) {
        Log("refused " + Describe(event));
        continue;
      }
      std::string error;
      if (store_->Add(*request, event, &error)) {
        Log("event " + Describe(event));
      } else if (error.empty()) {
        Log("repeat " + Describe(event) + ": already stored, delivery counted");
      } else {
        Log("cannot store " + Describe(event) + ": " + error);
      }
    }
    {
      // WaitForEvents tests the count under this lock; taking it here keeps the wake-up from
      // falling between its test and its sleep.
      std::lock_guard lock(mutex_);
      stored_.notify_all();
    }
    switch (answer) {
      case Answer::kVerdict:
        WriteAll(fd, BuildReplyFrame(request->session_key, verdict));
        break;
      case Answer::kGarbage:
        WriteAll(fd, "this is not a reply\r\n");
        break;
      case Answer::kStall: {
        // The client's half-close looks like its end of stream: hold on regardless, until the
        // collector stops or the stall has lasted long enough for any client to give up.
        const auto until = Clock::now() + kLongestStall;
        while (!stopping_.load() && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
        }
        break;
      }
      case Answer::kTrickle: {
        const std::string reply = BuildReplyFrame(request->session_key, verdict);
        // After the reply come blanks, one every 200 ms, until a send fails or the collector
        // stops.
        for (size_t i = 0; !stopping_.load(); ++i) {
          const char byte = i < reply.size() ? reply[i] : ' ';
          if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(kTrickleStep);
        }
        break;
      }
      case Answer::kClose:
        break;
    }
  }
  // Erased before the close and under the lock: once closed, the number can be reused, and Stop
  // would then shut down the wrong connection.
  std::lock_guard lock(mutex_);
  open_connections_.erase(std::find(open_connections_.begin(), open_connections_.end(), fd));
  ::close(fd);
}

}  // namespace collector
