/*
 * Runs ThemeFSService against a real folder tree in a temporary directory. The tests start from
 * the same small theme, add the links, dot folders or oversized files their cases need, then
 * compare the service's answer and what is left on disk. The config.yaml beside the themes folder
 * serves as a marker: reads must not return it and writes must leave its text as it was. Many
 * failures are matched by their exact message, so rewording an error in the service means changing
 * the tables here too.
 */
#include "internal/theme/fs_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "internal/platform/json/json.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace nabix::theme {
namespace {
namespace fs = std::filesystem;

// Makes the parent folders first, because an ofstream does not create them and would drop the data
// without an error. The stream is a temporary, so it is flushed and closed when the statement ends
// and the service called next sees the whole file. An existing file is replaced.
void Put(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened gives an empty string and no failure, so comparing with a non-empty
// text also shows that the file exists.
std::string Get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A themes folder with a small "default" theme and a secret beside it.
class ThemeFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "themes";
    theme_ = root_ / "default";
    // The keys b and a stand out of order so that CloneStarter can see them come out sorted.
    Put(theme_ / "theme.toml", "name = \"Default\"\nversion = \"1.2.1\"\n[config]\nb = 1\na = 2\n");
    Put(theme_ / "views/layouts/base.html", "<html>{% block content %}{% endblock %}</html>");
    Put(theme_ / "views/index.html",
        "{% extends \"layouts/base.html\" %}{% block content %}hi{% endblock %}");
    // The URL carries the theme's own ID, which a clone has to rewrite to the new one.
    Put(theme_ / "assets/style.css", "body{background:url(/themes/default/assets/a.png)}");
    // The length is given because the text ends in a NUL that the one-argument constructor would
    // cut off: 4 bytes up to "PNG", 16 of path, 1 NUL, 21 in all. The path inside lets
    // CloneStarter check that binary files are copied unchanged.
    Put(theme_ / "assets/logo.png", std::string("\x89PNG/themes/default/\0", 21));
    Put(tmp_.path() / "config.yaml", "secret: s3cr3t\n");
  }

  testsupport::TempDir tmp_;
  fs::path root_, theme_;
  // Built before SetUp runs, while root_ is still empty, so the path is spelled out again. It
  // reads tmp_, which therefore has to be declared above it.
  ThemeFSService svc_{(tmp_.path() / "themes").string()};
};

