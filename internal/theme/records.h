// The record types theme views and content templates read (package `theme`,
// namespace nabix::theme): posts, terms, repository files, table-of-contents
// entries, language options and translation links. Templates reach their
// members by these exact, case-sensitive names:
//
//   Post      ID UUID TranslationGroupID Lang Type Status Title Slug Excerpt
//             ContentJSON ContentHTML Meta AuthorID ParentID MenuOrder Terms
//             PublishedAt Permalink CreatedAt UpdatedAt, and the methods URL
//             Summary PublishDate Category
//   Term      ID TranslationGroupID Lang Taxonomy Name Slug Description ParentID
//   RepoFile  ID FileName FilePath StoredName Slug Category Ext MimeType
//             FileSize Sha256 DownloadCount Description AuthorID CreatedAt
//             UpdatedAt
//   TOCItem   Level Text ID
//   LangOption       Code Name IsDefault HomeURL
//   TranslationLink  Lang Title Slug URL
//
// The names of the database records derive from their field list
// (internal/models/fields.h): each snake_case field in PascalCase, with
// "id", "uuid", "json", "html" and "url" in capitals (content_html is
// ContentHTML). NULL optional columns read as none, raw JSON columns as their
// JSON text, `Terms` as a list of Term records (none when not loaded), times
// as time values in UTC. `json_encode` writes each record in its JSON form
// (models::ToJSON; the keys below for the theme's own records).
//
// The types are built once, on first use, and then only read: wrapping and
// the values made are safe from any thread. A wrapped post holds its HTML
// once, so naming `post.ContentHTML` several times copies nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/compiler/tiptap.h"
#include "internal/models/models.h"
#include "internal/platform/template/value.h"

namespace nabix::theme {

// One heading of a post's table of contents: the document compiler's, as
// `meta.toc` stores them ({"level", "text", "id"}).
using TOCItem = compiler::TOCItem;

// One entry of the language switcher; JSON keys code, name, is_default,
// home_url.
struct LangOption {
  std::string code;
  std::string name;
  bool is_default = false;
  std::string home_url;
};

// One published translation; JSON keys lang, title, slug, url.
struct TranslationLink {
  std::string lang;
  std::string title;
  std::string slug;
  std::string url;
};

tmpl::Value WrapPost(std::shared_ptr<const models::Post> post);
tmpl::Value WrapPost(models::Post post);
tmpl::Value WrapTerm(models::Term term);
tmpl::Value WrapRepoFile(models::RepoFile file);
tmpl::Value WrapTOCItem(TOCItem item);
tmpl::Value WrapLangOption(LangOption option);
tmpl::Value WrapTranslationLink(TranslationLink link);

// A post read without its large columns (content_json, content_html,
// meta), and perhaps without its terms: `complete` gives the whole post from
// the head when a view first reads one of them, its summary, its category or
// its JSON, so a listing that shows only titles and links never copies
// bodies. `complete` runs at most once, on
// any thread, and must not call back into the record.
tmpl::Value WrapPostHead(models::Post head,
                         std::function<models::Post(const models::Post&)> complete);
tmpl::Value WrapPostHead(std::shared_ptr<const models::Post> head,
                         std::function<models::Post(const models::Post&)> complete);

// Lists of wrapped records.
tmpl::Value WrapPosts(std::vector<models::Post> posts);
// Posts read without their terms: `fill_terms` reads a post's terms when a
// view first asks for them, its category or its JSON. It runs at most once
// a post, on any thread.
tmpl::Value WrapPosts(std::vector<models::Post> posts,
                      std::function<void(models::Post&)> fill_terms);
tmpl::Value WrapPosts(const std::vector<std::shared_ptr<const models::Post>>& posts,
                      const std::function<void(models::Post&)>& fill_terms);
tmpl::Value WrapTerms(std::vector<models::Term> terms);
tmpl::Value WrapTOC(std::vector<TOCItem> items);

// The post a value holds, when it is a record made by WrapPost or
// WrapPostHead (then completed); null otherwise.
const models::Post* AsPost(const tmpl::Value& value);
// AsPost without completing a head: for code that reads only the small
// columns (id, language, type, slug, dates, parent, terms).
const models::Post* AsPostHead(const tmpl::Value& value);
// The same for terms.
const models::Term* AsTerm(const tmpl::Value& value);

// The table of contents of a post's meta JSON (its "toc" array); empty when
// there is none or it does not read.
std::vector<TOCItem> TOCFromMeta(std::string_view meta_json);

}  // namespace nabix::theme
