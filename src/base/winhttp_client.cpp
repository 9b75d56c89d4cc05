/*
 * Fetches a URL through WinHTTP calls and turns the outcome into an HttpResponse. The download and
 * post functions configure a WinHttpClient, call Request once and then read its accessors. Request
 * opens the handles, runs Attempt up to three times and, once an answer is there, goes through
 * ReadHeaders, ReadBody and, in text mode, DecodeText. That order matters: the headers supply the
 * content length that ReportProgress divides by and the charset that DecodeText chooses its code
 * page from. Failures travel through last_error_, where a later one overwrites an earlier one.
 */
#include "base/winhttp_client.h"

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <limits>
#include <regex>

#include "base/cgi_monitor.h"
#include "base/curl_http.h"
#include "base/text.h"
#include "platform/native_files.h"
#include "platform/paths.h"
#include "platform/text_codec.h"
#include "platform/win_error.h"

namespace base {

using namespace platform;

namespace {

// Folds one wchar_t at a time with towlower, so letters outside ASCII depend on the C locale in
// force.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// Braces mark the captured group in the pattern syntax the callers use.
std::wstring ToEcmaScript(const std::wstring& pattern) {
  // A backslash and the character after it are copied as they stand, so \{ stays a literal brace,
  // while x={[a-z]+} becomes x=([a-z]+).
  std::wstring out;
  bool escaped = false;
  for (wchar_t c : pattern) {
    if (escaped) {
      out += c;
      escaped = false;
    } else if (c == L'\\') {
      out += c;
      escaped = true;
    } else if (c == L'{') {
      out += L'(';
    } else if (c == L'}') {
      out += L')';
    } else {
      out += c;
    }
  }
  return out;
}

// Decimal digits as a 32-bit signed value, saturating at its maximum.
uint32_t ParseLength(const std::wstring& digits) {
  // 64 bits leave room for the step past the limit: value is at most 2147483647 before it, so
  // value * 10 + 9 cannot wrap. The digits 3000000000 give 2147483647.
  uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') break;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    }
  }
  return static_cast<uint32_t>(value);
}

// stol throws for text that does not start with a number and for one too large for long; both give
// 0. Trailing characters are ignored, so "404 x" gives 404.
int32_t ParseStatus(const std::wstring& text) {
  try {
    return static_cast<int32_t>(std::stol(text));
  } catch (const std::exception&) {
    return 0;
  }
}

// The target of a download, opened (truncated) when the response arrives and written as the
// body does. The first failure stops the body; Close reports what was not written.
class FileSink {
 public:
  explicit FileSink(const std::wstring& path) : path_(path) {}
  // Covers a sink dropped without Close. Close nulls file_, which keeps the stream from being
  // closed twice.
  ~FileSink() {
    if (file_) std::fclose(file_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  uint32_t Write(std::string_view bytes) {
    // The first call opens the file even when it brings no bytes, so ReadBody's empty opening call
    // already creates or truncates the target.
    if (!file_) {
      const auto native = ToNative(path_);
      if (!native) return error_ = kErrorPathNotFound;
      file_ = OpenStreamForWrite(*native, /*append=*/false);
      if (!file_) return error_ = Win32ErrorFromErrno(errno);
    }
    // errno can be 0 after a short write; EIO then stands in, since 0 would name no failure.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      return error_ = Win32ErrorFromErrno(errno ? errno : EIO);
    }
    return 0;
  }

  // 0, or the error of a write that failed or of the last buffered bytes.
  uint32_t Close() {
    // fclose flushes the stdio buffer, so a full disk may show up only here. It runs even after a
    // failed write, whose error is then kept.
    if (file_ && std::fclose(file_) != 0 && error_ == 0) error_ = Win32ErrorFromErrno(errno);
    file_ = nullptr;
    return error_;
  }

 private:
  std::wstring path_;
  std::FILE* file_ = nullptr;
  uint32_t error_ = 0;
};

}  // namespace

bool RegexMatchAll(const std::wstring& pattern, const std::wstring& text,
                   std::vector<std::wstring>* out) {
  out->clear();
  if (pattern.empty() || text.empty()) return false;
  std::wregex regex;
  try {
    regex = std::wregex(ToEcmaScript(pattern), std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error&) {
    return false;
  }
  for (auto it = std::wsregex_iterator(text.begin(), text.end(), regex);
       it != std::wsregex_iterator(); ++it) {
    // size() counts the whole match as well, so a pattern without a group gives 1 and adds nothing
    // to the list.
    if (it->size() < 2) continue;
    const std::wstring capture = (*it)[1].str();
    bool seen = false;
    for (const auto& existing : *out) seen = seen || EqualNoCase(existing, capture);
    if (!seen) out->push_back(capture);
  }
  // True means that the pattern was run, not that it matched, which is why ReadHeaders also tests
  // the list for being empty.
  return true;
}

WinHttpClient::WinHttpClient(std::wstring url, HttpProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

// The session is opened by the first Request and kept for later ones; Request itself closes the
// connection and request handles.
WinHttpClient::~WinHttpClient() {
  if (session_) WinHttpCloseHandle(session_);
}

std::wstring WinHttpClient::StatusCode() const {
  // A download that got no answer therefore reports http_code 404, just like a page the server
  // does not have.
  return status_text_.empty() ? L"404" : status_text_;
}

void WinHttpClient::ReportProgress(uint64_t received) {
  // A zero length also stands for an answer without Content-Length, so such a body reports no
  // progress. With a length of 200, 50 received bytes give 25.0.
  if (progress_ && content_length_ != 0) {
    progress_(static_cast<double>(received) * 100.0 / content_length_);
  }
}

bool WinHttpClient::Request(Mode mode, const std::wstring& method) {
  if (url_.empty()) {
    last_error_ = kErrorPathNotFound;
    return false;
  }
  if (!session_) {
    session_ = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
    if (!session_) {
      RecordError();
      return false;
    }
  }
  // Applied on each Request and not only when the session is opened, so time-outs changed between
  // two requests reach a reused session.
  WinHttpSetTimeouts(session_, timeouts_.resolve, timeouts_.connect, timeouts_.send,
                     timeouts_.receive);

  UrlComponents parts;
  if (!WinHttpCrackUrl(url_, &parts)) return false;
  host_name_ = parts.host;
  HINTERNET connection = WinHttpConnect(session_, parts.host, parts.port);
  if (!connection) return false;
  HINTERNET request =
      WinHttpOpenRequest(connection, method, parts.path,
                         parts.scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!request) {
    WinHttpCloseHandle(connection);
    return false;
  }

  // The flag describes the request handle just opened, which carries no extra headers yet.
  headers_added_ = false;
  bool received = false;
  // The attempts share one request handle, so headers added or a proxy set by one of them carry
  // over to the next.
  for (int attempt = 0; attempt < 3 && !received; ++attempt) {
    // Only the attempt that gets an answer speaks for the request; an abandoned attempt's error
    // is kept only when a later one records none.
    const uint32_t earlier_error = last_error_;
    last_error_ = 0;
    received = Attempt(request);
    // Three failed attempts that record 5, 0 and 0 leave 5; with 5, 0 and then an answer without
    // an error, 0 is left.
    if (!received && last_error_ == 0) last_error_ = earlier_error;
  }
  if (received) {
    ReadHeaders(request);
    ReadBody(request);
    if (mode == Mode::kText) DecodeText();
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  // True speaks only for the arrival of the answer. A body that breaks off still gives true and
  // leaves its error in last_error_.
  return received;
}

bool WinHttpClient::Attempt(HINTERNET request) {
  // Added once per request: coalescing them again on a retry would send "Content-Length: N; N".
  if (!extra_headers_.empty() && !headers_added_) {
    if (WinHttpAddRequestHeaders(request, extra_headers_,
                                 WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
      headers_added_ = true;
    } else {
      // The attempt goes on, and the unset flag makes the next attempt try to add the headers
      // again.
      RecordError();
    }
  }
  // DiscoverProxy returns true only after sending the request itself, so both ways reach the body
  // write with a send done. False ends this attempt, though a proxy may now be set for the next.
  if (!WinHttpSendRequest(request, 0) && !DiscoverProxy(request)) return false;
  // An empty body that was set is still written, with zero bytes; only a client without
  // set_post_data skips this step.
  if (post_data_) {
    uint32_t written = 0;
    if (!WinHttpWriteData(request, post_data_->data(), static_cast<uint32_t>(post_data_->size()),
                          &written)) {
      // Not final: the answer is still awaited, and if it comes, this error stays in last_error_
      // beside it.
      RecordError();
    }
  }
  if (!WinHttpReceiveResponse(request)) {
    RecordError();
    return false;
  }
  return true;
}

// A configuration script is resolved for this URL and the request sent again at once, while a
// named proxy is only set on the request. The script takes precedence when both are configured.
// With neither, the result is false and no error is recorded.
bool WinHttpClient::DiscoverProxy(HINTERNET request) {
  WinHttpIeProxyConfig config;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    RecordError();
    return false;
  }
  if (!config.auto_config_url.empty()) {
    WinHttpAutoProxyOptions options;
    options.flags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
    options.auto_detect_flags = WINHTTP_AUTO_DETECT_TYPE_DHCP;
    options.auto_config_url = config.auto_config_url;
    options.auto_logon_if_challenged = true;
    WinHttpProxyInfo found;
    if (!WinHttpGetProxyForUrl(session_, url_, options, &found)) {
      RecordError();
      return false;
    }
    const uint32_t length = post_data_ ? static_cast<uint32_t>(post_data_->size()) : 0;
    return WinHttpSetOption(request, WINHTTP_OPTION_PROXY, found) &&
           WinHttpSendRequest(request, length);
  }
  if (!config.proxy.empty()) {
    // The next attempt sends through this proxy.
    const WinHttpProxyInfo named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, config.proxy,
                                 config.proxy_bypass};
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, named)) RecordError();
  }
  return false;
}

void WinHttpClient::ReadHeaders(HINTERNET request) {
  std::wstring headers;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, &headers)) {
    // Cuts at the first NUL. Without one, find gives npos and substr takes the whole text.
    raw_headers_ = headers.substr(0, headers.find(L'\0'));
    std::vector<std::wstring> found;
    // The first match counts. Without one, charset_ keeps its value, which is utf-8 in a fresh
    // client.
    if (RegexMatchAll(L"charset={[A-Za-z0-9\\-_]+}", raw_headers_, &found) && !found.empty()) {
      charset_ = found[0];
    }
    if (RegexMatchAll(L"Content-Length: {[0-9]+}", raw_headers_, &found) && !found.empty()) {
      content_length_ = ParseLength(found[0]);
    }
  }
  std::wstring status;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, &status)) status_text_ = status;
}

