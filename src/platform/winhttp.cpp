/*
 * Implements WinHTTP-style calls on top of cpp-httplib, with a handle that wraps session,
 * connection or request state and a per-thread variable that keeps the error of a failed call. A
 * request moves through open, send, write, receive and then query and read, and its sent and
 * received flags refuse body data, the receive and the reads when they come out of turn. The send
 * merely tests that the server or proxy accepts a connection, and the writes collect the body in
 * memory. The receive builds the client and runs the real exchange on a worker thread. From then
 * on the worker queues body pieces and the query and read calls drain them, both sides meeting at
 * one mutex and one condition variable.
 */
#include "platform/winhttp.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/text_codec.h"
#include "platform/tls_trust.h"
#include "platform/win_error.h"
#include "platform/winhttp_proxy.h"

namespace platform {

// Shared by the session handle and the connections opened from it, so new time-outs set on the
// session also reach connections that already exist. They are read when a request is sent and
// again when its client is built.
struct SessionState {
  std::string agent;
  WinHttpProxyInfo proxy;
  // In these three limits 0 stands for no limit. WinHttpSetTimeouts stores no negative value.
  int connect_ms = 60000;
  int send_ms = 30000;
  int receive_ms = 30000;
};

// Holds a share of the session state, which is why a connection keeps working after its session
// handle is closed.
struct ConnectState {
  std::shared_ptr<const SessionState> session;
  std::string host;
  INTERNET_PORT port = 0;
};

namespace {

// A limit of 0 means none; the library needs a figure, so "none" becomes a day.
std::chrono::milliseconds Limit(int ms) {
  return std::chrono::milliseconds(ms > 0 ? ms : 24 * 3600 * 1000);
}

// Translates the library's error into a WinHTTP number. Success gives 0, which the caller must not
// take for a failure code; Run replaces it when the exchange failed without a reason.
uint32_t MapError(httplib::Error error, bool timed_out) {
  switch (error) {
    case httplib::Error::Success:
      return 0;
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
      return kErrorWinHttpCannotConnect;
    case httplib::Error::ConnectionTimeout:
      return kErrorWinHttpTimeout;
    case httplib::Error::Read:
    case httplib::Error::Write:
      // The library reports a read or write that ran out of time with the same error as a broken
      // connection, so the caller's own clock reading decides between the two.
      return timed_out ? kErrorWinHttpTimeout : kErrorWinHttpConnectionError;
    case httplib::Error::Canceled:
      return kErrorWinHttpOperationCancelled;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return kErrorWinHttpSecureFailure;
    default:
      return kErrorWinHttpInternalError;
  }
}

}  // namespace

// One answer being received on a worker thread and handed to the caller piece by piece. The
// worker stops reading while a window of bytes waits unread, so an answer of any size never sits
// in memory whole.
class WinHttpTransfer {
 public:
  // The limit is tested before a piece is queued, not after, so the queue can exceed this figure
  // by up to one piece.
  static constexpr size_t kWindow = 1 << 20;

  WinHttpTransfer(std::unique_ptr<httplib::ClientImpl> client, int receive_ms)
      : client_(std::move(client)), receive_ms_(receive_ms) {}
  // The worker uses this object's members and callbacks, so it must be joined before any of them
  // is destroyed.
  ~WinHttpTransfer() { Finish(); }
  // The callbacks and the worker capture `this`, so the object has to stay at one address.
  // Deleting the copies also rules out moves; owners pass it around by unique_ptr.
  WinHttpTransfer(const WinHttpTransfer&) = delete;
  WinHttpTransfer& operator=(const WinHttpTransfer&) = delete;

