// The post routes through the whole pipeline (serve_local) behind the
// bearer and read-only guards, over a real database, with a recording bus
// subscriber and a recording hook fake.
#include "internal/web/controllers/admin/post_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/content/service.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/plugin/hooks.h"
#include "internal/web/middlewares/auth.h"
#include "tests/support/admin_group.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using testsupport::Reply;

// Records both hook calls; `edit` changes the save hook's map.
class RecordingHooks : public plugin::Hooks {
 public:
  // Hands the payload back unchanged and records nothing, so filter chains neither alter a save
  // nor show up in Calls.
  json DispatchHookChain(std::string_view, json payload) override { return payload; }
  Error TriggerHook(std::string_view hook, json& payload) override {
    // The lock is held through `edit` as well, so an `edit` that called back into this object
    // would deadlock. The payload is recorded before the edit, so `calls` shows what the hook was
    // sent and not what it made of it.
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(hook), payload);
    if (edit) edit(payload);
    if (fail) return errors::New("hook POST_BEFORE_SAVE failed in plugin p: boom");
    return {};
  }
  void TriggerHookAsync(std::string_view hook, json payload) override {
    // Recorded on the calling thread before returning, so a test needs no wait once the call has
    // been made.
    std::lock_guard lock(mu);
    calls.emplace_back(std::string(hook), std::move(payload));
  }
  // Returns a copy, so a test can look through it without holding the lock.
  std::vector<std::pair<std::string, json>> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Public because a test takes it to clear `calls` between two steps.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;  // guarded by mu
  std::function<void(json&)> edit;
  bool fail = false;  // after `edit`, as a plugin that fails after another changed the map
};

// Runs the post routes behind the guarded admin group with three accounts, a real database and a
// bus whose events are collected. Build may be called again within a test to put hooks behind the
// same database; Events gives what was published since it was last called.
class PostControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = AddUser("admin", "admin");
    editor_ = AddUser("editor", "editor");
    viewer_ = AddUser("viewer", "viewer");
    // The handler may run on another thread than the test, so both lists are touched only under
    // mu_.
    bus_.SubscribeAsync("*", [this](const bus::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e.name);
      event_data_.push_back(*e.data);
    });
    // No hooks by default; a test that needs them builds again with its own.
    Build(nullptr);
  }
  // The subscriber writes into members destroyed before the bus.
  void TearDown() override { bus_.Close(); }

  void Build(plugin::Hooks* hooks) {
    // Replacing the app first drops the old routes before the service they were registered with is
    // replaced below.
    app_ = std::make_unique<http::App>();
    db::DB& database = site_.db();
    http::Group admin = testsupport::GuardedAdminGroup(*app_, site_);
    content_ = std::make_unique<content::Service>(
        content::Collaborators{.db = database, .hooks = hooks, .bus = &bus_});
    RegisterPostRoutes(admin, {.content = *content_});
  }

  std::string AddUser(const std::string& name, const std::string& role) {
    // The subscript creates the entry and the account's id is written through its address. A
    // std::map keeps that address valid when later names are added.
    return testsupport::AddAccount(site_, name, role, &ids_[name]);
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    http::LocalRequest req =
        testsupport::AdminRequest(method, target, body, token.empty() ? admin_ : token);
    // The published hook is expected to report this host, so a test on hook payloads depends on
    // the exact text.
    req.headers.emplace_back("Host", "example.test:8080");
    http::LocalResponse res = app_->serve_local(req);
    return testsupport::ReplyOf(res);
  }
  Reply Create(const json& body) { return Call("POST", "/api/admin/posts", body.dump()); }
  Reply Update(int64_t id, const json& body) {
    return Call("PUT", "/api/admin/posts/" + std::to_string(id), body.dump());
  }
  int64_t CreateID(const json& body) {
    Reply r = Create(body);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void. A reply without an id gives 0.
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["data"].value("id", int64_t{0});
  }

  int64_t Count(const std::string& sql, int64_t id) {
    // The id fills the statement's single placeholder; whole-table counts use "id > ?" with 0. A
    // failed query gives -1, which cannot be mistaken for an empty result.
    return site_.db().ReadDB().QueryInt(sql, id).value_or(-1);
  }
  int64_t Revisions(int64_t id) {
    return Count("SELECT COUNT(*) FROM post_revisions WHERE post_id = ?", id);
  }
  // title "|" plain_content of the post's index row; "" when it has none.
  std::string FTSRow(int64_t id) {
    // Title and body are joined so that one comparison covers both: a post without a document
    // reads "Hello World|".
    auto rows = site_.db().ReadDB().Query(
        "SELECT title || '|' || plain_content AS t FROM posts_fts WHERE post_id = ?", id);
    // A query that fails gives "" as well, so an empty result alone does not prove that the index
    // table could be read.
    return rows.ok() && !rows->empty() ? (*rows)[0].Text("t") : "";
  }
  std::vector<int64_t> Search(const std::string& keyword) {
    db::PostSearch out;
    EXPECT_OK(db::SearchPublishedPosts(site_.db().ReadDB(), "", keyword, 10, 0, out));
    std::vector<int64_t> ids;
    // Keeps the order in which the search returned the posts, so a comparison checks ranking as
    // well as membership.
    for (const models::Post& p : out.posts) ids.push_back(p.id);
    return ids;
  }
  // The events published until now: a marker published last is waited for.
  std::vector<std::string> Events() {
    // This relies on events arriving in the order they were published: once the marker is last,
    // everything published before it has been recorded.
    bus_.Publish("test.marker", json::object());
    EXPECT_TRUE(testsupport::Eventually([&] {
      // Taken anew on each poll and released in between, or the subscriber could never append the
      // marker.
      std::lock_guard lock(mu_);
      return !events_.empty() && events_.back() == "test.marker";
    }));
    std::lock_guard lock(mu_);
    // Drops the marker and then empties the lists, so each call reports only what came after the
    // one before. Tests call it and ignore the result to discard the events of their setup.
    std::vector<std::string> out(events_.begin(), events_.end() - 1);
    events_.clear();
    event_data_.clear();
    return out;
  }

  // Declared first and so destroyed last, after the app, the service and the bus.
  testsupport::LogCapture logs_;
  testsupport::TestSite site_;
  bus::EventBus bus_{0, 1};
  std::unique_ptr<content::Service> content_;
  // Declared after the service its routes use, so it is destroyed before it.
  std::unique_ptr<http::App> app_;
  std::string admin_, editor_, viewer_;
  std::map<std::string, int64_t> ids_;
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
  std::vector<json> event_data_;     // guarded by mu_
};

// One level 2 heading and one paragraph. Tests rely on its plain text "Intro alpha words here", on
// a table of contents with one entry, and on content[1] being the paragraph.
const json kDoc = json::parse(R"({"type":"doc","content":[
  {"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Intro"}]},
  {"type":"paragraph","content":[{"type":"text","text":"alpha words here"}]}]})");

