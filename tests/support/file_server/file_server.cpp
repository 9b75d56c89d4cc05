/*
 * Serves files over HTTP/1.1 or HTTPS on the loopback address and can misbehave on request: fail,
 * stall, drop, throttle, corrupt or misreport. Start opens the listener and runs AcceptLoop on its
 * own thread, which gives each connection a thread in Serve; that cuts request heads out of the
 * stream for HandleRequest, and SendBody sends the file bytes. The mutex guards the published
 * resources, redirects, statistics and connection lists, and is not held while data goes to a
 * client. Setting stopping_ ends the loops, and Stop then joins the threads before it frees what
 * they use.
 */
#include "file_server/file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>

namespace file_server {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so each char passes through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Uses gmtime_r, which fills a local struct, so threads do not share a buffer. The day and month
// names follow the process locale, and the default C locale gives the English ones HTTP requires.
std::string HttpDate(time_t when) {
  char text[64];
  struct tm tm {};
  gmtime_r(&when, &tm);
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Internal Server Error";
  }
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes. False when the header
// is not a single range we understand (the whole file is then sent).
bool ParseRange(const std::string& header, int64_t size, int64_t* first, int64_t* last,
                bool* satisfiable) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string range_text = header.substr(prefix.size());
  // A list of ranges would need a multipart answer, so it is declined and the whole file goes out
  // instead.
  if (range_text.find(',') != std::string::npos) return false;
  const auto dash = range_text.find('-');
  if (dash == std::string::npos) return false;
  const std::string a = range_text.substr(0, dash);
  const std::string b = range_text.substr(dash + 1);
  *satisfiable = true;
  // Without a first number the range counts from the end: "bytes=-500" on 2000 bytes gives 1500 to
  // 1999, and a count above the size starts at 0. Otherwise an end past the file is cut, so
  // "bytes=0-9999" gives 0 to 1999.
  if (a.empty()) {
    if (b.empty()) return false;
    const int64_t n = std::stoll(b);
    if (n <= 0) {
      *satisfiable = false;
      return true;
    }
    *first = std::max<int64_t>(0, size - n);
    *last = size - 1;
  } else {
    *first = std::stoll(a);
    *last = b.empty() ? size - 1 : std::min<int64_t>(std::stoll(b), size - 1);
  }
  // A start at or past the end cannot be served: "bytes=2000-" on 2000 bytes has first 2000 and
  // last 1999. An empty file is refused here for the same reason.
  if (*first >= size || *first > *last) *satisfiable = false;
  return true;
}

}  // namespace

// A published file, held in memory or as an open descriptor. It is shared, so a request that is
// still sending keeps its content and descriptor alive when the path is published anew.
struct FileServer::Resource {
  std::string content;
  // A value of 0 or more means the bytes come from this descriptor and content stays empty.
  int disk_fd = -1;
  int64_t size = 0;
  Behaviour behaviour;
  std::string etag;
  std::string last_modified;
  // Counts GET and HEAD together, while gets counts GET alone. Both are changed under the server's
  // mutex and restart when the behaviour is replaced.
  int requests = 0;
  int gets = 0;
  ~Resource() {
    if (disk_fd >= 0) ::close(disk_fd);
  }
};

