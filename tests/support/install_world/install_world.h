// InstallWorld: what a silent install talks to, on 127.0.0.1: the store gateway (HTTPS, its own
// CA) answering the client-update request with a component list, and an archive server with one
// real 7z archive per component, built on the spot. Each archive holds the demo Setup program as
// Setup.exe with its setup.json (what the setup does and the code it exits with) and the
// component's own files.
//
// MachineFacts puts the gateway, the trusted CAs and short pipeline waits into machine.json
// facts. Tests change archives and server behaviour afterwards through files() and gateway().
//
// Not thread-safe: set it up on one thread; the servers serve on their own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "file_server/file_server.h"
#include "support/archive_builder/archive_builder.h"
#include "support/gateway/test_gateway.h"

namespace testing_support {

// What a test builds one component archive from.
struct ComponentRecipe {
  std::string name;
  int type = 1;
  std::string version = "1.0.0";
  // Files of the archive besides Setup.exe and setup.json (name in the archive to content).
  std::map<std::string, std::string> files;
  // setup.json of its Setup.exe; null leaves Setup.exe out of the archive.
  nlohmann::json setup = nlohmann::json::object();
  // Entries appended as they stand (hostile ones included).
  std::vector<ArchiveEntry> extra_entries;
  // A large file of `filler_bytes` pseudo-random bytes streamed in as "data/filler.bin".
  uint64_t filler_bytes = 0;
  ArchiveOptions archive_options;
};

// What the gateway lists for one component.
struct ServedComponent {
  ComponentRecipe recipe;
  std::filesystem::path archive;  // the built archive
  std::string path;               // where the archive server serves it ("/<name>.7z")
  std::string md5;                // lower-case hexadecimal
  uint64_t size = 0;
};

class InstallWorld {
 public:
  struct Options {
    std::filesystem::path folder;         // archives and certificates go here
    std::filesystem::path setup_program;  // the demo Setup program
    bool tls_archives = false;            // serve the archives over HTTPS too
  };
  explicit InstallWorld(Options options);
  ~InstallWorld();
  InstallWorld(const InstallWorld&) = delete;
  InstallWorld& operator=(const InstallWorld&) = delete;

  // Builds and serves the component's archive and lists it in the answer, in call order.
  const ServedComponent& Add(ComponentRecipe recipe, file_server::Behaviour behaviour = {});
  // Rebuilds every listed answer from the components (with `version` as the set's version) and
  // serves it on the client-update path.
  void ServeAnswer(const std::string& version = "3.2.0.1");
  // The answer's component list, for tests that change it before ServeAnswer.
  nlohmann::json& listed() { return listed_; }

  // `facts` with the gateway as the production host and the CAs trusted; with `short_waits` the
  // pipeline's waits are shortened too (retry pauses, file waits; `stall_samples` when not 0).
  nlohmann::json MachineFacts(nlohmann::json facts, int stall_samples = 0,
                              bool short_waits = true) const;

  const std::vector<std::unique_ptr<ServedComponent>>& components() const { return components_; }
  file_server::FileServer& files() { return *files_; }
  TestGateway& gateway() { return *gateway_; }

 private:
  Options options_;
  std::unique_ptr<TestGateway> gateway_;
  std::unique_ptr<file_server::FileServer> files_;
  std::filesystem::path ca_bundle_;
  std::vector<std::unique_ptr<ServedComponent>> components_;
  nlohmann::json listed_ = nlohmann::json::array();
};

// The MD5 of a file in lower-case hexadecimal; empty when it cannot be read.
std::string FileMd5(const std::filesystem::path& path);

}  // namespace testing_support
