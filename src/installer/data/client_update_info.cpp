#include "installer/data/client_update_info.h"

namespace data {
namespace {

const nlohmann::json& RequireNumber(const nlohmann::json& j, const char* key) {
  const nlohmann::json& value = j.at(key);
  // The library would also turn a boolean into a number; the answer's numbers must be numbers.
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
  return value;
}

}  // namespace

void from_json(const nlohmann::json& j, Component& component) {
  component.size = RequireNumber(j, "size").get<uint64_t>();
  component.type = RequireNumber(j, "type").get<int32_t>();
  component.name = j.at("name").get<std::string>();
  component.url = j.at("url").get<std::string>();
  component.md5 = j.at("md5").get<std::string>();
  component.version = j.at("version").get<std::string>();
}

void to_json(nlohmann::json& j, const Component& component) {
  j = nlohmann::json{{"size", component.size},       {"type", component.type},
                     {"name", component.name},       {"url", component.url},
                     {"md5", component.md5},         {"version", component.version}};
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  info.components = j.at("components").get<std::vector<Component>>();
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data

data::ClientUpdateInfo ClientUpdateInfoFromJson(const nlohmann::json& j) {
  data::ClientUpdateInfo info;
  from_json(j, info);
  return info;
}
