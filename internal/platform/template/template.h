// A template engine for Django's template language: `{{ expr|filter:arg }}`
// output, `{% tag %}` tags and `{# #}` comments, with template inheritance,
// includes, macros and auto-escaping. Tags, filters and escaping mean what
// Django's documentation says, with these differences:
//
//   - Expressions are richer: arithmetic `+ - * / % ^` (`^` is a power,
//     `7 / 2` is 3 between integers, 64-bit integers wrap), `and`/`&&`,
//     `or`/`||`, `not`/`!`, `==`, `!=`/`<>`, `in`, `not in`, list literals
//     `[1, 2]`, subscripts `x[i]` and calls `f(a, b)`: `{{ (n + 1) * 2 }}`.
//   - Extra tags: `set` (`{% set x = n * 2 %}`), `macro` (`{% macro
//     m(a, b=1) %}...{% endmacro %}`, called as `{{ m(1) }}`; `{% macro
//     m() export %}` lets other views `{% import "macros.html" m as n %}`
//     it), and `ifequal`/`ifnotequal`. `for` takes `reversed` and `sorted`;
//     `include` also takes `if_exists` (a missing view renders nothing).
//     Django's `load`, `url`, `csrf_token`, `regroup`, `resetcycle`, `debug`
//     and `querystring` are unknown tags, a compile error.
//   - `{{-`, `-}}`, `{%-` and `-%}` remove the white space beside them:
//     "a  {{- name -}}  b" renders "aWorldb".
//   - A missing variable, key or member, and none itself, print nothing
//     (Django prints "None" for none). `forloop` answers both `counter` and
//     `Counter` (likewise counter0, revcounter, revcounter0, first, last and
//     parentloop), and `block.super` also as `block.Super`.
//   - A filter takes at most one parameter and never fails: a missing or
//     ill-typed parameter gives the input back (`{{ "abc"|truncatechars:"x" }}`
//     is "abc"). An unknown filter name is a compile error.
//   - Truncating filters end in "..." (three full stops), not "…".
//   - `{% filter escape %}` escapes its body (Django refuses `escape` in the
//     filter tag): `{% filter escape %}<b>{% endfilter %}` is "&lt;b&gt;".
//   - A string literal printed on its own is not safe text: `{{ "<b>" }}` is
//     "&lt;b&gt;". As a filter's parameter it is, as in Django:
//     `{{ items|join:"<br>" }}` escapes the items, not the joiner.
//   - Dates and times use reference-moment layouts, not Django's format
//     letters: the layout spells out how one moment, Monday 2 January 2006
//     15:04:05 in zone -07:00, would print; "2006" is the year, "01" the
//     month, "02" the day, "15" the hour, "04" the minute, "05" the second,
//     "Jan" the month name, "-07:00" the offset. `{{ t|date:"2006-01-02 15:04" }}`
//     gives "2024-03-05 08:09"; "Y-m-d" prints as it stands.
//   - `stringformat` takes a whole printf-style format, percent sign
//     included: `{{ n|stringformat:"%03d" }}` (see Sprintf below).
//   - Filters of Django's that are not built in: dictsort,
//     dictsortreversed, filesizeformat, json_script, safeseq, escapeseq,
//     slugify, timesince, timeuntil, unordered_list, pprint. Built in beyond
//     Django's: `e` (escape), `removetags`, `integer`, `float`, `split`.
//   Note: this is the dialect of pongo2, Django's common Go implementation.
//
// Rendering
// ---------
// A `TemplateSet` holds the views of one folder (every "*.html" below it,
// named by its slash-separated relative path, such as "layouts/base.html"),
// the filter library its views may use, and the set's global values and
// functions:
//
//   auto filters = theme::SystemFilterLibrary();       // internal/theme/system_filters.h
//   tmpl::TemplateSet set("theme", tmpl::NewDirLoader("themes/x/views"), filters,
//                         {.reload = true});
//   set.AddGlobal("home_url", tmpl::Value(tmpl::Function("home_url", HomeURL, 0, 1)));
//   if (auto err = set.LoadAll()) ...;                 // one bad view fails it all
//   auto html = set.Render("post.html", data);         // Result<std::string>
//
// A standalone template (post content) is compiled from text and has no
// loader, so `extends`, `include` and `import` in it are compile errors:
//
//   auto tpl = tmpl::Compile(text, filters);           // Result<Template>
//   auto html = tpl->Render(data);
//
// Rendering is all-or-nothing: the whole output is produced first, and a
// failed render returns only an error. Names are resolved innermost first:
// macro arguments and `for`/`with`/`set` variables, the macros of the current
// template, the data map, the set's globals. A missing variable, key or
// member is none, silently. A call `f(...)` whose name finds a data value
// that is not callable calls the set's global function of that name when
// there is one.
//
// A render's caller may hand the functions it calls values of its own, such
// as one page's memos, in a CallContext (RenderOptions::context, value.h):
// the engine passes it to every call and never reads it.
//
// Errors name the view, the line and the column:
//   "[Error (where: parser) in layouts/base.html | Line 12 Col 5 near 'endfor'] ..."
// "where" is "lexer", "parser" or "execution"; standalone templates have no
// view name. Limits turn hostile input into errors: expression and tag
// nesting 256, include and extends depth 32, macro recursion 100, output and
// any text or list built by a template 32 MiB, and the work of one render
// (see Render budget below).
//
// Filters
// -------
// There is no process-wide filter table. Each set and each standalone
// template is given a FilterLibrary, which is read-only from then on and
// kept alive by every template compiled with it; filter names are looked up
// at compile time. FilterLibrary::Builtins() holds the engine's own filters;
// the theme package adds its own to a copy (internal/theme/system_filters.h).
//
// Thread safety: compiled templates and handed-over libraries are
// immutable. Any number of threads may render one set or one Template at
// once. TemplateSet::AddGlobal must happen before the set is first used.
// Rendering recurses through nested tags, includes and macros; at the limits
// above a render may need about 4 MiB of stack, so render on threads with
// the usual 8 MiB.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/published.h"
#include "internal/platform/template/value.h"

