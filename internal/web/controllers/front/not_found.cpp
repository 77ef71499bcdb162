// The not-found answer of the public site.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/i18n/middleware.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/web/controllers/front/controller.h"
#include "internal/web/controllers/front/seo.h"
#include "internal/web/reply.h"

namespace nabix::front {

namespace {

// Seconds. The theme view, the refresh tag and the fallback's countdown all get this one value, so
// they agree on when the visitor leaves.
constexpr int kRedirectDelay = 3;

// The built-in page for a theme that cannot render "404.html". The title and
// home URL are escaped: an "&" in the site title would break the page.
void RenderFallback404(http::Context& ctx, const std::string& home_url, int delay,
                       const std::string& site_title) {
  const std::string home = text::EscapeHTML(home_url);
  const std::string title = text::EscapeHTML(site_title);
  // The script's copy of the URL sits inside a JS string in an attribute-free
  // script: escaping for HTML keeps "</script>" out; JSON quoting keeps the
  // string closed.
  const std::string home_js = nlohmann::json(home_url).dump();
  // fmt reads single braces as arguments, so those of the CSS and script are doubled; a rule added
  // here needs the same. The URL goes in twice: {2} is HTML-escaped for the attributes, {3} is the
  // quoted string the script assigns.
  std::string page = fmt::format(
      R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>404 页面未找到 - {0}</title>
<meta name="robots" content="noindex, nofollow">
<meta http-equiv="refresh" content="{1};url={2}" />
<style>
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; font-family: system-ui, sans-serif; background: #f5f6f8; color: #222; }}
.card {{ background: #fff; padding: 40px 48px; border-radius: 12px; box-shadow: 0 8px 30px rgba(0,0,0,.08); text-align: center; max-width: 420px; }}
.code {{ font-size: 72px; font-weight: 700; margin: 0; color: #3b82f6; }}
.badge {{ display: inline-block; margin: 16px 0; padding: 6px 12px; border-radius: 999px; background: #eef2ff; }}
.button {{ display: inline-block; padding: 10px 20px; border-radius: 8px; background: #3b82f6; color: #fff; text-decoration: none; }}
</style>
</head>
<body>
<div class="card">
<p class="code">404</p>
<h1>您访问的页面不存在</h1>
<p>该页面可能已被删除、移动到其他地址，或链接输入有误。</p>
<p class="badge"><span id="countdown">{1}</span> 秒后自动返回首页</p>
<p><a class="button" href="{2}">立即返回首页</a></p>
</div>
<script>
(function () {{
  var left = {1};
  var el = document.getElementById("countdown");
  var timer = setInterval(function () {{
    left -= 1;
    if (el) el.textContent = String(left);
    if (left <= 0) {{ clearInterval(timer); window.location.href = {3}; }}
  }}, 1000);
}})();
</script>
</body>
</html>
)",
      title, delay, home, home_js);
  ctx.set_content_type("text/html; charset=utf-8");
  ctx.write(page);
}

// substr stops at the end of `s`, so a path shorter than the prefix compares unequal instead of
// throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Letter case counts in both lists. "/blog/logo.png" matches no prefix but is taken by its suffix;
// "/blog/logo" is taken by neither and can get the HTML page.
bool FileLikePath(std::string_view path) {
  static constexpr std::string_view kPrefixes[] = {"/api", "/admin", "/uploads", "/themes",
                                                   "/assets"};
  static constexpr std::string_view kSuffixes[] = {".png",  ".jpg",   ".jpeg", ".webp", ".gif",
                                                   ".svg",  ".ico",   ".css",  ".js",   ".map",
                                                   ".woff", ".woff2", ".ttf"};
  for (std::string_view p : kPrefixes) {
    if (StartsWith(path, p)) return true;
  }
  for (std::string_view s : kSuffixes) {
    if (path.ends_with(s)) return true;
  }
  return false;
}

// The order of the branches decides the answer: file-like paths first, then JSON clients, then the
// configured redirect, and last the themed page with the built-in one behind it. A missing image
// thus gets a short text, without an option read or a page rendered, even when the client accepts
// JSON.
void FrontController::HandleNotFound(http::Context& ctx) const {
  std::string_view path = ctx.path();
  if (FileLikePath(path)) {
    if (StartsWith(path, "/api")) {
      web::reply::Message(ctx, 404, "Resource not found");
    } else {
      ctx.text(404, "404 Not Found");
    }
    return;
  }
  if (IsJSONRequest(ctx)) {
    web::reply::Message(ctx, 404, "Content not found");
    return;
  }
  std::string default_lang = Option("default_language");
  // Filled in before the comparison below: with the option unset, a "zh" request goes home to "/"
  // and not to "/zh".
  if (default_lang.empty()) default_lang = "zh";
  const std::string lang = i18n::GetLang(ctx);
  // The default language lives at the root, others under their lower-case prefix. With default
  // "zh", "ZH" gives "/", "en" gives "/en" and "zh-CN" gives "/zh-cn".
  const std::string home_url =
      lang.empty() || text::EqualFold(lang, default_lang) ? "/" : "/" + text::ToLower(lang);
  const std::string action = Option("not_found_action");
  // Only these two exact values redirect; anything else, empty included, goes on to the 404 page.
  // File-like and JSON requests have returned by now, so they keep their 404 whatever the option
  // says.
  if (action == "redirect_301" || action == "redirect_302") {
    ctx.redirect(action == "redirect_301" ? 301 : 302, home_url);
    return;
  }
  std::string site_title = Option("site_title");
  if (site_title.empty()) site_title = "Nabix";
  // `head_html` is ready-made markup, so the URL is escaped before it goes in; for "/en" the tag's
  // content reads "3;url=/en".
  tmpl::Map seo{{"title", "404 页面未找到 - " + site_title},
                {"noindex", true},
                {"head_html", fmt::format(R"(<meta http-equiv="refresh" content="{};url={}" />)",
                                          kRedirectDelay, text::EscapeHTML(home_url))}};
  tmpl::Map data{{"current_lang", lang},
                 {"home_url", home_url},
                 {"redirect_delay", kRedirectDelay},
                 {"seo", std::move(seo)}};
  // Drops any body already written for this request, so the page doesn't follow leftover output.
  ctx.clear_body();
  ctx.set_status(404);
  if (Error err = RenderThemeView(ctx, "404.html", data); err) {
    RenderFallback404(ctx, home_url, kRedirectDelay, site_title);
  }
  // Set again because rendering comes in between: whatever status it left, the answer goes out as
  // 404.
  ctx.set_status(404);
}

void FrontController::RobotsTxt(http::Context& ctx) const {
  std::string body =
      "User-agent: *\nAllow: /\nDisallow: /admin/\nDisallow: /api/\nDisallow: /wp-admin/\n\n";
  // Crawlers expect a full URL on this line, hence the base URL in front of the path; with the
  // sitemap off the line is left out.
  if (IsSitemapEnabled()) body += "Sitemap: " + GetBaseURL(ctx, opt_store) + "/sitemap.xml\n";
  ctx.text(200, body);
}

}  // namespace nabix::front