// One accepted socket with its TLS state and unread input. The server keeps it in connections_
// until Stop, so the descriptor stays open after Serve has shut it down. Its number therefore
// cannot be reused by an unrelated file before Stop calls shutdown on it.
struct FileServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  // Received bytes that no request has used yet; what follows one head stays here for the next.
  std::string buffer;
  Clock::time_point opened = Clock::now();
  // Together with opened this forms the throttling schedule, which runs over the whole connection
  // and not per request.
  int64_t throttled_bytes = 0;
  // The statistics period in which the connection was accepted; AddBytes compares it with the
  // current one.
  int generation = 0;

  ~Connection() {
    // The TLS object goes first, while the descriptor it works on is still open.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Returns a positive count for data. A TLS close or error becomes -1 and a plain close gives 0,
  // so callers treat anything below 1 as the end.
  ssize_t Read(char* out, size_t length) {
    if (ssl != nullptr) {
      const int n = SSL_read(ssl, out, static_cast<int>(length));
      return n > 0 ? n : -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, out, length, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  // Repeats until everything is sent, since one call may take just a part. False means the stream
  // broke at an unknown point, so the connection must be given up.
  bool WriteAll(const char* data, size_t length) {
    while (length > 0) {
      ssize_t n;
      if (ssl != nullptr) {
        // SSL_write takes an int length, so large buffers go out in pieces of at most 1 MiB.
        const int w = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(length, 1 << 20)));
        n = w > 0 ? w : -1;
      } else {
        n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
};

FileServer::FileServer() : FileServer(Config{}) {}

FileServer::FileServer(Config config) : config_(std::move(config)) {}

FileServer::~FileServer() { Stop(); }

// With port 0 the system picks a free port, which is read back after binding. TLS is used when
// both the certificate and the key file are named; otherwise the server speaks plain HTTP.
bool FileServer::Start(int port) {
  // A client that goes away mid-body must not end the process that hosts the server.
  ::signal(SIGPIPE, SIG_IGN);
  if (!config_.tls_cert_file.empty() && !config_.tls_key_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, config_.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, config_.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      return false;
    }
    // Set before the accept thread starts, because Serve reads it without a lock.
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Runs once: the exchange lets the first caller through and later ones return at once. The flag is
// not reset, so a stopped server cannot accept again. The order matters: the accept thread ends
// first so that no connection is added afterwards, then the open sockets are shut down to wake
// blocked threads, and only then are those joined.
void FileServer::Stop() {
  if (stopping_.exchange(true)) return;
  // shutdown wakes the blocked accept call. The descriptor is closed after the join, so the accept
  // thread does not use a closed number.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without the mutex, which they need for
    // recording requests and bytes; joining under it would deadlock.
    threads.swap(threads_);
  }
  // The mutex was taken after the flag was set, so a waiter that still saw the flag unset is
  // already waiting by now and gets this wake-up.
  stop_cv_.notify_all();
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
  }
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

// The port and the scheme are settled by Start, so the address is meaningful only after it has
// succeeded.
std::string FileServer::Url(const std::string& path) const {
  return std::string(ssl_ctx_ != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

void FileServer::SetFile(const std::string& path, std::string content, Behaviour behaviour) {
  auto resource = std::make_shared<Resource>();
  // The size is read before the content is moved away on the next line.
  resource->size = static_cast<int64_t>(content.size());
  resource->content = std::move(content);
  resource->behaviour = std::move(behaviour);
  Publish(path, std::move(resource));
}

// The file stays open and its size is taken now, so later requests use this size. When opening
// fails nothing is published, and a descriptor already opened is closed with the resource.
bool FileServer::SetDiskFile(const std::string& path, const std::string& native_path,
                             Behaviour behaviour) {
  auto resource = std::make_shared<Resource>();
  resource->disk_fd = ::open(native_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (resource->disk_fd < 0 || ::fstat(resource->disk_fd, &st) != 0) return false;
  resource->size = st.st_size;
  resource->behaviour = std::move(behaviour);
  Publish(path, std::move(resource));
  return true;
}

// Each publication gets a new version and so new validators, even for identical bytes: version 3
// with 10 bytes has the tag "v3-10", quotes included. A client that resumes with the old tag then
// gets the whole new file.
void FileServer::Publish(const std::string& path, std::shared_ptr<Resource> resource) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int version = ++version_counter_;
  resource->etag = "\"v" + std::to_string(version) + "-" + std::to_string(resource->size) + "\"";
  // Versions are one second apart because HTTP dates have no finer unit, so two versions differ by
  // date as well as by tag.
  resource->last_modified = HttpDate(1700000000 + version);
  resources_[path] = std::move(resource);
}

// Keeps the content and the validators but restarts both counters, so limits such as "the first N
// requests" count from here. An unknown path is ignored.
void FileServer::SetBehaviour(const std::string& path, Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = resources_.find(path);
  if (it != resources_.end()) {
    it->second->behaviour = std::move(behaviour);
    it->second->requests = 0;
    it->second->gets = 0;
  }
}

// A redirect takes precedence over a file at the same path. An empty target counts as no redirect.
void FileServer::SetRedirect(const std::string& path, const std::string& target_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  redirects_[path] = target_path;
}

// Counts what SendBody sent; the short bodies of redirects and errors are not included.
int64_t FileServer::BodyBytesSent(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = bytes_sent_.find(path);
  return it == bytes_sent_.end() ? 0 : it->second;
}

std::vector<RequestRecord> FileServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FileServer::ResetStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  bytes_sent_.clear();
  // Connections accepted before this point keep the old number, so bytes they still send do not
  // leak into the new statistics.
  ++generation_;
}

std::shared_ptr<FileServer::Resource> FileServer::Find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = resources_.find(path);
  return it == resources_.end() ? nullptr : it->second;
}

void FileServer::Record(RequestRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(record));
}

void FileServer::AddBytes(const std::string& path, int64_t bytes, int generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation == generation_) bytes_sent_[path] += bytes;
}

void FileServer::WaitForStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

void FileServer::AcceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left before being accepted is no reason to stop;
      // other errors, including the one caused by Stop, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Sends small writes without delay, which matters when a response goes out byte by byte.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the mutex, so no thread is added once stopping has begun. Returning
    // drops the last reference to the connection, which closes the socket.
    if (stopping_) return;
    connection->generation = generation_;
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { Serve(connection); });
  }
}

