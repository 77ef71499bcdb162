// The core update: the executable inside a package, the swap beside the
// running executable, the restart task's watch of the new process, and the
// refusal of overlapping updates.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/updater/service.h"
#include "tests/internal/updater/updater_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace nabix::updater {
namespace {

namespace fs = std::filesystem;
using fixture::ArchiveKind;
using fixture::Entry;
using testsupport::ReadText;
using testsupport::WriteText;

// An upper bound for waits on other threads. Each wait returns as soon as its event happens, so
// only a failing test takes this long.
constexpr auto kGenerous = std::chrono::seconds(30);

// ---- The executable inside a package

TEST(CoreExtraction, ZipGivesTheFirstQualifyingEntry) {
  testsupport::TempDir dir;
  // In a zip any name ending in .exe qualifies, as does the bare name nabix, whatever folder it is
  // in. The first match in archive order wins: bin/tool.exe is taken although orvane.exe follows.
  // A name that merely begins with nabix, such as nabix.sh, does not count.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string want;  // the bytes written, or the error
    bool fails = false;
  } cases[] = {
      {"another .exe comes first",
       {{"readme.txt", "text"},
        {"bin/", "", Entry::kFolder},
        {"bin/tool.exe", "tool"},
        {"orvane.exe", "orvane"}},
       "tool"},
      {"folders and links are skipped, names compared in lower case",
       {{"nabix/", "", Entry::kFolder},
        {"x/nabix", "/etc/passwd", Entry::kSymlink},
        {"dist/NaBiX", "nabix"}},
       "nabix"},
      {"none qualifies",
       {{"readme.txt", "text"}, {"nabix.sh", "sh"}},
       "no executable binary found inside zip archive",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = dir.File("p.zip"), target = dir.File("out");
    // All cases share one target, so the file of the case before must go; otherwise the check that
    // a failure writes nothing would see the old file.
    fs::remove(target);
    fixture::WriteArchive(zip, ArchiveKind::kZip, c.entries);
    Error err = ExtractCoreBinaryFromZip(zip, target);
    if (c.fails) {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_FALSE(fs::exists(target));
    } else {
      ASSERT_OK(err);
      EXPECT_EQ(ReadText(target), c.want);
      // The extracted file has to be ready to run as it stands: the owner may write it, and
      // everyone may read and execute it.
      EXPECT_EQ(fixture::ModeOf(target), 0755u);
    }
  }
}

TEST(CoreExtraction, TarGzTakesOnlyTheFourNames) {
  testsupport::TempDir dir;
  // This rule is narrower than the one for zip: tool.exe, accepted there, is refused here. The
  // name is still compared in lower case and without its folder, so dist/Orvane.EXE matches. A
  // link with a qualifying name is passed over and the search goes on to the next regular file.
  // The uncompressed tar fails in the gzip reader, before any entry is looked at.
  struct Case {
    const char* what;
    ArchiveKind kind;
    std::vector<Entry> entries;
    std::string want;
    bool fails = false;
  } cases[] = {
      {"another .exe does not qualify",
       ArchiveKind::kTarGz,
       {{"app/tool.exe", "tool"}},
       "no executable binary found inside tar.gz archive",
       true},
      {"links are skipped",
       ArchiveKind::kTarGz,
       {{"other", "x"},
        {"nabix", "other", Entry::kHardlink},
        {"bin/orvane", "/bin/sh", Entry::kSymlink},
        {"dist/Orvane.EXE", "orvane"}},
       "orvane"},
      {"a tar must be compressed",
       ArchiveKind::kTar,
       {{"nabix", "nabix"}},
       "gzip: invalid header",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tgz = dir.File("p.tgz"), target = dir.File("out");
    fs::remove(target);
    fixture::WriteArchive(tgz, c.kind, c.entries);
    Error err = ExtractCoreBinaryFromTarGz(tgz, target);
    if (c.fails) {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_FALSE(fs::exists(target));
    } else {
      ASSERT_OK(err);
      EXPECT_EQ(ReadText(target), c.want);
    }
  }
  WriteText(dir.path() / "junk.tgz", "not an archive");
  // An Error is true when it holds a failure. Only the refusal matters here, not its wording.
  EXPECT_TRUE(ExtractCoreBinaryFromTarGz(dir.File("junk.tgz"), dir.File("out")));
}

TEST(CoreExtraction, AnEntryPastTheCeilingFails) {
  testsupport::TempDir dir;
  for (ArchiveKind kind : {ArchiveKind::kZip, ArchiveKind::kTarGz}) {
    const std::string archive = dir.File("p"), target = dir.File("out");
    // Both extractors have the same signature, so the loop can pick one by pointer. Default
    // arguments are not part of a function pointer, which is why the calls below must always pass
    // the size limit.
    auto extract =
        kind == ArchiveKind::kZip ? ExtractCoreBinaryFromZip : ExtractCoreBinaryFromTarGz;
    fixture::WriteArchive(archive, kind, {{"nabix", std::string(100, 'n')}});
    // The limit is inclusive: exactly 100 bytes pass and 101 fail.
    ASSERT_OK(extract(archive, target, 100));
    EXPECT_EQ(ReadText(target).size(), 100u);
    fixture::WriteArchive(archive, kind, {{"nabix", std::string(101, 'n')}});
    EXPECT_EQ(extract(archive, target, 100).message(),
              "extracted package exceeds maximum allowed size");
    // The target still held the 100 bytes of the successful call above, so this also shows that a
    // failed extraction leaves no earlier output in place.
    EXPECT_FALSE(fs::exists(target));
  }
}

// ---- The swap and the restart

// What the restart task did: the starts asked for, and how it ended.
struct Restarts {
  // The restart task calls the starter on its own time while the test reads the records, so both
  // sides take this lock.
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> starts;  // guarded by mu
  // A promise can be set once and hands out its future once. One Restarts therefore serves one
  // update; a test that applies several needs a new object for each.
  std::promise<Error> done;
  std::promise<void> shutdown;
  // Owned here so that each process lasts as long as the record of its start.
  std::vector<std::unique_ptr<fixture::SleepingChild>> children;  // guarded by mu
};

// A service whose running executable is `bin/nabix` in a folder of the
// test, holding "old".
class CoreSwap : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again themselves. It builds a new service and puts "old"
  // back as the executable, but it does not remove P.bak or P.failed from an earlier case.
  void SetUp() override {
    svc_.emplace();
    exe_ = dir_.path() / "bin" / "nabix";
    WriteText(exe_, "old");
    fs::permissions(exe_, fs::perms(0755));
    // The path is read through the fixture each time it is asked for, so the lambda depends on the
    // fixture outliving the service.
    svc_->executable_path = [this]() -> Result<std::string> { return exe_.string(); };
    svc_->args = {"--flag", "value"};
    svc_->temp_dir = dir_.File("tmp");
    fs::create_directories(svc_->temp_dir);
    // A child that stays up, and is up at once.
    svc_->starter = [r = restarts_](const std::string& program,
                                    const std::vector<std::string>& args) -> Result<int> {
      std::lock_guard lock(r->mu);
      r->starts.emplace_back(program, args);
      r->children.push_back(std::make_unique<fixture::SleepingChild>());
      return r->children.back()->pid();
    };
    // Reports the new process as up without waiting for P.bak to disappear, which is why tests
    // with this hook can still find the backup afterwards.
    svc_->new_process_ready = [] { return true; };
    svc_->trigger_shutdown = [r = restarts_] { r->shutdown.set_value(); };
    svc_->on_restart_done = [r = restarts_](const Error& err) { r->done.set_value(err); };
  }

  // The readme comes first, so the extraction has to pass over an entry before it reaches the
  // executable. Returns the path of the archive.
  std::string Package(const std::string& name, ArchiveKind kind, const std::string& exe_bytes) {
    const std::string path = dir_.File(name);
    fixture::WriteArchive(path, kind, {{"readme.txt", "read me"}, {"nabix", exe_bytes}});
    return path;
  }
  // The restart task's end: no error when it handed over.
  Error RestartOutcome() {
    // May be called once for each Restarts object, since a second get_future on the same promise
    // throws.
    auto f = restarts_->done.get_future();
    // A task that never reports becomes an ordinary error, so the test fails with a message and
    // does not hang.
    if (f.wait_for(kGenerous) != std::future_status::ready) return errors::New("no restart end");
    return f.get();
  }
  // Gives the path of the executable with a suffix: P(".new") for the incoming file, P(".bak") for
  // the backup and P(".failed") for a rejected one.
  std::string P(const char* suffix = "") const { return exe_.string() + suffix; }

  testsupport::TempDir dir_;
  fs::path exe_;
  std::shared_ptr<Restarts> restarts_ = std::make_shared<Restarts>();
  std::optional<Service> svc_;  // a fresh one for each SetUp
};

TEST_F(CoreSwap, ThePackageTypeComesFromTheLowerCasedName) {
  const std::string zip = Package("pkg.zip", ArchiveKind::kZip, "from zip");
  const std::string tgz = Package("pkg.tgz", ArchiveKind::kTarGz, "from tgz");
  // The name alone decides how the package is opened; the path on disk plays no part. The name may
  // be a plain file name or a whole URL.
  struct Case {
    std::string package, name, want;
  } cases[] = {
      {zip, "NABIX-LINUX.ZIP", "from zip"},
      {tgz, "https://127.0.0.1/nabix.TAR.GZ", "from tgz"},
      {tgz, "nabix.tgz", "from tgz"},
      // A query after ".zip": the package is the executable itself.
      {zip, "https://127.0.0.1/nabix.zip?x=1", ReadText(zip)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before SetUp, whose hooks take hold of the current object.
    restarts_ = std::make_shared<Restarts>();
    SetUp();
    auto got = svc_->ApplyManualCoreUpdate(c.package, c.name, "");
    ASSERT_OK(got);
    // A manual update returns the hash of the package as it was handed in, not that of the
    // executable taken out of it.
    EXPECT_EQ(*got, fixture::Sha256Hex(ReadText(c.package)));
    // The files and the recorded starts are looked at only after the restart task has ended;
    // before that it could still be changing them.
    EXPECT_OK(RestartOutcome());
    EXPECT_EQ(ReadText(P()), c.want);
    EXPECT_EQ(fixture::ModeOf(P()), 0755u);
    EXPECT_EQ(ReadText(P(".bak")), "old");
    EXPECT_FALSE(fs::exists(P(".new")));
    std::lock_guard lock(restarts_->mu);
    ASSERT_EQ(restarts_->starts.size(), 1u);
    EXPECT_EQ(restarts_->starts[0].first, P());
    // The arguments are passed on without the program's own path, which the starter receives
    // separately.
    EXPECT_EQ(restarts_->starts[0].second, (std::vector<std::string>{"--flag", "value"}));
  }
}

TEST_F(CoreSwap, FailuresBeforeTheLastRenameLeaveTheExecutableUntouched) {
  const std::string empty_zip = dir_.File("empty.zip");
  fixture::WriteArchive(empty_zip, ArchiveKind::kZip, {{"readme.txt", "x"}});
  const std::string plain = dir_.File("plain");
  WriteText(plain, "new");
  // A regular file in the place of a folder: no path below it can be created, which makes the
  // database backup fail for db_path "file/cms.db".
  WriteText(dir_.path() / "file", "a file where a folder should be");

  // The expected hash is given in capitals and reported in lower case. The message for it goes on
  // with the real hash, so want holds only the beginning. For P.bak, a folder with a file in it
  // stands in the way, and a file cannot be renamed over that.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string package, name, expected_sha256;
    std::string want;  // a prefix of the message
  } cases[] = {
      {"no executable in the zip", [] {}, empty_zip, "p.zip", "",
       "no executable binary found inside zip archive"},
      {"hash differs", [] {}, plain, "nabix", std::string(64, 'F'),
       "sha256 mismatch: expected " + std::string(64, 'f') + ", got "},
      {"database backup fails",
       [this] { svc_->db_path = (dir_.path() / "file" / "cms.db").string(); }, plain, "nabix", "",
       "pre-update database backup failed: "},
      {"own path unknown",
       [this] {
         svc_->executable_path = []() -> Result<std::string> { return errors::New("gone"); };
       },
       plain, "nabix", "", "cannot locate current executable: gone"},
      {"P.bak cannot be made",
       [this] { WriteText(fs::path(P(".bak")) / "keep", "a folder in the way"); }, plain, "nabix",
       "", "failed to move current binary to backup: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    svc_->db_path.clear();
    // Takes away a backup path left by an earlier case, with its contents if it is a folder;
    // nothing there is no error.
    fs::remove_all(P(".bak"));
    // Runs after SetUp, which would otherwise throw away the service settings that the case has
    // just made.
    c.arrange();
    auto got = svc_->ApplyManualCoreUpdate(c.package, c.name, c.expected_sha256);
    ASSERT_FALSE(got.ok());
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
    EXPECT_EQ(ReadText(P()), "old");
    EXPECT_FALSE(fs::exists(P(".new")));
    std::lock_guard lock(restarts_->mu);
    // With no start recorded, the failure came before any restart was asked for.
    EXPECT_TRUE(restarts_->starts.empty());
  }
}

TEST_F(CoreSwap, AFailedLastRenameRestoresTheExecutable) {
  const std::string plain = dir_.File("plain");
  WriteText(plain, "new");
  // Only the rename from P.new is refused; all others are carried out. So P really moves to P.bak,
  // P.new fails to move to P, and the way back from P.bak to P has to work for "old" to be found
  // again.
  svc_->rename_file = [this](const std::string& from, const std::string& to) -> Error {
    if (from == P(".new")) return errors::New("disk says no");
    return ::rename(from.c_str(), to.c_str()) == 0 ? Error() : errors::New("rename failed");
  };
  auto got = svc_->ApplyManualCoreUpdate(plain, "nabix", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to place new binary (rolled back): disk says no");
  EXPECT_EQ(ReadText(P()), "old");
  // The backup was renamed back rather than copied, so it no longer exists under its own name.
  EXPECT_FALSE(fs::exists(P(".bak")));
  EXPECT_FALSE(fs::exists(P(".new")));
}

TEST_F(CoreSwap, TheReplyLeavesBeforeTheNewProcessStarts) {
  auto replied = std::make_shared<std::promise<void>>();
  auto started_after_reply = std::make_shared<std::promise<bool>>();
  // The starter is stored as a copyable function, and a plain future can only be moved, hence the
  // shared one.
  svc_->starter = [replied_future = replied->get_future().share(), started_after_reply](
                      const std::string&, const std::vector<std::string>&) -> Result<int> {
    // Holds the start until the test has its reply. If the update ran the starter before
    // returning, the reply could not be set, the wait would run out and the value would be false.
    started_after_reply->set_value(replied_future.wait_for(kGenerous) == std::future_status::ready);
    // An error ends the restart task here, so no process is started.
    return errors::New("stop here");
  };
  const std::string plain = dir_.File("plain");
  WriteText(plain, "new");
  ASSERT_OK(svc_->ApplyManualCoreUpdate(plain, "nabix", ""));
  // Set only after the update call has returned; this stands for the reply reaching the user.
  replied->set_value();
  // Blocks until the starter has run on the restart task, so the result is there before the
  // fixture is torn down.
  EXPECT_TRUE(started_after_reply->get_future().get());
  EXPECT_EQ(RestartOutcome().message(), "new executable did not start: stop here");
}

TEST_F(CoreSwap, ANewProcessThatIsUpTakesOverAndNoUpdateFollows) {
  const std::string plain = dir_.File("plain");
  WriteText(plain, "new");
  ASSERT_OK(svc_->ApplyManualCoreUpdate(plain, "nabix", ""));
  EXPECT_OK(RestartOutcome());
  // The request to shut down is waited for separately, as the test assumes no order between it and
  // the end of the restart task.
  EXPECT_EQ(restarts_->shutdown.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(ReadText(P()), "new");
  EXPECT_FALSE(fs::exists(P(".failed")));
  // This process is on its way out: a second update is refused.
  auto again = svc_->ApplyManualCoreUpdate(plain, "nabix", "");
  // The guard against overlapping updates stays held after a successful hand-over; only a failed
  // restart lets it go again.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kMsgUpdateInProgress);
  EXPECT_EQ(again.error().kind(), errors::Kind::kInvalid);
}

// The real starter against new executables that cannot serve: the old one
// comes back, the new one is kept as P.failed, and this process serves on.
TEST_F(CoreSwap, ANewProcessThatDiesAtOnceIsRolledBack) {
  // The two files fail at different points. The text has no interpreter line, so the system
  // refuses to execute it and the starter itself returns the error. The script does start, and its
  // exit status is seen by the watch on the new process.
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // a part of the restart task's report
  } cases[] = {
      {"a text file", "just text\n", "Exec format error"},
      {"a script that exits at once", "#!/bin/sh\nexit 3\n", "exit status 3"},
  };
  // One capture spans both cases, so lines of the first are still there in the second. The search
  // below therefore looks for the exact message of the current case.
  testsupport::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restarts_ = std::make_shared<Restarts>();
    SetUp();
    // A rejected executable from the case before would otherwise be taken for this one's.
    fs::remove(P(".failed"));
    svc_->starter = nullptr;            // posix_spawn
    svc_->new_process_ready = nullptr;  // up once it removed P.bak
    const std::string package = dir_.File("package");
    WriteText(package, c.bytes);
    ASSERT_OK(svc_->ApplyManualCoreUpdate(package, "nabix", ""));
    Error outcome = RestartOutcome();
    ASSERT_TRUE(outcome);
    EXPECT_NE(outcome.message().find(c.want), std::string::npos) << outcome.message();
    // Said in the log and kept for the update screen.
    EXPECT_TRUE(testsupport::Eventually([&] { return !svc_->LastRestart().pending; }));
    EXPECT_EQ(svc_->LastRestart().failure, outcome.message());
    bool logged = false;
    for (const std::string& line : log.Lines()) {
      logged = logged || line.find(outcome.message()) != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(ReadText(P()), "old");
    // The rejected build is kept byte for byte, while the backup has gone back to its old place.
    EXPECT_EQ(ReadText(P(".failed")), c.bytes);
    EXPECT_FALSE(fs::exists(P(".bak")));
    // Waiting for zero seconds only asks whether the promise has been set; a timeout means that no
    // shutdown was requested.
    EXPECT_EQ(restarts_->shutdown.get_future().wait_for(std::chrono::seconds(0)),
              std::future_status::timeout);
    // Serving on, it may update again.
    auto again = svc_->ApplyManualCoreUpdate(dir_.File("missing"), "nabix", "");
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message(), kMsgUpdateInProgress);
  }
}

// A new build removes P.bak first thing: one that fails after that (a port
// held by another program) is a working build, and P keeps it.
TEST_F(CoreSwap, ANewProcessThatRemovedTheBackupKeepsItsExecutable) {
  svc_->starter = nullptr;
  svc_->new_process_ready = nullptr;
  // For a script started by its path, $0 is that path, so "$0.bak" is P.bak. The script removes
  // the backup and then fails, in that order.
  const std::string script = "#!/bin/sh\nrm -f \"$0.bak\"\nexit 1\n";
  const std::string package = dir_.File("package");
  WriteText(package, script);
  // The outcome below is waited for but not judged: this test is about which files remain,
  // whatever the restart task reports.
  ASSERT_OK(svc_->ApplyManualCoreUpdate(package, "nabix", ""));
  (void)RestartOutcome();
  // With the backup gone there is nothing to roll back to, and the new file stays in place
  // although its process ended with status 1.
  EXPECT_EQ(ReadText(P()), script);
  EXPECT_FALSE(fs::exists(P(".bak")));
  EXPECT_FALSE(fs::exists(P(".failed")));
}

// The same sign of a new build that has started, and stays up while it
// waits for the port: this process hands over.
TEST_F(CoreSwap, ANewProcessThatRemovedTheBackupAndStaysTakesOver) {
  svc_->starter = nullptr;
  svc_->new_process_ready = nullptr;
  const std::string pid_file = dir_.File("pid");
  // The process number is written to a temporary name and then renamed, so the test never reads a
  // half-written file. The final exec keeps the process number, so the number written by the shell
  // is also that of sleep.
  const std::string script = "#!/bin/sh\nrm -f \"$0.bak\"\necho $$ > \"" + pid_file +
                             ".tmp\"\nmv \"" + pid_file + ".tmp\" \"" + pid_file +
                             "\"\nexec sleep 60\n";
  const std::string package = dir_.File("package");
  WriteText(package, script);
  ASSERT_OK(svc_->ApplyManualCoreUpdate(package, "nabix", ""));
  EXPECT_OK(RestartOutcome());
  EXPECT_EQ(restarts_->shutdown.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(ReadText(P()), script);
  EXPECT_FALSE(fs::exists(P(".failed")));
  // The script removes the backup before it writes its number, so the hand-over may be complete
  // while this file does not exist yet.
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(pid_file); }));
  // The process was started by this one and would sleep for a minute, so the test ends it and
  // collects its status itself.
  const pid_t child = std::stoi(ReadText(pid_file));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(CoreSwap, ANewProcessStillStartingAtTheLimitTakesOver) {
  svc_->new_process_ready = [] { return false; };
  // With a limit of zero the watch is over at once, while the process is alive but not yet
  // reported as up. Running out of time counts as a hand-over; only a process that has died is
  // rolled back.
  svc_->start_watch_limit = std::chrono::milliseconds(0);
  const std::string plain = dir_.File("plain");
  WriteText(plain, "new");
  ASSERT_OK(svc_->ApplyManualCoreUpdate(plain, "nabix", ""));
  EXPECT_OK(RestartOutcome());
  EXPECT_EQ(restarts_->shutdown.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST_F(CoreSwap, UpdatesNeverOverlap) {
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  // Used as a stopping point in the middle of an update: it reports that the update got here and
  // then waits for the gate. As entered can be set only once, a second update that came this far
  // would throw.
  svc_->executable_path = [entered, gate = release->get_future().share()]() -> Result<std::string> {
    entered->set_value();
    gate.wait();
    return errors::New("stopped");
  };
  const std::string plain = dir_.File("plain");
  WriteText(plain, "new");
  // The async policy gives the call its own thread. A deferred call would not begin until get(),
  // and the wait below would never end.
  auto first = std::async(std::launch::async,
                          [&] { return svc_->ApplyManualCoreUpdate(plain, "nabix", ""); });
  // From here on the first update is known to be under way, so the next two calls are certain to
  // overlap with it.
  entered->get_future().wait();

  auto manual = svc_->ApplyManualCoreUpdate(plain, "nabix", "");
  // Nothing is served at this address. The answer still names the running update, so the refusal
  // does not depend on fetching the feed.
  auto feed = svc_->ApplyCoreUpdate("https://127.0.0.1/feed");
  for (const auto& got : {manual, feed}) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), kMsgUpdateInProgress);
    EXPECT_EQ(got.error().kind(), errors::Kind::kInvalid);
  }
  // Must come before first.get(), which waits for the update that is held at the gate.
  release->set_value();
  EXPECT_EQ(first.get().error().message(), "cannot locate current executable: stopped");
  // The failed update has given the guard back, so this call is turned down for some other reason;
  // which one does not matter here.
  EXPECT_NE(svc_->ApplyCoreUpdate("http://127.0.0.1/feed").error().message(), kMsgUpdateInProgress);
}