void WinHttpClient::ReadBody(HINTERNET request) {
  body_.clear();
  body_length_ = 0;
  if (body_sink_) {
    // Lets the sink prepare its target: FileSink opens its file here, so a path that cannot be
    // opened ends the body before a byte is read.
    if (const uint32_t error = body_sink_({}); error != 0) {
      last_error_ = error;
      return;
    }
  }
  uint32_t available = 0;
  std::string chunk;
  while (true) {
    if (!WinHttpQueryDataAvailable(request, &available)) {
      RecordError();
      break;
    }
    if (available == 0) break;
    // Reports the count before this chunk, so the first call gives 0 percent; the call after the
    // loop gives the final figure.
    ReportProgress(body_length_);
    chunk.resize(available);
    uint32_t read = 0;
    if (!WinHttpReadData(request, chunk.data(), available, &read)) continue;
    body_length_ += read;
    // read may be smaller than the chunk, whose remaining bytes are not part of the body.
    const std::string_view piece(chunk.data(), read);
    // The size limit applies only to a body held in memory; one handed to a sink may be longer.
    if (body_sink_) {
      if (const uint32_t error = body_sink_(piece); error != 0) {
        last_error_ = error;
        break;
      }
    } else if (body_.size() + piece.size() > kMaxAnswerBytes) {
      // Closing the request ends the transfer; no part of such an answer is used.
      body_.clear();
      last_error_ = kErrorWinHttpResponseDrainOverflow;
      break;
    } else {
      body_.append(piece);
    }
  }
  ReportProgress(body_length_);
}

