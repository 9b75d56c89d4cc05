// FileServer: an HTTP/1.1 (or HTTPS) file server on 127.0.0.1 for the downloader's tests and
// benchmark. It serves HEAD and GET with byte ranges (206 with Content-Range), keeps
// connections alive, and misbehaves on demand per file: a throttle per connection, a stall or
// a dropped connection after some body bytes, ranges ignored, no Content-Length, redirects,
// failures for the first requests, wrong bytes, content that changes between runs, no
// validators, a HEAD that never answers or trickles, a false length, a short body. It also
// serves requests sent to it as a forward proxy (absolute-form targets).
//
// Thread-safety: every method may be called from any thread while the server runs; each
// connection is served on its own thread. Stop (or the destructor) ends stalled responses and
// joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace file_server {

// How one file misbehaves. Defaults describe a well-behaved server.
struct Behaviour {
  // Body bytes per second on each connection; 0 = as fast as possible.
  int64_t throttle_bytes_per_second = 0;
  // A GET response sends this many body bytes and then nothing more, holding the connection
  // open until the client gives up or the server stops; -1 = never.
  int64_t stall_after_bytes = -1;
  // Only the first N GET responses stall; -1 = all of them.
  int stall_requests = -1;
  // A GET response sends this many body bytes and then closes the connection; -1 = never.
  int64_t drop_after_bytes = -1;
  // Only the first N GET responses are dropped; -1 = all of them.
  int drop_requests = -1;
  // Answers every GET with 200 and the whole body, whatever the Range header says.
  bool ignore_range = false;
  // Sends "Accept-Ranges: none" (and ignores ranges).
  bool accept_ranges_none = false;
  // Sends no Content-Length; the body ends when the connection closes.
  bool no_content_length = false;
  // The first N requests (HEAD or GET) for the file are answered with 500.
  int fail_first_requests = 0;
  // HEAD requests get no answer at all until the server stops.
  bool stall_head = false;
  // The byte at this offset is sent inverted; -1 = none.
  int64_t corrupt_offset = -1;
  // Sent as Content-MD5 when not empty.
  std::string content_md5;
  // Sends neither ETag nor Last-Modified, as many plain servers do.
  bool no_validators = false;
  // HEAD answers are sent a byte at a time, this many milliseconds apart; 0 = at once.
  int64_t head_trickle_ms = 0;
  // The Content-Length a HEAD announces instead of the file's size; -1 = the size.
  int64_t announced_length = -1;
  // Every GET is answered 200 with only the file's first N bytes and a Content-Length of N,
  // whatever its Range says; -1 = never.
  int64_t short_get_bytes = -1;
  // With no_content_length: the body repeats the file's bytes until the client goes away.
  bool endless_body = false;
};

// What the server saw of one request.
struct RequestRecord {
  std::string method;
  std::string path;
  std::string range;     // the Range header, empty when none
  std::string if_range;  // the If-Range header, empty when none
  bool proxied = false;  // sent to the server as a proxy, with an absolute-form target
  // Every header, by lower-case name.
  std::map<std::string, std::string> headers;
  int status = 0;
};

class FileServer {
 public:
  // TLS is used when both PEM paths are given.
  struct Config {
    std::string tls_cert_file;
    std::string tls_key_file;
  };

  FileServer();
  explicit FileServer(Config config);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0 = any free port). False when it cannot.
  bool Start(int port = 0);
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS). `path` starts with "/".
  std::string Url(const std::string& path) const;

  // Serves `content` at `path`. Replacing a file gives it a new ETag and Last-Modified.
  void SetFile(const std::string& path, std::string content, Behaviour behaviour = {});
  // Serves a file from disk at `path` (read when requested, sent with sendfile when possible).
  bool SetDiskFile(const std::string& path, const std::string& native_path,
                   Behaviour behaviour = {});
  // Changes how the file at `path` behaves from the next request on.
  void SetBehaviour(const std::string& path, Behaviour behaviour);
  // Answers `path` with a 302 redirect to `target_path` on this server.
  void SetRedirect(const std::string& path, const std::string& target_path);

  // Body bytes sent for `path` since the last ResetStats, on connections opened since then.
  int64_t BodyBytesSent(const std::string& path) const;
  // Every request so far, in arrival order.
  std::vector<RequestRecord> Requests() const;
  // Forgets the byte counts and the request log; bytes still flowing on connections opened
  // before are not counted.
  void ResetStats();

 private:
  struct Resource;
  struct Connection;

  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  bool HandleRequest(Connection& connection, const std::string& head);
  // Serves `resource` at `path` with a validator pair of its own.
  void Publish(const std::string& path, std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> Find(const std::string& path) const;
  void Record(RequestRecord record);
  void AddBytes(const std::string& path, int64_t bytes, int generation);
  bool SendBody(Connection& connection, const std::string& path, Resource& resource,
                const Behaviour& behaviour, int64_t offset, int64_t length, bool stall, bool drop);
  // Blocks until the server stops; used by stalls.
  void WaitForStop();

  Config config_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::map<std::string, std::shared_ptr<Resource>> resources_;
  std::map<std::string, std::string> redirects_;  // path -> target path
  std::vector<RequestRecord> requests_;
  std::map<std::string, int64_t> bytes_sent_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  int version_counter_ = 0;
  int generation_ = 0;
};

}  // namespace file_server
