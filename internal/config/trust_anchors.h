// The installation's release trust: the build's anchors (version/trust.h)
// with the `updates` section of the configuration applied. Start-up builds
// it once and hands it to every check of release and cloud addresses and of
// manifest signatures.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/errors/errors.h"
#include "internal/version/trust.h"

namespace nabix::config {

struct InstallationTrust {
  version::TrustAnchors anchors;
  // The ids the section added, in id order; start-up logs them (never the
  // keys, although they are public, so a log shows only what changed).
  std::vector<std::string> added_key_ids;
  // Ids of the section that name a built-in key, in id order: ignored, so
  // config.yaml can add trust but never replace the maker's keys.
  std::vector<std::string> ignored_key_ids;
};

// `built_in` (its dev flag and keys) with, from `updates`:
//   - the official host, trimmed, lower-cased, without port or IPv6
//     brackets ("Example.COM:8443" gives "example.com"); a text that is not
//     a bare host (a scheme, a path, user-info) fails with
//     "updates.official_host must be a host name: \"<text>\"";
//   - each extra key (id and key trimmed) that decodes with
//     version::DecodeEd25519PublicKey; an empty id or a key that does not
//     decode fails with "updates.extra_signing_keys: ..." naming the id, so
//     a mistyped key stops start-up instead of failing every later update.
Result<InstallationTrust> BuildTrustAnchors(
    const UpdatesConfig& updates,
    const version::TrustAnchors& built_in = version::BuiltInTrustAnchors());

}  // namespace nabix::config
