// Translation drafts over a real database, with a fake translator in place
// of the AI engine: the checks and their order, the marked copy, the
// translated draft, the failures that write nothing, the events, and the
// free slugs of saves that overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/content/forms.h"
#include "internal/content/service.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/plugin/hooks.h"
#include "tests/support/bus_log.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/gate.h"
#include "tests/support/test_site.h"

namespace nabix::content {
namespace {

using nlohmann::json;

// Answers `answer` (or fails with `failure`) and records what it was given.
class FakeTranslator : public PostTranslator {
 public:
  bool Enabled() const override { return enabled; }
  Result<MachineTranslation> Translate(const TranslationSource& source,
                                       const std::string& target_lang) const override {
    calls.push_back({source.lang, source.title, source.excerpt,
                     source.document ? EncodeDocument(*source.document) : "none", target_lang});
    if (failure) return failure;
    return answer;
  }

  struct Call {
    std::string lang, title, excerpt, document, target;
  };
  bool enabled = true;
  MachineTranslation answer;
  Error failure;
  mutable std::vector<Call> calls;
};

// Holds each caller of Meet until `racers` calls have got there, so that
// none of them writes before all have come that far.
class Meeting {
 public:
  explicit Meeting(int racers) : racers_(racers) {}
  void Meet() const {
    gate_.Arrive();
    if (!gate_.WaitArrived(racers_, std::chrono::seconds(60))) all_met_ = false;
  }
  // Whether every call met the others (false: one gave up waiting).
  bool AllMet() const { return all_met_; }

 private:
  const int racers_;
  mutable testsupport::Gate gate_;
  mutable std::atomic<bool> all_met_{true};
};

// Meets the others where the draft is being made (Enabled on the copy
// path, Translate on the AI path), after the first duplicate check and
// before the slug is picked; answers "Bonjour" with the slug "bonjour".
class RacingTranslator : public PostTranslator {
 public:
  RacingTranslator(const Meeting& meeting, bool enabled) : meeting_(meeting), enabled_(enabled) {}
  bool Enabled() const override {
    if (!enabled_) meeting_.Meet();
    return enabled_;
  }
  Result<MachineTranslation> Translate(const TranslationSource&,
                                       const std::string&) const override {
    meeting_.Meet();
    return MachineTranslation{.title = "Bonjour", .slug = "bonjour"};
  }

 private:
  const Meeting& meeting_;
  const bool enabled_;
};

// Meets the others in the save hook, which a create runs before its slug is
// picked and an update with a body after it reads the post.
class RacingHooks : public plugin::Hooks {
 public:
  explicit RacingHooks(const Meeting& meeting) : meeting_(meeting) {}
  json DispatchHookChain(std::string_view, json payload) override { return payload; }
  Error TriggerHook(std::string_view hook, json&) override {
    if (hook == "POST_BEFORE_SAVE") meeting_.Meet();
    return {};
  }

 private:
  const Meeting& meeting_;
};

compiler::PMNode Doc(const std::string& content_json) {
  return DecodeDocument(content_json).value();
}

const std::string kSourceDoc =
    R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hi there"}]}]})";
const std::string kTranslatedDoc =
    R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Salut"}]},{"type":"paragraph","content":[{"type":"text","text":"tout le monde"}]}]})";

class TranslationTest : public ::testing::Test {
 protected:
  void TearDown() override { bus_.Close(); }

  // "Hello" (slug "hello"), with a document, HTML, excerpt and meta of its
  // own, by user 7; the first in "zh-CN", each later one in a language of
  // its own ("zh-2", ...), so that all hold the same slug.
  models::Post Source(const std::string& content_json = kSourceDoc,
                      const std::string& html = "<p>Hi there</p>") {
    models::Post p{.uuid = "u-" + std::to_string(++made_),
                   .translation_group_id = "group-" + std::to_string(made_),
                   .lang = made_ == 1 ? "zh-CN" : "zh-" + std::to_string(made_),
                   .type = "post",
                   .status = "published",
                   .title = "Hello",
                   .slug = "hello",
                   .excerpt = "An excerpt",
                   .content_json = {content_json},
                   .content_html = html,
                   .meta = {R"({"seo":{"title":"S"},"toc":[{"level":2}]})"},
                   .author_id = 7};
    EXPECT_OK(db::Create(site_.db().WriteDB(), p));
    return p;
  }

