// The administration group as start-up guards it, for controller tests: the
// bearer token checked against the site's users, then the read-only guard;
// accounts that come with a token of their own; and requests as the
// administration application sends them.
//
//   http::Group admin = testsupport::GuardedAdminGroup(app, site);
//   RegisterTermRoutes(admin, site.db());
//   std::string token = testsupport::AddAccount(site, "editor", "editor");
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"
#include "internal/web/middlewares/auth.h"
#include "tests/support/expect_ok.h"
#include "tests/support/test_site.h"

namespace nabix::testsupport {

// The "/api/admin" group of `app`, behind the site's bearer check (signed
// with TestSite::kDefaultSecret, accounts read from the site's database) and
// the read-only guard.
inline http::Group GuardedAdminGroup(http::App& app, TestSite& site) {
  db::DB& database = site.db();
  return app.group(
      "/api/admin",
      {middlewares::JWTMiddleware(
           TestSite::kDefaultSecret,
           [&database](uint64_t id) -> std::optional<middlewares::UserInfo> {
             auto u = db::FindByID<models::User>(database.ReadDB(), static_cast<int64_t>(id));
             if (!u.ok()) return std::nullopt;
             return middlewares::UserInfo{static_cast<uint64_t>(u->id), u->role, u->active};
           }),
       middlewares::ReadOnlyGuard()});
}

// Adds an active account (password hash "x", e-mail "<name>@x") and returns
// a full-scope token for it, valid an hour; `id`, when given, receives its
// row id.
inline std::string AddAccount(TestSite& site, const std::string& name, const std::string& role,
                              int64_t* id = nullptr) {
  models::User u{.username = name, .password_hash = "x", .email = name + "@x", .role = role};
  EXPECT_OK(db::Create(site.db().WriteDB(), u));
  if (id != nullptr) *id = u.id;
  return middlewares::GenerateScopedToken(
             TestSite::kDefaultSecret,
             {.id = static_cast<uint64_t>(u.id), .username = name, .role = role},
             std::chrono::hours(1), middlewares::kScopeFull)
      .value();
}

// A request as the administration application sends it: the body as JSON
// when there is one, and the bearer `token` when there is one.
inline http::LocalRequest AdminRequest(std::string method, std::string target,
                                       std::string body = "", const std::string& token = "") {
  http::LocalRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

}  // namespace nabix::testsupport
