/*
 * Implements the dynamic value that templates compute with: building it, reading it, converting it
 * to text, numbers and JSON, comparing it and calling functions. The `as_` accessors read only the
 * exact kind and fall back to a zero or empty result, while the `To` conversions accept several
 * kinds; most other code here switches on the kind and then uses the matching accessor. Lists,
 * maps, texts, records and functions sit behind shared pointers, which is why taking a container
 * apart has to check who else holds it. Conversions of nested values recurse through their items.
 */
#include "internal/platform/template/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl {

namespace {

// The reference-returning accessors hand these out for a value of another kind, so their result
// outlives the call and needs no null check.
const std::string kEmptyText;
const List kEmptyList;
const Map kEmptyMap;
const timefmt::Time kZeroTime;

int64_t SaturatingTrunc(double f) {
  if (std::isnan(f)) return 0;
  // The literal rounds to 2^63 as a double, the first value too large for int64_t, hence `>=`.
  // Casting an out-of-range double is undefined, so both ends are clamped first: 1e30 gives the
  // maximum, -2.9 gives -2.
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

std::optional<double> ParseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // std::from_chars takes no leading plus, so "+1.5" needs it removed. The whole text must be used
  // up: "1.5x" gives nullopt. "inf" and "nan" do parse, so callers that need a finite number must
  // test for it.
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kText:
      return "text";
    case Kind::kTime:
      return "time";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return "record";
    case Kind::kFunction:
      return "function";
  }
  return "none";
}

Value::Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
// Made mutable, and held as const, so that ~Value may empty them.
Value::Value(List list)
    : v_(ListPtr(std::make_shared<List>(std::move(list)))), owned_(true) {}
Value::Value(Map map) : v_(MapPtr(std::make_shared<Map>(std::move(map)))), owned_(true) {}

void Value::EndContainer() {
  // Values nest a few levels deep as a rule: those end the usual way, each
  // within its holder's end. Past kDeep levels the rest is taken apart in a
  // loop, so no end recurses deeper than that.
  constexpr int kDeep = 64;
  // Counts the ends now running on this thread, one inside the other. Assigning monostate below
  // may end the items, which come back here one level deeper.
  thread_local int depth = 0;
  if (depth < kDeep) {
    ++depth;
    v_ = std::monostate();
    --depth;
    return;
  }
  // The list or map that `v` alone owns, to empty; none otherwise.
  auto sole = [](Value& v) -> std::variant<std::monostate, List*, Map*> {
    // Only the List and Map constructors above set `owned_`, and they allocate non-const objects,
    // which makes the const_cast below valid. A use count of 1 means no other Value sees the
    // container being emptied.
    if (!v.owned_) return {};
    if (auto* l = std::get_if<ListPtr>(&v.v_); l && *l && l->use_count() == 1)
      return const_cast<List*>(l->get());
    if (auto* m = std::get_if<MapPtr>(&v.v_); m && *m && m->use_count() == 1)
      return const_cast<Map*>(m->get());
    return {};
  };
  // Moves out the values of `v`'s own list or map that own one in turn;
  // the rest end with it, one level deep.
  std::vector<Value> pending;
  auto take_apart = [&](Value& v) {
    auto held = sole(v);
    // Items that are plain or shared stay in place, and the clear() below ends them: for a shared
    // container that only drops one reference.
    auto keep = [&](Value& item) {
      if (!std::holds_alternative<std::monostate>(sole(item))) pending.push_back(std::move(item));
    };
    if (auto* l = std::get_if<List*>(&held)) {
      for (Value& item : **l) keep(item);
      (*l)->clear();
    } else if (auto* m = std::get_if<Map*>(&held)) {
      for (auto& entry : **m) keep(entry.second);
      (*m)->clear();
    }
  };
  take_apart(*this);
  // In a list nested 10,000 deep, each pass empties one level and queues the next, so `pending`
  // grows on the heap while the stack stays flat.
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    take_apart(next);  // `next` ends empty
  }
}

// A null pointer leaves the value none, so ToText and ToJSON can use a record without testing it
// first.
Value::Value(std::shared_ptr<const Record> record) {
  if (record) v_ = std::move(record);
}
Value::Value(Function function) : v_(std::make_shared<const Function>(std::move(function))) {}

Value Value::Safe(std::string s) {
  Value v(std::move(s));
  v.safe_ = true;
  return v;
}

