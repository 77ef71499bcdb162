// Public URLs of posts, pages, categories and tags (package `permalink`).
//
// An Engine is a plain record of optional collaborators: the options store,
// a read handle (the read pool) for the page chain, the translation lookup
// of the static front page and the terms of a post whose terms are not
// loaded, and a Memo of the work it serves. It holds no state of its own:
// without a memo any number of threads may call one engine at once; with
// one, it is for that memo's work alone (see Memo). The collaborators must
// outlive the calls.
//
//   permalink::Engine engine{.opt_store = &store, .db = &db.ReadDB()};
//   post.permalink = engine.BuildPostURL(&post, post.lang);
//
//   permalink::Memo memo;  // one page's reads
//   permalink::Engine page = engine;
//   page.memo = &memo;
//
// Every result is a path beginning with "/", without host, and a valid URI
// path: each slug, and each piece of the structure between its slashes, is
// percent-encoded as one path segment (text::PathEscape), so a slug holding
// "/", "?", "#" or any UTF-8 stays one segment ("/what%27s-new%3F",
// "/%E4%BD%A0%E5%A5%BD"). A caller still escapes the path for HTML or XML.
// The "/?p=ID" form is the one result with a query. The engine never reports
// an error: missing options give their defaults, a failed read ends a page
// chain or falls back to the plain front-page id.
//
// Language prefix: a URL in a language that does not count as the site's
// default gets "/" + the lower-cased language in front ("/en/2026/03/hello",
// "/en/?p=12"). A language counts as default when, trimmed, it is empty,
// equals `default_language` (trimmed; "zh" when blank) ignoring case, or
// both it and the default begin with "zh" ignoring case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/handle.h"
#include "internal/models/models.h"
#include "internal/options/store.h"

namespace nabix::permalink {

// The post structure used when the engine has no options store.
inline constexpr std::string_view kDefaultStructure = "/%year%/%monthnum%/%day%/%postname%";

class Memo;

struct Engine {
  options::Store* opt_store = nullptr;  // may be absent
  db::Handle* db = nullptr;             // a read handle; may be absent
  Memo* memo = nullptr;                 // the work's memo; may be absent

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
  // An empty structure, "?p=%post_id%" or "/?p=%post_id%" gives "/?p=ID".
  // Each value is encoded as a segment ("a/b" gives "a%2Fb"), and so is the
  // structure's text between its slashes (an unknown "%x%" gives "%25x%25").
  // A result without a leading "/" gets one, and the structure's leading
  // slashes collapse to one, never the host-relative "//". No post gives "/".
  std::string BuildPostURL(const models::Post* post, std::string_view lang) const;

  // What a request path names under the post structure, read back exactly
  // as BuildPostURL writes it (no other spelling is accepted):
  // `segments` is the path below its language prefix as SplitPath gives it.
  // Each structure segment must match the request segment of its place:
  // its text as written, "%year%" four digits, "%monthnum%" to "%second%"
  // two, "%post_id%" digits, "%author%" "admin", "%postname%" and
  // "%category%" any non-empty text (a segment holding both reads the first
  // as long as it can). nullopt when the structure is a "?p=" form, holds
  // neither "%postname%" nor "%post_id%", or does not match. The post it
  // names is only a candidate: HasPostPath tells whether it is the one.
  // Each thread keeps the structure it last read compiled.
  struct PostPath {
    std::string postname;            // empty when the structure has none
    std::optional<int64_t> post_id;  // when the structure has "%post_id%"
  };
  std::optional<PostPath> ReadPostPath(const std::vector<std::string>& segments) const;

  // True when BuildPostURL of `post`, without language prefix, read with
  // SplitPath, gives exactly `segments`; false for the "?p=" forms.
  bool HasPostPath(const models::Post& post, const std::vector<std::string>& segments) const;

