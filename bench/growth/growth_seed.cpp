// Seeds a site's database with generated posts for bench/growth/run.sh.
//
//   growth_seed <cms.db> <posts>
//
// Opens (and so migrates) the database as the server does, then writes
// 12 categories and 30 tags in English and Chinese, and <posts> posts of
// bench/db/search_corpus.h (English, Chinese and French, one in twenty a
// page, one in ten a draft) through the mapper, each with its index row and
// one category and two tags, as a save writes them. Authored by user 1, the
// account the server seeds at its first start. Run it with the server
// stopped. Prints how long the writes took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/db/search_corpus.h"
#include "internal/database/db.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"

namespace {

using namespace nabix;

constexpr int kCategories = 12;
constexpr int kTags = 30;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: growth_seed <cms.db> <posts>\n");
    return 2;
  }
  const int posts = std::atoi(argv[2]);
  auto opened = db::InitDB(argv[1], {.report = [](std::string_view) {}});
  if (!opened.ok()) {
    std::fprintf(stderr, "growth_seed: %s\n", opened.error().message().c_str());
    return 1;
  }
  db::DB& database = **opened;
  const auto start = std::chrono::steady_clock::now();
  Error err = database.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    std::vector<int64_t> categories, tags;
    for (int i = 0; i < kCategories + kTags; ++i) {
      const bool category = i < kCategories;
      models::Term t{.translation_group_id = "term-" + std::to_string(i),
                     .lang = i % 2 == 0 ? "en" : "zh-CN",
                     .taxonomy = category ? "category" : "tag",
                     .name = (category ? "Category " : "Tag ") + std::to_string(i),
                     .slug = (category ? "category-" : "tag-") + std::to_string(i)};
      if (Error e = db::Create(tx, t); e) return e;
      (category ? categories : tags).push_back(t.id);
    }
    bench::SearchCorpus corpus(20261217);
    for (int i = 1; i <= posts; ++i) {
      models::Post p = corpus.Make(i);
      p.author_id = 1;
      if (Error e = db::Create(tx, p); e) return e;
      if (Error e = db::SyncPostFTS(tx, p.id, p.lang, p.title, corpus.plain()); e) return e;
      const std::vector<int64_t> links = {categories[static_cast<size_t>(i % kCategories)],
                                          tags[static_cast<size_t>(i % kTags)],
                                          tags[static_cast<size_t>((i * 7 + 3) % kTags)]};
      if (Error e = db::ReplacePostTerms(tx, p.id, links); e) return e;
    }
    return {};
  });
  if (err) {
    std::fprintf(stderr, "growth_seed: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("growth_seed: %d posts written in %.1f s\n", posts,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
