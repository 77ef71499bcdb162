// The term routes through the whole pipeline (serve_local) behind the bearer
// and read-only guards, over a real database.
#include "internal/web/controllers/admin/term_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/web/middlewares/auth.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using testsupport::Reply;

// Exercises creating, listing, reading, updating and deleting terms over HTTP requests served in
// process, and checks both the answers and the rows left in the database. Tests prepare data in
// two ways: through the create route, when its defaults and checks matter, or by writing rows
// straight to the database, when exact values such as an odd language spelling are needed. Call
// sends a request as the administrator unless given another token, and ListSlugs reduces a list
// answer to its slugs in order. Each test starts with its own site and app, so ids, slugs and
// counts depend only on what that test has created.
class TermControllerTest : public ::testing::Test {
 protected:
  // The accounts are made first and their tokens kept, then the term routes are mounted behind the
  // guards, so a role's rights are tested together with the handlers.
  void SetUp() override {
    admin_ = AddUser("admin", "admin");
    editor_ = AddUser("editor", "editor");
    viewer_ = AddUser("viewer", "viewer");
    db::DB& database = site_.db();
    http::Group admin = testsupport::GuardedAdminGroup(app_, site_);
    RegisterTermRoutes(admin, {.db = database});
  }

  std::string AddUser(const std::string& name, const std::string& role) {
    return testsupport::AddAccount(site_, name, role);
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    // An empty token is replaced by the administrator's, so a request without any token cannot be
    // sent through this helper.
    http::LocalResponse res = app_.serve_local(
        testsupport::AdminRequest(method, target, body, token.empty() ? admin_ : token));
    return testsupport::ReplyOf(res);
  }
  json CreateTerm(const json& body) {
    Reply r = Call("POST", "/api/admin/terms", body.dump());
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
    // failure the caller goes on with whatever data the answer held.
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["message"], "创建成功");
    return r.body["data"];
  }
  // Writes the row directly, so language and slug are stored as given, without the route's
  // defaults or its search for a free slug. Create fills in the id that is returned.
  int64_t AddTerm(const std::string& lang, const std::string& slug) {
    models::Term t{.lang = lang, .taxonomy = "category", .name = slug, .slug = slug};
    EXPECT_OK(db::Create(site_.db().WriteDB(), t));
    return t.id;
  }
  int64_t AddPost(const std::string& slug, const std::string& status, int64_t term_id) {
    // The uuid is built from the slug, so posts of one test need different slugs to get different
    // uuids.
    models::Post p{
        .uuid = "u-" + slug, .lang = "zh-CN", .status = status, .title = slug, .slug = slug};
    EXPECT_OK(db::Create(site_.db().WriteDB(), p));
    EXPECT_OK(db::ReplacePostTerms(site_.db().WriteDB(), p.id, {term_id}));
    return p.id;
  }
  // The query carries its own question mark, as in "?taxonomy=tag"; an empty one lists without
  // filters. Order is kept, so callers can compare whole vectors.
  std::vector<std::string> ListSlugs(const std::string& query) {
    Reply r = Call("GET", "/api/admin/terms" + query);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    // Each list call also checks that the total agrees with the number of rows returned.
    EXPECT_EQ(r.body["total"], r.body["data"].size());
    std::vector<std::string> out;
    for (const json& t : r.body["data"]) out.push_back(t["slug"]);
    return out;
  }

  // Declared before the site and the app, so log lines are captured while those are built and
  // destroyed as well.
  testsupport::LogCapture logs_;
  testsupport::TestSite site_;
  http::App app_;
  std::string admin_, editor_, viewer_;
};

