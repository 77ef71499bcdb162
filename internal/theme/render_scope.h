// One page's render scope (package `theme`): what a public page and its
// renders share for their length, handed down explicitly.
//
// A scope holds
//   - the page's read lease: one read transaction on the read pool
//     (db::ReadScope), so the page's lookups and every query of its
//     template functions see one state of the database, and the pool's and
//     SQLite's locks are taken once instead of once per statement;
//   - what its renders remember: the listing and URL calls of the template
//     functions by their arguments (helpers.h), the pages and options the
//     permalink engine reads (permalink::Memo; the options it lacks it
//     takes from the scopes begun before at the same version of the
//     options, through the manager), and `theme` and `site` as the page's
//     first render took them, so the content template and the view of one
//     page see one instant of the site.
//
// The front handler makes one per request before its lookups and passes it
// to Manager::Render and Manager::EvaluateContent, which put it into the
// template's call context under kRenderScopeKey; the template functions read
// it from there. A render given no scope makes one of its own.
//
//   theme::RenderScope scope(&mgr, &db.ReadDB(), db::ReadScope::Share::kWait);
//   permalink::Engine links = engine;
//   links.memo = &scope.links();
//   ... lookups, links.BuildPostURL(...) ...
//   Error err = mgr.Render(out, "post.html", data, scope);
//
// Threads: a scope belongs to the thread that made it, which uses it and
// ends it. Its read lease is that thread's (the pool gives the scope's
// connection to that thread alone) and its memos are not guarded, so it is
// never handed over: work that runs on another thread (a plugin hook, a
// script's own thread) runs without it by contract. Its reads then see the
// database as it is at each statement, and the template functions, which
// all work without a scope, read on every call without remembering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/database/handle.h"
#include "internal/permalink/engine.h"
#include "internal/platform/template/value.h"

namespace nabix::theme {

struct ActiveTheme;
class Manager;

class RenderScope {
 public:
  // A scope without a read lease, whose memos share nothing.
  RenderScope() = default;
  // A scope of renders by `mgr` (null: none; its memos then share
  // nothing), holding a read transaction on `reads` (null: none) until it
  // ends; `share` as db::ReadScope's (a public page waits for the scopes'
  // share of the pool). The permalink memo shares options with the other
  // scopes of `mgr` begun at the same version of its options store.
  RenderScope(const Manager* mgr, db::ReadPool* reads,
              db::ReadScope::Share share = db::ReadScope::Share::kIfFree);
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

  // The permalink memo of the page: give it to every permalink engine the
  // page's own code uses (permalink::Engine::memo); the template functions
  // use it themselves.
  permalink::Memo& links() { return links_; }

  // ---- For the theme package's own code ----

  // A remembered call of a template function: its result, and the
  // arguments it was given (kept, so a record's address in the key names
  // one record).
  struct Call {
    tmpl::Value result;
    std::vector<tmpl::Value> args;
  };
  // The remembered calls by key (helpers.cpp).
  std::unordered_map<std::string, Call>& calls() { return calls_; }

  // `theme` for a render of `theme` in this scope: built by the scope's
  // first render of that activation, then the same value.
  const tmpl::Value& ThemeValue(const ActiveTheme& theme);
  // `site`: taken from `mgr` by the scope's first render, then the same.
  const tmpl::Value& SiteValue(const Manager& mgr);

 private:
  // Made before the read transaction begins (permalink::Memo).
  permalink::Memo links_;
  std::optional<db::ReadScope> reads_;
  std::unordered_map<std::string, Call> calls_;
  uint64_t theme_serial_ = 0;  // the activation theme_ was built of; 0: none
  tmpl::Value theme_;
  std::optional<tmpl::Value> site_;
};

// The key under which a render hands its scope to the template functions.
inline constexpr tmpl::CallKey<RenderScope> kRenderScopeKey{"render scope"};

}  // namespace nabix::theme
