/*
 * Loads a theme folder into an ActiveTheme and renders views and stored content with it.
 * ActivateTheme reads the manifest and locales, creates the view loader before the template set
 * that reads through it, registers the template functions, compiles the views and then swaps the
 * result into active_. Render and EvaluateContent take one pointer to that theme, add theme and
 * site to the template's data, and hand the page's RenderScope to the template functions through
 * the call context. SiteValue caches the options table by store version, and PluginBridge carries
 * calls from template functions to plugins.
 */
#include "internal/theme/engine.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "internal/bus/events.h"
#include "internal/options/keys.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/theme/helpers.h"
#include "internal/theme/system_filters.h"

namespace nabix::theme {

namespace fs = std::filesystem;
using tmpl::Value;

// ---- Plugin bridge ----

void PluginBridge::SetScriptProvider(ScriptProvider provider) {
  std::unique_lock lock(mu_);
  scripts_ = std::move(provider);
}

void PluginBridge::SetHookCaller(HookCaller caller, HookListens listens) {
  std::unique_lock lock(mu_);
  call_hook_ = std::move(caller);
  listens_ = std::move(listens);
}

bool PluginBridge::HasHookCaller() const {
  std::shared_lock lock(mu_);
  return static_cast<bool>(call_hook_);
}

// The provider is copied under the lock and called after it is released. A provider that runs long
// then does not hold up the setters, and one that calls a setter itself does not deadlock on mu_.
std::vector<std::string> PluginBridge::Scripts(const std::string& position) const {
  ScriptProvider provider;
  {
    std::shared_lock lock(mu_);
    provider = scripts_;
  }
  if (!provider) return {};
  return provider(position);
}

bool PluginBridge::Listens(std::string_view hook) const {
  HookListens listens;
  {
    std::shared_lock lock(mu_);
    if (!call_hook_) return false;
    listens = listens_;
  }
  return !listens || listens(hook);
}

bool PluginBridge::PageHooksListened() const {
  HookListens listens;
  {
    std::shared_lock lock(mu_);
    if (!call_hook_) return false;
    if (!listens_) return true;
    listens = listens_;
  }
  // Where a page runs them: front/seo.cpp and helpers.cpp.
  for (std::string_view hook :
       {"seo.meta_resolve", "theme.head_render", "theme.footer_render", "seo.verification_meta"}) {
    if (listens(hook)) return true;
  }
  return false;
}

// `data` is taken by value so that it can be handed back unchanged when no caller is set or the
// predicate says no. With a caller but no predicate, the hook is run.
json::Value PluginBridge::InvokeHook(const std::string& hook, json::Value data) const {
  HookCaller caller;
  HookListens listens;
  {
    std::shared_lock lock(mu_);
    caller = call_hook_;
    listens = listens_;
  }
  if (!caller || (listens && !listens(hook))) return data;
  return caller(hook, data);
}

// ---- Manifest and locales ----

namespace {

Value FromTOML(const toml::node& node);

Value TOMLTable(const toml::table& table) {
  tmpl::Map out;
  for (const auto& [key, node] : table)
    out.insert_or_assign(std::string(key.str()), FromTOML(node));
  return Value(std::move(out));
}

Value FromTOML(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return Value(std::string(*node.as_string()));
    case toml::node_type::integer:
      return Value(static_cast<int64_t>(*node.as_integer()));
    case toml::node_type::floating_point:
      return Value(static_cast<double>(*node.as_floating_point()));
    case toml::node_type::boolean:
      return Value(static_cast<bool>(*node.as_boolean()));
    case toml::node_type::array: {
      tmpl::List out;
      for (const auto& e : *node.as_array()) out.push_back(FromTOML(e));
      return Value(std::move(out));
    }
    case toml::node_type::table:
      return TOMLTable(*node.as_table());
    case toml::node_type::date: {
      const toml::date& d = node.as_date()->get();
      return Value(timefmt::Date(d.year, d.month, d.day, 0, 0, 0, 0, nullptr));
    }
    case toml::node_type::time: {
      const toml::time& t = node.as_time()->get();
      return Value(timefmt::Date(0, 1, 1, t.hour, t.minute, t.second,
                                 static_cast<int>(t.nanosecond), nullptr));
    }
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      const timefmt::Zone* zone = nullptr;
      // toml++ gives the offset in minutes and FixedZone is passed seconds: +02:00 is 120 minutes,
      // so 7200. A date-time without an offset keeps the null zone.
      if (dt.offset) zone = timefmt::FixedZone("", dt.offset->minutes * 60);
      return Value(timefmt::Date(dt.date.year, dt.date.month, dt.date.day, dt.time.hour,
                                 dt.time.minute, dt.time.second,
                                 static_cast<int>(dt.time.nanosecond), zone));
    }
    default:
      return Value();
  }
}