  int64_t Count(const std::string& sql) { return site_.db().ReadDB().QueryInt(sql).value_or(-1); }
  std::string FTSRow(int64_t id) {
    auto rows = site_.db().ReadDB().Query(
        "SELECT title || '|' || plain_content AS t FROM posts_fts WHERE post_id = ?", id);
    return rows.ok() && !rows->empty() ? (*rows)[0].Text("t") : "";
  }
  // The events published until now, in order.
  testsupport::BusLog::Events Events() { return bus_log_.Take(); }

  testsupport::TestSite site_;
  bus::EventBus bus_{0, 1};
  testsupport::BusLog bus_log_{bus_};
  Service service_{{.db = site_.db(), .bus = &bus_}};
  int made_ = 0;
};

TEST_F(TranslationTest, ChecksComeInOrderBeforeAnyTranslation) {
  const models::Post source = Source();
  FakeTranslator translator;
  ASSERT_OK(service_.CreateTranslation(source.id, "en", &translator, {}));
  translator.calls.clear();
  (void)Events();
  const int64_t rows = Count("SELECT COUNT(*) FROM posts");
  struct Case {
    std::string name;
    int64_t id;
    std::string target;
    Error want;  // a sentinel, or empty for kNotFound
  };
  const Case cases[] = {
      {"blank target before a missing source", source.id + 100, " \t", ErrTargetLangRequired},
      {"empty target", source.id, "", ErrTargetLangRequired},
      {"missing source before the duplicate check", source.id + 100, "en", Error()},
      {"the source's own language", source.id, "zh-CN", ErrTranslationExists},
      {"a language translated before", source.id, "en", ErrTranslationExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<models::Post> r = service_.CreateTranslation(c.id, c.target, &translator, {});
    ASSERT_FALSE(r.ok());
    if (c.want) {
      EXPECT_TRUE(errors::Is(r.error(), c.want)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().kind(), errors::Kind::kNotFound) << r.error().message();
    }
  }
  EXPECT_TRUE(translator.calls.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts"), rows);
  EXPECT_TRUE(Events().empty());
}

// Without a translator, or with one that is not enabled, the draft is a
// marked copy; the target is used exactly as sent.
TEST_F(TranslationTest, TheCopyPathMarksTheTitleAndKeepsTheBody) {
  FakeTranslator disabled;
  disabled.enabled = false;
  struct Case {
    std::string name;
    std::string target;
    const PostTranslator* translator;
    bool slug_taken;  // "hello" already held in the target language
    std::string title, slug;
  };
  const Case cases[] = {
      {"no translator", "en", nullptr, false, "[EN] Hello", "hello"},
      {"a disabled translator", "fr", &disabled, false, "[FR] Hello", "hello"},
      {"a slug taken in the target", "de", nullptr, true, "[DE] Hello", "hello-1"},
      {"a target with blanks", " en ", nullptr, false, "[ EN ] Hello", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const models::Post source = Source();
    if (c.slug_taken) {
      models::Post other{.uuid = "o-" + c.target, .lang = c.target, .title = "O", .slug = "hello"};
      ASSERT_OK(db::Create(site_.db().WriteDB(), other));
    }
    Result<models::Post> r = service_.CreateTranslation(source.id, c.target, c.translator, {});
    ASSERT_OK(r);
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->slug, c.slug);
    EXPECT_EQ(r->lang, c.target);
    EXPECT_EQ(r->status, "draft");
    EXPECT_EQ(r->type, "post");
    EXPECT_EQ(r->translation_group_id, source.translation_group_id);
    EXPECT_NE(r->uuid, source.uuid);
    EXPECT_EQ(r->author_id, 7);
    EXPECT_EQ(r->excerpt, "An excerpt");
    EXPECT_EQ(r->content_html, "<p>Hi there</p>");
    EXPECT_EQ(r->content_json.raw, kSourceDoc);
    EXPECT_EQ(json::parse(r->meta.raw), json::parse(R"({"seo":{"title":"S"},"toc":null})"));
    EXPECT_FALSE(r->parent_id);
    EXPECT_FALSE(r->published_at);
    EXPECT_EQ(r->menu_order, 0);
    EXPECT_FALSE(r->terms);
    EXPECT_EQ(r->permalink, "");
    EXPECT_EQ(FTSRow(r->id), c.title + "|");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM post_revisions WHERE post_id = " + std::to_string(r->id) +
                    " AND content_json = '" + kSourceDoc + "'"),
              1);
  }
  EXPECT_TRUE(disabled.calls.empty());
}

TEST_F(TranslationTest, TheTranslatedDraftIsCompiledFromTheTranslatorsDocument) {
  FakeTranslator translator;
  translator.answer = {
      .title = "Bonjour", .slug = "", .excerpt = "Un extrait", .document = Doc(kTranslatedDoc)};
  const models::Post source = Source();
  Result<models::Post> r = service_.CreateTranslation(source.id, "fr", &translator, {.user_id = 3});
  ASSERT_OK(r);
  ASSERT_EQ(translator.calls.size(), 1u);
  EXPECT_EQ(translator.calls[0].lang, source.lang);
  EXPECT_EQ(translator.calls[0].title, "Hello");
  EXPECT_EQ(translator.calls[0].excerpt, "An excerpt");
  EXPECT_EQ(translator.calls[0].document, kSourceDoc);
  EXPECT_EQ(translator.calls[0].target, "fr");

  EXPECT_EQ(r->title, "Bonjour");
  EXPECT_EQ(r->slug, "bonjour");  // none given: from the title
  EXPECT_EQ(r->excerpt, "Un extrait");
  EXPECT_EQ(r->author_id, 3);
  EXPECT_EQ(r->content_json.raw, kTranslatedDoc);
  EXPECT_NE(r->content_html.find("<h2 id=\"salut\">Salut</h2>"), std::string::npos)
      << r->content_html;
  EXPECT_EQ(json::parse(r->meta.raw)["toc"],
            json::parse(R"([{"level":2,"text":"Salut","id":"salut"}])"));
  EXPECT_EQ(FTSRow(r->id), "Bonjour|Salut tout le monde");

  // A slug the translator gives is kept, made unique in the target.
  translator.answer.slug = "bonjour";
  Result<models::Post> again =
      service_.CreateTranslation(Source().id, "fr", &translator, {.user_id = 3});
  ASSERT_OK(again);
  EXPECT_EQ(again->slug, "bonjour-1");
}

// What the translator is given as the document, and a draft without one.
TEST_F(TranslationTest, TheDocumentToTranslate) {
  struct Case {
    std::string name;
    std::string content_json, html;
    std::string given;  // the document the translator saw
  };
  const Case cases[] = {
      {"a document", kSourceDoc, "<p>other</p>", kSourceDoc},
      {"no document: the HTML wrapped", "", "<p>x</p>", WrapHTMLBlock("<p>x</p>")},
      {"a document that does not decode", "{broken", "<b>y</b>", WrapHTMLBlock("<b>y</b>")},
      {"a null document", "null", "<i>z</i>", WrapHTMLBlock("<i>z</i>")},
      {"neither", "", " \n ", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTranslator translator;
    translator.answer = {.title = "T", .slug = "t"};
    const models::Post source = Source(c.content_json, c.html);
    Result<models::Post> r = service_.CreateTranslation(source.id, "en", &translator, {});
    ASSERT_OK(r);
    ASSERT_EQ(translator.calls.size(), 1u);
    EXPECT_EQ(translator.calls[0].document, c.given);
    // The answer holds no document: the draft has none.
    EXPECT_TRUE(r->content_json.IsNullOrEmpty());
    EXPECT_EQ(r->content_html, "");
    EXPECT_TRUE(json::parse(r->meta.raw)["toc"].is_null());
    EXPECT_EQ(FTSRow(r->id), "T|");
  }
}

TEST_F(TranslationTest, FailuresWriteNothingAndAnnounceNothing) {
  const models::Post source = Source();
  (void)Events();
  const int64_t posts = Count("SELECT COUNT(*) FROM posts");

  FakeTranslator failing;
  failing.failure =
      errors::New(errors::Kind::kInvalid, "AI translation request failed (batch 1/1): boom");
  Result<models::Post> r = service_.CreateTranslation(source.id, "en", &failing, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), errors::Kind::kUnavailable);
  EXPECT_EQ(r.error().message(), "AI translation request failed (batch 1/1): boom");

  ASSERT_TRUE(site_.db().WriteDB().Exec("DROP TABLE posts_fts").ok());
  FakeTranslator translator;
  translator.answer = {.title = "T", .document = Doc(kTranslatedDoc)};
  for (const PostTranslator* t : {static_cast<const PostTranslator*>(&translator),
                                  static_cast<const PostTranslator*>(nullptr)}) {
    Result<models::Post> w = service_.CreateTranslation(source.id, "en", t, {});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind(), errors::Kind::kInternal) << w.error().message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts"), posts);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM post_revisions"), 0);
  EXPECT_TRUE(Events().empty());
}

