// Renders post.html of the embedded default theme in-process through
// Manager::Render, for a 65 KB post of realistic HTML with terms, a table of
// contents, a translation and neighbours in a warm temporary database. Three
// cases in one run:
//   full      the theme on the database (every query function runs)
//   no-db     the same view with no database: query functions give nothing
//   body-only a one-line view writing only the post's body
// Each runs on one thread, then on every core; printed per case: renders per
// second per core, microseconds per render (wall, and CPU time of the
// rendering threads), output bytes.
//
//   theme_bench [seconds per case, default 2] [case to run alone]
//
// THEME_BENCH_POSTS=N adds N published posts before the managers are made
// (several languages, a few pages, translation pairs, two of the seeded
// terms each, bodies of 1-6 KB), to time the full case on a large site.
//
// On a shared machine the figures move with the neighbours' load; pin the
// bench to one core (taskset) and repeat, or count instructions with
// THEME_BENCH_RENDERS under callgrind.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/options/seed.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/theme/engine.h"
#include "internal/theme/records.h"
#include "tests/internal/theme/fixture.h"
#include "themes/embed.h"

namespace {

using namespace nabix;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "theme_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figures {
  double per_core = 0;    // renders per second per thread
  double micros = 0;      // per render
  double cpu_micros = 0;  // CPU time per render (steadier on a loaded machine)
};

double ThreadCPUSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Renders `view` on `threads` threads for `seconds`.
// A page's data, made for each rendering thread: the server builds it from
// each request's own rows, so threads share only the theme's values.
using MakeData = std::function<tmpl::Map()>;

Figures Run(const theme::Manager& mgr, const std::string& view, const MakeData& make, int threads,
            double seconds, size_t* bytes, long fixed = 0) {
  std::atomic<bool> stop{false};
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      std::string out;
      const tmpl::Map data = make();
      const double cpu_start = ThreadCPUSeconds();
      while (!stop.load(std::memory_order_relaxed) && (fixed == 0 || n < fixed)) {
        tmpl::Map d = data;
        out.clear();
        if (Error err = mgr.Render(out, view, d)) Die(err.message());
        ++n;
      }
      counts[static_cast<size_t>(t)] = n;
      cpu[static_cast<size_t>(t)] = ThreadCPUSeconds() - cpu_start;
      if (t == 0) *bytes = out.size();
    });
  }
  if (fixed == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0;
  double cpu_total = 0;
  for (long c : counts) total += c;
  for (double c : cpu) cpu_total += c;
  Figures f;
  f.per_core = static_cast<double>(total) / elapsed / threads;
  f.micros = 1e6 / f.per_core;
  f.cpu_micros = total > 0 ? cpu_total * 1e6 / static_cast<double>(total) : 0;
  return f;
}

// Adds `count` published posts to the seeded site in one transaction.
void SeedMorePosts(db::DB& database, const themetest::Seeded& seeded, int count) {
  auto terms = db::From<models::Term>(database.ReadDB()).Order("id").Find();
  if (!terms.ok() || terms->size() < 2) Die("no seeded terms");
  const size_t term_count = terms->size();
  static constexpr const char* kOtherLangs[] = {"en", "ja", "zh-TW"};
  Error err = database.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    for (int i = 0; i < count; ++i) {
      const bool page = i % 100 == 99;
      const std::string n = std::to_string(i);
      models::Post p{.uuid = "bench-" + n,
                     // Posts pair up as translations: a Chinese one and another language.
                     .translation_group_id = page ? "" : "bench-group-" + std::to_string(i / 2),
                     .lang = i % 2 == 0 ? "zh-CN" : kOtherLangs[(i / 2) % std::size(kOtherLangs)],
                     .type = page ? "page" : "post",
                     .status = "published",
                     .title = "Bench post " + n,
                     .slug = "bench-" + n,
                     .excerpt = "An extra post for the bench",
                     .content_html = themetest::ArticleHTML(1024 * static_cast<size_t>(1 + i % 6)),
                     .meta = {themetest::TOCMeta(1)},
                     .author_id = 1,
                     .parent_id = page && i % 200 == 199 ? std::optional<int64_t>(seeded.about_page)
                                                         : std::nullopt,
                     .created_at = timefmt::Date(2025, 1 + i % 12, 1 + (i / 12) % 28, 8 + i % 10, 0,
                                                 0, 0, nullptr)};
      if (Error e = db::Create(tx, p); e) return e;
      const size_t a = static_cast<size_t>(i) % term_count;
      const size_t b = (a + 1 + static_cast<size_t>(i / 7) % (term_count - 1)) % term_count;
      if (Error e = db::ReplacePostTerms(tx, p.id, {(*terms)[a].id, (*terms)[b].id}); e) return e;
    }
    return {};
  });
  if (err) Die(err.message());
}

}  // namespace

