// Options: the option record of one downloader. The facade owns one record; every start hands a
// copy of it to the new download, so changing the facade's record never affects a running one.
// The two stop events are shared, not copied: a copy checks the same events as its original.
//
// Not thread-safe: fill it on one thread before start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "segdl/env.h"
#include "segdl/result.h"
#include "segdl/stop_event.h"

namespace segdl {

using ResultCallback = std::function<void(Result)>;
// (total bytes, -1 when unknown; bytes downloaded so far)
using ProgressCallback = std::function<void(int64_t, int64_t)>;
// Bytes gained since the previous call, about one second ago.
using SpeedCallback = std::function<void(int64_t)>;
// One log line of the downloader, ending with a line feed.
using VerboseCallback = std::function<void(const std::string&)>;

enum HashType : int32_t { kHashMd5 = 0, kHashCrc32 = 1, kHashSha1 = 2, kHashSha256 = 3 };

struct Options {
  Options();

  // An index whose redirect URL differs from the current one is refused.
  bool redirected_url_check_enabled = true;
  // An index whose Content-MD5 differs from the server's is refused, and the server's
  // Content-MD5 is the expected digest when no hash_value is given.
  bool content_md5_enabled = false;
  // The file-information request is a HEAD; false sends a GET and ignores its body.
  bool fetch_file_info_head_method = true;
  // Slices transferred at the same time.
  int32_t thread_num = 1;
  // Bytes of write cache, shared out among the running slices.
  int32_t disk_cache_size = 20971520;
  // Bytes per second for the whole download, however many slices run; 0 or less = no limit.
  int32_t max_speed = -1;
  // Bytes per second below which a slice transfer is aborted; -1 = off.
  int32_t min_speed = -1;
  // Seconds the speed may stay below min_speed.
  int32_t min_speed_duration = 0;
  // Seconds after which a resume index is stale; negative = never.
  int32_t tmp_file_expired_time = -1;
  // Further attempts of the file-information request after the first.
  int32_t fetch_file_info_retry_times = 1;
  // Connect time-out of the file-information request, milliseconds; the request as a whole
  // may take five times as long.
  int32_t network_conn_timeout = 3000;
  // A failed slice is started again while its failure count is below this.
  int32_t slice_max_failed_times = 3;
  // 0 automatic, 1 fixed slice size, 2 fixed slice count.
  int32_t slice_policy = 0;
  // Slice size in bytes (policy 1) or slice count (policy 2).
  int64_t slice_policy_value = 0;
  // 0 verify whenever a digest is known, 1 only when the file size is unknown, else never.
  int32_t hash_verify_policy = 0;
  // A HashType value.
  int32_t hash_type = kHashMd5;
  // Expected digest as hexadecimal text, compared without regard to case; empty = none.
  std::string hash_value;
  ResultCallback result_callback;
  ProgressCallback progress_callback;
  SpeedCallback speed_callback;
  VerboseCallback verbose_callback;
  // Set by stop and at the end of every download task. Made by the constructor.
  std::shared_ptr<StopEvent> internal_stop_event;
  // Caller-owned; checked beside internal_stop_event. Must outlive every download using it.
  StopEvent* user_stop_event = nullptr;
  std::string url;
  // Full native path of the target file, UTF-8.
  std::string target_file_path;
  // Extra request headers, each sent as name + ": " + value.
  std::map<std::string, std::string> headers;
  // libcurl proxy string; empty = none.
  std::string proxy;
  // What a stopped slice keeps: 0 the progress of downloading and failed slices is discarded,
  // 1 only that of failed slices, other values keep all.
  int32_t uncompleted_slice_save_policy = 0;
  // A PEM file of further certificate authorities to trust beside the system's store; empty =
  // the system's store only. TLS peers and host names are always verified.
  std::string ca_file;
  // The operating system as the download sees it: every file and folder operation goes through
  // it. Not owned; must outlive every download using it. Tests put a fault-injecting one here.
  Env* env = Env::Default();

  // True when internal_stop_event or user_stop_event is set.
  bool stopRequested() const;
};

}  // namespace segdl
