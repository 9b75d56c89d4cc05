// Answers of the store gateway's services, for scripting a TestGateway.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace testing_support {

// One component as the client-update service lists it.
inline nlohmann::json ClientUpdateComponent(const std::string& name, int type,
                                            const std::string& url, const std::string& md5 = "",
                                            uint64_t size = 0,
                                            const std::string& version = "1.0.0") {
  return {{"name", name}, {"type", type}, {"url", url},
          {"md5", md5},   {"size", size}, {"version", version}};
}

// A successful client-update answer: {"code":0,"data":{"version":...,"components":[...]}}.
inline std::string ClientUpdateAnswer(const nlohmann::json& components,
                                      const std::string& version = "1.2.3") {
  return nlohmann::json{{"code", 0}, {"data", {{"version", version}, {"components", components}}}}
      .dump();
}

}  // namespace testing_support
