// The program's second HTTP client, over the platform layer's Linux implementation of WinHTTP
// instead of libcurl. The install engine turns to it after its libcurl attempts failed: WinHttpPost
// for the client-update and self-update requests, WinHttpDownload for downloads. Every request is
// reported as "cgi_monitor" like the libcurl ones (base/cgi_monitor.h).
//
// WinHttpClient performs one request with up to three send attempts, reading the user's proxy
// settings after a failed send. It keeps the answer in memory up to kMaxAnswerBytes (a longer
// one fails with ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW), or hands it to a body sink as it
// arrives, which is how downloads reach their file. Its error is that of the attempt that got
// the answer: errors of earlier, abandoned attempts are dropped once a later attempt receives a
// response. TLS peers are always verified.
//
// Thread-safety: a client belongs to one thread; the free functions may run on any thread at once.
// Progress callbacks run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_response.h"
#include "platform/winhttp.h"

namespace base {

// Receives the percentage of the body received so far.
using HttpProgressCallback = std::function<void(double percent)>;

// Takes an answer's body as it arrives: once with no bytes when the response is received, then
// with each piece. Returns 0, or the Win32 error that stops the body there.
using HttpBodySink = std::function<uint32_t(std::string_view bytes)>;

// Time-outs in milliseconds: resolve, connect, send, receive.
struct HttpTimeouts {
  int32_t resolve = 0;
  int32_t connect = 0;
  int32_t send = 0;
  int32_t receive = 0;
};

// Matches `pattern` (captures written in braces, case ignored) repeatedly over `text` and puts the
// first capture of each match into `out`, skipping texts already there (case ignored). `out` is
// cleared first. False, without matching, for an empty pattern or text or a pattern that does not
// parse.
bool RegexMatchAll(const std::wstring& pattern, const std::wstring& text,
                   std::vector<std::wstring>* out);

class WinHttpClient {
 public:
  enum class Mode { kRaw, kText };

  inline static const wchar_t* const kUserAgent = L"tolvane_install";

  WinHttpClient(std::wstring url, HttpProgressCallback progress);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Performs the request; the outcome is read from the accessors. `method` is "GET" or "POST".
  // True when a response was received.
  bool Request(Mode mode, const std::wstring& method);

  // The status as text, or "404" when no status was received.
  std::wstring StatusCode() const;

  // Calls the progress callback with received * 100 / content length, when both are set.
  void ReportProgress(uint64_t received);

  void set_extra_headers(std::wstring headers) { extra_headers_ = std::move(headers); }
  void set_post_data(std::string data) { post_data_ = std::move(data); }
  void set_timeouts(const HttpTimeouts& timeouts) { timeouts_ = timeouts; }
  // The body goes to `sink` instead of body().
  void set_body_sink(HttpBodySink sink) { body_sink_ = std::move(sink); }

  const std::wstring& host_name() const { return host_name_; }
  const std::wstring& raw_headers() const { return raw_headers_; }
  const std::wstring& response_text() const { return response_text_; }
  const std::wstring& charset() const { return charset_; }
  const std::string& body() const { return body_; }
  // Bytes of the body received, held or handed to the sink.
  uint64_t body_length() const { return body_length_; }
  uint32_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  const HttpTimeouts& timeouts() const { return timeouts_; }

 private:
  void RecordError() { last_error_ = platform::WinHttpGetLastError(); }
  // One send attempt; true when a response was received.
  bool Attempt(platform::HINTERNET request);
  // Reads the user's proxy settings after a failed send; true when the request was sent through
  // a discovered proxy.
  bool DiscoverProxy(platform::HINTERNET request);
  void ReadHeaders(platform::HINTERNET request);
  void ReadBody(platform::HINTERNET request);
  void DecodeText();

  std::wstring url_;
  std::wstring host_name_;
  std::wstring raw_headers_;
  std::wstring response_text_;
  std::wstring charset_ = L"utf-8";
  std::string body_;
  uint64_t body_length_ = 0;
  HttpBodySink body_sink_;
  HttpProgressCallback progress_;
  uint32_t content_length_ = 0;
  std::wstring extra_headers_;
  std::optional<std::string> post_data_;
  uint32_t last_error_ = 0;
  std::wstring status_text_;
  HttpTimeouts timeouts_{0, 60000, 30000, 30000};
  platform::HINTERNET session_ = nullptr;
  bool headers_added_ = false;
};

// GET of `url` into the file at the Windows-form `file_path`, written as the body arrives. The
// file is written (truncated first) whenever a response arrived, error pages and empty bodies
// included; a file that cannot be written stops the body and makes the result fail with its
// Win32 error.
HttpResponse WinHttpDownload(const std::string& url, const std::wstring& file_path,
                             HttpProgressCallback progress = {},
                             std::optional<HttpTimeouts> timeouts = std::nullopt);
HttpResponse WinHttpDownloadWide(const std::wstring& url, const std::wstring& file_path,
                                 HttpProgressCallback progress = {},
                                 std::optional<HttpTimeouts> timeouts = std::nullopt);

// POST of `body` with its Content-Length, the given Content-Type (sent even when empty) and the
// gateway's business id. The answer is decoded to text by its charset and returned as UTF-8; one
// longer than kMaxAnswerBytes fails with ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW and no body.
HttpResponse WinHttpPost(const std::string& url, const std::string& body,
                         const std::string& content_type);

}  // namespace base
