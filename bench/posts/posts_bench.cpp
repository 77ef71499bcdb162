// Post saves and the public search over a fresh database of generated posts
// (bench/db/search_corpus.h).
//
//   posts_bench [--posts N] [--saves S] [--searches Q]
//
// A save is a create and then an update of the same post through the route
// table (App::serve_local, with a minted administrator token), each sending
// a document of a few paragraphs that is compiled and written with its
// revision and index row in one transaction. The search runs
// SearchPublishedPosts with the DB's cache, as /api/search does, over a mix
// of common, rare and missing keywords in three languages, and once more
// without the cache for comparison. Prints p50, p99 and saves per second,
// and one line per figure:
//
//   RESULT case=<id> posts=<n> p50_ms=<x> p99_ms=<y> goal_ms=<g> met=<yes|no>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/db/search_corpus.h"
#include "internal/auth/password/hasher.h"
#include "internal/auth/signin/limiter.h"
#include "internal/auth/signin/second_step_failures.h"
#include "internal/bus/eventbus/eventbus.h"
#include "internal/bus/events.h"
#include "internal/config/config.h"
#include "internal/content/service.h"
#include "internal/database/db.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/http/server.h"
#include "internal/theme/fs_service.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/rate_limit.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"

namespace {

using namespace nabix;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Both goals are in milliseconds, and Report holds them against the p99, not the median. Creates
// and updates share the save goal.
constexpr double kSaveGoalMs = 5;
constexpr double kSearchGoalMs = 10;
// Goes both into cfg.jwt_secret and into the token minted in main; the two must be the same
// string, or the routes would refuse the bench's requests.
constexpr const char* kSecret = "posts-bench-secret";

// Takes the samples by value, so the sort leaves the caller's vector in run order; main still
// needs that order for cold_ms. An empty vector gives 0, before size() - 1 could wrap round.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The position is p times the count, rounded down: of 8 samples, 0.50 gives index 4 and 0.99
  // gives 7 (from 7.92). The clamp matters for p = 1, which would otherwise point one past the
  // end.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A document of four paragraphs and a heading; `n` makes its words differ.
Json Document(int n) {
  Json content = Json::array();
  // In these brace lists, a list made up of string-keyed pairs becomes an object, and one more
  // pair of braces round it makes an array with that object inside. Dropping a pair changes the
  // shape of the document without a compile error.
  content.push_back({{"type", "heading"},
                     {"attrs", {{"level", 2}}},
                     {"content", {{{"type", "text"}, {"text", "Section " + std::to_string(n)}}}}});
  for (int k = 0; k < 4; ++k) {
    std::string text = "Paragraph " + std::to_string(k) + " of save " + std::to_string(n) +
                       ": the system keeps words, marks and links together while editors write "
                       "another sentence about caching, search and templates.";
    // Two text nodes, the second with a mark, so that a save handles marked text and not just one
    // plain run per paragraph.
    content.push_back({{"type", "paragraph"},
                       {"content",
                        {{{"type", "text"}, {"text", text}},
                         {{"type", "text"}, {"text", " bold"}, {"marks", {{{"type", "bold"}}}}}}}});
  }
  return {{"type", "doc"}, {"content", content}};
}

// Returns whether the goal was met, which main turns into the exit code. The comparison is strict
// and uses the unrounded p99: 4.9996 against 5 prints as 5.000 and still counts as met.
bool Report(const char* id, int posts, const std::vector<double>& ms, double goal) {
  const double p50 = Percentile(ms, 0.50);
  const double p99 = Percentile(ms, 0.99);
  const bool met = p99 < goal;
  std::printf("%-8s p50 %.3f ms  p99 %.3f ms  (goal p99 < %.0f ms: %s)\n", id, p50, p99, goal,
              met ? "met" : "NOT met");
  std::printf("RESULT case=%s posts=%d p50_ms=%.3f p99_ms=%.3f goal_ms=%.0f met=%s\n", id, posts,
              p50, p99, goal, met ? "yes" : "no");
  return met;
}

}  // namespace