  // The URL of a page: "/" (or "/xx" for a non-default language, without a
  // trailing "/") for the static front page of the language (the argument,
  // else the page's own); otherwise the slugs of its parent chain and its
  // own, each trimmed of "/" and encoded as a segment, joined with "/". The
  // chain stops at a missing parent or an id already seen. The prefix comes
  // from `lang` alone. No page gives "/".
  std::string BuildPageURL(const models::Post* page, std::string_view lang) const;

  // "/" + base + "/" + slug (slug trimmed of "/" and spaces, each encoded as
  // a segment), then the prefix. Bases: `category_base` / `tag_base` trimmed
  // of "/" and spaces, else "category" / "tag".
  std::string BuildCategoryURL(std::string_view slug, std::string_view lang) const;
  std::string BuildTagURL(std::string_view slug, std::string_view lang) const;

  // True when `show_on_front` is "page" and the post is the static front
  // page of `lang` (blank: the post's own language), or else of the post's
  // own language when that differs.
  bool IsFrontPage(const models::Post* post, std::string_view lang) const;

  // The site's default language: `default_language` trimmed, "zh" when blank.
  std::string DefaultLang() const;

  // The option `key` as options::Store::GetString gives it ("" without a
  // store), read through the memo as the engine's own options are: a page
  // asks the store once per version for an option that is not cached,
  // where each read would otherwise be a database statement.
  std::string Option(std::string_view key) const;
  bool IsDefaultLang(std::string_view lang) const;
  // The language prefix of every URL above: "" for a language that counts
  // as default, else "/" + the language trimmed and lower-cased ("/en").
  std::string LangPrefix(std::string_view lang) const;

  // The static page id for `lang` (trimmed, lower-cased, "zh" when blank):
  // `map_key` (an object of non-negative integers, looked up exactly, then by
  // primary subtag) first; else `id_key`, replaced by its published
  // translation in that language when it has one. 0 for none.
  int64_t ResolveStaticPageID(std::string_view map_key, std::string_view id_key,
                              std::string_view lang) const;
};

// A URI path read segment by segment: the leading "/" dropped, split at
// every "/", each segment percent-decoded ("a%2Fb" stays one segment "a/b"),
// trailing empty segments dropped, so "/about/" reads as "/about" and "/"
// as no segment. nullopt for a "%" not followed by two hex digits.
std::optional<std::vector<std::string>> SplitPath(std::string_view path);

class SharedOptions;

// What one piece of work that sees one state of the site (a page and its
// renders, in one read transaction) remembers of an engine's reads, for the
// engines given it: each page that page URLs walk up through, read once (a
// view that lists a child page several times reads its parent once), and
// the options, read once for each version of the store (a write through the
// store is seen by the next call). An engine without a memo reads them on
// every call. Not guarded: one thread at a time uses a memo and the engines
// given it. A page's render scope holds the one its renders use.
class Memo {
 public:
  // A memo of the work's own reads alone.
  Memo();
  // A memo that also shares options with the other memos of `shared`
  // begun at the same version of `store`. Make it before the work's read
  // transaction begins: it reads the store's version then, and the options
  // the work reads while the store keeps that version are at least that
  // new, so later work begun at that version may take them. Both must
  // outlive the memo.
  Memo(const options::Store& store, SharedOptions& shared);
  // Gives `shared` the options read while the store kept the starting
  // version.
  ~Memo();
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;

  struct State;  // engine.cpp
  // Made on first use.
  State& state();

 private:
  SharedOptions* shared_ = nullptr;
  uint64_t start_version_ = 0;
  std::unique_ptr<State> state_;
};

// The options that memos read at one version of the store, for the memos
// begun later at that version: a site reads an option it lacks once per
// version, not once per page. Thread-safe: a memo takes the published
// table without waiting; a memo that read options it did not hold takes
// its turn on the mutex to publish a copy with them. One per site (the
// theme manager holds it).
class SharedOptions {
 public:
  SharedOptions();
  ~SharedOptions();
  SharedOptions(const SharedOptions&) = delete;
  SharedOptions& operator=(const SharedOptions&) = delete;

  struct Impl;  // engine.cpp
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nabix::permalink
