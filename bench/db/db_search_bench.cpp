// Search, index updates, saves and start-up of the database over a generated
// site (bench/db/search_corpus.h), at 1,000 and at 20,000 posts.
//
//   db_search_bench [--posts N] [--rounds R] [--keep DIR] [--from FILE]
//
// --posts runs one size only; each case runs R times (default 300) on one
// thread. Searches go through SearchPublishedPosts on the read pool with the
// DB's search cache, once uncached (the first search after a change: the
// cached answers are emptied before each, untimed, so every match is found,
// ranked and ordered) and once cached (a repeated search, as the site answers
// it within the cache's few seconds); a common word also right after a post
// is saved again, untimed, which leaves the readers' page caches cold. --keep copies the
// generated database into DIR; --from starts from such a copy instead of
// generating one. Before the searches are timed, the index's pages are
// compared with the queries they replaced (a count, then FTS5's own ORDER BY
// rank with LIMIT and OFFSET): a difference fails the run. Index updates are
// timed back to back and 30 ms apart. Besides the table, every figure is
// one line of
//
//   RESULT case=<id> posts=<n> p50_ms=<x> p99_ms=<y> [goal_ms=<g> met=<yes|no>]
//   RESULT case=<id> posts=<n> <name>=<value> ...
//
// and the last line says whether every goal was met.
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/db/search_corpus.h"
#include "internal/database/db.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"

namespace {

using nabix::Error;
using nabix::db::DB;
using Clock = std::chrono::steady_clock;

constexpr double kSearchGoalMs = 10;
constexpr double kIndexUpdateGoalMs = 5;
constexpr double kStartupGoalMs = 150;
// The search and index goals hold for a site of this size; smaller sites are
// measured for comparison.
constexpr int kGoalPosts = 20000;

struct Args {
  std::vector<int> posts = {1000, 20000};
  int rounds = 300;
  std::string keep;
  std::string from;
};

Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--posts")) a.posts = {std::max(1, std::atoi(argv[i + 1]))};
    if (!std::strcmp(argv[i], "--rounds")) a.rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--keep")) a.keep = argv[i + 1];
    if (!std::strcmp(argv[i], "--from")) a.from = argv[i + 1];
  }
  return a;
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

Figures Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    const size_t i = static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  };
  return {at(0.50), at(0.99)};
}

// Runs `once` `rounds` times; false from it marks the case failed.
Figures Measure(int rounds, const std::function<bool()>& once, bool& failed,
                std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                const std::function<bool()>& before = {}) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);  // not timed
    if (before && !before()) failed = true;                      // not timed
    const auto start = Clock::now();
    if (!once()) failed = true;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Percentiles(std::move(ms));
}

// A page of the index search as the queries before the one-pass ranking
// gave it: a count, then FTS5's own "ORDER BY rank" with LIMIT and OFFSET.
nabix::Result<nabix::db::FTSPage> ReferenceIndexPage(nabix::db::Handle& h, std::string_view lang,
                                                     std::string_view keyword, int limit,
                                                     int offset) {
  using nabix::db::Arg;
  nabix::db::FTSPage page;
  const std::string k = nabix::db::NormalizeSearchKeyword(keyword, 100);
  if (k.empty()) return page;
  std::string phrase = "\"";
  for (char c : k) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  std::string l(lang);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string filter = " AND LOWER(posts_fts.lang) = ?";
  std::vector<Arg> args{Arg(phrase)};
  if (l.starts_with("zh")) {
    filter = " AND LOWER(posts_fts.lang) IN (?, ?)";
    args.emplace_back("zh");
    args.emplace_back("zh-cn");
  } else {
    args.emplace_back(l);
  }
  const std::string from =
      " FROM posts_fts JOIN posts ON posts.id = posts_fts.post_id WHERE posts_fts MATCH ? AND "
      "posts.status = 'published'" +
      filter;
  auto total = h.QueryIntArgs("SELECT count(*)" + from, args);
  if (!total.ok()) return total.error();
  page.total = *total;
  args.emplace_back(limit);
  args.emplace_back(offset);
  Error err = h.Each("SELECT posts_fts.post_id, posts_fts.rank" + from +
                         " ORDER BY posts_fts.rank LIMIT ? OFFSET ?",
                     args, [&](const nabix::db::Cursor& c) -> Error {
                       page.results.push_back({static_cast<uint64_t>(c.Int(0)), c.Real(1)});
                       return {};
                     });
  if (err) return err;
  return page;
}

bool all_met = true;

