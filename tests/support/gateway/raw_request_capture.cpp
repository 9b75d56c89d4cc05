/*
 * Records the exact request heads that clients send to a loopback port, answering each complete
 * one with the same small 200 response. One background thread polls the listener and handles
 * connections one after another, so a slow client delays the next. Answer stores heads under mu_,
 * and Heads returns a copy under the same lock, so it may be called while the thread runs.
 */
#include "support/gateway/raw_request_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr int kPollMs = 50;
constexpr int kReadPolls = 100;  // a client silent for 5 seconds is given up

// Reads more bytes into `data`; false at the end of the stream, on an error or after the wait.
bool ReadMore(int fd, std::string* data) {
  // The wait is split into 50 ms polls, 100 in all, and starts afresh on each call, so a slow
  // client that keeps sending is not cut off.
  for (int i = 0; i < kReadPolls; ++i) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data->append(buffer, static_cast<size_t>(n));
    return true;
  }
  return false;
}

size_t ContentLength(const std::string& head) {
  for (const std::string& line : HeadLines(head)) {
    constexpr const char* kName = "content-length:";
    // The name with its colon is 15 characters, and strtoul skips the space after it:
    // "Content-Length: 12" gives 12. The first match wins; without one the body counts as empty.
    if (line.size() > 15 && ::strncasecmp(line.c_str(), kName, 15) == 0) {
      return std::strtoul(line.c_str() + 15, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

std::vector<std::string> HeadLines(const std::string& head) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    // An empty line ends the head: "GET / HTTP/1.1\r\nHost: x\r\n\r\n" gives two lines.
    if (end == start) break;
    lines.push_back(head.substr(start, end - start));
  }
  return lines;
}

RawRequestCapture::RawRequestCapture() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so bind picks a free one and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("raw request capture: cannot bind 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since Serve uses listener_ at once.
  thread_ = std::thread([this] { Serve(); });
}

RawRequestCapture::~RawRequestCapture() {
  // An idle Serve notices the flag within one 50 ms poll. The listener is closed only after the
  // join, so the thread never polls a closed descriptor.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string RawRequestCapture::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawRequestCapture::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void RawRequestCapture::Serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void RawRequestCapture::Answer(int fd) {
  std::string data;
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // A client that leaves before finishing its head is neither recorded nor answered.
    if (!ReadMore(fd, &data)) return;
  }
  const std::string head = data.substr(0, head_end + 4);
  // Read the body too: closing with unread bytes would reset the connection under the answer.
  const size_t total = head.size() + ContentLength(head);
  while (data.size() < total) {
    // A body cut short still leaves a complete head, which is recorded and answered.
    if (!ReadMore(fd, &data)) break;
  }
  {
    // Stored before the answer goes out, so a client that has its response can already find its
    // head in Heads.
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  }
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace testing_support