namespace nabix::tmpl {

// ---- Filters ----

// A filter gets the value on its left, the parameter after the colon (null
// when the template gives none) and whether auto-escaping is on where it
// runs. A function of either form makes a Filter:
//
//   Value(const Value& in, const Value* param)
//   Value(const Value& in, const Value* param, bool autoescape)
//
// The second is for filters that assemble HTML from their input and mark it
// safe (join, linenumbers): with auto-escaping on they escape the parts that
// are not safe themselves, so `{{ items|join:"<br>"|safe }}` cannot write an
// item's markup.
class Filter {
 public:
  Filter() = default;
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Filter> &&
           std::is_invocable_r_v<Value, const F&, const Value&, const Value*>)
      Filter(F f)  // NOLINT: implicit by design, as a function is
      : fn_([f = std::move(f)](const Value& in, const Value* param, bool) {
          return f(in, param);
        }) {}
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Filter> &&
           std::is_invocable_r_v<Value, const F&, const Value&, const Value*, bool>)
      Filter(F f)  // NOLINT: implicit by design, as a function is
      : fn_(std::move(f)) {}

  Value operator()(const Value& in, const Value* param, bool autoescape) const {
    return fn_(in, param, autoescape);
  }

 private:
  std::function<Value(const Value& in, const Value* param, bool autoescape)> fn_;
};

// Filters by name. A library is built, then handed to sets and templates as
// a shared const; from then on nobody changes it. Not thread-safe while it
// is being built; any number of threads may read a library nobody changes.
class FilterLibrary {
 public:
  // A library with no filters.
  FilterLibrary() = default;

  // The engine's built-in filters (the list at the top of this header).
  static FilterLibrary Builtins();

  // Adds a filter under a new name; fails when the name is taken.
  Error Add(std::string name, Filter filter);

  // Replaces the filter of an existing name (such as the built-in `date`);
  // fails when there is no such filter.
  Error Replace(std::string_view name, Filter filter);

  bool Has(std::string_view name) const;

  // The filter named `name`, or null. The pointer stays valid while the
  // library lives and nothing is added to or replaced in it.
  const Filter* Find(std::string_view name) const;

 private:
  std::map<std::string, Filter, std::less<>> filters_;
};

// ---- Loading ----

// Where a set finds its templates. Implementations must be thread-safe.
class Loader {
 public:
  virtual ~Loader() = default;

  struct File {
    std::string name;     // canonical relative name, slash-separated
    std::string content;  // the bytes
  };

  // The names of all views, sorted.
  virtual Result<std::vector<std::string>> ListViews() const = 0;

