/*
 * Builds the ordered JSON map of titles, descriptions, robots flags and share-card values for a
 * post or for the latest-posts page. Content and meta are first reduced to a PostFacts; the
 * builder then combines these with site options, lets a listening plugin override the texts, and
 * fills whatever is still empty from fallbacks. EnrichOpenGraph runs last because it reads the
 * finished title and canonical_url back out of the map. The plain-text excerpt and the image-tag
 * scan work directly on the HTML text, without building a document tree, and stop as soon as they
 * have enough.
 */
#include "internal/web/controllers/front/seo.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/web/controllers/front/controller.h"

namespace nabix::front {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kDefaultSiteTitle = "Nabix";

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal and needs
// no length check.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at the same position forever, since `pos` advances by its
  // length.
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  // The search resumes in the source after each hit, so inserted text is not scanned again by the
  // same call: replacing "a" with "aa" in "aba" gives "aabaa" and ends.
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos).append(to);
  }
  out.append(s, pos);
  return out;
}

// A hook text that counts: non-empty after trimming, then trimmed.
std::optional<std::string> HookText(const json& answer, std::string_view key) {
  auto it = answer.find(key);
  // The type check must come before get_ref, which throws when the value is not a string.
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  std::string v = text::TrimSpace(it->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return v;
}

// Guards RunHook, which uses the theme manager without a null check of its own.
bool Hooked(const SEOSources& src) { return SEOHooked(src); }

json RunHook(const SEOSources& src, json payload) {
  json answer = src.theme_mgr->Bridge()->InvokeHook("seo.meta_resolve", std::move(payload));
  // Any answer that is not an object becomes an empty one, so the callers' key lookups find
  // nothing and their own values stand.
  return answer.is_object() ? answer : json::object();
}

// What a text becomes when the hook hands it back unchanged (HookText).
void KeepTrimmed(std::string& s) {
  std::string trimmed = text::TrimSpace(s);
  // A text of white space alone stays as it is, because HookText would refuse it and the caller
  // would keep its own value.
  if (!trimmed.empty()) s = std::move(trimmed);
}

std::string Opt(const SEOSources& src, std::string_view key) {
  // Without a store every option reads as empty, and the fallbacks of the callers apply.
  if (src.opt_store == nullptr) return {};
  // The memo is used only when the engine reads the same store; otherwise the options of two
  // stores could be mixed in one map.
  if (src.links != nullptr && src.links->opt_store == src.opt_store) return src.links->Option(key);
  return src.opt_store->GetString(key);
}

// GetBaseURL with `site_url` as read.
std::string BaseURL(const http::Context& ctx, std::string site) {
  while (!site.empty() && site.back() == '/') site.pop_back();
  // A site_url made only of slashes is empty by now and falls through to the request's host.
  if (!site.empty()) return site;
  std::string scheme = ctx.header("X-Forwarded-Proto") == "https" ? "https" : "http";
  return scheme + "://" + std::string(ctx.host());
}

bool True(const json& object, std::string_view key) {
  auto it = object.find(key);
  // Only a JSON boolean counts: get<bool> would throw on the string "true" or the number 1, so
  // those read as false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool NoIndexIn(const json& meta) {
  if (True(meta, "noindex")) return true;
  auto q = meta.find("quenda");
  return q != meta.end() && q->is_object() && True(*q, "noindex");
}

const RE2& ImageTag() {
  // Compiled on first use and kept for the life of the process, which avoids both a compile per
  // post and any destruction order at exit. Group 1 is the whole tag, for the alt search, and
  // group 2 the source.
  static const RE2* re = new RE2(R"re((<img[^>]+src=["']([^"']+)["'][^>]*>))re");
  return *re;
}
const RE2& AltAttr() {
  static const RE2* re = new RE2(R"re(alt=["']([^"']*)["'])re");
  return *re;
}
// An empty `url` means that no image was found; a width and height of 0 mean that the size is not
// known.
struct OGImage {
  std::string url;
  int64_t width = 0;
  int64_t height = 0;
  std::string alt;
};