// One path per rule, run against four links: a file and a folder outside the theme, a file inside
// it, and the snapshots folder. The links show that the check follows a path to its real target,
// since "assets/up/config.yaml" looks harmless as text.
TEST_F(ThemeFSTest, ResolveSafePathTable) {
  fs::create_directories(theme_ / ".snapshots/a");
  fs::create_symlink(tmp_.path() / "config.yaml", theme_ / "assets/cfg.yaml");
  fs::create_symlink(tmp_.path(), theme_ / "assets/up");
  fs::create_symlink(theme_ / "views/index.html", theme_ / "assets/inner.html");
  fs::create_symlink(theme_ / ".snapshots", theme_ / "assets/snaps");
  // Leaving the theme gives this message even when the target is a sibling inside the themes
  // folder: "views/../../other/x.html" climbs one level for views and one for the theme. A NUL
  // byte in the path gets the same answer.
  const std::string traversal = "security check failed: path traversal attempt detected";
  const std::string restricted = "access to .snapshots directory is restricted";
  struct Case {
    std::string path;
    std::string want;  // "" means accepted
  } cases[] = {
      {"views/index.html", ""},
      {"/views/index.html", ""},
      {"", ""},
      {"/", ""},
      {".", ""},
      {"views/../theme.toml", ""},
      {"a\\..\\b", ""},  // one odd name on this system, inside the theme
      {"views/../../x", traversal},
      {"../x", traversal},
      {"views/../../other/x.html", traversal},
      {"//etc/passwd", ""},  // one "/" stripped, then relative
      {std::string("views/\0x", 8), traversal},
      {".snapshots/a", restricted},
      {"/.snapshots", restricted},
      {"a/../.snapshots/x", restricted},
      {".snapshots\\a", restricted},
      {"assets/cfg.yaml", traversal},
      {"assets/up/config.yaml", traversal},
      {"assets/inner.html", ""},
      {"assets/snaps/a", restricted},
  };
  for (const Case& c : cases) {
    Result<std::string> got = svc_.ResolveSafePath("default", c.path);
    // For an accepted path just the absence of an error is checked, not the resolved text.
    if (c.want.empty()) {
      EXPECT_OK(got) << c.path;
    } else {
      // Stops here on an unexpected success, since the next line reads an error that would not be
      // there.
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
}

// The form of the ID is judged before the disk is asked: "a.b" has no folder, yet gets the message
// about letters, and ".." is refused although that folder exists. "nope" is well formed and so
// reaches the check for the folder.
TEST_F(ThemeFSTest, ThemeIDs) {
  const std::string invalid =
      "invalid theme ID: must contain only letters, numbers, hyphens and underscores";
  for (const char* id : {"a.b", " default", "", "a/b", ".."}) {
    Result<std::vector<FileNode>> got = svc_.ListFiles(id);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.error().message(), invalid) << id;
  }
  Result<std::vector<FileNode>> missing = svc_.ListFiles("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "theme 'nope' directory does not exist");
}

TEST_F(ThemeFSTest, ListFilesOrdersAndHides) {
  Put(theme_ / ".env", "X=1");
  Put(theme_ / ".git/config", "");
  fs::create_directories(theme_ / ".snapshots/snap_1");
  Put(theme_ / "Zeta.txt", "z");
  Put(theme_ / "alpha.txt", "a");
  fs::create_directories(theme_ / "empty");
  fs::create_symlink(tmp_.path() / "config.yaml", theme_ / "link.yaml");
  Result<std::vector<FileNode>> got = svc_.ListFiles("default");
  ASSERT_OK(got);
  std::vector<std::string> names;
  for (const FileNode& n : *got) names.push_back(n.name);
  // Folders come first, then files, both by name without regard to case: by bytes "Zeta.txt" would
  // stand before "alpha.txt". The dot entries and the link are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"assets", "empty", "views", "alpha.txt", "theme.toml",
                                             "Zeta.txt"}));
  // Index 2 follows from the order above: assets, empty, views. In the same way 1 is the empty
  // folder and 3 is alpha.txt further down.
  const FileNode& views = (*got)[2];
  ASSERT_EQ(views.children.size(), 2u);
  EXPECT_EQ(views.children[0].path, "views/layouts");  // folder before index.html
  EXPECT_EQ(views.children[0].children[0].path, "views/layouts/base.html");

  const std::string text = json::MarshalOrdered(FileNodesJSON(*got));
  EXPECT_EQ(text.find(".snapshots"), std::string::npos);
  Result<nlohmann::json> doc = json::Parse(text);
  ASSERT_OK(doc);
  EXPECT_FALSE((*doc)[1].contains("children"));  // an empty folder
  EXPECT_FALSE((*doc)[3].contains("children"));
  const std::string first = json::MarshalOrdered(FileNodeJSON((*got)[3]));
  // Compares positions in the text, because the order of the keys is part of the output and a
  // parsed object would not show it.
  EXPECT_LT(first.find("\"name\""), first.find("\"path\""));
  EXPECT_LT(first.find("\"is_dir\""), first.find("\"size\""));
  EXPECT_LT(first.find("\"size\""), first.find("\"mod_time\""));
  // The time differs from run to run, so only its length is compared: 10 for the date, a blank, 8
  // for the time, 19 in all.
  EXPECT_EQ((*got)[3].mod_time.size(), std::string("2006-01-02 15:04:05").size());

  // A root of its own, since the fixture's theme has visible entries. A theme with nothing to show
  // must give an empty array, not null.
  testsupport::TempDir other;
  fs::create_directories(other.path() / "t/.hidden");
  ThemeFSService hidden_only(other.path().string());
  Result<std::vector<FileNode>> none = hidden_only.ListFiles("t");
  ASSERT_OK(none);
  EXPECT_EQ(json::MarshalOrdered(FileNodesJSON(*none)), "[]");
}

TEST_F(ThemeFSTest, ListTextFiles) {
  Put(theme_ / ".env.json", "{}");  // dot files are kept
  Put(theme_ / ".git/x.txt", "");   // dot folders are not
  // One byte over the limit is dropped, while edge.JS at exactly the limit is kept. The capitals
  // in both endings show that the match on the extension ignores case.
  Put(theme_ / "BIG.TXT", std::string(kMaxTextFileSize + 1, 'x'));
  Put(theme_ / "edge.JS", std::string(kMaxTextFileSize, 'x'));
  fs::create_symlink(tmp_.path() / "config.yaml", theme_ / "leak.txt");
  Result<std::vector<std::string>> got = svc_.ListTextFiles("default");
  ASSERT_OK(got);
  // Whole paths in ascending order, without a tree. logo.png is missing for its type and leak.txt
  // because it is a link.
  EXPECT_EQ(*got,
            (std::vector<std::string>{".env.json", "assets/style.css", "edge.JS", "theme.toml",
                                      "views/index.html", "views/layouts/base.html"}));
}