  // Sends `request` on the worker and waits until its head arrives or the exchange fails.
  // False with the WinHTTP error when no head came.
  bool Start(httplib::Request request, uint32_t* error) {
    // Runs on the worker when the status line and headers are in, and wakes Start. Returning false
    // once closing has begun makes the library give up before it reads the body.
    request.response_handler = [this](const httplib::Response& response) {
      std::lock_guard lock(mu_);
      head_ = response;
      have_head_ = true;
      last_activity_ = std::chrono::steady_clock::now();
      cv_.notify_all();
      return !closing_;
    };
    request.content_receiver = [this](const char* data, size_t length, uint64_t, uint64_t) {
      std::unique_lock lock(mu_);
      // This wait is the brake on the download: while it blocks, the library reads nothing more
      // from the socket. Read wakes it after freeing space, and Finish wakes it through closing_.
      cv_.wait(lock, [this] { return closing_ || queued_ < kWindow; });
      if (closing_) return false;
      pieces_.emplace_back(data, length);
      queued_ += length;
      // Stamped after the wait for space, so time the caller spent not reading is not counted as
      // silence of the server.
      last_activity_ = std::chrono::steady_clock::now();
      cv_.notify_all();
      return true;
    };
    // Set before the thread exists, so no lock is needed. It gives the time-out test in Run a
    // starting point when the server sends nothing at all.
    last_activity_ = std::chrono::steady_clock::now();
    // The request is moved into the thread's closure, so it lives as long as the worker does and
    // nothing of the caller's is referenced after Start returns.
    worker_ = std::thread([this, request = std::move(request)]() mutable { Run(request); });
    std::unique_lock lock(mu_);
    // done_ is part of the condition because a failed exchange ends without a head; waiting for
    // the head alone would then block forever.
    cv_.wait(lock, [this] { return have_head_ || done_; });
    if (!have_head_) {
      *error = error_;
      return false;
    }
    return true;
  }

  // Read without the lock. This holds after Start has returned true, since Run does not replace a
  // head that has already arrived.
  const httplib::Response& head() const { return head_; }

