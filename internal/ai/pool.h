// Provider nodes: which there are for a configuration, and their identity
// in the engine's cooldown table (the table itself lives in Engine).
//
// A node is an AIConfig standing for one provider endpoint with exactly one
// API key. Its key in the cooldown table is
//   provider (trimmed, lower case) "|" base URL (trimmed, every trailing "/"
//   removed) "|" model (trimmed) "|" the first 12 hex digits of the SHA-256
//   of its api_key as stored,
// so the table never holds a key. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/models/ai.h"

namespace nabix::ai {

// The keys in an api_key text: CR LF and "," count as line ends; pieces
// are trimmed and empty ones dropped. Order and duplicates stay.
std::vector<std::string> SplitAPIKeys(std::string_view api_key);

// One copy of `config` per key: with one key, once with the trimmed key;
// with none (a text of blanks and commas), once with the text unchanged.
std::vector<models::AIConfig> ExpandConfigKeys(const models::AIConfig& config);

// The nodes of a configuration, unordered: in pool mode every key of every
// profile with `in_pool` and a non-blank key (carrying the top-level
// `enabled`, and the top-level temperature when the profile's is 0 and
// time-out when the profile's is 0 or less); when that yields none, the
// top-level key(s) if not blank; else none.
std::vector<models::AIConfig> BuildPoolCandidates(const models::AIConfig& config);

// The node's key in the cooldown table (see above).
std::string PoolNodeKey(const models::AIConfig& node);

}  // namespace nabix::ai