Result<toml::table> ParseTOML(const std::string& path) {
  try {
    return toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    return errors::New(std::string(e.description()));
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
}

std::string TextKey(const toml::table& t, std::string_view key) {
  if (auto v = t[key].value<std::string>()) return *v;
  return "";
}

// A flat table of texts, or nullopt.
std::optional<std::map<std::string, std::string, std::less<>>> ReadLocale(const std::string& path) {
  auto parsed = ParseTOML(path);
  if (!parsed.ok()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [key, node] : *parsed) {
    // One value that is not a string refuses the whole file, so a nested table in fr.toml leaves
    // the theme without that language rather than with half of its texts.
    if (!node.is_string()) return std::nullopt;
    out.emplace(std::string(key.str()), std::string(*node.as_string()));
  }
  return out;
}

// Best effort: a missing locales folder gives an empty map, and files that do not parse are left
// out without an error, so a broken locale does not stop an activation.
Locales ReadLocales(const fs::path& folder) {
  Locales out;
  std::error_code ec;
  fs::directory_iterator it(folder / "locales", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code dec;
    if (entry.is_directory(dec)) continue;
    std::string file = entry.path().filename().string();
    // The size test refuses a file named just ".toml", whose language key would be empty;
    // "fr.toml" has 7 characters and gives the key "fr".
    if (file.size() <= 5 || !file.ends_with(".toml")) continue;
    if (auto locale = ReadLocale(entry.path().string())) {
      out.emplace(file.substr(0, file.size() - 5), std::move(*locale));
    }
  }
  return out;
}

// The name becomes one path segment under the themes folder, so separators and the two dot names
// are refused. The explicit length 3 keeps the NUL in the character set; without it the set would
// end before it.
bool ValidThemeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / std::string(name)).string();
}

}  // namespace

// A file that parses is accepted whatever it lacks: missing fields come out empty, and a `config`
// that is absent or not a table leaves the pointer null. ActivateTheme and ListThemes pass that
// null on.
Result<ConfigWrapper> DecodeManifest(const std::string& path) {
  auto parsed = ParseTOML(path);
  if (!parsed.ok()) return parsed.error();
  ConfigWrapper out;
  out.name = TextKey(*parsed, "name");
  out.version = TextKey(*parsed, "version");
  out.author = TextKey(*parsed, "author");
  out.description = TextKey(*parsed, "description");
  if (const toml::table* config = (*parsed)["config"].as_table()) {
    Value v = TOMLTable(*config);
    out.config = std::make_shared<const tmpl::Map>(v.as_map());
  }
  return out;
}

Result<json::OrderedValue> ToJSON(const ThemeInfo& info) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["version"] = info.version;
  out["author"] = info.author;
  out["description"] = info.description;
  out["active"] = info.active;
  if (info.config) {
    auto config = tmpl::ToJSON(Value(*info.config));
    if (!config.ok()) return config.error();
    out["config"] = std::move(*config);
  } else {
    out["config"] = nullptr;
  }
  return out;
}

Value ActiveTheme::ConfigValue() const { return Value::SharedMap(config); }

std::shared_ptr<const tmpl::FilterLibrary> ThemeFilters() {
  static const std::shared_ptr<const tmpl::FilterLibrary> kFilters = SystemFilterLibrary();
  return kFilters;
}

// ---- Syntax rewrite ----

