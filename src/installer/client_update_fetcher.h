// The client-update request: asks the store gateway once per run which components to install.
// It posts ClientUpdateRequest over libcurl up to 15 times, 2 seconds apart, then once over the
// WinHTTP fallback, and reads the answer into a data::ClientUpdateInfo. On failure it sets
// GlobalConfig's exit_code (1 request failed, 6 answer unusable, 104 body not serialisable) and
// the detail codes, and returns nothing.
//
// Called on the install task thread; it blocks for the whole exchange and does not watch stop
// requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "installer/data/client_update_info.h"
#include "report/env_info.h"

namespace installer {

inline constexpr const char* kClientUpdatePath = "/v3/pcwmx_client_update";
inline constexpr int kClientUpdateTries = 15;

// The request body.
struct ClientUpdateRequest {
  std::string guid;  // the machine id
  int32_t scene = 2;
  uint32_t supply_channel = 0;  // low 32 bits of the configured channel id
  int32_t oem_type = 0;
  report::EnvInfo env_info;
};

void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

// The service URL: the gateway's production host, or its test host in API debug mode.
std::string ClientUpdateUrl();

// The tries are InstallTiming::client_update_retry_pause apart (2 seconds).
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo();

// The same with another pause between the libcurl tries; tests use it to keep runs short.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(
    std::chrono::milliseconds retry_pause);

}  // namespace installer
