// Request monitoring: every HTTP request of the program is reported as the event "cgi_monitor"
// through the foundation's report sink, with four parameters on success and the full set on
// failure. Monitoring parameters are kept short and never carry file contents: request and
// response texts are cut to kCgiMonitorTextLimit bytes (at a UTF-8 boundary, malformed bytes
// replaced), and an upload is described by its size instead of its content.
//
// Thread-safe: a record belongs to the request function that made it; ReportCgiMonitor may run on
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/http_response.h"
#include "base/report_sink.h"

namespace base {

inline constexpr const char* kCgiMonitorEvent = "cgi_monitor";
inline constexpr size_t kCgiMonitorTextLimit = 1024;

class CgiMonitorRecord {
 public:
  // Download form: method "Download", request body "null".
  explicit CgiMonitorRecord(std::string url);
  // Post form: method "Post", request body = a short copy of `body`.
  CgiMonitorRecord(std::string url, const std::string& body);

  // Post form for an upload: the body is described as "<file of N bytes>".
  static CgiMonitorRecord ForUpload(std::string url, uint64_t file_size);

  int64_t start_time() const { return start_time_; }  // ms since 1970-01-01 UTC
  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  const std::string& request_body() const { return request_body_; }

 private:
  CgiMonitorRecord(std::string url, std::string method, std::string request_body);

  int64_t start_time_;
  std::string url_;
  std::string method_;
  std::string request_body_;
};

// "cgi_request_url", "cgi_request_method", "cgi_request_comsume" (ms since the record was made)
// and "cgi_request_result" "0".
ReportParams BuildCgiBriefParams(const CgiMonitorRecord& record);

// The brief set with "cgi_request_result" "-1" plus "cgi_request_body", "cgi_request_http_code",
// "cgi_request_error_code", "cgi_request_response_body" and "cgi_request_response_header".
ReportParams BuildCgiFailureParams(const CgiMonitorRecord& record, const HttpResponse& response);

// Sends "cgi_monitor" with the failure set when IsHttpFailure(response), else the brief set.
void ReportCgiMonitor(const CgiMonitorRecord& record, const HttpResponse& response);

// `text` cut to at most `limit` bytes at a character boundary, malformed UTF-8 replaced by U+FFFD.
std::string ShortenForReport(const std::string& text, size_t limit = kCgiMonitorTextLimit);

}  // namespace base