Value Value::SharedText(std::shared_ptr<const std::string> storage) {
  // Null becomes an empty text here, whereas SharedMap below turns null into none.
  if (!storage) return Value(std::string());
  Value v;
  v.v_ = std::move(storage);
  return v;
}

Value Value::SharedMap(std::shared_ptr<const Map> map) {
  Value v;
  // `owned_` is not set: the map belongs to the caller and may be const, so EndContainer must not
  // empty it.
  if (map) v.v_ = std::move(map);
  return v;
}

Value Value::AsSafe() const {
  // Anything but text changes kind here: the integer 5 becomes the safe text "5", and none becomes
  // an empty safe text.
  if (!is_text()) return Safe(ToText());
  Value v = *this;
  v.safe_ = true;
  return v;
}

bool Value::as_bool() const {
  auto* p = std::get_if<bool>(&v_);
  return p ? *p : false;
}
int64_t Value::as_int() const {
  auto* p = std::get_if<int64_t>(&v_);
  return p ? *p : 0;
}
double Value::as_float() const {
  // Does not convert: an integer value gives 0 here. Use ToFloat when either number kind may
  // arrive.
  auto* p = std::get_if<double>(&v_);
  return p ? *p : 0;
}
const std::string& Value::as_text() const {
  auto* p = std::get_if<TextPtr>(&v_);
  return p ? **p : kEmptyText;
}
// Shares ownership, so the text outlives this value; as_text gives only a reference into the same
// storage.
std::shared_ptr<const std::string> Value::text_storage() const {
  auto* p = std::get_if<TextPtr>(&v_);
  return p ? *p : nullptr;
}
const timefmt::Time& Value::as_time() const {
  auto* p = std::get_if<timefmt::Time>(&v_);
  return p ? *p : kZeroTime;
}
const List& Value::as_list() const {
  auto* p = std::get_if<ListPtr>(&v_);
  return p ? **p : kEmptyList;
}
const Map& Value::as_map() const {
  auto* p = std::get_if<MapPtr>(&v_);
  return p ? **p : kEmptyMap;
}
const Record* Value::as_record() const {
  auto* p = std::get_if<RecordPtr>(&v_);
  return p ? p->get() : nullptr;
}
std::shared_ptr<const Record> Value::record_ptr() const {
  auto* p = std::get_if<RecordPtr>(&v_);
  return p ? *p : nullptr;
}
const Function* Value::as_function() const {
  auto* p = std::get_if<FunctionPtr>(&v_);
  return p ? p->get() : nullptr;
}

namespace {

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return json::FormatNumber(f);
}

// An element inside the text form of a list or map, written the way Django
// theme authors see it: texts quoted ('a'), none as None.
std::string Repr(const Value& v) {
  if (v.is_none()) return "None";
  if (!v.is_text()) return v.ToText();
  const std::string& s = v.as_text();
  // Double quotes are used only when the text has a single quote and no double one: it's becomes
  // "it's". With both present, single quotes win and the inner ones get a backslash.
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  // Going byte by byte is fine for UTF-8, since every byte of a multi-byte character is above the
  // ASCII range tested here.
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == quote) out += '\\';
        out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string Value::ToText() const {
  switch (kind()) {
    case Kind::kNone:
      return "";
    case Kind::kBool:
      return as_bool() ? "True" : "False";
    case Kind::kInt:
      return std::to_string(as_int());
    case Kind::kFloat:
      return FloatText(as_float());
    case Kind::kText:
      return as_text();
    case Kind::kTime:
      return timefmt::Format(as_time(), "2006-01-02 15:04:05.999999999 -0700 MST");
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      // Items go through Repr, not ToText, so a list of 1, the text a and none reads [1, 'a',
      // None], though none on its own prints nothing.
      for (const Value& v : as_list()) {
        if (!first) out += ", ";
        first = false;
        out += Repr(v);
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : as_map()) {
        if (!first) out += ", ";
        first = false;
        out += Repr(Value(k));
        out += ": ";
        out += Repr(v);
      }
      return out + "}";
    }
    case Kind::kRecord:
      // Doubled braces are literal ones in fmt, so a type named Post prints as {Post}.
      return fmt::format("{{{}}}", as_record()->TypeName());
    case Kind::kFunction:
      return "";
  }
  return "";
}

