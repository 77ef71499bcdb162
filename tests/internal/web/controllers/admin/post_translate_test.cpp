// POST /api/admin/posts/{id}/translate through the whole pipeline behind the
// bearer and read-only guards, over a real database: the marked copy of a
// fresh site whose AI engine is not enabled, the refusals, and the AI path
// with a fake translation in place of the model calls or with the real
// translator over a fake provider.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/bus/eventbus/eventbus.h"
#include "internal/content/forms.h"
#include "internal/content/service.h"
#include "internal/platform/http/server.h"
#include "internal/web/controllers/admin/post_controller.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/admin_group.h"
#include "tests/support/bus_log.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using testsupport::Reply;

// Drives the translate route through an in-process app and checks the reply, the number of stored
// posts and the published events. Each test makes an engine, passes it to Build, creates source
// posts through the same API and then sends translate requests as the admin account made in SetUp.
// Build has to come before the first request, since the app does not exist until then. The content
// service and the assertions work on one site database, and the service publishes on the bus that
// the event log records.
class PostTranslateTest : public ::testing::Test {
 protected:
  void SetUp() override { admin_ = testsupport::AddAccount(site_, "admin", "admin", &admin_id_); }
  // Runs while the fixture's members still exist, so the bus is closed before the content service
  // and the log that refer to it are destroyed.
  void TearDown() override { bus_.Close(); }

  // The routes get a bare pointer to the engine, and the tests' translate functions capture locals
  // by reference. Both belong to the test body, so requests may be sent only while those locals
  // are alive. Without a translate function the routes are left with the engine alone.
  void Build(ai::Engine* engine, TranslateFunc translate = {}) {
    app_ = std::make_unique<http::App>();
    http::Group admin = testsupport::GuardedAdminGroup(*app_, site_);
    RegisterPostRoutes(admin,
                       {.content = content_, .ai = engine, .translate = std::move(translate)});
  }

  // The overlap tests call this from several threads at once; it only reads app_ and admin_, so
  // neither may be changed while such threads run.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testsupport::ReplyOf(
        app_->serve_local(testsupport::AdminRequest(method, target, body, admin_)));
  }
  Reply Translate(int64_t id, const std::string& body) {
    return Call("POST", "/api/admin/posts/" + std::to_string(id) + "/translate", body);
  }
  // Checks with EXPECT because ASSERT needs a function that returns void. A reply whose data has
  // no id gives 0.
  int64_t CreateID(const json& body) {
    Reply r = Call("POST", "/api/admin/posts", body.dump());
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["data"].value("id", int64_t{0});
  }
  // A failed query gives -1, a value no count can have.
  int64_t Posts() {
    return site_.db().ReadDB().QueryInt("SELECT COUNT(*) FROM posts").value_or(-1);
  }
  // The events published until now, in order.
  testsupport::BusLog::Events Events() { return bus_log_.Take(); }

  // Members are built in the order they are declared: the log and the content service are
  // constructed from the bus and the database, so site_ and bus_ must stay above them.
  testsupport::TestSite site_;
  bus::EventBus bus_{0, 1};
  testsupport::BusLog bus_log_{bus_};
  content::Service content_{{.db = site_.db(), .bus = &bus_}};
  std::unique_ptr<http::App> app_;
  std::string admin_;
  int64_t admin_id_ = 0;
};

