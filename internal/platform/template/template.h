// A Django-syntax template engine (the dialect of pongo2, Django's common Go
// implementation): `{{ expr|filter:arg }}` output, `{% tag %}` tags and
// `{# #}` comments, with template inheritance, includes, macros and
// auto-escaping.
//
// Rendering
// ---------
// A `TemplateSet` holds the views of one folder (every "*.html" below it,
// named by its slash-separated relative path, such as "layouts/base.html")
// and the set's global values and functions:
//
//   tmpl::TemplateSet set("theme", tmpl::NewDirLoader("themes/x/views"), {.reload = true});
//   set.AddGlobal("home_url", tmpl::Value(tmpl::Function("home_url", HomeURL, 0, 1)));
//   if (auto err = set.LoadAll()) ...;                 // one bad view fails it all
//   auto html = set.Render("post.html", data);         // Result<std::string>
//
// A standalone template (post content) is compiled from text and has no
// loader, so `extends`, `include` and `import` in it are compile errors:
//
//   auto tpl = tmpl::Compile(text);                    // Result<Template>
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
// Errors name the view, the line and the column:
//   "[Error (where: parser) in layouts/base.html | Line 12 Col 5 near 'endfor'] ..."
// "where" is "lexer", "parser" or "execution"; standalone templates have no
// view name. Limits turn hostile input into errors: expression and tag
// nesting 256, include and extends depth 32, macro recursion 100, output and
// any text or list built by a template 32 MiB.
//
// Filters
// -------
// One global filter table serves every set and every standalone template. It
// holds the built-in filters; start-up registers or replaces filters, then
// the table is frozen (explicitly, or by the first compile) and is read
// without locks from then on. A filter never fails: a missing or ill-typed
// parameter gives the input back. Filter names are checked at compile time.
//
// Dates use Go's reference-moment layouts ("2006-01-02 15:04"), not Django's
// format letters: "Y-m-d" prints as it stands.
//
// Thread safety: compiled templates are immutable. Any number of threads may
// render one set or one Template at once. TemplateSet::AddGlobal must happen
// before the set is first used. Rendering recurses through nested tags,
// includes and macros; at the limits above a render may need about 4 MiB of
// stack, so render on threads with the usual 8 MiB.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/template/value.h"

namespace nabix::tmpl {

// ---- Filters ----

// A filter gets the value on its left and, when the template gives one, the
// parameter after the colon (null otherwise).
using Filter = std::function<Value(const Value& in, const Value* param)>;

// Adds a filter under a new name. Fails when the name is taken or the table
// is frozen.
Error RegisterFilter(std::string name, Filter filter);

// Replaces the filter of an existing name (such as the built-in `date`).
// Fails when there is no such filter or the table is frozen.
Error ReplaceFilter(std::string_view name, Filter filter);

// Freezes the filter table; later registrations fail. Idempotent. The first
// compile of any template freezes it too.
void FreezeFilters();

bool FilterExists(std::string_view name);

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
};

// A loader confined to the folder `root`. Views are the "*.html" files below
// it. A name is looked up under the root first, then, when `from` is given,
// beside the referring template (as pongo2 themes may expect). Absolute
// names, names with a ".." element and files whose resolved path (symbolic
// links followed) leaves the root are refused.
std::shared_ptr<const Loader> NewDirLoader(std::filesystem::path root);

// ---- Templates ----

namespace internal {
struct Snapshot;
struct CompiledTemplate;
}  // namespace internal

// A compiled template: a cheap handle that keeps what it needs alive.
class Template {
 public:
  // Renders with `data` as the context. All or nothing.
  Result<std::string> Render(const Map& data) const;

 private:
  friend class TemplateSet;
  friend Result<Template> Compile(std::string_view source);
  Template(std::shared_ptr<const internal::Snapshot> snap, const internal::CompiledTemplate* tpl,
           std::shared_ptr<const Map> globals)
      : snap_(std::move(snap)), tpl_(tpl), globals_(std::move(globals)) {}

  std::shared_ptr<const internal::Snapshot> snap_;
  const internal::CompiledTemplate* tpl_;
  std::shared_ptr<const Map> globals_;
};

// Compiles a standalone template (no loader; only the global filters).
Result<Template> Compile(std::string_view source);

struct SetOptions {
  // Re-read the views before every render and recompile when any file the
  // set was compiled from changed, appeared or disappeared: observably the
  // same as recompiling on every render.
  bool reload = false;
};

class TemplateSet {
 public:
  TemplateSet(std::string name, std::shared_ptr<const Loader> loader, SetOptions options = {});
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

  // Renders the view `view` (such as "post.html") with `data`. Loads the set
  // first when it was never loaded; with reload on, recompiles changed files
  // first. All or nothing.
  Result<std::string> Render(std::string_view view, const Map& data) const;

  // The compiled view `view`, for repeated renders.
  Result<Template> Lookup(std::string_view view) const;

  // Compiles `source` as if it were the view `view` of this set (its extends,
  // include and import resolve through the loader), and reports the first
  // compile error. Renders nothing; names of variables and functions are not
  // checked.
  Error Check(std::string_view view, std::string_view source) const;

 private:
  Result<std::shared_ptr<const internal::Snapshot>> Current() const;

  const std::string name_;
  const std::shared_ptr<const Loader> loader_;
  const SetOptions options_;
  std::shared_ptr<const Map> globals_;  // fixed once the set is first used
  mutable std::mutex mu_;               // guards snap_ and used_
  mutable std::shared_ptr<const internal::Snapshot> snap_;
  mutable bool used_ = false;
};

// ---- Helpers shared with other packages ----

// HTML escaping as the engine does it: & < > " ' become &amp; &lt; &gt;
// &quot; &#39;.
std::string EscapeHTML(std::string_view s);

// A subset of Go's fmt.Sprintf over template values: the verbs %v %s %d %q %f
// %x %X %t %%, flags "-+# 0", width and precision; misuse is written as Go
// writes it ("%!d(string=abc)", "%!s(MISSING)", "%!(EXTRA int=5)",
// "%!(NOVERB)").
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace nabix::tmpl
