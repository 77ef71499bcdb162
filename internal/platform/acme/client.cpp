/*
 * Obtains TLS certificates over the ACME protocol: it registers an account key, proves control of
 * a host through an http-01 challenge and collects the issued chain. Signed requests go through
 * Post, which takes the endpoints from GetDirectory and a one-time nonce from TakeNonce, and
 * stores the nonce each answer brings for a later request. ObtainCertificate runs in a fixed
 * order: create the order, settle its authorizations, wait for "ready", finalize with a CSR, wait
 * for "valid", then download and check the chain. The directory and the nonce pool are shared
 * between calls under one mutex that is not held during network traffic, and a failed send in Post
 * or TakeNonce drops both. Server refusals become errors around one marker cause, from which
 * ProblemOf recovers the type and detail.
 */
#include "internal/platform/acme/client.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/acme/native_key.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/text.h"

namespace nabix::acme {
namespace {

using nlohmann::json;

// The one problem type that Post answers with another attempt; other problems go straight back to
// the caller.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// Bounds the pool when answers bring nonces faster than requests use them; KeepNonce then drops
// the oldest.
constexpr size_t kMaxKeptNonces = 16;

// The cause of every problem error; ProblemOf finds the error that wraps it.
const Error kProblemCause = errors::New("acme problem");

// Endpoint URLs read from the server's directory document. GetDirectory stores one only when all
// three are non-empty, so users of a Directory need not check them again.
struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

// Who signs a request: the account URL as "kid", or the bare key as "jwk"
// when there is no account yet.
struct Signer {
  // Both members are borrowed, so the key and the account URL must outlive the Signer. An empty
  // kid is what makes Post send the key itself.
  const Key& key;
  std::string_view kid;
};

// A missing field, a field of another type and a value that is no object all read as "", so
// callers test for emptiness instead of handling JSON type errors.
std::string StringField(const json& j, const char* name) {
  if (!j.is_object()) return "";
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// With exceptions turned off, malformed text yields a discarded value. That value is not an
// object, so StringField gives "" for it and is_object() checks reject it.
json ParseJSON(std::string_view body) { return json::parse(body, nullptr, false); }

// `hide`, when given, is cut out of the detail: a challenge's token stays
// out of error texts and so out of logs.
Error ProblemError(const json& problem, std::string_view hide = "") {
  std::string detail = StringField(problem, "detail");
  for (size_t at; !hide.empty() && (at = detail.find(hide)) != std::string::npos;) {
    detail.replace(at, hide.size(), "<token>");
  }
  // ProblemOf parses this text again, so the "acme: type: detail" layout must change in both
  // places together.
  return errors::Wrapf(kProblemCause, "acme: {}: {}", StringField(problem, "type"), detail);
}

// The error of a failed answer: the problem document's when it holds one.
Error AnswerError(std::string_view url, const httpclient::Response& response) {
  const json body = ParseJSON(response.body);
  // A body that is not JSON, or has no "type", falls through to the plain status, for example
  // "acme: <url> answered 502".
  if (!StringField(body, "type").empty()) return ProblemError(body);
  return errors::Errorf("acme: {} answered {}", std::string(url), response.status);
}

// Why an authorisation or order is not valid: the problem its challenge
// or the order carries, else its status.
Error NotValidError(const json& body, std::string_view what, std::string_view token = "") {
  // A challenge's error is looked for first because it tells why validation failed; the body's own
  // "error" comes next, and the bare status is the last resort.
  if (auto it = body.find("challenges"); it != body.end() && it->is_array()) {
    for (const json& c : *it) {
      // contains() has to come before the lookup: operator[] on a const json must not be given an
      // absent key.
      if (c.is_object() && c.contains("error")) return ProblemError(c["error"], token);
    }
  }
  if (body.contains("error")) return ProblemError(body["error"], token);
  return errors::Errorf("acme: {} is {}", std::string(what), StringField(body, "status"));
}

// Accepts the base64url alphabet alone, so the token stays one plain path segment: "a-b_9" passes,
// while "a/b", "a.b" and the empty string fail.
bool ValidToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads the delay as whole seconds; nullopt makes PollWhile use its default wait. "120" builds up
// as 1, 12, 120 and gives 120 s.
std::optional<std::chrono::milliseconds> RetryAfter(const httpclient::Response& response) {
  const std::string value = httpclient::HeaderValue(response.headers, "Retry-After");
  // Six digits allow at most 999999, so the sum below cannot overflow a long.
  if (value.empty() || value.size() > 6) return std::nullopt;
  long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;  // an HTTP date: use the default
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The leaf's notAfter, once the chain is known to be for `host` and `key`.
Result<std::chrono::system_clock::time_point> CheckChain(const Key& key, std::string_view host,
                                                         const std::string& chain_pem) {
  // The BIO reads the string's memory in place without copying it, so chain_pem must stay alive
  // and unchanged while the BIO is in use.
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free_all);
  // Reads the first PEM certificate alone, which by the protocol's chain format is the leaf; the
  // issuers after it are not examined here.
  X509Ptr leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!leaf) return errors::New("acme: the certificate chain holds no certificate");
  // EVP_PKEY_eq returns 0 for different keys and negative values for keys it cannot compare, so
  // anything but 1 counts as a mismatch.
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), NativeKey(key)) != 1) {
    return errors::New("acme: the certificate is not for our key");
  }
  // The length is passed explicitly because a string_view need not end in a zero byte. Errors are
  // negative results, hence the comparison with 1 instead of a truth test.
  if (X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) != 1) {
    return errors::Errorf("acme: the certificate does not name {}", std::string(host));
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &tm) != 1) {
    return errors::New("acme: the certificate has no readable notAfter");
  }
  // The broken-down time is in UTC, so it needs timegm; mktime would read it as local time and
  // shift the expiry by the zone's offset.
  const auto not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (not_after <= std::chrono::system_clock::now()) {
    return errors::New("acme: the certificate has expired already");
  }
  return not_after;
}

}  // namespace

