// The records kept in the database: one struct per table, fields in column
// order, members named as the columns. Each record's fields are listed once,
// in fields.h, with their column options and JSON flags; the tables of
// internal/database/schema.h and the JSON forms below derive from that list.
// This file holds the plain values and their JSON forms.
//
// Defaults: a text member left empty or a number left 0 whose column has a
// default takes that default on insert (the mapper reads it back into the
// record). Booleans are stored as given, so a boolean member starts at its
// column's default here: a User built without touching `active` is active.
//
// Times: record times are UTC on write. An optional time is std::nullopt for
// NULL (JSON null). JSON forms write times in RFC 3339 with up to nine
// fraction digits.
//
// JSON forms keep the field order and leave out the columns the field list
// marks as never in JSON (password hash, two-factor secrets, token hash) and
// the empty values of those it marks "omit when empty". Records with a
// raw-JSON column return a Result: stored JSON is parsed and embedded, and a
// stored value that does not parse fails the whole form.
//
// All types are plain values; nothing here is shared or locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::models {

using Time = timefmt::Time;
using OrderedJSON = nlohmann::ordered_json;

// Raw JSON text of an option value. Empty is NULL in the database and null in
// JSON. Reading a column never fails: NULL is empty, a number becomes its
// decimal text, text and bytes are taken as they stand.
struct JSONText {
  std::string raw;

  bool empty() const { return raw.empty(); }
  bool operator==(const JSONText&) const = default;
};

// Raw JSON text of a post's document and meta, a revision's document and a
// webhook's event list. Empty is NULL in the database and null in JSON; a
// NULL column reads back as the four characters "null", a text or blob as it
// stands, and any other stored value fails the read with
// "Failed to unmarshal JSONB value: <value>".
struct JSONB {
  std::string raw;

  bool empty() const { return raw.empty(); }
  // True for no document at all: empty or the JSON null.
  bool IsNullOrEmpty() const { return raw.empty() || raw == "null"; }
  bool operator==(const JSONB&) const = default;
};

// The JSON value of stored raw JSON: null when empty, else the parsed value
// with its members in stored order. Fails when the text does not parse.
Result<OrderedJSON> RawJSONValue(std::string_view raw);

struct User {
  static constexpr std::string_view TableName() { return "users"; }

  int64_t id = 0;
  std::string username;
  std::string password_hash;
  std::string email;
  std::string display_name;
  std::string role;  // "editor" when empty on insert
  bool active = true;
  bool totp_enabled = false;
  std::string totp_secret;  // encrypted
  int64_t totp_last_used_step = 0;
  std::string totp_recovery_codes;
  std::optional<Time> totp_verified_at;
  Time created_at;
  Time updated_at;
};

struct Term {
  static constexpr std::string_view TableName() { return "terms"; }

  int64_t id = 0;
  std::string translation_group_id;
  std::string lang;      // "zh-CN" when empty on insert
  std::string taxonomy;  // "category" or "tag"
  std::string name;
  std::string slug;
  std::string description;
  std::optional<int64_t> parent_id;
};

// The statuses and types of a post, as stored in posts.status and
// posts.type. Only a published post is ever shown on the public site.
inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusPublished = "published";
inline constexpr std::string_view kTypePost = "post";
inline constexpr std::string_view kTypePage = "page";

struct Post {
  static constexpr std::string_view TableName() { return "posts"; }

  int64_t id = 0;
  std::string uuid;
  std::string translation_group_id;
  std::string lang;    // "zh-CN" when empty on insert
  std::string type;    // "post" (default) or "page"
  std::string status;  // "draft" (default) or "published"
  std::string title;
  std::string slug;
  std::string excerpt;
  JSONB content_json;
  std::string content_html;
  JSONB meta;
  int64_t author_id = 0;
  std::optional<int64_t> parent_id;
  int64_t menu_order = 0;
  std::optional<Time> published_at;
  Time created_at;
  Time updated_at;
  // Not columns: the categories and tags through post_terms (nullopt until
  // loaded, JSON null), and the public URL filled by the code answering a
  // request.
  std::optional<std::vector<Term>> terms;
  std::string permalink;

