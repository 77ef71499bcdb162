/*
 * Issues and checks HMAC-signed JWTs and guards routes by the role they carry. JWTMiddleware takes
 * the bearer token from the request, has ParseToken verify it, compares it with the account's
 * current state and then stores the claims, user id and role in the context. RequireRole and
 * ReadOnlyGuard read that stored role, so they belong after it in the chain. Signing and
 * verification share the HMAC helper, and token times are whole seconds since the Unix epoch.
 */
#include "internal/web/middlewares/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/web/reply.h"

namespace nabix::middlewares {
namespace {

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict: URL alphabet only, no padding, and the unused bits of the last
// character zero, so every token has exactly one text.
std::optional<std::string> Base64URLDecode(std::string_view in) {
  // One leftover character carries 6 bits, too few for a byte, so no valid text has this length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = B64Value(c);
    if (v < 0) return std::nullopt;
    // Bits shifted out at the top belong to bytes already written, so the wrap of the 32-bit value
    // does no harm.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // "TQ" holds 12 bits: 8 make "M" and the 4 left over are zero. "TR" would give the same byte but
  // leaves a 1 behind, so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The names match exactly, case included; any other algorithm gives null, which ParseTokenAt turns
// into an error.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest bytes, 32 of them for SHA-256, not text; callers encode or compare them.
std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The "alg" header as Go's %v shows it.
std::string AlgText(const nlohmann::json& header) {
  // Used only to word the refusal of an algorithm, so it must cope with a header of any type or
  // none.
  auto it = header.find("alg");
  if (it == header.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return json::Marshal(*it);
}

// Reads one claim; false when it has the wrong type. Absent and null leave
// the default.
bool ReadString(const nlohmann::json& claims, const char* key, std::string& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadUnsigned(const nlohmann::json& claims, const char* key, uint64_t& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return true;
  // A negative number, or one parsed as floating point such as 5.0, is a wrong type here and makes
  // the caller refuse the token.
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = uint64_t(it->get<int64_t>());
    return true;
  }
  return false;
}

// A NumericDate: any JSON number, cut to whole seconds.
bool ReadTime(const nlohmann::json& claims, const char* key, std::optional<int64_t>& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // Clamped, because a larger value would turn negative in the cast and make a distant expiry
    // look long past.
    out = v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                            : int64_t(v);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    // Rounds down, not toward zero: 1700000000.9 becomes 1700000000 and -1.5 becomes -2.
    const double d = std::floor(it->get<double>());
    if (!std::isfinite(d)) return false;
    // The limit sits a little under 2^63, about 9.223e18, so the cast in the last branch stays
    // within range.
    if (d >= 9.2e18) {
      out = std::numeric_limits<int64_t>::max();
    } else if (d <= -9.2e18) {
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = int64_t(d);
    }
    return true;
  }
  return false;
}

const Error& ErrInvalidToken() {
  static const Error err = errors::New("invalid token");
  return err;
}

}  // namespace

// Reads what JWTMiddleware stores right before it calls next, so a handler that runs without that
// middleware has to expect null.
const JWTClaims* CurrentUser(const http::Context& ctx) { return ctx.value(kUserKey); }

// ParseTokenAt wraps this error and JWTMiddleware looks for it with errors::Is to tell an expired
// session from an invalid token, so code should test for it that way and not by its message.
const Error ErrTokenExpired = errors::New("token is expired");

// Letter case is ignored, but surrounding spaces are trimmed only for the roles that restrict. "
// viewer " is still held to the viewer's limits, while " admin " does not match "admin" and gains
// nothing. An empty role matches no name, not even an empty one.
bool HasRole(std::string_view role, std::string_view name) {
  const std::string wanted = text::ToLower(name);
  const bool withholds = wanted == kRoleViewer || wanted == kRoleSubscriber;
  const std::string held = text::ToLower(withholds ? text::TrimSpace(role) : role);
  return !held.empty() && held == wanted;
}

void RefuseSession(http::Context& ctx, std::string_view reason, std::string_view message) {
  web::reply::Envelope(ctx, 401, 401,
                       nlohmann::ordered_json{{"message", message}, {"reason", reason}});
}

Result<std::string> GenerateScopedToken(std::string_view secret, const TokenUser& user,
                                        std::chrono::seconds lifetime, std::string_view scope) {
  // An empty key would let anyone sign; start-up refuses to run without a
  // secret, and this refuses to sign without one.
  if (secret.empty()) return errors::New("key is invalid");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  nlohmann::ordered_json claims;
  claims["user_id"] = user.id;
  claims["username"] = user.username;
  claims["role"] = user.role;
  // A token without a scope is a full one; JWTMiddleware turns away certain scopes, so the claim
  // is written only when there is something to limit.
  if (!scope.empty()) claims["scope"] = scope;
  claims["iss"] = kTokenIssuer;
  claims["sub"] = std::to_string(user.id);
  // With now at 1000 and a lifetime of 3600 s the token expires at 4600. A lifetime of zero gives
  // a token that ParseTokenAt already treats as expired.
  claims["exp"] = now + lifetime.count();
  claims["nbf"] = now;
  claims["iat"] = now;

  // The signature covers the encoded text, dot included, so exactly these characters must go into
  // the returned token.
  const std::string signing_input = text::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                    text::Base64URLEncode(json::MarshalOrdered(claims));
  const auto signature = Hmac(EVP_sha256(), secret, signing_input);
  if (!signature) return errors::New("failed to sign token");
  return signing_input + "." + text::Base64URLEncode(*signature);
}

// The token carries a fixed name and role, not the user's own, and its scope makes JWTMiddleware
// refuse it for admin routes.
Result<std::string> GeneratePreviewToken(std::string_view secret, uint64_t user_id,
                                         std::chrono::seconds lifetime) {
  return GenerateScopedToken(secret, TokenUser{user_id, "studio-preview", "preview"}, lifetime,
                             kScopeStudioPreview);
}

// Checks run from the outside in: segments, decoding, algorithm, signature, and only then the
// claims' types and times. The time is a parameter, so a token can be judged at any chosen
// instant.
Result<JWTClaims> ParseTokenAt(std::string_view secret, std::string_view token,
                               std::chrono::system_clock::time_point now) {
  const size_t dot1 = token.find('.');
  // Without a first dot the search is skipped, since npos + 1 would wrap to 0 and search from the
  // start again.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are accepted; the second condition catches a third.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return errors::New("token is malformed: token contains an invalid number of segments");
  }
  const std::string_view header_part = token.substr(0, dot1);
  const std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_part = token.substr(dot2 + 1);

