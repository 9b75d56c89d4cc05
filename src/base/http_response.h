// HttpResponse: the result of every HTTP function of the program, over libcurl or the WinHTTP
// fallback. A plain value record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// The most of a posted request's answer that is held in memory: far above any gateway answer (a
// few kilobytes of JSON). A longer answer fails the request with an empty body. Downloads go to
// their file as they arrive and have no such bound.
inline constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;
// The most of an answer's header lines that is kept, for the same reason.
inline constexpr size_t kMaxHeaderBytes = 1024 * 1024;

struct HttpResponse {
  std::string body;        // response body as received; empty for downloads and uploads
  std::string header;      // raw response header lines, in arrival order, line ends included
  int32_t http_code = 0;   // status of the last response; 0 when none was received
  int32_t error_code = 0;  // 0, or the CURLcode, the errno, or the Win32/WinHTTP error
};

// The one failure rule the monitoring and the callers share: a status of 400 or more, or a
// transfer error. Callers that post also treat an empty body as failure themselves.
inline bool IsHttpFailure(const HttpResponse& response) {
  return response.http_code >= 400 || response.error_code != 0;
}

}  // namespace base
