#include "internal/web/controllers/front/public_controller.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/database/fts.h"
#include "internal/models/models.h"
#include "internal/platform/http/files.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/controllers/front/front_controller.h"
#include "internal/web/reply.h"

namespace nabix::front {

namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void SearchUnavailable(http::Context& ctx) {
  reply::Message(ctx, 500, "Search temporarily unavailable");
}

// "2023/05/a b.png" → "2023/05/a%20b.png": the decoded path made a valid URI
// path again for the Location header.
std::string EscapeSegments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out += text::PathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

http::Handler Health() {
  return [](http::Context& ctx) {
    // Polled often, so each thread keeps its last body and makes it again
    // only for another second or another language; the time text is made
    // once per second. The time needs no escaping; the language is quoted as
    // any text.
    struct Body {
      bool made = false;
      int64_t second = 0;
      std::string lang;
      std::string text;
    };
    thread_local Body body;
    thread_local timefmt::SecondText time([](int64_t unix_seconds) {
      return timefmt::FormatRFC3339(timefmt::FromUnix(unix_seconds));
    });
    const int64_t second =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
            .time_since_epoch()
            .count();
    std::string lang = i18n::GetLang(ctx);
    if (!body.made || body.second != second || body.lang != lang) {
      body.text.assign(R"({"status":"ok","time":")");
      body.text += time.At(second);
      body.text += R"(","lang":)";
      json::AppendQuoted(body.text, lang);
      body.text += '}';
      body.made = true;
      body.second = second;
      body.lang = std::move(lang);
    }
    ctx.json_text(200, body.text);
  };
}

http::Handler Search(db::DB& database) {
  return [&database](http::Context& ctx) {
    const std::string lang = i18n::GetLang(ctx);
    int64_t limit = ctx.query_int("limit", 10);
    if (limit <= 0) limit = 10;
    if (limit > 50) limit = 50;
    int64_t offset = std::clamp<int64_t>(ctx.query_int("offset", 0), 0, INT_MAX);

    db::PostSearch found;
    if (Error err = db::SearchPublishedPosts(database.ReadDB(), lang, ctx.query("q"),
                                             static_cast<int>(limit), static_cast<int>(offset),
                                             found, &database.search_cache())) {
      SearchUnavailable(ctx);
      return;
    }
    OrderedJSON data = OrderedJSON::array();
    for (const models::Post& post : found.posts) {
      Result<OrderedJSON> item = models::ToJSON(post);
      if (!item.ok()) {
        SearchUnavailable(ctx);
        return;
      }
      data.push_back(std::move(*item));
    }
    reply::Envelope(ctx, 200, 0,
                    OrderedJSON{{"keyword", found.keyword},
                                {"lang", lang},
                                {"total", found.total},
                                {"limit", limit},
                                {"offset", offset},
                                {"data", std::move(data)}});
  };
}

http::Middleware UploadsFilter() {
  return [](http::Context& ctx, http::Next next) {
    std::string_view path = ctx.path();
    if (StartsWith(path, "/uploads/")) {
      std::string_view rest = path.substr(std::string_view("/uploads/").size());
      if (rest.size() >= 5 && rest[4] == '/' &&
          std::all_of(rest.begin(), rest.begin() + 4,
                      [](char c) { return c >= '0' && c <= '9'; })) {
        int year = std::stoi(std::string(rest.substr(0, 4)));
        if (year >= 1900 && year <= 2100) {
          ctx.redirect(301, "/uploads/images/" + EscapeSegments(rest));
          return;
        }
      }
    }
    // Uploaded files come from editors and from the download repository, and
    // share the administration's origin: a browser must not guess a type.
    ctx.set_header("X-Content-Type-Options", "nosniff");
    next();
  };
}

http::DirOptions UploadsDirOptions() {
  http::DirOptions options;
  options.file.gzip = true;
  // Nor may it run script from an uploaded HTML or SVG document (the type
  // here is the one sent, sniffed when the extension gives none).
  options.file.decorate = SandboxActiveContent;
  return options;
}

http::DirOptions ThemesDirOptions() {
  http::DirOptions options;
  options.file.gzip = true;
  return options;
}