// Walks the chain of causes to the error made by ProblemError and splits its text back into type
// and detail, whatever context outer errors have added. nullopt means the failure was not a
// problem document, such as a transport error.
std::optional<Problem> ProblemOf(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    const Error cause = e.cause();
    // Matches only the error directly above the marker: its cause has no cause of its own and is
    // the marker. Outer wrappers also satisfy errors::Is, but their text starts with added context
    // and would split wrongly.
    if (!cause || cause.cause() || !errors::Is(cause, kProblemCause)) continue;
    std::string_view text = e.message();
    // The min keeps remove_prefix within the text, since removing more than its length is
    // undefined.
    text.remove_prefix(std::min(text.size(), std::string_view("acme: ").size()));
    // The split is at a colon followed by a space, so the colons inside a URN do not count:
    // "urn:ietf:params:acme:error:badNonce: stale" gives the type ending in "badNonce" and the
    // detail "stale".
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos) return Problem{std::string(text), ""};
    return Problem{std::string(text.substr(0, colon)), std::string(text.substr(colon + 2))};
  }
  return std::nullopt;
}

// What calls on one Client share. The options and the HTTP client are const after construction;
// the directory and nonces change and are touched only under the mutex.
struct Client::State {
  explicit State(Options o)
      : options(std::move(o)),
        http(httpclient::Options{.timeout = options.request_timeout,
                                 .follow_redirects = false,
                                 .https_only = true,  // the protocol is defined over TLS only
                                 .ca_file = options.ca_file}) {}

  Result<Directory> GetDirectory(const ctx::Context& ctx);
  Result<std::string> TakeNonce(const ctx::Context& ctx, const Directory& dir);
  void KeepNonce(const httpclient::Response& response);
  void ForgetDirectory();
  Result<httpclient::Response> Post(const ctx::Context& ctx, const std::string& url,
                                    std::string_view payload, const Signer& signer,
                                    std::string_view accept = "");
  Result<json> PostForJSON(const ctx::Context& ctx, const std::string& url,
                           std::string_view payload, const Signer& signer);
  Result<json> PollWhile(const ctx::Context& ctx, const std::string& url, const Signer& signer,
                         const std::set<std::string>& waiting, std::string_view what);
  Error Authorize(const ctx::Context& ctx, const std::string& url, const std::string& thumbprint,
                  const Signer& signer, ChallengeSink& sink);

