// RawRequestCapture: a plain-HTTP server on 127.0.0.1, port 0, that keeps each request's head
// (request line and header lines) exactly as the bytes arrived. The test gateway parses requests
// with a library that drops a header sent with an empty value; tests that must tell an empty
// header from a missing one, or see a header sent twice, use this instead. Every request is
// answered "200 OK" with the body "ok".
//
// Thread-safe: one thread serves the connections; Heads() takes a lock. The destructor stops it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RawRequestCapture {
 public:
  // Throws std::runtime_error when no port can be bound.
  RawRequestCapture();
  ~RawRequestCapture();
  RawRequestCapture(const RawRequestCapture&) = delete;
  RawRequestCapture& operator=(const RawRequestCapture&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;

  // The heads of the requests received so far, each ending with its empty line. Connections
  // that closed without sending anything (a client's reachability probe) are left out.
  std::vector<std::string> Heads() const;

 private:
  void Serve();
  void Answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// The lines of a request head without their line ends, the request line first.
std::vector<std::string> HeadLines(const std::string& head);

}  // namespace testing_support