// Three requests for one language at once (a double click) make one draft;
// the others are refused as a language the group holds, on either path.
TEST_F(TranslationTest, OverlappingRequestsForOneLanguageMakeOneDraft) {
  constexpr int kRacers = 3;
  for (const bool ai : {false, true}) {
    SCOPED_TRACE(ai ? "the AI path" : "the copy path");
    const models::Post source = Source();
    (void)Events();
    const Meeting meeting(kRacers);
    const RacingTranslator translator(meeting, ai);
    std::vector<std::optional<Result<models::Post>>> results(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back(
          [&, i] { results[i] = service_.CreateTranslation(source.id, "fr", &translator, {}); });
    }
    for (std::thread& t : racers) t.join();
    ASSERT_TRUE(meeting.AllMet()) << "the requests did not overlap";

    int made = 0;
    for (const auto& r : results) {
      if (r->ok()) {
        ++made;
        EXPECT_EQ((*r)->lang, "fr");
      } else {
        EXPECT_TRUE(errors::Is(r->error(), ErrTranslationExists)) << r->error().message();
      }
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE lang = 'fr' AND translation_group_id = '" +
                    source.translation_group_id + "'"),
              1);
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "post.created");
    EXPECT_EQ(events[1].first, "post.translated");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM post_revisions"), 2);
}

