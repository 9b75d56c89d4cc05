// Benchmark of the telemetry client, in a machine root of its own under $TMPDIR:
//   1. events per second from Report to the collector's store, with the client's store enabled,
//      while the scheduler runs (its 300 ms passes pace it);
//   2. ZorvicClient::Report on the caller's thread: median, p99 and worst of each call, with
//      the installer's common parameters and a few getters;
//   3. events per second from Report to the collector's store in the drain at stop;
//   4. the same events written as plain JSON lines to a file, in the same run, for scale.
//
//   telemetry_bench [latency reports] [running reports] [drain reports]
//   (bash bench/telemetry.sh builds and runs it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "zorvic/transport_mgr.h"
#include "zorvic/zorvic_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The parameters of a typical installer event and the client's common parameters.
Zorvic::Params EventParams(int i) {
  return {{"appid", "com.example.game"},
          {"apptype", "1"},
          {"channel_id", "2301"},
          {"build_id", "12"},
          {"installer_version", "3.2.0.1"},
          {"from_source", R"({"channel_id":2301,"install_mode":2})"},
          {"new_install", "1"},
          {"exp_id", ""},
          {"sdk_product", ""},
          {"engine_type", "0"},
          {"state", "complete"},
          {"n", std::to_string(i)}};
}

Zorvic::Params CommonParams() {
  return {{"architecture", "x64"},
          {"biz_id", "Tolvane"},
          {"cpu_core_number", "16"},
          {"logic_cpu_core_number", "16"},
          {"windows_manufacturer", "Maker"},
          {"guid", ZorvicClient::ZorvicDeviceId()},
          {"locale", "zh-CN"},
          {"system_type", "windows"},
          {"system_version", "10.0.19045"},
          {"physical_memory", "16"},
          {"session_id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
          {"install_source", R"({"channel_id":2301})"},
          {"cpu_vendor", "Intel"},
          {"cpu_model", "Some CPU @ 3.00GHz"},
          {"laptop", "0"},
          {"ac_status", "1"},
          {"power_strategy", "0"},
          {"opengl_demo_enable", "-10240"}};
}

void WriteMachineJson(const std::filesystem::path& root, int port) {
  const nlohmann::json facts = {
      {"user", "bench"}, {"services", {{"collector_host", "127.0.0.1"}, {"collector_port", port}}}};
  std::ofstream(root / "machine.json") << facts.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const int latency_reports = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int running_reports = argc > 2 ? std::atoi(argv[2]) : 100;
  const int drain_reports = argc > 3 ? std::atoi(argv[3]) : 2000;

  const char* tmp = std::getenv("TMPDIR");
  const auto dir = std::filesystem::path(tmp ? tmp : "/tmp") /
                   ("tolvane-telemetry-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "machine");
  setenv("TOLVANE_MACHINE_ROOT", (dir / "machine").c_str(), 1);

  collector::Options options;
  options.private_key_file = TOLVANE_COLLECTOR_KEY_FILE;
  options.store_path = (dir / "collector.db").string();
  std::string error;
  auto server = collector::Collector::Start(options, &error);
  if (!server) {
    std::fprintf(stderr, "cannot start the collector: %s\n", error.c_str());
    return 1;
  }
  WriteMachineJson(dir / "machine", server->port());

  Zorvic::ZorvicConfig config;
  config.app_key = "4PXE8HRT271CQJD5";
  config.db_path = "C:\\bench\\db";
  config.stop_timeout_ms = 600000;  // the drain below runs to its end
  ZorvicClient::InitSDK(config);
  ZorvicClient::set_common_params(CommonParams());
  ZorvicClient::set_common_param_getters({{"hyperv_enable", [] { return std::string("0"); }},
                                          {"vt_enable", [] { return std::string("1"); }},
                                          {"gpu_vendor", [] { return std::string("Vendor"); }}});
  ZorvicClient::Report("warm_up", {});  // draws the session key
  size_t expected = 1;

  // 2a. Report to the collector's store while the scheduler runs.
  auto start = Clock::now();
  for (int i = 0; i < running_reports; ++i) ZorvicClient::Report("running", EventParams(i));
  expected += running_reports;
  server->WaitForEvents(expected, std::chrono::hours(1));
  const double running_s = Ms(Clock::now() - start) / 1000;
  std::printf("report to the collector's store while running: %d events in %.2f s, %.1f events/s\n",
              running_reports, running_s, running_reports / running_s);

  // 1. Report on the caller's thread.
  std::vector<double> calls;
  calls.reserve(latency_reports);
  for (int i = 0; i < latency_reports; ++i) {
    const auto params = EventParams(i);
    const auto start = Clock::now();
    ZorvicClient::Report("common_action", params);
    calls.push_back(Ms(Clock::now() - start));
  }
  expected += latency_reports;
  std::sort(calls.begin(), calls.end());
  std::printf(
      "Report on the caller's thread, %d calls: median %.3f ms, p99 %.3f ms, worst %.3f ms\n",
      latency_reports, calls[calls.size() / 2], calls[calls.size() * 99 / 100], calls.back());

  // 2b. The drain at stop, passes without their pause: what the latency run left queued, and
  // more.
  start = Clock::now();
  const size_t before = server->Events().size();
  for (int i = 0; i < drain_reports; ++i) ZorvicClient::Report("drain", EventParams(i));
  expected += drain_reports;
  ZorvicClient::UninitSDK();
  server->WaitForEvents(expected, std::chrono::seconds(5));
  const double drain_s = Ms(Clock::now() - start) / 1000;
  const size_t stored = server->Events().size();
  const double drain_rate = static_cast<double>(stored - before) / drain_s;
  std::printf(
      "report to the collector's store in the drain at stop: %zu events in %.2f s, "
      "%.0f events/s (%zu of %zu stored)\n",
      stored - before, drain_s, drain_rate, stored, expected);

  // 3. The same events as plain JSON lines.
  start = Clock::now();
  {
    std::FILE* file = std::fopen((dir / "events.jsonl").c_str(), "ab");
    for (int i = 0; i < drain_reports; ++i) {
      auto params = EventParams(i);
      for (const auto& [k, v] : CommonParams()) params[k] = v;
      const std::string line =
          nlohmann::json({{"code", "drain"}, {"params", params}}).dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), file);
      std::fflush(file);
    }
    std::fclose(file);
  }
  const double lines_s = Ms(Clock::now() - start) / 1000;
  std::printf(
      "plain JSON lines to a file: %d events in %.3f s, %.0f events/s "
      "(%.0f times the drain, %.0f times the running client)\n",
      drain_reports, lines_s, drain_reports / lines_s, (drain_reports / lines_s) / drain_rate,
      (drain_reports / lines_s) / (running_reports / running_s));

  server->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