void WinHttpClient::DecodeText() {
  // Only the first five characters count, so "UTF-8" selects UTF-8 in either case. Other charsets,
  // "gbk" for example, are decoded with the ANSI code page.
  const bool utf8 = charset_.size() >= 5 && EqualNoCase(charset_.substr(0, 5), L"utf-8");
  response_text_ = CodePageToWide(body_, utf8 ? kCodePageUtf8 : AnsiCodePage());
  // Empty text from a non-empty body is taken as a failed conversion, and the bytes are tried once
  // more as ANSI text.
  if (response_text_.empty() && !body_.empty()) {
    response_text_ = CodePageToWide(body_, AnsiCodePage());
  }
  response_text_ = response_text_.substr(0, response_text_.find(L'\0'));
}

HttpResponse WinHttpDownload(const std::string& url, const std::wstring& file_path,
                             HttpProgressCallback progress, std::optional<HttpTimeouts> timeouts) {
  return WinHttpDownloadWide(Utf8ToWide(url), file_path, std::move(progress), timeouts);
}

HttpResponse WinHttpDownloadWide(const std::wstring& url, const std::wstring& file_path,
                                 HttpProgressCallback progress,
                                 std::optional<HttpTimeouts> timeouts) {
  const CgiMonitorRecord record(WideToUtf8(url));
  HttpResponse response;
  WinHttpClient client(url, std::move(progress));
  if (timeouts) client.set_timeouts(*timeouts);
  // Written whenever an answer came, so an empty or failed answer never leaves an older file
  // looking like this download's result.
  FileSink file(file_path);
  // The client holds a reference to file, which is destroyed before the client. This works because
  // the sink is called only inside Request.
  client.set_body_sink([&file](std::string_view bytes) { return file.Write(bytes); });
  client.Request(WinHttpClient::Mode::kRaw, L"GET");
  response.header = WideToUtf8(client.raw_headers());
  response.http_code = ParseStatus(client.StatusCode());
  response.error_code = static_cast<int32_t>(client.last_error());
  // Closing before the report lets an error of the final flush reach both the caller and the
  // monitor. An error of the transfer itself takes precedence.
  if (const uint32_t file_error = file.Close(); file_error != 0 && response.error_code == 0) {
    response.error_code = static_cast<int32_t>(file_error);
  }
  ReportCgiMonitor(record, response);
  return response;
}

