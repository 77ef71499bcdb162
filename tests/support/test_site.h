// A site's state for route and controller tests: a temporary folder holding
// a fresh database (migrated), its options store and a configuration that
// points into the folder, as start-up would build them. Everything goes
// when the site does: the store first, then the database, then the folder.
//
//   testsupport::TestSite site;
//   site.config().default_lang = "en";
//   router::Dependencies deps{.config = site.config(), .db = site.db(), ...};
//
// A failure to build the site prints why and aborts the test program: no
// test could run without it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/options/store.h"
#include "tests/support/temp_dir.h"

namespace nabix::testsupport {

class TestSite {
 public:
  static constexpr const char* kDefaultSecret = "test-site-secret";

  // The configuration: signing secret `jwt_secret`, database
  // "<dir>/data/cms.db", upload folder "<dir>/data/uploads" (created),
  // default language "zh". The themes folder "<dir>/themes" is created too.
  explicit TestSite(std::string jwt_secret = kDefaultSecret) {
    config_.jwt_secret = std::move(jwt_secret);
    config_.db_path = dir_.File("data/cms.db");
    config_.upload_dir = dir_.File("data/uploads");
    config_.default_lang = config::kDefaultLang;
    std::error_code ec;
    std::filesystem::create_directories(config_.upload_dir, ec);
    std::filesystem::create_directories(themes_dir(), ec);

    auto opened = db::InitDB(config_.db_path, {.report = [](std::string_view) {}});
    if (!opened.ok()) Die("database", opened.error());
    db_ = std::move(opened).value();
    auto store = options::NewStore(db_->WriteDB(), db_->ReadDB());
    if (!store.ok()) Die("options store", store.error());
    store_ = std::move(store).value();
  }
  ~TestSite() {
    store_.reset();
    if (db_) db_->Close();
  }
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string themes_dir() const { return dir_.File("themes"); }

  config::Config& config() { return config_; }
  db::DB& db() { return *db_; }
  options::Store& options() { return *store_; }

 private:
  [[noreturn]] static void Die(const char* what, const Error& err) {
    std::fprintf(stderr, "TestSite: cannot open the %s: %s\n", what, err.message().c_str());
    std::abort();
  }

  TempDir dir_;
  config::Config config_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<options::Store> store_;
};

}  // namespace nabix::testsupport
