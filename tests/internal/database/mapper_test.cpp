// Insert with defaults, save, queries, raw-JSON columns, times and links.
#include "internal/database/mapper.h"

#include <gtest/gtest.h>

#include "tests/internal/database/testdb.h"

namespace nabix::db {
namespace {

using testing::OpenOrDie;
using testing::TempDir;

class MapperTest : public ::testing::Test {
 protected:
  MapperTest() : db_(OpenOrDie(dir_.File("cms.db"), {.report = [](std::string_view) {}})) {}

  // Builds a post without storing it. The uuid and title are put together before lang and slug are
  // moved from; in another order they would be made from emptied strings. The same slug in two
  // languages gives two uuids but one translation group.
  models::Post NewPost(std::string slug, std::string lang = "en", std::string status = "draft") {
    models::Post p;
    p.uuid = "uuid-" + lang + "-" + slug;
    p.translation_group_id = "g-" + slug;
    p.lang = std::move(lang);
    p.status = std::move(status);
    p.title = "Title " + slug;
    p.slug = std::move(slug);
    return p;
  }

  // Outlives db_, as members are destroyed in reverse order, so the files are closed before the
  // directory goes.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(MapperTest, CreateFillsColumnDefaultsAndReadsThemBack) {
  models::User u{.username = "ann", .password_hash = "h", .email = "ann@example.com"};
  ASSERT_FALSE(Create(db_->WriteDB(), u));
  EXPECT_GT(u.id, 0);
  EXPECT_EQ(u.role, "editor");
  EXPECT_TRUE(u.active);
  EXPECT_FALSE(u.created_at.IsZero());
  // The object was checked above; this reads the row, since a default could be set in one and be
  // absent from the other.
  auto row =
      db_->ReadDB().QueryRow("SELECT role, active, totp_enabled FROM users WHERE id = ?", u.id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("role"), "editor");
  EXPECT_EQ(row->Int("active"), 1);
  EXPECT_EQ(row->Int("totp_enabled"), 0);

  models::RedirectRule r{.source_path = "/a", .target_url = "/b"};
  ASSERT_FALSE(Create(db_->WriteDB(), r));
  auto rule = db_->ReadDB().QueryRow(
      "SELECT status_code, hits, enabled FROM redirect_rules WHERE id = ?", r.id);
  EXPECT_EQ(rule->Int("status_code"), 301);
  EXPECT_EQ(rule->Int("hits"), 0);
  EXPECT_EQ(rule->Int("enabled"), 1);

  models::NotFoundLog nf{.path = "/missing"};
  ASSERT_FALSE(Create(db_->WriteDB(), nf));
  EXPECT_EQ(nf.hits, 1);

  models::Post p = NewPost("hello");
  // An empty string counts as not given here, so Create puts the default in its place, in the
  // object as well.
  p.lang.clear();
  p.status.clear();
  ASSERT_FALSE(Create(db_->WriteDB(), p));
  EXPECT_EQ(p.lang, "zh-CN");
  EXPECT_EQ(p.type, "post");
  EXPECT_EQ(p.status, "draft");
}

TEST_F(MapperTest, BooleansAreWrittenAsGiven) {
  // Unlike an empty string, false is a value of its own. Treating it as not given would store the
  // default and turn the rule on.
  models::RedirectRule r{.source_path = "/off", .target_url = "/x", .enabled = false};
  ASSERT_FALSE(Create(db_->WriteDB(), r));
  EXPECT_FALSE(r.enabled);
  models::Option o{.key = "manual", .value_json = {"1"}, .autoload = false};
  ASSERT_FALSE(Create(db_->WriteDB(), o));
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT autoload FROM options WHERE key = 'manual'"), 0);
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT enabled FROM redirect_rules WHERE id = ?", r.id), 0);
}

TEST_F(MapperTest, UniqueIndexesRefuseDuplicates) {
  // The slug is unique within a language, so the same slug in English and Chinese is accepted.
  models::Post en = NewPost("hello", "en");
  models::Post zh = NewPost("hello", "zh");
  ASSERT_FALSE(Create(db_->WriteDB(), en));
  ASSERT_FALSE(Create(db_->WriteDB(), zh));
  models::Post again = NewPost("hello", "en");
  // Without a new uuid the copy would repeat that of the first post as well, and the error might
  // name that column instead of the pair.
  again.uuid = "another";
  Error err = Create(db_->WriteDB(), again);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("UNIQUE constraint failed: posts.lang, posts.slug"),
            std::string::npos)
      << err.message();

