// Post operations, JSON forms and the AI configuration.
#include "internal/models/models.h"

#include <gtest/gtest.h>

#include "internal/models/ai.h"
#include "internal/platform/json/json.h"

namespace nabix::models {
namespace {

TEST(Post, URL) {
  struct Case {
    std::string type, slug, permalink, want;
  } cases[] = {
      {"page", "about", "", "/about"},
      {"post", "hello", "", "/posts/hello"},
      {"", "hello", "", "/posts/hello"},
      {"page", "about", "/en/about", "/en/about"},
      {"post", "hello", "/en/posts/hello", "/en/posts/hello"},
  };
  for (const Case& c : cases) {
    Post p;
    p.type = c.type;
    p.slug = c.slug;
    p.permalink = c.permalink;
    EXPECT_EQ(p.URL(), c.want) << c.type << " " << c.slug;
  }
}

TEST(Post, Summary) {
  struct Case {
    std::string excerpt, html, want;
  } cases[] = {
      {"   ", "<p>a</p><p>b</p>", "a b"},
      {" x ", "<p>ignored</p>", " x "},
      {"", "x > y <b>z</b>", "x > y <b>z</b>"},
      {"", "  <h2>Title</h2><p>Body &amp; more</p>  ", "TitleBody &amp; more"},
      {"", "a <b>bold</b> and <i", "a bold and <i"},
      {"", std::string(120, 'a'), std::string(120, 'a')},
      {"", std::string(121, 'a'), std::string(120, 'a') + "..."},
      {"", "<p>" + std::string(130, 'x') + "</p>", std::string(120, 'x') + "..."},
  };
  for (const Case& c : cases) {
    Post p;
    p.excerpt = c.excerpt;
    p.content_html = c.html;
    EXPECT_EQ(p.Summary(), c.want) << c.html;
  }
  // Code points, not bytes, and ideographic spaces are white space.
  Post cn;
  std::string long_cn;
  for (int i = 0; i < 121; ++i) long_cn += "字";
  cn.content_html = "\u3000" + long_cn + "\u3000";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "字";
  EXPECT_EQ(cn.Summary(), want + "...");
}

TEST(Post, PublishDateAndCategory) {
  Post p;
  p.created_at = timefmt::Date(2024, 1, 2, 3, 4, 5, 0, nullptr);
  EXPECT_EQ(p.PublishDate(), p.created_at);
  p.published_at = timefmt::Date(2024, 2, 2, 3, 4, 5, 0, nullptr);
  EXPECT_EQ(p.PublishDate(), *p.published_at);

  EXPECT_EQ(p.Category(), "");  // terms not loaded
  p.terms = std::vector<Term>{{.taxonomy = "tag", .name = "T"},
                              {.taxonomy = "category", .name = "First"},
                              {.taxonomy = "category", .name = "Second"},
                              {.taxonomy = "Category", .name = "Cased"}};
  EXPECT_EQ(p.Category(), "First");
}

TEST(JSON, NeverLeavesSecretsOut) {
  User u;
  u.id = 3;
  u.username = "ann";
  u.password_hash = "$2b$10$secret";
  u.totp_secret = "enc-secret";
  u.totp_last_used_step = 99;
  u.totp_recovery_codes = "codes";
  const std::string text = json::MarshalOrdered(ToJSON(u));
  for (const char* secret : {"password_hash", "$2b$10$secret", "totp_secret", "enc-secret",
                             "totp_last_used_step", "totp_recovery_codes", "codes"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(text,
            R"({"id":3,"username":"ann","email":"","display_name":"","role":"","active":true,)"
            R"("totp_enabled":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  u.totp_verified_at = timefmt::Date(2024, 3, 5, 8, 9, 10, 123000000, nullptr);
  EXPECT_NE(
      json::MarshalOrdered(ToJSON(u)).find(R"("totp_verified_at":"2024-03-05T08:09:10.123Z")"),
      std::string::npos);

  BoundSite b;
  b.token_hash = "hash-value";
  const std::string site = json::MarshalOrdered(ToJSON(b));
  EXPECT_EQ(site.find("token_hash"), std::string::npos);
  EXPECT_EQ(site.find("hash-value"), std::string::npos);
}

TEST(JSON, PostKeepsFieldOrderAndEmbedsStoredJSON) {
  Post p;
  p.id = 1;
  p.content_json.raw = R"({"type":"doc","content":[]})";
  p.meta.raw = "";
  p.parent_id = 4;
  auto o = ToJSON(p);
  ASSERT_TRUE(o.ok());
  std::vector<std::string> keys;
  for (auto it = o->begin(); it != o->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",           "uuid",         "translation_group_id",
                                            "lang",         "type",         "status",
                                            "title",        "slug",         "excerpt",
                                            "content_json", "content_html", "meta",
                                            "author_id",    "parent_id",    "menu_order",
                                            "published_at", "created_at",   "updated_at",
                                            "terms",        "permalink"}));
  EXPECT_EQ(json::MarshalOrdered((*o)["content_json"]), R"({"type":"doc","content":[]})");
  EXPECT_TRUE((*o)["meta"].is_null());
  EXPECT_TRUE((*o)["terms"].is_null());
  EXPECT_TRUE((*o)["published_at"].is_null());
  EXPECT_EQ((*o)["parent_id"], 4);

  p.terms = std::vector<Term>{};
  EXPECT_TRUE((*ToJSON(p))["terms"].is_array());

  p.meta.raw = "{broken";
  auto bad = ToJSON(p);
  EXPECT_FALSE(bad.ok());  // never spliced into a reply unchecked
  Option opt{.key = "k", .value_json = {"</script>"}};
  EXPECT_FALSE(ToJSON(opt).ok());
  opt.value_json.raw = R"("<b>")";
  EXPECT_EQ(json::MarshalOrdered(*ToJSON(opt)),
            R"({"key":"k","value_json":"\u003cb\u003e","autoload":true})");
}

TEST(JSON, UsageLogLeavesEmptyTextsOut) {
  AIUsageLog l;
  l.caller = "c";
  l.user_prompt = "hi";
  const std::string text = json::MarshalOrdered(ToJSON(l));
  EXPECT_EQ(text.find("error_msg"), std::string::npos);
  EXPECT_EQ(text.find("system_prompt"), std::string::npos);
  EXPECT_EQ(text.find("response_text"), std::string::npos);
  EXPECT_NE(text.find(R"("user_prompt":"hi")"), std::string::npos);
}

TEST(AIConfig, DefaultMirrorsTheRecommendedProfile) {
  const AIConfig c = DefaultAIConfig();
  ASSERT_EQ(c.profiles.size(), 7u);
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.pool_enabled);
  EXPECT_EQ(c.active_id, "gemini-31-flash-lite");
  EXPECT_EQ(c.default_model, "gemini-3.1-flash-lite");
  EXPECT_EQ(c.base_url, kGeminiBaseURL);
  EXPECT_EQ(c.api_key, "");
  EXPECT_DOUBLE_EQ(c.temperature, 0.7);
  EXPECT_EQ(c.timeout_sec, 60);
  for (const AIProfile& p : c.profiles) {
    EXPECT_EQ(p.api_key, "") << p.id;
    EXPECT_FALSE(p.in_pool) << p.id;
  }
  EXPECT_EQ(c.profiles[5].base_url, kDeepSeekBaseURL);
  EXPECT_EQ(c.profiles[6].default_model, "gpt-4o-mini");
  EXPECT_TRUE(c.profiles[3].is_recommended);
}

TEST(AIConfig, ParseReadsWhatToJSONWrites) {
  AIConfig c = DefaultAIConfig();
  c.pool_enabled = true;
  c.profiles[1].in_pool = true;
  c.profiles[1].api_key = "k1,k2";
  auto back = ParseAIConfig(json::MarshalOrdered(ToJSON(c)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->pool_enabled);
  EXPECT_TRUE(back->profiles[1].in_pool);
  EXPECT_EQ(back->profiles[1].api_key, "k1,k2");
  EXPECT_EQ(back->profiles[2].name, "Gemini 3.1 Flash Lite (推荐)");
  EXPECT_EQ(json::MarshalOrdered(ToJSON(*back)), json::MarshalOrdered(ToJSON(c)));
}

TEST(AIConfig, ParseFollowsTheStoredForm) {
  auto c = ParseAIConfig(R"({"Provider":"openai","timeout_sec":1e2,"extra":1,"api_key":null})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->provider, "openai");  // keys match without regard to case
  EXPECT_EQ(c->timeout_sec, 100);
  EXPECT_TRUE(c->profiles.empty());
  for (const char* bad :
       {R"({"enabled":"yes"})", R"({"timeout_sec":1.5})", R"({"profiles":{}})", "[1]", "{", ""}) {
    EXPECT_FALSE(ParseAIConfig(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace nabix::models
