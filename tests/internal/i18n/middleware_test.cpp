/*
 * Sends in-process requests through the locale middleware and checks the language GetLang reports.
 * Defaults builds a configuration, LangOf mounts it on a new App and returns the response body,
 * and the tables compare that body with the expected tag. Together the cases fix the order of
 * choice: path prefix, query, Accept-Language when it is on, the default callback, then
 * default_lang. GetLang itself answers "zh" when no language was stored.
 */
#include "internal/i18n/middleware.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/platform/http/server.h"

namespace nabix::i18n {
namespace {

// LangOf reads only target and accept_language; name labels a failed check, and want is compared
// by the table loops.
struct Case {
  const char* name;
  std::string target;
  std::string accept_language;
  std::string want;
};

// Serves GetLang for every path, through the middleware.
std::string LangOf(const LocaleConfig& cfg, const Case& c) {
  http::App app;
  app.use(LocaleMiddleware(cfg));
  const http::Handler echo = [](http::Context& ctx) { ctx.text(200, GetLang(ctx)); };
  app.get("/", echo);
  // The middleware does not run for unmatched requests, as the last test shows, so deeper targets
  // need this catch-all beside the root route.
  app.get("/{rest:path}", echo);
  http::LocalRequest req;
  req.target = c.target;
  if (!c.accept_language.empty()) req.headers = {{"Accept-Language", c.accept_language}};
  return app.serve_local(req).body;
}

LocaleConfig Defaults(std::string option_value) {
  LocaleConfig cfg;
  cfg.default_lang = "zh";
  // Captured by value, because the callback outlives this function's parameter.
  cfg.default_lang_func = [option_value] { return option_value; };
  cfg.disable_accept_language = true;
  cfg.supported_langs = {"zh", "zh-CN", "en", "ja"};
  return cfg;
}

// Rows where nothing matches expect "zh-CN", the callback's answer; "zh" would mean default_lang
// had been used instead.
TEST(LocaleMiddleware, AsStartUpConfiguresIt) {
  const LocaleConfig cfg = Defaults("zh-CN");
  const Case cases[] = {
      {"prefix any case", "/EN/posts/1", "", "en"},
      {"configured spelling", "/zh-cn/posts", "", "zh-CN"},
      {"prefix alone", "/ja", "", "ja"},
      {"prefix with slashes", "//ja//", "", "ja"},
      {"trailing slash", "/en/", "", "en"},
      {"unsupported prefix falls through", "/xx/posts/1", "", "zh-CN"},
      {"query", "/?lang=ZH-cn", "", "zh-CN"},
      {"query unsupported ignored", "/posts/x?lang=xx", "", "zh-CN"},
      {"prefix wins over query", "/en/posts?lang=ja", "", "en"},
      {"segment is not a prefix match", "/english", "", "zh-CN"},
      {"accept-language off", "/", "en-US,en;q=0.9", "zh-CN"},
      {"root", "/", "", "zh-CN"},
  };
  for (const Case& c : cases) EXPECT_EQ(LangOf(cfg, c), c.want) << c.name;
}

TEST(LocaleMiddleware, DefaultChain) {
  const Case root{"root", "/", "", ""};
  EXPECT_EQ(LangOf(Defaults(" ja "), root), "ja");  // trimmed
  EXPECT_EQ(LangOf(Defaults(""), root), "zh");
  EXPECT_EQ(LangOf(Defaults(" \t"), root), "zh");
  // The configured default need not be supported; no callback is fine.
  LocaleConfig cfg = Defaults("");
  cfg.default_lang_func = nullptr;
  cfg.default_lang = "pt-BR";
  EXPECT_EQ(LangOf(cfg, root), "pt-BR");
  // The callback is asked only when nothing in the request decides.
  std::atomic<int> calls = 0;
  cfg.default_lang_func = [&calls] {
    ++calls;
    return std::string("ja");
  };
  EXPECT_EQ(LangOf(cfg, {"p", "/en", "", ""}), "en");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(LangOf(cfg, root), "ja");
  EXPECT_EQ(calls.load(), 1);
}

// For "fr;q=1, zh-TW;q=0.1, en", fr has no match and zh-TW matches zh by its prefix before en is
// reached, so zh wins despite its low quality.
TEST(LocaleMiddleware, AcceptLanguageWhenOn) {
  LocaleConfig cfg = Defaults("");
  cfg.disable_accept_language = false;
  cfg.supported_langs = {"zh", "en"};
  const Case cases[] = {
      {"prefix of a tag", "/", "en-US,en;q=0.9", "en"},
      {"header order, not quality", "/", "fr;q=1, zh-TW;q=0.1, en", "zh"},
      {"exact any case", "/", "EN", "en"},
      {"no match", "/", "fr, de", "zh"},  // falls to the default
      {"query wins", "/?lang=zh", "en", "zh"},
  };
  for (const Case& c : cases) EXPECT_EQ(LangOf(cfg, c), c.want) << c.name;
  EXPECT_EQ(MatchAcceptLanguage(" zh-CN ; q=0.8", {"en", "zh-CN", "zh"}), "zh-CN");
  // The first configured entry that fits wins, so zh as a prefix beats the later exact zh-CN.
  EXPECT_EQ(MatchAcceptLanguage("zh-cn", {"zh", "zh-CN"}), "zh");  // configured order
}

TEST(GetLang, UnsetOrEmptyIsZh) {
  http::App app;
  app.get("/plain", [](http::Context& ctx) { ctx.text(200, GetLang(ctx)); });
  app.get("/empty", [](http::Context& ctx) {
    ctx.set_value(kLangKey, std::string());
    ctx.text(200, GetLang(ctx));
  });
  http::LocalRequest req;
  req.target = "/plain";
  EXPECT_EQ(app.serve_local(req).body, "zh");
  req.target = "/empty";
  EXPECT_EQ(app.serve_local(req).body, "zh");
}

TEST(LocaleMiddleware, NotRunForUnmatchedRequests) {
  // The 404 handler sees no language of its own.
  http::App app;
  app.use(LocaleMiddleware(Defaults("ja")));
  app.get("/x", [](http::Context& ctx) { ctx.text(200, GetLang(ctx)); });
  app.on_error(404, [](http::Context& ctx) { ctx.text(404, GetLang(ctx)); });
  http::LocalRequest req;
  // The path prefix would give en and the callback ja, so zh can only be GetLang's fallback.
  req.target = "/en/missing/page/deep";
  EXPECT_EQ(app.serve_local(req).body, "zh");
}

}  // namespace
}  // namespace nabix::i18n
