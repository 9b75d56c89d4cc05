#include "base/curl_http.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/cgi_monitor.h"
#include "platform/file_handle.h"
#include "platform/native_files.h"
#include "platform/paths.h"
#include "platform/tls_trust.h"

namespace base {

namespace {

struct CurlGlobal {
  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_ALL);
    std::atexit([] { curl_global_cleanup(); });
  }
};
const CurlGlobal curl_global;

std::mutex& LimitsMutex() {
  static std::mutex mu;
  return mu;
}
CurlTransferLimits& Limits() {
  static CurlTransferLimits limits;
  return limits;
}

// Adds the machine's extra CA to the store libcurl has already filled from the system.
CURLcode AddTrustToContext(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  platform::AddMachineTrust(store);
  return CURLE_OK;
}

// Settings every transfer shares: verified TLS, no signals (calls run on many threads), and the
// time-outs that bound a stalled server.
void SetCommonOptions(CURL* curl) {
  const CurlTransferLimits limits = GetCurlTransferLimits();
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrustToContext);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
}

// Where a transfer's answer goes, within kMaxAnswerBytes of body and kMaxHeaderBytes of header
// lines: a longer answer stops the transfer, which then fails with CURLE_FILESIZE_EXCEEDED.
struct AnswerSink {
  HttpResponse* response;
  bool too_large = false;
  size_t max_body = kMaxAnswerBytes;

  static size_t Body(char* data, size_t size, size_t count, void* sink) {
    auto* self = static_cast<AnswerSink*>(sink);
    const size_t n = size * count;
    if (self->response->body.size() + n > self->max_body) {
      self->too_large = true;
      return 0;
    }
    return CurlWriteBody(data, size, count, self->response);
  }
  static size_t Header(char* data, size_t size, size_t count, void* sink) {
    auto* self = static_cast<AnswerSink*>(sink);
    const size_t n = size * count;
    if (self->response->header.size() + n > kMaxHeaderBytes) {
      self->too_large = true;
      return 0;
    }
    return CurlWriteHeader(data, size, count, self->response);
  }

  // The transfer's result: an answer over the bounds fails whole, with no body.
  CURLcode Result(CURLcode performed) {
    if (!too_large) return performed;
    response->body.clear();
    return CURLE_FILESIZE_EXCEEDED;
  }
};

void SetHeaderSink(CURL* curl, AnswerSink* sink) {
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AnswerSink::Header);
}

void ReadResponseCode(CURL* curl, HttpResponse* response) {
  long code = 0;
  if (curl) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response->http_code = static_cast<int32_t>(code);
}

// The upload's file part, read as libcurl sends it; a file cut short fails the transfer.
size_t ReadUploadFile(char* buffer, size_t size, size_t count, void* file) {
  const int64_t n = static_cast<platform::FileHandle*>(file)->Read(buffer, size * count);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

int SeekUploadFile(void* file, curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<platform::FileHandle*>(file)->Seek(static_cast<uint64_t>(offset))
             ? CURL_SEEKFUNC_OK
             : CURL_SEEKFUNC_FAIL;
}

// A download's file, within its bound: more bytes stop the transfer, as an answer over its
// bounds does.
struct FileSink {
  FILE* file;
  AnswerSink* answer;
  uint64_t max_bytes;
  uint64_t written = 0;

  static size_t Write(char* data, size_t size, size_t count, void* sink) {
    auto* self = static_cast<FileSink*>(sink);
    const size_t n = size * count;
    if (self->max_bytes && self->written + n > self->max_bytes) {
      self->answer->too_large = true;
      return 0;
    }
    self->written += n;
    return std::fwrite(data, 1, n, self->file);
  }
};

void SetBounds(CURL* curl, const CurlRequestBounds& bounds) {
  if (bounds.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.total_timeout.count()));
  }
}

// The gateway's post headers; the caller frees the list.
curl_slist* PostHeaders(const std::string& body) {
  curl_slist* headers = nullptr;
  // An empty Content-Type entry suppresses libcurl's form type; it is not sent itself.
  headers = curl_slist_append(headers, "Content-Type: ");
  headers = curl_slist_append(headers, fmt::format("Content-Length: {}", body.size()).c_str());
  headers =
      curl_slist_append(headers, fmt::format("{}: {}", kBusinessIdHeader, kBusinessId).c_str());
  return headers;
}

HttpResponse PostWithBounds(const std::string& url, curl_slist* headers, const std::string& body,
                            const CurlRequestBounds& bounds) {
  const CgiMonitorRecord record(url, body);
  HttpResponse response;
  AnswerSink sink{&response};
  if (bounds.max_body_bytes)
    sink.max_body = std::min<uint64_t>(bounds.max_body_bytes, kMaxAnswerBytes);
  CURL* curl = curl_easy_init();
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AnswerSink::Body);
    // An announced length over the bound fails before any of the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_body));
    SetHeaderSink(curl, &sink);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    SetCommonOptions(curl);
    SetBounds(curl, bounds);
  }
  response.error_code = curl ? sink.Result(curl_easy_perform(curl)) : CURLE_BAD_FUNCTION_ARGUMENT;
  ReadResponseCode(curl, &response);
  if (curl) curl_easy_cleanup(curl);
  ReportCgiMonitor(record, response);
  return response;
}

