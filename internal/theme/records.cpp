/*
 * Turns database models and small view structs into the record values that templates read, and
 * turns such values back into models. Each model type has one shared table of getters, built on
 * first use from the model's column list and looked up by template name whenever a view reads a
 * member. A post can be wrapped whole, without its terms, or as a head without its large columns.
 * The missing parts are read by callbacks given at wrap time, at most once per record when they
 * succeed, and only when a view touches something that needs them. The callbacks must therefore be
 * set before the record is handed out and stay usable as long as it lives.
 */
#include "internal/theme/records.h"

#include <functional>
#include <map>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/models/fields.h"

namespace nabix::theme {

namespace {

using tmpl::Value;

// "translation_group_id" -> "TranslationGroupID", "content_html" -> "ContentHTML".
std::string TemplateName(std::string_view field) {
  // Matching is on the whole lower-case piece, so "id" becomes "ID" while "idx" becomes "Idx". A
  // piece added here renames every column that contains it, and with it the name views must use.
  static const std::map<std::string, std::string, std::less<>> kUpper = {
      {"id", "ID"}, {"uuid", "UUID"}, {"json", "JSON"}, {"html", "HTML"}, {"url", "URL"}};
  std::string out;
  size_t start = 0;
  // For "meta" no underscore is found, so end is 4, the piece is the whole name and start = 5 ends
  // the loop. An empty piece adds nothing: "a__b" gives "AB".
  while (start <= field.size()) {
    size_t end = field.find('_', start);
    if (end == std::string_view::npos) end = field.size();
    std::string_view part = field.substr(start, end - start);
    if (auto it = kUpper.find(part); it != kUpper.end()) {
      out += it->second;
    } else if (!part.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      out += part.substr(1);
    }
    start = end + 1;
  }
  return out;
}

// Views get every time in UTC, whatever zone the model holds.
Value TimeValue(const timefmt::Time& t) { return Value(t.UTC()); }

// A post's HTML as a text that shares the post's storage: a 65 KB body is
// not copied for every page that shows it.
Value HTMLOf(const std::shared_ptr<const models::Post>& post) {
  // The aliasing constructor points at the string but shares ownership of the post, so the text
  // stays valid even after the record that made it is gone.
  return Value::SharedText(std::shared_ptr<const std::string>(post, &post->content_html));
}

// The template names of the post columns WrapPostHead leaves to be read.
constexpr std::string_view kDeferredPostFields[] = {"ContentJSON", "Meta"};

// A record whose members are looked up in a table shared by every record of
// the type. `extra` holds values made once at wrap time (the post's HTML).
template <typename T>
class ModelRecord final : public tmpl::Record {
 public:
  using Getter = std::function<Value(const ModelRecord&)>;
  // One table per model type, shared by all its records. Records and the functions they hand out
  // keep raw pointers into it, so it must outlive them and must not change once built.
  struct Type {
    std::string name;
    std::map<std::string, Getter, std::less<>> fields;
    std::map<std::string, Getter, std::less<>> methods;
    std::function<Result<nlohmann::ordered_json>(const T&)> json;
  };

  ModelRecord(const Type* type, std::shared_ptr<const T> object)
      : type_(type), object_(std::move(object)) {}

  std::string_view TypeName() const override { return type_->name; }

  // A field is evaluated at once, while a method comes back as a function for the template to
  // call. Fields are searched first, so a name in both maps is read as a field. An unknown name
  // gives no value at all, which differs from a field whose value is none.
  std::optional<Value> Member(std::string_view name) const override {
    if (auto it = type_->fields.find(name); it != type_->fields.end()) return it->second(*this);
    auto it = type_->methods.find(name);
    if (it == type_->methods.end()) return std::nullopt;
    // The function owns a reference to its record, so it may be kept and called after the value it
    // came from is dropped. This needs every record to be held by a shared_ptr, as the Wrap
    // functions do.
    auto self = std::static_pointer_cast<const ModelRecord>(shared_from_this());
    const Getter* get = &it->second;
    return Value(tmpl::Function(
        std::string(name),
        [self, get](std::span<const Value>) -> Result<Value> { return (*get)(*self); }, 0, 0));
  }

