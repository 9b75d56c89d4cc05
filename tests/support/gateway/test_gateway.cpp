/*
 * Runs an HTTP or HTTPS server on its own thread and answers from scripts set per path. Each
 * request goes through Serve(), which records it, numbers it within its path and picks the script
 * under mu_, then runs the script unlocked and turns the reply into a response, a delay or a cut
 * connection. Stop() uses the same mutex and a condition variable to end delays early before it
 * joins the thread.
 */
#include "support/gateway/test_gateway.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <random>

namespace testing_support {
namespace {

// The sizes are compared first, so a name that is a mere prefix of the other does not match.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Port of the socket's own end, or of the far end when `peer` is true. Gives -1 for descriptors
// that are not IPv4 sockets or, with `peer`, are not connected, so plain files and the listening
// socket drop out of the search below.
int LocalPort(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// The server library hands a handler no socket, so the connection is found by its two ports.
void ShutdownConnection(int server_port, int peer_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    // "." and ".." convert to 0, so the check on the next step skips them along with the standard
    // streams.
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    // The client often lives in the same process, so both ends can appear here. With server port
    // 40000 and client port 51000, the server's end reads (40000, 51000) and the client's (51000,
    // 40000); just the first matches. The socket is shut down, not closed, because the descriptor
    // still belongs to the server library.
    if (LocalPort(fd, false) == server_port && LocalPort(fd, true) == peer_port) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(dir);
}

std::filesystem::path NewTempFolder() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("tolvane-gateway-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return true;
  }
  return false;
}

// A missing header gives an empty string, the same as an empty value; HasHeader() tells the two
// apart. The multimap orders names by their bytes, so of "X-Id" and "x-id" the first spelling is
// found first, whichever arrived first.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

GatewayReply GatewayReply::Ok(std::string body, std::string content_type) {
  GatewayReply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

GatewayReply GatewayReply::Status(int status, std::string body) {
  GatewayReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = "text/plain";
  return reply;
}

GatewayReply GatewayReply::Close() {
  GatewayReply reply;
  reply.kind = Kind::kClose;
  return reply;
}

GatewayReply GatewayReply::Stall(std::chrono::milliseconds duration) {
  GatewayReply reply;
  reply.kind = Kind::kStall;
  reply.stall = duration;
  return reply;
}

GatewayScript Always(GatewayReply reply) {
  return [reply](const RecordedRequest&, int) { return reply; };
}

// Keeps no counter of its own and relies on the gateway's index: with `failures` 2, requests 0 and
// 1 fail and request 2 onwards succeeds.
GatewayScript FailThenSucceed(int failures, GatewayReply failure, GatewayReply success) {
  return [=](const RecordedRequest&, int index) { return index < failures ? failure : success; };
}

// Both clients share the path's index. If the primary client used index 0, the fallback's first
// request carries index 1, so a FailThenSucceed(1, ...) given as `fallback` would succeed straight
// away.
GatewayScript ByClient(GatewayScript primary, GatewayScript fallback) {
  return [=](const RecordedRequest& request, int index) {
    return request.FromFallbackClient() ? fallback(request, index) : primary(request, index);
  };
}

TestGateway::TestGateway(TestGatewayOptions options) : tls_(options.tls) {
  // A client that vanishes mid-answer must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::path folder = options.folder;
  if (folder.empty()) {
    own_folder_ = NewTempFolder();
    folder = own_folder_;
  }
  certificates_ = std::make_unique<TestCertificates>(folder / "certificates");
  if (tls_) {
    const CertificateFiles files = certificates_->Server(options.certificate);
    server_ = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // An idle keep-alive connection occupies a server thread, so a short limit keeps Stop() from
  // waiting long on a client that stays connected.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(5);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  server_->Options(".*", handler);
  // Binding is separate from listening so that port_ has its final value before the server thread
  // starts; Serve() reads it without a lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test gateway: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so a quick test could otherwise never end.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestGateway::~TestGateway() {
  Stop();
  if (!own_folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own_folder_, ec);
  }
}

// Stalled handlers are woken before the join, which would otherwise last as long as their stall.
// The flag is set under mu_ so that a handler about to wait cannot miss the wake-up. After a first
// call the thread is no longer joinable, so the destructor can call this again.
void TestGateway::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Replaces an earlier script but leaves the path's count alone: a script set after three requests
// is first called with index 3.
void TestGateway::Handle(const std::string& path, GatewayScript script) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(script);
}

std::string TestGateway::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestGateway::Url(const std::string& path) const {
  return (tls_ ? "https://" : "http://") + host() + path;
}

// `facts` is the function's own copy, and missing "services" or "trust" objects are created on the
// way. Other keys in them are kept.
nlohmann::json TestGateway::AddToMachine(nlohmann::json facts, bool as_test_host) const {
  facts["services"][as_test_host ? "gateway_test_host" : "gateway_host"] = host();
  facts["trust"]["ca_file"] = ca_file().string();
  return facts;
}

std::vector<RecordedRequest> TestGateway::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> TestGateway::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// True when the full duration passed, false when the gateway stopped first. The wait releases mu_,
// so other requests are still recorded meanwhile.
bool TestGateway::WaitWhileRunning(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void TestGateway::Serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded;
  recorded.method = req.method;
  recorded.path = req.path;
  // Cut at the first '?', so a target "/a?b?c" gives the query "b?c".
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    recorded.query = req.target.substr(q + 1);
  }
  for (const auto& [name, value] : req.headers) {
    // The server library adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    recorded.headers.emplace(name, value);
  }
  recorded.body = req.body;
  for (const auto& [name, file] : req.files) {
    recorded.parts.push_back({file.name, file.filename, file.content_type, file.content});
  }
  recorded.arrival = std::chrono::steady_clock::now();

  GatewayScript script;
  int index = 0;
  {
    // Recording and numbering share one lock, so a request's index equals its position in
    // Requests(path). Requests without a script are counted too. The script is copied out and run
    // unlocked, so it may call Handle() or Requests(), which take the same non-recursive mutex.
    std::lock_guard lock(mu_);
    requests_.push_back(recorded);
    if (auto it = scripts_.find(req.path); it != scripts_.end()) script = it->second;
    index = counts_[req.path]++;
  }
  if (!script) {
    res.status = 404;
    res.set_content("no script for this path", "text/plain");
    return;
  }
  const GatewayReply reply = script(recorded, index);
  switch (reply.kind) {
    case GatewayReply::Kind::kStall:
      WaitWhileRunning(reply.stall);
      [[fallthrough]];
    case GatewayReply::Kind::kClose:
      // Reached for a stall as well, whether it ran its full time or was cut short. The status set
      // next is for the library's own processing; the connection is already shut down.
      ShutdownConnection(port_, req.remote_port);
      res.status = 500;
      return;
    case GatewayReply::Kind::kRespond:
      break;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content(reply.body, reply.content_type);
}

}  // namespace testing_support