// Exits with 0 when all goals are met, 1 when a goal is missed or a save or search fails, and 2
// when the setup fails before anything is measured.
int main(int argc, char** argv) {
  int posts = 20000, saves = 300, searches = 600;
  // Reads flags in pairs, so a last flag without a value is ignored, as is an unknown flag
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--posts") == 0) posts = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--saves") == 0) saves = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--searches") == 0) searches = std::atoi(argv[i + 1]);
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/posts-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::filesystem::path dir(tmpl);
  int rc = 0;
  {
    // The block around this part ends before the directory is removed, so the database and all
    // that uses it are destroyed while their files still exist.
    config::Config cfg;
    cfg.jwt_secret = kSecret;
    cfg.db_path = (dir / "cms.db").string();
    cfg.upload_dir = (dir / "uploads").string();
    std::filesystem::create_directories(cfg.upload_dir);
    auto opened = db::InitDB(cfg.db_path, {.report = [](std::string_view) {}});
    if (!opened.ok()) {
      std::fprintf(stderr, "posts_bench: %s\n", opened.error().message().c_str());
      return 2;
    }
    db::DB& database = **opened;
    auto store = options::NewStore(database.WriteDB(), database.ReadDB());
    if (!store.ok()) return 2;
    bench::SearchCorpus corpus(20260101);
    // Filling is timed by itself and enters none of the save or search figures.
    const auto fill_start = Clock::now();
    if (Error err = corpus.Fill(database, posts); err) {
      std::fprintf(stderr, "posts_bench: fill: %s\n", err.message().c_str());
      return 2;
    }
    std::printf("%d posts generated in %.0f ms\n", posts, Ms(Clock::now() - fill_start));

    // The token below takes its id from this record, so Create has to come first. No password is
    // checked in this run; the requests carry the token instead.
    models::User admin{.username = "admin", .password_hash = "x", .email = "a@x", .role = "admin"};
    if (Error err = db::Create(database.WriteDB(), admin); err) return 2;
    const std::string token =
        middlewares::GenerateScopedToken(
            kSecret, {.id = static_cast<uint64_t>(admin.id), .username = "admin", .role = "admin"},
            std::chrono::hours(1), middlewares::kScopeFull)
            .value();

    bus::EventBus bus(1024, 2);
    middlewares::PageCache cache;
    bus::SiteChanged site_changed;
    const middlewares::ClientAddress addresses;
    password::Hasher hasher({.threads = 1, .queue_capacity = 4});
    signin::Limiter sign_in_limits(database);
    signin::SecondStepFailures second_step_failures;
    middlewares::IPRateLimiter client_limiter(30, std::chrono::seconds(60), addresses);
    const std::string themes_dir = (dir / "themes").string();
    const theme::ThemeFSService theme_files(themes_dir);
    const permalink::Engine permalink{.opt_store = store->get(), .db = &database.ReadDB()};
    content::Service content({.db = database, .permalink = &permalink, .bus = &bus});
    // Declared after the objects its routes are given, so it is destroyed before them. It is never
    // started: requests reach it through serve_local, without a socket.
    http::App app;
    router::SetupRoutes(app, router::Dependencies{.config = cfg,
                                                  .db = database,
                                                  .page_cache = cache,
                                                  .site_changed = site_changed,
                                                  .password_hasher = hasher,
                                                  .sign_in_limits = sign_in_limits,
                                                  .second_step_failures = second_step_failures,
                                                  .client_limiter = client_limiter,
                                                  .theme_files = theme_files,
                                                  .themes_dir = themes_dir,
                                                  .options = store->get(),
                                                  .event_bus = &bus,
                                                  .content = &content,
                                                  .permalink = &permalink});
    // Sends one request as the administrator and returns the whole response, so the caller can
    // time it and check its status.
    auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
      http::LocalRequest req;
      req.method = method;
      req.target = target;
      req.body = body;
      req.headers.emplace_back("Content-Type", "application/json");
      req.headers.emplace_back("Authorization", "Bearer " + token);
      return app.serve_local(req);
    };

    // Gets one sample per request, not per post: 300 saves that all succeed give 600 samples. A
    // failed create adds one sample and skips its update.
    std::vector<double> save_ms;
    int failures = 0;
    const auto saves_start = Clock::now();
    for (int i = 0; i < saves; ++i) {
      Json create = {{"title", "Bench post " + std::to_string(i)},
                     {"status", "published"},
                     {"content_json", Document(i)}};
      // The document is built before the clock starts, but create.dump() runs after it, so turning
      // the JSON into text is part of the sample. Parsing the reply is not.
      auto t0 = Clock::now();
      http::LocalResponse created = call("POST", "/api/admin/posts", create.dump());
      save_ms.push_back(Ms(Clock::now() - t0));
      // With exceptions off, a body that isn't JSON gives a discarded value, which is not an
      // object and so counts as a failed save.
      Json reply = Json::parse(created.body, nullptr, false);
      if (created.status != 200 || !reply.is_object()) {
        ++failures;
        continue;
      }
      const int64_t id = reply["data"].value("id", int64_t{0});
      // Adding `saves` keeps the update's text different from every created document: with 300
      // saves, post 0 goes from "Section 0" to "Section 300".
      Json update = {{"content_json", Document(i + saves)}};
      t0 = Clock::now();
      http::LocalResponse updated =
          call("PUT", "/api/admin/posts/" + std::to_string(id), update.dump());
      save_ms.push_back(Ms(Clock::now() - t0));
      if (updated.status != 200) ++failures;
    }
    // Covers the whole loop, including building documents and parsing replies, so the rate comes
    // out lower than the request times alone would give.
    const double saves_s = Ms(Clock::now() - saves_start) / 1000;
    std::printf("saves: %zu in %.2f s, %.0f saves per second, %d failed\n", save_ms.size(), saves_s,
                static_cast<double>(save_ms.size()) / saves_s, failures);
    std::printf("RESULT case=post_save_rate posts=%d saves_per_s=%.0f\n", posts,
                static_cast<double>(save_ms.size()) / saves_s);
    if (failures > 0) rc = 1;
    // Report is called whether or not saves failed, so the RESULT line is printed either way; rc
    // only ever moves from 0 to 1.
    if (!Report("save", posts, save_ms, kSaveGoalMs)) rc = 1;

    // The order matters: both search loops pick by index modulo the size, and the per-keyword
    // lines at the end rely on the same mapping. "caching" and "section" also occur in the
    // documents saved above.
    const std::vector<std::pair<std::string, std::string>> keywords = {
        {"en", bench::kEnglishCommon},
        {"en", bench::kEnglishRare},
        {"zh-CN", bench::kChineseCommon},
        {"zh-CN", bench::kChineseCommon2},
        {"zh-CN", bench::kChineseRare},
        {"en", "caching"},
        {"en", "absentword"},
        {"", "section"}};
    // With 600 searches each of the eight keywords runs 75 times. The p99 is then the sixth
    // slowest sample, so the first round, before any keyword has been repeated, can still decide
    // it.
    std::vector<double> search_ms;
    for (int i = 0; i < searches; ++i) {
      const auto& [lang, keyword] = keywords[static_cast<size_t>(i) % keywords.size()];
      db::PostSearch out;
      const auto t0 = Clock::now();
      Error err = db::SearchPublishedPosts(database.ReadDB(), lang, keyword, 10, 0, out,
                                           &database.search_cache());
      // Recorded before the error check, so a failed search leaves its sample too before the loop
      // ends.
      search_ms.push_back(Ms(Clock::now() - t0));
      if (err) {
        std::fprintf(stderr, "posts_bench: search: %s\n", err.message().c_str());
        rc = 1;
        break;
      }
    }
    if (!Report("search", posts, search_ms, kSearchGoalMs)) rc = 1;

    // The first search after a change: nothing cached.
    std::vector<double> cold_ms;
    // A quarter of the searches: 600 gives 150, which is 18 rounds of the eight keywords and six
    // more. Below 32 searches some keywords get no uncached sample and show a worst time of 0.
    for (int i = 0; i < searches / 4; ++i) {
      const auto& [lang, keyword] = keywords[static_cast<size_t>(i) % keywords.size()];
      db::PostSearch out;
      const auto t0 = Clock::now();
      // Differs from the loop above only in leaving out the cache argument.
      Error err = db::SearchPublishedPosts(database.ReadDB(), lang, keyword, 10, 0, out);
      cold_ms.push_back(Ms(Clock::now() - t0));
      if (err) {
        rc = 1;
        break;
      }
    }
    // For comparison only: /api/search answers through the cache.
    std::printf("search_uncached p50 %.3f ms  p99 %.3f ms  (no goal)\n", Percentile(cold_ms, 0.5),
                Percentile(cold_ms, 0.99));
    std::printf("RESULT case=search_uncached posts=%d p50_ms=%.3f p99_ms=%.3f\n", posts,
                Percentile(cold_ms, 0.5), Percentile(cold_ms, 0.99));
    for (size_t k = 0; k < keywords.size(); ++k) {
      double worst = 0;
      // Sample i belongs to keyword i modulo 8, so keyword 2 reads samples 2, 10, 18 and so on.
      // This holds because each search adds exactly one sample and cold_ms has not been sorted.
      for (size_t i = k; i < cold_ms.size(); i += keywords.size())
        worst = std::max(worst, cold_ms[i]);
      std::printf("  uncached \"%s\" (%s): worst %.3f ms\n", keywords[k].second.c_str(),
                  keywords[k].first.c_str(), worst);
    }
    // Closed by hand while the app, the content service and the cache still exist; left to the end
    // of the block, the bus would outlive them, as locals are destroyed in reverse order.
    bus.Close();
  }
  std::error_code ec;
  // The error_code form doesn't throw, so a failed clean-up leaves the result of the run
  // unchanged.
  std::filesystem::remove_all(dir, ec);
  std::printf("%s\n", rc == 0 ? "every goal met" : "a goal was missed or a save failed");
  return rc;
}