  // The permalink when set; else "/" + slug for a page, "/posts/" + slug
  // otherwise.
  std::string URL() const;
  // The excerpt when it is not blank; else the HTML with its markup
  // stripped, trimmed and cut to 120 characters plus "...".
  std::string Summary() const;
  // published_at when set, else created_at.
  Time PublishDate() const;
  // The name of the first loaded term whose taxonomy is "category"; empty
  // when there is none or the terms are not loaded.
  std::string Category() const;
};

// About the memory a post or a term holds, for the bounds of what is kept
// of rows between requests.
size_t Footprint(const Term& t);
size_t Footprint(const Post& p);

struct PostRevision {
  static constexpr std::string_view TableName() { return "post_revisions"; }

  int64_t id = 0;
  int64_t post_id = 0;
  JSONB content_json;
  Time created_at;
};

struct Option {
  static constexpr std::string_view TableName() { return "options"; }

  std::string key;
  JSONText value_json;
  bool autoload = true;
};

struct WebhookEndpoint {
  static constexpr std::string_view TableName() { return "webhook_endpoints"; }

  int64_t id = 0;
  std::string url;
  std::string secret;
  JSONB events;
  bool active = true;
};

struct Media {
  static constexpr std::string_view TableName() { return "media"; }

  int64_t id = 0;
  std::string file_name;
  std::string file_path;  // the public URL under "/uploads/"
  std::string mime_type;
  int64_t file_size = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string alt_text;
  int64_t author_id = 0;
  Time created_at;
  Time updated_at;
};

struct RepoFile {
  static constexpr std::string_view TableName() { return "repo_files"; }

  int64_t id = 0;
  std::string file_name;
  std::string file_path;
  std::string stored_name;
  std::string slug;
  std::string category;  // "other" when empty on insert
  std::string ext;
  std::string mime_type;
  int64_t file_size = 0;
  std::string sha256;
  int64_t download_count = 0;
  std::string description;
  int64_t author_id = 0;
  Time created_at;
  Time updated_at;
};

struct RepoFileDownload {
  static constexpr std::string_view TableName() { return "repo_file_downloads"; }

  int64_t id = 0;
  int64_t file_id = 0;
  std::string ip;
  std::string user_agent;
  std::string referer;
  int64_t status = 0;  // 1 completed (default), 2 blocked, 3 interrupted, 4 not modified
  int64_t duration_ms = 0;
  Time created_at;
};

struct RepoIPBan {
  static constexpr std::string_view TableName() { return "repo_ip_bans"; }

  int64_t id = 0;
  std::string ip;
  std::string reason;
  int64_t banned_by = 0;
  std::optional<Time> expires_at;  // nullopt: permanent
  Time created_at;
  Time updated_at;
};

struct CustomAPI {
  static constexpr std::string_view TableName() { return "custom_apis"; }

  int64_t id = 0;
  std::string path;
  std::string content_type;  // "application/json; charset=utf-8" when empty on insert
  std::string body;
  bool enabled = true;
  std::string description;
  Time created_at;
  Time updated_at;
};

struct AIUsageLog {
  static constexpr std::string_view TableName() { return "ai_usage_logs"; }

  int64_t id = 0;
  std::string caller;
  std::string provider;
  std::string model;
  std::string mode;
  int64_t image_count = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t duration_ms = 0;
  bool success = false;
  std::string error_msg;
  std::string system_prompt;
  std::string user_prompt;
  std::string response_text;
  Time created_at;
};

struct RedirectRule {
  static constexpr std::string_view TableName() { return "redirect_rules"; }

  int64_t id = 0;
  std::string source_path;
  std::string target_url;
  int64_t status_code = 0;  // 301 when 0 on insert
  int64_t hits = 0;
  bool enabled = true;
  std::string note;
  Time created_at;
  Time updated_at;
};

struct NotFoundLog {
  static constexpr std::string_view TableName() { return "not_found_logs"; }

  int64_t id = 0;
  std::string path;
  std::string referer;
  std::string user_agent;
  int64_t hits = 0;  // 1 when 0 on insert
  Time last_seen_at;
  Time created_at;
};

struct SiteRootFile {
  static constexpr std::string_view TableName() { return "site_root_files"; }

  int64_t id = 0;
  std::string filename;
  std::string content_type;  // "text/plain; charset=utf-8" when empty on insert
  std::string content;
  bool enabled = true;
  Time updated_at;
};

// The cloud centre's tables: created by the migration, never read or
// written by this server.
struct CloudAccount {
  static constexpr std::string_view TableName() { return "cloud_accounts"; }