// ---- From the feed

class CoreFromFeed : public CoreSwap {
 protected:
  // The base class creates the service, so its SetUp has to run before the feed's settings are
  // made on it. The key id k1 has to match the one that Offer signs with, and the CA file lets the
  // service accept the certificate of the test's own HTTPS server.
  void SetUp() override {
    CoreSwap::SetUp();
    svc_->anchors = {
        .dev_build = false, .official_host = "127.0.0.1", .keys = {{"k1", signer_.PublicBase64()}}};
    svc_->ca_file = feed_.ca_file();
  }
  // A signed manifest offering `core`, served at /feed.
  std::string Offer(const nlohmann::json& core) {
    // A null core leaves the section out of the manifest entirely, which is not the same as a
    // section whose value is null. The document is complete before it is signed. A further call
    // replaces what is served at the same address.
    nlohmann::json doc = {{"themes", nlohmann::json::array()}};
    if (!core.is_null()) doc["core"] = core;
    feed_.Set("/feed", fixture::SignedManifest(doc, "k1", signer_));
    return feed_.URL("/feed");
  }
  // Lists what a download has left in the temporary folder; empty means that the package was
  // removed again.
  std::vector<std::string> Leftovers() const {
    return fixture::NamesStartingWith(svc_->temp_dir, "nabix-update-");
  }

