/*
 * Turns service-account JSON, a URL and a type into one published notification.
 * PublishGoogleIndexingURL drives the helpers in a fixed order: decode the credentials, unwrap the
 * PEM block, load the RSA key, sign the assertion, trade it for a token, then post. All local work
 * comes before the first request, so a bad key costs no network traffic. No state is kept between
 * calls; each step hands its result to the next, and the first failure ends the call.
 * GoogleIndexingMembers wraps this for scripts.
 */
#include "internal/plugin/google_indexing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/core.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/plugin/indexnow.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/values.h"

namespace nabix::plugin {
namespace {

using js::Args;
using js::HostValue;

// Encoded byte for byte into the assertion; its alg must stay in step with the RSA and SHA-256
// signature that SignRS256 makes.
constexpr std::string_view kJWTHeader = R"({"alg":"RS256","typ":"JWT"})";
// Already percent-encoded and ending in "assertion=", so the assertion is appended directly to
// complete the form body.
constexpr std::string_view kGrantPrefix =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A parse error without the text it stopped at, which may be part of a key
// or a token.
Error WithoutInput(const Error& err) {
  std::string message = err.message();
  // Cuts at the marker and drops everything after it: "bad token; last read: abc" becomes "bad
  // token". A message without the marker passes unchanged.
  if (size_t cut = message.find("; last read"); cut != std::string::npos) message.resize(cut);
  return errors::New(message);
}

// The JSON type name the way a decoder's type error names it.
std::string_view KindOf(const nlohmann::json& v) {
  // Null has no name of its own and would come out as "object"; both callers let null through
  // before they ask for a name.
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Decodes `text` into an object whose listed fields are texts (absent or
// null ones empty). Type errors read as a decoder's: "json: cannot unmarshal
// number into Go struct field <type>.<field> of type string".
Result<nlohmann::json> DecodeTextFields(std::string_view text, std::string_view type,
                                        std::initializer_list<std::string_view> fields) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return WithoutInput(parsed.error());
  // A bare null counts as an object without fields, so for credentials the caller goes on to
  // report the missing fields rather than a type error.
  if (parsed->is_null()) return nlohmann::json::object();
  if (!parsed->is_object()) {
    return errors::New(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", KindOf(*parsed), type));
  }
  for (std::string_view field : fields) {
    auto it = parsed->find(field);
    // Only listed fields are checked; unknown keys are ignored whatever their type. The first
    // listed field of a wrong type decides the error.
    if (it == parsed->end() || it->is_null() || it->is_string()) continue;
    // The substr drops the part up to the dot: "plugin.GoogleServiceAccountKey" with a numeric
    // client_email reads "number into Go struct field GoogleServiceAccountKey.client_email". A
    // type without a dot would be kept whole, since npos + 1 wraps to 0.
    return errors::New(
        fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                    KindOf(*it), type.substr(type.find('.') + 1), field));
  }
  return std::move(*parsed);
}

// Absent, null and non-text values all come back as empty, so callers can't tell them from a field
// that holds "".
std::string TextField(const nlohmann::json& object, std::string_view field) {
  auto it = object.find(field);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The library's reason for the last failure, or `fallback`.
Error OpenSSLError(std::string_view fallback) {
  // ERR_get_error takes the oldest entry of this thread's queue. Callers clear the queue before
  // their OpenSSL calls, so that entry belongs to their own failure and not to earlier work.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::New(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::New(buf);
}

// The first PEM block of `pem`, whatever its label, as DER.
Result<std::string> FirstPEMBlock(const std::string& pem) {
  // The BIO reads `pem` in place without copying it, so the string has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return errors::New("无法解析 Google 私钥 PEM 数据块");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text ahead of the first BEGIN line is skipped. On success the three buffers belong to this
  // function and are released below, once the DER is copied out.
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  if (ok != 1) return errors::New("无法解析 Google 私钥 PEM 数据块");
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Wipes the buffer before freeing it because it holds the private key. The returned copy is left
  // for the caller to wipe.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return der;
}

// PKCS#8 first; a PKCS#8 key of another type is refused; else PKCS#1 RSA.
Result<Pkey> ParseRSAKey(const std::string& der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info != nullptr) {
    // EVP_PKCS82PKEY builds a separate key, so the parsed info can be freed straight away. If it
    // yields no key, control falls through to the PKCS#1 attempt.
    Pkey key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key) {
      ERR_clear_error();
      // A key that loaded but is, say, an EC key stops here with its own message instead of a
      // misleading PKCS#1 parse error.
      if (!EVP_PKEY_is_a(key.get(), "RSA")) return errors::New("私钥类型不是有效的 RSA 私钥");
      return key;
    }
  }
  ERR_clear_error();
  // The first d2i call may have advanced `p`, so it is set back to the start of the DER.
  p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    return errors::Wrap("解析 RSA 私钥失败: %w", OpenSSLError("x509: failed to parse private key"));
  }
  ERR_clear_error();
  return key;
}

// RSASSA-PKCS1-v1_5 over the SHA-256 digest of `input`.
Result<std::string> SignRS256(EVP_PKEY* key, std::string_view input) {
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // Passing a null output buffer only asks for the largest signature size; the second
  // EVP_DigestSign does the signing.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, in, input.size()) != 1) {
    return OpenSSLError("signing failed");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, in,
                     input.size()) != 1) {
    return OpenSSLError("signing failed");
  }
  // The second call stores the length really written in `size`, which may be below the maximum
  // asked for.
  signature.resize(size);
  return signature;
}

