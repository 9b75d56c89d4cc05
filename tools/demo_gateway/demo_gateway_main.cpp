// demo_gateway: the store gateway and archive server of the README's main job, on 127.0.0.1.
//
//   demo_gateway serve --folder DIR --setup PATH --machine-json FILE [--set demo|bench]
//                      [--components-out FILE]
//       Builds the component archives in DIR (each with PATH as its Setup.exe), starts the
//       gateway (HTTPS, a CA made at start) and the archive server, and rewrites FILE
//       (machine.json) so that the installer finds and trusts them. The demo set (three
//       components, about 70 MiB of content) is served over HTTPS at a watchable pace; the bench
//       set (about 500 MiB of archives) over plain HTTP as fast as the machine allows.
//       --components-out writes one line per component: name, URL, MD5. Prints "READY" once
//       serving, then serves until SIGINT or SIGTERM.
//   demo_gateway watch --pid PID
//       Prints the progress of the installer with that process id, as the install-state notices
//       it sends to the SDK process's channel tell it, on one line, until the process ends.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ipc_peer/channel_listener.h"
#include "platform/record_file.h"
#include "support/install_world/install_world.h"

namespace {

using nlohmann::json;
using testing_support::ComponentRecipe;

std::map<std::string, std::string> Options(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  return out;
}

// The components of the demo, as the gateway lists them. Each setup installs what the real one
// would and records its version where the product's programs look for it.
std::vector<ComponentRecipe> DemoComponents() {
  const std::string product = "HKLM\\SOFTWARE\\Quorvel\\Tolvane";
  auto version_value = [&product](const std::string& sub_key, const std::string& version) {
    return json::array(
        {{{"key", product + "\\" + sub_key}, {"name", "Version"}, {"data", version}}});
  };

  ComponentRecipe store{.name = "TolvaneStore", .type = 1, .version = "5.0.1"};
  store.files = {{"TolvaneLauncher.exe", "the store launcher"},
                 {"Uninstall.exe", "the uninstaller"},
                 {"resources/icon/apk.ico", "an icon"}};
  const std::string app = "%InstallPath%\\Application\\5.0.1\\";
  store.setup = {{"copy_self_to", {app + "TolvaneStore.exe"}},
                 {"files",
                  {{app + "Tolvane.exe", "the store client"},
                   {"%InstallPath%\\Application\\TolvaneLauncher.exe", "the store launcher"},
                   {"%InstallPath%\\Application\\Uninstall.exe", "the uninstaller"}}},
                 {"registry", version_value("Tolvane", "5.0.1")}};
  store.filler_bytes = 24 << 20;

  ComponentRecipe box{.name = "TolvaneBox", .type = 2, .version = "7.1.2"};
  box.setup = {
      {"files", {{"C:\\Program Files\\TolvaneBox\\TolvaneBox.sys", "the hypervisor"}}},
      {"registry",
       json::array(
           {{{"key", "HKLM\\SOFTWARE\\TolvaneBox"}, {"name", "Version"}, {"data", "7.1.2"}}})}};
  box.filler_bytes = 16 << 20;

  ComponentRecipe image{.name = "Image", .type = 3, .version = "12.0.3"};
  image.setup = {{"files", {{"%InstallPath%\\Image\\android.vhdx", "the Android image"}}},
                 {"registry", version_value("Image", "12.0.3")}};
  image.filler_bytes = 32 << 20;
  return {store, box, image};
}

// About 500 MiB of archives: the same three kinds of component, with more content.
std::vector<ComponentRecipe> BenchComponents() {
  std::vector<ComponentRecipe> set = DemoComponents();
  const uint64_t content[] = {360ull << 20, 200ull << 20, 340ull << 20};
  for (size_t i = 0; i < set.size(); ++i) set[i].filler_bytes = content[i];
  return set;
}

int Serve(const std::map<std::string, std::string>& options) {
  const auto folder = options.at("--folder");
  const auto machine_json = options.at("--machine-json");
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const bool bench = options.count("--set") && options.at("--set") == "bench";
  testing_support::InstallWorld world(
      {.folder = folder, .setup_program = options.at("--setup"), .tls_archives = !bench});
  // The demo keeps a modest pace per connection, so that the download can be watched.
  file_server::Behaviour pace;
  if (!bench) pace.throttle_bytes_per_second = 2 << 20;
  for (auto& recipe : bench ? BenchComponents() : DemoComponents()) world.Add(recipe, pace);
  world.ServeAnswer("3.2.0.1");
  if (options.count("--components-out")) {
    std::ofstream out(options.at("--components-out"), std::ios::trunc);
    for (const auto& c : world.components()) {
      out << c->recipe.name << " " << world.files().Url(c->path) << " " << c->md5 << "\n";
    }
  }

  json facts = json::object();
  if (std::ifstream in(machine_json); in) facts = json::parse(in, nullptr, false);
  if (!facts.is_object()) facts = json::object();
  std::ofstream(machine_json, std::ios::trunc)
      << world.MachineFacts(facts, 0, /*short_waits=*/false).dump(2);
  std::printf("READY gateway %s, archives %s\n", world.gateway().host().c_str(),
              world.files().Url("/").c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

// Whether the process runs: a process that has ended but is not yet reaped counts as ended.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

int Watch(const std::map<std::string, std::string>& options) {
  const pid_t pid = static_cast<pid_t>(std::stol(options.at("--pid")));
  std::string last;
  // The notices arrive where the SDK process would receive them; each comes to both namespaces,
  // and the "Local" copy is only taken, so that the installer finds a receiver for it.
  testing_support::ChannelListener sdk("PcwmxSdk", true);
  testing_support::ChannelListener local_sdk("PcwmxSdk", false);
  auto show = [&last, &sdk] {
    const auto messages = sdk.Packets();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const json& message = *it;
      if (!message.is_object() || message.value("msg_id", 0) != 80001) continue;
      const json& data = message["data"];
      const std::string status = data.value("status", "");
      std::string line = "  " + status;
      if (status == "active") {
        // Progress notices carry a fraction; the closing one of the downloads says 100.
        double fraction = std::atof(data.value("percent", "0").c_str());
        if (fraction > 1) fraction /= 100;
        const double done = std::atof(data.value("completedLength", "0").c_str()) / 1048576;
        const double total = std::atof(data.value("totalLength", "0").c_str()) / 1048576;
        char text[128];
        std::snprintf(text, sizeof text, "  downloading %5.1f %%  %6.1f of %.1f MiB",
                      fraction * 100, done, total);
        line = text;
      }
      if (line != last) {
        std::printf("\r%-60s", line.c_str());
        std::fflush(stdout);
        last = line;
      }
      return;
    }
  };
  while (Running(pid)) {
    show();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  show();
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "serve") return Serve(Options(argc, argv));
    if (command == "watch") return Watch(Options(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_gateway: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: demo_gateway serve --folder DIR --setup PATH --machine-json FILE\n"
               "       demo_gateway watch --pid PID\n");
  return 2;
}