HttpResponse WinHttpPost(const std::string& url, const std::string& body,
                         const std::string& content_type) {
  const CgiMonitorRecord record(url, body);
  HttpResponse response;
  WinHttpClient client(Utf8ToWide(url), {});
  client.set_post_data(body);
  // Each header line ends in CRLF, and Attempt adds the whole string in a single call. The length
  // counts the bytes of body, not its characters.
  client.set_extra_headers(L"Content-Length: " + std::to_wstring(body.size()) +
                           L"\r\nContent-Type: " + Utf8ToWide(content_type) + L"\r\n" +
                           Utf8ToWide(kBusinessIdHeader) + L": " + Utf8ToWide(kBusinessId) +
                           L"\r\n");
  // The result needs no test here: without an answer the accessors give status "404" and empty
  // texts.
  client.Request(WinHttpClient::Mode::kText, L"POST");
  response.http_code = ParseStatus(client.StatusCode());
  // The text went from the answer's charset to wide characters and now to UTF-8, so its byte
  // length may differ from the Content-Length received.
  response.body = WideToUtf8(client.response_text());
  response.header = WideToUtf8(client.raw_headers());
  response.error_code = static_cast<int32_t>(client.last_error());
  ReportCgiMonitor(record, response);
  return response;
}

}  // namespace base