bool Value::Truthy() const {
  switch (kind()) {
    case Kind::kNone:
      return false;
    case Kind::kBool:
      return as_bool();
    case Kind::kInt:
      return as_int() != 0;
    case Kind::kFloat:
      // NaN differs from 0, so it counts as true.
      return as_float() != 0;
    case Kind::kText:
      return !as_text().empty();
    case Kind::kList:
      return !as_list().empty();
    case Kind::kMap:
      return !as_map().empty();
    // Times, records and functions are true whatever they hold, a zero time included.
    default:
      return true;
  }
}

int64_t Value::ToInteger() const {
  switch (kind()) {
    case Kind::kInt:
      return as_int();
    case Kind::kFloat:
      return SaturatingTrunc(as_float());
    case Kind::kBool:
      return as_bool() ? 1 : 0;
    case Kind::kText: {
      std::string t = text::TrimSpace(as_text());
      // The integer parse comes first because a double cannot hold every 64-bit integer exactly.
      // The float parse then covers texts such as "3.9", which gives 3, and "1e3", which gives
      // 1000.
      if (auto i = text::Atoi(t)) return *i;
      if (auto f = ParseFloatText(t)) return SaturatingTrunc(*f);
      return 0;
    }
    default:
      return 0;
  }
}

double Value::ToFloat() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(as_int());
    case Kind::kFloat:
      return as_float();
    case Kind::kBool:
      return as_bool() ? 1 : 0;
    case Kind::kText:
      return ParseFloatText(text::TrimSpace(as_text())).value_or(0);
    default:
      return 0;
  }
}

// Unlike ToInteger, this keeps "no usable number" apart from 0: "abc", none, booleans, NaN and
// infinities give nullopt, so a filter can tell a bad parameter from a real zero.
std::optional<int64_t> Value::IntegerParam() const {
  switch (kind()) {
    case Kind::kInt:
      return as_int();
    case Kind::kFloat:
      if (!std::isfinite(as_float())) return std::nullopt;
      return SaturatingTrunc(as_float());
    case Kind::kText: {
      std::string t = text::TrimSpace(as_text());
      if (auto i = text::Atoi(t)) return *i;
      if (auto f = ParseFloatText(t); f && std::isfinite(*f)) return SaturatingTrunc(*f);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Two integers are compared as such, since doubles would make 9007199254740993 equal
    // 9007199254740992. Mixed kinds meet as doubles, so 1 equals 1.0.
    if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return a.as_int() == b.as_int();
    return a.ToFloat() == b.ToFloat();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNone:
      return true;
    case Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Kind::kText:
      return a.as_text() == b.as_text();
    case Kind::kTime:
      return a.as_time() == b.as_time();
    case Kind::kList:
      return a.as_list() == b.as_list();
    case Kind::kMap:
      return a.as_map() == b.as_map();
    case Kind::kRecord:
      // Records and functions are equal only when they are the same object. Two values each built
      // from a copy of one Function therefore differ.
      return a.as_record() == b.as_record();
    case Kind::kFunction:
      return a.as_function() == b.as_function();
    default:
      return false;
  }
}

// Gives -1, 0 or 1, or nullopt when the two have no order: different kinds (numbers aside), or
// lists, maps, records, functions and none.
std::optional<int> Value::Compare(const Value& a, const Value& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.is_number() && b.is_number()) {
    if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return sign(a.as_int(), b.as_int());
    double x = a.ToFloat(), y = b.ToFloat();
    // Without this test NaN would look equal to everything, as `sign` finds neither side smaller.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return sign(x, y);
  }
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case Kind::kBool:
      return sign(a.as_bool(), b.as_bool());
    case Kind::kText: {
      // Orders by bytes, not by language rules, so "Z" comes before "a".
      int c = a.as_text().compare(b.as_text());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kTime:
      return sign(a.as_time(), b.as_time());
    default:
      return std::nullopt;
  }
}

Function::Function(std::string name, Body body, int min_args, int max_args)
    : name_(std::move(name)), body_(std::move(body)), min_args_(min_args), max_args_(max_args) {}

Function::Function(std::string name, ContextBody body, int min_args, int max_args)
    : name_(std::move(name)),
      context_body_(std::move(body)),
      min_args_(min_args),
      max_args_(max_args) {}