// Tries the sources from the most specific to the most general, each only while the URL is still
// empty: og_image in the meta's `quenda` object, featured_image, the content's first image, the
// hook's default image, then the site logo. The winner is then looked up among the media for its
// size and alt text.
OGImage ResolveOGImage(const PostFacts* facts, const json* meta, const std::string& base,
                       const std::string& default_image, const std::string& fallback_alt,
                       const SEOSources& src) {
  OGImage img;
  std::string alt_from_tag;
  if (meta != nullptr) {
    if (auto q = meta->find("quenda"); q != meta->end() && q->is_object()) {
      if (auto v = HookText(*q, "og_image")) img.url = *v;
    }
    if (img.url.empty()) {
      if (auto v = HookText(*meta, "featured_image")) img.url = *v;
    }
  }
  // Saved posts always carry a meta (their table of contents): the content's
  // first image still counts when the meta names none.
  if (img.url.empty() && facts != nullptr && !facts->image_src.empty()) {
    img.url = facts->image_src;
    // Set only in this branch, so the tag's alt text describes the image only when the image came
    // from that tag.
    alt_from_tag = facts->image_alt;
  }
  if (img.url.empty()) img.url = text::TrimSpace(default_image);
  if (img.url.empty()) {
    std::string logo = text::TrimSpace(Opt(src, "site_logo"));
    // The lower-cased comparison also leaves out a logo ending in ".SVG"; with no other candidate
    // the page then has no share image.
    if (!logo.empty() && !text::ToLower(logo).ends_with(".svg")) img.url = logo;
  }
  if (img.url.empty()) return {};

  std::string path = img.url;
  // Comparing with the slash keeps a longer host that merely begins with `base` from matching,
  // while cutting at base.size() leaves that slash in the path: base plus "/uploads/a.png" becomes
  // "/uploads/a.png".
  if (StartsWith(img.url, base + "/")) path = img.url.substr(base.size());
  std::string media_alt;
  if (src.db != nullptr && path.size() > 8 && StartsWith(path, "/uploads/")) {
    // The path is matched with and without its leading slash, here "/uploads/a.png" and
    // "uploads/a.png", so a row stored in either form is found.
    auto media = db::From<models::Media>(src.db->ReadDB())
                     .Where("file_path = ? OR file_path = ?", path, path.substr(1))
                     .First();
    // A lookup that fails or finds nothing keeps the image, with size 0 and the alt text of the
    // next fallback.
    if (media.ok()) {
      img.width = media->width;
      img.height = media->height;
      media_alt = text::TrimSpace(media->alt_text);
    }
  }
  // Made absolute only after the lookup, which needs the path without the host.
  if (StartsWith(img.url, "/")) img.url = base + img.url;
  img.alt = !alt_from_tag.empty() ? alt_from_tag : !media_alt.empty() ? media_alt : fallback_alt;
  return img;
}

// Needs `title` and `canonical_url` to be in `seo` already. It leaves both untouched and adds the
// share-card keys after them, in the order of the assignments, since ordered_json keeps insertion
// order.
void EnrichOpenGraph(const http::Context& ctx, ordered_json& seo, const PostFacts* facts,
                     const json* meta, const std::string& site_name,
                     const std::string& default_image, std::string_view og_type,
                     const SEOSources& src) {
  const std::string base = BaseURL(ctx, Opt(src, "site_url"));
  std::string page_url = base;
  if (auto it = seo.find("canonical_url"); it != seo.end() && it->is_string()) {
    std::string c = it->get<std::string>();
    if (StartsWith(c, "http://") || StartsWith(c, "https://")) {
      page_url = c;
    } else if (!c.empty()) {
      // A relative canonical is joined with exactly one slash: both "a/b" and "/a/b" give base
      // plus "/a/b". An empty one leaves the base URL itself.
      page_url = base + (StartsWith(c, "/") ? "" : "/") + c;
    }
  }
  std::string title = seo.value("title", std::string());
  OGImage img = ResolveOGImage(facts, meta, base, default_image, title, src);
  seo["og_type"] = og_type;
  seo["og_url"] = page_url;
  seo["site_name"] = site_name;
  seo["og_image"] = img.url;
  seo["og_image_width"] = img.width;
  seo["og_image_height"] = img.height;
  seo["og_image_alt"] = img.alt;
  seo["twitter_card"] = img.url.empty() ? "summary" : "summary_large_image";
}

}  // namespace

void EachImageTag(std::string_view html,
                  const std::function<bool(std::string src, std::string alt)>& each) {
  // Every match starts with "<img": a body without one is not scanned.
  const std::string_view kOpen = "<img";
  const size_t first = text::Index(html, kOpen);
  if (first == std::string_view::npos) return;
  html.remove_prefix(first);
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece tag, source;
  // Each match moves `input` past the tag, which is what ends the loop. `tag` and `source` point
  // into `html` and are copied only when handed to `each`.
  while (RE2::FindAndConsume(&input, ImageTag(), &tag, &source)) {
    std::string alt;
    // When the tag has no alt attribute the match fails and `alt` stays empty.
    RE2::PartialMatch(tag, AltAttr(), &alt);
    if (!each(text::TrimSpace(std::string_view(source.data(), source.size())), std::move(alt))) {
      return;
    }
  }
}

