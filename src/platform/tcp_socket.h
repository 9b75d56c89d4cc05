// IPv4 TCP client sockets, the Linux implementation of the Winsock calls of the telemetry uploader
// (gethostbyname, socket, setsockopt, a non-blocking connect awaited with select, send, shutdown,
// recv, closesocket). Errors are Winsock numbers (WSAETIMEDOUT and so on), as WSAGetLastError
// would give them.
//
// Every wait takes a deadline, so a peer that trickles or stalls holds a caller no longer than
// it allows; callers that must notice a change of plan (a stop) wait in slices.
//
// Thread-safe: the free functions may be called from any thread; one socket is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaHostNotFound = 11001;

using SocketClock = std::chrono::steady_clock;

// A lookup of a host name's IPv4 address (gethostbyname's first address), in network byte
// order. A dotted quad is answered at once; a name is looked up in the background, so a caller
// can wait for it in slices and give up at any time, and the lookup holds nothing of the
// caller's when it finishes late.
class HostLookup {
 public:
  explicit HostLookup(const std::string& host);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Waits up to the deadline for the answer: true with the address, or false with
  // WSAHOST_NOT_FOUND, or WSAETIMEDOUT when it has not answered yet.
  bool Wait(SocketClock::time_point deadline, uint32_t* address, int* error);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class TcpSocket {
 public:
  // socket(AF_INET, SOCK_STREAM), close-on-exec. Null with the error on failure.
  static std::unique_ptr<TcpSocket> Create(int* error);
  // closesocket.
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // SO_RCVBUF and SO_SNDBUF.
  bool SetBufferSizes(int receive_bytes, int send_bytes, int* error);

  // Connects to `address` (network byte order) and `port` (host byte order); false when the
  // peer refuses or nothing answers by the deadline (WSAETIMEDOUT).
  bool Connect(uint32_t address, uint16_t port, SocketClock::time_point deadline, int* error);

  // Sends bytes once the socket can take them; the count sent (at least 1), or -1 with the
  // error (WSAETIMEDOUT when the deadline passes first).
  int64_t Send(const void* data, size_t size, SocketClock::time_point deadline, int* error);

  // shutdown(SD_SEND): the peer reads the end of the stream.
  bool ShutdownSend(int* error);

  // Receives what has arrived, waiting up to the deadline: the count (0 when the peer closed),
  // or -1 with the error (WSAETIMEDOUT when nothing arrived in time).
  int64_t Receive(void* data, size_t size, SocketClock::time_point deadline, int* error);

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}
  // Waits until the socket is readable (or writable); false with WSAETIMEDOUT at the deadline.
  bool WaitReady(bool for_write, SocketClock::time_point deadline, int* error);

  int fd_;
};

}  // namespace platform
