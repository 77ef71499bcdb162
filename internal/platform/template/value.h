// Values of the template language.
//
// A `Value` is one of: none, bool, int (64-bit), float (double), text (with a
// "safe" flag: safe text is written without HTML escaping), time, list, map,
// record or function. Values are immutable and cheap to copy: texts, lists,
// maps, records and functions are shared, never copied. A value may be read
// from any number of threads at once.
//
// Exposing a C++ type to templates
// --------------------------------
// Templates reach a record's members by their declared names, case-sensitive
// (`post.Title`, `post.URL`). Describe the type once with a `RecordType`,
// kept alive for the process (a function-local static), and wrap objects
// with it:
//
//   const tmpl::RecordType<Post>& PostType() {
//     static const auto* type = &(*new tmpl::RecordType<Post>("Post"))
//         .Field("Title", [](const Post& p) { return tmpl::Value(p.title); })
//         .Method("URL", [](const Post& p) { return tmpl::Value(BuildURL(p)); })
//         .JSON([](const Post& p) { return ToJSON(p); });
//     return *type;
//   }
//   data["post"] = PostType().Wrap(std::make_shared<const Post>(post));
//
// A method without required arguments is called when a template names it,
// with or without parentheses (`post.URL` and `post.URL()` are the same). A
// type that needs more control implements the `Record` interface itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::tmpl {

class Value;
class Record;
class Function;
namespace internal {
class MacroAccess;
}

using List = std::vector<Value>;
// Keys in byte order: iteration and JSON output are deterministic.
using Map = std::map<std::string, Value, std::less<>>;

enum class Kind { kNone, kBool, kInt, kFloat, kText, kTime, kList, kMap, kRecord, kFunction };

// The name of a kind, as used in messages: "none", "bool", "int", ...
std::string_view KindName(Kind kind);

class Value {
 public:
  Value() = default;  // none
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Any integer type (not char); unsigned values above INT64_MAX wrap.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
      : v_(static_cast<int64_t>(i)) {}
  template <std::floating_point T>
  Value(T f) : v_(static_cast<double>(f)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(timefmt::Time t) : v_(t) {}
  Value(List list);
  Value(Map map);
  Value(std::shared_ptr<const Record> record);
  Value(Function function);
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // A list or map nested to any depth is taken apart one level at a time,
  // so its end does not recurse once per level.
  ~Value() {
    if (owned_) EndContainer();
  }

  // Text marked safe: written as it is, without HTML escaping.
  static Value Safe(std::string s);
  // A text that shares `storage` rather than copying it (null gives ""):
  // its owner must keep the string unchanged while any value holds it.
  static Value SharedText(std::shared_ptr<const std::string> storage);
  // A map that shares `map` rather than copying it (null gives none).
  static Value SharedMap(std::shared_ptr<const Map> map);
  // This value's text marked safe; a text shares its storage.
  Value AsSafe() const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::kNone; }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_number() const { return kind() == Kind::kInt || kind() == Kind::kFloat; }
  // True only for safe text.
  bool safe() const { return safe_ && is_text(); }

  // Accessors for the kind the value holds. Calling one for another kind is a
  // programming error; the result is then a default (false, 0, "", empty).
  bool as_bool() const;
  int64_t as_int() const;
  double as_float() const;
  const std::string& as_text() const;
  // The shared storage of a text (null for other kinds): texts never change,
  // so the same storage means the same text.
  std::shared_ptr<const std::string> text_storage() const;
  const timefmt::Time& as_time() const;
  const List& as_list() const;
  const Map& as_map() const;
  const Record* as_record() const;
  std::shared_ptr<const Record> record_ptr() const;
  const Function* as_function() const;

  // The text form: "" for none, "True"/"False", decimal integers, the
  // shortest round-trip form of a float ("10", "1.5"), the text itself,
  // a time as date, time with its fraction (trailing zeros dropped), offset
  // and zone name ("2024-03-05 08:09:10.5 +0200 CEST"), and, as Django
  // shows them, "['a', 1]" and "{'k': 'v'}" for lists and maps;
  // "{TypeName}" for records and "" for functions.
  std::string ToText() const;

  // Truthiness: false for none, false, 0, 0.0, "", an empty list and an empty
  // map; true for everything else.
  bool Truthy() const;

  // The engine's integer rule: ints as they are, floats truncated toward zero
  // (saturating), bools 0 or 1, text read as a decimal integer or else as a
  // float (after trimming white space), anything else 0.
  int64_t ToInteger() const;
  // The same for floats; unreadable text and other kinds give 0.
  double ToFloat() const;
  // For filter parameters: the integer when the value is a number or a text
  // that reads as one; nullopt otherwise.
  std::optional<int64_t> IntegerParam() const;

