// Public URLs of posts, pages, categories and tags (package `permalink`).
//
// An Engine is a plain record of two optional collaborators: the options
// store (its answers remembered per thread until the store's version moves)
// and a read handle (the read pool) for the
// page chain, the translation lookup of the static front page and the terms
// of a post whose terms are not loaded. It holds no state of its own, so any
// number of threads may call one engine at once; both collaborators must
// outlive the calls.
//
//   permalink::Engine engine{.opt_store = &store, .db = &db.ReadDB()};
//   post.permalink = engine.BuildPostURL(&post, post.lang);
//
// Every result is a path beginning with "/", without host. Nothing is
// percent-encoded: slugs may hold "?", "#" or any UTF-8, so a caller escapes
// the path for HTML or XML, and never puts it into a header without refusing
// CR and LF. The engine never reports an error: missing options give their
// defaults, a failed read ends a page chain or falls back to the plain
// front-page id.
//
// Language prefix: a URL in a language that does not count as the site's
// default gets "/" + the lower-cased language in front ("/en/2026/03/hello",
// "/en/?p=12"). A language counts as default when, trimmed, it is empty,
// equals `default_language` (trimmed; "zh" when blank) ignoring case, or
// both it and the default begin with "zh" ignoring case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/database/handle.h"
#include "internal/models/models.h"
#include "internal/options/store.h"

namespace nabix::permalink {

// The post structure used when the engine has no options store.
inline constexpr std::string_view kDefaultStructure = "/%year%/%monthnum%/%day%/%postname%";

struct Engine {
  options::Store* opt_store = nullptr;  // may be absent
  db::Handle* db = nullptr;             // a read handle; may be absent

  // `permalink_structure` trimmed (possibly empty), or kDefaultStructure
  // without an options store.
  std::string GetStructure() const;

  // The URL of a post in language `lang`: the structure with its
  // placeholders replaced in one left-to-right pass (a slug holding
  // "%year%" stays as written):
  //   %year% %monthnum% %day% %hour% %minute% %second%: the creation time in
  //     UTC, zero-padded; the local now for a post without one;
  //   %post_id%; %postname%: the slug, or the id when the slug is empty;
  //   %category%: the slug of the first category term with a slug, else
  //     "uncategorized" (terms not loaded are read through `db`);
  //   %author%: "admin".
  // An empty structure, "?p=%post_id%" or "/?p=%post_id%" gives "/?p=ID". A
  // result without a leading "/" gets one, and leading slashes collapse to
  // one (a slug "/etc" under "/%postname%" gives "/etc", never the
  // host-relative "//etc"). No post gives "/".
  std::string BuildPostURL(const models::Post* post, std::string_view lang) const;

  // The URL of a page: "/" (or "/xx" for a non-default language, without a
  // trailing "/") for the static front page of the language (the argument,
  // else the page's own); otherwise the slugs of its parent chain and its
  // own, each trimmed of "/", joined with "/". The chain stops at a missing
  // parent or an id already seen. The prefix comes from `lang` alone. No
  // page gives "/".
  std::string BuildPageURL(const models::Post* page, std::string_view lang) const;

  // "/" + base + "/" + slug (slug trimmed of "/" and spaces), then the
  // prefix. Bases: `category_base` / `tag_base` trimmed of "/" and spaces,
  // else "category" / "tag".
  std::string BuildCategoryURL(std::string_view slug, std::string_view lang) const;
  std::string BuildTagURL(std::string_view slug, std::string_view lang) const;

  // True when `show_on_front` is "page" and the post is the static front
  // page of `lang` (blank: the post's own language), or else of the post's
  // own language when that differs.
  bool IsFrontPage(const models::Post* post, std::string_view lang) const;

  // The site's default language: `default_language` trimmed, "zh" when blank.
  std::string DefaultLang() const;
  bool IsDefaultLang(std::string_view lang) const;

  // The static page id for `lang` (trimmed, lower-cased, "zh" when blank):
  // `map_key` (an object of non-negative integers, looked up exactly, then by
  // primary subtag) first; else `id_key`, replaced by its published
  // translation in that language when it has one. 0 for none.
  int64_t ResolveStaticPageID(std::string_view map_key, std::string_view id_key,
                              std::string_view lang) const;
};

// For its lifetime, the pages that page URLs walk up through are read once
// per thread: a view that lists a child page several times reads its parent
// once. For work that sees one state of the database (a render in its read
// transaction). Nested memos share the outer one; create and destroy on one
// thread.
class PageMemo {
 public:
  PageMemo();
  ~PageMemo();
  PageMemo(const PageMemo&) = delete;
  PageMemo& operator=(const PageMemo&) = delete;

 private:
  bool owner_ = false;
};

}  // namespace nabix::permalink
