/*
 * Defines, for each record type, the table that ties a column and JSON key to a struct member and
 * its storage and JSON options. Each FieldsOf specialization chains calls on a temporary ListOf,
 * which appends one Field per call, and Build hands the finished vector to a function-local
 * static. Later calls return a reference to that same vector, so callers may keep pointers into
 * it. Schema code and JSON code both read these entries, so renaming one changes the column and
 * the JSON key together.
 */
#include "internal/models/fields.h"

namespace nabix::models {
namespace {

// Short names for the option values, so that each table row fits on a line. An entry holds a
// single IndexKind and the index is named after its one column, so a rule over two columns, such
// as a slug being unique within a language, cannot be expressed in these lists.
constexpr IndexKind kIdx = IndexKind::kIndex;
constexpr IndexKind kUnique = IndexKind::kUnique;
constexpr InJSON kOmitEmpty = InJSON::kOmitEmpty;
constexpr InJSON kNever = InJSON::kNever;

// Builds a field list in declaration order.
template <typename T>
class ListOf {
 public:
  // M is deduced from the member pointer, and the pointer must match one alternative of MemberOf;
  // a member of another type, say a double, does not compile. The name is kept as a string_view,
  // so pass a literal or other text that outlives the list. Options written in braces must follow
  // the declaration order of FieldOptions: not_null, default_sql, index, auto_time, primary_key,
  // auto_increment, json.
  template <typename M>
  ListOf& Col(std::string_view name, M T::*member, FieldOptions options = {}) {
    fields_.push_back(Field<T>{name, member, options});
    return *this;
  }
  // Accepts only a plain int64_t member, so a key that is text or is chosen by the caller goes
  // through Col with primary_key set instead, as in Option and TrialClaim.
  ListOf& Id(int64_t T::*member) {
    return Col("id", member, {.primary_key = true, .auto_increment = true});
  }
  // The options arrive by value and only auto_time is overwritten, so a table can add an index or
  // not_null and still have the time filled in on creation. Passing {.index = kIdx} gives an
  // indexed column with AutoTime::kCreate.
  ListOf& CreatedAt(Time T::*member, FieldOptions options = {}) {
    options.auto_time = AutoTime::kCreate;
    return Col("created_at", member, options);
  }
  // Takes no further options: the column is nullable and unindexed as far as this list says, and
  // differs from a plain time column only in its AutoTime::kUpdate mark.
  ListOf& UpdatedAt(Time T::*member) {
    return Col("updated_at", member, {.auto_time = AutoTime::kUpdate});
  }
  // A member without a column, shown in JSON.
  template <typename M>
  ListOf& NotStored(std::string_view name, M T::*member) {
    // The default options leave json at kAlways, so the member shows even when it is empty;
    // stored=false is what tells schema code to skip it. Code that builds column lists has to test
    // that flag, since the entry sits in the same vector as the real columns.
    fields_.push_back(Field<T>{name, member, {}, /*stored=*/false});
    return *this;
  }

  // Moves the vector out and leaves the builder spent, so it must be the last call of a chain.
  // Returning by value matters: the ListOf is a temporary that dies at the end of the statement,
  // and a reference into it would dangle.
  std::vector<Field<T>> Build() { return std::move(fields_); }

