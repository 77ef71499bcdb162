#include "internal/database/schema.h"

#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace nabix::db {

using models::JSONB;
using models::JSONText;
using timefmt::Time;

std::string_view SqlTypeName(SqlType t) {
  switch (t) {
    case SqlType::kInteger:
      return "integer";
    case SqlType::kText:
      return "text";
    case SqlType::kNumeric:
      return "numeric";
    case SqlType::kDatetime:
      return "datetime";
  }
  return "text";
}

std::string ColumnSchema::IndexName(std::string_view table) const {
  return fmt::format("idx_{}_{}", table, name);
}

std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

namespace {

// ---- Reading one column into a member ----

Error ScanError(const Cursor& c, int i, std::string_view what) {
  return errors::Errorf("sql: Scan error on column {}: {}", c.name(i), what);
}

Error ReadInt(const Cursor& c, int i, int64_t& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      out = 0;
      return {};
    case Kind::kInteger:
      out = c.Int(i);
      return {};
    case Kind::kReal:
      out = static_cast<int64_t>(c.Real(i));
      return {};
    default:
      if (auto v = text::Atoi(c.Text(i))) {
        out = *v;
        return {};
      }
      return ScanError(c, i, fmt::format("converting \"{}\" to int64", c.Text(i)));
  }
}

Error ReadBool(const Cursor& c, int i, bool& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      out = false;
      return {};
    case Kind::kInteger:
      out = c.Int(i) != 0;
      return {};
    case Kind::kReal:
      out = c.Real(i) != 0;
      return {};
    default:
      if (auto v = text::ParseBool(c.Text(i))) {
        out = *v;
        return {};
      }
      return ScanError(c, i, fmt::format("converting \"{}\" to bool", c.Text(i)));
  }
}

Error ReadTime(const Cursor& c, int i, Time& out) {
  if (c.is_null(i)) {
    out = Time();
    return {};
  }
  if (c.kind(i) != Kind::kText && c.kind(i) != Kind::kBlob) {
    return ScanError(c, i, "unsupported time value");
  }
  auto t = timefmt::ParseDB(c.Text(i));
  if (!t.ok()) return ScanError(c, i, t.error().message());
  out = *t;
  return {};
}

// JSONText never fails: numbers become their decimal text.
void ReadJSONText(const Cursor& c, int i, JSONText& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      out.raw.clear();
      return;
    case Kind::kInteger:
      out.raw = std::to_string(c.Int(i));
      return;
    case Kind::kReal:
      out.raw = text::FormatFloat(c.Real(i), 'f');
      return;
    default:
      out.raw = std::string(c.Text(i));
      return;
  }
}

Error ReadJSONB(const Cursor& c, int i, JSONB& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      out.raw = "null";
      return {};
    case Kind::kText:
    case Kind::kBlob:
      out.raw = std::string(c.Text(i));
      return {};
    default:
      return errors::New("Failed to unmarshal JSONB value:" + std::string(c.Text(i)));
  }
}

// ---- Member types ----

template <typename M>
constexpr SqlType SqlTypeOf() {
  if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, std::optional<int64_t>>) {
    return SqlType::kInteger;
  } else if constexpr (std::is_same_v<M, bool>) {
    return SqlType::kNumeric;
  } else if constexpr (std::is_same_v<M, Time> || std::is_same_v<M, std::optional<Time>>) {
    return SqlType::kDatetime;
  } else {
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, JSONText> ||
                  std::is_same_v<M, JSONB>);
    return SqlType::kText;
  }
}