// Discards an upload's answer: it is not collected, and this program has no console to print to.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

CurlTransferLimits GetCurlTransferLimits() {
  std::lock_guard lock(LimitsMutex());
  return Limits();
}

void SetCurlTransferLimits(const CurlTransferLimits& limits) {
  std::lock_guard lock(LimitsMutex());
  Limits() = limits;
}

size_t CurlWriteBody(char* data, size_t size, size_t count, void* response) {
  static_cast<HttpResponse*>(response)->body.append(data, size * count);
  return size * count;
}

size_t CurlWriteHeader(char* data, size_t size, size_t count, void* response) {
  static_cast<HttpResponse*>(response)->header.append(data, size * count);
  return size * count;
}

HttpResponse CurlPost(const std::string& url, const std::string& body) {
  return CurlPost(url, body, CurlRequestBounds{});
}

HttpResponse CurlPost(const std::string& url, const std::string& body,
                      const CurlRequestBounds& bounds) {
  curl_slist* headers = PostHeaders(body);
  HttpResponse response = PostWithBounds(url, headers, body, bounds);
  curl_slist_free_all(headers);
  return response;
}

HttpResponse CurlPostWithHeaders(const std::string& url, curl_slist* headers,
                                 const std::string& body) {
  return PostWithBounds(url, headers, body, CurlRequestBounds{});
}

HttpResponse CurlDownload(const std::string& url, const std::wstring& file_path) {
  return CurlDownload(url, file_path, CurlRequestBounds{});
}

HttpResponse CurlDownload(const std::string& url, const std::wstring& file_path,
                          const CurlRequestBounds& bounds) {
  const CgiMonitorRecord record(url);
  HttpResponse response;
  const auto native = platform::ToNative(file_path);
  FILE* file = native ? platform::OpenStreamForWrite(*native, /*append=*/false) : nullptr;
  if (!file) {
    response.error_code = native ? errno : ENOENT;
    return response;
  }
  AnswerSink sink{&response};
  FileSink file_sink{file, &sink, bounds.max_body_bytes};
  CURL* curl = curl_easy_init();
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &file_sink);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FileSink::Write);
    SetHeaderSink(curl, &sink);
    SetCommonOptions(curl);
    SetBounds(curl, bounds);
  }
  response.error_code = curl ? sink.Result(curl_easy_perform(curl)) : CURLE_BAD_FUNCTION_ARGUMENT;
  // The last buffered bytes reach the file only here; a file that could not take them is a
  // failed download, not a short one.
  if (std::fclose(file) != 0 && response.error_code == CURLE_OK) {
    response.error_code = CURLE_WRITE_ERROR;
  }
  ReadResponseCode(curl, &response);
  if (curl) curl_easy_cleanup(curl);
  ReportCgiMonitor(record, response);
  return response;
}

HttpResponse CurlUploadFile(const std::string& url, const std::wstring& file_path) {
  HttpResponse response;
  CURL* curl = curl_easy_init();

  // The file is streamed as the request goes out, so an upload of any size costs no memory.
  platform::FileHandle file;
  if (const auto native = platform::ToNative(file_path)) {
    file = platform::FileHandle::OpenRegularForRead(*native);
  }
  const uint64_t size = file.is_open() ? file.size() : 0;

  curl_mime* form = curl ? curl_mime_init(curl) : nullptr;
  if (form) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "cache-control:");
    curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "content-type:");
    curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
    // An empty buffer part is refused by the form builder the gateway expects; send without it.
    if (size > 0) {
      part = curl_mime_addpart(form);
      curl_mime_name(part, "file");
      curl_mime_filename(part, "data");
      curl_mime_type(part, "application/octet-stream");
      curl_mime_data_cb(part, static_cast<curl_off_t>(size), &ReadUploadFile, &SeekUploadFile,
                        nullptr, &file);
    }
  }

  const CgiMonitorRecord record = CgiMonitorRecord::ForUpload(url, size);
  AnswerSink sink{&response};
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    SetHeaderSink(curl, &sink);
    SetCommonOptions(curl);
  }
  response.error_code = curl ? sink.Result(curl_easy_perform(curl)) : CURLE_BAD_FUNCTION_ARGUMENT;
  ReadResponseCode(curl, &response);
  if (curl) curl_easy_cleanup(curl);
  curl_mime_free(form);
  ReportCgiMonitor(record, response);
  return response;
}

}  // namespace base
