// The content service without HTTP, over a real database: the times a save
// takes from its clock, and the errors its callers tell apart by kind.
#include "internal/content/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/support/expect_ok.h"
#include "tests/support/test_site.h"

namespace nabix::content {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  testsupport::TestSite site_;
  timefmt::Time now_ = timefmt::Date(2026, 3, 1, 8, 0, 0, 0, nullptr);
  Service service_{{.db = site_.db(), .now = [this] { return now_; }}};
};

// A post first published by an update takes the save time as its
// publication time when none is sent, and keeps it through later saves.
TEST_F(ServiceTest, AnUpdateThatPublishesTakesTheSaveTime) {
  Result<models::Post> draft = service_.Create({.title = "T"}, {});
  ASSERT_OK(draft);
  EXPECT_FALSE(draft->published_at);

  const timefmt::Time first = now_;
  Result<models::Post> published = service_.Update(draft->id, {.status = "published"}, {});
  ASSERT_OK(published);
  ASSERT_TRUE(published->published_at);
  EXPECT_EQ(*published->published_at, first);

  now_ = first + std::chrono::hours(1);
  const timefmt::Time sent = first + std::chrono::hours(2);
  ASSERT_OK(service_.Update(draft->id, {.status = "draft"}, {}));
  Result<models::Post> again =
      service_.Update(draft->id, {.status = "published", .published_at = sent}, {});
  ASSERT_OK(again);
  EXPECT_EQ(*again->published_at, first);

  Result<models::PostRevision> snapshot = service_.CreateRevision(draft->id);
  ASSERT_OK(snapshot);
  EXPECT_EQ(snapshot->created_at, now_);
}

// A revision that holds only white space is neither a document nor HTML:
// the rollback fails as invalid and writes nothing.
TEST_F(ServiceTest, ARollbackToABlankRevisionFailsAndWritesNothing) {
  Result<models::Post> post =
      service_.Create({.title = "T", .body = {.content_html = "<p>x</p>"}}, {});
  ASSERT_OK(post);
  models::PostRevision blank{.post_id = post->id, .content_json = {"  "}, .created_at = now_};
  ASSERT_OK(db::Create(site_.db().WriteDB(), blank));

  Result<models::Post> rolled = service_.Rollback(post->id, blank.id);
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().kind(), errors::Kind::kInvalid);
  auto stored = db::FindByID<models::Post>(site_.db().ReadDB(), post->id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->content_html, "<p>x</p>");
  EXPECT_EQ(site_.db()
                .ReadDB()
                .QueryInt("SELECT COUNT(*) FROM post_revisions WHERE post_id = ?", post->id)
                .value_or(-1),
            2);
}

int64_t RevisionCount(testsupport::TestSite& site, int64_t post_id) {
  return site.db()
      .ReadDB()
      .QueryInt("SELECT COUNT(*) FROM post_revisions WHERE post_id = ?", post_id)
      .value_or(-1);
}

// The copilot's rewrite: the revision keeps the document (or the HTML of a
// row without one), the row takes the new HTML as one block, and the title
// only when one is given.
TEST_F(ServiceTest, ReplaceBodyHTMLKeepsTheOldBodyAsARevision) {
  struct Case {
    const char* name;
    PostBody body;
    std::string title;
    std::string want_revision, want_title;
  } cases[] = {
      {"a document, a new title",
       {.content_html = "<p>a</p>"},
       "New",
       WrapHTMLBlock("<p>a</p>"),
       "New"},
      {"no title keeps the title",
       {.content_html = "<p>a</p>"},
       "",
       WrapHTMLBlock("<p>a</p>"),
       "T"},
  };
  for (const Case& c : cases) {
    Result<models::Post> post = service_.Create({.title = "T", .body = c.body}, {});
    ASSERT_OK(post);
    const int64_t revisions = RevisionCount(site_, post->id);
    Result<int64_t> rev = service_.ReplaceBodyHTML(post->id, "<h2>b</h2>", c.title);
    ASSERT_OK(rev) << c.name;
    auto stored = db::FindByID<models::Post>(site_.db().ReadDB(), post->id);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->content_html, "<h2>b</h2>") << c.name;
    EXPECT_EQ(stored->content_json.raw, WrapHTMLBlock("<h2>b</h2>")) << c.name;
    EXPECT_EQ(stored->title, c.want_title) << c.name;
    EXPECT_EQ(stored->updated_at, now_) << c.name;
    EXPECT_EQ(RevisionCount(site_, post->id), revisions + 1) << c.name;
    auto kept = db::FindByID<models::PostRevision>(site_.db().ReadDB(), *rev);
    ASSERT_OK(kept);
    EXPECT_EQ(kept->post_id, post->id) << c.name;
    EXPECT_EQ(kept->content_json.raw, c.want_revision) << c.name;
    EXPECT_EQ(kept->created_at, now_) << c.name;
  }
}

// The revision, the row and the index row are one write: when a part is
// refused nothing is left of the others.
TEST_F(ServiceTest, ReplaceBodyHTMLWritesAllOrNothing) {
  Result<models::Post> post =
      service_.Create({.title = "T", .body = {.content_html = "<p>kept</p>"}}, {});
  ASSERT_OK(post);
  struct Case {
    const char* name;
    std::string trigger;  // created for the case, then dropped
    int64_t id;
    std::string want;  // the error's beginning
    errors::Kind kind;
  } cases[] = {
      {"the revision refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON post_revisions BEGIN SELECT RAISE(ABORT, "
       "'revision refused'); END",
       post->id, "failed to save revision snapshot: ", errors::Kind::kInternal},
      {"the row refused",
       "CREATE TRIGGER refuse BEFORE UPDATE OF content_html ON posts BEGIN SELECT RAISE(ABORT, "
       "'row refused'); END",
       post->id, "failed to update content in database: ", errors::Kind::kInternal},
      {"no such post", "", post->id + 1000, "", errors::Kind::kNotFound},
  };
  const int64_t revisions = RevisionCount(site_, post->id);
  for (const Case& c : cases) {
    if (!c.trigger.empty()) ASSERT_OK(site_.db().WriteDB().Exec(c.trigger)) << c.name;
    Result<int64_t> rev = service_.ReplaceBodyHTML(c.id, "<p>new words</p>", "New");
    if (!c.trigger.empty()) ASSERT_OK(site_.db().WriteDB().Exec("DROP TRIGGER refuse"));
    ASSERT_FALSE(rev.ok()) << c.name;
    EXPECT_TRUE(rev.error().message().starts_with(c.want))
        << c.name << ": " << rev.error().message();
    EXPECT_EQ(rev.error().kind(), c.kind) << c.name;
    auto stored = db::FindByID<models::Post>(site_.db().ReadDB(), post->id);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->content_html, "<p>kept</p>") << c.name;
    EXPECT_EQ(stored->title, "T") << c.name;
    EXPECT_EQ(RevisionCount(site_, post->id), revisions) << c.name;
    EXPECT_EQ(site_.db()
                  .ReadDB()
                  .QueryInt("SELECT COUNT(*) FROM posts_fts WHERE rowid = ? AND plain_content "
                            "LIKE '%new words%'",
                            post->id)
                  .value_or(-1),
              0)
        << c.name;
  }
}

}  // namespace
}  // namespace nabix::content
