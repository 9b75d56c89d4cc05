// Device-identity libraries that behave in the ways the client must cope with, one per build
// variant:
//   PELTO_ECHO           "a1" accepts any configuration; "b" gives "cfg=<configuration>;flag=<f>"
//   PELTO_REJECT_CONFIG  "a1" refuses a non-empty configuration; "b" as PELTO_ECHO
//   PELTO_ID_69          "b" gives an id of 69 characters
//   PELTO_NOT_UTF8       "b" gives an id whose bytes are not UTF-8
//   PELTO_NO_A1, PELTO_NO_B  the export is missing
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::string g_config;
bool g_flag = false;
}  // namespace

#if !defined(PELTO_NO_A1)
extern "C" __attribute__((visibility("default"))) int32_t a1(const char*, int32_t, const char*,
                                                             const char* config, const char*,
                                                             bool flag) {
#if defined(PELTO_REJECT_CONFIG)
  if (config && *config) return 1;
#endif
  std::lock_guard lock(g_mutex);
  g_config = config ? config : "";
  g_flag = flag;
  return 0;
}
#endif

#if !defined(PELTO_NO_B)
extern "C" __attribute__((visibility("default"))) int32_t b(const char* app_key, char* buffer,
                                                            int32_t size) {
  if (!app_key || std::strcmp(app_key, "4PXE8HRT271CQJD5") != 0 || size != 70) return 1;
  std::lock_guard lock(g_mutex);
#if defined(PELTO_ID_69)
  const std::string id(69, 'x');
#elif defined(PELTO_NOT_UTF8)
  const std::string id = "id-\xFF\xFE";
#else
  const std::string id = "cfg=" + g_config + ";flag=" + (g_flag ? "1" : "0");
#endif
  std::memcpy(buffer, id.c_str(), std::min<size_t>(id.size() + 1, 70));
  return 0;
}
#endif
