// Theme and plugin installs from a signed release feed over HTTPS on
// 127.0.0.1: the manifest's entry, the hashed download and the unpacking,
// and the refusals that leave the installed folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/updater/packages.h"
#include "internal/updater/service.h"
#include "tests/internal/updater/updater_fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace nabix::updater {
namespace {

namespace fs = std::filesystem;
using fixture::ArchiveKind;
using fixture::Entry;
using testsupport::ReadText;

// The service under test is wired to a local feed: its folders lie below one temporary directory,
// its one key is the signer's public half, and its CA file is the feed's. A test calls ServeZip
// first, because the manifest needs the hash it returns, then Offer, and hands the URL from Offer
// to the install.
class PackageFromTheFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of the folders named here just tmp is made beforehand; themes and plugins have to come into
    // being with the first install.
    fs::create_directories(dir_.path() / "tmp");
    svc_.temp_dir = (dir_.path() / "tmp").string();
    svc_.themes_dir = (dir_.path() / "themes").string();
    svc_.plugins_dir = (dir_.path() / "plugins").string();
    svc_.package_backups_dir = (dir_.path() / "data/backups").string();
    // The id "k1" has to match the one Offer signs with, and the host has to match the feed's
    // address.
    svc_.anchors = {
        .dev_build = false, .official_host = "127.0.0.1", .keys = {{"k1", signer_.PublicBase64()}}};
    svc_.ca_file = feed_.ca_file();
  }

  // Serves `entries` as a zip at `path`; returns its SHA-256.
  std::string ServeZip(const std::string& path, const std::vector<Entry>& entries) {
    // The scratch file has the same name on each call, so its bytes are read back at once. The
    // hash is taken from the very bytes that are served, so a correct manifest matches the
    // download.
    const std::string zip = dir_.File("made.zip");
    fixture::WriteArchive(zip, ArchiveKind::kZip, entries);
    const std::string bytes = ReadText(zip);
    feed_.Set(path, bytes);
    return fixture::Sha256Hex(bytes);
  }

  // A manifest offering `themes` and `plugins`, signed by k1 unless told
  // otherwise, served at /feed.
  std::string Offer(const nlohmann::json& themes, const nlohmann::json& plugins,
                    bool signed_manifest = true) {
    nlohmann::json doc = {{"themes", themes}, {"plugins", plugins}};
    // The unsigned form is the bare document, without a key_id, and that missing field is what the
    // refusal names.
    feed_.Set("/feed", signed_manifest ? fixture::SignedManifest(doc, "k1", signer_) : doc.dump());
    return feed_.URL("/feed");
  }

  nlohmann::json Item(const std::string& id, const std::string& version, const std::string& path,
                      const std::string& sha256) {
    // The digest is the caller's choice, so a test can offer a real archive under a wrong hash.
    return {{"id", id},
            {"name", id},
            {"version", version},
            {"url", feed_.URL(path)},
            {"sha256", sha256}};
  }

  std::vector<std::string> Leftovers() const {
    return fixture::NamesStartingWith(svc_.temp_dir, "nabix-update-");
  }

  testsupport::TempDir dir_;
  fixture::Signer signer_;
  fixture::Feed feed_;
  Service svc_;
};

