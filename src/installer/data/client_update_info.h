// The answer of the gateway's client-update service: the component set to install
// (data::ClientUpdateInfo) and each component (data::Component), with their JSON form. The
// configuration store keeps the same JSON form per channel.
//
// Reading requires every key and its exact type ("size" and "type" take any JSON number; a
// present "exp_id" must be a string) and throws nlohmann::json errors otherwise.
// Plain values; safe to use from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace data {

struct Component {
  uint64_t size = 0;  // archive size in bytes
  int32_t type = 0;   // ComponentType
  std::string name;   // also the archive's file stem and its extraction folder
  std::string url;
  std::string md5;  // hexadecimal
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;  // in answer order
};

// Whether every component can safely name its archive, its folder and its setup's options: a
// name of 1 to 128 bytes that is a single Windows file name (no separators, no ':', no wildcard
// or quoting characters, no control characters, not "." or "..", no trailing blank or dot, no
// device name such as CON or COM1) and a version of at most 64 letters, digits and ".+-_".
// When not, `why` (if given) names the first unusable component.
bool IsUsableComponentList(const std::vector<Component>& components, std::string* why);

void from_json(const nlohmann::json& j, Component& component);
void to_json(nlohmann::json& j, const Component& component);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data

// Reads a record from the answer's "data" value, starting from an empty record. Throws as
// from_json does.
data::ClientUpdateInfo ClientUpdateInfoFromJson(const nlohmann::json& j);
