// Post operations, field lists, JSON forms and the AI configuration.
#include "internal/models/models.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/models/ai.h"
#include "internal/models/fields.h"
#include "internal/platform/json/json.h"

namespace nabix::models {
namespace {

// A permalink, when set, is returned as it stands. Without one, a page sits at the root and other
// types go under /posts/, an empty type included.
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

// An excerpt with any visible text wins and is returned with its own spaces. Otherwise the HTML is
// stripped of tags, trimmed and cut after 120 characters, with "..." added only if something was
// cut. Entities stay encoded. A paragraph following a paragraph gets a space between them, but a
// heading before a paragraph does not: "TitleBody". A tag never closed stays as text, and so do
// tags that come after a stray ">".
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
  // The character takes three bytes in UTF-8, so 121 of them are 363 bytes, and a cut after 120
  // bytes would leave just 40. The ideographic spaces around them must go before counting, or the
  // first would use up one of the 120 places.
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
  // Until a publication time is set, the creation time serves in its place.
  EXPECT_EQ(p.PublishDate(), p.created_at);
  p.published_at = timefmt::Date(2024, 2, 2, 3, 4, 5, 0, nullptr);
  EXPECT_EQ(p.PublishDate(), *p.published_at);

  EXPECT_EQ(p.Category(), "");  // terms not loaded
  // The tag is passed over and the first term of the category taxonomy wins, so the order of the
  // terms decides the answer.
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
  // Both keys and values are searched for, so a secret written under some other key would be found
  // as well.
  for (const char* secret : {"password_hash", "$2b$10$secret", "totp_secret", "enc-secret",
                             "totp_last_used_step", "totp_recovery_codes", "codes"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Shows the defaults too: a new user is active, an unset time is written as year 1, and
  // totp_verified_at is left out altogether while it has no value.
  EXPECT_EQ(text,
            R"({"id":3,"username":"ann","email":"","display_name":"","role":"","active":true,)"
            R"("totp_enabled":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");
  // 123000000 nanoseconds are written as .123, with the trailing zeros dropped.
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
  // The raw member holds JSON text as stored. It must come out as a nested object, not as a quoted
  // string.
  p.content_json.raw = R"({"type":"doc","content":[]})";
  // Empty stored text is not a parse error; it becomes null, as checked below.
  p.meta.raw = "";
  p.parent_id = 4;
  auto o = ToJSON(p);
  ASSERT_TRUE(o.ok());
  std::vector<std::string> keys;
  // The ordered object is walked in the order its keys were added, so this compares the order as
  // well as the names.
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
  // Terms that were never loaded give null, whereas a loaded but empty list gives an array, so a
  // reader can tell the two apart.
  EXPECT_TRUE((*o)["terms"].is_null());
  EXPECT_TRUE((*o)["published_at"].is_null());
  EXPECT_EQ((*o)["parent_id"], 4);

  p.terms = std::vector<Term>{};
  EXPECT_TRUE((*ToJSON(p))["terms"].is_array());

  // One malformed column makes the whole conversion fail; no partial object comes back.
  p.meta.raw = "{broken";
  auto bad = ToJSON(p);
  EXPECT_FALSE(bad.ok());  // never spliced into a reply unchecked
  // Bare text is not JSON, so this fails for the same reason as the broken meta above.
  Option opt{.key = "k", .value_json = {"</script>"}};
  EXPECT_FALSE(ToJSON(opt).ok());
  // The quotes are part of the stored text, which makes it a valid JSON string. The angle brackets
  // are escaped on writing, so the value cannot close a script element it is embedded in.
  opt.value_json.raw = R"("<b>")";
  EXPECT_EQ(json::MarshalOrdered(*ToJSON(opt)),
            R"({"key":"k","value_json":"\u003cb\u003e","autoload":true})");
}

// Empty error, system prompt and response texts leave out their keys as well as their values. The
// filled record further down covers the opposite case, where all of them appear.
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

// One record of each type with every field set, and its JSON text.
struct FilledCase {
  const char* name;
  // A Result even for forms that cannot fail, so that both kinds fit in one list.
  Result<OrderedJSON> json;
  const char* want;
};

// Wraps the plain object of a form that cannot fail. Forms that hold stored JSON return a Result
// already and go into the list without it.
Result<OrderedJSON> AsResult(OrderedJSON o) { return o; }

// Each expected text is written out by hand and must change together with the record's field list.
// Fields that are never written are filled in as well, so that their absence from the text means
// something. Two tests use the list, one for the exact text and one for the secrets.
std::vector<FilledCase> FilledRecords() {
  // The three times cover a full nanosecond fraction, no fraction and a half second, which is
  // written as .5. Being different, they also show up most swaps between two time fields. The null
  // last argument gives UTC, hence the Z in the texts.
  const Time t1 = timefmt::Date(2024, 3, 5, 8, 9, 10, 123456789, nullptr);
  const Time t2 = timefmt::Date(2023, 12, 31, 23, 59, 59, 0, nullptr);
  const Time t3 = timefmt::Date(2025, 1, 2, 3, 4, 5, 500000000, nullptr);
  // Kept in a variable because it is used twice, as a record of its own and as the one term inside
  // the post.
  const Term term{.id = 7,
                  .translation_group_id = "tg-term",
                  .lang = "en",
                  .taxonomy = "category",
                  .name = "News",
                  .slug = "news",
                  .description = "All <news>",
                  .parent_id = 2};
  std::vector<FilledCase> cases;
  // The two flags are the opposite of a new user's defaults, so a form that ignored the members
  // would be noticed. The password hash, secret, step and recovery codes are set but do not appear
  // in the text.
  cases.push_back(
      {"User",
       AsResult(ToJSON(User{.id = 3,
                            .username = "ann",
                            .password_hash = "$2b$10$hash",
                            .email = "ann@example.com",
                            .display_name = "Ann",
                            .role = "admin",
                            .active = false,
                            .totp_enabled = true,
                            .totp_secret = "enc-secret",
                            .totp_last_used_step = 99,
                            .totp_recovery_codes = "codes",
                            .totp_verified_at = t1,
                            .created_at = t2,
                            .updated_at = t3})),
       R"({"id":3,"username":"ann","email":"ann@example.com","display_name":"Ann",)"
       R"("role":"admin","active":false,"totp_enabled":true,)"
       R"("totp_verified_at":"2024-03-05T08:09:10.123456789Z",)"
       R"("created_at":"2023-12-31T23:59:59Z","updated_at":"2025-01-02T03:04:05.5Z"})"});
  cases.push_back(
      {"Term", AsResult(ToJSON(term)),
       R"({"id":7,"translation_group_id":"tg-term","lang":"en","taxonomy":"category",)"
       R"("name":"News","slug":"news","description":"All \u003cnews\u003e","parent_id":2})"});
  // The stored JSON is parsed and written again, not copied: 1.5e3 comes out as 1500. The keys of
  // meta stay in their stored order, z before a. The term inside the post has the same text as a
  // term written alone.
  cases.push_back(
      {"Post",
       ToJSON(Post{.id = 1,
                   .uuid = "u-1",
                   .translation_group_id = "tg-1",
                   .lang = "en",
                   .type = "page",
                   .status = "published",
                   .title = "Hello & bye",
                   .slug = "hello",
                   .excerpt = "Short",
                   .content_json = {R"({"type":"doc","content":[{"n":1.5e3}]})"},
                   .content_html = "<p>Hi</p>",
                   .meta = {R"({"z":1,"a":[true,null]})"},
                   .author_id = 3,
                   .parent_id = 9,
                   .menu_order = -2,
                   .published_at = t1,
                   .created_at = t2,
                   .updated_at = t3,
                   .terms = std::vector<Term>{term},
                   .permalink = "/en/hello"}),
       R"({"id":1,"uuid":"u-1","translation_group_id":"tg-1","lang":"en","type":"page",)"
       R"("status":"published","title":"Hello \u0026 bye","slug":"hello","excerpt":"Short",)"
       R"("content_json":{"type":"doc","content":[{"n":1500}]},)"
       R"("content_html":"\u003cp\u003eHi\u003c/p\u003e","meta":{"z":1,"a":[true,null]},)"
       R"("author_id":3,"parent_id":9,"menu_order":-2,)"
       R"("published_at":"2024-03-05T08:09:10.123456789Z","created_at":"2023-12-31T23:59:59Z",)"
       R"("updated_at":"2025-01-02T03:04:05.5Z","terms":[{"id":7,"translation_group_id":"tg-term",)"
       R"("lang":"en","taxonomy":"category","name":"News","slug":"news",)"
       R"("description":"All \u003cnews\u003e","parent_id":2}],"permalink":"/en/hello"})"});
  // Stored JSON need not be an object; a bare array is embedded in the same way.
  cases.push_back(
      {"PostRevision",
       ToJSON(PostRevision{.id = 4, .post_id = 1, .content_json = {"[1,2]"}, .created_at = t1}),
       R"({"id":4,"post_id":1,"content_json":[1,2],)"
       R"("created_at":"2024-03-05T08:09:10.123456789Z"})"});
  // The value carries its own quotes because it is JSON text, and it is written once, not quoted
  // again. autoload is false here since a new option has it true.
  cases.push_back(
      {"Option",
       ToJSON(Option{.key = "site_title", .value_json = {R"("Nabix")"}, .autoload = false}),
       R"({"key":"site_title","value_json":"Nabix","autoload":false})"});
  // Unlike the user's secret fields, secret is part of this form. The events come from stored
  // JSON, so this form returns a Result and is not wrapped.
  cases.push_back({"WebhookEndpoint",
                   ToJSON(WebhookEndpoint{.id = 5,
                                          .url = "https://hook.example/x?a=1&b=2",
                                          .secret = "whsec",
                                          .events = {R"(["post.created","post.deleted"])"},
                                          .active = false}),
                   R"({"id":5,"url":"https://hook.example/x?a=1\u0026b=2","secret":"whsec",)"
                   R"("events":["post.created","post.deleted"],"active":false})"});
  // Width and height differ, as do the two times, so a swapped pair would change the text.
  cases.push_back({"Media",
                   AsResult(ToJSON(Media{.id = 6,
                                         .file_name = "a.png",
                                         .file_path = "/uploads/2024/a.png",
                                         .mime_type = "image/png",
                                         .file_size = 1234,
                                         .width = 640,
                                         .height = 480,
                                         .alt_text = "Alt",
                                         .author_id = 3,
                                         .created_at = t2,
                                         .updated_at = t3})),
                   R"({"id":6,"file_name":"a.png","file_path":"/uploads/2024/a.png",)"
                   R"("mime_type":"image/png","file_size":1234,"width":640,"height":480,)"
                   R"("alt_text":"Alt","author_id":3,"created_at":"2023-12-31T23:59:59Z",)"
                   R"("updated_at":"2025-01-02T03:04:05.5Z"})"});
  // 9000000000 is more than 32 bits can hold, so it shows that the size keeps its full range and
  // is written in plain digits, without an exponent.
  cases.push_back(
      {"RepoFile",
       AsResult(ToJSON(RepoFile{.id = 8,
                                .file_name = "tool.zip",
                                .file_path = "/repo/tool.zip",
                                .stored_name = "ab12.zip",
                                .slug = "tool",
                                .category = "software",
                                .ext = "zip",
                                .mime_type = "application/zip",
                                .file_size = 9000000000,
                                .sha256 = "deadbeef",
                                .download_count = 42,
                                .description = "A tool",
                                .author_id = 3,
                                .created_at = t2,
                                .updated_at = t3})),
       R"({"id":8,"file_name":"tool.zip","file_path":"/repo/tool.zip",)"
       R"("stored_name":"ab12.zip","slug":"tool","category":"software","ext":"zip",)"
       R"("mime_type":"application/zip","file_size":9000000000,"sha256":"deadbeef",)"
       R"("download_count":42,"description":"A tool","author_id":3,)"
       R"("created_at":"2023-12-31T23:59:59Z","updated_at":"2025-01-02T03:04:05.5Z"})"});
  // The status is a number in this record, whereas the gateway log and the order further down hold
  // theirs as text.
  cases.push_back({"RepoFileDownload",
                   AsResult(ToJSON(RepoFileDownload{.id = 9,
                                                    .file_id = 8,
                                                    .ip = "203.0.113.5",
                                                    .user_agent = "curl/8",
                                                    .referer = "https://r.example/",
                                                    .status = 3,
                                                    .duration_ms = 250,
                                                    .created_at = t1})),
                   R"({"id":9,"file_id":8,"ip":"203.0.113.5","user_agent":"curl/8",)"
                   R"("referer":"https://r.example/","status":3,"duration_ms":250,)"
                   R"("created_at":"2024-03-05T08:09:10.123456789Z"})"});
  // Each of the three times has its own value, so an expiry written from the wrong member cannot
  // go unnoticed.
  cases.push_back(
      {"RepoIPBan",
       AsResult(ToJSON(RepoIPBan{.id = 10,
                                 .ip = "198.51.100.7",
                                 .reason = "abuse",
                                 .banned_by = 3,
                                 .expires_at = t3,
                                 .created_at = t1,
                                 .updated_at = t2})),
       R"({"id":10,"ip":"198.51.100.7","reason":"abuse","banned_by":3,)"
       R"("expires_at":"2025-01-02T03:04:05.5Z",)"
       R"("created_at":"2024-03-05T08:09:10.123456789Z","updated_at":"2023-12-31T23:59:59Z"})"});
  // The body happens to look like JSON but is ordinary text, so it is written as a quoted string
  // with its inner quotes escaped. Nothing is parsed, and the form cannot fail.
  cases.push_back(
      {"CustomAPI",
       AsResult(ToJSON(CustomAPI{.id = 11,
                                 .path = "/api/custom/x",
                                 .content_type = "text/plain",
                                 .body = "{\"a\":1}",
                                 .enabled = false,
                                 .description = "X",
                                 .created_at = t1,
                                 .updated_at = t2})),
       R"({"id":11,"path":"/api/custom/x","content_type":"text/plain",)"
       R"("body":"{\"a\":1}","enabled":false,"description":"X",)"
       R"("created_at":"2024-03-05T08:09:10.123456789Z","updated_at":"2023-12-31T23:59:59Z"})"});
  // With all the texts filled in, the keys that are dropped when empty appear here, which fixes
  // their place between success and created_at.
  cases.push_back(
      {"AIUsageLog",
       AsResult(ToJSON(AIUsageLog{.id = 12,
                                  .caller = "editor",
                                  .provider = "gemini",
                                  .model = "m1",
                                  .mode = "chat",
                                  .image_count = 2,
                                  .prompt_tokens = 100,
                                  .completion_tokens = 50,
                                  .duration_ms = 900,
                                  .success = true,
                                  .error_msg = "none",
                                  .system_prompt = "sys",
                                  .user_prompt = "usr",
                                  .response_text = "resp",
                                  .created_at = t1})),
       R"({"id":12,"caller":"editor","provider":"gemini","model":"m1","mode":"chat",)"
       R"("image_count":2,"prompt_tokens":100,"completion_tokens":50,"duration_ms":900,)"
       R"("success":true,"error_msg":"none","system_prompt":"sys","user_prompt":"usr",)"
       R"("response_text":"resp","created_at":"2024-03-05T08:09:10.123456789Z"})"});
  // The creation time is later than the update time here. The form writes what it is given and
  // does not check that the times make sense.
  cases.push_back(
      {"RedirectRule",
       AsResult(ToJSON(RedirectRule{.id = 13,
                                    .source_path = "/old",
                                    .target_url = "/new",
                                    .status_code = 302,
                                    .hits = 5,
                                    .enabled = false,
                                    .note = "moved",
                                    .created_at = t1,
                                    .updated_at = t2})),
       R"({"id":13,"source_path":"/old","target_url":"/new","status_code":302,"hits":5,)"
       R"("enabled":false,"note":"moved","created_at":"2024-03-05T08:09:10.123456789Z",)"
       R"("updated_at":"2023-12-31T23:59:59Z"})"});
  // last_seen_at is written before created_at: the keys follow the field list, not the order in
  // time.
  cases.push_back(
      {"NotFoundLog",
       AsResult(ToJSON(NotFoundLog{.id = 14,
                                   .path = "/missing",
                                   .referer = "https://r.example/",
                                   .user_agent = "bot",
                                   .hits = 3,
                                   .last_seen_at = t3,
                                   .created_at = t1})),
       R"({"id":14,"path":"/missing","referer":"https://r.example/","user_agent":"bot",)"
       R"("hits":3,"last_seen_at":"2025-01-02T03:04:05.5Z",)"
       R"("created_at":"2024-03-05T08:09:10.123456789Z"})"});
  // The content ends in a real line break, which the expected raw string shows as a backslash and
  // an n.
  cases.push_back(
      {"SiteRootFile",
       AsResult(ToJSON(SiteRootFile{.id = 15,
                                    .filename = "robots.txt",
                                    .content_type = "text/plain",
                                    .content = "User-agent: *\n",
                                    .enabled = false,
                                    .updated_at = t2})),
       R"({"id":15,"filename":"robots.txt","content_type":"text/plain",)"
       R"("content":"User-agent: *\n","enabled":false,"updated_at":"2023-12-31T23:59:59Z"})"});
  // The plan's expiry and the quota's reset date have different values, and so do the three token
  // counts, which keeps neighbouring fields apart.
  cases.push_back({"CloudAccount",
                   AsResult(ToJSON(CloudAccount{.id = 16,
                                                .user_id = 3,
                                                .active_plan_code = "pro",
                                                .plan_expires_at = t3,
                                                .sub_quota_remaining = 1000,
                                                .sub_reset_at = t1,
                                                .topup_quota_remaining = 500,
                                                .total_used_tokens = 77,
                                                .created_at = t1,
                                                .updated_at = t2})),
                   R"({"id":16,"user_id":3,"active_plan_code":"pro",)"
                   R"("plan_expires_at":"2025-01-02T03:04:05.5Z","sub_quota_remaining":1000,)"
                   R"("sub_reset_at":"2024-03-05T08:09:10.123456789Z","topup_quota_remaining":500,)"
                   R"("total_used_tokens":77,"created_at":"2024-03-05T08:09:10.123456789Z",)"
                   R"("updated_at":"2023-12-31T23:59:59Z"})"});
  // The prefix of the token is written while its hash is not. The hash is filled in here so that
  // the search for secrets further down has something to find if that changes.
  cases.push_back(
      {"BoundSite",
       AsResult(ToJSON(BoundSite{.id = 17,
                                 .user_id = 3,
                                 .site_id = "site-1",
                                 .site_name = "Blog",
                                 .site_url = "https://blog.example",
                                 .token_hash = "hash-value",
                                 .token_prefix = "nbx_",
                                 .trial_granted = true,
                                 .last_seen_at = t3,
                                 .created_at = t1,
                                 .updated_at = t2})),
       R"({"id":17,"user_id":3,"site_id":"site-1","site_name":"Blog",)"
       R"("site_url":"https://blog.example","token_prefix":"nbx_","trial_granted":true,)"
       R"("last_seen_at":"2025-01-02T03:04:05.5Z",)"
       R"("created_at":"2024-03-05T08:09:10.123456789Z","updated_at":"2023-12-31T23:59:59Z"})"});
  // This record has no numeric id; its text starts with the site's id.
  cases.push_back(
      {"TrialClaim",
       AsResult(ToJSON(TrialClaim{
           .site_id = "site-1", .user_id = 3, .granted_tokens = 5000, .claimed_at = t1})),
       R"({"site_id":"site-1","user_id":3,"granted_tokens":5000,)"
       R"("claimed_at":"2024-03-05T08:09:10.123456789Z"})"});
  // The change is signed: using 120 of 1000 tokens is a delta of -120 and leaves 880. The minus
  // sign must survive in the text.
  cases.push_back(
      {"QuotaLedger",
       AsResult(ToJSON(QuotaLedger{.id = 18,
                                   .user_id = 3,
                                   .site_id = "site-1",
                                   .change_type = "consume",
                                   .bucket = "sub",
                                   .delta = -120,
                                   .balance_after = 880,
                                   .ref_id = "req-1",
                                   .note = "chat",
                                   .created_at = t1})),
       R"({"id":18,"user_id":3,"site_id":"site-1","change_type":"consume","bucket":"sub",)"
       R"("delta":-120,"balance_after":880,"ref_id":"req-1","note":"chat",)"
       R"("created_at":"2024-03-05T08:09:10.123456789Z"})"});
  // Four whole numbers stand in a row, so they are 10, 20, 30 and 40 to make any mix-up among them
  // visible.
  cases.push_back(
      {"AIGatewayLog",
       AsResult(ToJSON(AIGatewayLog{.id = 19,
                                    .user_id = 3,
                                    .site_id = "site-1",
                                    .caller = "editor",
                                    .model = "m1",
                                    .prompt_tokens = 10,
                                    .completion_tokens = 20,
                                    .total_tokens = 30,
                                    .cost_time_ms = 40,
                                    .status = "ok",
                                    .created_at = t1})),
       R"({"id":19,"user_id":3,"site_id":"site-1","caller":"editor","model":"m1",)"
       R"("prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"cost_time_ms":40,)"
       R"("status":"ok","created_at":"2024-03-05T08:09:10.123456789Z"})"});
  // Both prices are whole numbers and are written without a decimal point, and 100000 is written
  // out in full.
  cases.push_back(
      {"CloudProduct",
       AsResult(ToJSON(CloudProduct{.id = 20,
                                    .code = "pro-30",
                                    .name = "Pro",
                                    .type = "plan",
                                    .duration_days = 30,
                                    .quota_tokens = 100000,
                                    .price_cny = 990,
                                    .price_usd = 199,
                                    .description = "Monthly",
                                    .sort_order = 2,
                                    .active = false,
                                    .created_at = t1,
                                    .updated_at = t2})),
       R"({"id":20,"code":"pro-30","name":"Pro","type":"plan","duration_days":30,)"
       R"("quota_tokens":100000,"price_cny":990,"price_usd":199,"description":"Monthly",)"
       R"("sort_order":2,"active":false,"created_at":"2024-03-05T08:09:10.123456789Z",)"
       R"("updated_at":"2023-12-31T23:59:59Z"})"});
  // The order is paid although its delivery failed: the two states are separate fields, and the
  // error text belongs to the delivery.
  cases.push_back(
      {"CloudOrder",
       AsResult(ToJSON(CloudOrder{.id = 21,
                                  .order_no = "NO-1",
                                  .user_id = 3,
                                  .product_id = 20,
                                  .product_name = "Pro",
                                  .channel = "alipay",
                                  .currency = "CNY",
                                  .amount = 990,
                                  .status = "paid",
                                  .trade_no = "T-1",
                                  .pay_url = "https://pay.example/1",
                                  .delivery_status = "failed",
                                  .delivery_error = "timeout",
                                  .delivered_at = t3,
                                  .paid_at = t2,
                                  .created_at = t1,
                                  .updated_at = t2})),
       R"({"id":21,"order_no":"NO-1","user_id":3,"product_id":20,"product_name":"Pro",)"
       R"("channel":"alipay","currency":"CNY","amount":990,"status":"paid","trade_no":"T-1",)"
       R"("pay_url":"https://pay.example/1","delivery_status":"failed",)"
       R"("delivery_error":"timeout","delivered_at":"2025-01-02T03:04:05.5Z",)"
       R"("paid_at":"2023-12-31T23:59:59Z","created_at":"2024-03-05T08:09:10.123456789Z",)"
       R"("updated_at":"2023-12-31T23:59:59Z"})"});
  return cases;
}

TEST(JSON, FilledRecordOfEachTypeKeepsItsExactText) {
  const std::vector<FilledCase> cases = FilledRecords();
  // The same number is expected of the field lists further down. A new record type therefore needs
  // a filled case here and both counts raised.
  EXPECT_EQ(cases.size(), 22u);
  for (const FilledCase& c : cases) {
    // The streamed text is evaluated only when the check fails, so error() is not asked of a good
    // result. The stop also keeps the next line from reading a result without a value.
    ASSERT_TRUE(c.json.ok()) << c.name << ": " << c.json.error().message();
    EXPECT_EQ(json::MarshalOrdered(*c.json), c.want) << c.name;
  }
}

// Facts of one record's field list, gathered over every record type.
struct ListFacts {
  // Names the record in failure messages and forms the first half of "table.field".
  std::string table;
  std::vector<std::string> never_in_json;
  bool has_raw_json = false;
  // True if the record's ToJSON returns something other than a plain object, that is, a result
  // that has to be checked.
  bool form_can_fail = false;
  std::set<std::string> duplicate_names;
  // Counts pairs, not fields: three entries for one member would give 3.
  int shared_members = 0;
};

// Reads one record's field list and works out what the two tests below need. No record is created;
// the list and the types are enough.
template <typename T>
ListFacts FactsOf() {
  ListFacts facts{.table = std::string(T::TableName())};
  // The return type is examined at compile time: declval stands for a record inside decltype, and
  // ToJSON is never called.
  facts.form_can_fail = !std::is_same_v<decltype(ToJSON(std::declval<const T&>())), OrderedJSON>;
  std::set<std::string_view> names;
  const std::vector<Field<T>>& fields = FieldsOf<T>();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field<T>& f = fields[i];
    // insert reports false for a name already in the set, which is how a repeat is noticed.
    if (!names.insert(f.name).second) facts.duplicate_names.emplace(f.name);
    // Compares the field's member with those of all earlier fields, adding 1 for each match. The
    // members are variants, so two of different types are unequal without further comparison.
    for (size_t j = 0; j < i; ++j) facts.shared_members += fields[j].member == f.member;
    if (f.options.json == InJSON::kNever) facts.never_in_json.emplace_back(f.name);
    // Either of the two stored JSON types is enough, and once true the flag stays true for the
    // rest of the list.
    facts.has_raw_json = facts.has_raw_json || std::holds_alternative<JSONText T::*>(f.member) ||
                         std::holds_alternative<JSONB T::*>(f.member);
  }
  return facts;
}

std::vector<ListFacts> AllListFacts() {
  // The record list macro applies the given macro to its record types, so a type added there is
  // covered here without an edit. The comma after the last entry is allowed in an initialiser
  // list, and the helper macro is removed straight afterwards.
  return {
#define NABIX_TEST_FACTS(R) FactsOf<R>(),
      NABIX_MODELS_RECORDS(NABIX_TEST_FACTS)
#undef NABIX_TEST_FACTS
  };
}

// Compares with a full, ordered list, so a newly hidden field fails this test just as a newly
// shown one does. The order comes from the record list first and from each record's field list
// second.
TEST(FieldLists, OnlyTheSecretsAreNeverInJSON) {
  std::vector<std::string> flagged;
  for (const ListFacts& f : AllListFacts()) {
    for (const std::string& name : f.never_in_json) flagged.push_back(f.table + "." + name);
  }
  EXPECT_EQ(flagged, (std::vector<std::string>{
                         "users.password_hash", "users.totp_secret", "users.totp_last_used_step",
                         "users.totp_recovery_codes", "bound_sites.token_hash"}));
  // Neither their keys nor their values show in a filled record's text.
  for (const FilledCase& c : FilledRecords()) {
    const std::string text = json::MarshalOrdered(*c.json);
    // The last four are the values given to the filled user and bound site, so they must be kept
    // in step with those records.
    for (const char* secret :
         {"password_hash", "totp_secret", "totp_last_used_step", "totp_recovery_codes",
          "token_hash", "$2b$10$hash", "enc-secret", "codes", "hash-value"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << " shows " << secret;
    }
  }
}

TEST(FieldLists, EachNameAndMemberOnceAndOnlyRawJSONFormsCanFail) {
  const std::vector<ListFacts> all = AllListFacts();
  EXPECT_EQ(all.size(), 22u);
  for (const ListFacts& f : all) {
    // begin() is read only when the check fails, and then the set has at least one name in it.
    EXPECT_TRUE(f.duplicate_names.empty()) << f.table << ": " << *f.duplicate_names.begin();
    // A member listed twice under two names would pass the name check, so it is looked for
    // separately.
    EXPECT_EQ(f.shared_members, 0) << f.table;
    // A form declared infallible would abort on a stored value that does not parse.
    EXPECT_EQ(f.form_can_fail, f.has_raw_json) << f.table;
  }
}

// The top-level settings repeat those of the active profile, so changing the recommended model
// means changing both places and the values here.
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
  // The built-in profiles come without keys and outside the pool, so using one takes a deliberate
  // setting.
  for (const AIProfile& p : c.profiles) {
    EXPECT_EQ(p.api_key, "") << p.id;
    EXPECT_FALSE(p.in_pool) << p.id;
  }
  // These positions depend on the order of the built-in list; a profile inserted earlier would
  // shift them.
  EXPECT_EQ(c.profiles[5].base_url, kDeepSeekBaseURL);
  EXPECT_EQ(c.profiles[6].default_model, "gpt-4o-mini");
  EXPECT_TRUE(c.profiles[3].is_recommended);
}

TEST(AIConfig, ParseReadsWhatToJSONWrites) {
  AIConfig c = DefaultAIConfig();
  // The values are moved away from the defaults so that a parser which merely returned the default
  // configuration would fail.
  c.pool_enabled = true;
  c.profiles[1].in_pool = true;
  // The comma is part of the text: the key must come back as one string, not as two entries.
  c.profiles[1].api_key = "k1,k2";
  auto back = ParseAIConfig(json::MarshalOrdered(ToJSON(c)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->pool_enabled);
  EXPECT_TRUE(back->profiles[1].in_pool);
  EXPECT_EQ(back->profiles[1].api_key, "k1,k2");
  EXPECT_EQ(back->profiles[2].name, "Gemini 3.1 Flash Lite (推荐)");
  // Comparing the whole text covers the fields not looked at one by one above.
  EXPECT_EQ(json::MarshalOrdered(ToJSON(*back)), json::MarshalOrdered(ToJSON(c)));
}

TEST(AIConfig, ParseFollowsTheStoredForm) {
  // 1e2 is accepted for a whole number because its value is whole. The unknown key is ignored, and
  // null is no error for a text.
  auto c = ParseAIConfig(R"({"Provider":"openai","timeout_sec":1e2,"extra":1,"api_key":null})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->provider, "openai");  // keys match without regard to case
  EXPECT_EQ(c->timeout_sec, 100);
  // Profiles absent from the text stay absent; parsing does not fill in the built-in ones.
  EXPECT_TRUE(c->profiles.empty());
  // In turn: a text for a flag, a fraction for a whole number, an object for a list, a list at the
  // top, unfinished text and empty text. Each is an error, so a damaged setting is not silently
  // replaced by a default.
  for (const char* bad :
       {R"({"enabled":"yes"})", R"({"timeout_sec":1.5})", R"({"profiles":{}})", "[1]", "{", ""}) {
    EXPECT_FALSE(ParseAIConfig(bad).ok()) << bad;
  }
}

// A single profile follows the same rules as the whole configuration: keys in any case, 1e1 read
// as 10, null leaving a text empty, and unknown keys ignored.
TEST(AIProfile, ParseFollowsTheStoredForm) {
  auto p =
      ParseAIProfile(R"({"ID":"x","provider":"openai","timeout_sec":1e1,"api_key":null,"y":2})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->id, "x");
  EXPECT_EQ(p->provider, "openai");
  EXPECT_EQ(p->timeout_sec, 10);
  EXPECT_EQ(p->api_key, "");
  // A bare null is valid JSON and gives an empty profile, whereas empty text in the list below is
  // an error.
  auto empty = ParseAIProfile("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->id, "");
  // A number does not pass for a flag, not even 1.
  for (const char* bad : {R"({"in_pool":1})", R"({"temperature":"hot"})", "[1]", "{", ""}) {
    EXPECT_FALSE(ParseAIProfile(bad).ok()) << bad;
  }
}

// Capitals are ignored for deepseek and ollama but not for gemini, so "Gemini" gets the OpenAI
// address. That address is also the fallback for empty and unknown names, which means a misspelt
// provider gives no error here.
TEST(AIConfig, DefaultBaseURLIsTheAdaptersOwn) {
  struct Case {
    const char* provider;
    std::string_view want;
  } cases[] = {
      {"gemini", kGeminiBaseURL},     {"Gemini", kOpenAIBaseURL},  // the Gemini adapter needs it
                                                                   // exact
      {"deepseek", kDeepSeekBaseURL}, {"DeepSeek", kDeepSeekBaseURL}, {"ollama", kOllamaBaseURL},
      {"OLLAMA", kOllamaBaseURL},     {"openai", kOpenAIBaseURL},     {"", kOpenAIBaseURL},
      {"other", kOpenAIBaseURL},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultBaseURL(c.provider), c.want) << c.provider;
}

}  // namespace
}  // namespace nabix::models