http::Middleware ThemesNoCache() {
  return [](http::Context& ctx, http::Next next) {
    ctx.set_header("Cache-Control", "no-cache, must-revalidate");
    ctx.set_header("Pragma", "no-cache");
    ctx.set_header("Expires", "0");
    next();
  };
}

http::Middleware ThemesHideDotEntries() {
  return [](http::Context& ctx, http::Next next) {
    if (ctx.path().find("/.") != std::string::npos) {
      ctx.set_status(404);  // no body: the application's 404 handler answers
      return;
    }
    next();
  };
}

http::Handler PermanentRedirect(std::string target) {
  return [target = std::move(target)](http::Context& ctx) { ctx.redirect(301, target); };
}

http::Handler Favicon(options::Store* store) {
  return [store](http::Context& ctx) {
    std::string icon = store != nullptr ? store->GetString("site_favicon") : std::string();
    if (!icon.empty()) {
      ctx.redirect(307, icon);
      return;
    }
    ctx.set_status(404);  // no body: the 404 handler answers
  };
}

}  // namespace

bool ActiveContentType(std::string_view content_type) {
  // A browser reads a comma list and takes its last valid type, so
  // "text/plain,text/html" is HTML: any element that is active counts.
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = content_type.find(',', start);
    std::string_view element = content_type.substr(start, comma - start);
    std::string type = text::ToLower(text::TrimSpace(element.substr(0, element.find(';'))));
    // A multipart/x-mixed-replace answer is shown part by part, each part as
    // its own type: it can carry HTML.
    if (type == "text/html" || type == "application/xhtml+xml" || type == "image/svg+xml" ||
        type == "text/xml" || type == "application/xml" || type == "text/xsl" ||
        type == "multipart/x-mixed-replace" || EndsWith(type, "+xml")) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

void SandboxActiveContent(http::Context& ctx, std::string_view content_type) {
  if (ActiveContentType(content_type)) ctx.set_header("Content-Security-Policy", "sandbox");
}

void RegisterPublicRoutes(http::Routes& app, const PublicServices& services) {
  app.get("/health", Health()).non_blocking();
  app.get("/api/search", {services.client_limiter.Handler()}, Search(services.db));
  app.group("/uploads", {UploadsFilter()}).serve_dir("", services.upload_dir, UploadsDirOptions());
  app.any("/wp-admin", PermanentRedirect("/admin/")).non_blocking();
  // A path parameter is never empty: the folder itself needs its own route.
  app.any("/wp-admin/", PermanentRedirect("/admin/")).non_blocking();
  app.any("/wp-admin/{p:path}", PermanentRedirect("/admin/")).non_blocking();
  app.any("/wp-login.php", PermanentRedirect("/admin/login")).non_blocking();
  app.get("/favicon.ico", Favicon(services.options));
  app.group("/themes", {ThemesHideDotEntries(), ThemesNoCache()})
      .serve_dir("", services.themes_dir, ThemesDirOptions());
}

http::Handler NotFoundHandler(i18n::DefaultLangFunc default_lang, http::Handler pages,
                              http::Handler record_miss) {
  return [default_lang = std::move(default_lang), pages = std::move(pages),
          record_miss = std::move(record_miss)](http::Context& ctx) {
    if (record_miss) record_miss(ctx);
    // An unmatched request never met the language middleware; the public
    // site must see the site's default language, not a built-in one.
    if (ctx.value(i18n::kLangKey) == nullptr && default_lang) {
      ctx.set_value(i18n::kLangKey, default_lang());
    }
    if (pages) {
      pages(ctx);
      return;
    }
    std::string_view path = ctx.path();
    if (FileLikePath(path)) {
      if (StartsWith(path, "/api")) {
        reply::Message(ctx, 404, "Resource not found");
      } else {
        ctx.text(404, "404 Not Found");
      }
      return;
    }
    if (IsJSONRequest(ctx)) {
      reply::Message(ctx, 404, "Content not found");
      return;
    }
    ctx.text(404, "404 Not Found");
  };
}

}  // namespace nabix::front