 private:
  // Call order is kept as entry order, so moving a row in a table below moves the field for
  // everything that walks the list.
  std::vector<Field<T>> fields_;
};

}  // namespace

// The password hash and the TOTP secret, last used step and recovery codes are kNever, so they are
// stored but stay out of the JSON form; a new credential column needs the same mark, because the
// default is kAlways. Username and email are unique separately, and as an empty text is still a
// value, at most one user can have an empty email.
template <>
const std::vector<Field<User>>& FieldsOf<User>() {
  // A local static is initialized on the first call, and C++ makes concurrent first callers wait
  // until it is complete. The other specializations rely on the same rule.
  static const std::vector<Field<User>> fields =
      ListOf<User>()
          .Id(&User::id)
          .Col("username", &User::username, {.not_null = true, .index = kUnique})
          .Col("password_hash", &User::password_hash, {.not_null = true, .json = kNever})
          .Col("email", &User::email, {.not_null = true, .index = kUnique})
          .Col("display_name", &User::display_name)
          .Col("role", &User::role, {.default_sql = "'editor'"})
          .Col("active", &User::active, {.default_sql = "1"})
          .Col("totp_enabled", &User::totp_enabled, {.default_sql = "0"})
          .Col("totp_secret", &User::totp_secret, {.json = kNever})
          .Col("totp_last_used_step", &User::totp_last_used_step,
               {.default_sql = "0", .json = kNever})
          .Col("totp_recovery_codes", &User::totp_recovery_codes, {.json = kNever})
          .Col("totp_verified_at", &User::totp_verified_at, {.json = kOmitEmpty})
          .CreatedAt(&User::created_at)
          .UpdatedAt(&User::updated_at)
          .Build();
  return fields;
}

// Only uuid is unique. The translation group is merely indexed, so several posts can share one,
// and the slug has no index at all: any uniqueness it needs must be checked by the code that
// writes posts. Text defaults carry their own SQL quotes, as in "'draft'"; without them the
// database would read a bare word.
template <>
const std::vector<Field<Post>>& FieldsOf<Post>() {
  static const std::vector<Field<Post>> fields =
      ListOf<Post>()
          .Id(&Post::id)
          .Col("uuid", &Post::uuid, {.not_null = true, .index = kUnique})
          .Col("translation_group_id", &Post::translation_group_id,
               {.not_null = true, .index = kIdx})
          .Col("lang", &Post::lang, {.not_null = true, .default_sql = "'zh-CN'"})
          .Col("type", &Post::type, {.not_null = true, .default_sql = "'post'", .index = kIdx})
          .Col("status", &Post::status, {.not_null = true, .default_sql = "'draft'", .index = kIdx})
          .Col("title", &Post::title, {.not_null = true})
          .Col("slug", &Post::slug, {.not_null = true})
          .Col("excerpt", &Post::excerpt)
          .Col("content_json", &Post::content_json)
          .Col("content_html", &Post::content_html)
          .Col("meta", &Post::meta)
          .Col("author_id", &Post::author_id, {.index = kIdx})
          .Col("parent_id", &Post::parent_id, {.index = kIdx})
          .Col("menu_order", &Post::menu_order, {.default_sql = "0"})
          .Col("published_at", &Post::published_at, {.index = kIdx})
          .CreatedAt(&Post::created_at)
          .UpdatedAt(&Post::updated_at)
          .NotStored("terms", &Post::terms)
          .NotStored("permalink", &Post::permalink)
          .Build();
  return fields;
}

// A revision keeps the post's content_json and no other post field, so title, excerpt and HTML
// cannot be restored from it. The index on post_id is not unique, which lets one post have many
// revisions, and there is no updated_at.
template <>
const std::vector<Field<PostRevision>>& FieldsOf<PostRevision>() {
  static const std::vector<Field<PostRevision>> fields =
      ListOf<PostRevision>()
          .Id(&PostRevision::id)
          .Col("post_id", &PostRevision::post_id, {.not_null = true, .index = kIdx})
          .Col("content_json", &PostRevision::content_json)
          .CreatedAt(&PostRevision::created_at)
          .Build();
  return fields;
}

// Slug and name are required but not unique, so the same slug may appear in two languages or
// taxonomies, and equally twice in one as far as the table is concerned. Terms carry no
// timestamps.
template <>
const std::vector<Field<Term>>& FieldsOf<Term>() {
  static const std::vector<Field<Term>> fields =
      ListOf<Term>()
          .Id(&Term::id)
          .Col("translation_group_id", &Term::translation_group_id, {.index = kIdx})
          .Col("lang", &Term::lang, {.default_sql = "'zh-CN'", .index = kIdx})
          .Col("taxonomy", &Term::taxonomy, {.not_null = true, .index = kIdx})
          .Col("name", &Term::name, {.not_null = true})
          .Col("slug", &Term::slug, {.not_null = true})
          .Col("description", &Term::description)
          .Col("parent_id", &Term::parent_id, {.index = kIdx})
          .Build();
  return fields;
}

// The key itself is the primary key and is not generated, so a writer must supply it, and a second
// insert with the same key fails; changing an option means updating its row. A row inserted
// without autoload gets 1.
template <>
const std::vector<Field<Option>>& FieldsOf<Option>() {
  static const std::vector<Field<Option>> fields =
      ListOf<Option>()
          .Col("key", &Option::key, {.primary_key = true})
          .Col("value_json", &Option::value_json)
          .Col("autoload", &Option::autoload, {.default_sql = "1", .index = kIdx})
          .Build();
  return fields;
}

// Only the URL is required, and it is not unique, so two endpoints may point to the same address.
// An insert that leaves out active yields an active endpoint.
template <>
const std::vector<Field<WebhookEndpoint>>& FieldsOf<WebhookEndpoint>() {
  static const std::vector<Field<WebhookEndpoint>> fields =
      ListOf<WebhookEndpoint>()
          .Id(&WebhookEndpoint::id)
          .Col("url", &WebhookEndpoint::url, {.not_null = true})
          .Col("secret", &WebhookEndpoint::secret)
          .Col("events", &WebhookEndpoint::events)
          .Col("active", &WebhookEndpoint::active, {.default_sql = "1"})
          .Build();
  return fields;
}

// Name, path and MIME type must be present, while size, width, height and alt text may be null in
// the column, so queries on them have to allow for that. Nothing here stops two rows from naming
// the same file_path.
template <>
const std::vector<Field<Media>>& FieldsOf<Media>() {
  static const std::vector<Field<Media>> fields =
      ListOf<Media>()
          .Id(&Media::id)
          .Col("file_name", &Media::file_name, {.not_null = true})
          .Col("file_path", &Media::file_path, {.not_null = true})
          .Col("mime_type", &Media::mime_type, {.not_null = true})
          .Col("file_size", &Media::file_size)
          .Col("width", &Media::width)
          .Col("height", &Media::height)
          .Col("alt_text", &Media::alt_text)
          .Col("author_id", &Media::author_id, {.index = kIdx})
          .CreatedAt(&Media::created_at)
          .UpdatedAt(&Media::updated_at)
          .Build();
  return fields;
}

// The sha256 and slug indexes speed up lookups but are not unique: the same content can be stored
// under several rows, so a search by hash may return more than one. The defaults 'other' and 0
// apply when an insert leaves out category or download_count.
template <>
const std::vector<Field<RepoFile>>& FieldsOf<RepoFile>() {
  static const std::vector<Field<RepoFile>> fields =
      ListOf<RepoFile>()
          .Id(&RepoFile::id)
          .Col("file_name", &RepoFile::file_name, {.not_null = true})
          .Col("file_path", &RepoFile::file_path, {.not_null = true})
          .Col("stored_name", &RepoFile::stored_name, {.not_null = true})
          .Col("slug", &RepoFile::slug, {.index = kIdx})
          .Col("category", &RepoFile::category, {.default_sql = "'other'"})
          .Col("ext", &RepoFile::ext)
          .Col("mime_type", &RepoFile::mime_type, {.not_null = true})
          .Col("file_size", &RepoFile::file_size)
          .Col("sha256", &RepoFile::sha256, {.index = kIdx})
          .Col("download_count", &RepoFile::download_count, {.default_sql = "0"})
          .Col("description", &RepoFile::description)
          .Col("author_id", &RepoFile::author_id, {.index = kIdx})
          .CreatedAt(&RepoFile::created_at)
          .UpdatedAt(&RepoFile::updated_at)
          .Build();
  return fields;
}

// The creation time is passed extra options here, making it required and indexed, which suits
// queries over a time span. File, address, status and time each have their own index; no index
// covers them in combination.
template <>
const std::vector<Field<RepoFileDownload>>& FieldsOf<RepoFileDownload>() {
  static const std::vector<Field<RepoFileDownload>> fields =
      ListOf<RepoFileDownload>()
          .Id(&RepoFileDownload::id)
          .Col("file_id", &RepoFileDownload::file_id, {.not_null = true, .index = kIdx})
          .Col("ip", &RepoFileDownload::ip, {.not_null = true, .index = kIdx})
          .Col("user_agent", &RepoFileDownload::user_agent)
          .Col("referer", &RepoFileDownload::referer)
          .Col("status", &RepoFileDownload::status, {.default_sql = "1", .index = kIdx})
          .Col("duration_ms", &RepoFileDownload::duration_ms, {.default_sql = "0"})
          .CreatedAt(&RepoFileDownload::created_at, {.not_null = true, .index = kIdx})
          .Build();
  return fields;
}

// The unique address allows one row per IP whether or not its ban has expired, so banning the same
// address again means updating or first deleting the old row. The expiry may be null in the
// column.
template <>
const std::vector<Field<RepoIPBan>>& FieldsOf<RepoIPBan>() {
  static const std::vector<Field<RepoIPBan>> fields =
      ListOf<RepoIPBan>()
          .Id(&RepoIPBan::id)
          .Col("ip", &RepoIPBan::ip, {.not_null = true, .index = kUnique})
          .Col("reason", &RepoIPBan::reason)
          .Col("banned_by", &RepoIPBan::banned_by, {.index = kIdx})
          .Col("expires_at", &RepoIPBan::expires_at)
          .CreatedAt(&RepoIPBan::created_at)
          .UpdatedAt(&RepoIPBan::updated_at)
          .Build();
  return fields;
}

// A disabled entry still occupies its path, because the unique index ignores enabled. The
// semicolon in the content type default is inside the SQL quotes and so is part of the value, not
// the end of a statement.
template <>
const std::vector<Field<CustomAPI>>& FieldsOf<CustomAPI>() {
  static const std::vector<Field<CustomAPI>> fields =
      ListOf<CustomAPI>()
          .Id(&CustomAPI::id)
          .Col("path", &CustomAPI::path, {.not_null = true, .index = kUnique})
          .Col("content_type", &CustomAPI::content_type,
               {.default_sql = "'application/json; charset=utf-8'"})
          .Col("body", &CustomAPI::body)
          .Col("enabled", &CustomAPI::enabled, {.default_sql = "1", .index = kIdx})
          .Col("description", &CustomAPI::description)
          .CreatedAt(&CustomAPI::created_at)
          .UpdatedAt(&CustomAPI::updated_at)
          .Build();
  return fields;
}

// The error, both prompts and the response drop out of the JSON when empty, so a client must treat
// those keys as optional. The counters and success use the default and show even when they are 0
// or false, which keeps a failed call visible as false rather than as a missing key.
template <>
const std::vector<Field<AIUsageLog>>& FieldsOf<AIUsageLog>() {
  static const std::vector<Field<AIUsageLog>> fields =
      ListOf<AIUsageLog>()
          .Id(&AIUsageLog::id)
          .Col("caller", &AIUsageLog::caller, {.not_null = true, .index = kIdx})
          .Col("provider", &AIUsageLog::provider, {.index = kIdx})
          .Col("model", &AIUsageLog::model, {.not_null = true})
          .Col("mode", &AIUsageLog::mode)
          .Col("image_count", &AIUsageLog::image_count)
          .Col("prompt_tokens", &AIUsageLog::prompt_tokens)
          .Col("completion_tokens", &AIUsageLog::completion_tokens)
          .Col("duration_ms", &AIUsageLog::duration_ms)
          .Col("success", &AIUsageLog::success, {.index = kIdx})
          .Col("error_msg", &AIUsageLog::error_msg, {.json = kOmitEmpty})
          .Col("system_prompt", &AIUsageLog::system_prompt, {.json = kOmitEmpty})
          .Col("user_prompt", &AIUsageLog::user_prompt, {.json = kOmitEmpty})
          .Col("response_text", &AIUsageLog::response_text, {.json = kOmitEmpty})
          .CreatedAt(&AIUsageLog::created_at, {.index = kIdx})
          .Build();
  return fields;
}

// The unique user_id gives each user at most one account row. Subscription and top-up quota are
// separate columns that both default to 0, so code that wants the whole balance has to add them:
// 500 and 200 make 700.
template <>
const std::vector<Field<CloudAccount>>& FieldsOf<CloudAccount>() {
  static const std::vector<Field<CloudAccount>> fields =
      ListOf<CloudAccount>()
          .Id(&CloudAccount::id)
          .Col("user_id", &CloudAccount::user_id, {.not_null = true, .index = kUnique})
          .Col("active_plan_code", &CloudAccount::active_plan_code)
          .Col("plan_expires_at", &CloudAccount::plan_expires_at)
          .Col("sub_quota_remaining", &CloudAccount::sub_quota_remaining, {.default_sql = "0"})
          .Col("sub_reset_at", &CloudAccount::sub_reset_at)
          .Col("topup_quota_remaining", &CloudAccount::topup_quota_remaining, {.default_sql = "0"})
          .Col("total_used_tokens", &CloudAccount::total_used_tokens, {.default_sql = "0"})
          .CreatedAt(&CloudAccount::created_at)
          .UpdatedAt(&CloudAccount::updated_at)
          .Build();
  return fields;
}

// User and site are unique each by itself, not as a pair: once user 1 is bound to site A, both
// user 1 with site B and user 2 with site A are refused. The token hash stays out of the JSON
// form, while token_prefix is shown.
template <>
const std::vector<Field<BoundSite>>& FieldsOf<BoundSite>() {
  static const std::vector<Field<BoundSite>> fields =
      ListOf<BoundSite>()
          .Id(&BoundSite::id)
          .Col("user_id", &BoundSite::user_id, {.not_null = true, .index = kUnique})
          .Col("site_id", &BoundSite::site_id, {.not_null = true, .index = kUnique})
          .Col("site_name", &BoundSite::site_name)
          .Col("site_url", &BoundSite::site_url)
          .Col("token_hash", &BoundSite::token_hash,
               {.not_null = true, .index = kUnique, .json = kNever})
          .Col("token_prefix", &BoundSite::token_prefix)
          .Col("trial_granted", &BoundSite::trial_granted, {.default_sql = "0"})
          .Col("last_seen_at", &BoundSite::last_seen_at)
          .CreatedAt(&BoundSite::created_at)
          .UpdatedAt(&BoundSite::updated_at)
          .Build();
  return fields;
}

// With site_id as the primary key, a site can be claimed once, and a second insert fails even for
// another user. The user is only indexed, so one user may hold claims for several sites. The
// claimed_at column goes through Col and has no auto_time mark, so the claiming code must set it.
template <>
const std::vector<Field<TrialClaim>>& FieldsOf<TrialClaim>() {
  static const std::vector<Field<TrialClaim>> fields =
      ListOf<TrialClaim>()
          .Col("site_id", &TrialClaim::site_id, {.primary_key = true})
          .Col("user_id", &TrialClaim::user_id, {.not_null = true, .index = kIdx})
          .Col("granted_tokens", &TrialClaim::granted_tokens, {.not_null = true})
          .Col("claimed_at", &TrialClaim::claimed_at)
          .Build();
  return fields;
}

// Each entry records both the change and the resulting balance, and both are required, though 0 is
// accepted. There is no updated_at. The ref_id index is not unique, so the table alone does not
// stop two entries for the same reference.
template <>
const std::vector<Field<QuotaLedger>>& FieldsOf<QuotaLedger>() {
  static const std::vector<Field<QuotaLedger>> fields =
      ListOf<QuotaLedger>()
          .Id(&QuotaLedger::id)
          .Col("user_id", &QuotaLedger::user_id, {.not_null = true, .index = kIdx})
          .Col("site_id", &QuotaLedger::site_id, {.index = kIdx})
          .Col("change_type", &QuotaLedger::change_type, {.not_null = true, .index = kIdx})
          .Col("bucket", &QuotaLedger::bucket, {.not_null = true})
          .Col("delta", &QuotaLedger::delta, {.not_null = true})
          .Col("balance_after", &QuotaLedger::balance_after, {.not_null = true})
          .Col("ref_id", &QuotaLedger::ref_id, {.index = kIdx})
          .Col("note", &QuotaLedger::note)
          .CreatedAt(&QuotaLedger::created_at)
          .Build();
  return fields;
}

// The total is a column of its own, and nothing in the list ties it to prompt plus completion
// tokens; the writer must keep them in step. The elapsed time is named cost_time_ms here but
// duration_ms in AIUsageLog, so code shared by both logs cannot use one key.
template <>
const std::vector<Field<AIGatewayLog>>& FieldsOf<AIGatewayLog>() {
  static const std::vector<Field<AIGatewayLog>> fields =
      ListOf<AIGatewayLog>()
          .Id(&AIGatewayLog::id)
          .Col("user_id", &AIGatewayLog::user_id, {.not_null = true, .index = kIdx})
          .Col("site_id", &AIGatewayLog::site_id, {.not_null = true, .index = kIdx})
          .Col("caller", &AIGatewayLog::caller, {.not_null = true})
          .Col("model", &AIGatewayLog::model)
          .Col("prompt_tokens", &AIGatewayLog::prompt_tokens)
          .Col("completion_tokens", &AIGatewayLog::completion_tokens)
          .Col("total_tokens", &AIGatewayLog::total_tokens)
          .Col("cost_time_ms", &AIGatewayLog::cost_time_ms)
          .Col("status", &AIGatewayLog::status)
          .CreatedAt(&AIGatewayLog::created_at)
          .Build();
  return fields;
}

// The code stays reserved while a product is inactive, since uniqueness does not look at active.
// The token quota is required and has no default, unlike the prices and duration, which fall back
// to 0.
template <>
const std::vector<Field<CloudProduct>>& FieldsOf<CloudProduct>() {
  static const std::vector<Field<CloudProduct>> fields =
      ListOf<CloudProduct>()
          .Id(&CloudProduct::id)
          .Col("code", &CloudProduct::code, {.not_null = true, .index = kUnique})
          .Col("name", &CloudProduct::name, {.not_null = true})
          .Col("type", &CloudProduct::type, {.not_null = true})
          .Col("duration_days", &CloudProduct::duration_days, {.default_sql = "0"})
          .Col("quota_tokens", &CloudProduct::quota_tokens, {.not_null = true})
          .Col("price_cny", &CloudProduct::price_cny, {.default_sql = "0"})
          .Col("price_usd", &CloudProduct::price_usd, {.default_sql = "0"})
          .Col("description", &CloudProduct::description)
          .Col("sort_order", &CloudProduct::sort_order, {.default_sql = "0"})
          .Col("active", &CloudProduct::active, {.default_sql = "1", .index = kIdx})
          .CreatedAt(&CloudProduct::created_at)
          .UpdatedAt(&CloudProduct::updated_at)
          .Build();
  return fields;
}

// Payment and delivery are tracked apart: status must be given on insert, while delivery_status
// starts as 'pending' if left out. The product name is stored beside product_id, so an order can
// show it without reading the product row. Only order_no is unique; trade_no is indexed for lookup
// and may repeat.
template <>
const std::vector<Field<CloudOrder>>& FieldsOf<CloudOrder>() {
  static const std::vector<Field<CloudOrder>> fields =
      ListOf<CloudOrder>()
          .Id(&CloudOrder::id)
          .Col("order_no", &CloudOrder::order_no, {.not_null = true, .index = kUnique})
          .Col("user_id", &CloudOrder::user_id, {.not_null = true, .index = kIdx})
          .Col("product_id", &CloudOrder::product_id, {.not_null = true, .index = kIdx})
          .Col("product_name", &CloudOrder::product_name)
          .Col("channel", &CloudOrder::channel, {.not_null = true, .index = kIdx})
          .Col("currency", &CloudOrder::currency, {.not_null = true})
          .Col("amount", &CloudOrder::amount, {.not_null = true})
          .Col("status", &CloudOrder::status, {.not_null = true, .index = kIdx})
          .Col("trade_no", &CloudOrder::trade_no, {.index = kIdx})
          .Col("pay_url", &CloudOrder::pay_url)
          .Col("delivery_status", &CloudOrder::delivery_status, {.default_sql = "'pending'"})
          .Col("delivery_error", &CloudOrder::delivery_error)
          .Col("delivered_at", &CloudOrder::delivered_at)
          .Col("paid_at", &CloudOrder::paid_at)
          .CreatedAt(&CloudOrder::created_at)
          .UpdatedAt(&CloudOrder::updated_at)
          .Build();
  return fields;
}

// One rule per source path, counting disabled ones, so a replacement has to update the existing
// row. Leaving out status_code gives 301, a permanent redirect, which browsers may cache.
template <>
const std::vector<Field<RedirectRule>>& FieldsOf<RedirectRule>() {
  static const std::vector<Field<RedirectRule>> fields =
      ListOf<RedirectRule>()
          .Id(&RedirectRule::id)
          .Col("source_path", &RedirectRule::source_path, {.not_null = true, .index = kUnique})
          .Col("target_url", &RedirectRule::target_url, {.not_null = true})
          .Col("status_code", &RedirectRule::status_code, {.default_sql = "301"})
          .Col("hits", &RedirectRule::hits, {.default_sql = "0"})
          .Col("enabled", &RedirectRule::enabled, {.default_sql = "1", .index = kIdx})
          .Col("note", &RedirectRule::note)
          .CreatedAt(&RedirectRule::created_at)
          .UpdatedAt(&RedirectRule::updated_at)
          .Build();
  return fields;
}

// The unique path means one row per missing path, with later misses counted by updating it. The
// default of 1 for hits makes the inserted row count its own first miss: an insert and two updates
// that add one give 3. The last_seen_at column has no auto_time mark, so the updating code must
// set it.
template <>
const std::vector<Field<NotFoundLog>>& FieldsOf<NotFoundLog>() {
  static const std::vector<Field<NotFoundLog>> fields =
      ListOf<NotFoundLog>()
          .Id(&NotFoundLog::id)
          .Col("path", &NotFoundLog::path, {.not_null = true, .index = kUnique})
          .Col("referer", &NotFoundLog::referer)
          .Col("user_agent", &NotFoundLog::user_agent)
          .Col("hits", &NotFoundLog::hits, {.default_sql = "1"})
          .Col("last_seen_at", &NotFoundLog::last_seen_at)
          .CreatedAt(&NotFoundLog::created_at)
          .Build();
  return fields;
}

// Keeps an update time but no creation time. The filename is unique even when enabled is 0, and a
// file inserted without a content type is plain text in UTF-8.
template <>
const std::vector<Field<SiteRootFile>>& FieldsOf<SiteRootFile>() {
  static const std::vector<Field<SiteRootFile>> fields =
      ListOf<SiteRootFile>()
          .Id(&SiteRootFile::id)
          .Col("filename", &SiteRootFile::filename, {.not_null = true, .index = kUnique})
          .Col("content_type", &SiteRootFile::content_type,
               {.default_sql = "'text/plain; charset=utf-8'"})
          .Col("content", &SiteRootFile::content)
          .Col("enabled", &SiteRootFile::enabled, {.default_sql = "1"})
          .UpdatedAt(&SiteRootFile::updated_at)
          .Build();
  return fields;
}

}  // namespace nabix::models