// The signed assertion for `client_email`, issued now for an hour.
Result<std::string> Assertion(EVP_PKEY* key, const std::string& client_email) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  json::OrderedValue claims = json::OrderedValue::object();
  claims["iss"] = client_email;
  claims["scope"] = std::string(kGoogleIndexingScope);
  claims["aud"] = std::string(kGoogleTokenAudience);
  claims["iat"] = now;
  // Both times are whole seconds since the Unix epoch: issued at 1000, the assertion expires at
  // 4600.
  claims["exp"] = now + 3600;
  // The signature covers exactly this text, and the same string is sent in front of it. Encoding
  // the claims again for sending could change bytes and break verification.
  const std::string input =
      text::Base64URLEncode(kJWTHeader) + "." + text::Base64URLEncode(json::MarshalOrdered(claims));
  auto signature = SignRS256(key, input);
  if (!signature.ok()) return errors::Wrap("JWT 签名生成失败: %w", signature.error());
  return input + "." + text::Base64URLEncode(*signature);
}

// Doesn't judge the HTTP status; both callers in PublishGoogleIndexingURL compare it with 200
// themselves.
Result<SearchReply> Post(const SearchNetwork& network, const std::string& url, std::string body,
                         httpclient::Headers headers) {
  auto request = httpclient::NewRequest("POST", url, std::move(body));
  if (!request.ok()) return request.error();
  request->headers = std::move(headers);
  return SendSearchRequest(network, *request);
}

// The access token of a token reply.
Result<std::string> AccessToken(const std::string& body) {
  auto decoded =
      DecodeTextFields(body, "plugin.googleTokenResponse", {"access_token", "token_type"});
  if (!decoded.ok()) return decoded.error();
  // The lifetime is only type-checked, then dropped, as no token is kept. 3600 passes, while the
  // text "3600" fails as a string.
  if (auto it = decoded->find("expires_in");
      it != decoded->end() && !it->is_null() && !it->is_number_integer()) {
    return errors::New(fmt::format(
        "json: cannot unmarshal {} into Go struct field googleTokenResponse.expires_in of type int",
        KindOf(*it)));
  }
  return TextField(*decoded, "access_token");
}

}  // namespace

