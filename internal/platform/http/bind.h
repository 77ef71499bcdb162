// Reading request JSON into plain records the way Go decodes a body into a
// struct, on the object Context::bind_json() gives:
//
//   auto body = ctx.bind_json();
//   LoginInput in;
//   Error err = body.ok() ? http::JsonFields(*body).get("username", in.username)
//                                                  .get("password", in.password)
//                                                  .error()
//                         : body.error();
//   if (err) return ctx.json(400, {{"code", 400}, {"message", "Invalid request"}});
//
// Rules: keys the record does not read are ignored; a key is matched exactly
// first, else without regard to case (Unicode simple folding); an absent key
// or a JSON null leaves the target as it was (an optional becomes empty); a
// value of the wrong type is an error and leaves the target as it was, and
// reading goes on, so error() reports the first mismatch. Integers must be
// written as integers (1, not 1.0 or 1e0) and fit the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/errors/errors.h"

namespace nabix::http {

class JsonFields {
 public:
  // `object` must outlive this reader; a non-object reads as empty.
  explicit JsonFields(const nlohmann::json& object) : object_(object) {}

  JsonFields& get(std::string_view key, std::string& out);
  JsonFields& get(std::string_view key, bool& out);
  JsonFields& get(std::string_view key, int& out);
  JsonFields& get(std::string_view key, int64_t& out);
  JsonFields& get(std::string_view key, uint64_t& out);
  JsonFields& get(std::string_view key, double& out);
  JsonFields& get(std::string_view key, std::vector<std::string>& out);
  // Any JSON value as it is (null leaves `out` as it was).
  JsonFields& get(std::string_view key, nlohmann::json& out);

  template <typename T>
  JsonFields& get(std::string_view key, std::optional<T>& out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return *this;
    if (v->is_null()) {
      out.reset();
      return *this;
    }
    T value{};
    mismatch_ = false;
    get(key, value);
    if (!mismatch_) out = std::move(value);
    mismatch_ = false;
    return *this;
  }

  // The member for `key` (exact, else folded); null when absent.
  const nlohmann::json* find(std::string_view key) const;
  // True when `key` is present, null included.
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // The first type mismatch; empty when none.
  Error error() const { return error_; }

 private:
  void mismatch(std::string_view key, const nlohmann::json& v, std::string_view type);

  const nlohmann::json& object_;
  Error error_;
  bool mismatch_ = false;  // set by the last get() that refused its value
};

}  // namespace nabix::http
