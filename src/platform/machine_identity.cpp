/*
 * Tries its sources in turn, each only when the one before gave an empty text; a machine.json fact
 * that is empty or not a string counts as absent.
 */
#include "platform/machine_identity.h"

#include <unistd.h>

#include <fstream>

#include "platform/machine.h"

namespace platform {
namespace {

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string StableMachineFact() {
  const auto facts = Machine();
  const auto& raw = facts->raw;
  if (auto it = raw.find("machine_fact"); it != raw.end() && it->is_string()) {
    if (!it->get<std::string>().empty()) return it->get<std::string>();
  }
  std::string host = FirstLine("/etc/machine-id");
  if (host.empty()) host = FirstLine("/var/lib/dbus/machine-id");
  if (host.empty()) {
    // The zeroed last byte is never handed to gethostname, so a name cut at 255 bytes still ends
    // in a null.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) host = name;
  }
  return host + "\n" + MachineRoot().string();
}

}  // namespace platform