Result<HostValue> PublishGoogleIndexingURL(const SearchNetwork& network, std::string_view key_json,
                                           std::string_view url, std::string_view type) {
  auto account = DecodeTextFields(
      key_json, "plugin.GoogleServiceAccountKey",
      {"type", "project_id", "private_key_id", "private_key", "client_email", "client_id",
       "auth_uri", "token_uri", "auth_provider_x509_cert_url", "client_x509_cert_url"});
  if (!account.ok()) return errors::Wrap("无效的 Google 服务账号 JSON 凭据: %w", account.error());
  const std::string client_email = TextField(*account, "client_email");
  const std::string private_key = TextField(*account, "private_key");
  if (client_email.empty() || private_key.empty()) {
    return errors::New("Google 服务账号 JSON 缺少 client_email 或 private_key 字段");
  }
  auto der = FirstPEMBlock(private_key);
  if (!der.ok()) return der.error();
  auto key = ParseRSAKey(*der);
  // Runs before the result is checked so that the DER is wiped on failure too. The parsed key
  // holds its own copy of the numbers and stays usable.
  OPENSSL_cleanse(der->data(), der->size());
  if (!key.ok()) return key.error();
  auto assertion = Assertion(key->get(), client_email);
  if (!assertion.ok()) return assertion.error();

  // Taken once, so the token request and the notification use the same set of endpoints.
  const SearchEndpoints endpoints = SearchEndpointsInUse();
  auto token_reply = Post(network, endpoints.token, std::string(kGrantPrefix) + *assertion,
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
  if (!token_reply.ok()) {
    return errors::Wrap("请求 Google OAuth2 Token 异常: %w", token_reply.error());
  }
  if (token_reply->status != 200) {
    return errors::New(fmt::format("Google OAuth2 授权拒绝 (HTTP {}): {}", token_reply->status,
                                   token_reply->body));
  }
  auto token = AccessToken(token_reply->body);
  if (!token.ok()) return errors::Wrap("解析 Google Token 返回失败: %w", token.error());

  json::OrderedValue notification = json::OrderedValue::object();
  notification["url"] = std::string(url);
  // Direct C++ callers may pass an empty type; the script member below has already filled in the
  // default.
  notification["type"] = std::string(type.empty() ? kDefaultNotificationType : type);
  auto reply = Post(network, endpoints.indexing, json::MarshalOrdered(notification),
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}});
  if (!reply.ok()) return errors::Wrap("调用 Google Indexing API 失败: %w", reply.error());
  HostValue answer;
  // A body that isn't a JSON object is no failure: with status 200 the call still succeeds and
  // returns the default HostValue.
  if (auto parsed = json::Parse(reply->body, json::Numbers::kFloat64);
      parsed.ok() && parsed->is_object()) {
    answer = FromJSON(*parsed);
  }
  if (reply->status != 200) {
    return errors::New(
        fmt::format("Google Indexing API 返回错误 (HTTP {}): {}", reply->status, reply->body));
  }
  return answer;
}

js::ObjectSpec GoogleIndexingMembers(const HostContext* host) {
  js::ObjectSpec spec;
  // Captures the bare `host` pointer and reads networks and run context through it at each call,
  // so later changes to them take effect.
  spec.Function("Publish", [host](const Args& args) -> Result<HostValue> {
    auto key_json = args.String(0);
    if (!key_json.ok()) return key_json.error();
    auto url = args.String(1);
    if (!url.ok()) return url.error();
    auto given = OptionalTextArg(args, 2);
    if (!given.ok()) return given.error();
    const std::string type = given->empty() ? std::string(kDefaultNotificationType) : *given;
    SearchNetwork network;
    // When the host sets no list, the network keeps its own default.
    if (host->fetch_allowed_networks) network.allowed_networks = *host->fetch_allowed_networks;
    network.cancel = host->RunContext();
    return PublishGoogleIndexingURL(network, *key_json, *url, type);
  });
  return spec;
}

}  // namespace nabix::plugin
