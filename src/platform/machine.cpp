/*
 * Finds the machine root from the environment and turns its machine.json into a MachineFacts
 * object. Machine() compares the file's stamp with the cached one and parses again only when the
 * root or the stamp differs. Parsing is lenient: Opt and Whole report an unusable value as absent,
 * and ParseFacts then fills in a default or leaves the field empty, so one bad entry does not
 * spoil the rest. The cache is the only changing state here and is guarded by its mutex; finished
 * facts are immutable and shared by pointer.
 */
#include "platform/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/native_files.h"
#include "platform/service_defaults.h"

namespace platform {
namespace {

// Identifies one state of a file without reading it. Device and inode catch a file renamed into
// place, even with equal size and time. Two missing files compare equal, so absence is cached too.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp StampOf(const std::filesystem::path& p) {
  struct stat st {};
  FileStamp s;
  if (::stat(p.c_str(), &st) == 0) {
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

std::filesystem::path RootFromEnvironment() {
  // The order is the precedence, and a variable set to an empty string counts as unset. The
  // explicit root is used as given, while XDG_STATE_HOME=/x gives /x/tolvane-machine.
  if (const char* v = std::getenv("TOLVANE_MACHINE_ROOT"); v && *v) return v;
  if (::geteuid() == 0) return "/var/lib/tolvane-machine";
  if (const char* v = std::getenv("XDG_STATE_HOME"); v && *v) {
    return std::filesystem::path(v) / "tolvane-machine";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state" /
         "tolvane-machine";
}

DriveType ParseDriveType(const std::string& s) {
  if (s == "fixed") return DriveType::kFixed;
  if (s == "removable") return DriveType::kRemovable;
  if (s == "remote") return DriveType::kRemote;
  if (s == "cdrom") return DriveType::kCdRom;
  if (s == "ramdisk") return DriveType::kRamDisk;
  return DriveType::kUnknown;
}

// A missing key, a null and a value of the wrong type all come back empty, so callers need a
// single value_or for the default. A `j` that is not an object is accepted too, which lets callers
// pass nested values unchecked.
template <typename T>
std::optional<T> Opt(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A whole number within [min, max]; anything else (another type, a fraction, a number outside
// the field's range) leaves the fact absent, as a file that cannot be parsed does. Compared as
// long double, which holds every 64-bit integer exactly.
template <typename T>
std::optional<T> Whole(const nlohmann::json& j, const char* key,
                       T min = std::numeric_limits<T>::min(),
                       T max = std::numeric_limits<T>::max()) {
  static_assert(std::numeric_limits<long double>::digits >= 64);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  long double v = 0;
  if (it->is_number_unsigned()) {
    v = static_cast<long double>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    v = static_cast<long double>(it->get<int64_t>());
  } else {
    // JSON writes like 1e3 or 4.0 arrive as floating point and are accepted as 1000 and 4; 4.5 is
    // refused.
    v = it->get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  }
  // The range must be checked before the cast, since converting an out-of-range floating value to
  // an integer is undefined.
  if (v < static_cast<long double>(min) || v > static_cast<long double>(max)) return std::nullopt;
  return static_cast<T>(v);
}

MachineFacts ParseFacts(const nlohmann::json& j) {
  MachineFacts f;
  // Recurses once with an empty object, so a top-level array or number yields the same defaults as
  // an absent file, drive C included.
  if (!j.is_object()) return ParseFacts(nlohmann::json::object());
  f.raw_json = std::make_shared<const nlohmann::json>(j);
  f.user = Opt<std::string>(j, "user");
  f.elevated = Opt<bool>(j, "elevated");
  f.ansi_code_page = Whole<int>(j, "ansi_code_page", 1, 65535).value_or(936);
  f.os_version = Opt<std::string>(j, "os_version");
  f.logical_processors = Whole<uint32_t>(j, "logical_processors", 1, 65535);
  if (auto it = j.find("drives"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      auto letter = Opt<std::string>(d, "letter");
      // Only the first character counts, so "d:" becomes drive D; an entry that does not start
      // with an ASCII letter is dropped.
      if (!letter || letter->empty()) continue;
      char c = (*letter)[0];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c < 'A' || c > 'Z') continue;
      DriveFacts df;
      df.letter = static_cast<wchar_t>(c);
      // A missing type means fixed, but a text ParseDriveType does not know, including one in
      // capitals, gives kUnknown.
      df.type = ParseDriveType(Opt<std::string>(d, "type").value_or("fixed"));
      df.fs = Opt<std::string>(d, "fs");
      df.bus = Opt<std::string>(d, "bus").value_or("sata");
      df.ssd = Opt<bool>(d, "ssd");
      df.disk = Whole<int>(d, "disk", 0).value_or(0);
      df.free_bytes = Whole<uint64_t>(d, "free_bytes");
      df.total_bytes = Whole<uint64_t>(d, "total_bytes");
      df.readonly = Opt<bool>(d, "readonly").value_or(false);
      // A relative folder would follow whatever the working folder happens to be.
      if (auto p = Opt<std::string>(d, "path");
          p && std::filesystem::path(*p).is_absolute() && p->find('\0') == std::string::npos) {
        df.path = std::filesystem::path(*p).lexically_normal();
      }
      f.drives.push_back(std::move(df));
    }
  }
  // Windows always has its system drive.
  if (std::none_of(f.drives.begin(), f.drives.end(),
                   [](const DriveFacts& d) { return d.letter == L'C'; })) {
    // Appended last, so a file listing only D yields D, then C. The C entry takes the DriveFacts
    // member defaults.
    f.drives.push_back(DriveFacts{});
  }

  // "services" may hold any JSON type here; Opt and Whole treat a non-object as having no keys, so
  // each field falls back to its own default.
  const nlohmann::json services = j.value("services", nlohmann::json::object());
  f.services.gateway_host =
      Opt<std::string>(services, "gateway_host").value_or(kDefaultGatewayHost);
  f.services.gateway_test_host =
      Opt<std::string>(services, "gateway_test_host").value_or(kDefaultGatewayTestHost);
  f.services.collector_host =
      Opt<std::string>(services, "collector_host").value_or(kDefaultCollectorHost);
  f.services.collector_port =
      Whole<int>(services, "collector_port", 1, 65535).value_or(kDefaultCollectorPort);
  f.services.feedback_host =
      Opt<std::string>(services, "feedback_host").value_or(kDefaultFeedbackHost);
  f.trust_ca_file =
      Opt<std::string>(j.value("trust", nlohmann::json::object()), "ca_file").value_or("");
  if (auto it = j.find("registry_readonly"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) {
      if (k.is_string()) f.registry_readonly.push_back(k.get<std::string>());
    }
  }
  return f;
}

struct Cache {
  std::mutex mu;
  std::filesystem::path root;
  FileStamp stamp;
  std::shared_ptr<const MachineFacts> facts;
};

Cache& TheCache() {
  // Never destroyed: detached threads may still read the facts while the process exits.
  static Cache& cache = *new Cache;
  return cache;
}

}  // namespace

const nlohmann::json& MachineFacts::raw() const {
  // Serves facts that were built without ParseFacts and so have no document. The static object is
  // never freed, which keeps the returned reference valid during exit.
  static const nlohmann::json& empty = *new nlohmann::json(nlohmann::json::object());
  return raw_json ? *raw_json : empty;
}

std::filesystem::path MachineRoot() {
  auto root = RootFromEnvironment();
  CreateOwnerOnlyFolders(root);
  return root;
}

std::filesystem::path MachineRootPath() { return RootFromEnvironment(); }

std::filesystem::path MachineFile(const std::string& name) { return MachineRoot() / name; }

std::shared_ptr<const MachineFacts> Machine() {
  const auto root = RootFromEnvironment();
  const auto json_path = root / "machine.json";
  // The stamp is taken before the file is read. If the file changes in between, the cache keeps
  // the older stamp, the next call sees a difference and the file is read again; stamping
  // afterwards could pin old facts to a new stamp.
  const FileStamp stamp = StampOf(json_path);
  Cache& cache = TheCache();
  // Held through the parse, so threads that meet a change together wait for one reading instead of
  // each doing their own.
  std::lock_guard lock(cache.mu);
  if (cache.facts && cache.root == root && cache.stamp == stamp) return cache.facts;

  nlohmann::json j = nlohmann::json::object();
  if (stamp.exists) {
    std::ifstream in(json_path, std::ios::binary);
    // With exceptions off, bad syntax gives a discarded value, as does a file that vanished or
    // cannot be opened after the stamp.
    j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) j = nlohmann::json::object();
  }
  cache.facts = std::make_shared<const MachineFacts>(ParseFacts(j));
  cache.root = root;
  cache.stamp = stamp;
  return cache.facts;
}

}  // namespace platform
