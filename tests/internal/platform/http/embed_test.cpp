// Embedded file trees: the build step's table and serve_embedded with its
// single-page fallback and its gzip answers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http_test_tree.h"
#include "internal/platform/http/embed.h"
#include "internal/platform/http/server.h"

namespace nabix::http {
namespace {

// Reads below NABIX_SOURCE_DIR, or below the current folder when it is unset. Binary mode keeps
// the bytes as they are. A file that cannot be opened gives an empty string, which then shows up
// as a mismatch with the embedded data.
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
  // Comparing vectors checks the order as well as the names: the table is expected sorted by path.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"admin/assets/app-1a2b3c.js", "admin/assets/style-9f8e7d.css",
                                      "admin/index.html", "admin/logo.png", "theme/theme.toml"}));
  for (const std::string& p : paths) {
    // An assertion, not an expectation, because the next line dereferences the result of find.
    ASSERT_NE(tree.find(p), nullptr) << p;
    EXPECT_EQ(tree.find(p)->data, ReadSource(p)) << p;  // bytes exact, NULs included
  }
  // find knows whole file paths: a folder gives null, and so does a path with a leading slash.
  // exists also accepts folders, with or without a trailing slash, but "adm" fails because it ends
  // in the middle of a path segment.
  EXPECT_EQ(tree.find("admin"), nullptr);
  EXPECT_EQ(tree.find("/admin/index.html"), nullptr);
  EXPECT_TRUE(tree.exists("admin"));
  EXPECT_TRUE(tree.exists("admin/"));
  EXPECT_TRUE(tree.exists("admin/assets"));
  EXPECT_TRUE(tree.exists("theme/theme.toml"));
  EXPECT_FALSE(tree.exists("adm"));
  EXPECT_FALSE(tree.exists("dist"));

  // Four of the five files lie under admin, and their paths lose the "admin/" prefix in the
  // subtree. A folder that does not exist gives an empty tree, not an error.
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
  // The same files are mounted twice, so the one difference is the fallback: /admin/posts/12
  // answers the index page, /strict/posts/12 goes to the 404 handler.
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
  // Files under assets with a hash in their name may be cached for a year, the index page must be
  // asked for again, and logo.png gets no Cache-Control. A missing asset answers the index with
  // no-cache, so the page is not kept for a year under a script's address. /administrator shares
  // letters with /admin but is not below it.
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
      // The request names no accepted encoding, so the answer has to be plain.
      EXPECT_EQ(r.header("Content-Encoding"), "") << c.target;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // HEAD on a fallback path: no body, but the length that a GET of the index page would have.
  LocalRequest head;
  head.method = "HEAD";
  head.target = "/admin/posts/12";
  LocalResponse r = app.serve_local(head);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(index.size()));
}

// 15 + 16 asks zlib for the largest window and a gzip header, so a bare zlib stream is refused.
// The loop ends at the first result other than Z_OK; truncated input ends with an error code, not
// Z_STREAM_END. Bytes left over after the stream also count as failure, and the marker text
// returned then matches no expected body.
std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit failed>";
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_in == 0 ? out : "<not one gzip stream>";
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Files big enough to compress, beside ones that must go out as they are.
struct GzipFixture {
  // The sizes decide the cases: the index holds 200 x 12 = 2400 bytes of paragraphs, the script
  // 400 x 27 = 10800 bytes, tiny just 9. The PNG is 8 bytes of signature and 4000 zeros, which
  // would shrink well, so leaving it plain shows that the type counts and not just the size.
  std::string index = "<!doctype html><html lang=\"zh-CN\">" + Repeat("<p>frame</p>", 200);
  std::string script = Repeat("export const a = 'lucide';\n", 400);
  std::string tiny = "export{};";
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(4000, '\0');
  // Declared last because members are initialized in order of declaration and the tree is built
  // from the strings above.
  EmbeddedTree tree{{{"index.html", index},
                     {"assets/app-1.js", script},
                     {"assets/tiny-2.js", tiny},
                     {"logo.png", png}}};
};