template <typename T, typename M>
ColumnAccess<T> MakeAccess(M T::*m) {
  ColumnAccess<T> a;
  if constexpr (std::is_same_v<M, JSONText> || std::is_same_v<M, JSONB>) {
    a.get = [m](const T& r) { return (r.*m).raw.empty() ? Value() : Value((r.*m).raw); };
    a.is_zero = [m](const T& r) { return (r.*m).raw.empty(); };
  } else {
    a.get = [m](const T& r) { return Value(r.*m); };
  }
  if constexpr (std::is_same_v<M, int64_t>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadInt(c, i, r.*m); };
    a.is_zero = [m](const T& r) { return r.*m == 0; };
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      if (c.is_null(i)) {
        (r.*m).reset();
        return {};
      }
      int64_t v = 0;
      if (Error err = ReadInt(c, i, v); err) return err;
      r.*m = v;
      return {};
    };
    a.is_zero = [m](const T& r) { return !(r.*m).has_value(); };
  } else if constexpr (std::is_same_v<M, bool>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadBool(c, i, r.*m); };
    a.is_zero = [m](const T& r) { return !(r.*m); };
  } else if constexpr (std::is_same_v<M, std::string>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      r.*m = std::string(c.Text(i));
      return {};
    };
    a.is_zero = [m](const T& r) { return (r.*m).empty(); };
  } else if constexpr (std::is_same_v<M, Time>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadTime(c, i, r.*m); };
    a.is_zero = [m](const T& r) { return (r.*m).IsZero(); };
    a.set_time = [m](T& r, const Time& t) { r.*m = t; };
  } else if constexpr (std::is_same_v<M, std::optional<Time>>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      if (c.is_null(i)) {
        (r.*m).reset();
        return {};
      }
      Time t;
      if (Error err = ReadTime(c, i, t); err) return err;
      r.*m = t;
      return {};
    };
    a.is_zero = [m](const T& r) { return !(r.*m).has_value(); };
  } else if constexpr (std::is_same_v<M, JSONText>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      ReadJSONText(c, i, r.*m);
      return {};
    };
  } else if constexpr (std::is_same_v<M, JSONB>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadJSONB(c, i, r.*m); };
  }
  return a;
}

struct Opts {
  bool not_null = false;
  const char* def = nullptr;
  IndexKind index = IndexKind::kNone;
  AutoTime auto_time = AutoTime::kNone;
  bool primary_key = false;
  bool auto_increment = false;
};

constexpr IndexKind kIdx = IndexKind::kIndex;
constexpr IndexKind kUnique = IndexKind::kUnique;

template <typename T>
class Builder {
 public:
  Builder() { t_.schema.name = std::string(T::TableName()); }

  template <typename M>
  Builder& Col(const char* name, M T::*m, Opts o = {}) {
    ColumnSchema c;
    c.name = name;
    c.type = SqlTypeOf<M>();
    c.not_null = o.not_null;
    c.primary_key = o.primary_key;
    c.auto_increment = o.auto_increment;
    c.default_sql = o.def ? o.def : "";
    c.index = o.index;
    c.auto_time = o.auto_time;
    c.is_bool = std::is_same_v<M, bool>;
    if (c.primary_key) t_.primary = t_.schema.columns.size();
    t_.schema.columns.push_back(std::move(c));
    t_.access.push_back(MakeAccess<T, M>(m));
    return *this;
  }
  Builder& Id(int64_t T::*m) { return Col("id", m, {.primary_key = true, .auto_increment = true}); }
  Builder& CreatedAt(Time T::*m, Opts o = {}) {
    o.auto_time = AutoTime::kCreate;
    return Col("created_at", m, o);
  }
  Builder& UpdatedAt(Time T::*m) { return Col("updated_at", m, {.auto_time = AutoTime::kUpdate}); }

  Table<T> Build() {
    t_.quoted_name = Quote(t_.schema.name);
    for (size_t i = 0; i < t_.schema.columns.size(); ++i) {
      if (i) t_.select_list.push_back(',');
      t_.select_list += t_.quoted_name + "." + Quote(t_.schema.columns[i].name);
      t_.by_name.emplace(t_.schema.columns[i].name, i);
    }
    return std::move(t_);
  }

 private:
  Table<T> t_;
};

}  // namespace

using namespace models;  // NOLINT: the descriptors below name every record

