// Reads per second of posts by id and by (lang, slug) through the read pool,
// from several threads at once, while nothing writes.
//
//   db_read_bench [--threads 8] [--seconds 3] [--posts 2000]
//
// The database is made in a fresh temporary folder and removed afterwards.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/db.h"
#include "internal/database/mapper.h"

namespace {

using nabix::db::DB;
using nabix::models::Post;

// Defaults that stay in force for each option the command line leaves out.
struct Args {
  int threads = 8;
  double seconds = 3;
  int posts = 2000;
};

Args ParseArgs(int argc, char** argv) {
  Args a;
  // Arguments are read as name and value pairs, so a name left without a value at the end is
  // ignored, and an unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) a.threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) a.seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--posts")) a.posts = std::atoi(argv[i + 1]);
  }
  return a;
}

enum class By { kID, kSlug };

// Runs `threads` readers for `seconds`; returns reads per second.
double Run(DB& db, const Args& args, By by) {
  // The flag carries no data of its own, so the relaxed load in the readers is enough; the totals
  // are read only after every thread is joined.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < args.threads; ++t) {
    workers.emplace_back([&, t] {
      // Each reader gets its own fixed seed (thread 0 uses 1, thread 1 uses 7920), so the readers
      // ask for different posts, but in the same order on each run.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<int> pick(1, args.posts);
      // Counted per thread and added once at the end, so that the readers don't contend for one
      // shared counter while they are measured.
      int64_t local = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int n = pick(rng);
        auto post = by == By::kID
                        ? nabix::db::FindByID<Post>(db.ReadDB(), n)
                        : nabix::db::From<Post>(db.ReadDB())
                              .Where("lang = ? AND slug = ?", "en", "post-" + std::to_string(n))
                              .Take();
        // Every seeded post has a title, so an empty one means the read didn't bring back the row
        // and counts as failed.
        if (post.ok() && !post->title.empty()) {
          ++local;
        } else {
          failures.fetch_add(1);
        }
      }
      reads.fetch_add(local);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Taken after the joins, so the time also covers reads that were still running when the flag was
  // set.
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures.load())
    std::fprintf(stderr, "bench: %lld failed reads\n", (long long)failures.load());
  return static_cast<double>(reads.load()) / took;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "nabix-dbbench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside tmpl itself, so the folder's path can be built from tmpl
  // only after this call.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir(tmpl);
  int rc = 0;
  {
    // The inner block destroys the database object before the folder under it is removed.
    auto opened = nabix::db::InitDB((dir / "cms.db").string());
    if (!opened.ok()) {
      std::fprintf(stderr, "bench: %s\n", opened.error().message().c_str());
      return 1;
    }
    DB& db = **opened;
    // The readers pick numbers from 1 to args.posts and use them both as ids and in slugs, so this
    // relies on a fresh table numbering the rows in insertion order.
    nabix::Error err = db.WriteDB().Transaction([&](nabix::db::Tx& tx) -> nabix::Error {
      for (int i = 1; i <= args.posts; ++i) {
        Post p;
        p.uuid = "uuid-" + std::to_string(i);
        p.translation_group_id = p.uuid;
        p.lang = "en";
        p.status = "published";
        p.title = "Post number " + std::to_string(i);
        p.slug = "post-" + std::to_string(i);
        // Gives each row a body of 2,007 bytes, so a read carries some content and not just the
        // key columns.
        p.content_html = "<p>" + std::string(2000, 'x') + "</p>";
        p.content_json.raw = R"({"type":"doc","content":[]})";
        if (nabix::Error e = nabix::db::Create(tx, p); e) return e;
      }
      return {};
    });
    if (err) {
      std::fprintf(stderr, "bench: %s\n", err.message().c_str());
      rc = 1;
    } else {
      std::printf("%-34s %14s\n", "case", "reads/s");
      const std::string suffix = " (" + std::to_string(args.threads) + " threads)";
      std::printf("%-34s %14.0f\n", ("post by id" + suffix).c_str(), Run(db, args, By::kID));
      std::printf("%-34s %14.0f\n", ("post by lang and slug" + suffix).c_str(),
                  Run(db, args, By::kSlug));
    }
    (void)db.Close();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
