// libcurl helpers of the downloader: handle ownership, tables of request options, the transport
// settings every request shares, and a single request that another thread can stop through a
// WakeEvent.
//
// Thread-safety: everything runs on the download task.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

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

// A value for the options whose names end in _LARGE (curl_off_t is long here, so it needs a type
// of its own to be told apart).
struct LargeValue {
  curl_off_t value;
};

// One row of a table of request options: the option, its value (of the type libcurl expects for
// it), the log text of a failure (which takes the code as %ld), and whether the row applies.
struct CurlOption {
  CURLoption option;
  std::variant<long, LargeValue, const char*, void*, curl_write_callback> value;
  const char* failure_text;
  bool applies = true;
};

// Sets every row that applies, in order; a failure is logged and the rest are set all the same.
void SetOptions(const Options& options, CURL* curl, std::initializer_list<CurlOption> table);

// What every request of the downloader shares: peers and host names verified (against
// `ca_bundle` when given, else libcurl's default store), HTTP and HTTPS only, at most 30
// redirects, no signals, and the options' proxy.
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

}  // namespace segdl
