#include "internal/models/models.h"

#include "internal/platform/text/text.h"

namespace nabix::models {

Result<OrderedJSON> RawJSONValue(std::string_view raw) {
  if (raw.empty()) return OrderedJSON(nullptr);
  OrderedJSON v = OrderedJSON::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return errors::New("stored JSON value does not parse");
  return v;
}

OrderedJSON TimeJSON(const Time& t) { return timefmt::FormatRFC3339Nano(t); }

OrderedJSON TimeJSON(const std::optional<Time>& t) {
  return t ? OrderedJSON(timefmt::FormatRFC3339Nano(*t)) : OrderedJSON(nullptr);
}

namespace {

OrderedJSON OptionalInt(const std::optional<int64_t>& v) {
  return v ? OrderedJSON(*v) : OrderedJSON(nullptr);
}

// Sets out[key] to the parsed raw JSON, or returns the parse failure.
Error PutRaw(OrderedJSON& out, const char* key, std::string_view raw) {
  auto v = RawJSONValue(raw);
  if (!v.ok()) return errors::Wrap(std::string("json: field ") + key + ": %w", v.error());
  out[key] = std::move(v).value();
  return {};
}

}  // namespace

// ---- Post operations ----

std::string Post::URL() const {
  if (!permalink.empty()) return permalink;
  if (type == "page") return "/" + slug;
  return "/posts/" + slug;
}

std::string Post::Summary() const {
  if (!text::TrimSpace(excerpt).empty()) return excerpt;
  // "<p>" goes, "</p>" becomes a space.
  std::string s;
  s.reserve(content_html.size());
  for (size_t i = 0; i < content_html.size();) {
    if (content_html.compare(i, 3, "<p>") == 0) {
      i += 3;
    } else if (content_html.compare(i, 4, "</p>") == 0) {
      s.push_back(' ');
      i += 4;
    } else {
      s.push_back(content_html[i++]);
    }
  }
  // Strip "<…>" while the first "<" comes before the first ">". Text kept so
  // far holds neither, so the first of each is always searched from `i`.
  std::string stripped;
  stripped.reserve(s.size());
  size_t i = 0;
  for (;;) {
    const size_t lt = s.find('<', i);
    const size_t gt = s.find('>', i);
    if (lt == std::string::npos || gt == std::string::npos || gt < lt) break;
    stripped.append(s, i, lt - i);
    i = gt + 1;
  }
  stripped.append(s, i, std::string::npos);
  std::string trimmed = text::TrimSpace(stripped);
  if (text::RuneCount(trimmed) <= 120) return trimmed;
  return text::TruncateRunes(trimmed, 120) + "...";
}

Time Post::PublishDate() const { return published_at ? *published_at : created_at; }

std::string Post::Category() const {
  if (!terms) return {};
  for (const Term& t : *terms) {
    if (t.taxonomy == "category") return t.name;
  }
  return {};
}

// ---- JSON forms ----

OrderedJSON ToJSON(const User& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["username"] = v.username;
  o["email"] = v.email;
  o["display_name"] = v.display_name;
  o["role"] = v.role;
  o["active"] = v.active;
  o["totp_enabled"] = v.totp_enabled;
  if (v.totp_verified_at) o["totp_verified_at"] = TimeJSON(*v.totp_verified_at);
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const Term& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["translation_group_id"] = v.translation_group_id;
  o["lang"] = v.lang;
  o["taxonomy"] = v.taxonomy;
  o["name"] = v.name;
  o["slug"] = v.slug;
  o["description"] = v.description;
  o["parent_id"] = OptionalInt(v.parent_id);
  return o;
}

Result<OrderedJSON> ToJSON(const Post& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["uuid"] = v.uuid;
  o["translation_group_id"] = v.translation_group_id;
  o["lang"] = v.lang;
  o["type"] = v.type;
  o["status"] = v.status;
  o["title"] = v.title;
  o["slug"] = v.slug;
  o["excerpt"] = v.excerpt;
  if (Error err = PutRaw(o, "content_json", v.content_json.raw); err) return err;
  o["content_html"] = v.content_html;
  if (Error err = PutRaw(o, "meta", v.meta.raw); err) return err;
  o["author_id"] = v.author_id;
  o["parent_id"] = OptionalInt(v.parent_id);
  o["menu_order"] = v.menu_order;
  o["published_at"] = TimeJSON(v.published_at);
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  if (v.terms) {
    OrderedJSON terms = OrderedJSON::array();
    for (const Term& t : *v.terms) terms.push_back(ToJSON(t));
    o["terms"] = std::move(terms);
  } else {
    o["terms"] = nullptr;
  }
  o["permalink"] = v.permalink;
  return o;
}

Result<OrderedJSON> ToJSON(const PostRevision& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["post_id"] = v.post_id;
  if (Error err = PutRaw(o, "content_json", v.content_json.raw); err) return err;
  o["created_at"] = TimeJSON(v.created_at);
  return o;
}

Result<OrderedJSON> ToJSON(const Option& v) {
  OrderedJSON o = OrderedJSON::object();
  o["key"] = v.key;
  if (Error err = PutRaw(o, "value_json", v.value_json.raw); err) return err;
  o["autoload"] = v.autoload;
  return o;
}

Result<OrderedJSON> ToJSON(const WebhookEndpoint& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["url"] = v.url;
  o["secret"] = v.secret;
  if (Error err = PutRaw(o, "events", v.events.raw); err) return err;
  o["active"] = v.active;
  return o;
}

OrderedJSON ToJSON(const Media& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["file_name"] = v.file_name;
  o["file_path"] = v.file_path;
  o["mime_type"] = v.mime_type;
  o["file_size"] = v.file_size;
  o["width"] = v.width;
  o["height"] = v.height;
  o["alt_text"] = v.alt_text;
  o["author_id"] = v.author_id;
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const RepoFile& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["file_name"] = v.file_name;
  o["file_path"] = v.file_path;
  o["stored_name"] = v.stored_name;
  o["slug"] = v.slug;
  o["category"] = v.category;
  o["ext"] = v.ext;
  o["mime_type"] = v.mime_type;
  o["file_size"] = v.file_size;
  o["sha256"] = v.sha256;
  o["download_count"] = v.download_count;
  o["description"] = v.description;
  o["author_id"] = v.author_id;
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const RepoFileDownload& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["file_id"] = v.file_id;
  o["ip"] = v.ip;
  o["user_agent"] = v.user_agent;
  o["referer"] = v.referer;
  o["status"] = v.status;
  o["duration_ms"] = v.duration_ms;
  o["created_at"] = TimeJSON(v.created_at);
  return o;
}

OrderedJSON ToJSON(const RepoIPBan& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["ip"] = v.ip;
  o["reason"] = v.reason;
  o["banned_by"] = v.banned_by;
  o["expires_at"] = TimeJSON(v.expires_at);
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const CustomAPI& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["path"] = v.path;
  o["content_type"] = v.content_type;
  o["body"] = v.body;
  o["enabled"] = v.enabled;
  o["description"] = v.description;
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const AIUsageLog& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["caller"] = v.caller;
  o["provider"] = v.provider;
  o["model"] = v.model;
  o["mode"] = v.mode;
  o["image_count"] = v.image_count;
  o["prompt_tokens"] = v.prompt_tokens;
  o["completion_tokens"] = v.completion_tokens;
  o["duration_ms"] = v.duration_ms;
  o["success"] = v.success;
  if (!v.error_msg.empty()) o["error_msg"] = v.error_msg;
  if (!v.system_prompt.empty()) o["system_prompt"] = v.system_prompt;
  if (!v.user_prompt.empty()) o["user_prompt"] = v.user_prompt;
  if (!v.response_text.empty()) o["response_text"] = v.response_text;
  o["created_at"] = TimeJSON(v.created_at);
  return o;
}

OrderedJSON ToJSON(const RedirectRule& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["source_path"] = v.source_path;
  o["target_url"] = v.target_url;
  o["status_code"] = v.status_code;
  o["hits"] = v.hits;
  o["enabled"] = v.enabled;
  o["note"] = v.note;
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const NotFoundLog& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["path"] = v.path;
  o["referer"] = v.referer;
  o["user_agent"] = v.user_agent;
  o["hits"] = v.hits;
  o["last_seen_at"] = TimeJSON(v.last_seen_at);
  o["created_at"] = TimeJSON(v.created_at);
  return o;
}

OrderedJSON ToJSON(const SiteRootFile& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["filename"] = v.filename;
  o["content_type"] = v.content_type;
  o["content"] = v.content;
  o["enabled"] = v.enabled;
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const CloudAccount& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["user_id"] = v.user_id;
  o["active_plan_code"] = v.active_plan_code;
  o["plan_expires_at"] = TimeJSON(v.plan_expires_at);
  o["sub_quota_remaining"] = v.sub_quota_remaining;
  o["sub_reset_at"] = TimeJSON(v.sub_reset_at);
  o["topup_quota_remaining"] = v.topup_quota_remaining;
  o["total_used_tokens"] = v.total_used_tokens;
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const BoundSite& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["user_id"] = v.user_id;
  o["site_id"] = v.site_id;
  o["site_name"] = v.site_name;
  o["site_url"] = v.site_url;
  o["token_prefix"] = v.token_prefix;
  o["trial_granted"] = v.trial_granted;
  o["last_seen_at"] = TimeJSON(v.last_seen_at);
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const TrialClaim& v) {
  OrderedJSON o = OrderedJSON::object();
  o["site_id"] = v.site_id;
  o["user_id"] = v.user_id;
  o["granted_tokens"] = v.granted_tokens;
  o["claimed_at"] = TimeJSON(v.claimed_at);
  return o;
}

OrderedJSON ToJSON(const QuotaLedger& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["user_id"] = v.user_id;
  o["site_id"] = v.site_id;
  o["change_type"] = v.change_type;
  o["bucket"] = v.bucket;
  o["delta"] = v.delta;
  o["balance_after"] = v.balance_after;
  o["ref_id"] = v.ref_id;
  o["note"] = v.note;
  o["created_at"] = TimeJSON(v.created_at);
  return o;
}

OrderedJSON ToJSON(const AIGatewayLog& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["user_id"] = v.user_id;
  o["site_id"] = v.site_id;
  o["caller"] = v.caller;
  o["model"] = v.model;
  o["prompt_tokens"] = v.prompt_tokens;
  o["completion_tokens"] = v.completion_tokens;
  o["total_tokens"] = v.total_tokens;
  o["cost_time_ms"] = v.cost_time_ms;
  o["status"] = v.status;
  o["created_at"] = TimeJSON(v.created_at);
  return o;
}

OrderedJSON ToJSON(const CloudProduct& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["code"] = v.code;
  o["name"] = v.name;
  o["type"] = v.type;
  o["duration_days"] = v.duration_days;
  o["quota_tokens"] = v.quota_tokens;
  o["price_cny"] = v.price_cny;
  o["price_usd"] = v.price_usd;
  o["description"] = v.description;
  o["sort_order"] = v.sort_order;
  o["active"] = v.active;
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

OrderedJSON ToJSON(const CloudOrder& v) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = v.id;
  o["order_no"] = v.order_no;
  o["user_id"] = v.user_id;
  o["product_id"] = v.product_id;
  o["product_name"] = v.product_name;
  o["channel"] = v.channel;
  o["currency"] = v.currency;
  o["amount"] = v.amount;
  o["status"] = v.status;
  o["trade_no"] = v.trade_no;
  o["pay_url"] = v.pay_url;
  o["delivery_status"] = v.delivery_status;
  o["delivery_error"] = v.delivery_error;
  o["delivered_at"] = TimeJSON(v.delivered_at);
  o["paid_at"] = TimeJSON(v.paid_at);
  o["created_at"] = TimeJSON(v.created_at);
  o["updated_at"] = TimeJSON(v.updated_at);
  return o;
}

}  // namespace nabix::models