void Print(const std::string& id, const std::string& label, int posts, Figures f,
           std::optional<double> goal_ms, const std::string& note = "") {
  std::string verdict;
  if (goal_ms) {
    const bool met = f.p99 < *goal_ms;
    all_met = all_met && met;
    verdict = "goal p99 < " + std::to_string(static_cast<int>(*goal_ms)) +
              " ms: " + (met ? "met" : "NOT met");
  }
  std::printf("%-44s %7d %9.3f %9.3f  %s%s\n", label.c_str(), posts, f.p50, f.p99, verdict.c_str(),
              note.c_str());
  std::printf("RESULT case=%s posts=%d p50_ms=%.3f p99_ms=%.3f", id.c_str(), posts, f.p50, f.p99);
  if (goal_ms) std::printf(" goal_ms=%g met=%s", *goal_ms, f.p99 < *goal_ms ? "yes" : "no");
  std::printf("\n");
}

struct SearchCase {
  const char* id;
  const char* label;
  const char* lang;
  const char* keyword;
  int offset;
  bool goal;  // a whole word; a part of a word or a two-character word scans
};

const SearchCase kSearches[] = {
    {"search_en_rare", "search English rare", "en", nabix::bench::kEnglishRare, 0, true},
    {"search_en_common", "search English common", "en", nabix::bench::kEnglishCommon, 0, true},
    {"search_en_common_page5", "search English common, page 5", "en", nabix::bench::kEnglishCommon,
     40, true},
    {"search_en_substring", "search English part of a word", "en", "ystem", 0, false},
    {"search_zh_rare", "search Chinese rare", "zh-CN", nabix::bench::kChineseRare, 0, true},
    {"search_zh_common", "search Chinese common", "zh-CN", nabix::bench::kChineseCommon, 0, true},
    {"search_zh_common_2chars", "search Chinese common, 2 characters", "zh-CN",
     nabix::bench::kChineseCommon2, 0, false},
};

// Turns the database back into the layout before the substring index:
// posts_fts rows numbered in another order than the post ids, no trigram.
Error MakeOldLayout(DB& db) {
  return db.WriteDB().Transaction([](nabix::db::Tx& tx) -> Error {
    for (const char* sql :
         {"DROP TRIGGER posts_trigram_insert", "DROP TRIGGER posts_trigram_delete",
          "DROP TRIGGER posts_trigram_update", "DROP TABLE posts_trigram",
          "ALTER TABLE posts_fts RENAME TO posts_fts_new",
          "CREATE VIRTUAL TABLE posts_fts USING fts5(post_id UNINDEXED, lang UNINDEXED, title, "
          "plain_content, tokenize='unicode61')",
          "INSERT INTO posts_fts (post_id, lang, title, plain_content) SELECT post_id, lang, "
          "title, plain_content FROM posts_fts_new ORDER BY rowid DESC",
          "DROP TABLE posts_fts_new"}) {
      if (auto r = tx.Exec(sql); !r.ok()) return r.error();
    }
    return {};
  });
}