TEST_F(PostControllerTest, CreateWithOnlyATitleTakesEveryDefault) {
  Reply r = Create({{"title", "Hello World"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["message"], "Post created successfully");
  const json& d = r.body["data"];
  EXPECT_EQ(d["slug"], "hello-world");
  EXPECT_EQ(d["status"], "draft");
  EXPECT_EQ(d["lang"], "zh-CN");
  EXPECT_EQ(d["type"], "post");
  // The table of contents is present and empty here, while a post made from HTML alone gets null.
  EXPECT_EQ(d["meta"], json::parse(R"({"toc":[]})"));
  // Null because the request sent no "term_ids"; an empty list is the answer when it did.
  EXPECT_TRUE(d["terms"].is_null());
  EXPECT_TRUE(d["published_at"].is_null());
  EXPECT_EQ(d["author_id"], ids_["admin"]);
  EXPECT_EQ(d["created_at"], d["updated_at"]);
  // The text form of a UUID is 32 hex digits and four hyphens.
  EXPECT_EQ(d["uuid"].get<std::string>().size(), 36u);
  const int64_t id = d["id"];
  // A create writes a first revision even without a document, and the next check shows that its
  // document is NULL and not an empty text.
  EXPECT_EQ(Revisions(id), 1);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM post_revisions WHERE post_id = ? AND content_json IS NULL", id),
      1);
  EXPECT_EQ(FTSRow(id), "Hello World|");
  EXPECT_EQ(Events(), std::vector<std::string>{"post.created"});
  // The missing document stays NULL through a save of the whole row.
  ASSERT_EQ(Update(id, {{"title", "Hello again"}}).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE id = ? AND content_json IS NULL", id), 1);

  // Slugs are unique within a language: the second Chinese post gets "-1", while the English one
  // may take the plain slug again.
  EXPECT_EQ(Create({{"title", "Hello World"}}).body["data"]["slug"], "hello-world-1");
  EXPECT_EQ(Create({{"title", "Hello World"}, {"lang", "en"}}).body["data"]["slug"], "hello-world");
}

// "/", "?", "#" and "%" never reach a stored slug, generated or sent.
TEST_F(PostControllerTest, SavedSlugsHoldNoURLReservedCharacter) {
  // A run of spaces and reserved characters becomes a single hyphen, so " / " and " #" each leave
  // one. The apostrophe is not reserved and stays.
  EXPECT_EQ(Create({{"title", "What's new? 50% off / now #1"}}).body["data"]["slug"],
            "what's-new-50-off-now-1");
  EXPECT_EQ(Create({{"title", "T"}, {"slug", "a/b?c#d%e"}}).body["data"]["slug"], "a-b-c-d-e");
  // Nothing is left of the sent slug once its characters are removed, so the slug is made from the
  // title instead.
  EXPECT_EQ(Create({{"title", "Only Marks"}, {"slug", "/?#%"}}).body["data"]["slug"], "only-marks");
  const int64_t id = CreateID({{"title", "Kept"}});
  Reply r = Update(id, {{"slug", "x#y"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["slug"], "x-y");
  // On an update an emptied slug leaves the stored one alone; it is not made from the title "Kept"
  // again.
  r = Update(id, {{"slug", "%%"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["slug"], "x-y");
}

TEST_F(PostControllerTest, BodyForms) {
  struct Case {
    std::string name;
    json body;
    int status;
    std::string html;  // stored content_html
    std::string doc;   // substring of the stored document
    std::string fts;   // the index row
    std::string raw;   // content_raw read back
    // Null means not checked. Otherwise its length and the first heading's text are compared, and
    // not the level or the anchor.
    json toc;
  };
  // Three ways to send a body and one that must fail. An empty `fts` skips the index check,
  // whereas an empty `raw` is compared: HTML kept in one block has no raw text to give back.
  const std::vector<Case> cases = {
      {"document",
       {{"content_json", kDoc}},
       200,
       "<h2 id=",
       "\"heading\"",
       "T|Intro alpha words here",
       "## Intro\n\nalpha words here",
       json::parse(R"([{"level":2,"text":"Intro","id":"intro"}])")},
      {"html alone",
       {{"content_html", "<p>hi</p>"}},
       200,
       "<p>hi</p>",
       R"({"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":"\u003cp\u003ehi)",
       "",
       "",
       nullptr},
      {"raw text",
       {{"content_raw", "# Top\nline two"}},
       200,
       "<h1",
       "\"paragraph\"",
       "",
       "# Top\n\nline two",
       nullptr},
      {"document of the wrong shape", {{"content_json", "\"str\""}}, 400, "", "", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    body["title"] = "T";
    // Taken before each create, since earlier cases leave their posts behind. A refused document
    // must leave it unchanged.
    const int64_t before = Count("SELECT COUNT(*) FROM posts WHERE id > ?", 0);
    Reply r = Create(body);
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.body["message"], "Content compilation error");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE id > ?", 0), before);
      continue;
    }
    const int64_t id = r.body["data"]["id"];
    auto post = db::FindByID<models::Post>(site_.db().ReadDB(), id);
    ASSERT_TRUE(post.ok());
    EXPECT_NE(post->content_html.find(c.html), std::string::npos) << post->content_html;
    EXPECT_NE(post->content_json.raw.find(c.doc), std::string::npos) << post->content_json.raw;
    if (!c.fts.empty()) EXPECT_EQ(FTSRow(id), c.fts);
    if (!c.toc.is_null()) {
      ASSERT_TRUE(r.body["data"]["meta"]["toc"].is_array()) << r.body.dump();
      EXPECT_EQ(r.body["data"]["meta"]["toc"].size(), c.toc.size());
      EXPECT_EQ(r.body["data"]["meta"]["toc"][0]["text"], "Intro");
    }
    // The raw text is made from the stored document and not kept as sent: "# Top\nline two" comes
    // back with a blank line between its two blocks.
    Reply got = Call("GET", "/api/admin/posts/" + std::to_string(id));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body["data"]["content_raw"], c.raw);
  }
}

// A document may nest as deep as documents may, though the rest of the body
// is held to the record limit.
TEST_F(PostControllerTest, DeepDocumentsAndDeepMeta) {
  // Each level opens an object and an array, so 1,000 nodes are about 2,000 levels of JSON. That
  // is far past what the rest of the body may have, yet it must be accepted.
  const auto nested_doc = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"type":"blockquote","content":[)";
    s += R"({"type":"text","text":"x"})";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s;
  };
  // Depth 3 gives "[[[]]]".
  const auto nested_list = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  struct Case {
    std::string name;
    std::string member;
    int status;
  };
  // The two documents lie on either side of the document limit. The 600 lists in the meta, plus
  // the objects around them, pass the 512 levels allowed outside a document.
  const std::vector<Case> cases = {
      {"document 1,000 nodes deep", R"("content_json":)" + nested_doc(1000), 200},
      {"document past the document limit", R"("content_json":)" + nested_doc(6000), 400},
      {"meta past the record limit", R"("meta":{"a":)" + nested_list(600) + "}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Count("SELECT COUNT(*) FROM posts WHERE id > ?", 0);
    Reply r = Call("POST", "/api/admin/posts", R"({"title":"Deep",)" + c.member + "}");
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    // The comparison counts as 1 or 0, so an accepted body has to add exactly one post and a
    // refused one none.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE id > ?", 0), before + (c.status == 200));
  }
}

// A post whose meta is 511 levels deep, as deep as a save of 512 levels (the
// body adds one) stores it, reads back whole and saves back as it was read.
TEST_F(PostControllerTest, DeepestMetaSavesBackAsRead) {
  // The meta object is the first level and the 510 brackets below it make 511. The request body
  // around it is the 512th, the deepest that is accepted.
  constexpr int kMetaDepth = 511;
  const std::string deep =
      std::string(kMetaDepth - 1, '[') + "1" + std::string(kMetaDepth - 1, ']');
  Reply created =
      Call("POST", "/api/admin/posts", R"({"title":"Deep","meta":{"deep":)" + deep + "}}");
  ASSERT_EQ(created.status, 200) << created.raw.substr(0, 200);
  const std::string target = "/api/admin/posts/" + created.body["data"]["id"].dump();

  Reply read = Call("GET", target);
  ASSERT_EQ(read.status, 200) << read.raw.substr(0, 200);
  const json post = read.body["data"]["post"];
  // Compared as parsed values, so the nesting has to be intact down to the innermost 1.
  EXPECT_EQ(post["meta"]["deep"], json::parse(deep));

  // The post goes back just as it was read, with the fields a client would not normally send, so
  // the update has to put up with them.
  Reply saved = Call("PUT", target, post.dump());
  ASSERT_EQ(saved.status, 200) << saved.raw.substr(0, 200);
  Reply again = Call("GET", target);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["data"]["post"]["meta"], post["meta"]);
  EXPECT_EQ(again.body["data"]["post"]["title"], "Deep");
}

TEST_F(PostControllerTest, PublishedPostsAreFoundAndAnnounced) {
  json draft = {{"title", "Draft"}, {"content_json", kDoc}};
  const int64_t draft_id = CreateID(draft);
  // The draft holds the word in its document too, so its absence shows that the search looks at
  // the status and not just at the text.
  EXPECT_TRUE(Search("alpha").empty());

  json pub = {{"title", "Pub"}, {"status", "published"}, {"content_json", kDoc}};
  Reply r = Create(pub);
  ASSERT_EQ(r.status, 200);
  const int64_t id = r.body["data"]["id"];
  // A post created as published takes its creation time as its publication time.
  EXPECT_EQ(r.body["data"]["published_at"], r.body["data"]["created_at"]);
  EXPECT_EQ(Search("alpha"), std::vector<int64_t>{id});
  (void)Events();

  json beta = kDoc;
  // The second block is the paragraph; the heading stays, so only the word searched for changes.
  beta["content"][1]["content"][0]["text"] = "beta only";
  ASSERT_EQ(Update(id, {{"content_json", beta}}).status, 200);
  EXPECT_EQ(Search("beta"), std::vector<int64_t>{id});
  // The old words must be gone: an update replaces the index row and does not add to it.
  EXPECT_TRUE(Search("alpha").empty());
  // The order is part of the check, and saving a post that is already published announces it
  // again.
  EXPECT_EQ(Events(), (std::vector<std::string>{"post.updated", "post.published"}));

  // Back to draft: the publication time stays and only the update is told.
  const std::string published_at = r.body["data"]["published_at"];
  Reply back = Update(id, {{"status", "draft"}});
  EXPECT_EQ(back.body["data"]["published_at"], published_at);
  EXPECT_EQ(Events(), std::vector<std::string>{"post.updated"});
  EXPECT_NE(draft_id, 0);
}

TEST_F(PostControllerTest, UpdateSemantics) {
  models::Term cat{.lang = "zh-CN", .taxonomy = "category", .name = "C", .slug = "c"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), cat));
  // The posts form a chain, with c under b and b under a, so giving a the parent c would close a
  // loop. The separate English "B" takes the slug "b" there, which the change of language runs
  // into later.
  const int64_t a = CreateID({{"title", "A"},
                              {"content_json", kDoc},
                              {"term_ids", {cat.id}},
                              {"meta", {{"a", 0}, {"b", 2}}}});
  const int64_t b = CreateID({{"title", "B"}, {"type", "page"}, {"parent_id", a}});
  const int64_t c = CreateID({{"title", "C"}, {"type", "page"}, {"parent_id", b}});
  CreateID({{"title", "B"}, {"lang", "en"}});
  // Counts afresh at each call, so a case sees the links as its own update left them.
  auto links = [&] { return Count("SELECT COUNT(*) FROM post_terms WHERE post_id = ?", a); };
  ASSERT_EQ(links(), 1);

  struct Case {
    std::string name;
    int64_t id;
    json body;
    int status;
    // Left null where only the status and the message matter.
    std::function<void(const json& reply)> check;
  };
  const std::string circular = "无法将页面设置为自身或其子页面的子级";
  // The cases run in order on the same three posts and build on each other: the revision count is
  // still 1 in the first and 2 after the one that sends a body. Moving or removing a case can
  // change what a later one should see.
  const std::vector<Case> cases = {
      {"only a title: no revision, index row kept, links kept, terms null",
       a,
       {{"title", "A2"}},
       200,
       [&](const json& d) {
         EXPECT_EQ(d["title"], "A2");
         EXPECT_TRUE(d["terms"].is_null());
         EXPECT_EQ(Revisions(a), 1);
         // A save without a body leaves the index row as it was, so it still has the title "A".
         EXPECT_EQ(FTSRow(a), "A|Intro alpha words here");
         EXPECT_EQ(links(), 1);
       }},
      {"an empty excerpt leaves it; meta merged at the top level",
       a,
       {{"excerpt", ""}, {"meta", {{"a", 1}, {"n", nullptr}}}},
       200,
       [&](const json& d) {
         EXPECT_EQ(d["meta"]["a"], 1);
         EXPECT_EQ(d["meta"]["b"], 2);
         // A null in the sent meta is stored as a value and does not remove the key.
         EXPECT_TRUE(d["meta"].contains("n"));
         // The table of contents made from the document survives a merge that does not mention it.
         EXPECT_EQ(d["meta"]["toc"].size(), 1u);
       }},
      {"term_ids [] removes every link",
       a,
       {{"term_ids", json::array()}},
       200,
       [&](const json& d) {
         // With "term_ids" sent the reply lists the terms, so it is an empty list here and not
         // null.
         EXPECT_EQ(d["terms"], json::array());
         EXPECT_EQ(links(), 0);
       }},
      {"itself as parent", a, {{"parent_id", a}}, 400, nullptr},
      {"a descendant as parent", a, {{"parent_id", c}}, 400, nullptr},
      {"0 clears the parent",
       b,
       {{"parent_id", 0}},
       200,
       [&](const json& d) { EXPECT_TRUE(d["parent_id"].is_null()); }},
      {"its own slug is kept",
       b,
       {{"slug", "b"}},
       200,
       [&](const json& d) { EXPECT_EQ(d["slug"], "b"); }},
      {"a body adds a revision and replaces the sent toc",
       a,
       {{"content_html", "<p>x</p>"}, {"meta", {{"toc", "mine"}}}},
       200,
       [&](const json& d) {
         // The create made the first revision, and this is the first update in the table to send a
         // body.
         EXPECT_EQ(Revisions(a), 2);
         EXPECT_TRUE(d["meta"]["toc"].is_null());  // a document without headings
       }},
      {"a new language where the slug is taken gives the next free one",
       b,
       {{"lang", "en"}},
       200,
       [&](const json& d) {
         EXPECT_EQ(d["lang"], "en");
         // The English post already holds "b", so the moved post gets the next free slug, although
         // it sent none.
         EXPECT_EQ(d["slug"], "b-1");
       }},
      {"unknown post", 999, {{"title", "x"}}, 404, nullptr},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Reply r = Update(t.id, t.body);
    // Fatal on purpose: later cases depend on this update, so going on would only add misleading
    // failures.
    ASSERT_EQ(r.status, t.status) << r.body.dump();
    if (t.status == 400) EXPECT_EQ(r.body["message"], circular);
    if (t.check) t.check(r.body["data"]);
  }
}

