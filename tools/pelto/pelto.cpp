// pelto.dll: the device-identity library that the installer's client loads from the product's
// install folder. It keeps the application key and the machine id of the configuration that
// "a1" is given, and "b" derives its device id from them: "PT1-" and 32 hexadecimal digits.
//
// Both exports may be called from any thread; "a1" replaces what an earlier call kept.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::mutex g_mutex;
std::string g_app_key;  // empty until "a1" succeeded
std::string g_guid;

uint64_t Fnv1a(const std::string& text, uint64_t h = 1469598103934665603ULL) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

// Initialises the library: `app_key` must be a non-empty text; `config` is empty or a JSON
// object whose "GUID", when present, is the caller's machine id. 0 on success, 1 for a missing
// key, 2 for a configuration that is not such an object.
extern "C" __attribute__((visibility("default"))) int32_t a1(const char* app_key, int32_t,
                                                             const char*, const char* config,
                                                             const char*, bool) {
  if (!app_key || !*app_key) return 1;
  std::string guid;
  if (config && *config) {
    const auto parsed = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return 2;
    const auto it = parsed.find("GUID");
    if (it != parsed.end()) {
      if (!it->is_string()) return 2;
      guid = it->get<std::string>();
    }
  }
  std::lock_guard lock(g_mutex);
  g_app_key = app_key;
  g_guid = guid;
  return 0;
}

// Writes the device id, a terminated text, into `buffer` of `size` bytes. 0 on success, 1 before
// "a1" or for another application key, 2 for a buffer too small.
extern "C" __attribute__((visibility("default"))) int32_t b(const char* app_key, char* buffer,
                                                            int32_t size) {
  std::lock_guard lock(g_mutex);
  if (g_app_key.empty() || !app_key || g_app_key != app_key) return 1;
  char id[40];
  std::snprintf(id, sizeof id, "PT1-%016llx%016llx",
                static_cast<unsigned long long>(Fnv1a(g_app_key + "\n" + g_guid)),
                static_cast<unsigned long long>(Fnv1a(g_guid, Fnv1a(g_app_key))));
  const size_t length = std::strlen(id);
  if (!buffer || size <= 0 || static_cast<size_t>(size) <= length) return 2;
  std::memcpy(buffer, id, length + 1);
  return 0;
}