bool SEOHooked(const SEOSources& src) {
  return src.theme_mgr != nullptr && src.theme_mgr->Bridge()->Listens("seo.meta_resolve");
}

std::string SEOBaseURL(const http::Context& ctx, const SEOSources& src) {
  return BaseURL(ctx, Opt(src, "site_url"));
}

std::string GetBaseURL(const http::Context& ctx, options::Store* store) {
  return BaseURL(ctx, store != nullptr ? store->GetString("site_url") : std::string());
}

namespace {

// Printable ASCII and controls other than white space: one rune per byte.
bool IsASCIIWord(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the `< 0x80` test without
  // this cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && u != ' ' && (u < '\t' || u > '\r');
}

// Collapses each run of white space to one space, as joining the words of
// the text would, and stops one rune past `limit` (0: no limit).
class PlainTextJoiner {
 public:
  explicit PlainTextJoiner(size_t limit) : limit_(limit) {}

  // State carries over between calls, so a text may arrive in pieces: "a " followed by " b" still
  // gives "a b".
  void Feed(std::string_view plain) {
    for (size_t i = 0; i < plain.size() && !Full();) {
      // A run of ASCII letters and marks goes in whole: most text is one.
      size_t run = i;
      while (run < plain.size() && IsASCIIWord(plain[run])) ++run;
      if (run > i) {
        if (space_pending_) {
          joined_ += ' ';
          ++runes_;
          space_pending_ = false;
          // The space just written may itself have been the rune past the limit.
          if (Full()) return;
        }
        size_t take = run - i;
        // `runes_` is at most `limit_` here, so the subtraction cannot wrap and leaves at least 1.
        // With limit 155 and 150 runes held, a word of 20 letters adds 6, which makes 156 and
        // Full() true.
        if (limit_ > 0) take = std::min(take, limit_ + 1 - runes_);
        joined_.append(plain.substr(i, take));
        runes_ += take;
        i += take;
        continue;
      }
      text::DecodedRune d = text::DecodeRune(plain.substr(i));
      if (text::IsSpace(d.rune)) {
        // White space is only noted, and written once another rune follows: leading and trailing
        // runs therefore never reach the result.
        space_pending_ = !joined_.empty();
      } else {
        if (space_pending_) {
          joined_ += ' ';
          ++runes_;
          space_pending_ = false;
        }
        joined_.append(plain.substr(i, d.size));
        ++runes_;
      }
      i += d.size;
    }
  }
  // Strictly greater: a text of exactly `limit_` runes is complete and gets no "...".
  bool Full() const { return limit_ > 0 && runes_ > limit_; }

  // Callable only on an rvalue because it moves the text out, so it must be the last call. The cut
  // may fall right after a space, hence the trim before the dots, which come on top of the limit.
  std::string Result() && {
    if (Full()) return text::TrimSpace(text::TruncateRunes(joined_, limit_)) + "...";
    return std::move(joined_);
  }