TEST_F(PostControllerTest, SaveHookReadBackAndPublishedHook) {
  RecordingHooks hooks;
  // Builds the service again with the hooks, over the same database and bus.
  Build(&hooks);
  // One edit covers four outcomes, so the checks below show which fields are read back from the
  // hook's map and in which form.
  hooks.edit = [](json& m) {
    m["excerpt"] = "";                    // ignored: empty
    m["content_html"] = "<p>hooked</p>";  // taken
    m["meta"] = json::array();            // ignored: not an object
    m["title"] = "changed";               // ignored
  };
  Reply r = Create(
      {{"title", "T"}, {"excerpt", "keep"}, {"status", "published"}, {"content_html", "<p>x</p>"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["excerpt"], "keep");
  EXPECT_EQ(r.body["data"]["content_html"], "<p>hooked</p>");
  EXPECT_EQ(r.body["data"]["title"], "T");
  EXPECT_TRUE(r.body["data"]["meta"]["toc"].is_null());
  // A copy taken here, so the checks keep to the two calls of the create while later updates add
  // more.
  std::vector<std::pair<std::string, json>> calls = hooks.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "POST_BEFORE_SAVE");
  // The text as sent and not "<p>hooked</p>", since the fake records the payload before it edits
  // it.
  EXPECT_EQ(calls[0].second["content_html"], "<p>x</p>");
  EXPECT_EQ(calls[1].first, "POST_PUBLISHED");
  EXPECT_EQ(calls[1].second["host"], "example.test:8080");
  // The address is made from the slug "t", under the prefix that posts have and pages lack.
  EXPECT_EQ(calls[1].second["url"], "/posts/t");
  EXPECT_EQ(calls[1].second["status"], "published");

  // A meta object is taken whole; an update without a body runs no save
  // hook but the published hook again.
  hooks.edit = [](json& m) { m["meta"] = {{"from", "plugin"}}; };
  const int64_t id = r.body["data"]["id"];
  Reply u = Update(id, {{"content_html", "<p>y</p>"}});
  // The plugin's object replaces the whole meta, so even the "toc" key is gone.
  EXPECT_EQ(u.body["data"]["meta"], json::parse(R"({"from":"plugin"})"));
  // A failing plugin never stops the save; what ran before it stays.
  hooks.fail = true;
  // The fake edits the map and then returns the error, as when one plugin has made its change
  // before another fails.
  hooks.edit = [](json& m) { m["excerpt"] = "from the plugin that ran"; };
  Reply failed = Update(id, {{"content_html", "<p>z</p>"}});
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body["data"]["excerpt"], "from the plugin that ran");
  hooks.fail = false;
  hooks.edit = nullptr;
  {
    std::lock_guard lock(hooks.mu);
    hooks.calls.clear();
  }
  // Only the title is sent, so the save hook stays quiet, but the post is still published and the
  // published hook runs.
  ASSERT_EQ(Update(id, {{"title", "T2"}}).status, 200);
  calls = hooks.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "POST_PUBLISHED");
}

