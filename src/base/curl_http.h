// The program's primary HTTP functions over libcurl: a POST of a text body to the store gateway,
// the same POST with the caller's header list, a GET into a file, and a multipart upload of a
// whole file. Each is one blocking request on its own transfer handle; nothing survives between
// calls. Each request (except a download whose file cannot be opened) is reported as
// "cgi_monitor" (base/cgi_monitor.h). Retries and fallbacks are the callers' business.
//
// A posted request's answer is held in memory up to kMaxAnswerBytes (base/http_response.h) and
// its header lines up to kMaxHeaderBytes; a longer answer fails with CURLE_FILESIZE_EXCEEDED and
// an empty body. A download goes to its file as it arrives.
//
// TLS peers and host names are always verified against the machine's trust
// (platform/tls_trust.h). Redirects are not followed. A request that cannot connect within the
// connect time-out, or that receives less than one byte per second for the low-speed time,
// fails with CURLE_OPERATION_TIMEDOUT, so a stalled server cannot hold a caller for ever.
//
// libcurl's global initialisation runs before main. Every function is safe for concurrent use.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/http_response.h"

namespace base {

// The gateway's business id, sent with every post to it.
inline constexpr const char* kBusinessIdHeader = "Vuv-Access-Businessid";
inline constexpr const char* kBusinessId = "pc_wmx";

// POST of `body` without a Content-Type header, with its Content-Length and the business id.
HttpResponse CurlPost(const std::string& url, const std::string& body);

// POST of `body` with the caller's header list; the caller keeps ownership of `headers`.
HttpResponse CurlPostWithHeaders(const std::string& url, curl_slist* headers,
                                 const std::string& body);

// GET of `url` into the file at the Windows-form `file_path`, truncated first. The file keeps
// whatever arrived, error pages included. A file that cannot be opened gives error_code = errno,
// no request and no event.
HttpResponse CurlDownload(const std::string& url, const std::wstring& file_path);

// Multipart POST of the file at the Windows-form `file_path` as part "file" (file name "data"),
// after the text parts "cache-control:" and "content-type:". The file is streamed as it is sent,
// never held in memory, and never read through a link; an unreadable or empty file sends the
// two text parts only. The response body is not collected.
HttpResponse CurlUploadFile(const std::string& url, const std::wstring& file_path);

// Bounds of one request on top of the shared limits, for callers that must not wait long or
// take much (a window that waits for an answer, a picture from a configured URL). Zero leaves a
// bound off. Past max_body_bytes the transfer ends with CURLE_FILESIZE_EXCEEDED (a post keeps no
// body; the bound of a post is at most kMaxAnswerBytes); past total_timeout
// with CURLE_OPERATION_TIMEDOUT.
struct CurlRequestBounds {
  std::chrono::milliseconds total_timeout{0};
  uint64_t max_body_bytes = 0;
};
HttpResponse CurlPost(const std::string& url, const std::string& body,
                      const CurlRequestBounds& bounds);
// A download that goes past its bounds leaves what arrived in the file; the caller deletes it.
HttpResponse CurlDownload(const std::string& url, const std::wstring& file_path,
                          const CurlRequestBounds& bounds);

// Transfer callbacks: append size * count bytes to the response's body or header.
size_t CurlWriteBody(char* data, size_t size, size_t count, void* response);
size_t CurlWriteHeader(char* data, size_t size, size_t count, void* response);

// The limits that keep a request from hanging. Tests shorten them; production keeps the defaults.
struct CurlTransferLimits {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds low_speed_time{60};  // below 1 byte/s for this long aborts the transfer
};
CurlTransferLimits GetCurlTransferLimits();
void SetCurlTransferLimits(const CurlTransferLimits& limits);

}  // namespace base
