// Store::GetParsed for any type nlohmann can convert to: kept apart from
// store.h so that its users alone pay for the full JSON header.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/options/store.h"

namespace nabix::options {

// Decodes the stored JSON into `dest` as T; false when the option is
// missing or does not convert (`dest` is then unchanged).
template <typename T>
bool Store::GetParsed(std::string_view key, T& dest) const {
  nlohmann::json value;
  if (!GetParsed(key, value)) return false;
  try {
    dest = value.get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace nabix::options
