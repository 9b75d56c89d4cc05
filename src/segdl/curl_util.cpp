/*
 * Prepares and runs libcurl requests. A request is described as rows that SetOptions applies, and
 * ApplyTransportOptions adds the shared settings, with the CA text that BuildCaBundle made.
 * PerformStoppable then drives one prepared handle through a multi handle of its own, so that its
 * wait can also end on the wake event. The handle only borrows the header list and the CA text, so
 * both must live until the transfer is over.
 */
#include "segdl/curl_util.h"

#include <cstdint>
#include <mutex>

#include "segdl/file_util.h"
#include "segdl/verbose.h"

namespace segdl {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  // Callers that arrive during the first call block until it has finished, so none goes on with
  // libcurl half set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void SetOptions(const Options& options, CURL* curl, std::initializer_list<CurlOption> table) {
  for (const CurlOption& row : table) {
    if (!row.applies) continue;
    // curl_easy_setopt is variadic and converts nothing: a value of the wrong type would be
    // misread. The visit therefore passes exactly the type the row holds, with LargeValue
    // unwrapped to its curl_off_t.
    const CURLcode code = std::visit(
        [&](auto value) {
          if constexpr (std::is_same_v<decltype(value), LargeValue>) {
            return curl_easy_setopt(curl, row.option, value.value);
          } else {
            return curl_easy_setopt(curl, row.option, value);
          }
        },
        row.value);
    if (code != CURLE_OK) outputVerbose(options, row.failure_text, static_cast<long>(code));
  }
}

void ApplyTransportOptions(const Options& options, CURL* curl, const std::string* ca_bundle) {
  curl_blob blob{};
  if (ca_bundle != nullptr) {
    blob.data = const_cast<char*>(ca_bundle->data());
    blob.len = ca_bundle->size();
    // libcurl keeps a pointer to the bytes instead of a copy, so the caller's string must stay
    // alive and unchanged while the handle uses it.
    blob.flags = CURL_BLOB_NOCOPY;
  }
  SetOptions(
      options, curl,
      {
          {CURLOPT_NOSIGNAL, 1L,
           "curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) failed, return: %ld."},
          {CURLOPT_SSL_VERIFYPEER, 1L,
           "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) failed, return: %ld."},
          {CURLOPT_SSL_VERIFYHOST, 2L,
           "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) failed, return: %ld."},
          {CURLOPT_CAINFO_BLOB, static_cast<void*>(&blob),
           "curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) failed, return: %ld.",
           ca_bundle != nullptr && !ca_bundle->empty()},
          {CURLOPT_PROTOCOLS_STR, "http,https",
           "curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, \"http,https\") failed, return: %ld."},
          {CURLOPT_REDIR_PROTOCOLS_STR, "http,https",
           "curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, \"http,https\") failed, "
           "return: %ld."},
          {CURLOPT_FOLLOWLOCATION, 1L,
           "curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) failed, return: %ld."},
          {CURLOPT_MAXREDIRS, 30L,
           "curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L) failed, return: %ld."},
          {CURLOPT_PROXY, options.proxy.c_str(),
           "curl_easy_setopt(curl, CURLOPT_PROXY, options_->proxy.c_str()) failed, return: %ld.",
           !options.proxy.empty()},
      });
}

curl_slist* MakeHeaderList(const Options& options) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options.headers) {
    curl_slist* longer = curl_slist_append(list, (name + ": " + value).c_str());
    // A failed append leaves the old list as it was, so it has to be freed here; a request never
    // goes out with only part of its headers from this list.
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

std::shared_ptr<const std::string> BuildCaBundle(const Options& options) {
  if (options.ca_file.empty()) return nullptr;
  std::string extra;
  if (!ReadWholeFile(options.env, options.ca_file, &extra, OpenMode::kReadNamed) || extra.empty()) {
    outputVerbose(options, "CA file cannot be read: %s.", options.ca_file.c_str());
    return nullptr;
  }
  auto bundle = std::make_shared<std::string>();
  ScopedCurl probe;
  char* system_store = nullptr;
  // The path belongs to libcurl, so it is used while probe is still alive. Without a path the
  // bundle holds the extra file alone.
  if (probe.get() != nullptr &&
      curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &system_store) == CURLE_OK &&
      system_store != nullptr) {
    if (!ReadWholeFile(options.env, system_store, bundle.get(), OpenMode::kReadNamed)) {
      // Drops whatever a failed read left behind, so that the extra file is not appended to a
      // cut-off certificate.
      bundle->clear();
    }
    // Without a line break the last line of the store and the first line of the extra file would
    // run together.
    if (!bundle->empty() && bundle->back() != '\n') bundle->push_back('\n');
  }
  bundle->append(extra);
  return bundle;
}

CURLcode PerformStoppable(CURL* curl, const WakeEvent& waker,
                          const std::function<bool()>& stopped) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  // Stands until the transfer reports its own end, so leaving the loop because of stopped()
  // returns this value.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  curl_waitfd wake_fd{};
  wake_fd.fd = waker.fd();
  wake_fd.events = CURL_WAIT_POLLIN;
  const unsigned wake_count = waker.fd() >= 0 ? 1 : 0;
  bool done = false;
  while (!done && !stopped()) {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Waits at most 100 ms, so stopped() is asked again soon even when the waker has no
    // descriptor.
    curl_multi_poll(multi, wake_count ? &wake_fd : nullptr, wake_count, 100, nullptr);
    waker.drain();
  }
  // Detaches the handle without freeing it; it stays the caller's, who can still read the response
  // details from it.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace segdl
