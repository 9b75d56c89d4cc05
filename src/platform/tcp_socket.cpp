/*
 * Resolves a host, connects to it and moves bytes, with each wait bounded by an absolute deadline.
 * HostLookup hands the blocking resolver call to a detached thread and shares only a small state
 * block with it, so Wait can time out and be called again. TcpSocket tries the system call first
 * and polls only when the kernel would block. That pattern depends on Connect, which makes the
 * descriptor non-blocking, so Connect has to come before Send and Receive. Failures leave as
 * Winsock numbers through WsaFromErrno.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

int WsaFromErrno(int err) {
  switch (err) {
    case EINTR:
      return kWsaEintr;
    case EINVAL:
      return kWsaEinval;
    case EMFILE:
    case ENFILE:
      return kWsaEmfile;
    case EAGAIN:
    case EINPROGRESS:
      return kWsaEwouldblock;
    case ENOBUFS:
    case ENOMEM:
      return kWsaEnobufs;
    case ENOTCONN:
      return kWsaEnotconn;
    case EPIPE:
      return kWsaEshutdown;
    case ETIMEDOUT:
      return kWsaEtimedout;
    case ECONNREFUSED:
      return kWsaEconnrefused;
    case ECONNRESET:
      return kWsaEconnreset;
    case ECONNABORTED:
      return kWsaEconnaborted;
    case ENETUNREACH:
      return kWsaEnetunreach;
    case EHOSTUNREACH:
      return kWsaEhostunreach;
    default:
      return kWsaEinval;
  }
}

// Turns a deadline into a poll timeout, rounded down to whole milliseconds. A deadline already
// past gives 0, never a negative value, which poll would take as waiting without limit.
int MillisecondsUntil(SocketClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps a distant deadline within int. WaitReady polls again after it: with 90 s left it
  // waits 60 s, then the remaining 30 s.
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

// What a background lookup leaves for the caller, who may have stopped waiting.
struct HostLookup::State {
  // Guards the fields below once the lookup thread runs. The constructor's early answers are
  // written without it because no thread exists yet.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool found = false;
  uint32_t address = 0;
};

HostLookup::HostLookup(const std::string& host) : state_(std::make_shared<State>()) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    state_->done = state_->found = true;
    state_->address = literal.s_addr;
    return;
  }
  if (host.empty()) {
    state_->done = true;
    return;
  }
  try {
    // The thread holds its own reference to the state and its own copy of the name, so destroying
    // the HostLookup or the caller's string while getaddrinfo still runs leaves both valid.
    std::thread([state = state_, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
      // Taken only after getaddrinfo returns; holding it during the lookup would block Wait beyond
      // its deadline.
      std::lock_guard lock(state->mutex);
      if (rc == 0 && found) {
        state->found = true;
        state->address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
      }
      if (found) ::freeaddrinfo(found);
      // Set last under the lock, so a waiter that sees done also sees the final found and address.
      state->done = true;
      state->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    state_->done = true;  // no thread for the lookup: the name is not found
  }
}

HostLookup::~HostLookup() = default;

bool HostLookup::Wait(SocketClock::time_point deadline, uint32_t* address, int* error) {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before sleeping, so an answer already there is returned even when the
  // deadline has passed. A timeout changes nothing in the state, and a later Wait can still get
  // the answer.
  if (!state_->done_cv.wait_until(lock, deadline, [this] { return state_->done; })) {
    *error = kWsaEtimedout;
    return false;
  }
  if (!state_->found) {
    *error = kWsaHostNotFound;
    return false;
  }
  *address = state_->address;
  return true;
}

std::unique_ptr<TcpSocket> TcpSocket::Create(int* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = WsaFromErrno(errno);
    return nullptr;
  }
  return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
}

TcpSocket::~TcpSocket() { ::close(fd_); }

bool TcpSocket::SetBufferSizes(int receive_bytes, int send_bytes, int* error) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) != 0) {
    *error = WsaFromErrno(errno);
    return false;
  }
  return true;
}

bool TcpSocket::WaitReady(bool for_write, SocketClock::time_point deadline, int* error) {
  for (;;) {
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (n > 0) return true;  // errors and hang-ups show up in the call that follows
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = WsaFromErrno(errno);
      return false;
    }
    // poll returned 0, which may only mean that the 60 s cap or the rounding ran out, so the clock
    // decides whether this is a timeout.
    if (SocketClock::now() >= deadline) {
      *error = kWsaEtimedout;
      return false;
    }
  }
}

bool TcpSocket::Connect(uint32_t address, uint16_t port, SocketClock::time_point deadline,
                        int* error) {
  // The existing flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = WsaFromErrno(errno);
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  // Called again after a wait that ran out, connect reports the attempt still in progress
  // (EALREADY) or done (EISCONN).
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EISCONN) {
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) {
      *error = WsaFromErrno(errno);
      return false;
    }
    if (!WaitReady(true, deadline, error)) return false;
    // Writable means only that the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome: 0 for connected, or for example ECONNREFUSED, which becomes 10061.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
    if (so_error != 0) {
      *error = WsaFromErrno(so_error);
      return false;
    }
  }
  return true;  // the socket stays non-blocking: every later call waits with its own deadline
}

int64_t TcpSocket::Send(const void* data, size_t size, SocketClock::time_point deadline,
                        int* error) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as WSAESHUTDOWN,
    // instead of a SIGPIPE that would by default end the process.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    // The count may be less than size; the caller has to send the rest from data + n.
    if (n > 0) return n;
    if (n == 0) {
      *error = kWsaEshutdown;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = WsaFromErrno(errno);
      return -1;
    }
    if (!WaitReady(true, deadline, error)) return -1;
  }
}

bool TcpSocket::ShutdownSend(int* error) {
  if (::shutdown(fd_, SHUT_WR) != 0) {
    *error = WsaFromErrno(errno);
    return false;
  }
  return true;
}

int64_t TcpSocket::Receive(void* data, size_t size, SocketClock::time_point deadline, int* error) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    // Zero is passed on as the end of the stream, so size must be above 0 for the caller to tell
    // the two apart.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = WsaFromErrno(errno);
      return -1;
    }
    if (!WaitReady(false, deadline, error)) return -1;
  }
}

}  // namespace platform