  // Waits for bytes; 0 at the end of the body. False with the WinHTTP error once the received
  // bytes of a failed answer are used up.
  bool Available(uint32_t* available, uint32_t* error) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !pieces_.empty() || done_; });
    // Queued bytes come before the error: if 5,000 bytes arrived and the connection then broke,
    // the caller first gets the 5,000 and sees the failure on the call after the last of them is
    // read.
    if (pieces_.empty()) {
      *available = 0;
      if (error_ != 0) {
        *error = error_;
        return false;
      }
      return true;
    }
    // Handed out in pieces of the size a socket read would give.
    *available =
        static_cast<uint32_t>(std::min<size_t>(pieces_.front().size() - offset_, 256 * 1024));
    return true;
  }

  // Copies what is queued, across piece boundaries, and does not wait for more. With pieces of 10
  // and 20 bytes and a request for 15, it takes the 10, drops that piece, takes 5 of the next and
  // leaves offset_ at 5.
  size_t Read(void* buffer, size_t to_read) {
    std::lock_guard lock(mu_);
    size_t copied = 0;
    while (copied < to_read && !pieces_.empty()) {
      const std::string& piece = pieces_.front();
      const size_t n = std::min(to_read - copied, piece.size() - offset_);
      std::memcpy(static_cast<char*>(buffer) + copied, piece.data() + offset_, n);
      copied += n;
      offset_ += n;
      if (offset_ == piece.size()) {
        // The count falls by whole pieces, when the last byte of one is taken, because that is
        // when its memory is released. A partly read piece still counts in full against the
        // window.
        queued_ -= piece.size();
        pieces_.pop_front();
        offset_ = 0;
      }
    }
    cv_.notify_all();
    return copied;
  }

  // Ends the exchange (the socket is shut so a stalled server cannot hold it) and joins the
  // worker.
  void Finish() {
    // Makes a second call harmless, and covers an object whose Start was not called.
    if (!worker_.joinable()) return;
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    // One stop() is not enough, because the worker may not have opened its socket yet and would
    // then go on to connect. It is repeated every 20 ms until Run reports the end.
    while (!done_) {
      // The lock is given up around stop() because the worker needs it to leave its callbacks and
      // to set done_.
      lock.unlock();
      client_->stop();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
    lock.unlock();
    worker_.join();
  }

 private:
  // Body of the worker thread: performs the whole exchange, then publishes the outcome under the
  // lock. Head, error and done_ change together, so a waiting caller cannot see the end without
  // its result.
  void Run(httplib::Request& request) {
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool ok = client_->send(request, response, error);
    std::lock_guard lock(mu_);
    if (!ok) {
      // Judges a time-out by how long nothing has arrived, with 100 ms of slack for timer
      // inaccuracy. With a limit of 30,000 ms, a failure after 29,950 ms of silence counts as a
      // time-out, while one after 2,000 ms is a connection error.
      const bool timed_out =
          std::chrono::steady_clock::now() - last_activity_ + std::chrono::milliseconds(100) >=
          Limit(receive_ms_);
      // Stopping the client makes the exchange fail with some socket error, so closing_ is looked
      // at first and the result is reported as a cancellation.
      error_ = closing_ ? kErrorWinHttpOperationCancelled : MapError(error, timed_out);
      // Available takes an error_ of 0 for a normal end of the body, so a failure must not leave
      // it at 0.
      if (error_ == 0) error_ = kErrorWinHttpInternalError;
    } else if (!have_head_) {
      // An exchange can succeed without the response handler having run. The head then comes from
      // the finished response, and Start is released with it.
      head_ = response;
      have_head_ = true;
    }
    done_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<httplib::ClientImpl> client_;
  const int receive_ms_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  // From here on the fields are guarded by mu_, except where no worker runs yet or the head has
  // already been handed over.
  bool have_head_ = false;
  httplib::Response head_;
  std::deque<std::string> pieces_;
  size_t offset_ = 0;  // into the first piece
  size_t queued_ = 0;
  bool done_ = false;
  bool closing_ = false;
  uint32_t error_ = 0;
  std::chrono::steady_clock::time_point last_activity_;
};

// Holds one request from opening to the last body byte. Its share of the connection, and through
// that of the session, lets both of those handles be closed first.
struct RequestState {
  std::shared_ptr<const ConnectState> connection;
  std::string verb;
  std::string path;
  bool secure = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty until WinHttpSetOption sets it. A stored NO_PROXY value is not empty, so it forces a
  // direct connection even when the session names a proxy.
  std::optional<WinHttpProxyInfo> proxy;

  // Set by a send that could connect and cleared once an answer's head has arrived. Writing data
  // and receiving both require it.
  bool sent = false;
  uint64_t total_length = 0;
  std::string data;

  bool received = false;
  int status = 0;
  std::string raw_headers;
  std::unique_ptr<WinHttpTransfer> transfer;  // the answer being received
};

// One struct serves all three handle types. The pointer that matches `kind` is set and the other
// two are null, so `kind` has to be checked before a pointer is used.
struct WinHttpHandle {
  enum class Kind { kSession, kConnect, kRequest };
  Kind kind;
  std::shared_ptr<SessionState> session;
  std::shared_ptr<ConnectState> connection;
  std::unique_ptr<RequestState> request;
};

namespace {

// Successful calls do not reset this, so it means something only right after a call that failed.
thread_local uint32_t last_error = 0;

bool Fail(uint32_t error) {
  last_error = error;
  return false;
}

std::nullptr_t FailNull(uint32_t error) {
  last_error = error;
  return nullptr;
}

// Checks the handle for the request calls and records the error itself, so on null they simply
// return false without calling Fail again.
RequestState* AsRequest(HINTERNET h) {
  if (!h) return FailNull(kErrorInvalidHandle);
  if (h->kind != WinHttpHandle::Kind::kRequest) return FailNull(kErrorWinHttpIncorrectHandleType);
  return h->request.get();
}

std::string Narrow(const std::wstring& text) { return WideToUtf8Text(text); }
std::wstring Wide(const std::string& text) { return Utf8ToWideText(text); }

std::string Trim(std::string s) {
  // The parameter is unsigned because std::isspace is undefined for negative values, which bytes
  // of UTF-8 text can be where char is signed.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// The lengths are compared first, so a name that is merely a prefix of the other does not match.
bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The proxy a request goes through, or nothing for a direct connection.
std::optional<std::pair<std::string, int>> EffectiveProxy(const RequestState& r) {
  return winhttp_proxy::ProxyFor(r.proxy ? *r.proxy : r.connection->session->proxy,
                                 r.connection->host);
}

// Opens and closes one TCP connection, so that an unreachable server fails the send as it does
// on Windows. 0 or the WinHTTP error.
uint32_t ProbeConnection(const std::string& host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes in as text, so the returned addresses already carry it and can be passed to
  // connect as they are.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return kErrorWinHttpNameNotResolved;
  }
  // Stays in place when every address refuses. If one address times out and the others refuse, the
  // time-out is what gets reported.
  uint32_t error = kErrorWinHttpCannotConnect;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // The limit applies to each address in turn: a name with three silent addresses and a limit
      // of 60,000 ms can take 180 seconds. A limit of 0 becomes -1, which for poll means no limit.
      rc = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
      if (rc == 0) {
        error = kErrorWinHttpTimeout;
        ::close(fd);
        continue;
      }
      // poll also reports a socket as ready when the connection was refused, so SO_ERROR is what
      // tells success from failure.
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      rc = (rc > 0 && so_error == 0) ? 0 : -1;
    }
    ::close(fd);
    if (rc == 0) {
      error = 0;
      break;
    }
  }
  ::freeaddrinfo(found);
  return error;
}