Result<Value> Function::Call(std::span<const Value> args) const {
  static const CallContext kEmpty;
  return Call(kEmpty, args);
}

Result<Value> Function::Call(const CallContext& context, std::span<const Value> args) const {
  int n = static_cast<int>(args.size());
  // The count is checked before either body runs, so a body may index its arguments up to the
  // declared minimum without testing.
  if (n < min_args_) {
    return errors::Errorf("function input argument count ({}) of '{}' is below its minimum of {}",
                          n, name_, min_args_);
  }
  if (max_args_ != kVariadic && n > max_args_) {
    return errors::Errorf("function input argument count ({}) of '{}' is above its maximum of {}",
                          n, name_, max_args_);
  }
  if (context_body_) return context_body_(context, args);
  // A function built with an empty body gives none; calling an empty std::function would throw.
  if (!body_) return Value();
  return body_(args);
}

// The default for records without a JSON form is a null document, not an error.
Result<nlohmann::ordered_json> Record::ToJSON() const { return nlohmann::ordered_json(); }

Result<nlohmann::ordered_json> FormedRecord::ToJSON() const {
  if (form_ == nullptr) return Record::ToJSON();
  return (*form_)(object_);
}

namespace {

template <typename JSON>
Value ValueOfJSON(const JSON& doc) {
  switch (doc.type()) {
    case JSON::value_t::boolean:
      return Value(doc.template get<bool>());
    case JSON::value_t::number_integer:
      return Value(doc.template get<int64_t>());
    case JSON::value_t::number_unsigned: {
      uint64_t u = doc.template get<uint64_t>();
      // Integers here are signed 64-bit, so a larger unsigned number becomes a float and may lose
      // low digits: 18446744073709551615 turns into about 1.8446744073709552e19.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(static_cast<double>(u));
      }
      return Value(static_cast<int64_t>(u));
    }
    case JSON::value_t::number_float:
      return Value(doc.template get<double>());
    case JSON::value_t::string:
      return Value(doc.template get_ref<const std::string&>());
    case JSON::value_t::array: {
      List list;
      list.reserve(doc.size());
      for (const auto& item : doc) list.push_back(ValueOfJSON(item));
      return Value(std::move(list));
    }
    case JSON::value_t::object: {
      Map map;
      for (const auto& [k, v] : doc.items()) map.emplace(k, ValueOfJSON(v));
      return Value(std::move(map));
    }
    // JSON null lands here and becomes none.
    default:
      return Value();
  }
}

}  // namespace

Value FromJSON(const nlohmann::json& doc) { return ValueOfJSON(doc); }
Value FromJSON(const nlohmann::ordered_json& doc) { return ValueOfJSON(doc); }

// Builds the document depth first, and the first item that fails fails the whole conversion, so no
// partly filled list or map is returned.
Result<nlohmann::ordered_json> ToJSON(const Value& value) {
  using OJ = nlohmann::ordered_json;
  switch (value.kind()) {
    case Kind::kNone:
      return OJ();
    case Kind::kBool:
      return OJ(value.as_bool());
    case Kind::kInt:
      return OJ(value.as_int());
    case Kind::kFloat:
      // JSON has no NaN or infinity, and nlohmann would silently write null for them, so they are
      // reported as an error.
      if (!std::isfinite(value.as_float())) {
        return errors::New("json: unsupported value: " + value.ToText());
      }
      return OJ(value.as_float());
    case Kind::kText:
      return OJ(value.as_text());
    case Kind::kTime:
      return OJ(timefmt::FormatRFC3339Nano(value.as_time()));
    case Kind::kList: {
      OJ out = OJ::array();
      for (const Value& v : value.as_list()) {
        auto item = ToJSON(v);
        if (!item.ok()) return item.error();
        out.push_back(std::move(*item));
      }
      return out;
    }
    case Kind::kMap: {
      OJ out = OJ::object();
      for (const auto& [k, v] : value.as_map()) {
        auto item = ToJSON(v);
        if (!item.ok()) return item.error();
        // An ordered_json object keeps insertion order, so the keys come out in the order the map
        // is walked.
        out[k] = std::move(*item);
      }
      return out;
    }
    case Kind::kRecord:
      return value.as_record()->ToJSON();
    case Kind::kFunction:
      return errors::New("json: unsupported type: func");
  }
  return OJ();
}

}  // namespace nabix::tmpl
