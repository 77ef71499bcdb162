/*
 * Runs StartManager on throwaway theme folders and checks which theme ends up active. A table of
 * cases covers starts that succeed, directly or by falling back, comparing the served theme, the
 * stored active_theme option and the exact [Theme] log lines. A second test covers folders where
 * no theme can be loaded and an error must come back.
 */
#include "internal/theme/startup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/internal/theme/theme_files.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_site.h"

namespace nabix::theme {
namespace {

// The [Theme] lines of the log, without their time prefix.
std::vector<std::string> ThemeLines(testsupport::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    size_t at = l.find("[Theme]");
    if (at == std::string::npos) continue;
    std::string line = l.substr(at);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(StartManager, FallsBackAndHealsTheOption) {
  struct Case {
    std::string option;              // "" leaves it unset
    std::vector<std::string> extra;  // folders beside default and zeta
    // False only in the broken case: with no default folder to fall back to, the start has to
    // settle on zeta.
    bool with_default;
    std::string serves;
    // THEMES stands for the themes directory, known only once the case runs.
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}, true, "default", {"[Theme] Activated theme 'default' successfully."}},
      {"zeta", {}, true, "zeta", {"[Theme] Activated theme 'zeta' successfully."}},
      {"missing",
       {},
       true,
       "default",
       {"[Theme] Warning: Configured theme 'missing' does not exist in 'THEMES'",
        "[Theme] Activated theme 'default' successfully.",
        "[Theme] Self-healing: Successfully fell back to 'default' theme"}},
      {"../../etc",
       {},
       true,
       "default",
       {"[Theme] Warning: Configured theme '../../etc' does not exist in 'THEMES'",
        "[Theme] Activated theme 'default' successfully.",
        "[Theme] Self-healing: Successfully fell back to 'default' theme"}},
      {"broken",
       {"broken"},
       false,
       "zeta",
       {"[Theme] Warning: Failed to activate configured theme 'broken': failed to activate "
        "initial theme 'broken': failed to load theme templates in 'THEMES/broken/views': "
        "[Error (where: parser) in index.html | Line 1 Col 7 near '%}'] expected an expression",
        "[Theme] Activated theme 'zeta' successfully.",
        "[Theme] Self-healing: Successfully fell back to available theme 'zeta'"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so neither a stored option nor a log line carries over to the
    // next.
    testsupport::TestSite site;
    testsupport::LogCapture log;
    const std::string dir = site.themes_dir();
    if (c.with_default) themetest::WriteTheme(dir, "default", {{"theme.toml", "[config]\n"}});
    themetest::WriteTheme(dir, "zeta", {{"theme.toml", "[config]\n"}});
    for (const auto& e : c.extra) {
      themetest::WriteTheme(dir, e,
                            {{"theme.toml", "[config]\n"}, {"views/index.html", "{% if %}"}});
    }
    if (!c.option.empty()) ASSERT_OK(site.options().Set("active_theme", c.option, true));
    auto mgr = StartManager(dir, &site.db(), &site.options(), nullptr);
    // Has to be an ASSERT, since the next check dereferences the manager.
    ASSERT_OK(mgr);
    EXPECT_EQ((*mgr)->GetActiveTheme()->name, c.serves) << c.option;
    // Holds for the unset case too: the option starts out missing and must end as "default".
    EXPECT_EQ(site.options().GetString("active_theme"), c.serves);
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // Searches from the start after each replacement, so it ends only if dir itself does not
      // contain THEMES.
      for (size_t at; (at = l.find("THEMES")) != std::string::npos;) l.replace(at, 6, dir);
      want.push_back(l);
    }
    // Compares whole vectors, so an extra, missing or reordered [Theme] line fails the case.
    EXPECT_EQ(ThemeLines(log), want) << c.option;
  }
}

TEST(StartManager, NothingLoadsIsAnError) {
  testsupport::TestSite site;
  testsupport::LogCapture log;
  themetest::WriteTheme(site.themes_dir(), "bad", {{"views/index.html", "{% if %}"}});
  auto mgr = StartManager(site.themes_dir(), &site.db(), &site.options(), nullptr);
  ASSERT_FALSE(mgr.ok());
  EXPECT_EQ(mgr.error().message(), "no valid theme found in '" + site.themes_dir() + "'");
  // A directory this test never creates, with null stores, must give the same error as a folder
  // holding only a broken theme.
  auto gone = StartManager(site.File("nowhere"), nullptr, nullptr, nullptr);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "no valid theme found in '" + site.File("nowhere") + "'");
}

}  // namespace
}  // namespace nabix::theme
