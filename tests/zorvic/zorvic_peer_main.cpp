// A second process for the telemetry client's tests.
//
//   zorvic_peer record <db folder> <app key> <count>
//       records <count> requests into the store of <app key> in <db folder>;
//   zorvic_peer report <app key> <debug 0|1> <db folder> <step>...
//       runs the steps in order: "@init" InitSDK, "@stop" UninitSDK, "@wait" waits for its
//       standard input to end, anything else reports an event of that name ("-" an empty one).
//
// Exits 0 when every step did what it should.
#include <iostream>
#include <string>

#include "zorvic/request_storage.h"
#include "zorvic/zorvic_client.h"
#include "zorvic/zorvic_log.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "record" && argc == 5) {
    Zorvic::DisableLog();  // its file would lie beside this program, outside the machine
    Zorvic::ZorvicConfig config;
    config.app_key = argv[3];
    Zorvic::RequestStorage storage;
    if (!storage.Init(argv[2], config)) return 1;
    for (int i = 0; i < std::stoi(argv[4]); ++i) {
      auto request = Zorvic::ZorvicRequest::Create("peer", {{"n", std::to_string(i)}});
      int64_t id = 0;
      if (!storage.RecordRequest(request, false, &id)) {
        std::cerr << "request " << i << " not recorded\n";
        return 1;
      }
    }
    return 0;
  }
  if (mode == "report" && argc >= 5) {
    Zorvic::ZorvicConfig config;
    config.app_key = argv[2];
    config.enable_debug = std::string(argv[3]) == "1";
    config.db_path = argv[4];
    for (int i = 5; i < argc; ++i) {
      const std::string step = argv[i];
      if (step == "@init") {
        ZorvicClient::InitSDK(config);
      } else if (step == "@stop") {
        ZorvicClient::UninitSDK();
      } else if (step == "@wait") {
        std::cout << "waiting" << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {
        }
      } else {
        ZorvicClient::Report(step == "-" ? "" : step, {{"peer", "1"}});
      }
    }
    return 0;
  }
  return 2;
}