TEST_F(PostControllerTest, FailingLastStepRollsBackTheWholeCreate) {
  // Without its table the index write fails, after the post and its revision have been written in
  // the same create.
  ASSERT_TRUE(site_.db().WriteDB().Exec("DROP TABLE posts_fts").ok());
  Reply r = Create({{"title", "T"}, {"content_json", kDoc}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["message"], "Failed to save post");
  EXPECT_TRUE(r.body.contains("error"));
  // Both tables have to be empty again, which shows that the inserts and the index write share one
  // transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE id > ?", 0), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM post_revisions WHERE id > ?", 0), 0);
  // The bus still works without the table, so an empty list means that nothing is announced for a
  // save that did not last.
  EXPECT_TRUE(Events().empty());
}

TEST_F(PostControllerTest, RevisionsAndRollback) {
  const int64_t id = CreateID({{"title", "T"}, {"content_json", kDoc}});
  // Ten characters past the 60 that a summary keeps, so it has to be cut and marked with "...".
  const std::string long_text(70, 'x');
  ASSERT_EQ(Update(id, {{"content_raw", long_text}}).status, 200);
  const std::string chinese = std::string(61 * 3, '\0');
  std::string han;
  // 61 characters of three bytes each in UTF-8, 183 bytes in all. A cut at 60 bytes would leave 20
  // of them, so this tells counting characters from counting bytes.
  for (int i = 0; i < 61; ++i) han += "字";
  ASSERT_EQ(Update(id, {{"content_raw", han}}).status, 200);

  Reply list = Call("GET", "/api/admin/posts/" + std::to_string(id) + "/revisions");
  ASSERT_EQ(list.status, 200);
  const json& items = list.body["data"];
  // One revision from the create and one from each of the two updates that sent a body.
  ASSERT_EQ(items.size(), 3u);
  std::string han60;
  for (int i = 0; i < 60; ++i) han60 += "字";
  // The newest comes first, so the last update is item 0 and the create is item 2.
  EXPECT_EQ(items[0]["summary"], han60 + "...");
  EXPECT_EQ(items[1]["summary"], std::string(60, 'x') + "...");
  // Shorter than the limit, so it is given whole and without the dots.
  EXPECT_EQ(items[2]["summary"], "Intro alpha words here");
  const int64_t first = items[2]["id"];
  (void)Events();

  Reply rb = Call("POST", "/api/admin/posts/" + std::to_string(id) + "/revisions/" +
                              std::to_string(first) + "/rollback");
  ASSERT_EQ(rb.status, 200) << rb.body.dump();
  EXPECT_EQ(rb.body["message"], "Rollback successful");
  EXPECT_EQ(rb.body["data"]["permalink"], "");
  EXPECT_TRUE(rb.body["data"]["terms"].is_null());
  EXPECT_NE(rb.body["data"]["content_html"].get<std::string>().find("alpha"), std::string::npos);
  // The table of contents is built again from the restored document, which has the one heading
  // that the later texts lack.
  EXPECT_EQ(rb.body["data"]["meta"]["toc"].size(), 1u);
  // A rollback adds a fourth revision and keeps the later ones, so it can itself be undone.
  EXPECT_EQ(Revisions(id), 4);
  // The index follows the restored body.
  EXPECT_EQ(FTSRow(id), "T|Intro alpha words here");
  // A rollback is silent on the bus, unlike an update.
  EXPECT_TRUE(Events().empty());

  // A revision of another post, and a create without a document.
  const int64_t other = CreateID({{"title", "Other"}});
  // An id that no revision has. The check further down uses one that exists but belongs to the
  // other post, and both answer 404.
  Reply wrong = Call("POST", "/api/admin/posts/" + std::to_string(id) + "/revisions/" +
                                 std::to_string(first + 100) + "/rollback");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body["message"], "Revision not found");
  Reply none = Call("GET", "/api/admin/posts/" + std::to_string(other) + "/revisions");
  // The post was created without a document, and its summary is the word "null" as text.
  EXPECT_EQ(none.body["data"][0]["summary"], "null");
  const int64_t other_rev = none.body["data"][0]["id"];
  // The revision is looked up within the post named in the path, so a real id under the wrong post
  // must not bring the other post's content over.
  Reply cross = Call("POST", "/api/admin/posts/" + std::to_string(id) + "/revisions/" +
                                 std::to_string(other_rev) + "/rollback");
  EXPECT_EQ(cross.status, 404);

  // A snapshot of a post without a document wraps its HTML.
  Reply snap = Call("POST", "/api/admin/posts/" + std::to_string(other) + "/revisions");
  ASSERT_EQ(snap.status, 200);
  EXPECT_EQ(snap.body["message"], "Revision snapshot created");
  EXPECT_EQ(snap.body["data"]["content_json"]["content"][0]["type"], "htmlBlock");
}

