// Reading one optional fact of machine.json, for the probes of the layer: each probe answers
// from machine.json when the fact is given there and from the real Linux source otherwise.
//
// Thread-safe: the facts are an immutable snapshot.
#pragma once

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/machine.h"

namespace platform {

// A snapshot of machine.json and the value at `path` inside it (keys of nested objects). The
// value is null when any key along the path is missing or explicitly null; `given` tells the
// two apart, so that a test can state "this machine has none" with null.
struct MachineFact {
  std::shared_ptr<const MachineFacts> facts;
  const nlohmann::json* value = nullptr;
  bool given = false;

  explicit operator bool() const { return given; }
  const nlohmann::json& operator*() const { return *value; }
  const nlohmann::json* operator->() const { return value; }

  // The value converted to T; empty when absent or of another type.
  template <typename T>
  std::optional<T> As() const {
    if (!given || value->is_null()) return std::nullopt;
    try {
      return value->get<T>();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
};

inline MachineFact FindMachineFact(std::initializer_list<const char*> path) {
  MachineFact fact;
  fact.facts = Machine();
  const nlohmann::json* at = &fact.facts->raw;
  for (const char* key : path) {
    if (!at->is_object()) return fact;
    auto it = at->find(key);
    if (it == at->end()) return fact;
    at = &*it;
  }
  fact.value = at;
  fact.given = true;
  return fact;
}

}  // namespace platform