// The TLS handshake happens here and not in the accept loop, so a slow client does not hold up
// others. Afterwards one request at a time is answered until the client leaves, HandleRequest
// returns false or the server stops.
void FileServer::Serve(std::shared_ptr<Connection> connection) {
  if (ssl_ctx_ != nullptr) {
    connection->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(connection->ssl, connection->fd);
    if (SSL_accept(connection->ssl) != 1) {
      ::shutdown(connection->fd, SHUT_RDWR);
      return;
    }
  }
  char chunk[16384];
  while (!stopping_) {
    const auto end = connection->buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      // A head that has not ended after 64 KiB is given up, which bounds the memory a client can
      // take.
      if (connection->buffer.size() > 65536) break;
      const ssize_t n = connection->Read(chunk, sizeof(chunk));
      if (n <= 0) break;
      connection->buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    const std::string head = connection->buffer.substr(0, end + 4);
    connection->buffer.erase(0, end + 4);
    if (!HandleRequest(*connection, head)) break;
  }
  ::shutdown(connection->fd, SHUT_RDWR);
}

// Sends body bytes [offset, offset + length) of `resource`, misbehaving as asked. False when
// the connection must not be used again.
bool FileServer::SendBody(Connection& c, const std::string& path, Resource& resource,
                          const Behaviour& b, int64_t offset, int64_t length, bool stall,
                          bool drop) {
  // The smallest of the limits wins: a length of 1000 with a stall after 400 and a drop after 300
  // sends 300 bytes.
  int64_t limit = length;
  if (stall && b.stall_after_bytes >= 0) limit = std::min(limit, b.stall_after_bytes);
  if (drop && b.drop_after_bytes >= 0) limit = std::min(limit, b.drop_after_bytes);
  const int64_t rate = b.throttle_bytes_per_second;
  // A throttled body goes out in about fifty pieces a second: 1000000 bytes per second gives
  // pieces of 20000. The lower bound of 1 keeps very low rates moving.
  const int64_t chunk_size =
      rate > 0 ? std::clamp<int64_t>(rate / 50, 1, 65536) : static_cast<int64_t>(1) << 20;
  // sendfile copies straight from disk to socket, so it cannot be used when the bytes must be
  // encrypted or altered.
  const bool use_sendfile = resource.disk_fd >= 0 && c.ssl == nullptr && b.corrupt_offset < 0;
  std::vector<char> buffer;
  int64_t sent = 0;
  while (sent < limit && !stopping_) {
    const int64_t n = std::min(chunk_size, limit - sent);
    if (rate > 0) {
      // The due time is worked out from the start of the connection, so late wake-ups do not add
      // up. At 1000 bytes per second, with 500 sent and 20 to go, the piece is due 520 ms after
      // the opening.
      const auto due =
          c.opened + std::chrono::microseconds((c.throttled_bytes + n) * 1000000 / rate);
      std::this_thread::sleep_until(due);
      c.throttled_bytes += n;
    }
    const int64_t at = offset + sent;
    if (use_sendfile) {
      off_t file_offset = at;
      int64_t done = 0;
      while (done < n) {
        const ssize_t w =
            ::sendfile(c.fd, resource.disk_fd, &file_offset, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 means the file ended early, for instance because it was shortened after
        // being published; the promised length can no longer be met.
        if (w <= 0) return false;
        done += w;
      }
    } else {
      const char* data;
      if (resource.disk_fd >= 0) {
        buffer.resize(static_cast<size_t>(n));
        if (::pread(resource.disk_fd, buffer.data(), static_cast<size_t>(n), at) != n) {
          return false;
        }
        data = buffer.data();
      } else {
        data = resource.content.data() + at;
      }
      // The offset counts from the start of the file, not of the body, so a range that does not
      // contain it arrives intact.
      if (b.corrupt_offset >= at && b.corrupt_offset < at + n) {
        buffer.assign(data, data + n);
        buffer[static_cast<size_t>(b.corrupt_offset - at)] ^= static_cast<char>(0xff);
        data = buffer.data();
      }
      if (!c.WriteAll(data, static_cast<size_t>(n))) return false;
    }
    sent += n;
    // Counted after each complete piece, so the total grows while a body is being sent and a piece
    // that failed midway is left out.
    AddBytes(path, n, c.generation);
  }
  if (sent < length) {
    // Reached when a limit or the stop cut the body short. If both a stall and a drop are asked
    // for, the drop wins and the connection closes at once.
    if (stall && !drop) {
      // Hold the connection until the client gives up or the server stops.
      while (!stopping_) {
        pollfd p{c.fd, POLLIN, 0};
        // Waking every 100 ms lets the loop notice the stop. Data from the client is read and
        // discarded, while a close or an error ends the wait.
        const int r = ::poll(&p, 1, 100);
        if (r > 0) {
          char probe[256];
          if (::recv(c.fd, probe, sizeof(probe), MSG_DONTWAIT) <= 0) break;
        }
      }
    }
    return false;
  }
  return true;
}

// Answers one request and returns whether the connection may carry another. The checks run in a
// fixed order: redirect, missing file or method, planned failure, held HEAD, range, and then
// headers and body.
bool FileServer::HandleRequest(Connection& c, const std::string& head) {
  std::istringstream in(head);
  std::string method;
  std::string target;
  std::string version;
  in >> method >> target >> version;
  std::map<std::string, std::string> headers;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Names are stored in lower case because HTTP ignores their case; if a header is repeated, the
    // last value stays.
    headers[Lower(line.substr(0, colon))] = value;
  }
  // A request to a proxy names the whole URL; this server answers it as the origin would.
  std::string local_target = target;
  const bool proxied = target.rfind("http://", 0) == 0;
  if (proxied) {
    const auto slash = target.find('/', 7);
    local_target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  const std::string path = local_target.substr(0, local_target.find('?'));
  RequestRecord record;
  record.method = method;
  record.path = path;
  record.proxied = proxied;
  record.range = headers.count("range") ? headers["range"] : "";
  record.if_range = headers.count("if-range") ? headers["if-range"] : "";
  record.headers = headers;
  // This lookup adds an empty entry when the header is absent, so it comes after the headers were
  // copied into the record.
  const bool keep_alive = Lower(headers["connection"]) != "close";
  const bool head_only = method == "HEAD";

  auto respond_plain = [&](int status, const std::string& extra, const std::string& body) {
    record.status = status;
    // Recorded before sending, so a client that has its answer also finds the request in the
    // statistics.
    Record(record);
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" +
                           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A HEAD answer states the length of the body but must not contain it.
    if (!head_only) response += body;
    return c.WriteAll(response.data(), response.size()) && keep_alive;
  };

  std::string redirect;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = redirects_.find(path);
    // Copied out so that the mutex is free again before respond_plain, which takes it through
    // Record.
    if (it != redirects_.end()) redirect = it->second;
  }
  if (!redirect.empty()) {
    return respond_plain(302, "Location: " + Url(redirect) + "\r\n", "moved");
  }
  auto resource = Find(path);
  if (!resource || (method != "GET" && method != "HEAD")) {
    return respond_plain(404, "", "not found");
  }
  // The behaviour is copied, so a change made during this request affects later ones only.
  Behaviour b;
  int request_number = 0;
  int get_number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    b = resource->behaviour;
    request_number = ++resource->requests;
    if (!head_only) get_number = ++resource->gets;
  }
  // HEAD requests count too: with a limit of 1, a HEAD gets the 500 and the GET after it is
  // served.
  if (request_number <= b.fail_first_requests) return respond_plain(500, "", "failing on purpose");
  if (head_only && b.stall_head) {
    // No status line is sent, hence the 0; the request hangs until the server stops.
    record.status = 0;
    Record(record);
    WaitForStop();
    return false;
  }

  // The GET acts as if the file were shorter, while a HEAD still reports the full size.
  const bool short_get = !head_only && b.short_get_bytes >= 0;
  const int64_t size = short_get ? std::min(b.short_get_bytes, resource->size) : resource->size;
  int64_t first = 0;
  int64_t last = size - 1;
  int status = 200;
  const bool ranges = !b.ignore_range && !b.accept_ranges_none && !short_get;
  bool satisfiable = true;
  // If-Range is compared as exact text with the tag or the date. On a mismatch the range is
  // ignored and the whole file follows with status 200, so old and new bytes do not mix.
  const bool validator_matches = record.if_range.empty() || record.if_range == resource->etag ||
                                 record.if_range == resource->last_modified;
  if (ranges && !record.range.empty() && validator_matches &&
      ParseRange(record.range, size, &first, &last, &satisfiable)) {
    if (!satisfiable) {
      return respond_plain(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
    }
    status = 206;
  } else {
    first = 0;
    last = size - 1;
  }
  // Both ends are inclusive, so 100 to 199 is 100 bytes.
  const int64_t length = size > 0 ? last - first + 1 : 0;
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  response += b.accept_ranges_none ? "Accept-Ranges: none\r\n" : "Accept-Ranges: bytes\r\n";
  if (!b.no_validators) {
    response += "ETag: " + resource->etag + "\r\n";
    response += "Last-Modified: " + resource->last_modified + "\r\n";
  }
  if (!b.content_md5.empty()) response += "Content-MD5: " + b.content_md5 + "\r\n";
  if (status == 206) {
    response += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(size) + "\r\n";
  }
  bool close_after = !keep_alive;
  if (b.no_content_length) {
    response += "Connection: close\r\n";
    // Without a length the client can recognise the end of the body only by the close.
    close_after = true;
  } else {
    // Only a HEAD can announce a false length; a GET states what it is about to send.
    const int64_t announced = head_only && b.announced_length >= 0 ? b.announced_length : length;
    response += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  response += "\r\n";
  record.status = status;
  Record(record);
  if (head_only && b.head_trickle_ms > 0) {
    for (const char byte : response) {
      if (!c.WriteAll(&byte, 1)) return false;
      // The mutex is taken after the byte is sent and released on each round, so other requests
      // can proceed. The wait doubles as the pause between bytes and ends early when the server
      // stops.
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_cv_.wait_for(lock, std::chrono::milliseconds(b.head_trickle_ms),
                            [this] { return stopping_.load(); })) {
        return false;
      }
    }
    return !close_after;
  }
  if (!c.WriteAll(response.data(), response.size())) return false;
  if (head_only) return !close_after;
  if (b.no_content_length && b.endless_body) {
    // Sends the file from its start over and over until the client leaves or the server stops,
    // with stalls and drops switched off.
    while (!stopping_ && SendBody(c, path, *resource, b, 0, size, false, false)) {
    }
    return false;
  }
  // A negative request count applies the fault to every GET, otherwise to the first ones: with
  // drop_requests at 1 the first GET is cut and the retry runs through.
  const bool stall =
      b.stall_after_bytes >= 0 && (b.stall_requests < 0 || get_number <= b.stall_requests);
  const bool drop =
      b.drop_after_bytes >= 0 && (b.drop_requests < 0 || get_number <= b.drop_requests);
  if (!SendBody(c, path, *resource, b, first, length, stall, drop)) return false;
  return !close_after;
}

}  // namespace file_server
