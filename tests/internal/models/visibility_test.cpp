// Every spelling of the visible-post condition selects the same rows of a
// real posts table: the published ones (drafts too, for a preview) of its
// types.
#include "internal/models/visibility.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace nabix::models {
namespace {

// Fills a posts table with one row for each pairing of three types and three statuses, then
// queries it through each combination of the settings varied here and compares the ids that come
// back with a set worked out in plain C++. The expected set depends on types and drafts alone, so
// the unindexed and qualified spellings, and both forms of the table, have to agree with it. The
// labels built from the enum serve the failure trace.
std::string Name(PostTypes types) {
  switch (types) {
    case PostTypes::kAll:
      return "all";
    case PostTypes::kPosts:
      return "posts";
    case PostTypes::kPages:
      return "pages";
    case PostTypes::kAllButPages:
      return "all but pages";
  }
  // Reached only by a value outside the enumerators above; without it such a value would run off
  // the end of the function.
  return "?";
}

TEST(VisiblePosts, EverySpellingSelectsThePublishedRowsOfItsTypes) {
  testsupport::TempDir dir;
  auto opened = db::InitDB(dir.File("cms.db"), {.report = [](std::string_view) {}});
  ASSERT_OK(opened);
  db::DB& database = **opened;
  struct Row {
    int64_t id;
    std::string type, status;
  };
  std::vector<Row> rows;
  int n = 0;
  for (std::string type : {"post", "page", "product"}) {
    for (std::string status : {"published", "draft", "trash"}) {
      // The counter keeps uuid and slug distinct, from u1 and s1 up to u9 and s9.
      Post p{.uuid = "u" + std::to_string(++n),
             .lang = "en",
             .type = type,
             .status = status,
             .slug = "s" + std::to_string(n)};
      ASSERT_OK(db::Create(database.WriteDB(), p));
      rows.push_back({p.id, type, status});
    }
  }
  // A list such as 1,2,3 that limits each query to the rows made here, so other posts in the table
  // cannot upset the comparison.
  std::string all_ids;
  for (const Row& r : rows) all_ids += (all_ids.empty() ? "" : ",") + std::to_string(r.id);

  for (PostTypes types :
       {PostTypes::kAll, PostTypes::kPosts, PostTypes::kPages, PostTypes::kAllButPages}) {
    for (bool drafts : {false, true}) {
      std::set<int64_t> want;
      for (const Row& r : rows) {
        // Trash is never expected. For kAllButPages that leaves the published post and product,
        // two ids, or four once drafts count.
        const bool status = r.status == "published" || (drafts && r.status == "draft");
        const bool type = types == PostTypes::kAll ||
                          (types == PostTypes::kPosts && r.type == "post") ||
                          (types == PostTypes::kPages && r.type == "page") ||
                          (types == PostTypes::kAllButPages && r.type != "page");
        if (status && type) want.insert(r.id);
      }
      for (bool unindexed : {false, true}) {
        for (bool qualified : {false, true}) {
          const VisiblePosts v{
              .types = types, .unindexed = unindexed, .qualified = qualified, .drafts = drafts};
          SCOPED_TRACE(Name(types) + (drafts ? ", drafts" : "") + ": " + v.Where());
          // The plain table and the table read through the search order
          // index (which the database has built) give the same rows.
          for (std::string table : {std::string("posts"), std::string(kPostsBySearchOrder)}) {
            // The column is read as posts.id from both forms of the table, so kPostsBySearchOrder
            // has to keep the name posts usable.
            auto found = database.ReadDB().Query("SELECT posts.id FROM " + table +
                                                 " WHERE id IN (" + all_ids + ") AND " + v.Where());
            ASSERT_OK(found);
            std::set<int64_t> got;
            for (const db::Row& r : *found) got.insert(r[0].AsInt());
            EXPECT_EQ(got, want) << table;
          }
        }
      }
    }
  }
  database.Close();
}

}  // namespace
}  // namespace nabix::models