  models::User a{.username = "x", .password_hash = "h", .email = "x@a"};
  // The emails differ, which leaves the username as the only clash.
  models::User b{.username = "x", .password_hash = "h", .email = "y@a"};
  ASSERT_FALSE(Create(db_->WriteDB(), a));
  EXPECT_TRUE(Create(db_->WriteDB(), b));
}

TEST_F(MapperTest, TimesRoundTripInUTCTextForm) {
  models::Post p = NewPost("t");
  // Half a second in nanoseconds, in a zone 3600 seconds east of UTC, which gives the ".5" and
  // "+01:00" in the stored text.
  p.published_at = timefmt::Date(2024, 3, 5, 8, 9, 10, 500000000, timefmt::FixedZone("X", 3600));
  ASSERT_FALSE(Create(db_->WriteDB(), p));
  auto row =
      db_->ReadDB().QueryRow("SELECT published_at, created_at FROM posts WHERE id = ?", p.id);
  ASSERT_TRUE(row.ok());
  // The stored text keeps the offset it was given; created_at is UTC.
  EXPECT_EQ(row->Text("published_at"), "2024-03-05 08:09:10.5+01:00");
  EXPECT_TRUE(row->Text("created_at").ends_with("+00:00")) << row->Text("created_at");
  auto back = FindByID<models::Post>(db_->ReadDB(), p.id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->published_at, *p.published_at);
  // NULL reads back as an empty optional, not as post 0.
  EXPECT_FALSE(back->parent_id.has_value());
}

TEST_F(MapperTest, SaveWritesEveryColumnAndTouchesUpdatedAt) {
  models::Post p = NewPost("s");
  ASSERT_FALSE(Create(db_->WriteDB(), p));
  // Dated back to 2000, so the check below sees a later year only if Save wrote the column again.
  ASSERT_FALSE(
      db_->WriteDB().Exec("UPDATE posts SET updated_at = '2000-01-01 00:00:00+00:00'").error());
  p.title = "Changed";
  p.excerpt = "";
  // There is no post 7. The save succeeds even so, which shows that parent_id is not held by a
  // foreign key.
  p.parent_id = 7;
  ASSERT_FALSE(Save(db_->WriteDB(), p));
  auto back = FindByID<models::Post>(db_->ReadDB(), p.id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->title, "Changed");
  EXPECT_EQ(back->parent_id, 7);
  EXPECT_GT(back->updated_at.Year(), 2000);

  models::Option o{.key = "new-by-save", .value_json = {"\"v\""}};
  ASSERT_FALSE(Save(db_->WriteDB(), o));  // no such row yet: inserted
  EXPECT_EQ(*From<models::Option>(db_->ReadDB()).Where("key = ?", "new-by-save").Count(), 1);
}

TEST_F(MapperTest, ChainedQueries) {
  for (int i = 0; i < 5; ++i) {
    // Odd numbers are published: p1 and p3, against the drafts p0, p2 and p4.
    models::Post p = NewPost("p" + std::to_string(i), "en", i % 2 ? "published" : "draft");
    p.menu_order = i;
    ASSERT_FALSE(Create(db_->WriteDB(), p));
  }
  auto published = From<models::Post>(db_->ReadDB())
                       .Where("status = ?", "published")
                       .Order("menu_order DESC")
                       .Find();
  ASSERT_TRUE(published.ok());
  ASSERT_EQ(published->size(), 2u);
  EXPECT_EQ((*published)[0].slug, "p3");

  auto page = From<models::Post>(db_->ReadDB()).Order("menu_order").Limit(2).Offset(1).Find();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].slug, "p1");
  // SQLite has no OFFSET without a LIMIT, so the query has to supply one itself. Skipping three of
  // five posts leaves two.
  auto tail = From<models::Post>(db_->ReadDB()).Order("menu_order").Offset(3).Find();
  EXPECT_EQ(tail->size(), 2u);

  // A vector bound to a single placeholder becomes a list of values. Two of the three slugs exist.
  auto in = From<models::Post>(db_->ReadDB())
                .Where("slug IN ?", std::vector<std::string>{"p0", "p4", "nope"})
                .Count();
  EXPECT_EQ(*in, 2);
  // An empty list matches no row and is not an error, so callers need not test for it first.
  auto none = From<models::Post>(db_->ReadDB()).Where("id IN ?", std::vector<int64_t>{}).Count();
  EXPECT_EQ(*none, 0);

  auto groups = From<models::Post>(db_->ReadDB())
                    .Select("status, count(*) AS n")
                    .Group("status")
                    .Order("status")
                    .Rows();
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].Text("status"), "draft");
  EXPECT_EQ((*groups)[0].Int("n"), 3);
  // Counts the groups, draft and published, and not the five posts in them.
  EXPECT_EQ(*From<models::Post>(db_->ReadDB()).Group("status").Count(), 2);

  auto first = From<models::Post>(db_->ReadDB()).Where("slug = ?", "missing").First();
  EXPECT_TRUE(errors::Is(first.error(), ErrRecordNotFound));
}

