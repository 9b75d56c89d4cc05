// TestGateway: an HTTPS (or plain HTTP) server on 127.0.0.1, port 0, for tests that talk to the
// store gateway or any other server of the product. It records every request it receives
// (method, path, headers, body, arrival time) and answers each path from the test's script:
// a status and body, a stall, or a connection closed without any answer.
//
// The certificate comes from a CA the gateway makes in the test's folder; a test trusts it by
// putting AddToMachine(...) into machine.json. Later tests register more paths with Handle, or
// use server() directly for what the script does not cover.
//
// Thread-safe: scripts run on the server's threads; the recording accessors take a lock.
// Destruction stops the server and wakes every stalled request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway/test_certificates.h"

namespace testing_support {

// The fallback HTTP client names itself with this user agent; the primary one sends none.
inline constexpr const char* kFallbackUserAgent = "tolvane_install";

// One part of a multipart/form-data request.
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string query;                                // text after '?', empty when none
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;                                 // empty for multipart requests: see parts
  std::vector<RecordedPart> parts;                  // multipart/form-data parts, ordered by name
  std::chrono::steady_clock::time_point arrival;

  // The first header of that name, compared without regard to case.
  bool HasHeader(const std::string& name) const;
  std::string Header(const std::string& name) const;
  // True when the request came from the fallback client.
  bool FromFallbackClient() const { return Header("User-Agent") == kFallbackUserAgent; }
};

struct GatewayReply {
  enum class Kind { kRespond, kClose, kStall };
  Kind kind = Kind::kRespond;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
  std::chrono::milliseconds stall{0};

  static GatewayReply Ok(std::string body, std::string content_type = "application/json");
  static GatewayReply Status(int status, std::string body = "");
  // The connection is closed without a byte of answer.
  static GatewayReply Close();
  // Nothing is sent for `duration` (or until the gateway stops); then the connection closes.
  static GatewayReply Stall(std::chrono::milliseconds duration);
};

// Decides the reply to one request; `index` counts the requests on that path, from 0.
using GatewayScript = std::function<GatewayReply(const RecordedRequest& request, int index)>;

// Script helpers.
GatewayScript Always(GatewayReply reply);
// `failures` times `failure`, then `success` for ever.
GatewayScript FailThenSucceed(int failures, GatewayReply failure, GatewayReply success);
// One reply for the primary client, another for the fallback client.
GatewayScript ByClient(GatewayScript primary, GatewayScript fallback);

struct TestGatewayOptions {
  bool tls = true;
  CertificateKind certificate = CertificateKind::kTrusted;
  std::filesystem::path folder;  // where the certificates go; default: a fresh temporary folder
};

class TestGateway {
 public:
  explicit TestGateway(TestGatewayOptions options = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // Answers requests of any method on `path` (exact match) from `script`. Paths without a script
  // answer 404.
  void Handle(const std::string& path, GatewayScript script);

  int port() const { return port_; }
  // "127.0.0.1:<port>", as machine.json's services name a host.
  std::string host() const;
  // "https://127.0.0.1:<port><path>" (http for a plain gateway).
  std::string Url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return certificates_->ca_file(); }

  // `facts` with this gateway as the gateway host (or the test host) and its CA trusted.
  nlohmann::json AddToMachine(nlohmann::json facts, bool as_test_host = false) const;

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;

  httplib::Server& server() { return *server_; }

  // Stops accepting and wakes stalled requests; the destructor calls it.
  void Stop();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  bool WaitWhileRunning(std::chrono::milliseconds duration);

  std::filesystem::path own_folder_;
  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, GatewayScript> scripts_;
  std::map<std::string, int> counts_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testing_support
