// EnvInfo: the description of the machine and of the installed product that every gateway request
// of the installer carries as "env_info", its JSON form, and CollectEnvInfo, which fills it.
//
// CollectEnvInfo gathers the facts that cannot change while the process runs (processor, memory,
// graphics, machine id, locale, Windows version, best install drive) once per process, the first
// call blocking for them (the graphics probe's wait is bounded); the rest (component versions,
// client type, virtualisation state, channel, device-identity id, region, user setting, whether
// the store runs, install and launch times) is read again at every call. Values it cannot read
// keep their defaults, and it reports no failure. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace report {

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;  // GiB
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string nuvo_version;
  std::string tolvane_version;
  std::string architecture;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string pelto;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;     // bytes
  uint64_t wmx_install_time = 0;  // seconds since 1970
  uint64_t wmx_open_time = 0;
};

// All 28 fields, keyed by their names.
void to_json(nlohmann::json& j, const EnvInfo& info);

// Overwrites every field of `info` and returns it.
EnvInfo& CollectEnvInfo(EnvInfo& info);

}  // namespace report