// A stored revision of only white space is neither a document nor HTML.
TEST_F(PostControllerTest, RollbackToABlankRevisionAnswersTheCompileFailure) {
  const int64_t id = CreateID({{"title", "T"}, {"content_html", "<p>x</p>"}});
  // Written straight to the table, to get a stored text that cannot be compiled without depending
  // on what the routes accept.
  models::PostRevision blank{.post_id = id, .content_json = {"  "}};
  ASSERT_OK(db::Create(site_.db().WriteDB(), blank));
  Reply r = Call("POST", "/api/admin/posts/" + std::to_string(id) + "/revisions/" +
                             std::to_string(blank.id) + "/rollback");
  // The fault lies in stored data and not in the request, so the answer is 500, where a bad
  // document in a create gives 400.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Message(), "Failed to compile revision content");
  EXPECT_TRUE(r.body.contains("error"));
  // The create's revision and the blank one: the failed rollback adds none.
  EXPECT_EQ(Revisions(id), 2);
}

TEST_F(PostControllerTest, DeleteRemovesEverything) {
  models::Term cat{.lang = "zh-CN", .taxonomy = "category", .name = "C", .slug = "c"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), cat));
  // Gives the post something in every table checked below: a term link, a revision and an index
  // row.
  const int64_t id = CreateID({{"title", "T"}, {"term_ids", {cat.id}}, {"content_json", kDoc}});
  (void)Events();
  Reply r = Call("DELETE", "/api/admin/posts/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["message"], "Post deleted successfully");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM post_terms WHERE post_id = ?", id), 0);
  EXPECT_EQ(Revisions(id), 0);
  EXPECT_EQ(FTSRow(id), "");
  EXPECT_EQ(Events(), std::vector<std::string>{"post.deleted"});

  Reply again = Call("DELETE", "/api/admin/posts/" + std::to_string(id));
  EXPECT_EQ(again.status, 404);
  // The second delete finds no record. It answers 404 and publishes nothing, so subscribers hear
  // of a deletion once.
  EXPECT_EQ(again.body["message"], "Post not found");
  EXPECT_TRUE(Events().empty());
}