// AI on, no key and no binding: the engine is not enabled, so the draft is
// a marked copy of the source.
TEST_F(PostTranslateTest, AFreshSiteMakesMarkedCopies) {
  ai::Engine engine(&site_.db());
  ASSERT_TRUE(engine.GetConfig().enabled);
  ASSERT_FALSE(engine.IsEnabled());
  Build(&engine);
  const int64_t hello =
      CreateID({{"title", "Hello"}, {"content_html", "<p>Hi <b>there</b></p>"}, {"excerpt", "E"}});
  // Has the same title as the first source but sits in a group of its own, so its English draft is
  // allowed and competes only for the slug.
  const int64_t hello_ja = CreateID({{"title", "Hello"}, {"lang", "ja"}});

  // Refused cases leave title, slug and lang empty; the loop moves on before it would compare
  // them.
  struct Case {
    std::string name;
    int64_t source;
    std::string body;
    int status;
    std::string message;
    std::string title, slug, lang;  // of the draft, when 200
  };
  const std::string exists = "Translation for language 'en' already exists in this group";
  // The order matters, since all cases share one database. The first makes the "en" draft that
  // gets the second refused, and it takes the slug "hello" in "en", so the draft of the Japanese
  // post ends up with "hello-1". The target " en " is kept with its spaces and counts as another
  // language, which is why "hello" is still free there.
  const Case cases[] = {
      {"into en", hello, R"({"target_lang":"en"})", 200, "Translation draft created successfully",
       "[EN] Hello", "hello", "en"},
      {"en again", hello, R"({"target_lang":"en"})", 400, exists},
      {"the source's own language", hello, R"({"target_lang":"zh-CN"})", 400,
       "Translation for language 'zh-CN' already exists in this group"},
      {"the target as sent", hello, R"({"target_lang":" en "})", 200,
       "Translation draft created successfully", "[ EN ] Hello", "hello", " en "},
      {"a slug taken in en", hello_ja, R"({"target_lang":"en"})", 200,
       "Translation draft created successfully", "[EN] Hello", "hello-1", "en"},
      {"a blank target", hello, R"({"target_lang":" \t"})", 400, "Target language is required"},
      {"no target", hello, R"({})", 400, "Target language is required"},
      {"a target that is not text", hello, R"({"target_lang":5})", 400,
       "Target language is required"},
      {"a body that is not JSON", hello, "target_lang=en", 400, "Target language is required"},
      {"a missing source", hello + 100, R"({"target_lang":"fr"})", 404, "Source post not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Posts();
    Reply r = Translate(c.source, c.body);
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.body["message"], c.message);
    if (c.status != 200) {
      // In the body, code repeats the HTTP status on a refusal but is 0 on success.
      EXPECT_EQ(r.body["code"], c.status);
      EXPECT_EQ(Posts(), before);
      continue;
    }
    EXPECT_EQ(r.body["code"], 0);
    const json& d = r.body["data"];
    EXPECT_EQ(d["title"], c.title);
    EXPECT_EQ(d["slug"], c.slug);
    EXPECT_EQ(d["lang"], c.lang);
    EXPECT_EQ(d["status"], "draft");
    EXPECT_EQ(d["permalink"], "");
    // The reply is read through a const reference, where nlohmann's operator[] may not be used
    // with a missing key: terms and toc have to be present, as null.
    EXPECT_TRUE(d["terms"].is_null());
    EXPECT_TRUE(d["meta"]["toc"].is_null()) << d.dump();
    EXPECT_EQ(d["author_id"], admin_id_);
    // The Japanese source was created without content or excerpt, so only drafts of the first post
    // have these to compare.
    if (c.source == hello) {
      EXPECT_EQ(d["content_html"], "<p>Hi <b>there</b></p>");
      EXPECT_EQ(d["excerpt"], "E");
    }
    EXPECT_EQ(Posts(), before + 1);
  }
}

