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

}  // namespace
}  // namespace nabix::content