  int64_t id = 0;
  int64_t user_id = 0;
  std::string active_plan_code;
  std::optional<Time> plan_expires_at;
  int64_t sub_quota_remaining = 0;
  std::optional<Time> sub_reset_at;
  int64_t topup_quota_remaining = 0;
  int64_t total_used_tokens = 0;
  Time created_at;
  Time updated_at;
};

struct BoundSite {
  static constexpr std::string_view TableName() { return "bound_sites"; }

  int64_t id = 0;
  int64_t user_id = 0;
  std::string site_id;
  std::string site_name;
  std::string site_url;
  std::string token_hash;
  std::string token_prefix;
  bool trial_granted = false;
  std::optional<Time> last_seen_at;
  Time created_at;
  Time updated_at;
};

struct TrialClaim {
  static constexpr std::string_view TableName() { return "trial_claims"; }

  std::string site_id;
  int64_t user_id = 0;
  int64_t granted_tokens = 0;
  Time claimed_at;
};

struct QuotaLedger {
  static constexpr std::string_view TableName() { return "quota_ledgers"; }

  int64_t id = 0;
  int64_t user_id = 0;
  std::string site_id;
  std::string change_type;
  std::string bucket;
  int64_t delta = 0;
  int64_t balance_after = 0;
  std::string ref_id;
  std::string note;
  Time created_at;
};

struct AIGatewayLog {
  static constexpr std::string_view TableName() { return "ai_gateway_logs"; }

  int64_t id = 0;
  int64_t user_id = 0;
  std::string site_id;
  std::string caller;
  std::string model;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cost_time_ms = 0;
  std::string status;
  Time created_at;
};

struct CloudProduct {
  static constexpr std::string_view TableName() { return "cloud_products"; }

  int64_t id = 0;
  std::string code;
  std::string name;
  std::string type;
  int64_t duration_days = 0;
  int64_t quota_tokens = 0;
  int64_t price_cny = 0;
  int64_t price_usd = 0;
  std::string description;
  int64_t sort_order = 0;
  bool active = true;
  Time created_at;
  Time updated_at;
};

struct CloudOrder {
  static constexpr std::string_view TableName() { return "cloud_orders"; }

  int64_t id = 0;
  std::string order_no;
  int64_t user_id = 0;
  int64_t product_id = 0;
  std::string product_name;
  std::string channel;
  std::string currency;
  int64_t amount = 0;
  std::string status;
  std::string trade_no;
  std::string pay_url;
  std::string delivery_status;  // "pending" when empty on insert
  std::string delivery_error;
  std::optional<Time> delivered_at;
  std::optional<Time> paid_at;
  Time created_at;
  Time updated_at;
};

// JSON forms, keys in the order of the field list (see the file comment).
OrderedJSON ToJSON(const User& v);
OrderedJSON ToJSON(const Term& v);
Result<OrderedJSON> ToJSON(const Post& v);
Result<OrderedJSON> ToJSON(const PostRevision& v);
Result<OrderedJSON> ToJSON(const Option& v);
Result<OrderedJSON> ToJSON(const WebhookEndpoint& v);
OrderedJSON ToJSON(const Media& v);
OrderedJSON ToJSON(const RepoFile& v);
OrderedJSON ToJSON(const RepoFileDownload& v);
OrderedJSON ToJSON(const RepoIPBan& v);
OrderedJSON ToJSON(const CustomAPI& v);
OrderedJSON ToJSON(const AIUsageLog& v);
OrderedJSON ToJSON(const RedirectRule& v);
OrderedJSON ToJSON(const NotFoundLog& v);
OrderedJSON ToJSON(const SiteRootFile& v);
OrderedJSON ToJSON(const CloudAccount& v);
OrderedJSON ToJSON(const BoundSite& v);
OrderedJSON ToJSON(const TrialClaim& v);
OrderedJSON ToJSON(const QuotaLedger& v);
OrderedJSON ToJSON(const AIGatewayLog& v);
OrderedJSON ToJSON(const CloudProduct& v);
OrderedJSON ToJSON(const CloudOrder& v);

// The JSON form of a time (RFC 3339, "Z" for UTC), and of an optional one
// (null when absent).
OrderedJSON TimeJSON(const Time& t);
OrderedJSON TimeJSON(const std::optional<Time>& t);

}  // namespace nabix::models