  // Equality as templates see it: numbers by value (1 == 1.0), texts by
  // bytes, lists element by element, maps entry by entry, records and
  // functions by identity, times by instant; different kinds are unequal and
  // none equals only none. The safe flag does not count.
  friend bool operator==(const Value& a, const Value& b);

  // Ordering for `<` and friends: numbers by value, texts by bytes, times by
  // instant, bools false before true. nullopt when the two are not
  // comparable (different kinds, none, lists, ...).
  static std::optional<int> Compare(const Value& a, const Value& b);

 private:
  using TextPtr = std::shared_ptr<const std::string>;
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using RecordPtr = std::shared_ptr<const Record>;
  using FunctionPtr = std::shared_ptr<const Function>;
  std::variant<std::monostate, bool, int64_t, double, TextPtr, timefmt::Time, ListPtr, MapPtr,
               RecordPtr, FunctionPtr>
      v_;
  bool safe_ = false;
  // The list or map was made here, not shared from outside, so a last owner
  // may empty it (~Value).
  bool owned_ = false;
  void EndContainer();
};

// A key of the call context: its identity (the object's address) picks the
// slot, its name is for people. Define each key once, next to the code that
// owns the value, as an inline constexpr object:
//   inline constexpr tmpl::CallKey<RenderScope> kRenderScopeKey{"render scope"};
template <typename T>
class CallKey {
 public:
  explicit constexpr CallKey(std::string_view name) : name_(name) {}
  CallKey(const CallKey&) = delete;
  CallKey& operator=(const CallKey&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// What the caller of a render hands to the functions its templates call
// (RenderOptions::context): values under typed keys. The engine passes the
// context on to every call, in includes and macros too, and never reads it.
// The values are not owned and must outlive the render; what they may be
// used for, and on which thread, is their owner's contract. Holds a few
// values; a lookup walks them.
class CallContext {
 public:
  // Puts `value` under `key`, replacing an earlier one; null clears it.
  template <typename T>
  void Set(const CallKey<T>& key, T* value) {
    for (auto& [k, v] : slots_) {
      if (k == &key) {
        v = value;
        return;
      }
    }
    slots_.emplace_back(&key, value);
  }
  // The value under `key`, or null.
  template <typename T>
  T* Get(const CallKey<T>& key) const {
    for (const auto& [k, v] : slots_) {
      if (k == &key) return static_cast<T*>(v);
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<const void*, void*>> slots_;
};

// A callable value: a global function of a template set, a function put into
// a template's data, or a record's method. Templates call it with positional
// arguments. The body may return an error, which aborts the render.
class Function {
 public:
  static constexpr int kVariadic = -1;
  using Body = std::function<Result<Value>(std::span<const Value> args)>;
  // A body that reads the call context of the render calling it.
  using ContextBody =
      std::function<Result<Value>(const CallContext& context, std::span<const Value> args)>;

  // `min_args`..`max_args` arguments (kVariadic: any number from min_args).
  // A call with fewer or more arguments is a render error. A function whose
  // min_args is 0 is called when a template names it without parentheses.
  Function(std::string name, Body body, int min_args = 0, int max_args = kVariadic);
  Function(std::string name, ContextBody body, int min_args = 0, int max_args = kVariadic);

  const std::string& name() const { return name_; }
  int min_args() const { return min_args_; }
  int max_args() const { return max_args_; }

  // Checks the argument count, then runs the body; the first form with an
  // empty context.
  Result<Value> Call(std::span<const Value> args) const;
  Result<Value> Call(const CallContext& context, std::span<const Value> args) const;

 private:
  friend class internal::MacroAccess;
  std::string name_;
  Body body_;
  ContextBody context_body_;  // set instead of body_ for the second form
  int min_args_;
  int max_args_;
  std::shared_ptr<const void> macro_;  // set for macros defined in templates
};

// A C++ object seen by templates. Implementations must be immutable (or
// thread-safe) once wrapped in a Value, as renders share them.
class Record : public std::enable_shared_from_this<Record> {
 public:
  virtual ~Record() = default;

  // The type's name, used by the text form and in messages ("Post").
  virtual std::string_view TypeName() const = 0;

  // The field or method with exactly this name; nullopt when the type has
  // none. Methods come back as Function values bound to this record.
  virtual std::optional<Value> Member(std::string_view name) const = 0;

  // The JSON form (the `json_encode` filter), with the record's JSON keys.
  // Fails when the record cannot be encoded. The default is null.
  virtual Result<nlohmann::ordered_json> ToJSON() const;
};

// A JSON form over an untyped object: lets RecordType's records encode
// themselves without this header needing the full JSON type.
using ErasedJSONForm = std::function<Result<nlohmann::ordered_json>(const void*)>;

// A record whose JSON form is `form` applied to `object` (null form: the
// default null). Both must outlive the record.
class FormedRecord : public Record {
 public:
  FormedRecord(const ErasedJSONForm* form, const void* object) : form_(form), object_(object) {}
  Result<nlohmann::ordered_json> ToJSON() const override;

 private:
  const ErasedJSONForm* form_;
  const void* object_;
};

// A record type described by a table of member names and getters (see the
// file comment). Build it once, fill it, then only read it: Wrap and the
// values it makes may be used from any thread.
template <typename T>
class RecordType {
 public:
  using Getter = std::function<Value(const T&)>;
  using MethodBody = std::function<Result<Value>(const T&, std::span<const Value>)>;
  using JSONForm = std::function<Result<nlohmann::ordered_json>(const T&)>;

  explicit RecordType(std::string name) : name_(std::move(name)) {}

  // A field read by `get`.
  RecordType& Field(std::string name, Getter get) {
    members_.insert_or_assign(std::move(name), Entry{std::move(get), nullptr, 0, 0});
    return *this;
  }
  // A method without arguments; templates call it by name.
  RecordType& Method(std::string name, Getter get) {
    auto body = [get](const T& obj, std::span<const Value>) -> Result<Value> { return get(obj); };
    members_.insert_or_assign(std::move(name), Entry{nullptr, body, 0, 0});
    return *this;
  }
  // A method with arguments.
  RecordType& Method(std::string name, int min_args, int max_args, MethodBody body) {
    members_.insert_or_assign(std::move(name), Entry{nullptr, std::move(body), min_args, max_args});
    return *this;
  }
  RecordType& JSON(JSONForm form) {
    json_ = std::make_shared<const ErasedJSONForm>([form = std::move(form)](const void* object) {
      return form(*static_cast<const T*>(object));
    });
    return *this;
  }

  const std::string& name() const { return name_; }

  // A value holding `object`. The RecordType must outlive the value.
  Value Wrap(std::shared_ptr<const T> object) const {
    if (!object) return Value();
    return Value(
        std::shared_ptr<const Record>(std::make_shared<Instance>(this, std::move(object))));
  }
  Value Wrap(T object) const { return Wrap(std::make_shared<const T>(std::move(object))); }

 private:
  struct Entry {
    Getter get;
    MethodBody method;
    int min_args;
    int max_args;
  };

  class Instance final : public FormedRecord {
   public:
    Instance(const RecordType* type, std::shared_ptr<const T> obj)
        : FormedRecord(type->json_.get(), obj.get()), type_(type), obj_(std::move(obj)) {}
    std::string_view TypeName() const override { return type_->name_; }
    std::optional<Value> Member(std::string_view name) const override {
      auto it = type_->members_.find(name);
      if (it == type_->members_.end()) return std::nullopt;
      if (it->second.get) return it->second.get(*obj_);
      auto self = std::static_pointer_cast<const Instance>(shared_from_this());
      const MethodBody* body = &it->second.method;
      return Value(Function(
          std::string(name),
          [self, body](std::span<const Value> args) { return (*body)(*self->obj_, args); },
          it->second.min_args, it->second.max_args));
    }

   private:
    const RecordType* type_;
    std::shared_ptr<const T> obj_;
  };

  std::string name_;
  std::map<std::string, Entry, std::less<>> members_;
  // Held by pointer: a std::function member would need the full JSON type.
  std::shared_ptr<const ErasedJSONForm> json_;
};

// A JSON document as template values: objects become maps, arrays lists,
// integers ints and other numbers floats (parse with json::Numbers::kFloat64
// to read every number as a float).
Value FromJSON(const nlohmann::json& doc);
// The same for a document that keeps its keys' order (maps sort them).
Value FromJSON(const nlohmann::ordered_json& doc);

// The JSON form of a value: records by their ToJSON, times as RFC 3339 texts
// with up to nine fraction digits, maps with keys in byte order. Fails for
// functions, non-finite floats and records that fail.
Result<nlohmann::ordered_json> ToJSON(const Value& value);

}  // namespace nabix::tmpl