TEST_F(ThemeFSTest, ReadFileLimitsAndErrors) {
  // The limit is inclusive: exact.txt is read in full and one byte more is refused.
  Put(theme_ / "exact.txt", std::string(kMaxEditableSize, 'x'));
  Put(theme_ / "over.txt", std::string(kMaxEditableSize + 1, 'x'));
  fs::create_symlink(tmp_.path() / "config.yaml", theme_ / "assets/cfg.yaml");
  EXPECT_EQ(svc_.ReadFile("default", "exact.txt").value().size(),
            static_cast<size_t>(kMaxEditableSize));
  // The empty path and "/" both resolve to the theme folder itself, which is why they fail as
  // directories and not as missing files.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"over.txt", "file exceeds max editable size (2MB)"},
      {"", "cannot read a directory"},
      {"/", "cannot read a directory"},
      {"views", "cannot read a directory"},
      {"views/missing.html", "file not found: views/missing.html"},
      {"assets/cfg.yaml", "security check failed: path traversal attempt detected"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = svc_.ReadFile("default", c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), c.want) << c.path;
  }
  EXPECT_EQ(svc_.ReadFile("default", "/views/index.html").value(),
            Get(theme_ / "views/index.html"));
}

TEST_F(ThemeFSTest, WriteFileChecks) {
  // An unclosed block is refused and nothing is created.
  Error bad = svc_.WriteFile("default", "views/new.html", "{% block x %}");
  ASSERT_TRUE(bad);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open.
  EXPECT_EQ(bad.message().rfind("Template syntax error: ", 0), 0u) << bad.message();
  EXPECT_FALSE(fs::exists(theme_ / "views/new.html"));

  // Extending the theme's layout compiles against its views.
  EXPECT_OK(
      svc_.WriteFile("default", "views/new.html",
                     "{% extends \"layouts/base.html\" %}{% block content %}x{% endblock %}"));
  // Extending a missing layout does not.
  EXPECT_TRUE(svc_.WriteFile("default", "views/other.html", "{% extends \"nope.html\" %}"));

  const std::string manifest = Get(theme_ / "theme.toml");
  Error toml = svc_.WriteFile("default", "theme.toml", "name = [");
  ASSERT_TRUE(toml);
  EXPECT_EQ(toml.message().rfind("TOML syntax error: ", 0), 0u) << toml.message();
  // The syntax check comes before the write, so a refused manifest leaves the old one whole.
  EXPECT_EQ(Get(theme_ / "theme.toml"), manifest);

  // A byte-order mark is dropped, folders are made, the file is 0644.
  ASSERT_OK(svc_.WriteFile("default", "assets/js/new/app.js", "\xEF\xBB\xBFlet a = 1;"));
  EXPECT_EQ(Get(theme_ / "assets/js/new/app.js"), "let a = 1;");
  struct stat st {};
  ASSERT_EQ(::stat((theme_ / "assets/js/new/app.js").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // No write goes through a link to a file outside the theme.
  fs::create_symlink(tmp_.path() / "config.yaml", theme_ / "assets/cfg.yaml");
  EXPECT_TRUE(svc_.WriteFile("default", "assets/cfg.yaml", "secret: mine\n"));
  EXPECT_EQ(Get(tmp_.path() / "config.yaml"), "secret: s3cr3t\n");
  EXPECT_TRUE(svc_.WriteFile("default", ".snapshots/x.txt", "x"));
  // The refusal must come before parent folders are made, or an empty .snapshots would stay
  // behind.
  EXPECT_FALSE(fs::exists(theme_ / ".snapshots"));
}

TEST_F(ThemeFSTest, CheckFilesSeesEarlierFiles) {
  std::vector<FileChange> files = {
      {"views/layouts/two.html", "<b>{% block main %}{% endblock %}</b>"},
      {"views/page.html", "{% extends \"layouts/two.html\" %}{% block main %}p{% endblock %}"},
  };
  // 99 is no valid index here, so a later 1 or 0 must have been set by the call.
  size_t failed = 99;
  EXPECT_OK(svc_.CheckFiles("default", files, &failed));
  EXPECT_FALSE(fs::exists(theme_ / "views/layouts/two.html"));  // checking writes nothing

  // The broken manifest stands between two good files, so the reported index counts from zero and
  // names the first failure: 1.
  std::vector<FileChange> broken = {files[0], {"theme.toml", "x = "}, files[1]};
  Error err = svc_.CheckFiles("default", broken, &failed);
  ASSERT_TRUE(err);
  EXPECT_EQ(failed, 1u);
  // A later file is not visible to an earlier one.
  std::vector<FileChange> reversed = {files[1], files[0]};
  EXPECT_TRUE(svc_.CheckFiles("default", reversed, &failed));
  EXPECT_EQ(failed, 0u);
}

TEST_F(ThemeFSTest, CheckFilesCanHoldFilesToTheEditableSize) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string content;
    bool editable_only, refused;
  } cases[] = {
      {std::string(kMaxEditableSize, 'a'), true, false},
      {bom + std::string(kMaxEditableSize, 'a'), true, false},  // the mark is not written
      {std::string(kMaxEditableSize + 1, 'a'), true, true},
      {std::string(kMaxEditableSize + 1, 'a'), false, false},
  };
  for (const Case& c : cases) {
    // The small file goes first so that the big one has index 1, which cannot be mistaken for a
    // zero left by default.
    std::vector<FileChange> files = {{"assets/ok.css", "a{}"}, {"assets/big.css", c.content}};
    size_t failed = 99;
    Error err = svc_.CheckFiles("default", files, &failed, c.editable_only);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.content.size() << c.editable_only;
    if (c.refused) {
      EXPECT_EQ(err.message(), "file exceeds max editable size (2MB)");
      EXPECT_EQ(failed, 1u);
    }
  }
}

