/*
 * Turns requests about themes into calls on one theme manager and shapes the results as JSON
 * envelopes or CSS. The list, activation and preview handlers each gather failures into an error
 * first and answer before touching a result. The admin and the public style sheet routes end in
 * the same helper, which builds the sheet anew for each request. The handlers capture the manager
 * by reference and not the services struct, so that struct may be gone once registration returns.
 */
#include "internal/web/controllers/admin/theme_controller.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/platform/http/bind.h"
#include "internal/platform/text/text.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

// Gives nullopt for a path the join refuses, a file that does not open and a read that breaks off,
// without telling them apart. An empty file still gives an empty string: streaming zero characters
// marks only `out` as failed, and the check looks at `in`.
std::optional<std::string> ReadThemeFile(const std::string& dir, std::string_view rel) {
  auto path = text::ConfinedJoin(dir, rel);
  if (!path.ok()) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The URL stays the same when another theme becomes active, so a cached copy would show the editor
// the old theme. The fallback texts also go out with status 200, as they are valid CSS comments.
void ServeEditorStyle(const theme::Manager& mgr, http::Context& ctx) {
  ctx.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  ctx.set_header("Pragma", "no-cache");
  ctx.set_header("Expires", "0");
  ctx.set_content_type("text/css; charset=utf-8");
  ctx.set_status(200);
  ctx.write(EditorStyleSheet(mgr));
}

}  // namespace

// The parts are joined in cascade order, so a later rule wins over an equal earlier one. A colour
// of "#c00" appends ":root { --theme-primary: #c00 !important; --primary: #c00 !important; }".
// Without style.css the function ends early and editor.css is not read; a missing editor.css is
// merely left out.
std::string EditorStyleSheet(const theme::Manager& mgr) {
  auto active = mgr.GetActiveTheme();
  if (!active) return "/* No active theme */";
  auto style = ReadThemeFile(active->dir, "assets/css/style.css");
  if (!style) return "/* Theme style.css not found */";
  std::string out = std::move(*style);
  if (active->config) {
    auto it = active->config->find("primary_color");
    if (it != active->config->end() && it->second.is_text() && !it->second.as_text().empty()) {
      const std::string& c = it->second.as_text();
      out +=
          "\n:root { --theme-primary: " + c + " !important; --primary: " + c + " !important; }\n";
    }
  }
  if (auto editor = ReadThemeFile(active->dir, "assets/css/editor.css")) {
    out += "\n/* --- Editor Specific Overrides --- */\n" + *editor;
  }
  return out;
}

void RegisterThemeRoutes(http::Routes& admin, const ThemeServices& services) {
  theme::Manager& mgr = services.theme_mgr;
  admin.get("/themes", [&mgr](http::Context& ctx) {
    auto list = mgr.ListThemes();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // Holds the listing's failure or that of the first row that cannot become JSON, so both end in
    // one 500. Rows built before the failure are dropped, and the client gets no partial list.
    Error err = list.error();
    if (list.ok()) {
      for (const auto& info : *list) {
        auto row = theme::ToJSON(info);
        if (!row.ok()) {
          err = row.error();
          break;
        }
        rows.push_back(std::move(*row));
      }
    }
    if (err) {
      web::reply::Envelope(ctx, 500, 500,
                           {{"message", "Failed to list themes"}, {"error", err.message()}});
      return;
    }
    web::reply::OK(ctx, std::move(rows));
  });
  admin.post("/themes/activate", [&mgr](http::Context& ctx) {
    std::string name;
    auto body = ctx.bind_json();
    Error err = body.ok() ? http::JsonFields(*body).get("theme", name).error() : body.error();
    if (err || name.empty()) {
      web::reply::Message(ctx, 400, "Theme name is required");
      return;
    }
    if (Error failed = mgr.ActivateTheme(name)) {
      web::reply::Envelope(ctx, 500, 500,
                           {{"message", "Failed to activate theme"}, {"error", failed.message()}});
      return;
    }
    web::reply::Message(ctx, 200, "Theme activated successfully");
  });
  admin.get("/themes/active/editor-style.css",
            [&mgr](http::Context& ctx) { ServeEditorStyle(mgr, ctx); });
  // The post editor's preview: the content as the public site would
  // evaluate it; nothing is read or written.
  admin.post("/posts/preview-html", [&mgr](http::Context& ctx) {
    std::string html, lang, title;
    auto body = ctx.bind_json();
    Error err = body.ok() ? http::JsonFields(*body)
                                .get("content_html", html)
                                .get("lang", lang)
                                .get("title", title)
                                .error()
                          : body.error();
    if (err) {
      web::reply::Message(ctx, 400, "Invalid request body");
      return;
    }
    // An empty language becomes "zh", while "en" stays "en"; the title is passed on even when
    // empty.
    tmpl::Map data{{"current_lang", tmpl::Value(lang.empty() ? std::string("zh") : lang)},
                   {"title", tmpl::Value(title)}};
    auto evaluated = mgr.EvaluateContent(html, data, "the post preview");
    if (!evaluated.ok()) {
      web::reply::MessageWithError(ctx, 500, "Template render error", evaluated.error());
      return;
    }
    web::reply::OK(ctx, {{"evaluated_html", std::move(*evaluated)}});
  });
}

void RegisterPublicThemeRoutes(http::Routes& app, const ThemeServices& services) {
  theme::Manager& mgr = services.theme_mgr;
  app.get("/themes/active/editor-style.css",
          [&mgr](http::Context& ctx) { ServeEditorStyle(mgr, ctx); });
}

}  // namespace nabix::admin