// Builds a fresh client for one exchange from the current session time-outs and the proxy that
// applies. It is called at receive time, so options changed after the send still count.
std::unique_ptr<httplib::ClientImpl> MakeClient(const RequestState& r) {
  const ConnectState& c = *r.connection;
  std::unique_ptr<httplib::ClientImpl> client;
  if (r.secure) {
    // Kept as an SSLClient until the certificate settings are made, since the trust store setter
    // and verification are configured before the pointer becomes the general client type.
    auto ssl = std::make_unique<httplib::SSLClient>(c.host, c.port);
    ssl->enable_server_certificate_verification(true);
    ssl->set_ca_cert_store(NewMachineTrustStore());
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(c.host, c.port);
  }
  const SessionState& s = *c.session;
  client->set_connection_timeout(Limit(s.connect_ms));
  client->set_write_timeout(Limit(s.send_ms));
  client->set_read_timeout(Limit(s.receive_ms));
  // Each client serves one exchange, so there is no later request to keep the connection open for.
  client->set_keep_alive(false);
  // Redirects, the path and the body pass through untouched: a 302 reaches the caller as a 302,
  // the path goes out as it was given, and compressed bytes stay compressed in line with their
  // headers.
  client->set_follow_location(false);
  client->set_url_encode(false);
  client->set_decompress(false);
  if (const auto proxy = EffectiveProxy(r)) client->set_proxy(proxy->first, proxy->second);
  return client;
}

// Changes the signal setting of the whole process. WinHttpOpen is the place for it because
// connections and requests can only be made from a session.
void IgnoreSigpipeOnce() {
  // Windows has no SIGPIPE; a server that closes mid-request must fail the call, not the process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

uint32_t WinHttpGetLastError() { return last_error; }

HINTERNET WinHttpOpen(const std::wstring& agent, uint32_t access_type,
                      const std::wstring& proxy_name, const std::wstring& proxy_bypass) {
  IgnoreSigpipeOnce();
  auto session = std::make_shared<SessionState>();
  session->agent = Narrow(agent);
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    // The other two accepted types leave the default in place, which is a direct connection.
    session->proxy = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy_name, proxy_bypass};
  } else if (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
             access_type != WINHTTP_ACCESS_TYPE_NO_PROXY) {
    return FailNull(kErrorInvalidParameter);
  }
  return new WinHttpHandle{WinHttpHandle::Kind::kSession, std::move(session), nullptr, nullptr};
}

bool WinHttpSetTimeouts(HINTERNET session, int, int connect_ms, int send_ms, int receive_ms) {
  if (!session) return Fail(kErrorInvalidHandle);
  if (session->kind != WinHttpHandle::Kind::kSession) return Fail(kErrorWinHttpIncorrectHandleType);
  // All values are checked before any is stored, so a rejected call changes nothing. Both -1 and 0
  // are accepted as no limit and end up as 0.
  if (connect_ms < -1 || send_ms < -1 || receive_ms < -1) return Fail(kErrorInvalidParameter);
  session->session->connect_ms = std::max(connect_ms, 0);
  session->session->send_ms = std::max(send_ms, 0);
  session->session->receive_ms = std::max(receive_ms, 0);
  return true;
}