  // Going through WithTerms() means that serialising a head reads its bodies and terms first, so
  // the JSON never shows a half-read post. A type without a json function gives a JSON null.
  Result<nlohmann::ordered_json> ToJSON() const override {
    if (!type_->json) return nlohmann::ordered_json();
    return type_->json(WithTerms());
  }

  const T& object() const { return *object_; }
  const std::shared_ptr<const T>& shared() const { return object_; }

  // This record, or for one wrapped without its bodies the record of the
  // completed object, made on first use (thread-safe).
  const ModelRecord& Loaded() const {
    if (!complete) return *this;
    // Concurrent readers wait for the first one and then share its result. If complete throws, the
    // flag stays unset and the next access tries again.
    std::call_once(loaded_once_, [&] {
      auto full = std::make_shared<const T>(complete(*object_));
      // The new record has neither complete nor fill_terms: its own Loaded() returns itself, and
      // WithTerms() on it takes the terms as complete delivered them.
      auto rec = std::make_shared<ModelRecord>(type_, full);
      if constexpr (std::is_same_v<T, models::Post>) rec->html = HTMLOf(full);
      loaded_ = std::move(rec);
    });
    return *loaded_;
  }

  // The completed object with its terms: for a post wrapped without them,
  // they are read on first use (thread-safe). A head's completion reads
  // them with its bodies.
  const T& WithTerms() const {
    // The flag, callback and result used below are those of the completed record, not of this one,
    // so a head and its completion never fill terms twice.
    const ModelRecord& r = Loaded();
    if (!r.fill_terms) return r.object();
    std::call_once(r.terms_once_, [&] {
      // The wrapped object is const and may be shared with other records, so the terms go into a
      // private copy.
      auto full = std::make_shared<T>(r.object());
      r.fill_terms(*full);
      r.with_terms_ = std::move(full);
    });
    return *r.with_terms_;
  }

  // Left unset on a head; the ContentHTML getter takes it from the completed record instead.
  Value html;  // posts: content_html, made once
  // Set at wrap time for an object read without its large columns.
  std::function<T(const T&)> complete;
  // Set at wrap time for an object read without its terms.
  std::function<void(T&)> fill_terms;

