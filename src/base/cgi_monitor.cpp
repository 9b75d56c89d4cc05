/*
 * Turns a finished HTTP request into a telemetry event. A record notes its start time when it is
 * constructed, so it has to be created just before the request is sent. ReportCgiMonitor then
 * sends the brief parameters for a success, or the same set extended with bodies, header and error
 * codes for a failure. Text from the URL and the response goes through ShortenForReport, which
 * keeps it valid UTF-8 and bounded in length.
 */
#include "base/cgi_monitor.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"

namespace base {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Length of the UTF-8 sequence that starts with `lead`; 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // The count of leading one bits gives the length; a continuation byte (10xxxxxx) matches no test
  // and yields 0.
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

// The limit counts bytes, not characters, and the cut never splits a character.
std::string ShortenForReport(const std::string& text, size_t limit) {
  // Round-tripping through wide text replaces malformed sequences, so the telemetry encoder
  // never meets invalid UTF-8.
  const std::string clean = WideToUtf8(Utf8ToWide(text));
  if (clean.size() <= limit) return clean;
  size_t end = 0;
  while (end < clean.size()) {
    const size_t n = SequenceLength(static_cast<unsigned char>(clean[end]));
    // With limit 4 and "ab" followed by a 3-byte character, 2 + 3 exceeds 4, so only "ab" is kept.
    if (n == 0 || end + n > limit) break;
    end += n;
  }
  return clean.substr(0, end);
}

CgiMonitorRecord::CgiMonitorRecord(std::string url, std::string method, std::string request_body)
    : start_time_(NowMs()),
      url_(std::move(url)),
      method_(std::move(method)),
      request_body_(std::move(request_body)) {}

CgiMonitorRecord::CgiMonitorRecord(std::string url)
    : CgiMonitorRecord(std::move(url), "Download", "null") {}

CgiMonitorRecord::CgiMonitorRecord(std::string url, const std::string& body)
    : CgiMonitorRecord(std::move(url), "Post", ShortenForReport(body)) {}

CgiMonitorRecord CgiMonitorRecord::ForUpload(std::string url, uint64_t file_size) {
  // Only the size is recorded, so the file's contents never enter the report.
  return CgiMonitorRecord(std::move(url), "Post", fmt::format("<file of {} bytes>", file_size));
}

ReportParams BuildCgiBriefParams(const CgiMonitorRecord& record) {
  const int64_t elapsed = NowMs() - record.start_time();
  return {
      {"cgi_request_url", ShortenForReport(record.url())},
      {"cgi_request_method", record.method()},
      {"cgi_request_comsume", std::to_string(static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed))},
      {"cgi_request_result", "0"},
  };
}

ReportParams BuildCgiFailureParams(const CgiMonitorRecord& record, const HttpResponse& response) {
  ReportParams params = BuildCgiBriefParams(record);
  // Overwrites the "0" that the brief set put there for success.
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = record.request_body();
  params["cgi_request_http_code"] = std::to_string(response.http_code);
  params["cgi_request_error_code"] = std::to_string(response.error_code);
  params["cgi_request_response_body"] = ShortenForReport(response.body);
  params["cgi_request_response_header"] = ShortenForReport(response.header);
  return params;
}

void ReportCgiMonitor(const CgiMonitorRecord& record, const HttpResponse& response) {
  ReportEvent(kCgiMonitorEvent, IsHttpFailure(response) ? BuildCgiFailureParams(record, response)
                                                        : BuildCgiBriefParams(record));
}

}  // namespace base
