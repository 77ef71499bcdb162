#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
  Result<std::string> r = ConfinedJoinResolved((root_ / "linkbase").string(), "in/f");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (base_ / "sub" / "f").string());
}

TEST_F(ConfinedJoinResolvedTest, LexicalEscapeAndLinkLoopFail) {
  Result<std::string> up = ConfinedJoinResolved(base_.string(), "../base2/secret");
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(errors::Is(up.error(), kErrPathEscapesBase));

  Result<std::string> loop = ConfinedJoinResolved(base_.string(), "loop1/x");
  ASSERT_FALSE(loop.ok());
  EXPECT_FALSE(errors::Is(loop.error(), kErrPathEscapesBase));
  EXPECT_EQ(loop.error().message().rfind("resolve path: ", 0), 0u) << loop.error().message();
}

}  // namespace
}  // namespace nabix::text
