#include "segdl/curl_util.h"

#include <cstdint>
#include <mutex>

#include "segdl/file_util.h"
#include "segdl/verbose.h"

namespace segdl {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void LogSetOptionFailure(const Options& options, const char* failure_text, CURLcode code) {
  outputVerbose(options, failure_text, static_cast<long>(code));
}

void ApplyTransportOptions(const Options& options, CURL* curl, const std::string* ca_bundle) {
  SetOption(options, curl, CURLOPT_SSL_VERIFYPEER, 1L,
            "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) failed, return: %ld.");
  SetOption(options, curl, CURLOPT_SSL_VERIFYHOST, 2L,
            "curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) failed, return: %ld.");
  if (ca_bundle != nullptr && !ca_bundle->empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(ca_bundle->data());
    blob.len = ca_bundle->size();
    blob.flags = CURL_BLOB_NOCOPY;
    SetOption(options, curl, CURLOPT_CAINFO_BLOB, &blob,
              "curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) failed, return: %ld.");
  }
  SetOption(options, curl, CURLOPT_PROTOCOLS_STR, "http,https",
            "curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, \"http,https\") failed, return: %ld.");
  SetOption(options, curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https",
            "curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, \"http,https\") failed, "
            "return: %ld.");
  SetOption(options, curl, CURLOPT_MAXREDIRS, 30L,
            "curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L) failed, return: %ld.");
}

curl_slist* MakeHeaderList(const Options& options) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options.headers) {
    curl_slist* longer = curl_slist_append(list, (name + ": " + value).c_str());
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
  if (probe.get() != nullptr &&
      curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &system_store) == CURLE_OK &&
      system_store != nullptr) {
    if (!ReadWholeFile(options.env, system_store, bundle.get(), OpenMode::kReadNamed)) {
      bundle->clear();
    }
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
    curl_multi_poll(multi, wake_count ? &wake_fd : nullptr, wake_count, 100, nullptr);
    waker.drain();
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace segdl
