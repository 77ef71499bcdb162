/*
 * Decides which release addresses and signed manifests are accepted, and orders version numbers.
 * The built-in anchors are made once from build-time macros; the overloads without an anchors
 * argument pass them on, the others judge by the caller's. A manifest takes two steps: it is first
 * reduced to canonical bytes, then those bytes, its key id and its signature go to
 * VerifyManifestSignature, which succeeds only when every check passes. Apart from the built-in
 * anchors nothing is kept between calls, so the revoked ids must be handed in each time.
 */
#include "internal/version/trust.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/version/version.h"

#ifndef NABIX_OFFICIAL_HOST
#define NABIX_OFFICIAL_HOST ""
#endif
#ifndef NABIX_RELEASE_KEY_K1
#define NABIX_RELEASE_KEY_K1 ""
#endif
#ifndef NABIX_RELEASE_KEY_K2
#define NABIX_RELEASE_KEY_K2 ""
#endif

namespace nabix::version {
namespace {

// A quoted text as error messages show names: "k1".
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Escaping both characters keeps the closing quote unambiguous: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The digit's value from 0 to 63, or -1 outside the standard alphabet. '=' also gives -1, so the
// decoder must deal with padding before it calls this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A piece that does not parse, or is negative, counts as 0, so a malformed version still compares
// instead of failing.
int64_t VersionPiece(std::string_view piece) {
  auto n = text::Atoi(piece);
  return n && *n > 0 ? *n : 0;
}

// The first three dotted numbers: "v1.4.2-rc1" gives 1, 4, 2 and "2.1" gives 2, 1, 0. A fourth
// piece is ignored.
std::array<int64_t, 3> SemverParts(std::string_view v) {
  std::string s = text::TrimSpace(v);
  // A view into s, which must therefore outlive it.
  std::string_view rest = s;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest.starts_with('V')) rest.remove_prefix(1);
  // Cut before splitting at dots, since a suffix such as "-rc.1" has dots of its own.
  if (size_t cut = rest.find_first_of("-+"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  std::array<int64_t, 3> parts{0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    parts[i] = VersionPiece(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

// Every integer of `value` as a double, the form the signer reads numbers in
// (12345678901234567890 is written 12345678901234567000). Iterative: the
// parser bounds the depth, but a caller's value need not come from it.
void AsFloat64Numbers(nlohmann::json& value) {
  // The stacked pointers stay valid because only scalars are replaced, in place; no array or
  // object grows or shrinks during the walk.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer()) {
      // Unsigned first: is_number_integer holds for both kinds.
      *v = v->is_number_unsigned() ? static_cast<double>(v->get<uint64_t>())
                                   : static_cast<double>(v->get<int64_t>());
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace

// The static is initialised on the first call, once even with concurrent callers, and is constant
// afterwards, so the returned reference can be kept.
const TrustAnchors& BuiltInTrustAnchors() {
  static const TrustAnchors anchors = [] {
    TrustAnchors a;
    a.dev_build = IsDevBuild();
    // Lower case because ValidateReleaseURL lowers only the address's host before comparing.
    // Anchors built elsewhere must hold a lower-case host too, or nothing matches.
    a.official_host = text::ToLower(text::TrimSpace(NABIX_OFFICIAL_HOST));
    a.keys = {{"k1", NABIX_RELEASE_KEY_K1}, {"k2", NABIX_RELEASE_KEY_K2}};
    return a;
  }();
  return anchors;
}

std::string_view OfficialServiceHost() { return BuiltInTrustAnchors().official_host; }

Error ValidateReleaseURL(std::string_view address) {
  return ValidateReleaseURL(address, BuiltInTrustAnchors());
}

Error ValidateReleaseURL(std::string_view address, const TrustAnchors& anchors) {
  auto parsed = text::ParseURL(text::TrimSpace(address));
  if (!parsed.ok() || parsed->host.empty()) return errors::New("invalid release URL");
  const std::string host = text::ToLower(parsed->hostname());
  const std::string& scheme = parsed->scheme;  // already lower case
  // Only a development build gets this loopback exception, which also permits plain http. In other
  // builds these hosts fall through to the HTTPS and official host rules below.
  if (anchors.dev_build && (host == "localhost" || host == "127.0.0.1" || host == "::1")) {
    if (scheme == "http" || scheme == "https") return {};
    return errors::New("unsupported URL scheme");
  }
  if (scheme != "https") return errors::New("release URL must use HTTPS");
  // An empty official host matches nothing: a build without one trusts no host.
  if (anchors.official_host.empty() || host != anchors.official_host) {
    return errors::Errorf("untrusted release host {}: only {} is allowed", Quoted(host),
                          anchors.official_host);
  }
  return {};
}

// Strict decoding in groups of four, skipping only line breaks. An error reports the position in
// the original text, line breaks counted, which is why the offsets are kept.
Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string clean;
  std::vector<size_t> offsets;  // input offset of each kept byte, for the error
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean += text[i];
    offsets.push_back(i);
  }
  auto illegal = [&](size_t at) {
    size_t pos = at < offsets.size() ? offsets[at] : text.size();
    return errors::Errorf("illegal base64 data at input byte {}", pos);
  };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    // An incomplete last group is refused, so padding is mandatory; the position reported is the
    // end of the input.
    if (i + 4 > clean.size()) return illegal(clean.size());
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last group, only at its end, at most two.
        if (i + 4 != clean.size() || j < 2) return illegal(i + j);
        v[j] = 0;
        ++pad;
        continue;
      }
      // A digit after '=' within the group, as in "QU=I", is refused.
      if (pad > 0) return illegal(i + j);
      v[j] = Base64Value(c);
      if (v[j] < 0) return illegal(i + j);
    }
    // Four 6-bit values make 24 bits, and each '=' drops one output byte. "QUI=" has the values
    // 16, 20, 8 and 0, giving 0x414200, of which the two bytes "AB" are kept.
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

Result<std::string> DecodeEd25519PublicKey(std::string_view text) {
  auto raw = DecodeStdBase64(text::TrimSpace(text));
  if (!raw.ok()) return raw.error();
  if (raw->size() == 32) return std::move(*raw);
  // 44 bytes is the length of an Ed25519 key in DER SubjectPublicKeyInfo form: a 12-byte header,
  // then the 32 raw bytes that are kept.
  if (raw->size() == 44) return raw->substr(12);
  return errors::Errorf("invalid Ed25519 public key length: {}", raw->size());
}

Result<std::string> CanonicalManifestBytes(std::string_view manifest, std::string_view key_id) {
  auto doc = json::Parse(manifest, json::Numbers::kFloat64);
  if (!doc.ok()) return errors::Wrap("invalid manifest JSON: %w", doc.error());
  return detail::CanonicalManifestValueBytes(*doc, key_id);
}

Result<std::string> detail::CanonicalManifestValueBytes(const nlohmann::json& manifest,
                                                        std::string_view key_id) {
  // Checked first because erasing or setting a member by name throws on a value that is not an
  // object.
  if (!manifest.is_object()) {
    return errors::New("invalid manifest JSON: the manifest is not a JSON object");
  }
  // Work on a copy, so the caller's manifest keeps its signature and its integers.
  nlohmann::json doc = manifest;
  // The signature cannot cover itself, so it is left out of the signed bytes.
  doc.erase("signature");
  AsFloat64Numbers(doc);
  // A key id given here replaces the manifest's own; a blank one leaves that member as it is.
  if (std::string id = text::TrimSpace(key_id); !id.empty()) doc["key_id"] = id;
  // nlohmann::json keeps object members sorted by key, as the signer writes them.
  return json::Marshal(doc);
}

Error VerifyManifestSignature(std::string_view key_id, std::string_view canonical_bytes,
                              std::string_view signature,
                              const std::vector<std::string>& revoked_ids) {
  return VerifyManifestSignature(key_id, canonical_bytes, signature, revoked_ids,
                                 BuiltInTrustAnchors());
}

Error VerifyManifestSignature(std::string_view key_id, std::string_view canonical_bytes,
                              std::string_view signature,
                              const std::vector<std::string>& revoked_ids,
                              const TrustAnchors& anchors) {
  const std::string id = text::TrimSpace(key_id);
  if (id.empty()) return errors::New("missing key_id in release manifest");
  // Revocation comes before the key lookup, so a revoked id is refused even while its key is still
  // among the anchors. Ids are compared trimmed and case-sensitively.
  for (const auto& revoked : revoked_ids) {
    if (text::TrimSpace(revoked) == id) {
      return errors::Errorf("signing key {} has been revoked", Quoted(id));
    }
  }
  auto entry = anchors.keys.find(id);
  if (entry == anchors.keys.end()) return errors::Errorf("unknown signing key_id {}", Quoted(id));
  auto key = DecodeEd25519PublicKey(entry->second);
  if (!key.ok()) {
    return errors::Wrapf(key.error(), "invalid built-in public key {}: %w", Quoted(id));
  }
  auto sig = DecodeStdBase64(text::TrimSpace(signature));
  if (!sig.ok()) return errors::Wrap("invalid signature encoding: %w", sig.error());

  // One shared error for every failure from here on, whether OpenSSL could not set up the check or
  // the signature did not match.
  const Error failed = errors::New("release manifest signature verification failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  if (!pkey) return failed;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only through the
  // one-shot EVP_DigestVerify, not through piecewise updates.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return failed;
  }
  // 1 is valid; 0 is a bad signature and below 0 an error (a wrong length):
  // only 1 is trusted.
  const int verdict = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
      reinterpret_cast<const unsigned char*>(canonical_bytes.data()), canonical_bytes.size());
  if (verdict != 1) return failed;
  return {};
}

// Returns -1, 0 or 1, comparing numerically from the major number down: "1.10.0" is above "1.9.3"
// because 10 > 9. Suffixes do not count, so "1.2.0-beta" and "1.2.0" give 0.
int CompareSemver(std::string_view a, std::string_view b) {
  const auto pa = SemverParts(a);
  const auto pb = SemverParts(b);
  for (size_t i = 0; i < 3; ++i) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

}  // namespace nabix::version
