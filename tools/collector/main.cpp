// tolvane-collector: the telemetry collector for development, tests and the demo.
//
//   tolvane-collector [--bind ADDR] [--port N] [--port-file FILE] [--key FILE] [--store FILE]
//                     [--answer verdict|refuse|garbage|stall|trickle|close]
//   tolvane-collector dump FILE
//
// Serves until SIGINT or SIGTERM, printing one line per frame; `dump` prints a store's events as
// JSON lines.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "collector/collector.h"
#include "collector/event_store.h"

namespace {

// Returns 2, so that a caller can tell a wrong command line from a failure at run time, which
// exits with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: tolvane-collector [--bind ADDR] [--port N] [--port-file FILE] [--key FILE]\n"
               "                         [--store FILE] [--answer verdict|refuse|garbage|stall|"
               "trickle|close]\n"
               "       tolvane-collector dump FILE\n");
  return 2;
}

int Dump(const std::string& path) {
  std::string error;
  auto store = collector::EventStore::Open(path, &error);
  if (!store) {
    std::fprintf(stderr, "tolvane-collector: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  for (const auto& event : store->Events()) {
    std::cout << event.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "dump") return Dump(argv[2]);

  collector::Options options;
  options.private_key_file = TOLVANE_COLLECTOR_KEY_FILE;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options come in name and value pairs, and the index moves past both. In "--port 8080 --bind"
    // the last name has no value, so the usage text is printed.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--bind") {
      options.bind = value;
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(value));
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--key") {
      options.private_key_file = value;
    } else if (arg == "--store") {
      options.store_path = value;
    } else if (arg == "--answer") {
      if (!collector::ParseAnswer(value, &options.answer, &options.verdict)) return Usage();
    } else {
      return Usage();
    }
  }
  // Static, so the lambda can use it without a capture. Connection threads log concurrently, and
  // the lock keeps their lines whole.
  static std::mutex out;
  options.log = [](const std::string& line) {
    std::lock_guard lock(out);
    std::cout << line << std::endl;
  };

  // The signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before Start: new threads inherit the signal mask. A thread started earlier could
  // take SIGINT with its default action and end the process without the summary.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto server = collector::Collector::Start(options, &error);
  if (!server) {
    std::fprintf(stderr, "tolvane-collector: %s\n", error.c_str());
    return 1;
  }
  {
    std::lock_guard lock(out);
    // Asks the server for the port, since options.port may be 0 for any free one.
    std::cout << "listening on " << options.bind << ":" << server->port() << std::endl;
  }
  if (!port_file.empty()) {
    // The temporary stream is closed at the end of this statement, so the number is written out
    // before the rename. A script waiting for the port file therefore never finds it half written.
    std::ofstream(port_file + ".tmp") << server->port() << "\n";
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  int received = 0;
  sigwait(&signals, &received);
  // Stop runs before `out` is locked, because a connection thread may still need that mutex to log
  // its last line. The totals are read afterwards.
  server->Stop();
  std::lock_guard lock(out);
  std::cout << "stopped: " << server->frames() << " frames, " << server->malformed()
            << " malformed, " << server->Events().size() << " events stored" << std::endl;
  return 0;
}