// With an enabled engine the draft is what the translation gives, made on
// the request's own cancel context; a failed translation saves nothing.
TEST_F(PostTranslateTest, TheAIPathRunsOnTheRequestsCancelContext) {
  ai::Engine engine(nullptr);
  models::AIConfig config;
  config.enabled = true;
  config.provider = "openai";
  config.base_url = "http://127.0.0.1:1/v1";
  config.api_key = "k";
  config.default_model = "m";
  engine.UpdateConfig(config);
  ASSERT_TRUE(engine.IsEnabled());

  std::optional<ctx::Context> seen;
  // Starts as true so that the check below also fails when the translate function is never called.
  bool done_during_call = true;
  std::string seen_source;
  Error failure;
  Build(
      &engine,
      [&](const ctx::Context& cancel, const content::TranslationSource& source,
          const std::string& target) -> Result<ai::TranslationResult> {
        // Keeps a copy of the context past the call, so Done can be asked again once the reply is
        // back.
        seen = cancel;
        done_during_call = cancel.Done();
        // Joins everything the translation was given into one string, so a single comparison
        // covers language, title, excerpt, document and target.
        seen_source = source.lang + "|" + source.title + "|" + source.excerpt + "|" +
                      (source.document ? content::EncodeDocument(*source.document) : "none") + "|" +
                      target;
        // Empty for the first request. Setting it later makes the same function fail, without
        // building the app again.
        if (failure) return failure;
        return ai::TranslationResult{
            .translated_title = "Hello in English",
            .translated_slug = "hello-en",
            .translated_excerpt = "Ex",
            .translated_content_node =
                content::DecodeDocument(
                    R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Top"}]}]})")
                    .value()};
      });
  const int64_t source =
      CreateID({{"title", "Hello"}, {"content_html", "<p>x</p>"}, {"excerpt", "E"}});
  (void)Events();

  Reply r = Translate(source, R"({"target_lang":"en"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(seen_source, "zh-CN|Hello|E|" + content::WrapHTMLBlock("<p>x</p>") + "|en");
  EXPECT_FALSE(done_during_call);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Done()) << "the context outlived its request";
  const json& d = r.body["data"];
  EXPECT_EQ(d["title"], "Hello in English");
  EXPECT_EQ(d["slug"], "hello-en");
  EXPECT_EQ(d["excerpt"], "Ex");
  // The translated heading carried no id; both the id "top" and the table of contents entry are
  // derived from its text when the draft is saved.
  EXPECT_EQ(d["content_html"], "<h2 id=\"top\">Top</h2>");
  EXPECT_EQ(d["meta"]["toc"], json::parse(R"([{"level":2,"text":"Top","id":"top"}])"));
  // Taking the events here also empties the log, so the last check of the test sees only what the
  // failed request published.
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "post.created");
  EXPECT_EQ(events[1].first, "post.translated");
  EXPECT_EQ(events[1].second["target_id"], d["id"]);

  failure = errors::New("AI translation request failed (batch 1/1): boom");
  const int64_t before = Posts();
  // Asks for "fr" because the group already holds "en", which would be refused with 400 rather
  // than reach the failure.
  Reply failed = Translate(source, R"({"target_lang":"fr"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["code"], 500);
  EXPECT_EQ(failed.body["message"], "AI 翻译失败: AI translation request failed (batch 1/1): boom");
  EXPECT_EQ(failed.body["error"], "AI translation request failed (batch 1/1): boom");
  EXPECT_EQ(Posts(), before);
  EXPECT_TRUE(Events().empty());
}

// The engine's own translator, whatever its failure: the answer carries its
// text, and no copy is made instead.
TEST_F(PostTranslateTest, AFailingEngineTranslationIsNotReplacedByACopy) {
  ai::Engine engine(nullptr);
  models::AIConfig config;
  config.enabled = true;
  config.provider = "openai";
  config.base_url = "http://127.0.0.1:1/v1";  // nothing listens there
  config.api_key = "k";
  config.default_model = "m";
  engine.UpdateConfig(config);
  // No translate function is passed, so the engine's own translator runs and fails on the
  // connection.
  Build(&engine);
  const int64_t source = CreateID({{"title", "Hello"}, {"content_html", "<p>x</p>"}});
  const int64_t before = Posts();
  Reply r = Translate(source, R"({"target_lang":"en"})");
  ASSERT_EQ(r.status, 500) << r.body.dump();
  ASSERT_TRUE(r.body["error"].is_string()) << r.body.dump();
  // The wording depends on how the connection fails, so the message is checked against the reply's
  // own error text.
  const std::string cause = r.body["error"];
  EXPECT_FALSE(cause.empty());
  EXPECT_EQ(r.body["message"], "AI 翻译失败: " + cause);
  EXPECT_EQ(Posts(), before);
}