  // Finds and reads the template a template refers to as `name` (`from` is
  // the canonical name of the referring template; "" for none). The result
  // is nullopt when there is no such file; an error when the name is refused
  // or the file cannot be read.
  virtual Result<std::optional<File>> Load(std::string_view name, std::string_view from) const = 0;

  // The metadata of one folder or file below the root.
  struct Stamp {
    std::string path;
    int64_t size, mtime_ns, ctime_ns, inode, device, mode;
    bool operator==(const Stamp&) const = default;
  };

  struct StampSet {
    std::vector<Stamp> entries;
    // The loader's own token for a cheaper check than one stat per entry
    // (0: none).
    uint64_t token = 0;
  };

  // For a cheap freshness check: the metadata of every folder and file the
  // views could be read from, or nullopt when the loader cannot vouch that
  // unchanged metadata means unchanged views (the set then compares bytes).
  virtual std::optional<StampSet> Stamps() const { return std::nullopt; }
  // True when every entry of `stamps` has the same metadata now.
  virtual bool Unchanged(const StampSet& stamps) const {
    (void)stamps;
    return false;
  }
};

// A loader confined to the folder `root`. Views are the "*.html" files below
// it. A name is looked up under the root first, then, when `from` is given,
// in the folder of the referring template: "card.html" included from
// "parts/list.html" is "card.html", else "parts/card.html". Absolute
// names, names with a ".." element and files whose resolved path (symbolic
// links followed) leaves the root are refused. Its stamps are the size,
// modification and change times (nanoseconds), inode, device and mode of the
// root, every folder below it and every file in them: a file edited, added,
// removed or renamed changes one of them. A tree holding a symbolic link has
// no stamps. While the kernel's file notifications watch every entry and
// report nothing, the entries are taken as unchanged without a stat; they
// are still stat'ed at least once a second, for file systems whose changes
// raise no notification (network mounts).
std::shared_ptr<const Loader> NewDirLoader(std::filesystem::path root);

// ---- Templates ----

namespace internal {
struct Snapshot;
struct CompiledTemplate;
}  // namespace internal

// ---- Render budget ----

// Every render has a budget of steps, so that no template, however written,
// keeps a thread busy for long: three loops nested over a 3,000-item list
// stop after a second, not hours later. A step is
//
//   - one tag, text or output evaluated, one pass of a for loop (a loop
//     pays for all its passes before the first), one filter applied, one
//     macro called;
//   - 100 for a function called (a global, a data value or a record's
//     method): it runs code outside the engine, often a database read;
//   - one item of a list or entry of a map, and 32 bytes of a text (4 bytes
//     inside a list or map, whose text form quotes every item), in each value
//     a filter is given or gives back (unless it gives its input back), a
//     function gives back, an operator compares, joins or searches, an
//     ifchanged tag watches, a sorted loop sorts or a list literal holds;
//   - 32 bytes of output written (also output captured by a tag) and of a
//     template compiled by a dynamic include.
//
// A page of the default theme takes well under 100,000 steps; a list of ten
// posts of a megabyte each, read by two filters per card, under a million.
// A render that would pass its budget stops with an error for which
// errors::Is(err, ErrRenderBudgetSpent) holds; its message names the view
// (none for a standalone template), line and column where it stopped:
//   "[Error (where: execution) in post.html | Line 3 Col 9 near '{%']
//    render budget of 10000000 steps spent"
extern const Error ErrRenderBudgetSpent;  // "render budget spent"

// The budget of every render unless its options say otherwise.
inline constexpr uint64_t kRenderSteps = 10'000'000;

struct RenderOptions {
  uint64_t max_steps = kRenderSteps;
  // Handed to every function the render calls (value.h); null: an empty
  // context. Must outlive the render.
  const CallContext* context = nullptr;
};

// A compiled template: a cheap handle that keeps what it needs alive.
class Template {
 public:
  // Renders with `data` as the context, within the budget of `options`. All
  // or nothing.
  Result<std::string> Render(const Map& data, const RenderOptions& options = {}) const;

 private:
  friend class TemplateSet;
  friend Result<Template> Compile(std::string_view source,
                                  std::shared_ptr<const FilterLibrary> filters);
  Template(std::shared_ptr<const internal::Snapshot> snap, const internal::CompiledTemplate* tpl,
           std::shared_ptr<const Map> globals)
      : snap_(std::move(snap)), tpl_(tpl), globals_(std::move(globals)) {}

