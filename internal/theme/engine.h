// The theme runtime (package `theme`, namespace nabix::theme): the theme
// manager, the active theme, rendering views and content templates.
//
// A theme is the folder <themes>/<name>: theme.toml (top-level name,
// version, author, description and a free [config] table), locales/<lang>.toml
// (flat tables of texts; the file name less ".toml" is the language key,
// case kept), views/ (every "*.html" below it, named by its relative path),
// assets/ (served under /themes/<name>/assets/) and .snapshots/.
//
// Activation builds a complete ActiveTheme (manifest, locales, the template
// set over views/ with reload on and the 25 functions of helpers.h as its
// globals), compiles every view, and publishes it with one atomic store;
// then it writes option `active_theme` (autoload) and publishes
// "theme.activated" {"theme": name}. A failed activation changes nothing:
// the previous theme keeps serving and `active_theme` keeps its value.
//
// Errors: "theme directory '%s' does not exist" (the joined path; also for a
// refused name: empty, ".", "..", or holding "/", "\" or NUL), "failed to
// load theme templates in '%s': %w" (the views path), "failed to activate
// initial theme '%s': %w" (NewManager), "no active theme engine loaded"
// (Render before any activation).
//
// Render adds `theme` (the [config] table; none when theme.toml has no
// [config]) and `site` (every cached option except the credential keys of
// options/keys.h) to the caller's map unless present, and writes the view's
// whole output only when the render succeeds. EvaluateContent: content
// with "{{" or "{%" is compiled alone (no extends or include) with a copy of
// the data, theme, site and the 25 functions (which replace data keys of the
// same names), and any compile or execution error logs one line and gives
// the original HTML back, except a spent render budget, which fails it.
// Every render has the engine's budget (template.h); one that spends it logs
// a line naming the view or the content. A page's renders run in its
// RenderScope (render_scope.h): its read transaction and memos, which the
// template functions find in their call context.
//
// Thread safety: activations are serialised by the manager's mutex, held
// across the option write and the event. Readers take no lock: they load
// the active theme once and use it to the end, so an old theme lives until
// its last render ends. The plugin bridge's two function values are guarded
// by its own reader-writer lock and called outside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/published.h"
#include "internal/platform/json/value_fwd.h"
#include "internal/platform/template/template.h"
#include "internal/theme/render_scope.h"

namespace nabix::theme {

// The page positions of plugin scripts: "head" or "footer".
using ScriptProvider = std::function<std::vector<std::string>(const std::string& position)>;
// Runs a hook chain over a JSON object and gives the resulting object.
using HookCaller = std::function<json::Value(const std::string& hook, const json::Value& data)>;
// Whether any handler of `hook` would run now; it never waits for a call.
using HookListens = std::function<bool(std::string_view hook)>;

// Where template functions reach plugins. The function values start empty:
// Scripts then gives an empty list and InvokeHook the map it was given.
class PluginBridge {
 public:
  void SetScriptProvider(ScriptProvider provider);
  // Without `listens`, every hook counts as listened to while a caller is
  // set.
  void SetHookCaller(HookCaller caller, HookListens listens = {});
  bool HasHookCaller() const;

  std::vector<std::string> Scripts(const std::string& position) const;
  // `data` itself, without calling, when no handler listens.
  json::Value InvokeHook(const std::string& hook, json::Value data) const;
  bool Listens(std::string_view hook) const;
  // Whether a handler listens to a hook that a public page's render runs
  // (the SEO resolver, the head and footer, the verification tags): such a
  // page may wait for a plugin's thread.
  bool PageHooksListened() const;

 private:
  mutable std::shared_mutex mu_;  // guards the three functions
  ScriptProvider scripts_;
  HookCaller call_hook_;
  HookListens listens_;
};

// theme.toml as read. `config` is null when the file decodes but has no
// [config] table.
struct ConfigWrapper {
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::shared_ptr<const tmpl::Map> config;
};

// Decodes a manifest; the error text is toml++'s.
Result<ConfigWrapper> DecodeManifest(const std::string& path);

// One row of the theme list; JSON keys id, name, version, author,
// description, active, config (null when absent), in this order.
struct ThemeInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  bool active = false;
  std::shared_ptr<const tmpl::Map> config;
};
Result<json::OrderedValue> ToJSON(const ThemeInfo& info);

