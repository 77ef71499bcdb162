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
// A page of a server's site, rendered as the server renders it for a
// request (the front bench compares the two):
//
//   theme_bench --site DIR LANG PAGE SEO.json [seconds per run, default 2]
//
// DIR holds the site's data/cms.db and themes/ (a copy: the bench opens the
// database for writing); PAGE is "home" (index.html of the 20 latest posts
// of LANG) or "post:ID" (post.html of that published post); SEO.json is the
// server's JSON answer for that page, whose "seo" map the view gets. Each
// render gets data built afresh, as a request does; only the render is
// timed. THEME_BENCH_OUT=FILE writes one render's output there.
//
// THEME_BENCH_POSTS=N adds N published posts before the managers are made
// (several languages, a few pages, translation pairs, two of the seeded
// terms each, bodies of 1-6 KB), to time the full case on a large site.
//
// On a shared machine the figures move with the neighbours' load; pin the
// bench to one core (taskset) and repeat, or count instructions with
// THEME_BENCH_RENDERS under callgrind.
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

#include "internal/content/published.h"
#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/options/seed.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/theme/engine.h"
#include "internal/theme/records.h"
#include "internal/web/controllers/front/front_controller.h"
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

// With `fresh`, each render gets data of its own and only the renders are
// timed.
Figures Run(const theme::Manager& mgr, const std::string& view, const MakeData& make, int threads,
            double seconds, size_t* bytes, long fixed = 0, bool fresh = false) {
  std::atomic<bool> stop{false};
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::vector<double> wall(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      std::string out;
      const tmpl::Map data = fresh ? tmpl::Map() : make();
      double cpu_spent = 0, wall_spent = 0;
      double cpu_start = ThreadCPUSeconds();
      auto wall_start = Clock::now();
      while (!stop.load(std::memory_order_relaxed) && (fixed == 0 || n < fixed)) {
        tmpl::Map d = fresh ? make() : data;
        out.clear();
        if (fresh) {
          cpu_start = ThreadCPUSeconds();
          wall_start = Clock::now();
        }
        if (Error err = mgr.Render(out, view, d)) Die(err.message());
        if (fresh) {
          cpu_spent += ThreadCPUSeconds() - cpu_start;
          wall_spent += std::chrono::duration<double>(Clock::now() - wall_start).count();
        }
        ++n;
      }
      counts[static_cast<size_t>(t)] = n;
      cpu[static_cast<size_t>(t)] = fresh ? cpu_spent : ThreadCPUSeconds() - cpu_start;
      wall[static_cast<size_t>(t)] = wall_spent;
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
  double cpu_total = 0, wall_total = 0;
  for (long c : counts) total += c;
  for (double c : cpu) cpu_total += c;
  for (double w : wall) wall_total += w;
  Figures f;
  // Fresh data: the rate the renders alone would give.
  f.per_core = static_cast<double>(total) / (fresh ? wall_total : elapsed * threads);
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

// The header line and the rows of one case, on one thread and on `cores`.
void PrintRuns(const char* name, const theme::Manager& mgr, const std::string& view,
               const MakeData& make, int cores, double seconds, long renders, bool fresh) {
  size_t bytes = 0;
  if (renders > 0) {  // a fixed count on one thread, for instruction counts
    Run(mgr, view, make, 1, 0, &bytes, renders, fresh);
    std::printf("%-10s %8d %14ld renders\n", name, 1, renders);
    return;
  }
  Run(mgr, view, make, 1, 0.3, &bytes, 0, fresh);  // warm the caches
  for (int threads : {1, cores}) {
    Figures f = Run(mgr, view, make, threads, seconds, &bytes, 0, fresh);
    std::printf("%-10s %8d %14.0f %10.1f %10.1f %12zu\n", name, threads, f.per_core, f.micros,
                f.cpu_micros, bytes);
  }
}

void PrintHeader(const std::string& what, int cores, double seconds) {
  std::printf("%s; %d cores; %.1f s per case\n", what.c_str(), cores, seconds);
  std::printf("%-10s %8s %14s %10s %10s %12s\n", "case", "threads", "renders/s/core", "us/render",
              "cpu us", "out bytes");
}

int Cores() {
  // THEME_BENCH_THREADS overrides the thread count of the second run.
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* t = std::getenv("THEME_BENCH_THREADS"); t && std::atoi(t) > 0)
    cores = std::atoi(t);
  return cores;
}

long FixedRenders() {
  // THEME_BENCH_RENDERS=N renders each case exactly N times on one thread
  // and prints no timings: for counting instructions under a profiler.
  const char* fixed_env = std::getenv("THEME_BENCH_RENDERS");
  return fixed_env ? std::atol(fixed_env) : 0;
}

// theme_bench --site DIR LANG PAGE SEO.json [seconds]: the page's data as
// the front controller builds it for a request.
int SiteMain(int argc, char** argv) {
  if (argc < 6) Die("usage: theme_bench --site DIR LANG home|post:ID SEO.json [seconds]");
  const std::string dir = argv[2], lang = argv[3], page = argv[4];
  double seconds = argc > 6 ? std::atof(argv[6]) : 2.0;
  if (!(seconds > 0)) seconds = 2.0;
  std::ifstream seo_file(argv[5]);
  nlohmann::json answer = nlohmann::json::parse(seo_file, nullptr, false);
  const nlohmann::json* seo_json = nullptr;
  if (answer.is_object()) {
    if (answer.contains("seo"))
      seo_json = &answer["seo"];
    else if (answer.contains("data") && answer["data"].is_object() &&
             answer["data"].contains("seo"))
      seo_json = &answer["data"]["seo"];
  }
  if (seo_json == nullptr) Die(std::string("no seo map in ") + argv[5]);
  const tmpl::Value seo = tmpl::FromJSON(*seo_json);

  auto db = db::InitDB(dir + "/data/cms.db", {.report = [](std::string_view) {}});
  if (!db.ok()) Die(db.error().message());
  auto store = options::NewStore((*db)->WriteDB(), (*db)->ReadDB());
  if (!store.ok()) Die(store.error().message());
  std::string active = (*store)->GetString("active_theme");
  if (active.empty()) active = "default";
  auto mgr = theme::NewManager(dir + "/themes", active, db->get(), store->get(), nullptr);
  if (!mgr.ok()) Die(mgr.error().message());
  const permalink::Engine links{.opt_store = store->get(), .db = &(*db)->ReadDB()};
  db::Handle& reads = (*db)->ReadDB();

  MakeData make;
  std::string view;
  if (page == "home") {
    view = "index.html";
    make = [&] {
      auto posts = content::LatestPosts(reads, lang, 20, false);
      if (!posts.ok()) Die(posts.error().message());
      for (models::Post& p : *posts) p.permalink = links.BuildPostURL(&p, lang);
      return tmpl::Map{
          {"current_lang", lang},
          {"posts", theme::WrapPosts(std::move(*posts),
                                     [&reads](models::Post& p) { (void)db::LoadTerms(reads, p); })},
          {"seo", seo},
          {"is_front", true},
          {"is_home", true}};
    };
  } else if (page.starts_with("post:")) {
    view = "post.html";
    const int64_t id = std::atoll(page.c_str() + 5);
    make = [&, id] {
      auto post = content::PostByID(reads, id, false);
      if (!post.ok()) Die(post.error().message());
      post->permalink = links.BuildPostURL(&*post, lang);
      std::vector<compiler::TOCItem> toc = front::ReadTOC(post->meta);
      return tmpl::Map{{"current_lang", lang},
                       {"post", theme::WrapPost(std::move(*post))},
                       {"toc", theme::WrapTOC(std::move(toc))},
                       {"seo", seo}};
    };
  } else {
    Die("PAGE is home or post:ID");
  }

  if (const char* out_path = std::getenv("THEME_BENCH_OUT"); out_path && *out_path) {
    std::string out;
    tmpl::Map data = make();
    if (Error err = (*mgr)->Render(out, view, data)) Die(err.message());
    std::ofstream(out_path, std::ios::binary) << out;
  }
  const int cores = Cores();
  PrintHeader("site " + dir + ", " + page, cores, seconds);
  PrintRuns(page == "home" ? "home" : "post", **mgr, view, make, cores, seconds, FixedRenders(),
            true);
  (*mgr).reset();
  (*store).reset();
  (*db)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--site") return SiteMain(argc, argv);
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

  const int cores = Cores();
  std::string what = "post body " + std::to_string(body) + " bytes";
  if (posts_env != nullptr) {  // the post count
    what += "; " + std::to_string(db::From<models::Post>((*db)->ReadDB()).Count().value_or(0)) +
            " posts";
  }
  PrintHeader(what, cores, seconds);
  struct Case {
    const char* name;
    const theme::Manager* mgr;
  } cases[] = {{"full", full->get()}, {"no-db", no_db->get()}, {"body-only", body_only->get()}};
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    PrintRuns(c.name, *c.mgr, "post.html", make, cores, seconds, FixedRenders(), false);
  }
  (*store).reset();
  (*db)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