TEST_F(TermControllerTest, CreateDerivesDefaultsAndUniqueSlugs) {
  struct Case {
    json body;
    std::string slug, lang, taxonomy;
  };
  // The order matters, since the rows share one database. "news" is free in English, then taken
  // for the tag of the same name, which becomes "news-1" although its taxonomy differs; "News" is
  // lowered and becomes "news-2". French has its own slugs, so "news" is free again. A slug given
  // by the caller is trimmed but keeps its capitals.
  const std::vector<Case> cases = {
      {{{"name", "Web Design"}}, "web-design", "zh", "category"},
      {{{"name", "新闻 动态"}}, "新闻-动态", "zh", "category"},
      {{{"name", "x"}, {"slug", " My-Slug "}}, "My-Slug", "zh", "category"},
      {{{"name", "news"}, {"lang", "en"}}, "news", "en", "category"},
      {{{"name", "news"}, {"lang", "en"}, {"taxonomy", "tag"}}, "news-1", "en", "tag"},
      {{{"name", "News"}, {"lang", "en"}, {"taxonomy", "tag"}}, "news-2", "en", "tag"},
      {{{"name", "news"}, {"lang", "fr"}}, "news", "fr", "category"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json t = CreateTerm(c.body);
    EXPECT_EQ(t["slug"], c.slug);
    EXPECT_EQ(t["lang"], c.lang);
    EXPECT_EQ(t["taxonomy"], c.taxonomy);
    // 36 characters is the text length of a UUID with its hyphens; the value itself is random and
    // not compared.
    EXPECT_EQ(t["translation_group_id"].get<std::string>().size(), 36u);
    // The post count belongs to reading a term; a create answer leaves it out.
    EXPECT_FALSE(t.contains("count"));
  }
  // A name of blanks counts as empty, so trimming has to come before the check.
  Reply empty = Call("POST", "/api/admin/terms", R"({"name":"  "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["message"], "名称不能为空");
  Reply bad = Call("POST", "/api/admin/terms", R"({"name":1})");
  EXPECT_EQ(bad.status, 400);
  // Only the beginning is fixed, because the parser's own words follow it.
  EXPECT_TRUE(bad.body["message"].get<std::string>().starts_with("Invalid request body: "));
  EXPECT_FALSE(bad.body.contains("error"));
}

// Overlapping creates wanting one slug each get a free one: the slug is
// picked where it is written.
TEST_F(TermControllerTest, OverlappingCreatesWantingOneSlugEachGetAFreeOne) {
  constexpr int kWriters = 16;
  std::vector<std::future<Reply>> replies;
  // A gate that holds the threads back until all of them have been launched, so that the creates
  // overlap as much as possible. Without it the first could finish before the last one starts.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < kWriters; ++i) {
    // Each thread gets its own copy of the shared future, as the standard asks when several
    // threads wait on one result. The rest is captured by reference, which is sound because a
    // future from std::async waits for its thread when destroyed, even if an assertion leaves the
    // test early.
    replies.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return Call("POST", "/api/admin/terms", R"({"name":"Same","lang":"en"})");
    }));
  }
  go.set_value();
  std::set<std::string> slugs;
  for (auto& r : replies) {
    Reply got = r.get();
    ASSERT_EQ(got.status, 200) << got.body.dump();
    slugs.insert(got.body["data"]["slug"].get<std::string>());
  }
  // The set drops duplicates, so 16 entries mean 16 different slugs. One of them has to be the
  // plain "same", so the suffix is added only when needed.
  EXPECT_EQ(slugs.size(), static_cast<size_t>(kWriters));
  EXPECT_TRUE(slugs.contains("same"));
}

TEST_F(TermControllerTest, ListMatchesLanguageFamiliesAndLiteralSearch) {
  for (const std::string lang : {"zh", "zh-CN", "zh-TW", "ZH-hant", "zh-SG", "en", "En"}) {
    AddTerm(lang, "t-" + lang);
  }
  // "50%" and "500" tell a literal search from a pattern: with the percent sign as a SQL wildcard
  // both names would match.
  models::Term pct{.lang = "en", .taxonomy = "category", .name = "Sale 50%", .slug = "s1"};
  models::Term plain{.lang = "en", .taxonomy = "category", .name = "Sale 500", .slug = "s2"};
  models::Term tag{.lang = "en", .taxonomy = "tag", .name = "tagged", .slug = "tg"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), pct));
  ASSERT_OK(db::Create(site_.db().WriteDB(), plain));
  ASSERT_OK(db::Create(site_.db().WriteDB(), tag));

  // Asking for zh-CN also finds plain zh, zh-TW and zh-hant in any case, but not zh-SG. The rows
  // come back in the order they were added.
  EXPECT_EQ(ListSlugs("?lang=zh-CN"),
            (std::vector<std::string>{"t-zh", "t-zh-CN", "t-zh-TW", "t-ZH-hant"}));
  EXPECT_EQ(ListSlugs("?lang=EN&search=t-"), (std::vector<std::string>{"t-en", "t-En"}));
  // %25 is the URL form of a percent sign, so the route searches for "50%".
  EXPECT_EQ(ListSlugs("?search=50%25"), std::vector<std::string>{"s1"});
  EXPECT_EQ(ListSlugs("?taxonomy=tag"), std::vector<std::string>{"tg"});
  // Ten terms exist, seven from the loop and three after it. Without a taxonomy the list covers
  // categories only, which leaves out the tag and gives nine.
  EXPECT_EQ(ListSlugs("").size(), 9u);
}

TEST_F(TermControllerTest, CountsOnlyPublishedPosts) {
  const int64_t term = AddTerm("zh-CN", "c");
  AddPost("a", "published", term);
  // The draft is linked to the same term, so a count of 2 would mean that status is ignored.
  AddPost("b", "draft", term);
  Reply r = Call("GET", "/api/admin/terms/" + std::to_string(term));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["count"], 1);
  EXPECT_FALSE(r.body.contains("message"));
  EXPECT_EQ(ListSlugs("").size(), 1u);
  EXPECT_EQ(Call("GET", "/api/admin/terms/999").status, 404);
}