template <>
const Table<User>& TableOf<User>() {
  static const Table<User> t =
      Builder<User>()
          .Id(&User::id)
          .Col("username", &User::username, {.not_null = true, .index = kUnique})
          .Col("password_hash", &User::password_hash, {.not_null = true})
          .Col("email", &User::email, {.not_null = true, .index = kUnique})
          .Col("display_name", &User::display_name)
          .Col("role", &User::role, {.def = "'editor'"})
          .Col("active", &User::active, {.def = "1"})
          .Col("totp_enabled", &User::totp_enabled, {.def = "0"})
          .Col("totp_secret", &User::totp_secret)
          .Col("totp_last_used_step", &User::totp_last_used_step, {.def = "0"})
          .Col("totp_recovery_codes", &User::totp_recovery_codes)
          .Col("totp_verified_at", &User::totp_verified_at)
          .CreatedAt(&User::created_at)
          .UpdatedAt(&User::updated_at)
          .Build();
  return t;
}

template <>
const Table<Post>& TableOf<Post>() {
  static const Table<Post> t =
      Builder<Post>()
          .Id(&Post::id)
          .Col("uuid", &Post::uuid, {.not_null = true, .index = kUnique})
          .Col("translation_group_id", &Post::translation_group_id,
               {.not_null = true, .index = kIdx})
          .Col("lang", &Post::lang, {.not_null = true, .def = "'zh-CN'"})
          .Col("type", &Post::type, {.not_null = true, .def = "'post'", .index = kIdx})
          .Col("status", &Post::status, {.not_null = true, .def = "'draft'", .index = kIdx})
          .Col("title", &Post::title, {.not_null = true})
          .Col("slug", &Post::slug, {.not_null = true})
          .Col("excerpt", &Post::excerpt)
          .Col("content_json", &Post::content_json)
          .Col("content_html", &Post::content_html)
          .Col("meta", &Post::meta)
          .Col("author_id", &Post::author_id, {.index = kIdx})
          .Col("parent_id", &Post::parent_id, {.index = kIdx})
          .Col("menu_order", &Post::menu_order, {.def = "0"})
          .Col("published_at", &Post::published_at, {.index = kIdx})
          .CreatedAt(&Post::created_at)
          .UpdatedAt(&Post::updated_at)
          .Build();
  return t;
}

const TableSchema& PostTermsSchema() {
  static const TableSchema t = [] {
    TableSchema s;
    s.name = "post_terms";
    ColumnSchema post{.name = "post_id", .type = SqlType::kInteger};
    ColumnSchema term{.name = "term_id", .type = SqlType::kInteger};
    s.columns = {post, term};
    s.constraints = {
        "PRIMARY KEY (`post_id`,`term_id`)",
        "CONSTRAINT `fk_post_terms_post` FOREIGN KEY (`post_id`) REFERENCES `posts`(`id`)",
        "CONSTRAINT `fk_post_terms_term` FOREIGN KEY (`term_id`) REFERENCES `terms`(`id`)",
    };
    return s;
  }();
  return t;
}

template <>
const Table<PostRevision>& TableOf<PostRevision>() {
  static const Table<PostRevision> t =
      Builder<PostRevision>()
          .Id(&PostRevision::id)
          .Col("post_id", &PostRevision::post_id, {.not_null = true, .index = kIdx})
          .Col("content_json", &PostRevision::content_json)
          .CreatedAt(&PostRevision::created_at)
          .Build();
  return t;
}

template <>
const Table<Term>& TableOf<Term>() {
  static const Table<Term> t =
      Builder<Term>()
          .Id(&Term::id)
          .Col("translation_group_id", &Term::translation_group_id, {.index = kIdx})
          .Col("lang", &Term::lang, {.def = "'zh-CN'", .index = kIdx})
          .Col("taxonomy", &Term::taxonomy, {.not_null = true, .index = kIdx})
          .Col("name", &Term::name, {.not_null = true})
          .Col("slug", &Term::slug, {.not_null = true})
          .Col("description", &Term::description)
          .Col("parent_id", &Term::parent_id, {.index = kIdx})
          .Build();
  return t;
}

template <>
const Table<Option>& TableOf<Option>() {
  static const Table<Option> t =
      Builder<Option>()
          .Col("key", &Option::key, {.primary_key = true})
          .Col("value_json", &Option::value_json)
          .Col("autoload", &Option::autoload, {.def = "1", .index = kIdx})
          .Build();
  return t;
}