int RunAt(int posts, const Args& args) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nabix-searchbench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir(tmpl);
  const std::string path = (dir / "cms.db").string();
  const nabix::db::Options quiet{.report = [](std::string_view) {}};
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  };

  if (!args.from.empty()) {
    std::filesystem::copy_file(args.from, path);
  } else {
    auto opened = nabix::db::InitDB(path, quiet);
    if (!opened.ok()) return fail(opened.error().message());
    nabix::bench::SearchCorpus corpus(42);
    const auto start = Clock::now();
    if (Error err = corpus.Fill(**opened, posts); err) return fail("filling: " + err.message());
    std::printf("RESULT case=fill posts=%d seconds=%.3f\n", posts,
                std::chrono::duration<double>(Clock::now() - start).count());
    (void)(*opened)->Close();
  }
  if (!args.keep.empty()) {
    std::filesystem::create_directories(args.keep);
    std::filesystem::copy_file(path, std::filesystem::path(args.keep) / "cms.db",
                               std::filesystem::copy_options::overwrite_existing);
  }
  int rc = 0;

  // Start-up: opening the pair, the migration check and the read pool,
  // on an existing folder.
  {
    bool failed = false;
    Figures f = Measure(
        std::max(10, args.rounds / 10),
        [&] {
          auto db = nabix::db::InitDB(path, quiet);
          return db.ok() && !(*db)->Close();
        },
        failed);
    Print("startup", "start-up (InitDB)", posts, f, kStartupGoalMs);
    if (failed) rc = 1;
  }

  auto opened = nabix::db::InitDB(path, quiet);
  if (!opened.ok()) return fail(opened.error().message());
  DB& db = **opened;

  // Sizes on disk.
  {
    auto table_bytes = [&](const char* like) {
      auto n = db.ReadDB().QueryInt(
          "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE ? ESCAPE '\\'", like);
      return n.ok() ? *n : -1;
    };
    const int64_t trigram = table_bytes("posts\\_trigram%");
    const int64_t fts = table_bytes("posts\\_fts%");
    const int64_t all = table_bytes("%");
    std::printf(
        "%-44s %7d  %.2f MB per 1,000 posts (full-text index %.2f MB, whole file %.2f MB)\n",
        "substring index on disk", posts, trigram * 1000.0 / posts / 1e6,
        fts * 1000.0 / posts / 1e6, all * 1000.0 / posts / 1e6);
    std::printf(
        "RESULT case=size posts=%d trigram_bytes=%lld trigram_bytes_per_1000_posts=%lld "
        "fts_bytes=%lld file_bytes=%lld\n",
        posts, static_cast<long long>(trigram), static_cast<long long>(trigram * 1000 / posts),
        static_cast<long long>(fts), static_cast<long long>(all));
  }

  // The index's pages are the ones the queries before them gave: same rows,
  // same order, same ranks to the bit, same totals.
  {
    bool same = true;
    for (const SearchCase& c : kSearches) {
      for (const int offset : {c.offset, c.offset + 10}) {
        auto got = nabix::db::SearchPostsFTS(db.ReadDB(), c.lang, c.keyword, 10, offset);
        auto want = ReferenceIndexPage(db.ReadDB(), c.lang, c.keyword, 10, offset);
        const bool equal = got.ok() && want.ok() && got->total == want->total &&
                           got->results.size() == want->results.size() &&
                           std::equal(got->results.begin(), got->results.end(),
                                      want->results.begin(), [](const auto& a, const auto& b) {
                                        return a.PostID == b.PostID && a.Rank == b.Rank;
                                      });
        if (!equal) {
          std::fprintf(stderr, "bench: %s offset %d differs from the reference query\n", c.id,
                       offset);
        }
        same = same && equal;
      }
    }
    std::printf("%-44s %7d  %s\n", "index pages equal to the reference queries", posts,
                same ? "yes" : "NO");
    std::printf("RESULT case=equivalence posts=%d same=%s\n", posts, same ? "yes" : "no");
    if (!same) rc = 1;
  }

  // Uncached: the answers emptied before each round, as a commit empties
  // them; the search keeps its copy of the index's rows, as it does over a
  // commit.
  const std::function<bool()> forget = [&] {
    db.search_cache().Invalidate();
    return true;
  };
  // A post saved again with the text it has, as an editor saves it: the
  // readers' page caches start cold after it, and the totals stay as they
  // are.
  std::mt19937 saves(11);
  const std::function<bool()> save_again = [&] {
    const int64_t id = 1 + static_cast<int64_t>(saves() % static_cast<unsigned>(posts));
    return !db.WriteDB().Transaction([&](nabix::db::Tx& tx) -> Error {
      auto row = tx.Query("SELECT lang, title, plain_content FROM posts_fts WHERE rowid = ?", id);
      if (!row.ok()) return row.error();
      if (row->empty()) return {};
      auto touched = tx.Exec("UPDATE posts SET updated_at = updated_at WHERE id = ?", id);
      if (!touched.ok()) return touched.error();
      const nabix::db::Row& r = row->front();
      return nabix::db::SyncPostFTS(tx, id, r[0].AsText(), r[1].AsText(), r[2].AsText());
    });
  };
  // One search's page through the DB's cache; its total into `total`.
  const auto search = [&](const char* lang, std::string_view keyword, int offset,
                           int64_t& total) {
    return [&db, lang, keyword, offset, &total] {
      nabix::db::PostSearch out;
      Error err = nabix::db::SearchPublishedPosts(db.ReadDB(), lang, keyword, 10, offset, out,
                                                  &db.search_cache());
      total = out.total;
      return !err;
    };
  };
  for (const bool cached : {false, true}) {
    for (const SearchCase& c : kSearches) {
      int64_t total = 0;
      bool failed = false;
      Figures f = Measure(args.rounds, search(c.lang, c.keyword, c.offset, total), failed,
                          std::chrono::milliseconds(0),
                          cached ? std::function<bool()>() : forget);
      Print(std::string(c.id) + (cached ? "_cached" : "_uncached"),
            std::string(c.label) + (cached ? ", cached" : ", uncached"), posts, f,
            c.goal && posts >= kGoalPosts ? std::optional<double>(kSearchGoalMs) : std::nullopt,
            " (" + std::to_string(total) + " results)");
      if (failed) rc = 1;
    }
  }
  std::mt19937 rng(7);
  nabix::bench::SearchCorpus fresh(99);
  auto pick = [&] { return 1 + static_cast<int>(rng() % static_cast<unsigned>(posts)); };

  // The machine's floor for a write: one small row in its own transaction.
  {
    bool failed = false;
    Figures f = Measure(
        args.rounds,
        [&] {
          return !db.WriteDB().Transaction([&](nabix::db::Tx& tx) -> Error {
            auto r = tx.Exec(
                "INSERT INTO options (key, value_json, autoload) VALUES ('bench', '1', 0) ON "
                "CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
            return r.ok() ? Error() : r.error();
          });
        },
        failed);
    Print("write_floor", "small write (floor, for comparison)", posts, f, std::nullopt);
    if (failed) rc = 1;
  }

  // One post's index row replaced, each in its own transaction: back to
  // back, then a few saves a second as editors make them (only the save is
  // timed), which leaves FTS5's own merges the pauses between commits.
  {
    const auto update = [&] {
      const int id = pick();
      nabix::models::Post p = fresh.Make(id);
      return !db.WriteDB().Transaction([&](nabix::db::Tx& tx) -> Error {
        return nabix::db::SyncPostFTS(tx, id, p.lang, p.title, fresh.plain());
      });
    };
    bool failed = false;
    Figures f = Measure(args.rounds, update, failed);
    const std::optional<double> goal =
        posts >= kGoalPosts ? std::optional<double>(kIndexUpdateGoalMs) : std::nullopt;
    Print("index_update", "index update (SyncPostFTS)", posts, f, goal);
    Figures paced =
        Measure(std::max(10, args.rounds / 2), update, failed, std::chrono::milliseconds(30));
    Print("index_update_paced", "index update, saves 30 ms apart", posts, paced, goal);
    if (failed) rc = 1;
  }

  // A post saved with new text: its row (and so its substring index entry)
  // and its index row, in one transaction.
  {
    bool failed = false;
    Figures f = Measure(
        args.rounds,
        [&] {
          const int id = pick();
          nabix::models::Post p = fresh.Make(id);
          return !db.WriteDB().Transaction([&](nabix::db::Tx& tx) -> Error {
            auto r = tx.Exec(
                "UPDATE posts SET title = ?, excerpt = ?, content_json = ?, content_html = ? "
                "WHERE id = ?",
                p.title, p.excerpt, p.content_json.raw, p.content_html, id);
            if (!r.ok()) return r.error();
            return nabix::db::SyncPostFTS(tx, id, p.lang, p.title, fresh.plain());
          });
        },
        failed);
    Print("post_save", "post save with new text (row and both indexes)", posts, f, std::nullopt);
    if (failed) rc = 1;
  }
  // Last, so that its saves leave the index as the cases above found it.
  {
    int64_t total = 0;
    bool failed = false;
    Figures f = Measure(args.rounds, search("en", nabix::bench::kEnglishCommon, 0, total), failed,
                        std::chrono::milliseconds(0), save_again);
    Print("search_en_common_after_save", "search English common, right after a save", posts, f,
          std::nullopt, " (" + std::to_string(total) + " results)");
    if (failed) rc = 1;
  }

  (void)db.Close();

  // The one-time migration of a site from before the substring index.
  {
    auto old = nabix::db::InitDB(path, quiet);
    if (!old.ok()) return fail(old.error().message());
    if (Error err = MakeOldLayout(**old); err) return fail("old layout: " + err.message());
    (void)(*old)->Close();
    const auto start = Clock::now();
    auto migrated = nabix::db::InitDB(path, quiet);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!migrated.ok()) return fail(migrated.error().message());
    (void)(*migrated)->Close();
    std::printf("%-44s %7d  %.3f s (once)\n", "migration of an older site", posts, seconds);
    std::printf("RESULT case=migration posts=%d seconds=%.3f\n", posts, seconds);
  }

  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  std::printf("%-44s %7s %9s %9s\n", "case", "posts", "p50 ms", "p99 ms");
  int rc = 0;
  for (int n : args.posts) rc |= RunAt(n, args);
  std::printf("RESULT all_goals_met=%s\n", all_met ? "yes" : "no");
  return rc;
}