TEST_F(PackageFromTheFeed, AThemeAndAPluginAreInstalledFromTheSignedManifest) {
  // The archive's top folder is "bars" while the id is "Bars-Theme": the top folder is dropped, so
  // bars/views/index.html ends up as themes/Bars-Theme/views/index.html.
  const std::string theme_sha =
      ServeZip("/bars.zip", {{.name = "bars/theme.toml", .data = "name = \"Bars\""},
                             {.name = "bars/views/index.html", .data = "<p>bars</p>"},
                             {.name = "bars/.snapshots/s/x.css", .data = "old"}});
  // Here plugin.json is at the root of the archive, so no folder is dropped. The capitals in
  // data.DB check that database files are filtered whatever their case.
  const std::string plugin_sha =
      ServeZip("/seo.zip", {{.name = "plugin.json", .data = R"({"id":"seo","version":"2.0.0"})"},
                            {.name = "main.js", .data = "// seo"},
                            {.name = "data.DB", .data = "not this"}});
  const std::string feed =
      Offer(nlohmann::json::array({Item("Bars-Theme", "1.2.0", "/bars.zip", theme_sha)}),
            nlohmann::json::array({Item("seo", "2.0.0", "/seo.zip", plugin_sha)}));

  Result<std::string> theme = svc_.InstallOrUpdatePackage("theme", "Bars-Theme", feed);
  ASSERT_OK(theme);
  EXPECT_EQ(*theme, "1.2.0");
  const fs::path bars = dir_.path() / "themes/Bars-Theme";
  EXPECT_EQ(ReadText(bars / "views/index.html"), "<p>bars</p>");
  EXPECT_FALSE(fs::exists(bars / ".snapshots")) << "a package brings no snapshots";

  Result<std::string> plugin = svc_.InstallOrUpdatePackage("plugin", "seo", feed);
  ASSERT_OK(plugin);
  EXPECT_EQ(*plugin, "2.0.0");
  EXPECT_EQ(ReadText(dir_.path() / "plugins/seo/main.js"), "// seo");
  EXPECT_FALSE(fs::exists(dir_.path() / "plugins/seo/data.DB"));
  const std::vector<LocalPackageMeta> local = svc_.ListLocalPlugins();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].id, "seo");
  EXPECT_EQ(local[0].version, "2.0.0");
  // Both downloads went through temp_dir, and neither may stay there after a successful install.
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PackageFromTheFeed, RefusalsLeaveTheInstalledThemeAndNoDownload) {
  fs::create_directories(dir_.path() / "themes/Bars-Theme");
  testsupport::WriteText(dir_.path() / "themes/Bars-Theme/theme.toml", "installed");
  // This digest is the right one for /bars.zip, so the first two cases can't be refused because of
  // the hash.
  const std::string sha = ServeZip("/bars.zip", {{.name = "theme.toml", .data = "new"}});
  struct Case {
    const char* what;
    nlohmann::json themes;
    bool signed_manifest;
    std::string id;
    std::string want;  // the start of the error
  };
  // Each case spoils one thing and keeps the rest valid, so the expected text shows which check
  // refused the install.
  const std::vector<Case> cases = {
      {"the id in other capitals",
       nlohmann::json::array({Item("bars-theme", "2.0.0", "/bars.zip", sha)}), true, "Bars-Theme",
       "theme \"Bars-Theme\" not found in release manifest"},
      {"an unsigned manifest",
       nlohmann::json::array({Item("Bars-Theme", "2.0.0", "/bars.zip", sha)}), false, "Bars-Theme",
       "missing key_id in release manifest"},
      {"another digest",
       nlohmann::json::array({Item("Bars-Theme", "2.0.0", "/bars.zip", std::string(64, 'a'))}),
       true, "Bars-Theme", "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + sha},
      {"a missing package", nlohmann::json::array({Item("Bars-Theme", "2.0.0", "/gone.zip", sha)}),
       true, "Bars-Theme", "download server returned HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The manifest of the previous case is replaced at the same URL.
    const std::string feed = Offer(c.themes, nlohmann::json::array(), c.signed_manifest);
    Result<std::string> got = svc_.InstallOrUpdatePackage("theme", c.id, feed);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match just at the start, so this is a prefix test; the text after
    // it is left open.
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
    // The served archive says "new" in this file, so "installed" proves that nothing was unpacked
    // over it.
    EXPECT_EQ(ReadText(dir_.path() / "themes/Bars-Theme/theme.toml"), "installed");
    EXPECT_TRUE(Leftovers().empty());
  }
}

}  // namespace
}  // namespace nabix::updater
