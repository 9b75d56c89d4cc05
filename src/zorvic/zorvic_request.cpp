/*
 * Carries one event to the collector over TCP and turns the outcome into a call on the scheduler's
 * hooks. Constructing a request also builds its body; RunRequest then finds the endpoint, has the
 * uploader send the body and collect the answer, and lets CheckResponse judge it. The TCP upload
 * goes through lookup, connection, sending and receiving in that order. Their waits run through
 * Waiting, which cuts them into slices under the deadlines of one AttemptClock, so a stop is
 * noticed in the middle of a wait.
 */
#include "zorvic/zorvic_request.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "platform/machine.h"
#include "platform/tcp_socket.h"
#include "zorvic/envelope.h"
#include "zorvic/zorvic_utils.h"

namespace Zorvic {
namespace {

using Clock = platform::SocketClock;
using Ms = std::chrono::milliseconds;

constexpr int kSocketBufferBytes = 65536;
constexpr size_t kReceiveChunk = 512;
constexpr auto kWatchSlice = Ms(100);  // how soon a wait notices that a stop has begun

// The deadlines of one attempt: the running limits until the scheduler begins to stop, then
// the stopping limits counted from the moment the attempt noticed.
class AttemptClock {
 public:
  explicit AttemptClock(const std::atomic<bool>& running)
      : running_(running), start_(Clock::now()) {
    // An attempt that begins during a stop has the stopping limits from its first moment.
    if (!running_.load()) stop_seen_ = start_;
  }

  // The deadline of a phase (one connect, one wait for bytes) that began at `phase_start`.
  Clock::time_point Deadline(Clock::time_point phase_start, bool connect) {
    // Kept from the first notice on; setting it again would push the stopping deadlines back with
    // every slice.
    if (!stop_seen_ && !running_.load()) stop_seen_ = Clock::now();
    const auto& run = TcpUploader::kRunning;
    const auto& stop = TcpUploader::kStopping;
    // A receive that begins 8000 ms into the attempt may last until 10000, not 11000, as the whole
    // attempt's limit is nearer. If a stop is noticed at 8500, the deadline moves to 9000.
    auto deadline = std::min(phase_start + Ms(connect ? run.connect_ms : run.receive_ms),
                             start_ + Ms(run.attempt_ms));
    if (stop_seen_) {
      deadline = std::min({deadline, *stop_seen_ + Ms(connect ? stop.connect_ms : stop.receive_ms),
                           *stop_seen_ + Ms(stop.attempt_ms)});
    }
    return deadline;
  }

  // The end of the next slice of a wait: soon enough to notice a stop.
  static Clock::time_point Slice(Clock::time_point deadline) {
    return std::min(deadline, Clock::now() + kWatchSlice);
  }

 private:
  const std::atomic<bool>& running_;
  const Clock::time_point start_;
  std::optional<Clock::time_point> stop_seen_;
};

// Runs a wait in slices until it succeeds, fails for a reason other than time, or the phase's
// deadline passes.
template <typename Op>
auto Waiting(AttemptClock& clock, bool connect, int* error, Op op) {
  const auto phase_start = Clock::now();
  for (;;) {
    // Worked out anew for each slice, because a stop noticed meanwhile brings the deadline
    // forward.
    const auto deadline = clock.Deadline(phase_start, connect);
    auto result = op(AttemptClock::Slice(deadline));
    // A time-out before the deadline means only that the slice ran out, so op is called again and
    // must bear repeating. Its result must test false on failure.
    if (result || *error != platform::kWsaEtimedout || Clock::now() >= deadline) return result;
  }
}

// One connection of one Upload call.
class TcpConnection {
 public:
  explicit TcpConnection(AttemptClock& clock) : clock_(clock) {}

  bool Connect(uint32_t address, uint16_t port, int* error) {
    socket_ = platform::TcpSocket::Create(error);
    if (!socket_) return false;
    // Done before connecting, since TCP settles its window scaling during the handshake.
    if (!socket_->SetBufferSizes(kSocketBufferBytes, kSocketBufferBytes, error)) return false;
    connected_ = Waiting(clock_, true, error, [&](Clock::time_point until) {
      *error = 0;
      return socket_->Connect(address, port, until, error);
    });
    return connected_;
  }

  platform::TcpSocket* socket() { return socket_.get(); }