int main(int argc, char** argv) {
  // The server's heap settings: freed memory is kept for reuse rather than
  // trimmed after every page.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!(seconds > 0)) seconds = 2.0;
  char tmpl_dir[] = "/tmp/theme_bench_XXXXXX";
  if (::mkdtemp(tmpl_dir) == nullptr) Die("mkdtemp");
  const std::string dir = tmpl_dir;
  const std::string themes = dir + "/themes";
  std::filesystem::create_directories(themes);
  if (Error err = themes::EnsureDefaultTheme(themes + "/default")) Die(err.message());
  std::filesystem::create_directories(themes + "/bodyonly/views");
  std::ofstream(themes + "/bodyonly/views/post.html") << "{{ post.ContentHTML|safe }}";

  auto db = db::InitDB(dir + "/cms.db", {.report = [](std::string_view) {}});
  if (!db.ok()) Die(db.error().message());
  auto store = options::NewStore((*db)->WriteDB(), (*db)->ReadDB());
  if (!store.ok()) Die(store.error().message());
  options::SeedDefaultOptions(**store);  // as start-up does
  (void)(*store)->Set("permalink_structure", "/%year%/%monthnum%/%day%/%postname%", true);
  (void)(*store)->Set("site_title", "Orvane", true);
  (void)(*store)->Set("site_description", "A site for readers", true);
  themetest::Seeded seeded = themetest::SeedSite(**db, 65 * 1024);
  const char* posts_env = std::getenv("THEME_BENCH_POSTS");
  if (posts_env != nullptr && std::atoi(posts_env) > 0) {
    SeedMorePosts(**db, seeded, std::atoi(posts_env));
  }

  auto post = db::FindByID<models::Post>((*db)->ReadDB(), seeded.post_ids[1]);
  if (!post.ok()) Die(post.error().message());
  (void)db::LoadTerms((*db)->ReadDB(), *post);
  permalink::Engine links{.opt_store = store->get(), .db = &(*db)->ReadDB()};
  post->permalink = links.BuildPostURL(&*post, post->lang);
  const size_t body = post->content_html.size();
  const models::Post row = std::move(*post);
  const MakeData make = [&row] {
    return tmpl::Map{
        {"current_lang", tmpl::Value("zh-CN")},
        {"toc", theme::WrapTOC(theme::TOCFromMeta(row.meta.raw))},
        {"seo", tmpl::Value(tmpl::Map{{"title", tmpl::Value(row.title)}})},
        {"post", theme::WrapPost(row)},
    };
  };

  // Files younger than a second are compared by their bytes: let them age.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto full = theme::NewManager(themes, "default", db->get(), store->get(), nullptr);
  if (!full.ok()) Die(full.error().message());
  auto no_db = theme::NewManager(themes, "default", nullptr, store->get(), nullptr);
  if (!no_db.ok()) Die(no_db.error().message());
  auto body_only = theme::NewManager(themes, "bodyonly", nullptr, store->get(), nullptr);
  if (!body_only.ok()) Die(body_only.error().message());

  // THEME_BENCH_THREADS overrides the thread count of the second run.
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* t = std::getenv("THEME_BENCH_THREADS"); t && std::atoi(t) > 0)
    cores = std::atoi(t);
  std::string site;  // the post count, printed when THEME_BENCH_POSTS is set
  if (posts_env != nullptr) {
    site = std::to_string(db::From<models::Post>((*db)->ReadDB()).Count().value_or(0)) + " posts; ";
  }
  std::printf("post body %zu bytes; %s%d cores; %.1f s per case\n", body, site.c_str(), cores,
              seconds);
  std::printf("%-10s %8s %14s %10s %10s %12s\n", "case", "threads", "renders/s/core", "us/render",
              "cpu us", "out bytes");
  struct Case {
    const char* name;
    const theme::Manager* mgr;
  } cases[] = {{"full", full->get()}, {"no-db", no_db->get()}, {"body-only", body_only->get()}};
  const std::string only = argc > 2 ? argv[2] : "";
  // THEME_BENCH_RENDERS=N renders each case exactly N times on one thread
  // and prints no timings: for counting instructions under a profiler.
  const char* fixed_env = std::getenv("THEME_BENCH_RENDERS");
  const long renders = fixed_env ? std::atol(fixed_env) : 0;
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    size_t bytes = 0;
    if (renders > 0) {  // a fixed count on one thread, for instruction counts
      Run(*c.mgr, "post.html", make, 1, 0, &bytes, renders);
      std::printf("%-10s %8d %14ld renders\n", c.name, 1, renders);
      continue;
    }
    Run(*c.mgr, "post.html", make, 1, 0.3, &bytes);  // warm the caches
    for (int threads : {1, cores}) {
      Figures f = Run(*c.mgr, "post.html", make, threads, seconds, &bytes);
      std::printf("%-10s %8d %14.0f %10.1f %10.1f %12zu\n", c.name, threads, f.per_core, f.micros,
                  f.cpu_micros, bytes);
    }
  }
  (*store).reset();
  (*db)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