  fixture::Signer signer_;
  fixture::Feed feed_;
};

TEST_F(CoreFromFeed, AnOlderReleaseIsInstalledWithTheDatabaseBackedUp) {
  fixture::Site site(dir_.path());
  // The service gets a plain pointer, and site is gone when the test body ends, before the service
  // is. The restart task is therefore waited for inside the body.
  svc_->db = &site.db();
  svc_->db_path = site.path();
  const std::string package = Package("pkg.tar.gz", ArchiveKind::kTarGz, "release 0.0.1");
  feed_.Set("/nabix.tar.gz", ReadText(package));
  std::string upper = fixture::Sha256Hex(ReadText(package));
  // The manifest carries the hash in capitals, so the comparison has to ignore case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string feed = Offer(
      {{"version", "v0.0.1"},
       {"platforms", {{"linux/amd64", {{"url", feed_.URL("/nabix.tar.gz")}, {"sha256", upper}}}}}});

  auto got = svc_->ApplyCoreUpdate(feed);
  ASSERT_OK(got);
  // An update from the feed returns the version named in the manifest, unlike a manual one, which
  // returns a hash.
  EXPECT_EQ(*got, "v0.0.1");
  EXPECT_OK(RestartOutcome());
  EXPECT_EQ(ReadText(P()), "release 0.0.1");
  EXPECT_EQ(ReadText(P(".bak")), "old");
  EXPECT_TRUE(Leftovers().empty());
  // The backup goes into a folder called backups beside the database, and one update makes exactly
  // one.
  const auto backups =
      fixture::NamesStartingWith(fs::path(site.path()).parent_path() / "backups", "cms_preupdate_");
  ASSERT_EQ(backups.size(), 1u);
}