TEST_F(TermControllerTest, UpdateOverwritesDescriptionAndParent) {
  const int64_t parent = AddTerm("en", "parent");
  json t =
      CreateTerm({{"name", "Child"}, {"lang", "en"}, {"description", "d"}, {"parent_id", parent}});
  const std::string target = "/api/admin/terms/" + std::to_string(t["id"].get<int64_t>());
  // Takes the slug "child" in French, which forces the last case below to move on to "child-1".
  AddTerm("fr", "child");

  struct Case {
    std::string name;
    json body;
    std::string slug, lang, description;
    bool has_parent;
  };
  // The cases run in order on one term, each starting from what the one before left. Name, slug
  // and language stay when absent from the body, while description and parent are cleared; so the
  // second case has no parent, and the third loses the "x" but gets its parent back. The slug does
  // not follow the new name.
  const std::vector<Case> cases = {
      {"only a name clears description and parent", {{"name", "Kid"}}, "child", "en", "", false},
      {"its own slug changes nothing",
       {{"slug", "child"}, {"description", "x"}},
       "child",
       "en",
       "x",
       false},
      {"a language where the slug is taken",
       {{"lang", "fr"}, {"parent_id", parent}},
       "child-1",
       "fr",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("PUT", target, c.body.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["message"], "更新成功");
    EXPECT_EQ(r.body["data"]["slug"], c.slug);
    EXPECT_EQ(r.body["data"]["lang"], c.lang);
    EXPECT_EQ(r.body["data"]["description"], c.description);
    EXPECT_EQ(!r.body["data"]["parent_id"].is_null(), c.has_parent);
    EXPECT_EQ(r.body["data"]["name"], "Kid");  // set by the first case, kept after
  }
  EXPECT_EQ(Call("PUT", "/api/admin/terms/999", "{}").status, 404);
}

TEST_F(TermControllerTest, ATermCannotBecomeItsOwnAncestor) {
  // a <- b <- c, and x whose parent is a term that does not exist yet.
  const int64_t a = AddTerm("en", "a");
  const int64_t b = CreateTerm({{"name", "b"}, {"lang", "en"}, {"parent_id", a}})["id"];
  const int64_t c = CreateTerm({{"name", "c"}, {"lang", "en"}, {"parent_id", b}})["id"];
  // Ids are handed out one by one here: c + 1 goes to x and c + 2 to the term after it. The
  // assertion on x below stops the test if that does not hold.
  const int64_t next = c + 2;  // the id the term after x gets
  const int64_t x = CreateTerm({{"name", "x"}, {"lang", "en"}, {"parent_id", next}})["id"];
  ASSERT_EQ(x + 1, next);
  // An empty optional means a term at the top level; a failed lookup throws from value().
  auto parent_of = [&](int64_t id) {
    return db::FindByID<models::Term>(site_.db().ReadDB(), id).value().parent_id;
  };
  struct Case {
    std::string what;
    int64_t id;  // 0: create
    int64_t parent;
  };
  // The last case closes a loop through a term that does not exist yet. The new term would get the
  // id that x already names as its parent, so the two would be each other's ancestor. Checking
  // only the existing rows for the new term's id would miss it, as a new term has none before it
  // is stored.
  for (const Case& k : std::vector<Case>{{"itself", a, a},
                                         {"its child", a, b},
                                         {"its grandchild", a, c},
                                         {"a child of a child as parent of the middle", b, c},
                                         {"a new term under the term that names it", 0, x}}) {
    SCOPED_TRACE(k.what);
    Reply r = k.id == 0 ? Call("POST", "/api/admin/terms",
                               json{{"name", "y"}, {"lang", "en"}, {"parent_id", k.parent}}.dump())
                        : Call("PUT", "/api/admin/terms/" + std::to_string(k.id),
                               json{{"name", "n"}, {"parent_id", k.parent}}.dump());
    EXPECT_EQ(r.status, 400) << r.body.dump();
    // The whole body is compared, so an extra member such as an error detail fails as well.
    EXPECT_EQ(r.body, json({{"code", 400}, {"message", "父级分类不能是自身或其下级分类"}}));
  }
  // Nothing stored: the tree, the names and the term count are as they were.
  EXPECT_FALSE(parent_of(a).has_value());
  EXPECT_EQ(parent_of(b), a);
  EXPECT_EQ(parent_of(c), b);
  // The refused updates also carried the name "n", so the old name shows that no part of them was
  // saved.
  EXPECT_EQ(db::FindByID<models::Term>(site_.db().ReadDB(), a).value().name, "a");
  EXPECT_EQ(site_.db().ReadDB().QueryInt("SELECT COUNT(*) FROM terms").value(), 4);

  // Moving a subtree elsewhere, or under a sibling branch, is fine.
  const int64_t d = AddTerm("en", "d");
  // First b goes under d, taking c along, then d goes under a. The chain ends as a, d, b, c, which
  // is longer than before but has no loop.
  EXPECT_EQ(
      Call("PUT", "/api/admin/terms/" + std::to_string(b), json{{"parent_id", d}}.dump()).status,
      200);
  EXPECT_EQ(
      Call("PUT", "/api/admin/terms/" + std::to_string(d), json{{"parent_id", a}}.dump()).status,
      200);
  EXPECT_EQ(parent_of(d), a);
  EXPECT_EQ(parent_of(b), d);
}

TEST_F(TermControllerTest, DeleteUnlinksPostsAndOrphansChildren) {
  const int64_t parent = AddTerm("en", "parent");
  json child = CreateTerm({{"name", "Child"}, {"lang", "en"}, {"parent_id", parent}});
  const int64_t post = AddPost("p", "published", parent);
  Reply r = Call("DELETE", "/api/admin/terms/" + std::to_string(parent));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["message"], "删除成功");
  auto kid = db::FindByID<models::Term>(site_.db().ReadDB(), child["id"].get<int64_t>());
  ASSERT_TRUE(kid.ok());
  // The child survives with an empty parent, so no row is left pointing at the deleted term.
  EXPECT_FALSE(kid->parent_id.has_value());
  // The fallback of -1 makes a failed query differ from 0, so it cannot pass for an empty table.
  // The post itself stays; only its link goes.
  EXPECT_EQ(site_.db().ReadDB().QueryInt("SELECT COUNT(*) FROM post_terms").value_or(-1), 0);
  EXPECT_TRUE(db::FindByID<models::Post>(site_.db().ReadDB(), post).ok());
  EXPECT_EQ(Call("DELETE", "/api/admin/terms/" + std::to_string(parent)).status, 404);
}

