/*
 * Turns records into ordered JSON objects and works out derived values of a post, such as its
 * address, summary and approximate memory size. Each ToJSON goes through FieldsJSON, which walks
 * the record's field list, drops members by their JSON flag and hands the rest to Put. Put embeds
 * stored raw JSON through RawJSONValue and sends other types to a ValueJSON overload, from which a
 * post's loaded terms come back into ToJSON.
 */
#include "internal/models/models.h"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <variant>

#include "internal/models/fields.h"
#include "internal/platform/text/text.h"

namespace nabix::models {

Result<OrderedJSON> RawJSONValue(std::string_view raw) {
  // Empty text is no valid JSON, so without this check a NULL column would fail the whole form
  // instead of giving null.
  if (raw.empty()) return OrderedJSON(nullptr);
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into an error.
  OrderedJSON v = OrderedJSON::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return errors::New("stored JSON value does not parse");
  return v;
}

OrderedJSON TimeJSON(const Time& t) { return timefmt::FormatRFC3339Nano(t); }

OrderedJSON TimeJSON(const std::optional<Time>& t) {
  return t ? OrderedJSON(timefmt::FormatRFC3339Nano(*t)) : OrderedJSON(nullptr);
}

// ---- Post operations ----

std::string Post::URL() const {
  if (!permalink.empty()) return permalink;
  if (type == "page") return "/" + slug;
  return "/posts/" + slug;
}

std::string Post::Summary() const {
  // Trimming only decides whether the excerpt is blank; a kept excerpt is returned with its own
  // outer spaces.
  if (!text::TrimSpace(excerpt).empty()) return excerpt;
  // "<p>" goes, "</p>" becomes a space.
  std::string s;
  s.reserve(content_html.size());
  // Two passes: "<p>Hi <b>you</b></p><p>Bye</p>" becomes "Hi <b>you</b> Bye " here, then "Hi you
  // Bye" once tags are stripped and the ends trimmed. The space for "</p>" keeps neighbouring
  // paragraphs from running together. A "<p>" with attributes does not match and is left to the
  // second pass.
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
  // Appends what follows the last stripped tag; with no tag found, i is still 0 and this copies
  // the whole text.
  stripped.append(s, i, std::string::npos);
  std::string trimmed = text::TrimSpace(stripped);
  // Counts characters, not bytes, so multibyte text is not cut early or in mid-character. Exactly
  // 120 come back whole; 121 become 120 plus "...".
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

size_t Footprint(const Term& t) {
  // An estimate: sizeof covers the fixed members, and the string lengths are added without spare
  // capacity. A new string member has to be added here by hand.
  return sizeof(t) + t.translation_group_id.size() + t.lang.size() + t.taxonomy.size() +
         t.name.size() + t.slug.size() + t.description.size();
}

size_t Footprint(const Post& p) {
  size_t n = sizeof(p) + p.uuid.size() + p.translation_group_id.size() + p.lang.size() +
             p.type.size() + p.status.size() + p.title.size() + p.slug.size() + p.excerpt.size() +
             p.content_json.raw.size() + p.content_html.size() + p.meta.raw.size() +
             p.permalink.size();
  if (p.terms) {
    for (const Term& t : *p.terms) n += Footprint(t);
  }
  return n;
}

// ---- JSON forms ----

namespace {

OrderedJSON ValueJSON(int64_t v) { return v; }
// Needed beside the int64_t overload: without it a bool would convert to an integer and be written
// as 1 or 0.
OrderedJSON ValueJSON(bool v) { return v; }
OrderedJSON ValueJSON(const std::string& v) { return v; }
OrderedJSON ValueJSON(const Time& v) { return TimeJSON(v); }
OrderedJSON ValueJSON(const std::optional<Time>& v) { return TimeJSON(v); }
OrderedJSON ValueJSON(const std::optional<int64_t>& v) {
  return v ? OrderedJSON(*v) : OrderedJSON(nullptr);
}
OrderedJSON ValueJSON(const std::optional<std::vector<Term>>& v) {
  if (!v) return nullptr;
  OrderedJSON terms = OrderedJSON::array();
  for (const Term& t : *v) terms.push_back(ToJSON(t));
  return terms;
}

// Decides what "omit when empty" drops. A plain 0 or false counts as empty, but an optional is
// empty only when unset, so an optional holding 0 or an empty term list is still written. A plain
// Time is never dropped.
template <typename M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_same_v<M, Time>) {
    return false;
  } else if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<M, JSONText> || std::is_same_v<M, JSONB> ||
                       std::is_same_v<M, std::string>) {
    return v.empty();
  } else {
    return !v.has_value();
  }
}

// Sets out[key] to the field's JSON value; stored raw JSON that does not
// parse fails the form.
template <typename M>
Error Put(OrderedJSON& out, std::string_view key, const M& v) {
  if constexpr (std::is_same_v<M, JSONText> || std::is_same_v<M, JSONB>) {
    auto parsed = RawJSONValue(v.raw);
    if (!parsed.ok()) {
      return errors::Wrap("json: field " + std::string(key) + ": %w", parsed.error());
    }
    out[std::string(key)] = std::move(parsed).value();
  } else {
    out[std::string(key)] = ValueJSON(v);
  }
  return {};
}

// Members are added in field-list order, which the ordered object keeps. The visit resolves each
// member pointer to its own type, so IsEmpty and Put are chosen at compile time. The first field
// that fails ends the walk, and the partly built object is discarded.
template <typename T>
Result<OrderedJSON> FieldsJSON(const T& rec) {
  OrderedJSON out = OrderedJSON::object();
  for (const Field<T>& f : FieldsOf<T>()) {
    if (f.options.json == InJSON::kNever) continue;
    Error err = std::visit(
        [&](auto member) -> Error {
          const auto& v = rec.*member;
          if (f.options.json == InJSON::kOmitEmpty && IsEmpty(v)) return {};
          return Put(out, f.name, v);
        },
        f.member);
    if (err) return err;
  }
  return out;
}

// The form of a record without raw JSON fields, which cannot fail.
template <typename T>
OrderedJSON PlainJSON(const T& rec) {
  return std::move(FieldsJSON(rec)).value();
}

}  // namespace

OrderedJSON ToJSON(const User& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const Term& v) { return PlainJSON(v); }
// This and the next three records hold JSONText or JSONB members, so they pass the Result on.
// PlainJSON takes the value without checking, so a record that gains such a member must move to
// this form.
Result<OrderedJSON> ToJSON(const Post& v) { return FieldsJSON(v); }
Result<OrderedJSON> ToJSON(const PostRevision& v) { return FieldsJSON(v); }
Result<OrderedJSON> ToJSON(const Option& v) { return FieldsJSON(v); }
Result<OrderedJSON> ToJSON(const WebhookEndpoint& v) { return FieldsJSON(v); }
OrderedJSON ToJSON(const Media& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const RepoFile& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const RepoFileDownload& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const RepoIPBan& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const CustomAPI& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const AIUsageLog& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const RedirectRule& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const NotFoundLog& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const SiteRootFile& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const CloudAccount& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const BoundSite& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const TrialClaim& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const QuotaLedger& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const AIGatewayLog& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const CloudProduct& v) { return PlainJSON(v); }
OrderedJSON ToJSON(const CloudOrder& v) { return PlainJSON(v); }

}  // namespace nabix::models