 private:
  AttemptClock& clock_;
  std::unique_ptr<platform::TcpSocket> socket_;
  bool connected_ = false;
};

// Waiting tests results as true or false, and a plain count of 0 would look like a failure. The
// optional keeps 0, the peer's close, apart from a negative error.
std::optional<int64_t> Signed(int64_t n) {
  return n >= 0 ? std::optional<int64_t>(n) : std::nullopt;
}

}  // namespace

bool TcpUploader::Upload(const std::string& host, int32_t port, const std::string& request,
                         std::string* response, const std::atomic<bool>& scheduler_running) {
  // One clock serves all phases, so their waits count against the same total.
  AttemptClock clock(scheduler_running);
  int error = 0;
  uint32_t address = 0;
  platform::HostLookup lookup(host);
  const bool resolved = Waiting(clock, true, &error, [&](Clock::time_point until) {
    // Cleared for each slice, so that a time-out left by the previous one is not taken for this
    // one's outcome.
    error = 0;
    return lookup.Wait(until, &address, &error);
  });
  // The range is tested before the cast to 16 bits, which would turn 65616 into port 80.
  if (!resolved || port <= 0 || port > 65535) return false;

  TcpConnection connection(clock);
  if (!connection.Connect(address, static_cast<uint16_t>(port), &error)) return false;
  platform::TcpSocket* socket = connection.socket();
  if (request.empty()) return false;

  // A send may take only part: if 65536 of 100000 bytes go out, the next call starts at offset
  // 65536 with 34464 left. Each call gets a new phase, still within the attempt's limit.
  for (size_t sent = 0; sent < request.size();) {
    const auto n = Waiting(clock, false, &error, [&](Clock::time_point until) {
      error = 0;
      return Signed(socket->Send(request.data() + sent, request.size() - sent, until, &error));
    });
    if (!n || *n <= 0) return false;
    sent += static_cast<size_t>(*n);
  }
  // Tells the peer that the request is complete while this side can still receive the answer.
  if (!socket->ShutdownSend(&error)) return false;

  char chunk[kReceiveChunk];
  for (;;) {
    const auto n = Waiting(clock, false, &error, [&](Clock::time_point until) {
      error = 0;
      return Signed(socket->Receive(chunk, sizeof chunk, until, &error));
    });
    if (!n) {
      std::printf("recv failed with error: %d\n", error);
      std::fflush(stdout);
      return false;
    }
    // The peer's close is the only successful end; a time-out fails the attempt even when part of
    // the answer has arrived.
    if (*n == 0) return true;
    // Tested before appending, so the limit is never passed: with 65500 bytes held, 36 more fit
    // and 37 fail.
    if (response->size() + static_cast<size_t>(*n) > kMaxResponseBytes) return false;
    response->append(chunk, static_cast<size_t>(*n));
  }
}

std::shared_ptr<ZorvicUploader> MakeUploader(int32_t uploader_type) {
  if (uploader_type == 1) return std::make_shared<TcpUploader>();
  return std::make_shared<HttpUploader>();
}

void CollectorEndpoint(std::string* host, int32_t* port) {
  const auto machine = platform::Machine();
  *host = machine->services.collector_host;
  *port = machine->services.collector_port;
  const size_t colon = host->rfind(':');
  // A host with no colon, or with nothing after it, stays as it is and keeps the separate port.
  if (colon == std::string::npos || colon + 1 == host->size()) return;
  int value = 0;
  const char* end = host->data() + host->size();
  const auto parsed = std::from_chars(host->data() + colon + 1, end, value);
  // The digits must reach the end of the text: "collector:9000" gives host "collector" and port
  // 9000, while "collector:90x" and "collector:70000" leave both values unchanged.
  if (parsed.ec == std::errc() && parsed.ptr == end && value > 0 && value <= 65535) {
    *port = value;
    host->resize(colon);
  }
}

std::shared_ptr<ZorvicRequest> ZorvicRequest::Create(const std::string& event_code,
                                                     const Params& params,
                                                     std::shared_ptr<ZorvicUploader> uploader) {
  return std::make_shared<ZorvicRequest>(event_code, params, std::move(uploader));
}

ZorvicRequest::ZorvicRequest(const std::string& event_code, const Params& params,
                             std::shared_ptr<ZorvicUploader> uploader)
    : event_code(event_code),
      params(params),
      uploader(uploader ? std::move(uploader) : MakeUploader(ActiveConfig().uploader_type)) {
  // Has to follow the initialisers, because it reads the members event_code and params.
  BuildBody();
}

void ZorvicRequest::BuildBody() {
  for (int i = 0; i < 3; ++i) {
    if (BuildRequestBody(event_code, params, &body)) return;
  }
  // An empty body is the sign of failure that RunRequest tests, so nothing from a failed try may
  // remain.
  body.clear();
}

void ZorvicRequest::RunRequest(RequestHooks& hooks) {
  // Needs a request owned by a shared_ptr, as Create returns; otherwise this throws
  // std::bad_weak_ptr.
  auto self = shared_from_this();
  // Counted before anything can fail, so an attempt without a body counts too.
  ++attempts;
  if (body.empty()) {
    utils::LogRequest("Run_Request: [valid]", self);
    hooks.OnRequestFailed(self);
    return;
  }
  utils::LogRequest("Run_Request", self);
  std::string host;
  int32_t port = 0;
  CollectorEndpoint(&host, &port);
  // New for each attempt, because the TCP uploader appends to it.
  std::string response;
  if (!uploader->Upload(host, port, body, &response, hooks.is_running())) {
    utils::LogRequest("DoRequest_Failed", self);
    hooks.OnRequestFailed(self);
    return;
  }
  if (CheckResponse(response)) {
    hooks.OnRequestSucceed(self);
  } else {
    hooks.OnRequestFailed(self);
  }
}

bool ZorvicRequest::CheckResponse(const std::string& response) {
  auto self = shared_from_this();
  if (response.empty()) {
    utils::LogRequest("Reponse_Empty_As_Success", self);
    return true;
  }
  auto package = ParseSocketResponse(response.data(), static_cast<int64_t>(response.size()));
  std::unique_ptr<ResponsePackage> verdict;
  // A failure of either step leaves verdict null, so one test covers both.
  if (package) verdict = UnpackResponsePackage(package->payload);
  if (!verdict) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", self);
    return true;
  }
  // After a completed upload only this line can give a refusal: a result of -1 leads to
  // OnRequestFailed, while 0 or 5 counts as success.
  return verdict->result != -1;
}

}  // namespace Zorvic