 private:
  const size_t limit_;
  std::string joined_;
  // Counts code points, not the bytes of `joined_`, so that it can be compared with `limit_`.
  size_t runes_ = 0;
  bool space_pending_ = false;
};

// Being ASCII, these bytes never occur inside a multibyte UTF-8 character, so a cut after one
// splits no character.
bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string ExtractPlainTextExcerpt(std::string_view html, int n) {
  // Tags ("<" then at least one character up to the next ">") become
  // spaces, then character references are decoded. Both are done a piece
  // at a time, cut only at white space (which no reference holds), so a
  // long post stops being read once the excerpt is full.
  PlainTextJoiner joiner(n > 0 ? static_cast<size_t>(n) : 0);
  std::string pending;
  // Feeds `pending` up to its last white space and keeps the remainder: from "a b &am" it passes
  // on "a b " and holds "&am" until "p;" arrives. With no white space at all it waits for more
  // text, unless `all` is set.
  auto flush = [&](bool all) {
    size_t cut = pending.size();
    if (!all) {
      while (cut > 0 && !IsASCIISpace(pending[cut - 1])) --cut;
      if (cut == 0) return;
    }
    joiner.Feed(tmpl::UnescapeHTML(std::string_view(pending).substr(0, cut)));
    pending.erase(0, cut);
  };
  constexpr size_t kPiece = 1024;
  size_t i = 0;
  while (i < html.size() && !joiner.Full()) {
    size_t lt = html.find('<', i);
    size_t text_end = lt == std::string_view::npos ? html.size() : lt;
    pending.append(html.substr(i, text_end - i));
    i = text_end;
    if (lt != std::string_view::npos) {
      // The search starts two past "<" because a tag needs at least one character inside. A "<" at
      // the very end of the text gives npos and is kept as text below.
      size_t gt = lt + 1 < html.size() && html[lt + 1] != '>' ? html.find('>', lt + 2)
                                                              : std::string_view::npos;
      if (gt != std::string_view::npos) {
        // The space keeps words of neighbouring elements apart, such as the last word of one
        // paragraph and the first of the next.
        pending += ' ';
        i = gt + 1;
      } else if (lt + 1 < html.size() && html[lt + 1] == '>') {
        pending.append("<>");  // "<>" is no tag
        i = lt + 2;
      } else {
        // No ">" follows, so no tag starts here or later.
        pending.append(html.substr(lt));
        i = html.size();
      }
    }
    if (pending.size() >= kPiece) flush(false);
  }
  // The end of the text has no white space to wait for, so the remainder goes in whole; once the
  // joiner is full it is not needed.
  if (!joiner.Full()) flush(true);
  return std::move(joiner).Result();
}

bool MetaNoIndex(const models::Post& post) {
  if (post.meta.empty()) return false;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so the
  // post counts as indexable by its meta.
  json meta = json::parse(post.meta.raw, nullptr, false);
  return meta.is_object() && NoIndexIn(meta);
}

PostFacts ReadPostFacts(const models::Post& post) {
  PostFacts facts;
  if (!post.meta.empty()) {
    json parsed = json::parse(post.meta.raw, nullptr, false);
    if (parsed.is_object()) facts.meta = std::move(parsed);
  }
  if (!post.content_html.empty()) {
    facts.excerpt = ExtractPlainTextExcerpt(post.content_html, 155);
    EachImageTag(post.content_html, [&](std::string s, std::string alt) {
      // An inline data image is no usable address for a share card. The second tag is not tried
      // instead: both image facts then stay empty.
      if (!s.empty() && !StartsWith(text::ToLower(s), "data:")) {
        facts.image_src = std::move(s);
        facts.image_alt = text::TrimSpace(alt);
      }
      return false;  // only the first tag counts
    });
  }
  return facts;
}

// Parses the meta and scans the content on each call; a caller that keeps the PostFacts uses the
// other overload and saves that work.
ordered_json ExtractPostSEO(const models::Post& post, const http::Context& ctx,
                            const SEOSources& src) {
  return ExtractPostSEO(post, ReadPostFacts(post), ctx, src);
}

// `facts` must come from the same `post`: the meta, excerpt and image are taken from them, the
// title, terms, status and type from the post.
ordered_json ExtractPostSEO(const models::Post& post, const PostFacts& facts,
                            const http::Context& ctx, const SEOSources& src) {
  const json& meta = facts.meta;
  const bool has_meta = meta.is_object();
  std::string head_html;
  // A post the meta keeps out of the sitemaps, or a draft, is never indexed.
  bool forced_noindex = post.status != models::kStatusPublished;
  if (has_meta) {
    if (auto v = HookText(meta, "_seo_head_html")) head_html = *v;
    forced_noindex = forced_noindex || NoIndexIn(meta);
  }
  bool noindex = forced_noindex;
  std::string keywords;
  std::string category;
  bool have_category = false;
  if (post.terms) {
    for (const models::Term& t : *post.terms) {
      if (!keywords.empty()) keywords += ',';
      keywords += t.name;
      // All terms become keywords, but only the first one whose taxonomy is "category" or empty
      // fills %category%.
      if (!have_category && (t.taxonomy == "category" || t.taxonomy.empty())) {
        category = t.name;
        have_category = true;
      }
    }
  }
  std::string site_title =
      src.opt_store != nullptr ? Opt(src, "site_title") : std::string(kDefaultSiteTitle);
  std::string site_description = Opt(src, "site_description");
  std::string title = post.title;
  std::string description = post.excerpt;
  std::string canonical = CanonicalRequestPath(ctx);
  std::string title_format = "%post_title% - %site_title%";
  std::string title_sep = "-";
  std::string default_image;

  if (Hooked(src)) {
    // The payload carries the current values, so a plugin can build on them; each key is then
    // taken back on its own, and an absent or blank one changes nothing.
    json answer = RunHook(src, json{{"post_meta", has_meta ? meta : json::object()},
                                    {"title", title},
                                    {"description", description},
                                    {"keywords", keywords},
                                    {"noindex", noindex},
                                    {"canonical_url", canonical},
                                    {"title_format", title_format},
                                    {"title_sep", title_sep},
                                    {"site_description", site_description}});
    if (auto v = HookText(answer, "title")) title = *v;
    if (auto v = HookText(answer, "description")) description = *v;
    if (auto v = HookText(answer, "keywords")) keywords = *v;
    if (auto it = answer.find("noindex"); it != answer.end() && it->is_boolean()) {
      // The hook can add noindex but never lift it: an answer of false for a draft still gives
      // true.
      noindex = it->get<bool>() || forced_noindex;
    }
    if (auto v = HookText(answer, "canonical_url")) canonical = *v;
    if (auto v = HookText(answer, "title_format")) title_format = *v;
    if (auto v = HookText(answer, "title_sep")) title_sep = *v;
    if (auto v = HookText(answer, "site_description")) site_description = *v;
    if (auto v = HookText(answer, "default_og_image")) default_image = *v;
  } else {
    // No handler: the payload would come back as it went, so only its
    // texts' trimming counts, without building it.
    for (std::string* t : {&title, &description, &keywords, &canonical, &title_format, &title_sep,
                           &site_description}) {
      KeepTrimmed(*t);
    }
  }

  // The description falls back in order: the hook's text or the post's own excerpt, the excerpt of
  // the content, the site description, and last the title.
  if (text::TrimSpace(description).empty() && !post.content_html.empty()) {
    description = facts.excerpt;
  }
  if (text::TrimSpace(description).empty()) {
    description = !text::TrimSpace(site_description).empty() ? site_description : title;
  }
  if (!head_html.empty() && !text::TrimSpace(description).empty()) {
    const std::string escaped = text::EscapeHTML(description);
    for (std::string_view tag :
         {"<meta name=\"description\" content=\"", "<meta property=\"og:description\" content=\"",
          "<meta name=\"twitter:description\" content=\""}) {
      // The pattern includes the closing quote directly after the opening one, so only tags saved
      // with an empty content are filled and texts already written stay. The description is
      // escaped because it lands inside an attribute.
      head_html = ReplaceAll(std::move(head_html), std::string(tag) + "\">",
                             std::string(tag) + escaped + "\">");
    }
  }
  // Each step works on the result of the one before. With the default format, title "Hello" and
  // site title "Nabix" give "Hello - Nabix"; that format has a literal dash, so `title_sep` shows
  // only in a format containing %sep%.
  std::string page_title = ReplaceAll(title_format, "%post_title%", title);
  page_title = ReplaceAll(std::move(page_title), "%site_title%", site_title);
  page_title = ReplaceAll(std::move(page_title), "%category%", category);
  page_title = text::TrimSpace(ReplaceAll(std::move(page_title), "%sep%", title_sep));
  if (page_title.empty()) page_title = title;

  ordered_json seo = {
      {"title", title},        {"page_title", page_title}, {"description", description},
      {"keywords", keywords},  {"noindex", noindex},       {"canonical_url", canonical},
      {"head_html", head_html}};
  EnrichOpenGraph(ctx, seo, &facts, has_meta ? &meta : nullptr, site_title, default_image,
                  post.type == models::kTypePage ? "website" : "article", src);
  return seo;
}

// The title is sent to the hook, but an answered title is not read back: only the description and
// the default image can change.
ordered_json LatestPostsSEO(const http::Context& ctx, const SEOSources& src) {
  std::string site_title = Opt(src, "site_title");
  if (site_title.empty()) site_title = kDefaultSiteTitle;
  std::string description = Opt(src, "site_description");
  std::string default_image;
  if (Hooked(src)) {
    json answer = RunHook(src, json{{"post_meta", json::object()},
                                    {"title", site_title},
                                    {"description", description},
                                    {"site_description", description}});
    if (auto v = HookText(answer, "description")) {
      // A hooked description wins over a hooked site_description, which is looked at only when the
      // first is missing or blank.
      description = *v;
    } else if (auto w = HookText(answer, "site_description")) {
      description = *w;
    }
    if (auto v = HookText(answer, "default_og_image")) default_image = *v;
  } else {
    KeepTrimmed(description);
  }
  ordered_json seo = {
      {"title", site_title},
      {"description", !text::TrimSpace(description).empty() ? description : site_title},
      {"keywords", ""},
      {"noindex", false},
      {"canonical_url", CanonicalRequestPath(ctx)},
      {"head_html", ""}};
  // Without facts and meta, the share image can only be the hook's default image or the site logo.
  EnrichOpenGraph(ctx, seo, nullptr, nullptr, site_title, default_image, "website", src);
  return seo;
}

}  // namespace nabix::front