TEST_F(MapperTest, UpdatesAndDeleteNeedACondition) {
  models::Post p = NewPost("u");
  ASSERT_FALSE(Create(db_->WriteDB(), p));
  ASSERT_FALSE(
      db_->WriteDB().Exec("UPDATE posts SET updated_at = '2000-01-01 00:00:00+00:00'").error());
  // Without a condition these calls would change or remove every row, so they are refused with an
  // error of their own.
  EXPECT_TRUE(errors::Is(From<models::Post>(db_->WriteDB()).Updates({{"title", "x"}}).error(),
                         ErrMissingWhereClause));
  EXPECT_TRUE(
      errors::Is(From<models::Post>(db_->WriteDB()).Delete().error(), ErrMissingWhereClause));
  // A column that the table does not have is an error as well, even with a condition.
  EXPECT_TRUE(
      From<models::Post>(db_->WriteDB()).Where("id = ?", p.id).Updates({{"nope", 1}}).error());

  auto n = From<models::Post>(db_->WriteDB()).Where("id = ?", p.id).Updates({{"title", "New"}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto back = FindByID<models::Post>(db_->ReadDB(), p.id);
  EXPECT_EQ(back->title, "New");
  // Only the title was listed; Updates sets updated_at along with it.
  EXPECT_GT(back->updated_at.Year(), 2000);

  EXPECT_EQ(*DeleteByID<models::Post>(db_->WriteDB(), p.id), 1);
  EXPECT_TRUE(errors::Is(FindByID<models::Post>(db_->ReadDB(), p.id).error(), ErrRecordNotFound));
}

TEST_F(MapperTest, RawJSONColumns) {
  models::Post p = NewPost("j");
  p.content_json.raw = R"({"type":"doc"})";
  ASSERT_FALSE(Create(db_->WriteDB(), p));
  EXPECT_EQ(p.meta.raw, "null");  // empty is stored as NULL and reads back as null
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT meta IS NULL FROM posts WHERE id = ?", p.id), 1);

  // A text column stores numbers as text, so only a computed value is not text.
  auto bad = Raw<models::Post>(db_->ReadDB(), "SELECT 5 AS meta");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to unmarshal JSONB value:5");

  // Option values never fail to read: numbers become their text.
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {{"NULL", ""}, {"42", "42"}, {"1.5", "1.5"}, {"'\"x\"'", "\"x\""}, {"X'7B7D'", "{}"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(db_->WriteDB()
                     .Exec(std::string("INSERT OR REPLACE INTO options (key, value_json) "
                                       "VALUES ('v', ") +
                           c.stored + ")")
                     .error());
    // Options are keyed by their name, so the id here is a string. Each case replaces the row of
    // the one before.
    auto o = FindByID<models::Option>(db_->ReadDB(), "v");
    ASSERT_TRUE(o.ok()) << c.stored;
    EXPECT_EQ(o->value_json.raw, c.want) << c.stored;
  }
}

TEST_F(MapperTest, TermsLinksAndForeignKeys) {
  models::Post p = NewPost("linked");
  models::Post other = NewPost("other");
  ASSERT_FALSE(Create(db_->WriteDB(), p));
  ASSERT_FALSE(Create(db_->WriteDB(), other));
  models::Term tag{.taxonomy = "tag", .name = "T", .slug = "t"};
  models::Term cat{.taxonomy = "category", .name = "C", .slug = "c"};
  ASSERT_FALSE(Create(db_->WriteDB(), tag));
  ASSERT_FALSE(Create(db_->WriteDB(), cat));
  // The tag is given twice and linked once. The category comes first in the list but was created
  // second, so its id is the higher one and it is read back last.
  ASSERT_FALSE(ReplacePostTerms(db_->WriteDB(), p.id, {cat.id, tag.id, tag.id}));

  std::vector<models::Post> posts = *From<models::Post>(db_->ReadDB()).Order("id").Find();
  ASSERT_FALSE(LoadTerms(db_->ReadDB(), posts));
  ASSERT_EQ(posts[0].terms->size(), 2u);
  EXPECT_EQ((*posts[0].terms)[0].id, tag.id);  // term id order
  EXPECT_EQ(posts[0].Category(), "C");
  // A post without terms gets an empty list, which differs from an optional without a value, where
  // the terms were not loaded.
  ASSERT_TRUE(posts[1].terms.has_value());
  EXPECT_TRUE(posts[1].terms->empty());

  // The links still refer to the post, so the delete is refused until they are cleared further
  // down.
  Error fk = DeleteByID<models::Post>(db_->WriteDB(), p.id).error();
  ASSERT_TRUE(fk);
  EXPECT_NE(fk.message().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_TRUE(ReplacePostTerms(db_->WriteDB(), p.id, {999}));  // no such term

  ASSERT_FALSE(ReplacePostTerms(db_->WriteDB(), p.id, {tag.id}));
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT count(*) FROM post_terms WHERE post_id = ?", p.id), 1);
  // An empty list removes the links that are left, and the delete that failed above now goes
  // through.
  ASSERT_FALSE(ReplacePostTerms(db_->WriteDB(), p.id, {}));
  EXPECT_FALSE(DeleteByID<models::Post>(db_->WriteDB(), p.id).error());
}

TEST_F(MapperTest, RawRecordsAreMatchedByColumnName) {
  models::Post p = NewPost("raw", "en", "published");
  ASSERT_FALSE(Create(db_->WriteDB(), p));
  // The columns come in another order than in the model and one is unknown to it. Matching by
  // position would put the slug in the wrong field; by name, the extra column is passed over.
  auto rows = Raw<models::Post>(db_->ReadDB(),
                                "SELECT slug, 'x' AS unknown, id FROM posts WHERE lang = ?", "en");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].slug, "raw");
  EXPECT_EQ((*rows)[0].id, p.id);
}

}  // namespace
}  // namespace nabix::db