  const auto header_bytes = Base64URLDecode(header_part);
  if (!header_bytes) return errors::New("token is malformed: could not base64 decode header");
  auto header = json::Parse(*header_bytes);
  if (!header.ok() || !header->is_object()) {
    return errors::New("token is malformed: could not JSON decode header");
  }
  const auto claims_bytes = Base64URLDecode(claims_part);
  if (!claims_bytes) return errors::New("token is malformed: could not base64 decode claim");
  auto claims = json::Parse(*claims_bytes);
  if (!claims.ok() || !claims->is_object()) {
    return errors::New("token is malformed: could not JSON decode claim");
  }

  // Only the HMAC family, all with the one secret: a token can never choose
  // a public-key or unsigned check.
  const auto alg = header->find("alg");
  // An "alg" that is missing or not a string ends in the same refusal as an unknown name.
  const EVP_MD* md =
      alg != header->end() && alg->is_string() ? DigestFor(alg->get<std::string>()) : nullptr;
  if (md == nullptr) return errors::New("unexpected signing method: " + AlgText(*header));

  const auto signature = Base64URLDecode(signature_part);
  if (!signature) return errors::New("token is malformed: could not base64 decode signature");
  if (secret.empty()) return errors::New("key is invalid");
  // Computed over the received text, not over re-encoded JSON, whose spacing or key order could
  // differ from what was signed.
  const auto expected = Hmac(md, secret, token.substr(0, dot2));
  // The sizes must match first, because the comparison reads that many bytes from both.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a guess was right.
  if (!expected || expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return errors::New("token signature is invalid: signature is invalid");
  }

  JWTClaims out;
  // A claim of the wrong type refuses the whole token, while an absent one keeps its default; the
  // expiry is the one claim required further down.
  if (!ReadUnsigned(*claims, "user_id", out.user_id) ||
      !ReadString(*claims, "username", out.username) || !ReadString(*claims, "role", out.role) ||
      !ReadString(*claims, "scope", out.scope) || !ReadString(*claims, "iss", out.issuer) ||
      !ReadString(*claims, "sub", out.subject) || !ReadTime(*claims, "exp", out.expires_at) ||
      !ReadTime(*claims, "nbf", out.not_before) || !ReadTime(*claims, "iat", out.issued_at)) {
    return ErrInvalidToken();
  }