// Works on a local result and fills `components` only when the whole URL is valid, so the caller's
// struct is unchanged on failure.
bool WinHttpCrackUrl(const std::wstring& url, UrlComponents* components) {
  const std::string text = Narrow(url);
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return Fail(kErrorWinHttpUnrecognizedScheme);
  const std::string scheme = text.substr(0, scheme_end);
  UrlComponents out;
  if (SameNoCase(scheme, "http")) {
    out.scheme = INTERNET_SCHEME_HTTP;
    out.port = 80;
  } else if (SameNoCase(scheme, "https")) {
    out.scheme = INTERNET_SCHEME_HTTPS;
    out.port = 443;
  } else {
    return Fail(kErrorWinHttpUnrecognizedScheme);
  }
  std::string rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (const auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  // Drops user information up to the last '@', before the search for a colon: in "user:pw@h:81"
  // the first colon would otherwise be taken for the start of the port.
  if (authority.find('@') != std::string::npos) authority.erase(0, authority.rfind('@') + 1);
  // An IPv6 address contains colons, so its end is found by the bracket. "[::1]:8080" gives the
  // host "::1" and leaves ":8080" for the port check below.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return Fail(kErrorWinHttpInvalidUrl);
    out.host = Wide(authority.substr(1, close - 1));
    authority.erase(0, close + 1);
  } else {
    const auto colon = authority.find(':');
    out.host = Wide(authority.substr(0, colon));
    authority.erase(0, colon == std::string::npos ? authority.size() : colon);
  }
  if (!authority.empty()) {
    if (authority[0] != ':') return Fail(kErrorWinHttpInvalidUrl);
    const std::string digits = authority.substr(1);
    // The length test comes before std::stoi, which throws on values too large for an int. Five
    // digits reach at most 99999, and the last test then refuses anything above 65535.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) > 65535) {
      return Fail(kErrorWinHttpInvalidUrl);
    }
    out.port = static_cast<INTERNET_PORT>(std::stoi(digits));
  }
  if (out.host.empty()) return Fail(kErrorWinHttpInvalidUrl);
  out.path = Wide(path);
  *components = std::move(out);
  return true;
}

HINTERNET WinHttpConnect(HINTERNET session, const std::wstring& host, INTERNET_PORT port) {
  if (!session) return FailNull(kErrorInvalidHandle);
  if (session->kind != WinHttpHandle::Kind::kSession) {
    return FailNull(kErrorWinHttpIncorrectHandleType);
  }
  if (host.empty()) return FailNull(kErrorWinHttpInvalidUrl);
  auto connection = std::make_shared<ConnectState>();
  connection->session = session->session;
  connection->host = Narrow(host);
  connection->port = port;
  return new WinHttpHandle{WinHttpHandle::Kind::kConnect, nullptr, std::move(connection), nullptr};
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const std::wstring& verb,
                             const std::wstring& object_name, uint32_t flags) {
  if (!connection) return FailNull(kErrorInvalidHandle);
  if (connection->kind != WinHttpHandle::Kind::kConnect) {
    return FailNull(kErrorWinHttpIncorrectHandleType);
  }
  auto request = std::make_unique<RequestState>();
  request->connection = connection->connection;
  request->verb = verb.empty() ? "GET" : Narrow(verb);
  request->path = object_name.empty() ? "/" : Narrow(object_name);
  // A line break in the path or verb would end the request line early and let the rest pass as
  // headers. A space in the verb would shift the fields of that line.
  if (request->path.find_first_of("\r\n") != std::string::npos ||
      request->verb.find_first_of(" \r\n") != std::string::npos) {
    return FailNull(kErrorWinHttpInvalidUrl);
  }
  request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  return new WinHttpHandle{WinHttpHandle::Kind::kRequest, nullptr, nullptr, std::move(request)};
}

bool WinHttpSetOption(HINTERNET request, uint32_t option, const WinHttpProxyInfo& value) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  if (option != WINHTTP_OPTION_PROXY) return Fail(kErrorWinHttpInvalidOption);
  if (value.access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
      value.access_type != WINHTTP_ACCESS_TYPE_NO_PROXY) {
    return Fail(kErrorInvalidParameter);
  }
  r->proxy = value;
  return true;
}