// Drafts of different posts into one language, creates and slug changes,
// all wanting "bonjour" there at once: each save gets a free slug of its
// own, none fails on another's. The updates pick theirs before they meet,
// the others after, so a pick made outside the insert's transaction
// clashes every time.
TEST_F(TranslationTest, OverlappingSavesWantingOneSlugEachGetAFreeOne) {
  constexpr int kTranslations = 10, kCreates = 5, kUpdates = 5;
  constexpr int kRacers = kTranslations + kCreates + kUpdates;
  std::vector<int64_t> sources, renamed;
  for (int i = 0; i < kTranslations; ++i) sources.push_back(Source().id);
  for (int i = 0; i < kUpdates; ++i) {
    models::Post p{.uuid = "fr-" + std::to_string(i),
                   .translation_group_id = "fr-" + std::to_string(i),
                   .lang = "fr",
                   .title = "T",
                   .slug = "t-" + std::to_string(i)};
    ASSERT_OK(db::Create(site_.db().WriteDB(), p));
    renamed.push_back(p.id);
  }
  const Meeting meeting(kRacers);
  RacingHooks hooks(meeting);
  Service service{{.db = site_.db(), .hooks = &hooks}};
  const RacingTranslator translator(meeting, true);

  std::vector<std::optional<Result<models::Post>>> results(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      if (i < kTranslations) {
        results[i] = service.CreateTranslation(sources[i], "fr", &translator, {});
      } else if (i < kTranslations + kCreates) {
        results[i] = service.Create({.lang = "fr", .title = "Bonjour", .slug = "bonjour"}, {});
      } else {
        results[i] = service.Update(renamed[i - kTranslations - kCreates],
                                    {.slug = "bonjour", .body = {.content_html = "<p>b</p>"}}, {});
      }
    });
  }
  for (std::thread& t : racers) t.join();
  ASSERT_TRUE(meeting.AllMet()) << "the saves did not overlap";

  std::set<std::string> slugs;
  for (int i = 0; i < kRacers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]->ok()) << results[i]->error().message();
    EXPECT_EQ((*results[i])->lang, "fr");
    slugs.insert((*results[i])->slug);
  }
  std::set<std::string> want{"bonjour"};
  for (int n = 1; n < kRacers; ++n) want.insert("bonjour-" + std::to_string(n));
  EXPECT_EQ(slugs, want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE lang = 'fr'"), kRacers);
}

TEST_F(TranslationTest, TheDraftIsAnnouncedThenTheTranslation) {
  const models::Post source = Source();
  (void)Events();
  Result<models::Post> r = service_.CreateTranslation(source.id, " en ", nullptr, {});
  ASSERT_OK(r);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "post.created");
  EXPECT_EQ(events[0].second,
            (json{{"id", r->id}, {"title", "[ EN ] Hello"}, {"slug", "hello"}, {"lang", " en "}}));
  EXPECT_EQ(events[1].first, "post.translated");
  EXPECT_EQ(events[1].second, (json{{"source_id", source.id},
                                    {"target_id", r->id},
                                    {"source_lang", "zh-CN"},
                                    {"target_lang", " en "}}));
  EXPECT_TRUE(events[1].second["target_id"].is_number_unsigned());
}

}  // namespace
}  // namespace nabix::content
