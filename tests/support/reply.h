// What a controller test reads back from one answer: the status, the body as
// sent and parsed, and the headers.
//
//   Reply r = testsupport::ReplyOf(app.serve_local(req));
//   EXPECT_EQ(r.status, 200) << r.raw;
//   EXPECT_EQ(r.body["data"]["id"], 1);
//   EXPECT_EQ(r.Message(), "ok");
//
// `body` is null for an empty body and discarded (is_discarded()) for one that
// is not JSON, so a test never throws on a page or a file it fetched.
#pragma once

#include <map>
#include <string>

#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"

namespace nabix::testsupport {

struct Reply {
  int status = 0;
  std::string raw;
  nlohmann::json body;
  std::multimap<std::string, std::string, http::HeaderLess> headers;

  // The body's "message", or "" when it has none.
  std::string Message() const {
    return body.is_object() ? body.value("message", std::string()) : std::string();
  }
  // The first header called `name` (any case), or "" when there is none.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline Reply ReplyOf(int status, std::string raw,
                     std::multimap<std::string, std::string, http::HeaderLess> headers = {}) {
  Reply r{.status = status, .raw = std::move(raw), .headers = std::move(headers)};
  if (!r.raw.empty()) r.body = nlohmann::json::parse(r.raw, nullptr, /*allow_exceptions=*/false);
  return r;
}

inline Reply ReplyOf(const http::LocalResponse& res) {
  return ReplyOf(res.status, res.body, res.headers);
}

}  // namespace nabix::testsupport
