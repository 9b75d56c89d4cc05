// libcurl helpers of the downloader: handle ownership, the transport settings every request
// shares, and a single request that another thread can stop through a WakeEvent.
//
// Thread-safety: everything runs on the download task.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>

#include "segdl/env.h"
#include "segdl/options.h"

namespace segdl {

// Calls curl_global_init once per process.
void EnsureCurlGlobalInit();

// Owns one libcurl easy handle.
class ScopedCurl {
 public:
  ScopedCurl() : curl_(curl_easy_init()) {}
  ~ScopedCurl() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

// Sets one option; a failure is logged with `failure_text` (which takes the code as %ld).
template <typename T>
CURLcode SetOption(const Options& options, CURL* curl, CURLoption option, T value,
                   const char* failure_text);

// What every request of the downloader shares: peers and host names verified (against
// `ca_bundle` when given, else libcurl's default store), HTTP and HTTPS only, at most 30
// redirects.
void ApplyTransportOptions(const Options& options, CURL* curl, const std::string* ca_bundle);

// The options' extra request headers as a libcurl list, one "name: value" line each in map
// order; null when there are none (or no memory). The caller frees it with curl_slist_free_all.
curl_slist* MakeHeaderList(const Options& options);

// The system's certificate store followed by the options' extra CA file, or null when no extra
// file is set (libcurl then uses the system's store directly). A CA file that cannot be read is
// logged and left out.
std::shared_ptr<const std::string> BuildCaBundle(const Options& options);

// Runs one easy transfer to its end, returning its result; returns CURLE_ABORTED_BY_CALLBACK
// as soon as `stopped` turns true, which `waker` makes the wait notice at once.
CURLcode PerformStoppable(CURL* curl, const WakeEvent& waker, const std::function<bool()>& stopped);

// ---- implementation of the template ----

void LogSetOptionFailure(const Options& options, const char* failure_text, CURLcode code);

template <typename T>
CURLcode SetOption(const Options& options, CURL* curl, CURLoption option, T value,
                   const char* failure_text) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) LogSetOptionFailure(options, failure_text, code);
  return code;
}

}  // namespace segdl
