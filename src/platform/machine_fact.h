// Reading one optional fact of machine.json, for the probes of the layer: each probe answers
// from machine.json when the fact is given there and from the real Linux source otherwise.
//
// Thread-safe: the facts are an immutable snapshot.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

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

  // The value converted to T; empty when absent, of another type, or (for a whole-number T) a
  // fraction or a number outside T's range.
  template <typename T>
  std::optional<T> As() const {
    if (!given || value->is_null()) return std::nullopt;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (!value->is_number()) return std::nullopt;
      // long double holds every 64-bit integer exactly.
      const long double v =
          value->is_number_unsigned()  ? static_cast<long double>(value->get<uint64_t>())
          : value->is_number_integer() ? static_cast<long double>(value->get<int64_t>())
                                       : static_cast<long double>(value->get<double>());
      if (!std::isfinite(v) || std::trunc(v) != v ||
          v < static_cast<long double>(std::numeric_limits<T>::min()) ||
          v > static_cast<long double>(std::numeric_limits<T>::max())) {
        return std::nullopt;
      }
      return static_cast<T>(v);
    }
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
  const nlohmann::json* at = &fact.facts->raw();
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