  // Whole seconds suffice: the claims are whole seconds, so now < exp holds
  // exactly when floor(now) < exp.
  const int64_t now_sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The expiry goes in as "%w" so that callers can tell it apart.
  std::string problems;
  const auto add = [&](std::string_view p) {
    if (!problems.empty()) problems += ", ";
    problems += p;
  };
  // The expiry second itself is already too late: with exp 4600 the token holds at 4599 and fails
  // at 4600. A not-before time is met from its own second on.
  const bool expired = out.expires_at && now_sec >= *out.expires_at;
  if (!out.expires_at) {
    add("token is missing required claim: exp claim is required");
  } else if (expired) {
    add("%w");
  }
  if (out.not_before && now_sec < *out.not_before) add("token is not valid yet");
  // Expiry is returned first and as a wrapped error, so a token that has other problems as well is
  // still recognised as expired.
  if (expired) return errors::Wrap("token has invalid claims: " + problems, ErrTokenExpired);
  if (!problems.empty()) return errors::New("token has invalid claims: " + problems);
  return out;
}

Result<JWTClaims> ParseToken(std::string_view secret, std::string_view token) {
  return ParseTokenAt(secret, token, std::chrono::system_clock::now());
}

// Every refusal here is a 401 with a reason code, and next runs only after all checks pass. The
// secret and the lookup move into the returned function, which keeps them for as long as it lives.
http::Middleware JWTMiddleware(std::string secret, UserLookup lookup) {
  return [secret = std::move(secret), lookup = std::move(lookup)](http::Context& ctx,
                                                                  http::Next next) {
    const std::string_view auth = ctx.header("Authorization");
    if (auth.empty()) {
      return RefuseSession(ctx, kReasonUnauthenticated, "Missing authorization header");
    }
    const size_t space = auth.find(' ');
    // The scheme matches in any letter case. Only the first space separates, so an extra one stays
    // in the token and makes it fail to parse.
    if (space == std::string_view::npos || !text::EqualFold(auth.substr(0, space), "Bearer")) {
      return RefuseSession(ctx, kReasonMalformedHeader,
                           "Invalid token format, expected 'Bearer <token>'");
    }
    auto claims = ParseToken(secret, auth.substr(space + 1));
    if (!claims.ok()) {
      const bool expired = errors::Is(claims.error(), ErrTokenExpired);
      // Keys in the order the signed-out client has always seen them.
      web::reply::Envelope(ctx, 401, 401,
                           nlohmann::ordered_json{
                               {"details", claims.error().message()},
                               {"message", "Invalid or expired token"},
                               {"reason", expired ? kReasonSessionExpired : kReasonInvalidToken}});
      return;
    }
    // These tokens are genuine but issued for narrower uses, so they are stopped before the
    // account lookup with a reason of their own.
    if (claims->scope == kScope2FAPending || claims->scope == kScopeStudioPreview ||
        claims->scope == kScopeCloudMember || HasRole(claims->role, kRoleSubscriber)) {
      return RefuseSession(ctx, kReasonLimitedToken, "Full admin authentication required");
    }
    // The token alone would outlive a disabled account or a changed role by
    // up to 72 hours; the account's current state decides.
    const std::optional<UserInfo> user = lookup ? lookup(claims->user_id) : std::nullopt;
    if (!user || !user->active || !text::EqualFold(user->role, claims->role)) {
      return RefuseSession(ctx, kReasonAccountChanged, "Invalid or expired token");
    }
    // Both values are copied out before the claims are moved into the context, after which
    // `claims` must not be read.
    const uint64_t user_id = claims->user_id;
    std::string role = claims->role;
    ctx.set_value(kUserKey, std::move(*claims));
    ctx.set_value(kUserIdKey, user_id);
    ctx.set_value(kUserRoleKey, std::move(role));
    next();
  };
}

http::Middleware RequireRole(std::vector<std::string> roles, std::string refusal) {
  return [roles = std::move(roles), refusal = std::move(refusal)](http::Context& ctx,
                                                                  http::Next next) {
    // With no role stored, or an empty list of roles, nothing matches and the request gets the
    // 403.
    const std::string* role = ctx.value(kUserRoleKey);
    if (role != nullptr) {
      for (const std::string& r : roles) {
        if (HasRole(*role, r)) return next();
      }
    }
    web::reply::Message(ctx, 403, refusal);
  };
}

http::Middleware ReadOnlyGuard() {
  return [](http::Context& ctx, http::Next next) {
    const std::string* role = ctx.value(kUserRoleKey);
    // This guard only restricts viewers. A request with another role, or with none stored, passes
    // on, so signing in must be enforced elsewhere in the chain.
    if (role == nullptr || !HasRole(*role, kRoleViewer)) return next();
    const std::string& method = ctx.method();
    // Viewers keep the reading methods, and a route can opt out of the guard by carrying the
    // kViewerMayWrite mark.
    if (method == "GET" || method == "HEAD" || method == "OPTIONS" ||
        ctx.route_has(kViewerMayWrite)) {
      return next();
    }
    web::reply::Message(ctx, 403, "当前账号为只读角色，无权执行此修改或写入操作");
  };
}

}  // namespace nabix::middlewares