LocalResponse Get(App& app, const std::string& target, const std::string& accept,
                  const std::string& method = "GET") {
  LocalRequest req;
  req.method = method;
  req.target = target;
  // An empty accept sends no Accept-Encoding header at all, which is not the same as sending an
  // empty one.
  if (!accept.empty()) req.headers.push_back({"Accept-Encoding", accept});
  return app.serve_local(req);
}

TEST(EmbeddedServeTest, CompressibleFilesGoOutGzippedToClientsThatAcceptIt) {
  GzipFixture fx;
  App app;
  app.serve_embedded("/admin", fx.tree);
  struct Case {
    std::string target;
    std::string accept;
    bool gzipped;
    bool varies;
    std::string body;
  };
  // "*;q=0.5" covers gzip because gzip is not named itself, while "gzip;q=0" refuses it outright.
  // Vary is expected on the plain answers of compressible files too, since a cache must know that
  // another client could get other bytes. The tiny file and the PNG have a single form and carry
  // no Vary.
  const std::vector<Case> cases = {
      {"/admin/assets/app-1.js", "gzip, deflate, br", true, true, fx.script},
      {"/admin/assets/app-1.js", "br;q=1, *;q=0.5", true, true, fx.script},
      {"/admin/assets/app-1.js", "", false, true, fx.script},
      {"/admin/assets/app-1.js", "gzip;q=0, br", false, true, fx.script},
      {"/admin/assets/app-1.js", "identity", false, true, fx.script},
      {"/admin/", "gzip", true, true, fx.index},
      {"/admin/posts/12", "gzip", true, true, fx.index},  // the fallback too
      {"/admin/assets/tiny-2.js", "gzip", false, false, fx.tiny},
      {"/admin/logo.png", "gzip", false, false, fx.png},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.accept);
    LocalResponse r = Get(app, c.target, c.accept);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Encoding"), c.gzipped ? "gzip" : "");
    EXPECT_EQ(r.header("Vary"), c.varies ? "Accept-Encoding" : "");
    // The length counts the bytes sent, so for a gzipped answer it is the compressed size.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    if (c.gzipped) {
      // For the script this means fewer than 10800 / 4 = 2700 bytes, which guards against a gzip
      // wrapper around data that was hardly compressed.
      EXPECT_LT(r.body.size(), c.body.size() / 4);
      EXPECT_EQ(Gunzip(r.body), c.body);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The cache headers do not depend on the encoding.
  EXPECT_EQ(Get(app, "/admin/assets/app-1.js", "gzip").header("Cache-Control"),
            "public, max-age=31536000, immutable");
  EXPECT_EQ(Get(app, "/admin/", "gzip").header("Cache-Control"), "no-cache");

  // HEAD must describe the gzipped form, with the compressed length, as the same GET would.
  LocalResponse head = Get(app, "/admin/assets/app-1.js", "gzip", "HEAD");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Encoding"), "gzip");
  EXPECT_EQ(head.header("Content-Length"),
            std::to_string(Get(app, "/admin/assets/app-1.js", "gzip").body.size()));
}

TEST(EmbeddedServeTest, FirstGzipRequestsAtOnceAllGetTheSameWholeBody) {
  GzipFixture fx;
  App app;
  app.serve_embedded("/admin", fx.tree);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves. The app is new in this test, so no earlier request has asked for the gzipped script.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] { bodies[i] = Get(app, "/admin/assets/app-1.js", "gzip").body; });
  }
  for (std::thread& t : threads) t.join();
  // Equal bodies alone could all be cut short in the same way, so each one is also unpacked and
  // compared with the source.
  for (const std::string& b : bodies) {
    EXPECT_EQ(b, bodies[0]);
    EXPECT_EQ(Gunzip(b), fx.script);
  }
}

}  // namespace
}  // namespace nabix::http
