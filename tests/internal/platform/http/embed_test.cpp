// Embedded file trees: the build step's table and serve_embedded with its
// single-page fallback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "http_test_tree.h"
#include "internal/platform/http/embed.h"
#include "internal/platform/http/server.h"

namespace nabix::http {
namespace {

std::string ReadSource(const std::string& rel) {
  const char* src = std::getenv("NABIX_SOURCE_DIR");
  std::ifstream in(
      std::string(src ? src : ".") + "/tests/internal/platform/http/testdata/tree/" + rel,
      std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedTreeTest, TableMatchesTheFolder) {
  const EmbeddedTree& tree = testdata::TestTree();
  std::vector<std::string> paths;
  for (const EmbeddedFile& f : tree.files()) paths.emplace_back(f.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"admin/assets/app-1a2b3c.js", "admin/assets/style-9f8e7d.css",
                                      "admin/index.html", "admin/logo.png", "theme/theme.toml"}));
  for (const std::string& p : paths) {
    ASSERT_NE(tree.find(p), nullptr) << p;
    EXPECT_EQ(tree.find(p)->data, ReadSource(p)) << p;  // bytes exact, NULs included
  }
  EXPECT_EQ(tree.find("admin"), nullptr);
  EXPECT_EQ(tree.find("/admin/index.html"), nullptr);
  EXPECT_TRUE(tree.exists("admin"));
  EXPECT_TRUE(tree.exists("admin/"));
  EXPECT_TRUE(tree.exists("admin/assets"));
  EXPECT_TRUE(tree.exists("theme/theme.toml"));
  EXPECT_FALSE(tree.exists("adm"));
  EXPECT_FALSE(tree.exists("dist"));

  EmbeddedTree admin = tree.sub("admin");
  ASSERT_EQ(admin.files().size(), 4u);
  EXPECT_EQ(admin.files()[0].path, "assets/app-1a2b3c.js");
  EXPECT_NE(admin.find("index.html"), nullptr);
  EXPECT_TRUE(tree.sub("missing").empty());
}

TEST(EmbeddedServeTest, ExactFilesAndSinglePageFallback) {
  App app;
  app.on_error(404, [](Context& c) { c.text(404, "NF"); });
  app.serve_embedded("/admin", testdata::TestTree().sub("admin"));
  EmbeddedOptions strict;
  strict.spa_fallback = false;
  app.serve_embedded("/strict", testdata::TestTree().sub("admin"), strict);

  const std::string index = ReadSource("admin/index.html");
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string cache;
    std::string body;  // "" to skip
  };
  const std::vector<Case> cases = {
      {"/admin", 200, "text/html; charset=utf-8", "no-cache", index},
      {"/admin/", 200, "text/html; charset=utf-8", "no-cache", index},
      {"/admin/index.html", 200, "text/html; charset=utf-8", "no-cache", index},
      {"/admin/posts/12", 200, "text/html; charset=utf-8", "no-cache", index},
      {"/admin/assets/missing.js", 200, "text/html; charset=utf-8", "no-cache", index},
      {"/admin/assets/app-1a2b3c.js", 200, "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable", ReadSource("admin/assets/app-1a2b3c.js")},
      {"/admin/assets/style-9f8e7d.css", 200, "text/css; charset=utf-8",
       "public, max-age=31536000, immutable", ""},
      {"/admin/logo.png", 200, "image/png", "", ReadSource("admin/logo.png")},
      {"/strict", 200, "text/html; charset=utf-8", "no-cache", index},
      {"/strict/posts/12", 404, "", "", "NF"},
      {"/administrator", 404, "", "", "NF"},
  };
  for (const Case& c : cases) {
    LocalRequest req;
    req.target = c.target;
    LocalResponse r = app.serve_local(req);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
      EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.target;
      EXPECT_EQ(r.header("Content-Encoding"), "") << c.target;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  LocalRequest head;
  head.method = "HEAD";
  head.target = "/admin/posts/12";
  LocalResponse r = app.serve_local(head);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(index.size()));
}

}  // namespace
}  // namespace nabix::http