template <>
const Table<WebhookEndpoint>& TableOf<WebhookEndpoint>() {
  static const Table<WebhookEndpoint> t = Builder<WebhookEndpoint>()
                                              .Id(&WebhookEndpoint::id)
                                              .Col("url", &WebhookEndpoint::url, {.not_null = true})
                                              .Col("secret", &WebhookEndpoint::secret)
                                              .Col("events", &WebhookEndpoint::events)
                                              .Col("active", &WebhookEndpoint::active, {.def = "1"})
                                              .Build();
  return t;
}

template <>
const Table<Media>& TableOf<Media>() {
  static const Table<Media> t = Builder<Media>()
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
  return t;
}

template <>
const Table<RepoFile>& TableOf<RepoFile>() {
  static const Table<RepoFile> t =
      Builder<RepoFile>()
          .Id(&RepoFile::id)
          .Col("file_name", &RepoFile::file_name, {.not_null = true})
          .Col("file_path", &RepoFile::file_path, {.not_null = true})
          .Col("stored_name", &RepoFile::stored_name, {.not_null = true})
          .Col("slug", &RepoFile::slug, {.index = kIdx})
          .Col("category", &RepoFile::category, {.def = "'other'"})
          .Col("ext", &RepoFile::ext)
          .Col("mime_type", &RepoFile::mime_type, {.not_null = true})
          .Col("file_size", &RepoFile::file_size)
          .Col("sha256", &RepoFile::sha256, {.index = kIdx})
          .Col("download_count", &RepoFile::download_count, {.def = "0"})
          .Col("description", &RepoFile::description)
          .Col("author_id", &RepoFile::author_id, {.index = kIdx})
          .CreatedAt(&RepoFile::created_at)
          .UpdatedAt(&RepoFile::updated_at)
          .Build();
  return t;
}

template <>
const Table<RepoFileDownload>& TableOf<RepoFileDownload>() {
  static const Table<RepoFileDownload> t =
      Builder<RepoFileDownload>()
          .Id(&RepoFileDownload::id)
          .Col("file_id", &RepoFileDownload::file_id, {.not_null = true, .index = kIdx})
          .Col("ip", &RepoFileDownload::ip, {.not_null = true, .index = kIdx})
          .Col("user_agent", &RepoFileDownload::user_agent)
          .Col("referer", &RepoFileDownload::referer)
          .Col("status", &RepoFileDownload::status, {.def = "1", .index = kIdx})
          .Col("duration_ms", &RepoFileDownload::duration_ms, {.def = "0"})
          .CreatedAt(&RepoFileDownload::created_at, {.not_null = true, .index = kIdx})
          .Build();
  return t;
}

template <>
const Table<RepoIPBan>& TableOf<RepoIPBan>() {
  static const Table<RepoIPBan> t =
      Builder<RepoIPBan>()
          .Id(&RepoIPBan::id)
          .Col("ip", &RepoIPBan::ip, {.not_null = true, .index = kUnique})
          .Col("reason", &RepoIPBan::reason)
          .Col("banned_by", &RepoIPBan::banned_by, {.index = kIdx})
          .Col("expires_at", &RepoIPBan::expires_at)
          .CreatedAt(&RepoIPBan::created_at)
          .UpdatedAt(&RepoIPBan::updated_at)
          .Build();
  return t;
}

template <>
const Table<CustomAPI>& TableOf<CustomAPI>() {
  static const Table<CustomAPI> t =
      Builder<CustomAPI>()
          .Id(&CustomAPI::id)
          .Col("path", &CustomAPI::path, {.not_null = true, .index = kUnique})
          .Col("content_type", &CustomAPI::content_type,
               {.def = "'application/json; charset=utf-8'"})
          .Col("body", &CustomAPI::body)
          .Col("enabled", &CustomAPI::enabled, {.def = "1", .index = kIdx})
          .Col("description", &CustomAPI::description)
          .CreatedAt(&CustomAPI::created_at)
          .UpdatedAt(&CustomAPI::updated_at)
          .Build();
  return t;
}