TEST_F(CoreFromFeed, RefusalsLeaveTheExecutableAndNoDownload) {
  // The true hash of what is served at /nabix. Cases that use it can only be refused for the fault
  // they are named after.
  const std::string digest = fixture::Sha256Hex("bytes");
  feed_.Set("/nabix", "bytes");
  auto platform = [&](const std::string& url, const std::string& sha) {
    return nlohmann::json{{"version", "v2.0.0"},
                          {"platforms", {{"linux/amd64", {{"url", url}, {"sha256", sha}}}}}};
  };
  // The feed is a function so that it runs when its case comes up. One case also lowers a limit of
  // the service there: "bytes" has five bytes, one more than the ceiling of 4. The unsigned
  // manifest bypasses Offer and is served under its own path.
  struct Case {
    const char* what;
    std::function<std::string()> feed;
    std::string want;
  } cases[] = {
      {"no core section", [&] { return Offer(nullptr); },
       "release manifest contains no core section"},
      {"another platform only",
       [&] {
         return Offer({{"version", "v2"},
                       {"platforms", {{"windows/amd64", {{"url", feed_.URL("/nabix")}}}}}});
       },
       "no release package found for platform linux/amd64"},
      {"a blank URL", [&] { return Offer(platform(" ", digest)); },
       "no release package found for platform linux/amd64"},
      {"a plain HTTP package", [&] { return Offer(platform("http://127.0.0.1:1/nabix", digest)); },
       "release URL must use HTTPS"},
      {"another hash", [&] { return Offer(platform(feed_.URL("/nabix"), std::string(64, '0'))); },
       "sha256 mismatch: expected " + std::string(64, '0') + ", got " + digest},
      {"a package larger than the ceiling",
       [&] {
         svc_->max_package_bytes = 4;
         return Offer(platform(feed_.URL("/nabix"), digest));
       },
       "downloaded package exceeds maximum allowed size"},
      {"an unsigned manifest",
       [&] {
         feed_.Set("/unsigned",
                   nlohmann::json{{"core", platform(feed_.URL("/nabix"), digest)}}.dump());
         return feed_.URL("/unsigned");
       },
       "missing key_id in release manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the lowered ceiling, and has to come before feed(), which may lower it again for its
    // own case.
    svc_->max_package_bytes = kMaxPackageBytes;
    const std::string feed = c.feed();
    auto got = svc_->ApplyCoreUpdate(feed);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(ReadText(P()), "old");
    // None of these refusals gets as far as moving the running executable aside.
    EXPECT_FALSE(fs::exists(P(".bak")));
    EXPECT_TRUE(Leftovers().empty());
  }
}

// ---- The default starter

TEST(CoreSpawn, TheNewProcessInheritsNoDescriptorAndNoSignalState) {
  testsupport::TempDir dir;
  const std::string out = dir.File("out");
  // A descriptor without close-on-exec, a blocked and an ignored signal.
  const int open_fd = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the child has anyway, so finding one of them in
  // its list would prove nothing.
  ASSERT_GE(open_fd, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A child inherits the signal mask of the thread that starts it. The old mask is kept so that it
  // can be put back below.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {
  }, old_action{};
  // An ignored signal stays ignored across exec, whereas a handler would be reset to the default;
  // that is why the test ignores this one.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_action);

  // The signal state is read by the shell's own image (exec): a shell
  // waiting for a child blocks every signal for a moment.
  auto pid = SpawnProcess("/bin/sh", {"-c",
                                      "ls /proc/$$/fd > \"$1\"; exec grep -E '^Sig(Blk|Ign)' "
                                      "/proc/self/status >> \"$1\"",
                                      "sh", out});
  // Mask, signal action and descriptor are restored before the first assertion that follows, since
  // a failing ASSERT returns at once and would leave the changes to later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &old_action, nullptr);
  ::close(open_fd);
  ASSERT_OK(pid);
  int status = 0;
  // Collects the child and makes sure that its report is complete before it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string report = ReadText(out);
  // The listing has one number on each line. The line breaks on both sides keep 3 from being found
  // inside 13.
  EXPECT_EQ(report.find("\n" + std::to_string(open_fd) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
  // glibc keeps its own two internal signals (32 and 33) ignored across
  // posix_spawn; none of the standard ones stays ignored.
  const size_t ignored_at = report.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << report;
  // The label with its tab is 8 characters long and is followed by 16 hex digits. Signal n is bit
  // n - 1 of that number.
  const uint64_t ignored = std::stoull(report.substr(ignored_at + 8, 16), nullptr, 16);
  // The mask covers bits 0 to 30, which are signals 1 to 31; the two internal ones lie above it.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << report;

  // A program that does not exist is reported by the call itself, with the path and the system's
  // error text, and not through a child that exits early.
  auto missing = SpawnProcess(dir.File("none"), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "fork/exec " + dir.File("none") + ": No such file or directory");
}

}  // namespace
}  // namespace nabix::updater