  // Must stay declared before http: members are initialised in declaration order, and http is
  // built from the timeout and CA file held here.
  const Options options;
  const httpclient::Client http;

  std::mutex mu;                       // guards directory and nonces
  std::optional<Directory> directory;  // fetched on first use
  std::vector<std::string> nonces;     // unused nonces, newest last
};

// Returns a copy, so a caller can go on using it after another thread calls ForgetDirectory. Two
// threads that find it absent may both fetch it, and the later one to finish sets the stored
// value.
Result<Directory> Client::State::GetDirectory(const ctx::Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (directory) return *directory;
  }
  auto request = httpclient::NewRequest("GET", options.directory_url);
  if (!request.ok()) return errors::Wrap("acme: directory: %w", request.error());
  auto response = http.Do(ctx, *request);
  if (!response.ok()) return errors::Wrap("acme: directory: %w", response.error());
  if (response->status != 200) return AnswerError(options.directory_url, *response);
  const json body = ParseJSON(response->body);
  Directory dir{StringField(body, "newNonce"), StringField(body, "newAccount"),
                StringField(body, "newOrder")};
  if (dir.new_nonce.empty() || dir.new_account.empty() || dir.new_order.empty()) {
    return errors::New("acme: the directory lacks newNonce, newAccount or newOrder");
  }
  std::lock_guard lock(mu);
  directory = dir;
  return dir;
}

// Called after a failed send so that the next call fetches the endpoints afresh. The nonces go
// too, as they belong to the server that was reached through the old directory.
void Client::State::ForgetDirectory() {
  std::lock_guard lock(mu);
  directory.reset();
  nonces.clear();
}

// Takes the nonce from refusals as well as successes, which is what gives a badNonce retry a new
// one. An answer without the header leaves the pool unchanged.
void Client::State::KeepNonce(const httpclient::Response& response) {
  std::string nonce = httpclient::HeaderValue(response.headers, "Replay-Nonce");
  if (nonce.empty()) return;
  std::lock_guard lock(mu);
  if (nonces.size() >= kMaxKeptNonces) nonces.erase(nonces.begin());
  nonces.push_back(std::move(nonce));
}

// Uses the newest pooled nonce first, as it is the least likely to have expired at the server, and
// asks newNonce only when the pool is empty. The nonce fetched that way goes straight to the
// caller and never enters the pool.
Result<std::string> Client::State::TakeNonce(const ctx::Context& ctx, const Directory& dir) {
  {
    std::lock_guard lock(mu);
    if (!nonces.empty()) {
      // Each nonce is good for one request only, so it leaves the pool here.
      std::string nonce = std::move(nonces.back());
      nonces.pop_back();
      return nonce;
    }
  }
  auto request = httpclient::NewRequest("HEAD", dir.new_nonce);
  if (!request.ok()) return errors::Wrap("acme: newNonce: %w", request.error());
  auto response = http.Do(ctx, *request);
  if (!response.ok()) {
    ForgetDirectory();
    return errors::Wrap("acme: newNonce: %w", response.error());
  }
  std::string nonce = httpclient::HeaderValue(response->headers, "Replay-Nonce");
  if (nonce.empty()) return errors::New("acme: newNonce gave no Replay-Nonce");
  return nonce;
}