template <>
const Table<AIUsageLog>& TableOf<AIUsageLog>() {
  static const Table<AIUsageLog> t =
      Builder<AIUsageLog>()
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
          .Col("error_msg", &AIUsageLog::error_msg)
          .Col("system_prompt", &AIUsageLog::system_prompt)
          .Col("user_prompt", &AIUsageLog::user_prompt)
          .Col("response_text", &AIUsageLog::response_text)
          .CreatedAt(&AIUsageLog::created_at, {.index = kIdx})
          .Build();
  return t;
}

template <>
const Table<CloudAccount>& TableOf<CloudAccount>() {
  static const Table<CloudAccount> t =
      Builder<CloudAccount>()
          .Id(&CloudAccount::id)
          .Col("user_id", &CloudAccount::user_id, {.not_null = true, .index = kUnique})
          .Col("active_plan_code", &CloudAccount::active_plan_code)
          .Col("plan_expires_at", &CloudAccount::plan_expires_at)
          .Col("sub_quota_remaining", &CloudAccount::sub_quota_remaining, {.def = "0"})
          .Col("sub_reset_at", &CloudAccount::sub_reset_at)
          .Col("topup_quota_remaining", &CloudAccount::topup_quota_remaining, {.def = "0"})
          .Col("total_used_tokens", &CloudAccount::total_used_tokens, {.def = "0"})
          .CreatedAt(&CloudAccount::created_at)
          .UpdatedAt(&CloudAccount::updated_at)
          .Build();
  return t;
}

template <>
const Table<BoundSite>& TableOf<BoundSite>() {
  static const Table<BoundSite> t =
      Builder<BoundSite>()
          .Id(&BoundSite::id)
          .Col("user_id", &BoundSite::user_id, {.not_null = true, .index = kUnique})
          .Col("site_id", &BoundSite::site_id, {.not_null = true, .index = kUnique})
          .Col("site_name", &BoundSite::site_name)
          .Col("site_url", &BoundSite::site_url)
          .Col("token_hash", &BoundSite::token_hash, {.not_null = true, .index = kUnique})
          .Col("token_prefix", &BoundSite::token_prefix)
          .Col("trial_granted", &BoundSite::trial_granted, {.def = "0"})
          .Col("last_seen_at", &BoundSite::last_seen_at)
          .CreatedAt(&BoundSite::created_at)
          .UpdatedAt(&BoundSite::updated_at)
          .Build();
  return t;
}

template <>
const Table<TrialClaim>& TableOf<TrialClaim>() {
  static const Table<TrialClaim> t =
      Builder<TrialClaim>()
          .Col("site_id", &TrialClaim::site_id, {.primary_key = true})
          .Col("user_id", &TrialClaim::user_id, {.not_null = true, .index = kIdx})
          .Col("granted_tokens", &TrialClaim::granted_tokens, {.not_null = true})
          .Col("claimed_at", &TrialClaim::claimed_at)
          .Build();
  return t;
}

template <>
const Table<QuotaLedger>& TableOf<QuotaLedger>() {
  static const Table<QuotaLedger> t =
      Builder<QuotaLedger>()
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
  return t;
}

template <>
const Table<AIGatewayLog>& TableOf<AIGatewayLog>() {
  static const Table<AIGatewayLog> t =
      Builder<AIGatewayLog>()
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
  return t;
}

template <>
const Table<CloudProduct>& TableOf<CloudProduct>() {
  static const Table<CloudProduct> t =
      Builder<CloudProduct>()
          .Id(&CloudProduct::id)
          .Col("code", &CloudProduct::code, {.not_null = true, .index = kUnique})
          .Col("name", &CloudProduct::name, {.not_null = true})
          .Col("type", &CloudProduct::type, {.not_null = true})
          .Col("duration_days", &CloudProduct::duration_days, {.def = "0"})
          .Col("quota_tokens", &CloudProduct::quota_tokens, {.not_null = true})
          .Col("price_cny", &CloudProduct::price_cny, {.def = "0"})
          .Col("price_usd", &CloudProduct::price_usd, {.def = "0"})
          .Col("description", &CloudProduct::description)
          .Col("sort_order", &CloudProduct::sort_order, {.def = "0"})
          .Col("active", &CloudProduct::active, {.def = "1", .index = kIdx})
          .CreatedAt(&CloudProduct::created_at)
          .UpdatedAt(&CloudProduct::updated_at)
          .Build();
  return t;
}

