// segdl_fetch: downloads one URL with the segmented downloader; for the benchmark and for the
// tests that kill a downloading process.
//
//   segdl_fetch URL TARGET [--threads N] [--hash-type md5|crc32|sha1|sha256] [--hash HEX]
//               [--ca-file PEM] [--max-speed BPS] [--min-speed BPS] [--min-speed-duration S]
//               [--cache BYTES] [--slice-size BYTES | --slice-count N] [--save-policy N]
//               [--progress] [--verbose]
//
// Prints "RESULT <name> <code>" and exits with the result code (0 on success). --progress
// prints "PROGRESS <total> <downloaded>" every 500 ms; --verbose copies the log to stderr.
// SIGINT or SIGTERM stops the download (the index stays for a resume).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "segdl/segdl.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: segdl_fetch URL TARGET [--threads N] [--hash-type md5|crc32|sha1|sha256]"
               " [--hash HEX] [--ca-file PEM] [--max-speed BPS] [--min-speed BPS]"
               " [--min-speed-duration S] [--cache BYTES] [--slice-size BYTES | --slice-count N]"
               " [--save-policy N] [--progress]"
               " [--verbose]\n");
  return 64;
}

int32_t HashType(const std::string& name) {
  if (name == "md5") return segdl::kHashMd5;
  if (name == "crc32") return segdl::kHashCrc32;
  if (name == "sha1") return segdl::kHashSha1;
  if (name == "sha256") return segdl::kHashSha256;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string url = argv[1];
  const std::string target = argv[2];
  int32_t threads = 1;
  bool progress = false;
  bool verbose = false;
  segdl::Segdl downloader;
  bool ok = true;
  downloader.configure([&](segdl::Options& o) {
    for (int i = 3; i < argc && ok; ++i) {
      const std::string key = argv[i];
      const bool has_value = i + 1 < argc;
      const std::string value = has_value ? argv[i + 1] : "";
      if (key == "--progress") {
        progress = true;
      } else if (key == "--verbose") {
        verbose = true;
      } else if (!has_value) {
        ok = false;
      } else {
        ++i;
        if (key == "--threads") {
          threads = std::atoi(value.c_str());
        } else if (key == "--hash-type") {
          o.hash_type = HashType(value);
          ok = o.hash_type >= 0;
        } else if (key == "--hash") {
          o.hash_value = value;
        } else if (key == "--ca-file") {
          o.ca_file = value;
        } else if (key == "--max-speed") {
          o.max_speed = std::atoi(value.c_str());
        } else if (key == "--min-speed") {
          o.min_speed = std::atoi(value.c_str());
        } else if (key == "--min-speed-duration") {
          o.min_speed_duration = std::atoi(value.c_str());
        } else if (key == "--cache") {
          o.disk_cache_size = std::atoi(value.c_str());
        } else if (key == "--slice-size") {
          o.slice_policy = 1;
          o.slice_policy_value = std::atoll(value.c_str());
        } else if (key == "--slice-count") {
          o.slice_policy = 2;
          o.slice_policy_value = std::atoll(value.c_str());
        } else if (key == "--save-policy") {
          o.uncompleted_slice_save_policy = std::atoi(value.c_str());
        } else {
          ok = false;
        }
      }
    }
    if (verbose) {
      o.verbose_callback = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    }
  });
  if (!ok) return Usage();
  downloader.setThreadNum(threads);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([&downloader, signals] {
    int received = 0;
    sigwait(&signals, &received);
    downloader.stop();
  }).detach();

  segdl::ProgressCallback on_progress;
  if (progress) {
    on_progress = [](int64_t total, int64_t downloaded) {
      std::printf("PROGRESS %lld %lld\n", static_cast<long long>(total),
                  static_cast<long long>(downloaded));
      std::fflush(stdout);
    };
  }
  const segdl::Result result = downloader.start(url, target, nullptr, on_progress, nullptr).get();
  std::printf("RESULT %s %d\n", segdl::ResultName(result), static_cast<int>(result));
  std::fflush(stdout);
  return static_cast<int>(result);
}