// Sends the payload as a JWS signed with ES256 and returns any answer with a status below 400, so
// a caller that needs a particular status must check it. An empty payload is ACME's form of an
// authenticated read (POST-as-GET), which differs from "{}".
Result<httpclient::Response> Client::State::Post(const ctx::Context& ctx, const std::string& url,
                                                 std::string_view payload, const Signer& signer,
                                                 std::string_view accept) {
  auto dir = GetDirectory(ctx);
  if (!dir.ok()) return dir.error();
  json jwk;
  if (signer.kid.empty()) {
    auto text = JWK(signer.key);
    if (!text.ok()) return text.error();
    jwk = ParseJSON(*text);
  }
  // Encoded once, outside the loop, because it is the same for each attempt; the header is rebuilt
  // each time since the signature covers its nonce.
  const std::string encoded_payload = text::Base64URLEncode(payload);
  for (int attempt = 0;; ++attempt) {
    auto nonce = TakeNonce(ctx, *dir);
    if (!nonce.ok()) return nonce.error();
    json header = {{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
    if (signer.kid.empty()) {
      header["jwk"] = jwk;
    } else {
      header["kid"] = std::string(signer.kid);
    }
    const std::string protected_header = text::Base64URLEncode(header.dump());
    // The signature covers the two encoded parts joined by a dot, so exactly these strings must go
    // into the body below; encoding the header again could change its bytes.
    auto signature = SignES256(signer.key, protected_header + "." + encoded_payload);
    if (!signature.ok()) return signature.error();
    const json jws = {{"protected", protected_header},
                      {"payload", encoded_payload},
                      {"signature", text::Base64URLEncode(*signature)}};

    auto request = httpclient::NewRequest("POST", url, jws.dump());
    if (!request.ok()) return errors::Wrap("acme: %w", request.error());
    request->headers.push_back({"Content-Type", "application/jose+json"});
    if (!accept.empty()) request->headers.push_back({"Accept", std::string(accept)});
    auto response = http.Do(ctx, *request);
    if (!response.ok()) {
      ForgetDirectory();
      return errors::Wrap("acme: %w", response.error());
    }
    // Has to precede the status check: a badNonce answer carries a replacement nonce, and the
    // retry usually picks it up as the newest in the pool.
    KeepNonce(*response);
    if (response->status < 400) return response;
    Error err = AnswerError(url, *response);
    auto problem = ProblemOf(err);
    // Attempts count from 0, so bad_nonce_retries = 2 allows three sends: attempts 0 and 1 may
    // continue, and attempt 2 returns the error.
    if (problem && problem->type == kBadNonce && attempt < options.bad_nonce_retries) continue;
    return err;
  }
}

Result<json> Client::State::PostForJSON(const ctx::Context& ctx, const std::string& url,
                                        std::string_view payload, const Signer& signer) {
  auto response = Post(ctx, url, payload, signer);
  if (!response.ok()) return response.error();
  json body = ParseJSON(response->body);
  if (!body.is_object()) return errors::Errorf("acme: {} answered no JSON object", url);
  return body;
}

// Reads the URL until its status leaves `waiting`, then returns the body whatever the status is;
// the caller decides whether that is success. The first read happens at once, without a wait.
Result<json> Client::State::PollWhile(const ctx::Context& ctx, const std::string& url,
                                      const Signer& signer, const std::set<std::string>& waiting,
                                      std::string_view what) {
  const auto give_up = ctx::Clock::now() + options.poll_limit;
  for (;;) {
    auto response = Post(ctx, url, "", signer);
    if (!response.ok()) return response.error();
    json body = ParseJSON(response->body);
    const std::string status = StringField(body, "status");
    if (status.empty()) return errors::Errorf("acme: {} without a status", what);
    if (!waiting.contains(status)) return body;
    const auto wait = RetryAfter(*response).value_or(options.default_retry_after);
    // Checked before sleeping, so a wait that would pass the limit fails at once: with a 60 s
    // limit, 50 s gone and a Retry-After of 15, 65 exceeds 60 and it gives up without waiting.
    if (ctx::Clock::now() + wait > give_up) {
      return errors::Errorf("acme: {} still {} after {} ms", what, status,
                            options.poll_limit.count());
    }
    // A true result means the context ended during the wait, so its error is returned.
    if (ctx.WaitFor(wait)) return errors::Wrap("acme: %w", ctx.Err());
  }
}

// Settles one authorization of an order: publishes the key authorization, tells the server to
// check it and polls for the verdict. One that is already valid needs no challenge and returns
// success directly.
Error Client::State::Authorize(const ctx::Context& ctx, const std::string& url,
                               const std::string& thumbprint, const Signer& signer,
                               ChallengeSink& sink) {
  auto authz = PostForJSON(ctx, url, "", signer);
  if (!authz.ok()) return authz.error();
  const std::string status = StringField(*authz, "status");
  if (status == "valid") return {};
  if (status != "pending") return NotValidError(*authz, "the authorization");

  const json* challenge = nullptr;
  if (auto it = authz->find("challenges"); it != authz->end() && it->is_array()) {
    for (const json& c : *it) {
      // Points into *authz, which must therefore stay alive and unmodified while the challenge is
      // in use.
      if (StringField(c, "type") == "http-01") challenge = &c;
    }
  }
  if (challenge == nullptr) return errors::New("acme: the authorization offers no http-01");
  const std::string token = StringField(*challenge, "token");
  const std::string challenge_url = StringField(*challenge, "url");
  // The token becomes part of a URL path the sink serves.
  if (!ValidToken(token) || challenge_url.empty()) {
    return errors::New("acme: the http-01 challenge has no usable token or URL");
  }

  // Published before the server is told to look, since it may fetch the token as soon as the
  // challenge is answered. The value is the token, a dot and the account key's thumbprint, which
  // ties the answer to this account.
  sink.Publish(token, token + "." + thumbprint);
  // Withdraws the token on each way out from here on, including early error returns. It holds a
  // reference to `token`, which is declared earlier and so is destroyed later.
  struct Unpublisher {
    ChallengeSink& sink;
    const std::string& token;
    ~Unpublisher() { sink.Unpublish(token); }
  } unpublish{sink, token};

  // A challenge in another state has been answered before, so only the polling remains. The "{}"
  // payload is what asks the server to start validating; an empty one would merely read the
  // challenge.
  if (StringField(*challenge, "status") == "pending") {
    auto answered = Post(ctx, challenge_url, "{}", signer);
    if (!answered.ok()) return answered.error();
  }
  auto settled = PollWhile(ctx, url, signer, {"pending"}, "the authorization");
  if (!settled.ok()) return settled.error();
  if (StringField(*settled, "status") == "valid") return {};
  return NotValidError(*settled, "the authorization", token);
}

Client::Client(Options options) : state_(std::make_unique<State>(std::move(options))) {}
Client::~Client() = default;

// Registers the key and returns the account URL that later requests send as "kid". The request is
// signed with an empty kid because no account URL exists yet, so it carries the public key
// instead.
Result<Account> Client::RegisterAccount(const ctx::Context& ctx, const Key& key,
                                        std::string_view email) {
  if (!key.valid()) return errors::New(errors::Kind::kInvalid, "acme: no account key");
  auto dir = state_->GetDirectory(ctx);
  if (!dir.ok()) return dir.error();
  json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = json::array({"mailto:" + std::string(email)});
  auto response = state_->Post(ctx, dir->new_account, payload.dump(), Signer{key, ""});
  if (!response.ok()) return errors::Wrap("acme: account: %w", response.error());
  // newAccount answers 201 for a new account and 200 when the key already has one, so calling this
  // again with the same key yields the existing account.
  if (response->status != 200 && response->status != 201) {
    return errors::Errorf("acme: account: newAccount answered {}", response->status);
  }
  std::string url = httpclient::HeaderValue(response->headers, "Location");
  if (url.empty()) return errors::New("acme: account: newAccount gave no Location");
  return Account{std::move(url), key};
}

// Runs one order from creation to a checked chain, stopping at the first failure. The key is
// generated afresh for each certificate and is separate from the account key, which only signs
// requests.
Result<Certificate> Client::ObtainCertificate(const ctx::Context& ctx, const Account& account,
                                              std::string_view host, ChallengeSink& sink) {
  if (!ValidHostName(host)) {
    return errors::Errorf(errors::Kind::kInvalid, "acme: invalid host name {:?}",
                          std::string(host));
  }
  if (!account.key.valid() || account.url.empty()) {
    return errors::New(errors::Kind::kInvalid, "acme: no account");
  }
  const std::string name(host);
  // Adds the host name to the error while keeping the cause chain, so ProblemOf still finds a
  // problem underneath.
  auto fail = [&name](const Error& err) {
    return errors::Wrapf(err, "acme: order for {}: %w", name);
  };
  // Borrows from `account`, which must stay alive until the last request below.
  const Signer signer{account.key, account.url};
  auto thumbprint = Thumbprint(account.key);
  if (!thumbprint.ok()) return thumbprint.error();
  auto dir = state_->GetDirectory(ctx);
  if (!dir.ok()) return fail(dir.error());

  // json::array keeps the identifiers a list even for a single host:
  // {"identifiers":[{"type":"dns","value":"example.org"}]}.
  const json request = {{"identifiers", json::array({{{"type", "dns"}, {"value", name}}})}};
  auto created = state_->Post(ctx, dir->new_order, request.dump(), signer);
  if (!created.ok()) return fail(created.error());
  // The order's own URL comes only in this header, not in the body, and both polls below depend on
  // it.
  const std::string order_url = httpclient::HeaderValue(created->headers, "Location");
  json order = ParseJSON(created->body);
  if (order_url.empty() || !order.is_object()) {
    return fail(errors::New("acme: newOrder gave no Location or no order"));
  }

  if (auto it = order.find("authorizations"); it != order.end() && it->is_array()) {
    for (const json& url : *it) {
      if (!url.is_string()) continue;
      if (Error err = state_->Authorize(ctx, url.get<std::string>(), *thumbprint, signer, sink)) {
        return fail(err);
      }
    }
  }

  // The order can stay "pending" briefly after its last authorization turns valid, so it is polled
  // before finalizing; finalize is accepted only for a "ready" order.
  auto ready = state_->PollWhile(ctx, order_url, signer, {"pending"}, "the order");
  if (!ready.ok()) return fail(ready.error());
  if (StringField(*ready, "status") != "ready") return fail(NotValidError(*ready, "the order"));

  auto cert_key = GenerateP256Key();
  if (!cert_key.ok()) return cert_key.error();
  auto csr = CreateCSR(*cert_key, name);
  if (!csr.ok()) return csr.error();
  const std::string finalize = StringField(*ready, "finalize");
  if (finalize.empty()) return fail(errors::New("acme: the order has no finalize URL"));
  const json csr_payload = {{"csr", text::Base64URLEncode(*csr)}};
  auto finalized = state_->Post(ctx, finalize, csr_payload.dump(), signer);
  if (!finalized.ok()) return fail(finalized.error());

  // "ready" counts as waiting here because the order may still show it just after finalize; the
  // certificate URL appears once the status is "valid".
  auto issued = state_->PollWhile(ctx, order_url, signer, {"ready", "processing"}, "the order");
  if (!issued.ok()) return fail(issued.error());
  if (StringField(*issued, "status") != "valid") return fail(NotValidError(*issued, "the order"));
  const std::string cert_url = StringField(*issued, "certificate");
  if (cert_url.empty()) return fail(errors::New("acme: the order has no certificate URL"));
  auto chain = state_->Post(ctx, cert_url, "", signer, "application/pem-certificate-chain");
  if (!chain.ok()) return fail(chain.error());

  // Checked against the new key and the host before anything is returned, so a chain for another
  // key or name ends in an error and not in a Certificate.
  auto not_after = CheckChain(*cert_key, name, chain->body);
  if (!not_after.ok()) return fail(not_after.error());
  auto key_pem = KeyToPEM(*cert_key);
  if (!key_pem.ok()) return key_pem.error();
  return Certificate{std::move(*key_pem), std::move(chain->body), *not_after};
}

}  // namespace nabix::acme