TEST_F(PostControllerTest, ListQueries) {
  // With the two sales this makes 14 posts, the total for an unfiltered list. The two pages are
  // left out of it, since the list shows posts unless a type is given.
  for (int i = 0; i < 12; ++i) CreateID({{"title", "Post " + std::to_string(i)}});
  CreateID({{"title", "Sale 50%"}});
  CreateID({{"title", "Sale 500"}});
  CreateID({{"title", "Page B"}, {"type", "page"}, {"menu_order", 2}});
  CreateID({{"title", "Page A"}, {"type", "page"}, {"menu_order", 1}});

  struct Case {
    std::string query;
    int64_t page, page_size, total;
    size_t items;
  };
  // Size 100 is taken, but 101 and 0 fall back to 10 and page -3 to 1. "all" gives page 1 of 500
  // whatever page is sent, and page 2 holds the remaining 4 of 14. The keyword "50%25" decodes to
  // "50%" and must not match "Sale 500". A blank keyword gives way to "search".
  const std::vector<Case> cases = {
      {"", 1, 10, 14, 10},
      {"?page_size=100", 1, 100, 14, 14},
      {"?page_size=101", 1, 10, 14, 10},
      {"?page_size=0&page=-3", 1, 10, 14, 10},
      {"?all=true&page=3", 1, 500, 14, 14},
      {"?page=2", 2, 10, 14, 4},
      {"?keyword=50%25", 1, 10, 1, 1},
      {"?keyword=%20%20&search=Sale", 1, 10, 2, 2},
      {"?type=page", 1, 10, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Call("GET", "/api/admin/posts" + c.query);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_FALSE(r.body.contains("message"));
    EXPECT_EQ(r.body["data"]["page"], c.page);
    EXPECT_EQ(r.body["data"]["page_size"], c.page_size);
    EXPECT_EQ(r.body["data"]["total"], c.total);
    EXPECT_EQ(r.body["data"]["items"].size(), c.items);
  }
  Reply pages = Call("GET", "/api/admin/posts?type=page");
  // Page B was created first, so it is the menu order that puts Page A in front.
  EXPECT_EQ(pages.body["data"]["items"][0]["title"], "Page A");
  EXPECT_EQ(pages.body["data"]["items"][0]["permalink"], "/page-a");
  Reply pct = Call("GET", "/api/admin/posts?keyword=50%25");
  EXPECT_EQ(pct.body["data"]["items"][0]["title"], "Sale 50%");

  Reply summary = Call("GET", "/api/admin/posts/summary?type=page");
  ASSERT_EQ(summary.status, 200);
  const json& item = summary.body["data"]["items"][0];
  // The summary list leaves out the heavy fields, and leaves out their keys as well, so a client
  // cannot take them for empty ones.
  EXPECT_FALSE(item.contains("content_json"));
  EXPECT_FALSE(item.contains("content_html"));
  EXPECT_FALSE(item.contains("meta"));
  EXPECT_EQ(item["permalink"], "/page-a");
  // An empty list and not null, unlike the reply to a create that sent no terms.
  EXPECT_EQ(item["terms"], json::array());
}

// Any page number is read by the one paging rule on both lists, with or
// without a keyword: a page past the rows is empty under its own number
// (never the first page's rows, whatever page x size would come to), and a
// number below 1 or beyond int64 is page 1.
TEST_F(PostControllerTest, APageFarPastTheRowsIsEmptyOnEveryList) {
  for (int i = 0; i < 3; ++i) CreateID({{"title", "Post " + std::to_string(i)}});
  // The limits are spelled out as text in the cases too, since one of the page numbers does not
  // fit the type.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t page_size;
    // Text, because 9223372036854775808 is one past the largest int64 and could not be held as a
    // number here.
    std::string page;
    int64_t number;  // the page answered
    size_t items;
  };
  // At size 10, page 922337203685477582 starts at row 9223372036854775810, just past the int64
  // maximum ending in 5807; the page before it would start at 5800 and still fit. Size 100 has the
  // same edge at 92233720368547760. A product that wrapped around could turn into a small or
  // negative offset and bring back the first rows.
  const Case cases[] = {
      {10, "9223372036854775807", kMax, 0},
      {100, "9223372036854775807", kMax, 0},
      {10, "9223372036854775806", kMax - 1, 0},
      {10, "922337203685477582", 922337203685477582, 0},  // the first whose rows pass int64
      {100, "92233720368547760", 92233720368547760, 0},
      {10, "2", 2, 0},
      {10, "1", 1, 3},
      {10, "0", 1, 3},
      {10, "-1", 1, 3},
      {10, std::to_string(kMin), 1, 3},
      {10, "9223372036854775808", 1, 3},
  };
  for (const char* list : {"/api/admin/posts", "/api/admin/posts/summary"}) {
    // The keyword matches all three titles, so both the plain and the searching list have to give
    // the same totals and page sizes.
    for (const char* keyword : {"", "&keyword=Post"}) {
      for (const Case& c : cases) {
        const std::string target = std::string(list) + "?page=" + c.page +
                                   "&page_size=" + std::to_string(c.page_size) + keyword;
        SCOPED_TRACE(target);
        Reply r = Call("GET", target);
        ASSERT_EQ(r.status, 200) << r.body.dump();
        EXPECT_EQ(r.body["data"]["page"], c.number);
        // The total still counts every match when the page itself is empty.
        EXPECT_EQ(r.body["data"]["total"], 3);
        EXPECT_EQ(r.body["data"]["items"].size(), c.items) << r.body.dump();
      }
    }
  }
}

