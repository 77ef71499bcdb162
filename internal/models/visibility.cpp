/*
 * Builds the SQL conditions that select visible posts and hands them out by reference. The first
 * call to Where fills a table with the text Build makes for each combination of settings; later
 * calls only compute a Slot and look it up.
 */
#include "internal/models/visibility.h"

#include <array>

namespace nabix::models {

namespace {

// Must equal the number of PostTypes values, which run from 0 without gaps; it sizes the table and
// bounds the loop that fills it.
constexpr size_t kTypeCount = 4;

std::string Quoted(std::string_view value) { return "'" + std::string(value) + "'"; }

// The plus goes before the table name: pages, unindexed and qualified give "+posts.status =
// 'published' AND +posts.type = 'page'".
std::string Build(PostTypes types, bool unindexed, bool qualified, bool drafts) {
  const std::string column_prefix = std::string(unindexed ? "+" : "") + (qualified ? "posts." : "");
  std::string out = column_prefix + "status ";
  out += drafts ? "IN (" + Quoted(kStatusPublished) + ", " + Quoted(kStatusDraft) + ")"
                : "= " + Quoted(kStatusPublished);
  switch (types) {
    case PostTypes::kAll:
      break;
    case PostTypes::kPosts:
      out += " AND " + column_prefix + "type = " + Quoted(kTypePost);
      break;
    case PostTypes::kPages:
      out += " AND " + column_prefix + "type = " + Quoted(kTypePage);
      break;
    case PostTypes::kAllButPages:
      out += " AND " + column_prefix + "type <> " + Quoted(kTypePage);
      break;
  }
  return out;
}

// Packs the settings into 0 to 31: kPages (2), unindexed, not qualified, with drafts gives
// ((2*2+1)*2+0)*2+1 = 21.
size_t Slot(PostTypes types, bool unindexed, bool qualified, bool drafts) {
  return ((static_cast<size_t>(types) * 2 + unindexed) * 2 + qualified) * 2 + drafts;
}

}  // namespace

const std::string& VisiblePosts::Where() const {
  // Every spelling, built once: queries splice these into statements on
  // every call.
  static const std::array<std::string, kTypeCount* 8> kAll = [] {
    std::array<std::string, kTypeCount * 8> all;
    for (size_t t = 0; t < kTypeCount; ++t) {
      for (bool unindexed : {false, true}) {
        for (bool qualified : {false, true}) {
          for (bool drafts : {false, true}) {
            const auto types = static_cast<PostTypes>(t);
            all[Slot(types, unindexed, qualified, drafts)] =
                Build(types, unindexed, qualified, drafts);
          }
        }
      }
    }
    return all;
  }();
  return kAll[Slot(types, unindexed, qualified, drafts)];
}

}  // namespace nabix::models