TEST_F(ThemeFSTest, SnapshotsTakeListAndRestore) {
  Put(theme_ / ".hidden", "h");
  fs::create_symlink(tmp_.path() / "config.yaml", theme_ / "assets/cfg.yaml");
  Result<std::string> first = svc_.CreateSnapshot("default", "before");
  Result<std::string> second = svc_.CreateSnapshot("default", "again");
  ASSERT_OK(first);
  ASSERT_OK(second);
  // Taken one right after the other, they still need different IDs, because the ID names the
  // folder a snapshot is stored in.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(svc_.ValidateThemeID(*second).ok());
  EXPECT_FALSE(fs::exists(theme_ / ".snapshots" / *first / "assets/cfg.yaml"));  // links skipped
  // The snapshots folder lies inside the theme it copies, so it has to be skipped or each snapshot
  // would hold the earlier ones.
  EXPECT_FALSE(fs::exists(theme_ / ".snapshots" / *first / ".snapshots"));
  EXPECT_EQ(Get(theme_ / ".snapshots" / *first / ".hidden"), "h");
  Result<nlohmann::json> meta = json::Parse(Get(theme_ / ".snapshots" / *first / "meta.json"));
  ASSERT_OK(meta);
  EXPECT_EQ((*meta)["note"], "before");
  // Searches the raw text, because the two-blank indent is lost once the file is parsed.
  EXPECT_NE(Get(theme_ / ".snapshots" / *first / "meta.json").find("\n  \"id\": "),
            std::string::npos);

  fs::create_directories(theme_ / ".snapshots/snap_00000000_000000");  // no meta.json
  Put(theme_ / ".snapshots/stray.txt", "");
  Result<std::vector<SnapshotInfo>> list = svc_.ListSnapshots("default");
  ASSERT_OK(list);
  // Two real snapshots and the bare folder make 3; the stray file is not counted. The folder
  // without meta.json falls back to its own name as timestamp and "Snapshot" as note.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_GT((*list)[0].id, (*list)[1].id);  // newest first
  EXPECT_EQ((*list)[2].id, "snap_00000000_000000");
  EXPECT_EQ((*list)[2].timestamp, "snap_00000000_000000");
  EXPECT_EQ((*list)[2].note, "Snapshot");

  // Change the theme, then restore: deleted files return, added ones go.
  fs::remove(theme_ / "views/index.html");
  Put(theme_ / "added.txt", "new");
  Put(theme_ / ".added", "new");
  ASSERT_OK(svc_.RestoreSnapshot("default", *first));
  EXPECT_TRUE(fs::exists(theme_ / "views/index.html"));
  EXPECT_FALSE(fs::exists(theme_ / "added.txt"));
  EXPECT_FALSE(fs::exists(theme_ / ".added"));
  // meta.json describes the snapshot and must not be copied into the theme with the rest.
  EXPECT_FALSE(fs::exists(theme_ / "meta.json"));
  EXPECT_EQ(Get(theme_ / ".hidden"), "h");
  // The restore clears added files, even dot files, but has to spare .snapshots, or the other
  // restore points would be lost.
  EXPECT_EQ(svc_.ListSnapshots("default").value().size(), 3u);  // staging left nothing

  // "../x" fails on its form, before a path is built from it; "snap_9" has a proper form and fails
  // on the lookup.
  EXPECT_EQ(svc_.RestoreSnapshot("default", "../x").message(), "invalid snapshot ID");
  EXPECT_EQ(svc_.RestoreSnapshot("default", "snap_9").message(), "snapshot 'snap_9' not found");

  testsupport::TempDir other;
  fs::create_directories(other.path() / "t");
  ThemeFSService bare(other.path().string());
  Result<std::vector<SnapshotInfo>> none = bare.ListSnapshots("t");
  ASSERT_OK(none);
  EXPECT_EQ(json::MarshalOrdered(SnapshotsJSON(*none)), "[]");
}

