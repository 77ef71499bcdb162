// Theme and plugin packages: the unpacking rules on zips written here
// (hostile names included), folder backups, the install steps with the
// theme and plugin managers, the installed plugins and the install's own
// refusals.
#include "internal/updater/packages.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/bus/events.h"
#include "internal/plugin/manager.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/page_cache.h"
#include "tests/internal/plugin/manager_site.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace nabix::updater {

// Holds the update lock from another thread, as a running update would.
class ServiceTestAccess {
 public:
  // The reference is to the service's own mutex, so a test that locks it stands in the way of an
  // install just as another update does. The class is outside the unnamed namespace, where a
  // friend declaration can name it.
  static std::mutex& UpdateLock(Service& service) { return service.update_mu_; }
  // The flag is held through a pointer, so the reference leads to the shared flag itself and
  // writing it changes what the service sees.
  static std::atomic<bool>& RestartPending(Service& service) { return *service.restart_pending_; }
};

namespace {

namespace fs = std::filesystem;
using plugin::testing::ManifestWith;
using testsupport::LogCapture;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;
using Tree = std::vector<std::string>;

// One entry of a zip written by a test, stored under `name` exactly.
struct ZipEntry {
  // The type comes first because File, Folder and Link below fill the struct by position.
  enum Type { kFile, kFolder, kLink } type = kFile;
  std::string name;
  std::string data;  // a file's bytes or a link's target
};
// The default content is one byte, for tests that care about the name alone. Tests of the size
// ceiling pass their data explicitly, as these bytes count.
ZipEntry File(std::string name, std::string data = "x") {
  return {ZipEntry::kFile, std::move(name), std::move(data)};
}
ZipEntry Folder(std::string name) { return {ZipEntry::kFolder, std::move(name), ""}; }
// The target travels in `data`; WriteZip hands it to the entry as a link target and writes no file
// content for it.
ZipEntry Link(std::string name, std::string target) {
  return {ZipEntry::kLink, std::move(name), std::move(target)};
}

// `utf8_names`: every name is marked as UTF-8, as most zip tools mark a
// name that is not ASCII.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries,
              bool utf8_names = false) {
  // The ASSERT macros need a function that returns void, and they leave just this function: after
  // a failed write the calling test still goes on to its own checks.
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  if (utf8_names) {
    // The character set is a format option and has to be set before the first header is written.
    ASSERT_EQ(archive_write_set_options(a, "hdrcharset=UTF-8"), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    if (utf8_names) {
      // This setter takes the bytes as UTF-8 whatever the locale. The plain setter below passes
      // the name on as it stands, which the hostile ASCII names need.
      archive_entry_set_pathname_utf8(entry, e.name.c_str());
    } else {
      archive_entry_set_pathname(entry, e.name.c_str());
    }
    switch (e.type) {
      case ZipEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size belongs to the header and has to be known before any data is written; a smaller
        // number would cut the content short and fail the check on the written length.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::kLink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        // The zip writer stores a link's target along with its header, so the data step below is
        // for files alone.
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (e.type == ZipEntry::kFile && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the central directory at the end of the zip. It is done apart from freeing so
  // that a failure there is caught before a test reads the file.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// What lies under `root`, in path order: "dir/", "file=bytes",
// "link->target"; links are not followed.
Tree TreeOf(const fs::path& root) {
  // A missing root gives an empty list, the same as an empty folder. Tests that must tell the two
  // apart check fs::exists as well.
  Tree out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  // The error_code forms don't throw: an error ends the walk with what has been gathered so far.
  // By default the iterator doesn't descend into linked folders.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // The link test has to come first, because is_directory follows links and would list a link to
    // a folder as a folder.
    if (it->is_symlink()) {
      out.push_back(rel + "->" + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + "=" + ReadText(it->path()));
    }
  }
  // Sorting is by byte, so capitals come before small letters and "views/" before
  // "views/index.html=i". Expected trees must be written in that order, for example "Pkg/" before
  // "pkg/".
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture for calling the unpacker directly, without a service. The target folder isn't created
// beforehand, so a refused package can be checked for having left no folder at all.
class Unpacking : public ::testing::Test {
 protected:
  std::string zip() const { return dir_.File("package.zip"); }
  std::string target() const { return dir_.File("target"); }
  Error Unpack(const std::vector<ZipEntry>& entries, std::string_view marker = "theme.toml",
               const std::function<bool(std::string_view)>& skip = nullptr,
               int64_t max_bytes = kMaxExtractedPackageBytes) {
    // The zip is written anew on each call but the target is left alone, so a test that loops over
    // cases clears the target itself unless it wants the old content.
    WriteZip(zip(), entries);
    return ExtractSafePackageZip(zip(), target(), marker, skip, max_bytes);
  }

  TempDir dir_;
};

// `skip` is asked about paths below the package root, and an entry for which it returns true is
// left out. `want` has to be in the order TreeOf sorts.
struct LayoutCase {
  std::string label;
  std::vector<ZipEntry> entries;
  std::function<bool(std::string_view)> skip;
  Tree want;
};

// The package root is found in steps. A marker at the root of the zip means no folder is dropped;
// otherwise the one top folder holding the marker is the root; without a marker, a single top
// folder is dropped and several are kept. So top/a.txt beside theme.toml keeps "top/", while
// pkg/readme.txt alone becomes readme.txt.
TEST_F(Unpacking, FindsThePackageRootAndFiltersEntries) {
  // The marker is theme.toml in all cases, the plugin ones too, where "p" is dropped because it is
  // the single top folder. In the database case p/sub holds nothing but a skipped file, and no
  // empty "sub/" may appear.
  const std::vector<LayoutCase> cases = {
      {"one top folder holding the marker is dropped",
       {Folder("Bars-Theme/"), File("Bars-Theme/theme.toml", "t"),
        File("Bars-Theme/views/index.html", "i")},
       nullptr,
       {"theme.toml=t", "views/", "views/index.html=i"}},
      {"the marker at the root changes no path",
       {File("theme.toml", "t"), File("assets/app.css", "c")},
       nullptr,
       {"assets/", "assets/app.css=c", "theme.toml=t"}},
      {"the marker at the root wins over one top folder",
       {File("top/a.txt", "a"), File("theme.toml", "t")},
       nullptr,
       {"theme.toml=t", "top/", "top/a.txt=a"}},
      {"two top folders are kept",
       {File("a/x.txt", "x"), File("b/y.txt", "y")},
       nullptr,
       {"a/", "a/x.txt=x", "b/", "b/y.txt=y"}},
      {"top folders differing in case are two",
       {File("pkg/a.txt", "a"), File("pkg/b.txt", "b"), File("Pkg/c.txt", "c")},
       nullptr,
       {"Pkg/", "Pkg/c.txt=c", "pkg/", "pkg/a.txt=a", "pkg/b.txt=b"}},
      {"a top folder listed twice is one, and a later entry wins",
       {Folder("pkg/"), File("pkg/a.txt", "first"), Folder("pkg/"), File("pkg/a.txt", "second")},
       nullptr,
       {"a.txt=second"}},
      {"one top folder without any marker is dropped",
       {File("pkg/readme.txt", "r"), File("pkg/sub/a.txt", "a")},
       nullptr,
       {"readme.txt=r", "sub/", "sub/a.txt=a"}},
      {"entries outside the top folder are skipped",
       {File("pkg/theme.toml", "t"), File("stray.txt", "s")},
       nullptr,
       {"theme.toml=t"}},
      {"backslashes are folder separators",
       {File("pkg\\theme.toml", "t"), File("pkg\\assets\\a.css", "c")},
       nullptr,
       {"assets/", "assets/a.css=c", "theme.toml=t"}},
      {"a leading slash lands inside, two as well",
       {File("/x", "1"), File("//etc/y", "2")},
       nullptr,
       {"etc/", "etc/y=2", "x=1"}},
      {"theme snapshots are skipped in exact case only",
       {File("theme.toml", "t"), Folder(".snapshots/"), File(".snapshots/s1/meta.json", "m"),
        File(".Snapshots/x.txt", "x"), File("views/.snapshots", "v")},
       IsThemeSnapshotPath,
       {".Snapshots/", ".Snapshots/x.txt=x", "theme.toml=t", "views/", "views/.snapshots=v"}},
      {"plugin database files are skipped in any case",
       {File("p/plugin.json", "{}"), File("p/data.DB", "d"), File("p/p.db-wal", "w"),
        File("p/sub/p.Db-Shm", "s"), File("p/notes.dbx", "n")},
       IsPluginDatabasePath,
       {"notes.dbx=n", "plugin.json={}"}},
      // A journal beside the database would be rolled into it on its next open.
      {"the rollback journal of a plugin database is skipped",
       {File("p/plugin.json", "{}"), File("p/p.db-journal", "j"), File("p/p.DB-Journal", "j")},
       IsPluginDatabasePath,
       {"plugin.json={}"}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Unpacking keeps files the package lacks, so without this the results of one case would show
    // up in the next.
    fs::remove_all(target());
    ASSERT_OK(Unpack(c.entries, "theme.toml", c.skip));
    EXPECT_EQ(TreeOf(target()), c.want);
  }
}

TEST_F(Unpacking, ReadsNamesMarkedAsUTF8InTheCLocale) {
  // The last argument marks the names as UTF-8 in the zip. The top folder that has to be
  // recognised and dropped is itself not ASCII.
  WriteZip(zip(), {File("主题/theme.toml", "t"), File("主题/fonts/字体.txt", "f")}, true);
  ASSERT_OK(ExtractSafePackageZip(zip(), target(), "theme.toml", nullptr));
  EXPECT_EQ(TreeOf(target()), (Tree{"fonts/", "fonts/字体.txt=f", "theme.toml=t"}));
  // uselocale with a zero argument just asks for this thread's locale. A locale switched on to
  // read the names has to be switched back, or later code on this thread would run under it.
  EXPECT_EQ(::uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
}

// The target is named relative to the working folder, which stays as it is:
// it belongs to the whole process.
TEST_F(Unpacking, ARelativeTargetIsBelowTheWorkingFolder) {
  // The path may climb out of the working folder with ".." steps. That is allowed in the target,
  // which the caller chooses, though not in the name of an entry.
  const fs::path relative = fs::relative(dir_.path(), fs::current_path()) / "themes/t";
  ASSERT_TRUE(relative.is_relative()) << relative;
  WriteZip(zip(), {File("theme.toml", "t"), File("/x", "x")});
  ASSERT_OK(ExtractSafePackageZip(zip(), relative.string(), "theme.toml", nullptr));
  EXPECT_EQ(TreeOf(dir_.path() / "themes/t"), (Tree{"theme.toml=t", "x=x"}));
}

// An install merges into the folder rather than replacing it: theme.toml goes from v1 to v2, and
// old.txt, which the package doesn't have, stays.
TEST_F(Unpacking, WritesOverTheFolderAndKeepsWhatThePackageLacks) {
  WriteText(fs::path(target()) / "old.txt", "old");
  WriteText(fs::path(target()) / "theme.toml", "v1");
  ASSERT_OK(Unpack({File("theme.toml", "v2")}));
  EXPECT_EQ(TreeOf(target()), (Tree{"old.txt=old", "theme.toml=v2"}));
}

// The message is compared in full, including the entry's name as the reader gives it.
struct RefusalCase {
  std::string label;
  std::vector<ZipEntry> entries;
  std::string message;
};

// Two dots anywhere in a name are enough for a refusal, so even the harmless a..b.txt fails. A
// link is refused wherever it lies: "elsewhere" is outside the package root, where a plain file
// would just be skipped.
TEST_F(Unpacking, RefusesHostileEntriesAndNothingLeavesTheFolder) {
  const std::vector<RefusalCase> cases = {
      {"a parent step",
       {File("ok.txt"), File("../evil.txt")},
       "unsafe zip entry path: ../evil.txt"},
      // libarchive's reader already gives the stored backslashes as slashes.
      {"a parent step in backslashes",
       {File("..\\evil.txt")},
       "unsafe zip entry path: ../evil.txt"},
      {"two dots inside a file name", {File("a..b.txt")}, "unsafe zip entry path: a..b.txt"},
      {"a parent step below the top folder",
       {File("pkg/theme.toml"), File("pkg/../../evil.txt")},
       "unsafe zip entry path: pkg/../../evil.txt"},
      {"a symbolic link",
       {File("theme.toml"), Link("link", "/etc/passwd")},
       "zip package contains disallowed symlink"},
      {"a symbolic link outside the package root",
       {File("pkg/theme.toml"), Link("elsewhere", "../..")},
       "zip package contains disallowed symlink"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(target());
    Error err = Unpack(c.entries);
    EXPECT_EQ(err.message(), c.message);
    // The target is dir_/target, so "../evil.txt" would land exactly here if the step upwards were
    // followed.
    EXPECT_FALSE(fs::exists(dir_.File("evil.txt")));
    // symlink_status looks at the link itself. A plain exists would follow it and overlook a link
    // whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target()) / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target()) / "elsewhere")));
  }
}

// The entry names are harmless here; the danger is in links that were in the folder before. Each
// path is refused when a link is met on the way to the file or in the place of the file itself.
TEST_F(Unpacking, NeverWritesThroughALinkAlreadyInTheFolder) {
  const fs::path outside = dir_.path() / "outside";
  WriteText(outside / "index.html", "outside");
  fs::create_directories(target());
  // One link stands for a folder and one for a file, so both a parent folder and the last part of
  // a path are tried.
  fs::create_directory_symlink(outside, fs::path(target()) / "assets");
  fs::create_symlink(outside / "index.html", fs::path(target()) / "index.html");

  // The second path would also have to create "sub" on the far side of the link. The last one is
  // refused for its dots, before the link matters, hence the other message.
  for (const std::string entry :
       {"assets/evil.txt", "assets/sub/evil.txt", "index.html", "pkg/../assets/x"}) {
    SCOPED_TRACE(entry);
    // The target isn't cleared between rounds, because the links in it are what is tested.
    Error err = Unpack({File("theme.toml"), File(entry, "evil")});
    if (entry.find("..") != std::string::npos) {
      EXPECT_EQ(err.message(), "unsafe zip entry path: " + entry);
    } else {
      EXPECT_EQ(err.message(), "zip slip detected: " + entry);
    }
  }
  // The full tree would show a changed index.html as well as any new file or folder.
  EXPECT_EQ(TreeOf(outside), (Tree{"index.html=outside"}));
}

TEST_F(Unpacking, RefusesMoreThanTenThousandEntriesBeforeWritingAny) {
  std::vector<ZipEntry> entries;
  // This makes exactly kMaxPackageEntries entries, the largest number that is still accepted.
  for (int i = 0; i < kMaxPackageEntries; ++i) entries.push_back(File("f" + std::to_string(i)));
  // Skipping everything spares the accepted case from writing ten thousand files.
  const auto skip_all = [](std::string_view) { return true; };
  ASSERT_OK(Unpack(entries, "theme.toml", skip_all));

  fs::remove_all(target());
  // The count is now one over the limit. Nothing is skipped this time, so a missing target folder
  // shows that the entries were counted before the first was written.
  entries.push_back(File("theme.toml"));
  EXPECT_EQ(Unpack(entries).message(), "zip package contains too many entries");
  EXPECT_FALSE(fs::exists(target()));
}

// The ceiling holds for the sum over all files, not for one file, and reaching it exactly is
// allowed. With a limit of 10, sizes 4 + 6 pass, 4 + 7 fail, 11 in one file fails, and 10 + 0
// pass.
TEST_F(Unpacking, HoldsTheCeilingOnAllFileData) {
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"exactly the ceiling, in two files", {File("a", "1234"), File("b", "567890")}, true},
      {"one byte more, in the second file", {File("a", "1234"), File("b", "5678901")}, false},
      {"one byte more, in one file", {File("a", "12345678901")}, false},
      {"the ceiling, then an empty file", {File("a", "1234567890"), File("b", "")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(target());
    Error err = Unpack(c.entries, "theme.toml", nullptr, 10);
    if (c.fits) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.message(), "extracted package exceeds maximum allowed size");
    }
  }
}

// A file of another format and a missing file give the same start of the message. The rest is left
// open here, and in neither case is the target folder created.
TEST_F(Unpacking, RefusesWhatIsNotAZip) {
  WriteText(zip(), "not a zip at all");
  for (const std::string& path : {zip(), dir_.File("missing.zip")}) {
    SCOPED_TRACE(path);
    const Error err = ExtractSafePackageZip(path, target(), "theme.toml", nullptr);
    EXPECT_TRUE(err.message().starts_with("invalid zip package: ")) << err.message();
  }
  EXPECT_FALSE(fs::exists(target()));
}

TEST(FolderBackup, CopiesFilesWithTheirModesAndLinksAsLinks) {
  TempDir dir;
  const fs::path source = dir.path() / "themes/t";
  const fs::path outside = dir.path() / "outside";
  WriteText(outside / "secret.txt", "secret");
  WriteText(source / "theme.toml", "t");
  WriteText(source / "views/index.html", "i");
  WriteText(source / "private.txt", "p");
  // Read and write for the owner alone differs from the usual mode of a new file, so a copy that
  // dropped the modes would be noticed below.
  fs::permissions(source / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
  // Three kinds of link are covered: an absolute one to a folder outside, a relative one inside
  // the theme and one whose target doesn't exist. A copy that followed them would pull in
  // secret.txt or fail on the last.
  fs::create_directory_symlink(outside, source / "linked");
  fs::create_symlink("views/index.html", source / "relative");
  fs::create_symlink("gone", source / "dangling");

  // None of the folders above the backup exist yet, so the backup has to create them.
  const fs::path backup = dir.path() / "data/backups/themes/t_1";
  ASSERT_OK(BackupDirIfExists(source.string(), backup.string()));
  // "linked" appears with its target and no content below it, and "relative" keeps its text
  // unchanged instead of becoming an absolute path.
  EXPECT_EQ(TreeOf(backup),
            (Tree{"dangling->gone", "linked->" + outside.string(), "private.txt=p",
                  "relative->views/index.html", "theme.toml=t", "views/", "views/index.html=i"}));
  EXPECT_EQ(fs::status(backup / "private.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(TreeOf(outside), (Tree{"secret.txt=secret"}));
}

// A first install has no folder to save, so a missing source counts as success and creates
// nothing. A source that exists but is a plain file is an error.
TEST(FolderBackup, AMissingFolderIsNoBackup) {
  TempDir dir;
  ASSERT_OK(BackupDirIfExists(dir.File("missing"), dir.File("backup")));
  EXPECT_FALSE(fs::exists(dir.File("backup")));
  WriteText(dir.File("file"), "f");
  EXPECT_FALSE(BackupDirIfExists(dir.File("file"), dir.File("backup")).ok());
}

// The backup folders made so far under <backups>/<kind>.
std::vector<fs::path> Backups(const fs::path& backups, const std::string& kind) {
  // A folder that doesn't exist gives an empty list, not an exception, so tests can use this to
  // show that no backup was made. For a single id the names sort by their time stamp, oldest
  // first.
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(backups / kind, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// "<id>_" + eight digits + "_" + six digits.
bool IsBackupName(const std::string& name, const std::string& id) {
  // The 16 characters are "_", eight digits, "_" and six digits, so a name for the id "p" has 17.
  // The exact length also rules out any suffix after the stamp.
  if (name.size() != id.size() + 16 || !name.starts_with(id + "_")) return false;
  const std::string stamp = name.substr(id.size() + 1);
  for (size_t i = 0; i < stamp.size(); ++i) {
    // Index 8 of the stamp is the separator and the others must be digits. The cast is needed
    // because isdigit is undefined for negative char values.
    if (i == 8 ? stamp[i] != '_' : !std::isdigit(static_cast<unsigned char>(stamp[i])))
      return false;
  }
  return true;
}

// The service here has its folders and no theme manager, so the tests check what an install does
// on disk. The one test that needs a manager attaches it itself.
class ThemeInstall : public ::testing::Test {
 protected:
  ThemeInstall() {
    service_.themes_dir = (dir_.path() / "themes").string();
    service_.package_backups_dir = (dir_.path() / "data/backups").string();
  }
  fs::path theme(const std::string& id) const { return dir_.path() / "themes" / id; }
  Error Install(const std::string& id, const std::vector<ZipEntry>& entries) {
    const std::string zip = dir_.File("theme.zip");
    // One zip path serves all installs of a test; each call overwrites the last package.
    WriteZip(zip, entries);
    return service_.ApplyThemeZip(id, zip);
  }

  TempDir dir_;
  Service service_;
};

// The second package has no views/index.html, so the old one stays, and its own .snapshots folder
// is dropped while the s1 snapshot on disk survives. The backup holds the state before the second
// install, snapshots included.
TEST_F(ThemeInstall, ASecondInstallKeepsABackupAndTheSnapshots) {
  ASSERT_OK(Install("Bars-Theme", {File("Bars-Theme/theme.toml", "v1"),
                                   File("Bars-Theme/views/index.html", "old")}));
  // The theme's folder didn't exist before the first install, so there was nothing to back up.
  EXPECT_TRUE(Backups(dir_.path() / "data/backups", "themes").empty());
  WriteText(theme("Bars-Theme") / ".snapshots/s1/meta.json", "snap");

  ASSERT_OK(Install("Bars-Theme", {File("Bars-Theme/theme.toml", "v2"),
                                   File("Bars-Theme/.snapshots/s9/meta.json", "theirs")}));
  EXPECT_EQ(TreeOf(theme("Bars-Theme")),
            (Tree{".snapshots/", ".snapshots/s1/", ".snapshots/s1/meta.json=snap", "theme.toml=v2",
                  "views/", "views/index.html=old"}));
  const auto backups = Backups(dir_.path() / "data/backups", "themes");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(IsBackupName(backups[0].filename().string(), "Bars-Theme")) << backups[0];
  EXPECT_EQ(ReadText(backups[0] / "theme.toml"), "v1");
  EXPECT_EQ(ReadText(backups[0] / ".snapshots/s1/meta.json"), "snap");

  // A third install in the same second keeps the second's backup apart.
  ASSERT_OK(Install("Bars-Theme", {File("theme.toml", "v3")}));
  // The later backup needs a different name even when the stamp is the same, and that name still
  // has to sort after the first: v1 is what the second install replaced, v2 what the third did.
  const auto later = Backups(dir_.path() / "data/backups", "themes");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(ReadText(later[0] / "theme.toml"), "v1");
  EXPECT_EQ(ReadText(later.back() / "theme.toml"), "v2");
}

// By the time "alias" is refused, two files have been overwritten and two added. Undoing has to
// bring back the old contents, remove views/new.html and the assets folder, and keep the link and
// the snapshots as they were.
TEST_F(ThemeInstall, AFailedUnpackingIsUndone) {
  WriteText(theme("t") / "theme.toml", "v1");
  WriteText(theme("t") / "views/index.html", "old");
  WriteText(theme("t") / ".snapshots/s1/meta.json", "snap");
  fs::create_symlink("views/index.html", theme("t") / "alias");
  const Tree before = TreeOf(theme("t"));

  // The link already in the folder is met only while writing, after files
  // that overwrite and add.
  Error err = Install("t", {File("theme.toml", "v2"), File("views/index.html", "new"),
                            File("views/new.html", "half"), File("assets/a.css", "c"),
                            File("alias", "through the link")});
  EXPECT_EQ(err.message(), "zip slip detected: alias");
  EXPECT_EQ(TreeOf(theme("t")), before);
  // The backup was made before the first write and stays after the failure, unlike with a package
  // refused by the check beforehand.
  EXPECT_EQ(Backups(dir_.path() / "data/backups", "themes").size(), 1u);
}

// The bad name is the last entry, so a single pass that checked while writing would already have
// changed two files. No backup and an unchanged tree show that all names are checked first.
TEST_F(ThemeInstall, AnUnsafePackageIsRefusedBeforeAnythingChanges) {
  WriteText(theme("t") / "theme.toml", "v1");
  WriteText(theme("t") / "views/index.html", "old");
  const Tree before = TreeOf(theme("t"));
  Error err = Install("t", {File("theme.toml", "v2"), File("views/index.html", "new"),
                            File("views/new.html", "half"), File("a..b.txt")});
  EXPECT_EQ(err.message(), "unsafe zip entry path: a..b.txt");
  EXPECT_EQ(TreeOf(theme("t")), before);
  EXPECT_TRUE(Backups(dir_.path() / "data/backups", "themes").empty());
}

// With no earlier state to go back to, the theme's folder must not exist afterwards.
TEST_F(ThemeInstall, AFailedFirstInstallLeavesNoFolder) {
  Error err = Install("fresh", {File("theme.toml", "v1"), File("../evil.txt")});
  EXPECT_EQ(err.message(), "unsafe zip entry path: ../evil.txt");
  EXPECT_FALSE(fs::exists(theme("fresh")));
  EXPECT_TRUE(Backups(dir_.path() / "data/backups", "themes").empty());
}

TEST_F(ThemeInstall, HoldsTheServiceCeiling) {
  WriteText(theme("t") / "theme.toml", "v1");
  // The two files hold 2 + 3 = 5 bytes: one too many for a ceiling of 4, and exactly enough for
  // the 5 set below. The limit comes from the service's field, not from the built-in constant.
  service_.max_extracted_package_bytes = 4;
  EXPECT_EQ(Install("t", {File("theme.toml", "12"), File("big.txt", "345")}).message(),
            "extracted package exceeds maximum allowed size");
  EXPECT_EQ(TreeOf(theme("t")), (Tree{"theme.toml=v1"}));
  service_.max_extracted_package_bytes = 5;
  ASSERT_OK(Install("t", {File("theme.toml", "12"), File("big.txt", "345")}));
}

// The id becomes a folder name, so an empty one, one with a slash or dot, and one of 65 characters
// are refused.
TEST_F(ThemeInstall, RefusesAnIdThatIsNoFolderName) {
  for (const std::string& id :
       std::vector<std::string>{"", "../t", "a/b", "a.b", std::string(65, 'a')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Install(id, {File("theme.toml")}).message(), "invalid product id");
  }
  // The themes folder itself is missing, so the id was refused before any folder was created.
  EXPECT_FALSE(fs::exists(dir_.path() / "themes"));
}

TEST_F(ThemeInstall, ReactivatesOnlyTheActiveThemeAndFlushesTheCacheEachTime) {
  WriteText(theme("shown") / "theme.toml", "[config]\n");
  WriteText(theme("shown") / "views/index.html", "old");
  WriteText(theme("other") / "views/index.html", "other");
  auto manager = theme::NewManager(service_.themes_dir, "shown", nullptr, nullptr, nullptr);
  ASSERT_OK(manager);
  middlewares::PageCache cache;
  bus::SiteChanged site_changed;
  // The cache is linked to the service just through this event, so a flush in the log shows that
  // the install raised it.
  cache.Subscribe(site_changed);
  service_.theme_mgr = manager->get();
  service_.site_changed = &site_changed;
  testsupport::LogCapture logs;
  const std::string flushed = "[PageCache] Cleared all in-memory page caches.";

  // The serial tells one load of the theme from the next. It stays the same when "other" is
  // installed and changes when "shown" is, because just the active theme has to be loaded again.
  const uint64_t first = (*manager)->GetActiveTheme()->serial;
  ASSERT_OK(Install("other", {File("theme.toml", ""), File("views/index.html", "other v2")}));
  EXPECT_EQ((*manager)->GetActiveTheme()->serial, first);
  EXPECT_EQ(logs.Count(flushed), 1);

  ASSERT_OK(Install("shown", {File("theme.toml", ""), File("views/index.html", "new")}));
  const auto active = (*manager)->GetActiveTheme();
  EXPECT_NE(active->serial, first);
  EXPECT_EQ(active->name, "shown");
  // The count runs on from the first install, so 2 means one flush for each of the two.
  EXPECT_EQ(logs.Count(flushed), 2);
}

// Fixture that installs plugins into the folder a ManagerSite uses. The service gets no plugin
// manager here: a test first sets up its plugins and loads them, then assigns plugin_mgr.
class PluginInstall : public ::testing::Test {
 protected:
  PluginInstall() {
    service_.plugins_dir = site_.root().root();
    service_.package_backups_dir = (site_.root().base() / "data/backups").string();
  }
  fs::path folder(const std::string& id) const { return fs::path(service_.plugins_dir) / id; }
  Error Install(const std::string& id, const std::vector<ZipEntry>& entries) {
    const std::string zip = (site_.root().base() / "plugin.zip").string();
    WriteZip(zip, entries);
    return service_.ApplyPluginZip(id, zip);
  }
  // The version comes from the manager's manifests, not from the disk, so a new number proves that
  // the plugin was reloaded. Plugins that are switched off are found too.
  std::string VersionOf(const std::string& id) {
    for (const plugin::Manifest& m : site_.manager().GetLoadedPlugins()) {
      if (m.id == id) return m.version;
    }
    return "<not found>";
  }
  // plugin.json has to stay the first entry: several tests replace entries[0] to change the
  // dependencies. data.DB is in the package so that a test can show it isn't unpacked over the
  // site's own data.
  std::vector<ZipEntry> Package(const std::string& id, const std::string& version) {
    return {File(id + "/plugin.json", R"({"id":")" + id + R"(","name":"Plugin )" + id +
                                          R"(","version":")" + version + R"("})"),
            File(id + "/backend.js", ""), File(id + "/data.DB", "theirs")};
  }

  plugin::testing::ManagerSite site_;
  Service service_;
};

// The plugin runs on while its files change, and the reload brings in the
// new version: nothing is switched off, its dependents neither.
TEST_F(PluginInstall, AnActivePluginIsUpdatedWhileItRuns) {
  site_.Plugin("p");
  site_.Plugin("q", {"p"});
  // This database belongs to the installed plugin and has to outlive the update, while the data.DB
  // in the package must not arrive.
  WriteText(folder("p") / "cache.db", "mine");
  ASSERT_OK(site_.manager().LoadAll());
  service_.plugin_mgr = &site_.manager();
  LogCapture logs;

  ASSERT_OK(Install("p", Package("p", "2.0")));
  EXPECT_EQ(site_.Loaded(), (Tree{"p", "q"}));
  // The text is the manager's log line for a plugin successfully switched off. Its absence shows
  // that neither p nor q was stopped for a moment, which the lists of loaded plugins alone
  // couldn't tell.
  EXPECT_EQ(logs.Count("已成功停用"), 0);
  EXPECT_EQ(site_.SavedStates(), R"({"p":true,"q":true})");
  EXPECT_EQ(VersionOf("p"), "2.0");
  EXPECT_EQ(ReadText(folder("p") / "cache.db"), "mine");
  EXPECT_FALSE(fs::exists(folder("p") / "data.DB"));
  const auto backups = Backups(service_.package_backups_dir, "plugins");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(IsBackupName(backups[0].filename().string(), "p")) << backups[0];
}

// A plugin whose dependencies change is switched off around the install,
// its dependents with it; with its new dependency there it comes back, and
// its dependents stay off.
TEST_F(PluginInstall, AnActivePluginWhoseDependenciesChangeIsSwitchedOffAroundTheInstall) {
  site_.Plugin("p");
  site_.Plugin("q", {"p"});
  site_.Plugin("other");
  ASSERT_OK(site_.manager().LoadAll());
  service_.plugin_mgr = &site_.manager();

  std::vector<ZipEntry> entries = Package("p", "2.0");
  // The new manifest asks for "other", which the installed p doesn't. That difference is what
  // makes this install take the route of switching p off first.
  entries[0] = File("p/plugin.json", ManifestWith("p", {"other"}));
  ASSERT_OK(Install("p", entries));
  // q was switched off along with p because it depends on it, and the install doesn't bring it
  // back by itself.
  EXPECT_EQ(site_.Loaded(), (Tree{"other", "p"}));
  EXPECT_EQ(site_.Enabled(), (Tree{"other", "p"}));
}

// The new version's files are in place but it needs a plugin that is not
// there: the answer says so, and the plugin stays off with why in the list.
// Left on, it would keep every later load from resolving; off, the other
// plugins keep loading.
TEST_F(PluginInstall, AnUpdateThatCannotBeEnabledAgainAnswersWhyAndStaysOff) {
  site_.Plugin("p");
  site_.Plugin("q", {"p"});
  site_.Plugin("other");
  ASSERT_OK(site_.manager().LoadAll());
  service_.plugin_mgr = &site_.manager();

  std::vector<ZipEntry> entries = Package("p", "2.0");
  // "other" is there and "missing" isn't, so the files can be installed but p can't be enabled.
  entries[0] = File("p/plugin.json", ManifestWith("p", {"other", "missing"}));
  const Error err = Install("p", entries);
  // The manager's text says that plugin 'p' can't be enabled because the required plugin 'missing'
  // isn't there. The same text has to appear in the returned error and in the list of load errors.
  const std::string cause = "无法启用插件 'p'：缺失必要的前置依赖插件 'missing'";
  EXPECT_EQ(err.message(), "plugin installed but could not be enabled again: " + cause);
  EXPECT_EQ(err.kind(), errors::Kind::kConflict);
  // An error here doesn't mean the install was undone: the new manifest stays in place.
  EXPECT_EQ(ReadText(folder("p") / "plugin.json"), ManifestWith("p", {"other", "missing"}));
  EXPECT_EQ(site_.manager().LoadErrors(), (std::map<std::string, std::string>{{"p", cause}}));
  EXPECT_EQ(site_.Loaded(), (Tree{"other"}));
  EXPECT_EQ(site_.Enabled(), (Tree{"other"}));
  // Both p and q are saved as off, which is what lets the Reload below succeed with "other" alone.
  EXPECT_EQ(site_.SavedStates(), R"({"other":true,"p":false,"q":false})");

  ASSERT_OK(site_.manager().Reload());
  EXPECT_EQ(site_.Loaded(), (Tree{"other"}));
}

// An update replaces the files and the manifest the manager knows, but must not turn on a plugin
// that was switched off.
TEST_F(PluginInstall, AnInactivePluginStaysInactive) {
  site_.Plugin("r");
  ASSERT_OK(site_.manager().LoadAll());
  ASSERT_OK(site_.manager().DisablePlugin("r"));
  service_.plugin_mgr = &site_.manager();

  ASSERT_OK(Install("r", Package("r", "3.0")));
  EXPECT_FALSE(site_.manager().IsPluginActive("r"));
  EXPECT_EQ(VersionOf("r"), "3.0");
}

// Every refusal comes before anything changes: no file, no backup, and the
// running plugin and its dependents stay loaded in the same sandboxes.
TEST_F(PluginInstall, ARefusedPackageChangesNothing) {
  site_.Plugin("p");
  site_.Plugin("q", {"p"});
  site_.Plugin("victim");
  // The folder is called "legacy" but declares the id "seo". The last case of the table tries to
  // install a second plugin with that id.
  site_.root().Write("legacy", ManifestWith("seo"), "");
  WriteText(folder("p") / "cache.db", "mine");
  ASSERT_OK(site_.manager().LoadAll());
  service_.plugin_mgr = &site_.manager();
  // A low ceiling lets a file of 1001 bytes exceed it; the other packages in the table stay well
  // below.
  service_.max_extracted_package_bytes = 1000;
  const Tree before = TreeOf(service_.plugins_dir);
  const std::string states = site_.SavedStates().value_or("");
  // Comparing sandboxes shows more than the list of loaded plugins: a plugin that was stopped and
  // started again would be in the list, but with another sandbox.
  const auto p = site_.manager().GetSandbox("p");
  const auto victim = site_.manager().GetSandbox("victim");

  auto with = [&](std::vector<ZipEntry> entries, std::vector<ZipEntry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  auto manifest = [](const std::string& name, const std::string& id) {
    return File(name, ManifestWith(id));
  };
  // `invalid` is set where the error has to be of kind invalid. The kind of the other errors isn't
  // checked.
  struct Case {
    std::string label, id;
    std::vector<ZipEntry> entries;
    std::string message;
    bool invalid;  // of kind invalid
  };
  // The id is checked on the manifest that would end up on disk. With two manifests the later
  // entry wins, and "//plugin.json" lands on plugin.json, so in both cases the id "victim" is the
  // one that counts and is refused.
  const std::vector<Case> cases = {
      {"a link", "p", with(Package("p", "2.0"), {Link("p/escape", "/")}),
       "zip package contains disallowed symlink", false},
      {"a parent step", "p", with(Package("p", "2.0"), {File("p/a..b.js")}),
       "unsafe zip entry path: p/a..b.js", false},
      {"more than the ceiling", "p",
       with(Package("p", "2.0"), {File("p/big.js", std::string(1001, 'x'))}),
       "extracted package exceeds maximum allowed size", false},
      {"no plugin.json", "p", {File("p/backend.js")}, "plugin package has no plugin.json", true},
      {"plugin.json outside the package root",
       "p",
       {File("a/plugin.json", ManifestWith("p")), File("b/backend.js")},
       "plugin package has no plugin.json",
       true},
      {"another plugin's id",
       "zzz",
       {manifest("plugin.json", "victim")},
       R"(plugin package "zzz" declares the id "victim" in plugin.json; it must be "zzz")",
       true},
      {"another plugin's id in the last of two manifests",
       "p",
       {manifest("p/plugin.json", "p"), manifest("p/plugin.json", "victim")},
       R"(plugin package "p" declares the id "victim" in plugin.json; it must be "p")",
       true},
      {"another plugin's id in a manifest named with a leading slash",
       "p",
       {manifest("plugin.json", "p"), manifest("//plugin.json", "victim")},
       R"(plugin package "p" declares the id "victim" in plugin.json; it must be "p")",
       true},
      {"no id",
       "p",
       {File("plugin.json", R"({"name":"P"})")},
       R"(plugin package "p" declares the id "" in plugin.json; it must be "p")",
       true},
      {"a manifest that does not parse",
       "p",
       {File("plugin.json", R"({"id":"p","cron":"x"})")},
       "invalid plugin package: parsing plugin.json failed: json: cannot unmarshal string into "
       "Go struct field Manifest.cron of type []plugin.CronJobConfig",
       true},
      {"an id another folder declares",
       "seo",
       {manifest("plugin.json", "seo")},
       R"(plugin id "seo" is already declared by the plugin folder "legacy")",
       true},
  };
  // The capture starts after LoadAll, so the manager's messages from loading don't count. No
  // plugin message at all may follow from the refused installs.
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Error err = Install(c.id, c.entries);
    EXPECT_EQ(err.message(), c.message);
    if (c.invalid) {
      EXPECT_EQ(err.kind(), errors::Kind::kInvalid);
    }
    EXPECT_EQ(TreeOf(service_.plugins_dir), before);
    // The folder doesn't exist before the loop and a refusal must not create it, so a backup made
    // by any case would fail the check.
    EXPECT_FALSE(fs::exists(service_.package_backups_dir));
    EXPECT_EQ(site_.manager().GetSandbox("p"), p);
    EXPECT_EQ(site_.manager().GetSandbox("victim"), victim);
    // "seo" is in the list because the folder "legacy" declares that id.
    EXPECT_EQ(site_.Loaded(), (Tree{"p", "q", "seo", "victim"}));
  }
  EXPECT_EQ(logs.Count("[Plugin] "), 0);
  EXPECT_EQ(site_.SavedStates(), states);

  const std::string not_a_zip = (site_.root().base() / "not-a.zip").string();
  WriteText(not_a_zip, "not a zip");
  EXPECT_TRUE(
      service_.ApplyPluginZip("p", not_a_zip).message().starts_with("invalid zip package: "));
  EXPECT_EQ(site_.manager().GetSandbox("p"), p);

  // The manifest is held in memory while the package is read: 1 MiB at most.
  service_.max_extracted_package_bytes = kMaxExtractedPackageBytes;
  // The manifest is 1048577 bytes, one more than allowed. The service's ceiling was raised before
  // this, as otherwise 1000 bytes would have been the limit that refused it.
  EXPECT_EQ(Install("p", {File("plugin.json", std::string(1024 * 1024 + 1, ' '))}).message(),
            "plugin.json exceeds 1048576 bytes");
  EXPECT_EQ(site_.manager().GetSandbox("p"), p);
  EXPECT_EQ(TreeOf(service_.plugins_dir), before);
}

// plugins/<id> may hold another plugin (its folder named otherwise, or a
// link to its folder): a package of <id> would replace it and orphan its
// database. A folder without a plugin the manager can read is the
// product's own broken install and is replaced.
TEST_F(PluginInstall, APackageNeverReplacesTheFolderOfAnotherPlugin) {
  // The plugin "held" has its code in plugins/holder and its database in plugins/held, as a
  // plugin's data goes by its id. A package called "holder" would therefore hit the code of
  // another plugin.
  site_.root().Write("holder", ManifestWith("held"), "");
  WriteText(folder("held") / "held.db", "held's data");
  site_.root().Write("parked", ManifestWith("resting"), "");
  site_.Plugin("real");
  // The path plugins/alias leads to the files of "real", so writing there would change that
  // plugin.
  fs::create_directory_symlink(folder("real"), folder("alias"));
  site_.root().Write("no-json", "", "");
  // The folder stays with its other content but has no manifest, so it can't belong to another
  // plugin.
  fs::remove(folder("no-json") / "plugin.json");
  site_.root().Write("not-json", "{", "");
  site_.root().Write("no-id", R"({"name":"Nameless"})", "");
  site_.root().Write("bad-id", ManifestWith("a b"), "");
  ASSERT_OK(site_.manager().LoadAll());
  // A plugin that is switched off still owns its folder, which the case "parked" checks.
  ASSERT_OK(site_.manager().DisablePlugin("resting"));
  service_.plugin_mgr = &site_.manager();

  struct Case {
    std::string label, id;
    std::string message;  // "" when the folder is replaced
  };
  const std::vector<Case> cases = {
      {"a folder holding a loaded plugin", "holder",
       R"(plugin folder "holder" already holds the plugin "held")"},
      {"a folder holding a disabled plugin", "parked",
       R"(plugin folder "parked" already holds the plugin "resting")"},
      {"a link to another plugin's folder", "alias",
       R"(plugin folder "alias" already holds the plugin "real")"},
      {"no plugin.json", "no-json", ""},
      {"a plugin.json that does not parse", "not-json", ""},
      {"a plugin.json without an id", "no-id", ""},
      {"a plugin.json whose id no plugin may have", "bad-id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // These values are taken afresh in each round, because the cases that succeed change the
    // folder and add a backup.
    const Tree before = TreeOf(service_.plugins_dir);
    const size_t backups = Backups(service_.package_backups_dir, "plugins").size();
    const auto held = site_.manager().GetSandbox("held");
    const auto real = site_.manager().GetSandbox("real");
    // Without this check two empty results would compare as equal below and prove nothing.
    ASSERT_TRUE(held && real);
    const Error err = Install(c.id, Package(c.id, "2.0"));
    if (c.message.empty()) {
      ASSERT_OK(err);
      // The replaced folder has to be usable at once: the manager knows the new version and the
      // plugin has a sandbox.
      EXPECT_EQ(VersionOf(c.id), "2.0");
      EXPECT_TRUE(site_.manager().GetSandbox(c.id));
      continue;
    }
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.kind(), errors::Kind::kInvalid);
    EXPECT_EQ(TreeOf(service_.plugins_dir), before);
    EXPECT_EQ(Backups(service_.package_backups_dir, "plugins").size(), backups);
    EXPECT_EQ(site_.manager().GetSandbox("held"), held);
    EXPECT_EQ(site_.manager().GetSandbox("real"), real);
    EXPECT_FALSE(site_.manager().IsPluginActive("resting"));
  }
  EXPECT_EQ(ReadText(folder("held") / "held.db"), "held's data");
  EXPECT_EQ(ReadText(folder("holder") / "plugin.json"), ManifestWith("held"));
  EXPECT_EQ(VersionOf("held"), "1.0");
  EXPECT_EQ(VersionOf("resting"), "1.0");
  // The four broken folders now hold working plugins under their own names. "resting" is missing
  // because it was switched off before the loop.
  EXPECT_EQ(site_.Loaded(), (Tree{"bad-id", "held", "no-id", "no-json", "not-json", "real"}));
  EXPECT_TRUE(site_.manager().LoadErrors().empty());
}

// A failure met only while writing is undone, and leaves running what ran,
// whether the plugin ran on during the install or was switched off for it.
TEST_F(PluginInstall, AFailedUnpackingIsUndoneAndLeavesThePluginsAsTheyWere) {
  site_.Plugin("p");
  site_.Plugin("q", {"p"});
  site_.Plugin("other");
  WriteText(folder("p") / "cache.db", "mine");
  // The link is part of the installed plugin. Once the top folder is dropped, the entry
  // p/escape/evil.txt would be written through it to the root of the file system.
  fs::create_symlink("/", folder("p") / "escape");
  ASSERT_OK(site_.manager().LoadAll());
  service_.plugin_mgr = &site_.manager();
  const Tree before = TreeOf(folder("p"));

  // The first round keeps p running during the install and the second, with a new dependency,
  // switches it off. After the failure p and q have to be loaded again in both.
  for (const std::vector<std::string>& deps :
       {std::vector<std::string>{}, std::vector<std::string>{"other"}}) {
    SCOPED_TRACE(deps.empty() ? "same dependencies" : "a new dependency");
    std::vector<ZipEntry> entries = Package("p", "2.0");
    entries[0] = File("p/plugin.json", ManifestWith("p", deps));
    // The entry is last, so the files before it have been written when the link is met. The
    // message names the path as stored in the zip, with its top folder.
    entries.push_back(File("p/escape/evil.txt"));
    EXPECT_EQ(Install("p", entries).message(), "zip slip detected: p/escape/evil.txt");
    EXPECT_EQ(TreeOf(folder("p")), before);
    EXPECT_EQ(site_.Loaded(), (Tree{"other", "p", "q"}));
    EXPECT_EQ(site_.SavedStates(), R"({"other":true,"p":true,"q":true})");
  }
  // Each round made a backup before it failed, and the two have different names even if both ran
  // in the same second.
  EXPECT_EQ(Backups(service_.package_backups_dir, "plugins").size(), 2u);
}

// Without a manager an install is a matter of files alone: they are unpacked, the package's
// database is still left out, and a new folder needs no backup.
TEST_F(PluginInstall, WorksWithoutAPluginManager) {
  ASSERT_OK(Install("fresh", Package("fresh", "1.0")));
  EXPECT_EQ(ReadText(folder("fresh") / "backend.js"), "");
  EXPECT_FALSE(fs::exists(folder("fresh") / "data.DB"));
  EXPECT_TRUE(Backups(service_.package_backups_dir, "plugins").empty());
}

// The few fields of LocalPackageMeta that the tests compare, with the equality that EXPECT_EQ
// needs on whole lists.
struct Listed {
  std::string id, name, version;
  bool active;
  bool operator==(const Listed&) const = default;
};
std::vector<Listed> Brief(const std::vector<LocalPackageMeta>& metas) {
  std::vector<Listed> out;
  for (const auto& m : metas) out.push_back({m.id, m.name, m.version, m.active});
  return out;
}
// GoogleTest finds this through argument-dependent lookup, so it has to be in the same namespace
// as Listed. Without it a failed comparison would print raw bytes.
void PrintTo(const Listed& l, std::ostream* os) {
  *os << l.id << "/" << l.name << "/" << l.version << (l.active ? " active" : "");
}

// A manifest without an id is listed under its folder's name, "a-folder". Folders with text that
// isn't JSON, an id that is a number or no manifest are passed over without an error, and so is
// the loose file.
TEST(LocalPlugins, ListsReadableManifestsInFolderOrder) {
  TempDir dir;
  const fs::path root = dir.path() / "plugins";
  WriteText(root / "b-folder/plugin.json", R"({"id":"b","name":"B","version":"2.1"})");
  WriteText(root / "a-folder/plugin.json", R"({"name":"A","version":"1.0"})");
  WriteText(root / "c-bad/plugin.json", "not json");
  WriteText(root / "d-typed/plugin.json", R"({"id":7})");
  fs::create_directories(root / "e-empty");
  WriteText(root / "loose.txt", "{}");
  Service service;
  service.plugins_dir = root.string();
  // With no plugin manager set, plugins are reported as inactive.
  EXPECT_EQ(Brief(service.ListLocalPlugins()),
            (std::vector<Listed>{{"a-folder", "A", "1.0", false}, {"b", "B", "2.1", false}}));

  // A plugins folder that doesn't exist gives an empty list rather than an error.
  service.plugins_dir = dir.File("missing");
  EXPECT_TRUE(service.ListLocalPlugins().empty());
}

// The disabled plugin stays in the list, since its files are still there; the manager decides just
// the active flag.
TEST(LocalPlugins, AskTheManagerWhichAreActive) {
  plugin::testing::ManagerSite site;
  site.Plugin("on");
  site.Plugin("off");
  ASSERT_OK(site.manager().LoadAll());
  ASSERT_OK(site.manager().DisablePlugin("off"));
  Service service;
  service.plugins_dir = site.root().root();
  service.plugin_mgr = &site.manager();
  EXPECT_EQ(
      Brief(service.ListLocalPlugins()),
      (std::vector<Listed>{{"off", "Plugin off", "1.0", false}, {"on", "Plugin on", "1.0", true}}));
}

TEST(PackageInstall, RefusesAnotherTypeOrAnIdThatIsNoFolderName) {
  struct Case {
    std::string type, id, message;
  };
  // The type is compared exactly, so a capital letter or a trailing space is refused. The feed is
  // empty in all cases, and the messages show that type and id are checked before it is used.
  const std::vector<Case> cases = {
      {"Theme", "ok", "invalid product type"},
      {"", "ok", "invalid product type"},
      {"plugin ", "ok", "invalid product type"},
      {"core", "ok", "invalid product type"},
      {"theme", "", "invalid product id"},
      {"theme", std::string(65, 'a'), "invalid product id"},
      {"plugin", "../x", "invalid product id"},
      {"plugin", "a b", "invalid product id"},
      {"plugin", "a.b", "invalid product id"},
  };
  Service service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    auto result = service.InstallOrUpdatePackage(c.type, c.id, "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().kind(), errors::Kind::kInvalid);
  }
  // 64 characters is the longest id allowed; the table above refuses 65.
  EXPECT_TRUE(ValidProductID(std::string(64, 'a')));
  EXPECT_TRUE(ValidProductID("Bars-Theme_2"));
}

// While a core update's restart is under way the process may stop at any
// moment: an install then is refused as if the update still ran.
TEST(PackageInstall, RefusesToRunWhileACoreUpdateRestarts) {
  Service service;
  // The lock is free in this test, so the refusal comes from the flag alone.
  ServiceTestAccess::RestartPending(service) = true;
  auto refused = service.InstallOrUpdatePackage("theme", "t", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kMsgUpdateInProgress);
  ServiceTestAccess::RestartPending(service) = false;
  // This call fails too, but for another reason. What counts is that the message is no longer the
  // one about a running update.
  auto next = service.InstallOrUpdatePackage("theme", "t", "");
  ASSERT_FALSE(next.ok());  // no feed in this test
  EXPECT_NE(next.error().message(), kMsgUpdateInProgress);
}

TEST(PackageInstall, RefusesToRunBesideAnotherUpdate) {
  Service service;
  // `held` tells the test that the other thread has the lock, and `release` tells that thread to
  // let go. Without the first, the install could run before the lock was taken.
  std::promise<void> held, release;
  // The lock is taken by another thread because trying to lock a std::mutex that the same thread
  // already holds is undefined.
  std::thread update([&] {
    std::lock_guard lock(ServiceTestAccess::UpdateLock(service));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // The install has to be refused without waiting for the lock. If it waited, the test would hang,
  // because the other thread holds the lock until release is set further down.
  auto refused = service.InstallOrUpdatePackage("plugin", "p", "");
  // The request's own faults are still told first.
  auto invalid = service.InstallOrUpdatePackage("Plugin", "p", "");
  // The thread is released and joined before any ASSERT: a fatal failure returns from the test,
  // and destroying a thread that can still be joined would end the whole program.
  release.set_value();
  update.join();

  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kMsgUpdateInProgress);
  EXPECT_EQ(refused.error().kind(), errors::Kind::kInvalid);
  EXPECT_EQ(invalid.error().message(), "invalid product type");

  // Once the other update ends, an install gets past the lock, and each
  // install gives it back.
  for (int i = 0; i < 2; ++i) {
    // The second round is the one that checks the lock was given back: had the first install kept
    // it after failing, this call would be told that an update is running.
    auto next = service.InstallOrUpdatePackage("plugin", "p", "");
    ASSERT_FALSE(next.ok());  // no feed in this test
    EXPECT_NE(next.error().message(), kMsgUpdateInProgress);
  }
}

}  // namespace
}  // namespace nabix::updater
