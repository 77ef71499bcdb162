/*
 * Checks lexical path cleaning, HTML escaping and two ways to reach a file beneath a base folder:
 * a join that returns a resolved path, and an open that returns a descriptor. The link tests build
 * a fresh tree under /tmp in SetUp and remove it in TearDown, so no test sees another's files.
 * CompareBothWays runs the rows of one shared table through both ways and reduces each result to
 * an Opening, compared by outcome, device and inode. The same comparison runs again in a child
 * process where openat2 fails, so the answers must not depend on that call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/platform/text/text.h"

namespace nabix::text {
namespace {

namespace fs = std::filesystem;

TEST(Text, CleanPathMatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A ".." cancels the element before it; with nothing left to cancel it is kept in a relative
  // path and dropped at the root. In "abc/def/../../../ghi/jkl/../../../mno" two of the first
  // three cancel "def" and "abc" and one stays, then the same happens to "jkl" and "ghi", which
  // leaves "../../mno".
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"...", "..."},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

// Escaping is not idempotent: the "&" of an existing "&amp;" is escaped again. Both quote
// characters become numeric references, and the non-ASCII letter passes through unchanged.
TEST(Text, EscapeHTMLFiveCharacters) {
  EXPECT_EQ(EscapeHTML("&'<>\"x é"), "&amp;&#39;&lt;&gt;&#34;x é");
  EXPECT_EQ(EscapeHTML("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeHTML(""), "");
}

TEST(Text, ConfinedJoinStaysUnderBase) {
  struct Case {
    std::string base;
    std::string relative;
    std::string want;  // empty: an error is expected
    Error error;
  };
  // The rows with "../data2/x" guard against a bare string prefix test: the joined path is
  // "/srv/data2/x", which begins with "/srv/data" but lies outside it. The rows with a NUL byte
  // pass an explicit length, because a string built from the literal alone would end before that
  // byte.
  const Case cases[] = {
      {"/srv/data", "a/b", "/srv/data/a/b", Error()},
      {"/srv/data", "/a", "/srv/data/a", Error()},  // leading "/" stays under the base
      {"/srv/data", "//a//b/./c/", "/srv/data/a/b/c", Error()},
      {"/srv/data", "a/../b", "/srv/data/b", Error()},
      {"/srv/data", "", "/srv/data", Error()},
      {"/srv/data", ".", "/srv/data", Error()},
      {"/srv/data", "a/..", "/srv/data", Error()},
      {"/srv/data", "...", "/srv/data/...", Error()},
      {"/srv/data", "..a/b..", "/srv/data/..a/b..", Error()},
      {"/srv/data/", "x", "/srv/data/x", Error()},
      {"/srv//data/./", "x", "/srv/data/x", Error()},
      {"/", "x/y", "/x/y", Error()},
      {"rel", "x", "rel/x", Error()},
      {".", "x", "x", Error()},
      {"/srv/data", "..", "", kErrPathEscapesBase},
      {"/srv/data", "../data2/x", "", kErrPathEscapesBase},
      {"/srv/data", "a/../../x", "", kErrPathEscapesBase},
      {"/srv/data", "/../x", "", kErrPathEscapesBase},
      {"/srv/data", "a/b/../../..", "", kErrPathEscapesBase},
      {"/srv/data", std::string("a\0b", 3), "", kErrInvalidPath},
      {std::string("/srv\0", 5), "a", "", kErrInvalidPath},
      {"", "a", "", kErrInvalidPath},
  };
  for (const auto& c : cases) {
    Result<std::string> r = ConfinedJoin(c.base, c.relative);
    // The error column is read only in this branch, so the Error() in the successful rows is just
    // a filler.
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.base << " + " << c.relative;
      EXPECT_TRUE(errors::Is(r.error(), c.error)) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << c.base << " + " << c.relative << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.base << " + " << c.relative;
    }
  }
}

// A folder tree with links that point inside and outside the base:
//   root/base/sub/f           a file
//   root/base2/secret         a sibling whose name starts with the base's
//   root/base/in  -> sub      relative link inside
//   root/base/abs -> root/base/sub   absolute link inside
//   root/base/out -> ../base2        link to the sibling
//   root/base/dangling -> root/elsewhere/new   link to a missing place outside
//   root/base/loop1 <-> loop2
//   root/linkbase -> base     the base itself reached through a link
class ConfinedJoinResolvedTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array. The
  // root is made canonical because the tests compare whole path strings, and a link in the path to
  // the temporary folder would make them differ.
  void SetUp() override {
    char tmpl[] = "/tmp/confined-join-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    base_ = root_ / "base";
    fs::create_directories(base_ / "sub");
    fs::create_directories(root_ / "base2");
    std::ofstream(base_ / "sub" / "f") << "x";
    std::ofstream(root_ / "base2" / "secret") << "s";
    fs::create_directory_symlink("sub", base_ / "in");
    fs::create_directory_symlink(base_ / "sub", base_ / "abs");
    fs::create_directory_symlink("../base2", base_ / "out");
    fs::create_symlink(root_ / "elsewhere" / "new", base_ / "dangling");
    fs::create_symlink("loop2", base_ / "loop1");
    fs::create_symlink("loop1", base_ / "loop2");
    fs::create_directory_symlink("base", root_ / "linkbase");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, base_;
};

TEST_F(ConfinedJoinResolvedTest, FollowsLinksAndChecksTheResolvedPath) {
  struct Case {
    std::string relative;
    std::string want;  // relative to root_; empty: escape expected
  };
  // The ".." in "in/../out/secret" is removed before links are followed, which leaves
  // "out/secret"; "out" then leads to base2 and the row must fail. "dangling" is judged by where
  // its target would be, so a missing target outside the base is still an escape.
  const Case cases[] = {
      {"sub/f", "base/sub/f"},
      {"in/f", "base/sub/f"},
      {"abs/f", "base/sub/f"},
      {"new/file.txt", "base/new/file.txt"},  // missing parts are fine
      {"in/../sub/f", "base/sub/f"},
      {"", "base"},
      {"out/secret", ""},
      {"out", ""},
      {"dangling", ""},
      {"in/../out/secret", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> r = ConfinedJoinResolved(base_.string(), c.relative);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.relative;
      EXPECT_TRUE(errors::Is(r.error(), kErrPathEscapesBase)) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << c.relative << ": " << r.error().message();
      EXPECT_EQ(*r, (root_ / c.want).string()) << c.relative;
    }
  }
}

TEST_F(ConfinedJoinResolvedTest, BaseReachedThroughALink) {
  // The base is resolved as well as the relative part, so the result names the real folder and not
  // "linkbase". If only the relative part were resolved, the containment check would compare two
  // different spellings of the same folder.
  Result<std::string> r = ConfinedJoinResolved((root_ / "linkbase").string(), "in/f");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (base_ / "sub" / "f").string());
}

// A path that leaves the base by its text alone fails as an escape. A link loop has no resolved
// path to judge, so it must come back as a different error, recognised here by its message prefix.
TEST_F(ConfinedJoinResolvedTest, LexicalEscapeAndLinkLoopFail) {
  Result<std::string> up = ConfinedJoinResolved(base_.string(), "../base2/secret");
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(errors::Is(up.error(), kErrPathEscapesBase));

  Result<std::string> loop = ConfinedJoinResolved(base_.string(), "loop1/x");
  ASSERT_FALSE(loop.ok());
  EXPECT_FALSE(errors::Is(loop.error(), kErrPathEscapesBase));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(loop.error().message().rfind("resolve path: ", 0), 0u) << loop.error().message();
}

// What opening a relative path below the base came to.
enum class Outcome { kOpened, kNotExist, kEscape, kInvalid, kOtherError };

// dev and ino stay zero unless a file was opened, so two failures of the same kind compare equal.
struct Opening {
  Outcome outcome;
  dev_t dev = 0;  // of the opened file
  ino_t ino = 0;
};

// The names are indexed by the enum's value, so their order must follow the declaration of
// Outcome.
std::string Describe(const Opening& o) {
  const char* names[] = {"opened", "not-exist", "escape", "invalid", "other-error"};
  return std::string(names[static_cast<int>(o.outcome)]) + " " + std::to_string(o.ino);
}

// ConfinedJoinResolved followed by an open of the path it gives.
Opening ByResolvedPath(const std::string& base, const std::string& relative) {
  // A failed join is classified before any open is tried, so an escape is reported even when the
  // target does not exist.
  Result<std::string> path = ConfinedJoinResolved(base, relative);
  if (!path.ok()) {
    if (errors::Is(path.error(), kErrPathEscapesBase)) return {Outcome::kEscape};
    if (errors::Is(path.error(), kErrInvalidPath)) return {Outcome::kInvalid};
    return {Outcome::kOtherError};
  }
  // Without O_NONBLOCK, opening the fifo for reading would wait for a writer and hang the test.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR counts as not existing, since "sub/f/x" asks for an entry below a regular file.
    return {errno == ENOENT || errno == ENOTDIR ? Outcome::kNotExist : Outcome::kOtherError};
  }
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  return {Outcome::kOpened, st.st_dev, st.st_ino};
}

// Sorts errors into the same outcomes as ByResolvedPath, so that the two can be compared row by
// row.
Opening ByDescriptor(const RootDir& root, const std::string& relative) {
  Result<OpenedFile> f = OpenBeneath(root, relative);
  if (!f.ok()) {
    if (errors::Is(f.error(), kErrPathEscapesBase)) return {Outcome::kEscape};
    if (errors::Is(f.error(), kErrInvalidPath)) return {Outcome::kInvalid};
    if (errors::Is(f.error(), kErrNotExist)) return {Outcome::kNotExist};
    return {Outcome::kOtherError};
  }
  struct stat st {};
  // The stat data carried by the OpenedFile must describe the very file behind its descriptor, and
  // the descriptor must not be inherited across exec.
  EXPECT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_ino, f->info().st_ino);
  EXPECT_EQ(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  return {Outcome::kOpened, f->info().st_dev, f->info().st_ino};
}

// A tree with every kind of link the joins must judge:
//   base/sub/f, base/sub/deeper/g, base2/secret (a sibling of the base),
//   base/fifo, and links listed in SetUp.
class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/open-beneath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    base_ = root_ / "base";
    fs::create_directories(base_ / "sub" / "deeper");
    fs::create_directories(root_ / "base2");
    std::ofstream(base_ / "sub" / "f") << "x";
    std::ofstream(base_ / "sub" / "deeper" / "g") << "g";
    std::ofstream(root_ / "base2" / "secret") << "s";
    ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0644), 0);
    // Each pair is a link's name below the base and its target. A relative target counts from the
    // folder that holds the link: "sub/up2" points at "../.." from base/sub, which is the parent
    // of the base.
    const std::pair<std::string, fs::path> links[] = {
        {"in", "sub"},
        {"abs", base_ / "sub"},
        {"abs-file", base_ / "sub" / "f"},
        {"chain", "in"},
        {"back", "../base/sub"},  // leaves the base and comes back
        {"dotdot", "sub/deeper/../.."},
        {"sub/up", ".."},
        {"sub/up2", "../.."},
        {"sub/deeper/rel", "../f"},
        {"out", "../base2"},
        {"out-file", "../base2/secret"},
        {"abs-out", root_ / "base2" / "secret"},
        {"root-link", "/"},
        {"dangling", root_ / "elsewhere" / "new"},
        {"dangling-in", "sub/missing"},
        {"file-as-dir", "sub/f"},
        {"missing-then-up", "nothing/../sub/f"},
        {"loop1", "loop2"},
        {"loop2", "loop1"},
        {"self", "self"},
    };
    // create_symlink stores the target without requiring it to exist, so the dangling links and
    // the loops can be made in any order. The folder base/sub must already be there for the links
    // placed inside it.
    for (const auto& [name, target] : links) fs::create_symlink(target, base_ / name);
    fs::create_directory_symlink("base", root_ / "linkbase");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, base_;
};

struct BeneathCase {
  std::string relative;
  Outcome want;
};

// The position reached at the end decides, not the places passed on the way: "sub/up2" alone ends
// at the base's parent and is an escape, while "sub/up2/base/sub/f" comes back in and opens. In
// "missing-then-up" the target's ".." cancels the missing "nothing" by text, where a plain kernel
// lookup would fail with ENOENT.
const std::vector<BeneathCase>& BeneathCases() {
  static const std::vector<BeneathCase> cases = {
      {"sub/f", Outcome::kOpened},
      {"/sub//f/", Outcome::kOpened},
      {"sub/deeper/g", Outcome::kOpened},
      {"", Outcome::kOpened},  // the base folder itself
      {".", Outcome::kOpened},
      {"sub", Outcome::kOpened},
      {"fifo", Outcome::kOpened},  // opens without waiting for a writer
      {"in", Outcome::kOpened},
      {"in/f", Outcome::kOpened},
      {"in/../sub/f", Outcome::kOpened},  // ".." is lexical before any link
      {"abs/f", Outcome::kOpened},
      {"abs-file", Outcome::kOpened},
      {"chain/f", Outcome::kOpened},
      {"back/f", Outcome::kOpened},
      {"dotdot/sub/f", Outcome::kOpened},
      {"sub/up/sub/f", Outcome::kOpened},
      {"sub/up2/base/sub/f", Outcome::kOpened},
      {"sub/deeper/rel", Outcome::kOpened},
      {"missing-then-up", Outcome::kOpened},
      {"missing", Outcome::kNotExist},
      {"new/file.txt", Outcome::kNotExist},
      {"sub/f/x", Outcome::kNotExist},
      {"file-as-dir/x", Outcome::kNotExist},
      {"dangling-in", Outcome::kNotExist},
      {"out", Outcome::kEscape},
      {"out/secret", Outcome::kEscape},
      {"out-file", Outcome::kEscape},
      {"abs-out", Outcome::kEscape},
      {"root-link", Outcome::kEscape},
      {"root-link/tmp", Outcome::kEscape},
      {"sub/up2", Outcome::kEscape},
      {"sub/up2/base2/secret", Outcome::kEscape},
      {"dangling", Outcome::kEscape},
      {"in/../out/secret", Outcome::kEscape},
      {"../base2/secret", Outcome::kEscape},
      {"sub/../../base2/secret", Outcome::kEscape},
      {"..", Outcome::kEscape},
      {std::string("sub/\0f", 6), Outcome::kInvalid},
      {"loop1/x", Outcome::kOtherError},
      {"self", Outcome::kOtherError},
  };
  return cases;
}

// Returns how many cases differ, printing each.
int CompareBothWays(const fs::path& base, const fs::path& root_path) {
  // A root that cannot be opened returns a nonzero count, so the caller does not take it for full
  // agreement.
  Result<RootDir> root = RootDir::Open(root_path.string());
  if (!root.ok()) {
    ADD_FAILURE() << root.error().message();
    return 1;
  }
  int differences = 0;
  for (const BeneathCase& c : BeneathCases()) {
    const Opening by_path = ByResolvedPath(base.string(), c.relative);
    const Opening by_fd = ByDescriptor(*root, c.relative);
    // Both ways are checked against the expected outcome and against each other. Equal device and
    // inode numbers prove that they opened the same file, which equal outcomes alone would not.
    if (by_path.outcome != c.want || by_fd.outcome != c.want || by_path.ino != by_fd.ino ||
        by_path.dev != by_fd.dev) {
      ++differences;
      // ADD_FAILURE does not stop the loop, so one run reports every row that differs.
      ADD_FAILURE() << "\"" << c.relative << "\": resolved path " << Describe(by_path)
                    << ", descriptor " << Describe(by_fd);
    }
  }
  return differences;
}

TEST_F(OpenBeneathTest, AgreesWithTheResolvingJoin) { EXPECT_EQ(CompareBothWays(base_, base_), 0); }

TEST_F(OpenBeneathTest, RootReachedThroughALink) {
  Result<RootDir> root = RootDir::Open((root_ / "linkbase").string());
  ASSERT_TRUE(root.ok()) << root.error().message();
  // The root keeps the resolved path, not the link it was opened through.
  EXPECT_EQ(root->path(), base_.string());
  EXPECT_EQ(CompareBothWays(root_ / "linkbase", root_ / "linkbase"), 0);
}

// In a child process: openat2 made to fail with ENOSYS by a filter, as on a
// kernel without it, then the table compared; exits 0 when all agree.
[[noreturn]] void CompareWithoutOpenat2(const fs::path& base) {
  // The filter loads the system call number and compares it with openat2. On a match it goes on to
  // the next statement, which returns ENOSYS; otherwise it skips that one and reaches the
  // statement that allows the call.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  // An unprivileged process may install a filter only after setting no_new_privs. Neither setting
  // can be undone, which is why this must run in a child and not in the test process itself.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::_Exit(2);
  }
  // Proves that the filter is in force before comparing; otherwise the table could pass while
  // still using openat2. The exit codes tell the failures apart: 2 for installing the filter, 3
  // for this probe, 1 for rows that differ.
  if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) std::_Exit(3);
  std::_Exit(CompareBothWays(base, base) == 0 ? 0 : 1);
}

// Failures recorded in the child do not reach the parent's results, so agreement is passed on
// through the exit code.
TEST_F(OpenBeneathTest, WalkAgreesWithoutOpenat2) {
  EXPECT_EXIT(CompareWithoutOpenat2(base_), ::testing::ExitedWithCode(0), "");
}

TEST_F(OpenBeneathTest, RootMustBeAnExistingFolder) {
  EXPECT_TRUE(errors::Is(RootDir::Open("").error(), kErrInvalidPath));
  EXPECT_TRUE(errors::Is(RootDir::Open(std::string("/tmp\0", 5)).error(), kErrInvalidPath));
  EXPECT_FALSE(RootDir::Open((base_ / "missing").string()).ok());
  EXPECT_FALSE(RootDir::Open((base_ / "sub" / "f").string()).ok());
  // A default-constructed RootDir has no folder behind it, and opening beneath it must give an
  // error.
  EXPECT_TRUE(errors::Is(OpenBeneath(RootDir(), "sub/f").error(), kErrInvalidPath));
}

TEST_F(OpenBeneathTest, DescriptorIsOwnedUntilReleased) {
  Result<RootDir> root = RootDir::Open(base_.string());
  ASSERT_TRUE(root.ok());
  int kept = -1;
  {
    Result<OpenedFile> f = OpenBeneath(*root, "sub/f");
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_TRUE(S_ISREG(f->info().st_mode));
    EXPECT_EQ(f->info().st_size, 1);
    char c = 0;
    EXPECT_EQ(::pread(f->fd(), &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    // release hands the descriptor to the caller and leaves -1 behind, so the destructor at the
    // end of this block has nothing to close.
    kept = f->release();
    EXPECT_EQ(f->fd(), -1);
  }
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);  // still open after the OpenedFile went
  ::close(kept);
  int closed = -1;
  {
    Result<OpenedFile> f = OpenBeneath(*root, "sub/f");
    ASSERT_TRUE(f.ok());
    closed = f->fd();
  }
  // Nothing is opened between the end of the block and this check, so the number cannot have been
  // reused by another file.
  EXPECT_EQ(::fcntl(closed, F_GETFD), -1);
}

}  // namespace
}  // namespace nabix::text