using Locales = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// One activation's theme; never changed once published.
struct ActiveTheme {
  uint64_t serial = 0;  // unique per activation in the process
  std::string name;
  std::string dir;  // the themes folder joined with the name
  // The [config] table: empty when theme.toml is missing or does not decode,
  // null when it decodes without [config].
  std::shared_ptr<const tmpl::Map> config;
  Locales locales;
  std::unique_ptr<tmpl::TemplateSet> engine;
  // What `engine` reads views/ through: its stamps tell whether a view
  // changed since a render.
  std::shared_ptr<const tmpl::Loader> views;
  // The 25 functions bound to this theme, by name (content templates put
  // them into their context).
  tmpl::Map functions;

  // `theme` as views see it: the config map, or none.
  tmpl::Value ConfigValue() const;
};

// The filter library of every theme set and content template: the built-in
// filters and the system's own, built once.
std::shared_ptr<const tmpl::FilterLibrary> ThemeFilters();

// Rewrites a few tags of the other template style into Django tags, only
// when the text holds "{{ range" or "{{range": `{{ range X }}` to
// `{% for post in X %}` (a "site." prefix dropped), `{{ if X }}` to
// `{% if X %}` with every "." replaced by "post.", `{{ end }}` closing the
// innermost of them (`{% endif %}` on an empty stack), `.Format("L")` to
// `|date:"L"` and `{{ .Name` to `{{ post.Name`.
std::string NormalizeTemplateSyntax(std::string_view text);

class Manager {
 public:
  // Not copyable; one per process.
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Activates `name` ("" means "default") from `themes_dir`. `database`,
  // `store` and `bus` may be null and must outlive the manager.
  friend Result<std::unique_ptr<Manager>> NewManager(std::string themes_dir, std::string_view name,
                                                     db::DB* database, options::Store* store,
                                                     bus::EventBus* bus);

  Error ActivateTheme(std::string_view name);
  Result<std::vector<ThemeInfo>> ListThemes() const;
  std::shared_ptr<const ActiveTheme> GetActiveTheme() const { return active_.Load(); }
  const std::string& GetThemesDir() const { return themes_dir_; }

  void SetScriptProvider(ScriptProvider provider) {
    bridge_->SetScriptProvider(std::move(provider));
  }
  void SetHookCaller(HookCaller caller, HookListens listens = {}) {
    bridge_->SetHookCaller(std::move(caller), std::move(listens));
  }
  const std::shared_ptr<PluginBridge>& Bridge() const { return bridge_; }

  // Renders `view` with `data` (theme and site added unless present) in
  // the page's `scope` (render_scope.h), and appends the output to `out`
  // only on success. Without a scope, the render has one of its own,
  // holding a read transaction on the manager's database.
  Error Render(std::string& out, std::string_view view, tmpl::Map& data, RenderScope& scope) const;
  Error Render(std::string& out, std::string_view view, tmpl::Map& data) const;

  // The content `html` as a template (see the file comment), in the page's
  // `scope`; without one, in a scope of its own without a read lease. Fails
  // only when the content spends its render budget
  // (tmpl::ErrRenderBudgetSpent): then the page cannot be shown, and the
  // log line names `source` (such as "post 12").
  Result<std::string> EvaluateContent(const std::string& html, const tmpl::Map& data,
                                      std::string_view source, RenderScope& scope) const;
  Result<std::string> EvaluateContent(const std::string& html, const tmpl::Map& data,
                                      std::string_view source) const;

  // `site`: the cached options without the credential keys, built once for
  // each version of the store and shared by every render; a render holds
  // it until it ends, so a version nobody renders with any more is freed.
  tmpl::Value SiteValue() const;

 private:
  friend class RenderScope;  // its memos share link_options_
  struct BuiltSite {
    uint64_t version = 0;
    tmpl::Value site;
  };
  tmpl::Value BuildSiteValue() const;
  Manager(std::string themes_dir, db::DB* database, options::Store* store, bus::EventBus* bus);
  void AddThemeAndSite(const ActiveTheme& theme, tmpl::Map& data, RenderScope& scope) const;

  const std::string themes_dir_;
  db::DB* const db_;
  options::Store* const store_;
  bus::EventBus* const bus_;
  const std::shared_ptr<PluginBridge> bridge_;
  std::mutex mu_;  // serialises activations
  executor::Published<ActiveTheme> active_;
  // The options the render scopes' permalink memos share; guards itself.
  mutable permalink::SharedOptions link_options_;
  mutable std::mutex site_mu_;  // guards site_ and site_building_
  mutable std::condition_variable site_built_;
  mutable BuiltSite site_;
  mutable bool site_building_ = false;  // one render builds a new version, the rest wait
};

Result<std::unique_ptr<Manager>> NewManager(std::string themes_dir, std::string_view name,
                                            db::DB* database, options::Store* store,
                                            bus::EventBus* bus);

}  // namespace nabix::theme