// Handles the lines one by one, so when a bad line fails the call, the lines before it stay added.
bool WinHttpAddRequestHeaders(HINTERNET request, const std::wstring& headers, uint32_t modifiers) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  const std::string text = Narrow(headers);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // For the last line this goes past the end of the text, which ends the loop.
    start = end + 2;
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // The text was split at CRLF pairs, so a lone CR or LF can still sit inside a line and is
    // refused here.
    if (colon == std::string::npos || colon == 0 ||
        line.find_first_of("\r\n") != std::string::npos) {
      return Fail(kErrorWinHttpInvalidHeader);
    }
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    auto existing = std::find_if(r->headers.begin(), r->headers.end(),
                                 [&](const auto& h) { return SameNoCase(h.first, name); });
    // Coalescing wins if both flags are given. "a=1" joined with "b=2" becomes "a=1; b=2", and an
    // empty new value changes nothing. With neither flag a second header of the same name is
    // added.
    if (existing != r->headers.end() && (modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
      if (!value.empty()) {
        existing->second += existing->second.empty() ? value : "; " + value;
      }
    } else if (existing != r->headers.end() && (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE)) {
      existing->second = value;
    } else {
      r->headers.emplace_back(name, value);
    }
  }
  return true;
}

// Starts the request over: earlier body data is dropped and the flags are cleared, while headers
// and the proxy option stay. The test connection is closed again, and WinHttpReceiveResponse opens
// the one that carries the request.
bool WinHttpSendRequest(HINTERNET request, uint32_t total_length) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  r->sent = false;
  r->received = false;
  r->data.clear();
  r->total_length = total_length;
  const auto proxy = EffectiveProxy(*r);
  // With a proxy, the proxy is what gets tested, because the client will connect to it and not to
  // the server.
  const uint32_t error =
      proxy ? ProbeConnection(proxy->first, proxy->second, r->connection->session->connect_ms)
            : ProbeConnection(r->connection->host, r->connection->port,
                              r->connection->session->connect_ms);
  if (error != 0) return Fail(error);
  r->sent = true;
  return true;
}

bool WinHttpWriteData(HINTERNET request, const void* data, uint32_t length, uint32_t* written) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  if (!r->sent || r->received) return Fail(kErrorWinHttpIncorrectHandleState);
  if (length > 0 && !data) return Fail(kErrorInvalidParameter);
  // Data gathers in memory until the receive, so a success here says nothing about the server
  // having it.
  r->data.append(static_cast<const char*>(data), length);
  if (written) *written = length;
  return true;
}

// On failure the sent flag and the data are kept, so the call can be repeated without another
// send.
bool WinHttpReceiveResponse(HINTERNET request) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  if (!r->sent || r->received) return Fail(kErrorWinHttpIncorrectHandleState);
  // Joins the worker of an earlier answer, if this handle had one, before a new exchange begins.
  r->transfer.reset();

  httplib::Request req;
  req.method = r->verb;
  req.path = r->path;
  for (const auto& [name, value] : r->headers) {
    // The library gives a request without data its own "Content-Length: 0"; a second one from
    // the caller would make the request malformed.
    if (r->data.empty() && SameNoCase(name, "Content-Length")) continue;
    req.headers.emplace(name, value);
  }
  // A User-Agent among the caller's own headers takes precedence over the session's agent.
  if (!req.has_header("User-Agent"))
    req.headers.emplace("User-Agent", r->connection->session->agent);
  req.body = r->data;

  auto transfer =
      std::make_unique<WinHttpTransfer>(MakeClient(*r), r->connection->session->receive_ms);
  uint32_t error = 0;
  // A transfer that failed is destroyed on return, which joins its worker.
  if (!transfer->Start(std::move(req), &error)) return Fail(error);
  const httplib::Response& answer = transfer->head();
  r->received = true;
  r->sent = false;
  r->status = answer.status;
  // Rebuilds the status line, for example "HTTP/1.1 200 OK". The version is what follows the
  // slash; without a slash, find gives npos, adding 1 wraps to 0, and the whole text is used.
  r->raw_headers = "HTTP/" +
                   (answer.version.empty() ? std::string("1.1")
                                           : answer.version.substr(answer.version.find('/') + 1)) +
                   " " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) r->raw_headers += name + ": " + value + "\r\n";
  r->raw_headers += "\r\n";
  // `answer` refers into the transfer object itself, which stays where it is when the pointer
  // moves.
  r->transfer = std::move(transfer);
  return true;
}

bool WinHttpQueryHeaders(HINTERNET request, uint32_t info_level, std::wstring* value) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  if (!r->received) return Fail(kErrorWinHttpIncorrectHandleState);
  switch (info_level) {
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      *value = Wide(r->raw_headers);
      return true;
    case WINHTTP_QUERY_STATUS_CODE:
      *value = std::to_wstring(r->status);
      return true;
    default:
      return Fail(kErrorWinHttpHeaderNotFound);
  }
}

bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  if (!r->received || !r->transfer) return Fail(kErrorWinHttpIncorrectHandleState);
  uint32_t error = 0;
  if (!r->transfer->Available(available, &error)) return Fail(error);
  return true;
}

// Does not wait, so 0 bytes read can mean that nothing has arrived yet. WinHttpQueryDataAvailable
// is the call that waits and that tells the end of the body from an error.
bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t to_read, uint32_t* read) {
  RequestState* r = AsRequest(request);
  if (!r) return false;
  if (!r->received || !r->transfer) return Fail(kErrorWinHttpIncorrectHandleState);
  if (to_read > 0 && !buffer) return Fail(kErrorInvalidParameter);
  const size_t n = to_read > 0 ? r->transfer->Read(buffer, to_read) : 0;
  if (read) *read = static_cast<uint32_t>(n);
  return true;
}

bool WinHttpCloseHandle(HINTERNET handle) {
  if (!handle) return Fail(kErrorInvalidHandle);
  // Deleting a request handle stops and joins its worker. Deleting a session or connection handle
  // gives up one share of its state, which open requests may still hold.
  delete handle;
  return true;
}

bool WinHttpGetIEProxyConfigForCurrentUser(WinHttpIeProxyConfig* config) {
  if (!config) return Fail(kErrorInvalidParameter);
  *config = winhttp_proxy::UserProxySettings();
  return true;
}

// Fetches the script through this module's own calls on the caller's session, so the session's
// proxy and time-outs apply to the download as well.
bool WinHttpGetProxyForUrl(HINTERNET session, const std::wstring& url,
                           const WinHttpAutoProxyOptions& options, WinHttpProxyInfo* info) {
  if (!session) return Fail(kErrorInvalidHandle);
  if (session->kind != WinHttpHandle::Kind::kSession) return Fail(kErrorWinHttpIncorrectHandleType);
  if (url.empty() || !info) return Fail(kErrorInvalidParameter);
  if (!(options.flags & WINHTTP_AUTOPROXY_CONFIG_URL) || options.auto_config_url.empty()) {
    return Fail(kErrorWinHttpAutodetectionFailed);
  }
  UrlComponents script_url;
  if (!WinHttpCrackUrl(options.auto_config_url, &script_url)) {
    return Fail(kErrorWinHttpUnableToDownloadScript);
  }

  HINTERNET connection = WinHttpConnect(session, script_url.host, script_url.port);
  HINTERNET request =
      connection
          ? WinHttpOpenRequest(connection, L"GET", script_url.path,
                               script_url.scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)
          : nullptr;
  std::wstring status;
  // The chain stops at the first step that fails. Redirects are not followed, so a script address
  // that answers 301 counts as a failed download.
  bool downloaded = request && WinHttpSendRequest(request, 0) && WinHttpReceiveResponse(request) &&
                    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, &status) &&
                    status == L"200";
  // A script is a few kilobytes; one that does not end within the limit is not read further.
  constexpr size_t kMaxScript = 1 << 20;
  std::string script;
  for (uint32_t available = 0; downloaded;) {
    if (!WinHttpQueryDataAvailable(request, &available)) downloaded = false;
    if (!downloaded || available == 0) break;
    // Checked before the bytes are taken, so the buffer does not grow past the limit: a script of
    // exactly 1,048,576 bytes passes and one more byte fails.
    if (script.size() + available > kMaxScript) {
      downloaded = false;
      break;
    }
    const size_t at = script.size();
    script.resize(at + available);
    uint32_t read = 0;
    WinHttpReadData(request, script.data() + at, available, &read);
    // Cuts the buffer back to the bytes really read, so no padding zeros reach the script parser.
    script.resize(at + read);
  }
  // Both handles are closed before the result is looked at, so failed downloads release them too.
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  // Replaces the error left by the step that failed, so callers see one code for any download
  // problem.
  if (!downloaded) return Fail(kErrorWinHttpUnableToDownloadScript);

  uint32_t error = 0;
  if (!winhttp_proxy::ProxyFromScript(script, info, &error)) return Fail(error);
  return true;
}

}  // namespace platform
