// The template function library of theme views and content templates
// (package `theme`): translation, content queries, URL builders, the language
// switcher, asset URLs and the HTML that plugins and administrators inject.
//
// RegisterHelpers binds the 25 functions to one ActiveTheme, the read pool,
// the options store and the plugin bridge, and hands each to `sink` in this
// order: t, get_recent_posts, get_posts_by_category, get_pages,
// get_categories, get_tags, get_translations, permalink, category_url,
// hook_head, hook_footer, site_verification_meta, home_url, get_languages,
// theme_asset, tag_url, get_posts_by_tag, get_prev_post, get_next_post,
// get_related_posts, get_post, get_page, get_child_pages, get_repo_files,
// get_repo_file.
//
// Counts in texts: t(lang, key, n, ...) with a whole number n uses the
// locale's "<key>_one" text, when it has one, for a count its language
// writes in the singular (1; 0 and 1 in French), and "<key>" otherwise.
//
// Rules shared by the functions:
//   - Options list: after the fixed arguments, each int or float (truncated
//     toward zero) sets the limit and each text the language; the later wins;
//     anything else is ignored. `get_related_posts` and `get_repo_files` take
//     numbers only. A limit outside 1..50 gives the function's default, so
//     get_recent_posts(5, "en") and get_recent_posts("en", 5) are one query.
//   - Language filter (a non-empty language): LOWER(lang) among the
//     candidates: the text trimmed and lower-cased; for a "zh" language the
//     six "zh", "zh-cn", "zh-tw", "zh-hk", "zh-hans", "zh-hant"; a blank
//     language has none and matches nothing.
//   - Id or slug: an int is an id; a text is trimmed, digits are an id,
//     anything else a slug; a float or a record gives none.
//   - Nothing reports an error to the template: a failed query is an empty
//     list or none. Without a database every query gives an empty list or
//     none. Every value is bound; no template text reaches SQL.
//   - Options are read from the options cache (autoload options; the
//     options API saves with autoload on).
//   - Posts come with their terms (one query for a whole list) and their
//     permalink from the permalink engine, pages with theirs.
//
// Render scope: each call reads the scope of the render calling it from its
// call context (kRenderScopeKey, render_scope.h). In a scope, the listing
// and URL functions (get_pages, get_child_pages, get_categories, get_tags,
// get_translations, get_languages, permalink, category_url, tag_url,
// home_url) remember their results by arguments for the scope's length, so
// a view whose header and footer both list the pages queries once, and
// permalinks share the scope's permalink memo. The functions whose answers
// follow the database and the options alone (the listings, the terms, the
// translations, the repository files, category_url and tag_url) also keep
// their answers across renders, in the memo of the scope's read connection
// (db::ReadMemo): it empties whenever anything commits, and a kept answer
// names the options store's version, so each render answers as a fresh
// read would. A listing is kept as its posts' heads, wrapped afresh for
// each render: a body a view reads is read by that render and never kept.
// Without a scope (a call from outside a render, or on a thread other
// than the scope's, which by contract never gets it) every call reads
// afresh and gives the same answers.
//
// Thread safety: the functions keep no state of their own; any number of
// renders may call them at once, each with its own scope. The bound theme
// must outlive them (it owns the set they are registered on); the read
// pool, the store and the bridge too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/handle.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/template/value.h"
#include "internal/theme/records.h"

namespace nabix::theme {

struct ActiveTheme;
class PluginBridge;

using HelperSink = std::function<void(std::string name, tmpl::Function function)>;

// Binds the 25 functions (see above). `theme`, `read_db`, `store` and
// `bridge` may each be null.
void RegisterHelpers(const HelperSink& sink, const ActiveTheme* theme, db::Handle* read_db,
                     options::Store* store, std::shared_ptr<const PluginBridge> bridge);

// The language candidates of the language filter.
std::vector<std::string> ExpandThemeLangCandidates(std::string_view lang);

// The home URL of `lang` under the default language `default_lang`: "/" for
// a blank language, the default (any case) or two "zh" languages; else "/"
// + the language lower-cased ("EN" gives "/en").
std::string HomeURLFor(std::string_view lang, std::string_view default_lang);

// The language switcher's entries for the configured `site_languages` text
// (a JSON array of texts or a comma list) under `default_lang`.
std::vector<LangOption> LanguageOptions(std::string_view site_languages,
                                        std::string_view default_lang);

}  // namespace nabix::theme