TEST_F(ThemeFSTest, CloneStarter) {
  // Made here so that its absence in the clone shows it was skipped.
  fs::create_directories(theme_ / ".snapshots/snap_1");
  ASSERT_OK(svc_.CreateThemeFromStarter("blog", "Blog", "", ""));
  const fs::path blog = root_ / "blog";
  EXPECT_EQ(Get(blog / "assets/style.css"), "body{background:url(/themes/blog/assets/a.png)}");
  EXPECT_EQ(Get(blog / "assets/logo.png"), Get(theme_ / "assets/logo.png"));  // bytes untouched
  EXPECT_FALSE(fs::exists(blog / ".snapshots"));
  const std::string manifest = Get(blog / "theme.toml");
  EXPECT_NE(manifest.find("version = \"1.0.0\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("name = \"Blog\""), std::string::npos) << manifest;
  // The source has b before a, so this order shows the manifest was written out anew and not
  // patched in place.
  EXPECT_LT(manifest.find("a = 2"), manifest.find("b = 1"));

  Put(blog / "mine.txt", "keep");
  EXPECT_EQ(svc_.CreateThemeFromStarter("blog", "", "", "").message(),
            "theme 'blog' already exists");
  // The refused second call must leave the existing theme untouched, not clear it first.
  EXPECT_EQ(Get(blog / "mine.txt"), "keep");
  EXPECT_TRUE(svc_.CreateThemeFromStarter("a.b", "", "", ""));

  testsupport::TempDir other;
  ThemeFSService empty(other.path().string());
  EXPECT_EQ(empty.CreateThemeFromStarter("x", "", "", "").message(),
            "default scaffolding theme not found on disk");
}

// The new theme's manifest reads as the format writes it: the four keys
// first, then the rest, tables with their keys sorted and their lines
// indented two blanks per level; it reads back as the same values.
TEST_F(ThemeFSTest, CloneStarterWritesTheManifestInTheFormatsOrder) {
  // The keys are deliberately out of order, with an escaped quote, a key with a blank, a date, a
  // nested table and an array of tables, so each kind of value passes through the writer.
  Put(theme_ / "theme.toml", R"(description = "Starter \"one\""
author = "Ann"
extra = 1
name = "Default"
version = "1.2.1"

[config]
title = "Café"
b = 1
a = [1, 2]
"odd key" = true
when = 2024-03-05T08:09:10Z
[config.colors]
main = "#fff"
[[config.nav_links]]
title = "Home"
url = "/"
[[config.nav_links]]
title = "Archive"
url = "/category/general"
)");
  ASSERT_OK(svc_.CreateThemeFromStarter("blog", "Blog", "", ""));
  const std::string manifest = Get(root_ / "blog/theme.toml");
  // The whole text is compared. name, version, author and description lead in that order although
  // description came first, and extra follows. Inside config the plain values are sorted, "title"
  // after "odd key", and the sub-tables come after them. The nav_links keep their given order,
  // Home before Archive, since the order of an array carries meaning.
  EXPECT_EQ(manifest, R"(name = "Blog"
version = "1.0.0"
author = "Ann"
description = "Starter \"one\""
extra = 1

[config]
  a = [ 1, 2 ]
  b = 1
  "odd key" = true
  title = "Café"
  when = 2024-03-05T08:09:10Z

  [config.colors]
    main = "#fff"

  [[config.nav_links]]
    title = "Home"
    url = "/"

  [[config.nav_links]]
    title = "Archive"
    url = "/category/general"
)");
  // Compares by value, whatever the layout: the source with just name and version replaced must
  // equal the manifest read back.
  toml::table want = toml::parse(Get(theme_ / "theme.toml"));
  want.insert_or_assign("name", "Blog");
  want.insert_or_assign("version", "1.0.0");
  EXPECT_EQ(toml::parse(manifest), want);
}

}  // namespace
}  // namespace nabix::theme