template <>
const Table<CloudOrder>& TableOf<CloudOrder>() {
  static const Table<CloudOrder> t =
      Builder<CloudOrder>()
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
          .Col("delivery_status", &CloudOrder::delivery_status, {.def = "'pending'"})
          .Col("delivery_error", &CloudOrder::delivery_error)
          .Col("delivered_at", &CloudOrder::delivered_at)
          .Col("paid_at", &CloudOrder::paid_at)
          .CreatedAt(&CloudOrder::created_at)
          .UpdatedAt(&CloudOrder::updated_at)
          .Build();
  return t;
}

template <>
const Table<RedirectRule>& TableOf<RedirectRule>() {
  static const Table<RedirectRule> t =
      Builder<RedirectRule>()
          .Id(&RedirectRule::id)
          .Col("source_path", &RedirectRule::source_path, {.not_null = true, .index = kUnique})
          .Col("target_url", &RedirectRule::target_url, {.not_null = true})
          .Col("status_code", &RedirectRule::status_code, {.def = "301"})
          .Col("hits", &RedirectRule::hits, {.def = "0"})
          .Col("enabled", &RedirectRule::enabled, {.def = "1", .index = kIdx})
          .Col("note", &RedirectRule::note)
          .CreatedAt(&RedirectRule::created_at)
          .UpdatedAt(&RedirectRule::updated_at)
          .Build();
  return t;
}

template <>
const Table<NotFoundLog>& TableOf<NotFoundLog>() {
  static const Table<NotFoundLog> t =
      Builder<NotFoundLog>()
          .Id(&NotFoundLog::id)
          .Col("path", &NotFoundLog::path, {.not_null = true, .index = kUnique})
          .Col("referer", &NotFoundLog::referer)
          .Col("user_agent", &NotFoundLog::user_agent)
          .Col("hits", &NotFoundLog::hits, {.def = "1"})
          .Col("last_seen_at", &NotFoundLog::last_seen_at)
          .CreatedAt(&NotFoundLog::created_at)
          .Build();
  return t;
}

template <>
const Table<SiteRootFile>& TableOf<SiteRootFile>() {
  static const Table<SiteRootFile> t =
      Builder<SiteRootFile>()
          .Id(&SiteRootFile::id)
          .Col("filename", &SiteRootFile::filename, {.not_null = true, .index = kUnique})
          .Col("content_type", &SiteRootFile::content_type, {.def = "'text/plain; charset=utf-8'"})
          .Col("content", &SiteRootFile::content)
          .Col("enabled", &SiteRootFile::enabled, {.def = "1"})
          .UpdatedAt(&SiteRootFile::updated_at)
          .Build();
  return t;
}

const std::vector<const TableSchema*>& AllTables() {
  static const std::vector<const TableSchema*> all = {
      &TableOf<User>().schema,
      &TableOf<Post>().schema,
      &PostTermsSchema(),
      &TableOf<PostRevision>().schema,
      &TableOf<Term>().schema,
      &TableOf<Option>().schema,
      &TableOf<WebhookEndpoint>().schema,
      &TableOf<Media>().schema,
      &TableOf<RepoFile>().schema,
      &TableOf<RepoFileDownload>().schema,
      &TableOf<RepoIPBan>().schema,
      &TableOf<CustomAPI>().schema,
      &TableOf<AIUsageLog>().schema,
      &TableOf<CloudAccount>().schema,
      &TableOf<BoundSite>().schema,
      &TableOf<TrialClaim>().schema,
      &TableOf<QuotaLedger>().schema,
      &TableOf<AIGatewayLog>().schema,
      &TableOf<CloudProduct>().schema,
      &TableOf<CloudOrder>().schema,
      &TableOf<RedirectRule>().schema,
      &TableOf<NotFoundLog>().schema,
      &TableOf<SiteRootFile>().schema,
  };
  return all;
}

}  // namespace nabix::db
