// The WinHTTP calls the program's fallback HTTP client makes: the Linux implementation of WinHTTP,
// a second HTTP stack that shares nothing with libcurl (it runs over cpp-httplib), so a fault in
// one does not take the other with it. Handles, call order and error numbers follow WinHTTP;
// buffers are standard strings.
//
// How it implements WinHTTP:
// - Session, connection and request handles are opened and closed as in WinHTTP; closing a
//   session does not invalidate requests that are still open.
// - WinHttpSendRequest makes the connection (to the proxy when one applies) and fails with
//   kErrorWinHttpNameNotResolved, kErrorWinHttpCannotConnect or kErrorWinHttpTimeout when it
//   cannot; the request itself goes out in WinHttpReceiveResponse, with the data written by
//   WinHttpWriteData. The length of that data is the request's Content-Length header when it has
//   one, else the send's total length.
// - WinHttpReceiveResponse returns once the status line and headers arrived; the body is read on
//   a thread of the request as the caller takes it, at most about a megabyte ahead, so an answer
//   of any size streams through. A failure before the status line arrives is the receive's
//   error; a failure after it lets the bytes received be read, and WinHttpQueryDataAvailable
//   reports the error once they are used up. Closing the request ends its transfer at once.
// - TLS peers and host names are always verified against the machine's trust
//   (platform/tls_trust.h); a failure is kErrorWinHttpSecureFailure. No security flag relaxes it.
// - The session's default proxy (WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) is a direct connection, as on
//   a machine without a WinHTTP proxy. The user's Internet settings, which the caller reads with
//   WinHttpGetIEProxyConfigForCurrentUser, come from machine.json "proxy", else the environment
//   (platform/winhttp_proxy.h holds the rules).
// - WinHttpGetProxyForUrl downloads the automatic-configuration script (at most a megabyte) and
//   understands scripts whose answer is one constant text ("PROXY host:port; ..." or "DIRECT");
//   any other script is kErrorWinHttpBadAutoProxyScript. Automatic detection without a script URL
//   is not offered (kErrorWinHttpAutodetectionFailed).
// - The resolve time-out is not applied: name resolution uses the system resolver's own limits.
//
// Thread-safety: each handle is used by one thread at a time; different handles may be used on
// different threads at once. The last error is per thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/winhttp_error.h"

namespace platform {

struct WinHttpHandle;
using HINTERNET = WinHttpHandle*;
using INTERNET_PORT = uint16_t;

inline constexpr uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr uint32_t WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr uint32_t WINHTTP_FLAG_SECURE = 0x00800000;
inline constexpr uint32_t WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr uint32_t WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;
inline constexpr uint32_t WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON = 0x01000000;
inline constexpr uint32_t WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr uint32_t WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr uint32_t WINHTTP_OPTION_PROXY = 38;
inline constexpr uint32_t WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
inline constexpr uint32_t WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;
inline constexpr int INTERNET_SCHEME_HTTP = 1;
inline constexpr int INTERNET_SCHEME_HTTPS = 2;

// The calling thread's error of its latest failed WinHTTP call (GetLastError).
[[nodiscard]] uint32_t WinHttpGetLastError();

// A session. `agent` is sent as the User-Agent of its requests. Null on failure.
HINTERNET WinHttpOpen(const std::wstring& agent, uint32_t access_type,
                      const std::wstring& proxy_name = {}, const std::wstring& proxy_bypass = {});

// Time-outs in milliseconds for the session's later requests; 0 means no limit.
bool WinHttpSetTimeouts(HINTERNET session, int resolve_ms, int connect_ms, int send_ms,
                        int receive_ms);

struct UrlComponents {
  int scheme = 0;  // INTERNET_SCHEME_HTTP or INTERNET_SCHEME_HTTPS
  std::wstring host;
  INTERNET_PORT port = 0;  // the scheme's default when the URL names none
  std::wstring path;       // path with its query ("/" when the URL has none)
};
// Splits an http or https URL; false with kErrorWinHttpUnrecognizedScheme or
// kErrorWinHttpInvalidUrl.
bool WinHttpCrackUrl(const std::wstring& url, UrlComponents* components);

// A connection to one server; no network activity yet. Null on failure.
HINTERNET WinHttpConnect(HINTERNET session, const std::wstring& host, INTERNET_PORT port);

// A request on a connection; `flags` may hold WINHTTP_FLAG_SECURE. Null on failure.
HINTERNET WinHttpOpenRequest(HINTERNET connection, const std::wstring& verb,
                             const std::wstring& object_name, uint32_t flags);

struct WinHttpProxyInfo {
  uint32_t access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;  // NO_PROXY or NAMED_PROXY
  std::wstring proxy;         // "host:port" (the first of a ';' list is used)
  std::wstring proxy_bypass;  // hosts reached directly: ';'-separated, '*' wildcards, "<local>"
};
// WINHTTP_OPTION_PROXY on a request: the proxy its later sends use.
bool WinHttpSetOption(HINTERNET request, uint32_t option, const WinHttpProxyInfo& value);

// Adds "Name: value" lines (CRLF-separated). With WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON
// a header that is already there gets the new value appended after "; ".
bool WinHttpAddRequestHeaders(HINTERNET request, const std::wstring& headers, uint32_t modifiers);

// Connects for the request (see above). `total_length` is the length of the data to write.
bool WinHttpSendRequest(HINTERNET request, uint32_t total_length);

// Appends request data after a successful send.
bool WinHttpWriteData(HINTERNET request, const void* data, uint32_t length, uint32_t* written);

// Sends the request and reads the answer.
bool WinHttpReceiveResponse(HINTERNET request);

// WINHTTP_QUERY_RAW_HEADERS_CRLF: the status line and header lines, CRLF-separated, ending with an
// empty line. WINHTTP_QUERY_STATUS_CODE: the status as decimal text.
bool WinHttpQueryHeaders(HINTERNET request, uint32_t info_level, std::wstring* value);

// Bytes of the body ready to read; 0 at its end.
bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available);
bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t to_read, uint32_t* read);

bool WinHttpCloseHandle(HINTERNET handle);

struct WinHttpIeProxyConfig {
  bool auto_detect = false;
  std::wstring auto_config_url;
  std::wstring proxy;
  std::wstring proxy_bypass;
};
bool WinHttpGetIEProxyConfigForCurrentUser(WinHttpIeProxyConfig* config);

struct WinHttpAutoProxyOptions {
  uint32_t flags = 0;
  uint32_t auto_detect_flags = 0;
  std::wstring auto_config_url;
  bool auto_logon_if_challenged = false;
};
bool WinHttpGetProxyForUrl(HINTERNET session, const std::wstring& url,
                           const WinHttpAutoProxyOptions& options, WinHttpProxyInfo* info);

}  // namespace platform