// A double-clicked button: three requests for one language at once, each
// held by the provider until all three have asked it, make one draft; the
// others get the answer for a language the group holds.
TEST_F(PostTranslateTest, OverlappingRequestsForOneLanguageMakeOneDraft) {
  constexpr int kRacers = 3;
  testsupport::Gate asked;
  auto provider = testsupport::StartFakeProvider(
      [&](const testsupport::RecordedRequest&, testsupport::FakeServer::Conn& c) {
        // No request gets its answer, and so none can save a draft, before all three have passed
        // the check for an existing language. The wait ends after 60 seconds, so a request that
        // never arrives shows up in the count below instead of hanging the test.
        asked.Arrive();
        asked.WaitArrived(kRacers, std::chrono::seconds(60));
        c.Reply(200, testsupport::ChatCompletion(R"({"title":"Hello EN","slug":"hello-en"})"));
      });
  ai::Engine engine(nullptr);
  models::AIConfig config = testsupport::OpenAIConfig(provider->URL("/v1"), "k");
  // Longer than the 60 seconds the provider may hold a reply, so the engine does not give up
  // first.
  config.timeout_sec = 120;
  engine.UpdateConfig(config);
  Build(&engine);
  const int64_t source = CreateID({{"title", "Hello"}, {"content_html", "<p>Hi</p>"}});
  (void)Events();
  const int64_t before = Posts();

  // Sized before the threads start: each one writes only its own element, and the vector never
  // reallocates. The replies are read after the joins.
  std::vector<Reply> replies(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] { replies[i] = Translate(source, R"({"target_lang":"en"})"); });
  }
  for (std::thread& t : racers) t.join();
  // An exact count: a request refused before it asked the model would make it smaller, and a
  // repeated model call larger.
  ASSERT_EQ(asked.arrived(), kRacers) << "the requests did not overlap";

  int made = 0;
  for (const Reply& r : replies) {
    if (r.status == 200) {
      ++made;
      EXPECT_EQ(r.body["data"]["title"], "Hello EN");
      EXPECT_EQ(r.body["data"]["slug"], "hello-en");
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_EQ(r.body["code"], 400);
    EXPECT_EQ(r.body["message"], "Translation for language 'en' already exists in this group");
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Posts(), before + 1);
  EXPECT_EQ(Events().size(), 2u);  // one "post.created", one "post.translated"
}

// Ten posts translated into one language at once, the model giving each
// draft the same slug, while posts wanting that slug are created there: the
// provider holds every translation until all ten have asked it, and each
// save still gets a free slug of its own instead of a refusal after the
// model call was paid.
TEST_F(PostTranslateTest, OverlappingTranslationsWantingOneSlugAllSucceed) {
  constexpr int kTranslations = 10;
  constexpr int kCreates = 3;
  testsupport::Gate asked;
  auto provider = testsupport::StartFakeProvider(
      [&](const testsupport::RecordedRequest&, testsupport::FakeServer::Conn& c) {
        asked.Arrive();
        asked.WaitArrived(kTranslations, std::chrono::seconds(60));
        c.Reply(200, testsupport::ChatCompletion(R"({"title":"Bonjour","slug":"bonjour"})"));
      });
  ai::Engine engine(nullptr);
  models::AIConfig config = testsupport::OpenAIConfig(provider->URL("/v1"), "k");
  config.timeout_sec = 120;
  engine.UpdateConfig(config);
  Build(&engine);
  std::vector<int64_t> sources;
  for (int i = 0; i < kTranslations; ++i) {
    // Every source is a post of its own group, so no "fr" draft stands in the way of another and
    // only the slug is contested.
    sources.push_back(CreateID({{"title", "Hello " + std::to_string(i)}}));
  }

  std::vector<Reply> replies(kTranslations + kCreates);
  std::vector<std::thread> racers;
  for (int i = 0; i < kTranslations + kCreates; ++i) {
    racers.emplace_back([&, i] {
      // Indexes 0 to 9 translate and 10 to 12 create posts directly. The creates never ask the
      // provider, so the gate counts only the ten translations.
      replies[i] = i < kTranslations ? Translate(sources[i], R"({"target_lang":"fr"})")
                                     : Call("POST", "/api/admin/posts",
                                            R"({"title":"Bonjour","slug":"bonjour","lang":"fr"})");
    });
  }
  for (std::thread& t : racers) t.join();
  ASSERT_EQ(asked.arrived(), kTranslations) << "the translations did not overlap";

  std::set<std::string> slugs;
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["data"]["lang"], "fr");
    slugs.insert(r.body["data"]["slug"].get<std::string>());
  }
  // Which request gets which slug depends on timing, so only the set is compared. Thirteen saves
  // must give "bonjour" and "bonjour-1" to "bonjour-12"; a slug used twice or a skipped number
  // would make the sets differ.
  std::set<std::string> want{"bonjour"};
  for (int n = 1; n < kTranslations + kCreates; ++n) want.insert("bonjour-" + std::to_string(n));
  EXPECT_EQ(slugs, want);
}

}  // namespace
}  // namespace nabix::admin