// Every filter and page of both lists against the rows themselves: pages by
// menu order first, then newest created first, posts created at the same
// moment by id; `total` counts every match.
TEST_F(PostControllerTest, ListFiltersAndPagesKeepEveryRowInOrder) {
  // The test's own copy of the columns that filter or sort, from which the expected lists are
  // worked out without the database.
  struct Row {
    int64_t id;
    std::string type, lang, status, title, slug;
    int64_t menu_order, created;
  };
  std::vector<Row> rows;
  // Each column repeats with its own period, so the filters cut across each other. Every seventh
  // slug has "_" and "%", which are wildcards in LIKE and must be matched as plain characters.
  for (int i = 0; i < 36; ++i) {
    models::Post p;
    p.uuid = "u-" + std::to_string(i);
    p.translation_group_id = p.uuid;
    p.type = i % 5 == 0 ? "page" : "post";
    p.lang = i % 3 == 0 ? "zh-CN" : "en";
    p.status = i % 4 == 0 ? "draft" : "published";
    p.title = (i % 2 == 0 ? "Server note " : "Other ") + std::to_string(i);
    p.slug = (i % 7 == 0 ? "a_b%-" : "slug-") + std::to_string(i);
    p.menu_order = i % 3;
    // Groups of creation times out of step with the ids.
    const int64_t created = 1700000000 + (i * 7) % 9;
    // Set by hand: the offsets run 0, 7, 5, 3, 1, 8, 6, 4, 2 and then repeat, so four rows share
    // each moment. This puts the order by time and the order by id, its tie-break, both to the
    // test.
    p.created_at = timefmt::FromUnix(created);
    ASSERT_OK(db::Create(site_.db().WriteDB(), p));
    rows.push_back({p.id, p.type, p.lang, p.status, p.title, p.slug, p.menu_order, created});
  }
  // The expected match ignores case, so "NOTE" has to find "Server note".
  auto contains = [](const std::string& text, const std::string& word) {
    return text::ToLower(text).find(text::ToLower(word)) != std::string::npos;
  };

  struct Case {
    std::string type, lang, status, keyword;
  };
  // An empty field is left out of the query, except that an empty type stands for "post". "de",
  // "absent" and "other" match nothing and check that an empty list has a total of 0.
  const std::vector<Case> cases = {
      {"", "", "", ""},           {"", "en", "", ""},
      {"", "", "draft", ""},      {"", "zh-CN", "published", ""},
      {"", "de", "", ""},         {"", "", "", "server"},
      {"", "", "", "a_b%"},       {"", "en", "published", "NOTE"},
      {"", "", "", "absent"},     {"page", "", "", ""},
      {"page", "en", "", ""},     {"page", "", "published", ""},
      {"page", "", "", "server"}, {"other", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string type = c.type.empty() ? "post" : c.type;
    std::vector<Row> want;
    for (const Row& r : rows) {
      if (r.type != type || (!c.lang.empty() && r.lang != c.lang) ||
          (!c.status.empty() && r.status != c.status))
        continue;
      if (!c.keyword.empty() && !contains(r.title, c.keyword) && !contains(r.slug, c.keyword))
        continue;
      want.push_back(r);
    }
    // Menu order counts for pages only. Ids rise within the same moment although the times fall,
    // so the whole order is fixed and pages can neither repeat nor skip a row.
    std::stable_sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
      if (type == "page" && a.menu_order != b.menu_order) return a.menu_order < b.menu_order;
      if (a.created != b.created) return a.created > b.created;
      return a.id < b.id;
    });
    std::string query = "type=" + type;
    if (!c.lang.empty()) query += "&lang=" + c.lang;
    if (!c.status.empty()) query += "&status=" + c.status;
    // Escaped because "a_b%" has a percent sign, which would otherwise start an escape sequence in
    // the query.
    if (!c.keyword.empty()) query += "&keyword=" + text::QueryEscape(c.keyword);
    for (const char* list : {"/api/admin/posts", "/api/admin/posts/summary"}) {
      // Size 4 splits the matches over several pages, while 100 holds them all on the first.
      for (int64_t size : {int64_t{4}, int64_t{100}}) {
        // Goes at least one page past the end: 10 matches at size 4 give 4 pages, the third with 2
        // rows and the fourth empty.
        const int64_t pages = static_cast<int64_t>(want.size()) / size + 2;
        for (int64_t page = 1; page <= pages; ++page) {
          const std::string target = std::string(list) + "?" + query +
                                     "&page_size=" + std::to_string(size) +
                                     "&page=" + std::to_string(page);
          SCOPED_TRACE(target);
          Reply r = Call("GET", target);
          ASSERT_EQ(r.status, 200) << r.body.dump();
          EXPECT_EQ(r.body["data"]["total"], want.size());
          std::vector<int64_t> got, expected;
          for (const json& item : r.body["data"]["items"]) got.push_back(item["id"]);
          // The slice of the expected list for this page. Past the end the loop does not start, so
          // an empty page is expected.
          for (size_t k = static_cast<size_t>((page - 1) * size);
               k < want.size() && k < static_cast<size_t>(page * size); ++k)
            expected.push_back(want[k].id);
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
}

// A keyword matches a title or slug as LIKE does (ASCII letters in either
// case, every other character as it is), whether the titles' index narrows
// it, is too short to, or is folded wider than LIKE (the Kelvin sign and
// the long s fold to "k" and "s" there); edits after the index was written
// count.
TEST_F(PostControllerTest, KeywordListsMatchAsLikeWhereverTheTitlesIndexNarrows) {
  // Pairs of title and slug, each there for one way of matching: look-alike letters that a wider
  // folding would turn into "k" or "s", accented letters in both cases, a script without spaces, a
  // word found only in the slug, and the LIKE wildcards.
  const std::vector<std::pair<std::string, std::string>> titled = {
      {"\u212Aelvin scale", "k-sign"},
      {"Kelvin plain", "kelvin"},
      {"\u00C9cole ouverte", "ecole"},
      {"\u00E9cole ferm\u00E9e", "ecole-2"},
      {"\u017Ferver long", "long-s"},
      {"Server notes", "notes"},
      {"\u670D\u52A1\u5668\u7B14\u8BB0", "fuwuqi"},
      {"Plain", "server-in-slug"},
      {"Renamed later", "later"},
      {"50% off_sale", "sale"},
  };
  std::vector<std::pair<int64_t, std::string>> rows;  // id, title + "\n" + slug
  for (size_t i = 0; i < titled.size(); ++i) {
    models::Post p;
    p.uuid = "kw-" + std::to_string(i);
    p.translation_group_id = p.uuid;
    p.type = "post";
    p.status = i % 2 ? "draft" : "published";
    p.title = titled[i].first;
    p.slug = titled[i].second;
    // Every body holds "server" and "kelvin", so a list that matched on the body would return
    // nearly all the rows and fail.
    p.content_html = "<p>server kelvin body</p>";
    // Three moments shared among the rows, so ties have to be settled by id.
    p.created_at = timefmt::FromUnix(1700000000 + static_cast<int64_t>(i % 3));
    ASSERT_OK(db::Create(site_.db().WriteDB(), p));
    rows.emplace_back(p.id, p.title + "\n" + p.slug);
  }
  // After the index was written: a new title, and a body alone changed.
  ASSERT_FALSE(site_.db()
                   .WriteDB()
                   .Exec("UPDATE posts SET title = 'Serverless now' WHERE slug = 'later'")
                   .error());
  ASSERT_FALSE(site_.db()
                   .WriteDB()
                   .Exec("UPDATE posts SET content_html = '<p>other</p>' WHERE slug = 'notes'")
                   .error());
  // Row 8 is the one renamed by the statement above. From here on "renamed" must find nothing and
  // "server" must find this row.
  rows[8].second = "Serverless now\nlater";
  auto ascii_lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  // For "server" the matches are rows 5, 7 and 8. Rows 5 and 8 share the latest time and come
  // first, then 7. Row 4 starts with the long s and is left out, though "erver" does find it.
  // "body" appears only in the content and must match nothing.
  for (const std::string keyword :
       {"server", "SERVER", "kel", "KELVIN", "\u00E9co", "\u00C9CO", "erver", "rver",
        "\u670D\u52A1\u5668", "se", "renamed", "50% o", "f_s", "body", "absent"}) {
    std::vector<int64_t> want;
    // Newest first, then by id.
    for (int64_t created : {2, 1, 0}) {
      for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [id, text] = rows[i];
        // The row's place modulo 3 was its offset in seconds when it was inserted, so going
        // through 2, 1, 0 gives the newest first.
        if (static_cast<int64_t>(i % 3) != created) continue;
        // Title and slug are split again so that a keyword cannot match across the two.
        const std::string title = text.substr(0, text.find('\n'));
        const std::string slug = text.substr(text.find('\n') + 1);
        const std::string k = ascii_lower(keyword);
        if (ascii_lower(title).find(k) != std::string::npos ||
            ascii_lower(slug).find(k) != std::string::npos)
          want.push_back(id);
      }
    }
    for (const char* list : {"/api/admin/posts", "/api/admin/posts/summary"}) {
      const std::string target =
          std::string(list) + "?page_size=100&keyword=" + text::QueryEscape(keyword);
      SCOPED_TRACE(target);
      Reply r = Call("GET", target);
      ASSERT_EQ(r.status, 200) << r.body.dump();
      // The total has to agree with the rows, so a wrong match cannot hide in the count alone.
      EXPECT_EQ(r.body["data"]["total"], want.size());
      std::vector<int64_t> got;
      for (const json& item : r.body["data"]["items"]) got.push_back(item["id"]);
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(PostControllerTest, GetAnswersTranslationsAndMissingPosts) {
  Reply first = Create({{"title", "One"}, {"content_html", "<p>x</p>"}});
  const std::string group = first.body["data"]["translation_group_id"];
  // The same group in a second language makes the two posts translations of each other.
  CreateID({{"title", "Two"}, {"lang", "en"}, {"translation_group_id", group}});
  const int64_t id = first.body["data"]["id"];
  Reply r = Call("GET", "/api/admin/posts/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["content_raw"], "");  // one htmlBlock
  // Only the other post is listed; the one asked for is not its own translation.
  ASSERT_EQ(r.body["data"]["translations"].size(), 1u);
  EXPECT_EQ(r.body["data"]["translations"][0]["lang"], "en");
  // A read gives an empty list for a post without terms, where the reply to its create gave null.
  EXPECT_EQ(r.body["data"]["post"]["terms"], json::array());
  EXPECT_EQ(Call("GET", "/api/admin/posts/999").status, 404);
}

// "Post not found" (or "Revision not found") answers only a missing record;
// a read or write that fails otherwise answers 500 with the operation's
// failure message and its cause, and logs one line.
TEST_F(PostControllerTest, LookupsAnswerNotFoundOnlyForAMissingRecord) {
  const int64_t id = CreateID({{"title", "T"}, {"content_json", kDoc}});
  const std::string post = "/api/admin/posts/" + std::to_string(id);
  // Looked up while the database is still open, because the failing cases below need the id of a
  // revision that exists.
  const std::string rev =
      std::to_string(Count("SELECT MIN(id) FROM post_revisions WHERE post_id = ?", id));
  // The bearer guard reads accounts on the read pool too: a bare group.
  app_ = std::make_unique<http::App>();
  http::Group bare = app_->group("/api/admin");
  RegisterPostRoutes(bare, {.content = *content_});

  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // Run while the database works, so the 404 can only come from the missing record.
  const std::vector<Case> missing = {
      {"GET", "/api/admin/posts/999", "", 404, "Post not found"},
      {"PUT", "/api/admin/posts/999", R"({"title":"x"})", 404, "Post not found"},
      {"DELETE", "/api/admin/posts/999", "", 404, "Post not found"},
      {"POST", "/api/admin/posts/999/revisions", "", 404, "Post not found"},
      {"POST", post + "/revisions/999/rollback", "", 404, "Revision not found"},
  };
  // The same kinds of call on records that do exist, so only the closed database can make them
  // fail. Each operation has its own message, though both lists share one because they fail at the
  // count.
  const std::vector<Case> failing = {
      {"GET", post, "", 500, "Failed to read post"},
      {"PUT", post, R"({"title":"x"})", 500, "Failed to update post"},
      {"DELETE", post, "", 500, "Failed to delete post"},
      {"GET", post + "/revisions", "", 500, "Failed to query revisions"},
      {"POST", post + "/revisions", "", 500, "Failed to create revision"},
      {"POST", post + "/revisions/" + rev + "/rollback", "", 500, "Rollback failed"},
      {"GET", "/api/admin/posts", "", 500, "Failed to count posts"},
      {"GET", "/api/admin/posts/summary", "", 500, "Failed to count posts"},
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Cleared for each case, so the count below covers this one call.
    logs_.Clear();
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.Message(), c.message);
    EXPECT_EQ(r.body.contains("error"), c.status == 500);
    // Exactly one line for a failure and none for a missing record, which is an ordinary answer
    // and not worth a log entry.
    EXPECT_EQ(logs_.Count("[Post] " + c.message + ": "), c.status == 500 ? 1 : 0);
  };
  for (const Case& c : missing) run(c);
  // Both are closed, so the lookups that come first in an update or a delete fail as well. That is
  // where a failure could be mistaken for a missing record. This has to come after the missing
  // cases.
  ASSERT_OK(site_.db().ReadDB().Close());
  ASSERT_OK(site_.db().WriteDB().Close());
  for (const Case& c : failing) run(c);
}

TEST_F(PostControllerTest, ViewersReadAndEditorsWrite) {
  const int64_t id = CreateID({{"title", "T"}});
  EXPECT_EQ(Call("GET", "/api/admin/posts", "", viewer_).status, 200);
  EXPECT_EQ(Call("GET", "/api/admin/posts/" + std::to_string(id), "", viewer_).status, 200);
  const std::string target = "/api/admin/posts/" + std::to_string(id);
  // The body and the target would be accepted from an editor, so the refusal comes from the role.
  EXPECT_EQ(Call("POST", "/api/admin/posts", R"({"title":"V"})", viewer_).status, 403);
  EXPECT_EQ(Call("PUT", target, R"({"title":"V"})", viewer_).status, 403);
  EXPECT_EQ(Call("DELETE", target, "", viewer_).status, 403);
  EXPECT_EQ(Call("POST", target + "/revisions", "", viewer_).status, 403);
  Reply e = Call("POST", "/api/admin/posts", R"({"title":"E"})", editor_);
  EXPECT_EQ(e.status, 200);
  // The author is the account that made the call, and not the administrator who created the post
  // before it.
  EXPECT_EQ(e.body["data"]["author_id"], ids_["editor"]);
  // An editor may also change a post that someone else created.
  EXPECT_EQ(Call("PUT", target, R"({"title":"E2"})", editor_).status, 200);
}

TEST_F(PostControllerTest, PreviewAnswersTheHTMLUnchanged) {
  Reply r =
      Call("POST", "/api/admin/posts/preview-html", R"({"content_html":"<p>{{ title }}</p>"})");
  ASSERT_EQ(r.status, 200);
  // The template braces come back as they were sent: the preview evaluates nothing.
  EXPECT_EQ(r.body["data"]["evaluated_html"], "<p>{{ title }}</p>");
  // The body is valid JSON but not an object.
  EXPECT_EQ(Call("POST", "/api/admin/posts/preview-html", "[1]").status, 400);
}

TEST(RawJSONMember, GivesTheBytesAsSent) {
  // Quotes, braces and brackets inside the strings would mislead a scan that only counts brackets,
  // and the uneven spaces show whether the text was written anew.
  const std::string body =
      R"( { "title" : "a,}\"{", "content_json" : {"type":"doc", "content":[ {"text":"]}"} ]} ,)"
      R"( "n": -1.5e3, "content_html": null } )";
  // The spaces inside the value are kept and those around it are not, so this is a slice of the
  // body and not a parsed value dumped again.
  EXPECT_EQ(RawJSONMember(body, "content_json"), R"({"type":"doc", "content":[ {"text":"]}"} ]})");
  EXPECT_EQ(RawJSONMember(body, "title"), R"("a,}\"{")");
  EXPECT_EQ(RawJSONMember(body, "n"), "-1.5e3");
  // A member that is null gives the text "null", which keeps it apart from a member that is absent
  // and gives no value.
  EXPECT_EQ(RawJSONMember(body, "content_html"), "null");
  EXPECT_EQ(RawJSONMember(body, "content_raw"), std::nullopt);
  EXPECT_EQ(RawJSONMember(R"({"content_json":1,"content\u005fjson":[2]})", "content_json"), "[2]");
  // A body that is not an object has no members, so it gives no value instead of failing.
  EXPECT_EQ(RawJSONMember("[1]", "content_json"), std::nullopt);
  EXPECT_EQ(RawJSONMember("{}", "content_json"), std::nullopt);
}

}  // namespace
}  // namespace nabix::admin