std::string NormalizeTemplateSyntax(std::string_view text) {
  // Text without a range tag is returned as it is, so `{{ if .X }}` or `{{ .X }}` alone is not
  // rewritten. The rewritten loop is what makes `post` a name.
  if (text.find("{{ range") == std::string_view::npos &&
      text.find("{{range") == std::string_view::npos) {
    return std::string(text);
  }
  static const RE2 kBlock(R"(\{\{\s*(range|if|end)\b([^}]*)\}\})");
  static const RE2 kFormat(R"re(\.Format\("([^"]+)"\))re");
  static const RE2 kField(R"(\{\{\s*\.(\w+))");
  std::string out;
  std::vector<std::string> stack;
  const re2::StringPiece input(text.data(), text.size());
  const char* last = text.data();
  re2::StringPiece groups[3];
  size_t pos = 0;
  // Copies the text between tags as it is and translates one tag per turn. `{{ range site.posts
  // }}{{ if .Cover }}x{{ end }}{{ end }}` becomes `{% for post in posts %}{% if post.Cover %}x{%
  // endif %}{% endfor %}`: the first `end` pops "if", the second "for".
  while (pos <= text.size() && kBlock.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    out.append(last, groups[0].data() - last);
    std::string word(groups[1].data(), groups[1].size());
    std::string a = text::TrimSpace(std::string_view(groups[2].data(), groups[2].size()));
    if (word == "range") {
      stack.push_back("for");
      if (a.starts_with("site.")) a.erase(0, 5);
      out += "{% for post in " + a + " %}";
    } else if (word == "if") {
      stack.push_back("if");
      std::string replaced;
      for (char c : a) {
        if (c == '.') {
          replaced += "post.";
        } else {
          replaced += c;
        }
      }
      out += "{% if " + replaced + " %}";
    } else {
      std::string top;
      if (!stack.empty()) {
        top = stack.back();
        stack.pop_back();
      }
      out += top == "for" ? "{% endfor %}" : "{% endif %}";
    }
    last = groups[0].data() + groups[0].size();
    pos = static_cast<size_t>(last - text.data());
    if (groups[0].empty()) ++pos;
  }
  out.append(last, text.data() + text.size() - last);
  // Two passes over the rebuilt text finish the value tags: `{{ .Date.Format("x") }}` becomes `{{
  // .Date|date:"x" }}` and then `{{ post.Date|date:"x" }}`.
  RE2::GlobalReplace(&out, kFormat, "|date:\"\\1\"");
  RE2::GlobalReplace(&out, kField, "{{ post.\\1");
  return out;
}

// ---- Manager ----

Manager::Manager(std::string themes_dir, db::DB* database, options::Store* store,
                 bus::EventBus* bus)
    : themes_dir_(std::move(themes_dir)),
      db_(database),
      store_(store),
      bus_(bus),
      bridge_(std::make_shared<PluginBridge>()) {}

// The caller gets a manager only with a theme active: if the first activation fails, the manager
// is destroyed and the error names the theme that was tried.
Result<std::unique_ptr<Manager>> NewManager(std::string themes_dir, std::string_view name,
                                            db::DB* database, options::Store* store,
                                            bus::EventBus* bus) {
  // The constructor is private and this function is its friend, so make_unique cannot be used
  // here.
  std::unique_ptr<Manager> mgr(new Manager(std::move(themes_dir), database, store, bus));
  std::string chosen = name.empty() ? "default" : std::string(name);
  if (Error err = mgr->ActivateTheme(chosen)) {
    return errors::Wrap("failed to activate initial theme '" + chosen + "': %w", err);
  }
  return mgr;
}

Error Manager::ActivateTheme(std::string_view name) {
  std::lock_guard lock(mu_);
  const std::string dir = JoinPath(themes_dir_, name);
  std::error_code ec;
  // The name is tested first, so a refused name is not looked up on disk. `dir` is already joined
  // at this point, but then serves only the error text.
  if (!ValidThemeName(name) || !fs::is_directory(dir, ec)) {
    return errors::New(errors::Kind::kNotFound, "theme directory '" + dir + "' does not exist");
  }
  // mu_ belongs to one manager while the counter belongs to the process, hence the atomic. The
  // first activation gets 1, so the default 0 marks a theme that did not come from here.
  static std::atomic<uint64_t> serials{0};
  auto theme = std::make_shared<ActiveTheme>();
  theme->serial = ++serials;
  theme->name = std::string(name);
  theme->dir = dir;
  auto manifest = DecodeManifest(JoinPath(dir, "theme.toml"));
  if (!manifest.ok()) {
    log::Printf("[Theme] Warning: theme.toml decode error in {}: {}\n", name, manifest.error());
    theme->config = std::make_shared<const tmpl::Map>();
  } else {
    theme->config = manifest->config;
  }
  theme->locales = ReadLocales(dir);
  const std::string views = JoinPath(dir, "views");
  theme->views = tmpl::NewDirLoader(views);
  theme->engine = std::make_unique<tmpl::TemplateSet>(
      std::string(name), theme->views, ThemeFilters(), tmpl::SetOptions{.reload = true});
  // The functions hold a raw pointer to the theme that owns the set they
  // are registered on: a shared pointer would keep every theme alive.
  RegisterHelpers(
      [&](std::string fn_name, tmpl::Function fn) {
        theme->functions.insert_or_assign(fn_name, Value(fn));
        (void)theme->engine->AddGlobal(std::move(fn_name), Value(std::move(fn)));
      },
      theme.get(), db_ ? &db_->ReadDB() : nullptr, store_, bridge_);
  // Up to here active_ has not been touched; an error return just drops the new theme, and its
  // serial is not used again.
  if (Error err = theme->engine->LoadAll()) {
    return errors::Wrap("failed to load theme templates in '" + views + "': %w", err);
  }
  active_.Store(std::shared_ptr<const ActiveTheme>(std::move(theme)));
  // The option is written after the swap and its result is ignored, so a store that refuses the
  // write leaves the new theme active for this process.
  if (store_ != nullptr) (void)store_->Set("active_theme", std::string(name), true);
  if (bus_ != nullptr) bus_->Publish(bus::kThemeActivated, bus::ThemeActivatedEvent(name));
  log::Printf("[Theme] Activated theme '{}' successfully.\n", name);
  return {};
}

Result<std::vector<ThemeInfo>> Manager::ListThemes() const {
  std::error_code ec;
  fs::directory_iterator it(themes_dir_, ec);
  if (ec) return errors::New("open " + themes_dir_ + ": " + ec.message());
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code dec;
    if (entry.is_directory(dec)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Read once before the loop, so at most one row is marked active even if an activation lands
  // meanwhile.
  auto active = GetActiveTheme();
  std::vector<ThemeInfo> out;
  for (const std::string& n : names) {
    ThemeInfo info{.id = n};
    if (auto manifest = DecodeManifest(JoinPath(JoinPath(themes_dir_, n), "theme.toml"));
        manifest.ok()) {
      info.name = manifest->name;
      info.version = manifest->version;
      info.author = manifest->author;
      info.description = manifest->description;
      info.config = manifest->config;
    }
    if (info.name.empty()) info.name = n;
    info.active = active && active->name == n;
    out.push_back(std::move(info));
  }
  return out;
}

// Decoding every option on each render would weigh more than most views, and
// a copy per thread would hold one whole table for each: one is built per
// store version, by one render at a time, and shared.
Value Manager::SiteValue() const {
  if (store_ == nullptr) return Value();
  std::unique_lock lock(site_mu_);
  // With version 4 cached and the store at 5, the first render sets site_building_ and builds;
  // others that want 5 sleep here. The predicate asks the store for its version again on each
  // wake-up, since it may have grown meanwhile.
  site_built_.wait(lock, [this] { return !site_building_ || site_.version == store_->Version(); });
  // Taken before the options are read: a change during the build can put newer options under the
  // older number, and the next call then sees a higher store version and builds again.
  const uint64_t version = store_->Version();
  if (site_.version == version) return site_.site;
  site_building_ = true;
  // Runs on a normal return and also when BuildSiteValue throws. In the second case the lock is
  // not held, so it is taken again first; without this reset the waiting renders would sleep on.
  // It is declared after `lock`, so it is destroyed before it.
  struct Done {
    const Manager& m;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      m.site_building_ = false;
      m.site_built_.notify_all();
    }
  } done{*this, lock};
  lock.unlock();  // renders of the current version go on meanwhile
  Value built = BuildSiteValue();
  lock.lock();
  if (site_.version < version) site_ = {version, built};  // a store's versions only grow
  return built;
}

Value Manager::BuildSiteValue() const {
  nlohmann::json all = store_->GetAll();
  // The credentials are erased from this local copy before the conversion, since a view can print
  // what `site` holds.
  for (std::string_view key : options::kCredentialKeys) all.erase(std::string(key));
  return tmpl::FromJSON(all);
}

void Manager::AddThemeAndSite(const ActiveTheme& theme, tmpl::Map& data, RenderScope& scope) const {
  if (!data.contains("theme")) data.emplace("theme", scope.ThemeValue(theme));
  if (store_ != nullptr && !data.contains("site")) data.emplace("site", scope.SiteValue(*this));
}

Error Manager::Render(std::string& out, std::string_view view, tmpl::Map& data) const {
  // The view's many small reads share one read transaction.
  RenderScope scope(this, db_ != nullptr ? &db_->ReadDB() : nullptr);
  return Render(out, view, data, scope);
}

// The shared pointer from GetActiveTheme is kept for the whole call, so an activation in between
// does not take the engine away. `data` is the caller's own map and keeps the added theme and site
// afterwards.
Error Manager::Render(std::string& out, std::string_view view, tmpl::Map& data,
                      RenderScope& scope) const {
  auto theme = GetActiveTheme();
  if (!theme || !theme->engine) return errors::New("no active theme engine loaded");
  AddThemeAndSite(*theme, data, scope);
  tmpl::CallContext call;
  call.Set(kRenderScopeKey, &scope);
  auto html = theme->engine->Render(view, data, {.context = &call});
  if (!html.ok()) {
    if (errors::Is(html.error(), tmpl::ErrRenderBudgetSpent)) {
      log::Printf("[Theme] Render of view {} stopped: {}\n", view, html.error());
    }
    return html.error();
  }
  if (out.empty()) {
    out = std::move(*html);
  } else {
    out += *html;
  }
  return {};
}

Result<std::string> Manager::EvaluateContent(const std::string& html, const tmpl::Map& data,
                                             std::string_view source) const {
  RenderScope scope(this, nullptr);
  return EvaluateContent(html, data, source, scope);
}

Result<std::string> Manager::EvaluateContent(const std::string& html, const tmpl::Map& data,
                                             std::string_view source, RenderScope& scope) const {
  if (html.find("{%") == std::string::npos && html.find("{{") == std::string::npos) return html;
  auto theme = GetActiveTheme();
  if (!theme) return html;
  std::string text = NormalizeTemplateSyntax(html);
  // A copy, because `data` is const here and the theme, site and functions are added for this one
  // evaluation.
  tmpl::Map context = data;
  AddThemeAndSite(*theme, context, scope);
  for (const auto& [name, fn] : theme->functions) context.insert_or_assign(name, fn);
  auto tpl = tmpl::Compile(text, ThemeFilters());
  if (!tpl.ok()) {
    log::Printf("[Theme] EvaluateContent template parse error: {}\n", tpl.error());
    return html;
  }
  tmpl::CallContext call;
  call.Set(kRenderScopeKey, &scope);
  auto out = tpl->Render(context, {.context = &call});
  if (!out.ok()) {
    // Content that cannot finish is not shown as its source either.
    if (errors::Is(out.error(), tmpl::ErrRenderBudgetSpent)) {
      log::Printf("[Theme] EvaluateContent of {} stopped: {}\n", source, out.error());
      return out.error();
    }
    log::Printf("[Theme] EvaluateContent template exec error: {}\n", out.error());
    return html;
  }
  return std::move(*out);
}

}  // namespace nabix::theme