 private:
  const Type* type_;
  std::shared_ptr<const T> object_;
  // The lazy results are mutable because members are read through const records. Each is written
  // only inside its call_once, and references handed out from it stay valid for the record's life.
  mutable std::once_flag loaded_once_;
  mutable std::shared_ptr<const ModelRecord> loaded_;
  mutable std::once_flag terms_once_;
  mutable std::shared_ptr<const T> with_terms_;
};

// A record field as views see it.
template <typename M>
Value FieldValue(const M& v) {
  // Maps each C++ type to what a template can test: an absent optional becomes none, and JSON
  // columns are given as their raw text, unparsed. Terms that were never read give none, while a
  // post known to have no terms gives an empty list.
  if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    return v ? Value(*v) : Value();
  } else if constexpr (std::is_same_v<M, timefmt::Time>) {
    return TimeValue(v);
  } else if constexpr (std::is_same_v<M, std::optional<timefmt::Time>>) {
    return v ? TimeValue(*v) : Value();
  } else if constexpr (std::is_same_v<M, models::JSONText> || std::is_same_v<M, models::JSONB>) {
    return Value(v.raw);
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<models::Term>>>) {
    return v ? WrapTerms(*v) : Value();
  } else {
    return Value(v);
  }
}

// The column list is the only source of names, so a column added to the model shows up in views
// without a change here. The visit fixes each member's type once, when the table is built, and
// leaves a getter that only follows a member pointer.
template <typename T>
void AddModelFields(typename ModelRecord<T>::Type& type) {
  for (const models::Field<T>& f : models::FieldsOf<T>()) {
    std::string name = TemplateName(f.name);
    type.fields[name] = std::visit(
        [](auto member) -> typename ModelRecord<T>::Getter {
          return
              [member](const ModelRecord<T>& r) -> Value { return FieldValue(r.object().*member); };
        },
        f.member);
  }
}

// The order matters: the column getters come first, then the entries that depend on late reading
// replace those of the same name. The table is allocated once and never freed, so records alive at
// shutdown can still use it.
const ModelRecord<models::Post>::Type& PostType() {
  static const auto* type = [] {
    auto* t = new ModelRecord<models::Post>::Type{.name = "Post"};
    AddModelFields<models::Post>(*t);
    // The columns a listing may leave out are read through Loaded().
    for (std::string_view name : kDeferredPostFields) {
      // Each deferred name must already be in the table, spelled as TemplateName makes it, e.g.
      // "content_json" as "ContentJSON". The getter is copied before its slot is overwritten, and
      // the wrapper runs that copy on the completed record.
      auto inner = t->fields.find(name)->second;
      t->fields.insert_or_assign(std::string(name), [inner](const ModelRecord<models::Post>& r) {
        return inner(r.Loaded());
      });
    }
    t->fields["ContentHTML"] = [](const ModelRecord<models::Post>& r) { return r.Loaded().html; };
    t->fields["Terms"] = [](const ModelRecord<models::Post>& r) {
      return FieldValue(r.WithTerms().terms);
    };
    // Read from the object as wrapped, so a list that shows only links and dates causes no further
    // query. A head must therefore carry the columns that URL() and PublishDate() use.
    t->methods["URL"] = [](const ModelRecord<models::Post>& r) { return Value(r.object().URL()); };
    // Goes through the completed post, so calling Summary on a head reads its bodies; calling it
    // for each entry of a list of heads completes each one separately.
    t->methods["Summary"] = [](const ModelRecord<models::Post>& r) {
      return Value(r.Loaded().object().Summary());
    };
    t->methods["PublishDate"] = [](const ModelRecord<models::Post>& r) {
      return TimeValue(r.object().PublishDate());
    };
    t->methods["Category"] = [](const ModelRecord<models::Post>& r) {
      return Value(r.WithTerms().Category());
    };
    t->json = [](const models::Post& p) { return models::ToJSON(p); };
    return t;
  }();
  return *type;
}

const ModelRecord<models::Term>::Type& TermType() {
  static const auto* type = [] {
    auto* t = new ModelRecord<models::Term>::Type{.name = "Term"};
    AddModelFields<models::Term>(*t);
    t->json = [](const models::Term& v) -> Result<nlohmann::ordered_json> {
      return models::ToJSON(v);
    };
    return t;
  }();
  return *type;
}

const ModelRecord<models::RepoFile>::Type& RepoFileType() {
  static const auto* type = [] {
    auto* t = new ModelRecord<models::RepoFile>::Type{.name = "RepoFile"};
    AddModelFields<models::RepoFile>(*t);
    t->json = [](const models::RepoFile& v) -> Result<nlohmann::ordered_json> {
      return models::ToJSON(v);
    };
    return t;
  }();
  return *type;
}

// These small structs are wrapped whole and need no late reading, so they use the engine's generic
// record type in place of ModelRecord.
const tmpl::RecordType<TOCItem>& TOCItemType() {
  static const auto* type =
      &(*new tmpl::RecordType<TOCItem>("TOCItem"))
           .Field("Level", [](const TOCItem& v) { return Value(int64_t{v.level}); })
           .Field("Text", [](const TOCItem& v) { return Value(v.text); })
           .Field("ID", [](const TOCItem& v) { return Value(v.id); })
           .JSON([](const TOCItem& v) -> Result<nlohmann::ordered_json> {
             return nlohmann::ordered_json{{"level", v.level}, {"text", v.text}, {"id", v.id}};
           });
  return *type;
}

const tmpl::RecordType<LangOption>& LangOptionType() {
  static const auto* type =
      &(*new tmpl::RecordType<LangOption>("LangOption"))
           .Field("Code", [](const LangOption& v) { return Value(v.code); })
           .Field("Name", [](const LangOption& v) { return Value(v.name); })
           .Field("IsDefault", [](const LangOption& v) { return Value(v.is_default); })
           .Field("HomeURL", [](const LangOption& v) { return Value(v.home_url); })
           .JSON([](const LangOption& v) -> Result<nlohmann::ordered_json> {
             return nlohmann::ordered_json{{"code", v.code},
                                           {"name", v.name},
                                           {"is_default", v.is_default},
                                           {"home_url", v.home_url}};
           });
  return *type;
}

const tmpl::RecordType<TranslationLink>& TranslationLinkType() {
  static const auto* type =
      &(*new tmpl::RecordType<TranslationLink>("TranslationLink"))
           .Field("Lang", [](const TranslationLink& v) { return Value(v.lang); })
           .Field("Title", [](const TranslationLink& v) { return Value(v.title); })
           .Field("Slug", [](const TranslationLink& v) { return Value(v.slug); })
           .Field("URL", [](const TranslationLink& v) { return Value(v.url); })
           .JSON([](const TranslationLink& v) -> Result<nlohmann::ordered_json> {
             return nlohmann::ordered_json{
                 {"lang", v.lang}, {"title", v.title}, {"slug", v.slug}, {"url", v.url}};
           });
  return *type;
}

// A whole post's record; `fill_terms`, when set, reads terms it lacks.
Value PostRecord(std::shared_ptr<const models::Post> post,
                 std::function<void(models::Post&)> fill_terms = nullptr) {
  auto rec = std::make_shared<ModelRecord<models::Post>>(&PostType(), post);
  rec->html = HTMLOf(post);
  // Terms already present, even an empty list, are final and the callback is dropped; only a post
  // whose terms were never read keeps it.
  if (!post->terms) rec->fill_terms = std::move(fill_terms);
  return Value(std::shared_ptr<const tmpl::Record>(std::move(rec)));
}

}  // namespace