  std::shared_ptr<const internal::Snapshot> snap_;
  const internal::CompiledTemplate* tpl_;
  std::shared_ptr<const Map> globals_;
};

// Compiles a standalone template: no loader, and only the filters of
// `filters` (null means none at all).
Result<Template> Compile(std::string_view source, std::shared_ptr<const FilterLibrary> filters);

struct SetOptions {
  // Re-read the views before every render and recompile when any file the
  // set was compiled from changed, appeared or disappeared: observably the
  // same as recompiling on every render. With a loader that gives stamps,
  // unchanged stamps (a few stat calls) mean unchanged views and nothing is
  // read; changed stamps recompile.
  bool reload = false;
};

class TemplateSet {
 public:
  // The views of `loader`, compiled with the filters of `filters` (null
  // means none at all).
  TemplateSet(std::string name, std::shared_ptr<const Loader> loader,
              std::shared_ptr<const FilterLibrary> filters, SetOptions options = {});
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;
  ~TemplateSet();

  const std::string& name() const { return name_; }

  // Adds a global value (usually a Function) under `name`, replacing an
  // earlier one. Only before the set is first loaded or rendered; later
  // calls fail.
  Error AddGlobal(std::string name, Value value);

  // Compiles every view. The first view that does not compile fails the
  // whole load, and the set keeps what it had.
  Error LoadAll();

  // Renders the view `view` (such as "post.html") with `data`, within the
  // budget of `options`. Loads the set first when it was never loaded; with
  // reload on, recompiles changed files first. All or nothing.
  Result<std::string> Render(std::string_view view, const Map& data,
                             const RenderOptions& options = {}) const;

  // The compiled view `view`, for repeated renders.
  Result<Template> Lookup(std::string_view view) const;

  // Compiles `source` as if it were the view `view` of this set (its extends,
  // include and import resolve through the loader), and reports the first
  // compile error. Renders nothing; names of variables and functions are not
  // checked.
  Error Check(std::string_view view, std::string_view source) const;

 private:
  Result<std::shared_ptr<const internal::Snapshot>> Current() const;
  // Marks the set used: globals are fixed from then on.
  void MarkUsed() const;

  const std::string name_;
  const std::shared_ptr<const Loader> loader_;
  const std::shared_ptr<const FilterLibrary> filters_;  // never null
  const SetOptions options_;
  std::shared_ptr<const Map> globals_;  // fixed once used_ is set
  mutable std::mutex mu_;               // guards globals_ and the setting of used_
  mutable std::atomic<bool> used_{false};
  mutable executor::Published<internal::Snapshot> snap_;
};

// ---- Helpers shared with other packages ----

// HTML escaping as the engine does it: & < > " ' become &amp; &lt; &gt;
// &quot; &#39;.
std::string EscapeHTML(std::string_view s);
// The same, appended to `out`.
void AppendEscapedHTML(std::string& out, std::string_view s);

// Decodes HTML character references; anything that is not one stays as it
// is. Named references come from the HTML5 table, and the legacy names that
// may omit ";" match as the longest such name even when letters follow
// ("&ampx" gives "&x", "&notit;" gives "\u00ACit;"). Numeric references are
// decimal or hexadecimal, ";" optional ("&#65;&#x42" gives "AB"); 0x80 to
// 0x9F map as Windows-1252 ("&#128;" gives "\u20AC"), and 0, surrogates and
// values past U+10FFFF give U+FFFD.
// Note: these are the rules of Go's html.UnescapeString.
std::string UnescapeHTML(std::string_view s);

// Decodes the one character reference at s[0] == '&' by UnescapeHTML's rules,
// appending its text to `out`; returns the bytes it took, 0 when there is
// none (for scanners that decode as they go).
size_t DecodeReference(std::string_view s, std::string& out);

// Formats template values with a printf-style format: the verbs %v (the
// value's text form), %s, %d, %q (quoted), %f, %x, %X, %t (true/false) and
// %%, the flags "-+# 0", width and precision, such as
// Sprintf("%05.1f|%-4d|", {2.25, 7}) == "002.2|7   |". Misuse is written into
// the text instead of failing: a verb that does not fit its value gives
// "%!d(string=abc)", a missing value "%!s(MISSING)", a value left over
// "%!(EXTRA int=5)", a lone "%" at the end "%!(NOVERB)".
// Note: these are the rules of Go's fmt.Sprintf, of which this is a subset.
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace nabix::tmpl