// "Term not found" answers only a missing term; a lookup that fails
// otherwise answers 500 and logs one line.
TEST_F(TermControllerTest, LookupsAnswerNotFoundOnlyForAMissingTerm) {
  // Added while the database is still open, since the failing cases need the id of a term that
  // exists.
  const std::string term = "/api/admin/terms/" + std::to_string(AddTerm("en", "news"));
  // The bearer guard reads accounts on the read pool too: a bare group.
  http::App bare;
  http::Group admin = bare.group("/api/admin");
  RegisterTermRoutes(admin, {.db = site_.db()});

  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // its beginning, for messages that carry the cause
  };
  const std::vector<Case> missing = {
      {"GET", "/api/admin/terms/999", "", 404, "Term not found"},
      {"PUT", "/api/admin/terms/999", R"({"name":"x"})", 404, "Term not found"},
      {"DELETE", "/api/admin/terms/999", "", 404, "Term not found"},
  };
  const std::vector<Case> failing = {
      {"GET", term, "", 500, "Internal server error"},
      {"PUT", term, R"({"name":"x"})", 500, "更新分类失败: "},
      {"DELETE", term, "", 500, "删除分类失败: "},
      {"GET", "/api/admin/terms", "", 500, "Failed to query terms: "},
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Cleared for each case, so the count below covers this request alone: one line for a 500,
    // none for a 404.
    logs_.Clear();
    Reply r = testsupport::ReplyOf(
        bare.serve_local(testsupport::AdminRequest(c.method, c.target, c.body)));
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_TRUE(r.Message().starts_with(c.message)) << r.Message();
    EXPECT_EQ(logs_.Count("[Term] "), c.status == 500 ? 1 : 0);
  };
  for (const Case& c : missing) run(c);
  // Closing both pools is what makes the lookups fail, so the cases for a missing term have to run
  // before it.
  ASSERT_OK(site_.db().ReadDB().Close());
  ASSERT_OK(site_.db().WriteDB().Close());
  for (const Case& c : failing) run(c);
}

TEST_F(TermControllerTest, ViewersReadAndEditorsWrite) {
  EXPECT_EQ(Call("GET", "/api/admin/terms", "", viewer_).status, 200);
  // No term exists at this point, so a 403 for id 1, and not a 404, shows that the role is checked
  // before the term is looked up.
  EXPECT_EQ(Call("POST", "/api/admin/terms", R"({"name":"v"})", viewer_).status, 403);
  EXPECT_EQ(Call("PUT", "/api/admin/terms/1", R"({"name":"v"})", viewer_).status, 403);
  EXPECT_EQ(Call("DELETE", "/api/admin/terms/1", "", viewer_).status, 403);
  EXPECT_EQ(Call("POST", "/api/admin/terms", R"({"name":"e"})", editor_).status, 200);
}

}  // namespace
}  // namespace nabix::admin