// A null post becomes none, which a view can test for.
Value WrapPost(std::shared_ptr<const models::Post> post) {
  if (!post) return Value();
  return PostRecord(std::move(post));
}
Value WrapPost(models::Post post) {
  return WrapPost(std::make_shared<const models::Post>(std::move(post)));
}

Value WrapPostHead(models::Post head, std::function<models::Post(const models::Post&)> complete) {
  return WrapPostHead(std::make_shared<const models::Post>(std::move(head)), std::move(complete));
}

Value WrapPostHead(std::shared_ptr<const models::Post> head,
                   std::function<models::Post(const models::Post&)> complete) {
  auto rec = std::make_shared<ModelRecord<models::Post>>(&PostType(), std::move(head));
  // The callback must be set: without it Loaded() would treat the head as complete and ContentHTML
  // would stay unset. The head pointer must not be null, since nothing here checks it.
  rec->complete = std::move(complete);
  return Value(std::shared_ptr<const tmpl::Record>(std::move(rec)));
}

Value WrapTerm(models::Term term) {
  return Value(std::shared_ptr<const tmpl::Record>(std::make_shared<ModelRecord<models::Term>>(
      &TermType(), std::make_shared<const models::Term>(std::move(term)))));
}

Value WrapRepoFile(models::RepoFile file) {
  return Value(std::shared_ptr<const tmpl::Record>(std::make_shared<ModelRecord<models::RepoFile>>(
      &RepoFileType(), std::make_shared<const models::RepoFile>(std::move(file)))));
}

Value WrapTOCItem(TOCItem item) { return TOCItemType().Wrap(std::move(item)); }
Value WrapLangOption(LangOption option) { return LangOptionType().Wrap(std::move(option)); }
Value WrapTranslationLink(TranslationLink link) {
  return TranslationLinkType().Wrap(std::move(link));
}

Value WrapPosts(std::vector<models::Post> posts) { return WrapPosts(std::move(posts), nullptr); }

Value WrapPosts(std::vector<models::Post> posts, std::function<void(models::Post&)> fill_terms) {
  tmpl::List out;
  out.reserve(posts.size());
  for (auto& p : posts) {
    // Every record gets its own copy of the callback, and each post without terms runs it
    // separately on first use.
    out.push_back(PostRecord(std::make_shared<const models::Post>(std::move(p)), fill_terms));
  }
  return Value(std::move(out));
}

// The posts are shared, not copied, so one kept list can serve several renders. Each call makes
// new records, so whatever is read late belongs to that call's records and never reaches the
// shared posts.
Value WrapPosts(const std::vector<std::shared_ptr<const models::Post>>& posts,
                const std::function<void(models::Post&)>& fill_terms) {
  tmpl::List out;
  out.reserve(posts.size());
  for (const auto& p : posts) out.push_back(PostRecord(p, fill_terms));
  return Value(std::move(out));
}

Value WrapTerms(std::vector<models::Term> terms) {
  tmpl::List out;
  out.reserve(terms.size());
  for (auto& t : terms) out.push_back(WrapTerm(std::move(t)));
  return Value(std::move(out));
}

Value WrapTOC(std::vector<TOCItem> items) {
  tmpl::List out;
  out.reserve(items.size());
  for (auto& t : items) out.push_back(WrapTOCItem(std::move(t)));
  return Value(std::move(out));
}

// For a head this reads the bodies; use AsPostHead when the head's columns are enough. Terms still
// waiting for fill_terms are not read here. The pointer belongs to the record and is valid only
// while the value or another owner keeps that record alive.
const models::Post* AsPost(const Value& value) {
  if (value.kind() != tmpl::Kind::kRecord) return nullptr;
  auto* rec = dynamic_cast<const ModelRecord<models::Post>*>(value.as_record());
  return rec ? &rec->Loaded().object() : nullptr;
}

// Never triggers a read: for a head, the large columns of the result are as the listing left them.
const models::Post* AsPostHead(const Value& value) {
  if (value.kind() != tmpl::Kind::kRecord) return nullptr;
  auto* rec = dynamic_cast<const ModelRecord<models::Post>*>(value.as_record());
  return rec ? &rec->object() : nullptr;
}

const models::Term* AsTerm(const Value& value) {
  if (value.kind() != tmpl::Kind::kRecord) return nullptr;
  auto* rec = dynamic_cast<const ModelRecord<models::Term>*>(value.as_record());
  return rec ? &rec->object() : nullptr;
}

// Tolerates any stored text: empty or malformed JSON, a document that is not an object, or a "toc"
// that is not an array gives an empty list.
std::vector<TOCItem> TOCFromMeta(std::string_view meta_json) {
  std::vector<TOCItem> out;
  if (meta_json.empty()) return out;
  // With exceptions turned off, a syntax error comes back as a discarded value, tested on the next
  // line.
  auto doc = nlohmann::json::parse(meta_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto it = doc.find("toc");
  if (it == doc.end() || !it->is_array()) return out;
  // A wrong or missing member keeps the TOCItem default and does not drop the entry.
  // [{"level":2,"text":"Intro"}, 5] gives one item with level 2, text "Intro" and the default id;
  // the 5 is skipped. A level written as 2.0 is not an integer and is ignored.
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    TOCItem item;
    if (auto l = e.find("level"); l != e.end() && l->is_number_integer())
      item.level = l->get<int>();
    if (auto t = e.find("text"); t != e.end() && t->is_string()) item.text = t->get<std::string>();
    if (auto i = e.find("id"); i != e.end() && i->is_string()) item.id = i->get<std::string>();
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace nabix::theme
