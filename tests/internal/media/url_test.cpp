/*
 * Exercises inspecting and optimising an image named by a URL, which may be remote or a file in
 * the upload folder. A server inside the test process hands out images from memory and records
 * requests, so a test can check both the answer and how often the network was used. Remote calls
 * pass a policy that admits one loopback address, while local ones resolve against a temporary
 * folder and pass an empty policy. The blocks of the optimise test share one server and one
 * folder, so its closing request count depends on all the blocks before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/media/optimizer.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/internal/media/image_fixtures.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace nabix::media {
namespace {

namespace fs = std::filesystem;
using testing::Gradient;
using testing::MakeJPEG;
using testing::MakePNG;
using testing::Solid;
using testsupport::FakeServer;

// Folders are created first since ofstream will not make them. The stream is a temporary, so it is
// closed before this returns and the bytes can be read back at once.
void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gathers six bits for each character and gives out a byte whenever eight are waiting. For "TWFu",
// T (19) and W (22) make twelve bits; the top eight are 0x4D, 'M', and four wait for the next
// character. The input may hold only alphabet characters and closing padding, without line breaks.
std::string Base64Decode(std::string_view s) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    // Padding ends the data; the bits still waiting are filler and are dropped.
    if (c == '=') break;
    // Old bits run off the top of the unsigned word, which is well defined, and the mask below
    // picks out just the byte wanted.
    acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The /32 admits exactly one address. Other loopback addresses stay refused, and the redirect case
// relies on that.
const FetchPolicy kLoopbackAllowed{*netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network")};

// Serves `files` by path; anything else is 404. Counts requests.
class ImageServer {
 public:
  explicit ImageServer(std::map<std::string, std::string> files)
      : files_(std::move(files)),
        server_([this](const testsupport::RecordedRequest& req, FakeServer::Conn& c) {
          auto it = files_.find(req.target);
          // Checked ahead of the map result, so this path redirects whatever files were given. The
          // target has the same port but another loopback address, which the policy above does not
          // admit.
          if (req.target == "/hop") {
            c.Reply(302, "",
                    "Location: http://127.0.0.2:" + std::to_string(port_.load()) + "/a.png\r\n");
          } else if (it == files_.end()) {
            c.Reply(404, "no");
          } else {
            c.Reply(200, it->second);
          }
        }) {
    // The port is known only once the server exists, so the handler reads it through this member
    // when a request arrives, not when the lambda is made.
    port_ = server_.port();
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  size_t Requests() { return server_.Requests().size(); }

 private:
  // The order of these members matters: the server comes last, so the map and the port exist
  // before its handler can run and are destroyed after it.
  std::map<std::string, std::string> files_;
  // Atomic because the handler may run while the constructor is still storing the port.
  std::atomic<int> port_{0};
  FakeServer server_;
};

TEST(InspectURL, RemoteImagesAreFetchedOnlyFromAllowedAddresses) {
  const std::string png = MakePNG(Gradient(64, 48, 4));
  ImageServer server({{"/a.png", png}});
  testsupport::TempDir up;

  Result<URLInspectResult> r =
      InspectURL("  " + server.URL("/a.png") + " ", up.path().string(), kLoopbackAllowed);
  ASSERT_OK(r);
  // The spaces put around the address above are trimmed, and the trimmed form is what comes back.
  EXPECT_EQ(r->url, server.URL("/a.png"));
  EXPECT_EQ(r->width, 64);
  EXPECT_EQ(r->height, 48);
  EXPECT_EQ(r->format, "png");
  EXPECT_EQ(r->file_size, static_cast<int64_t>(png.size()));
  const std::string prefix = "data:image/png;base64,";
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix.
  ASSERT_EQ(r->preview_url.rfind(prefix, 0), 0u);
  // The preview holds the fetched bytes unchanged, not a re-encoded image.
  EXPECT_EQ(Base64Decode(r->preview_url.substr(prefix.size())), png);
  EXPECT_EQ(server.Requests(), 1u);

  Result<URLInspectResult> missing =
      InspectURL(server.URL("/b.png"), up.path().string(), kLoopbackAllowed);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "remote image responded with HTTP 404");
  EXPECT_EQ(server.Requests(), 2u);

  // The first address is refused outright under an empty policy. The second passes the policy, but
  // its redirect leads to an address that does not, so the check has to be repeated for the
  // redirect target.
  for (const std::string& url : {server.URL("/a.png"), server.URL("/hop")}) {
    SCOPED_TRACE(url);
    const bool hop = url.ends_with("/hop");
    Result<URLInspectResult> refused =
        InspectURL(url, up.path().string(), hop ? kLoopbackAllowed : FetchPolicy{});
    ASSERT_FALSE(refused.ok());
    const std::string& m = refused.error().message();
    EXPECT_EQ(m.rfind("failed to fetch remote image: ", 0), 0u) << m;
    EXPECT_TRUE(m.ends_with(hop ? "refused to connect to 127.0.0.2 (loopback)"
                                : "refused to connect to 127.0.0.1 (loopback)"))
        << m;
  }
  EXPECT_EQ(server.Requests(), 3u);  // only the redirecting answer was asked for
}

TEST(InspectURL, ABodyIsCutAtFiftyMebibytes) {
  std::string huge = MakePNG(Solid(4, 4, 3, {1, 2, 3}));
  // 52428800 is 50 * 1024 * 1024, and 4096 bytes go beyond it. The filler follows a complete small
  // PNG, so the header is still readable after the cut.
  huge.resize(52428800 + 4096, 'z');
  ImageServer server({{"/huge.png", huge}});
  testsupport::TempDir up;
  Result<URLInspectResult> r =
      InspectURL(server.URL("/huge.png"), up.path().string(), kLoopbackAllowed);
  ASSERT_OK(r);
  // Too long a body is not an error: the call succeeds and reports the length that was kept.
  EXPECT_EQ(r->file_size, 52428800);
}

TEST(InspectURL, LocalUploadsStayInsideTheUploadFolder) {
  testsupport::TempDir root;
  const fs::path up = root.path() / "uploads";
  const std::string jpeg = MakeJPEG(Solid(30, 20, 3, {9, 9, 9}));
  Put(up / "images/2026/03/a.jpg", jpeg);
  Put(root.path() / "config.yaml", "secret: 1");
  // The link lies inside the upload folder but points out of it, so comparing path text alone
  // would let it through.
  fs::create_symlink(root.path() / "config.yaml", up / "images/link.jpg");

  Result<URLInspectResult> r = InspectURL("/uploads/images/2026/03/a.jpg", up.string(), {});
  ASSERT_OK(r);
  EXPECT_EQ(r->width, 30);
  EXPECT_EQ(r->preview_url, "/uploads/images/2026/03/a.jpg");
  // A path without the /uploads/ prefix is taken relative to the upload folder.
  EXPECT_OK(InspectURL("images/2026/03/a.jpg", up.string(), {}));

  struct Case {
    const char* url;
    std::string shown;  // the path the message names
  };
  // Escapes and a plainly absent file give the same opening message, naming the path arrived at.
  // "/etc/passwd" has no uploads prefix and so lands under the folder, while "%2e%2e" is decoded
  // to ".." before the path is judged.
  const Case cases[] = {
      {"/uploads/../config.yaml", (root.path() / "config.yaml").string()},
      {"/uploads/images/link.jpg", (up / "images/link.jpg").string()},
      {"/etc/passwd", (up / "etc/passwd").string()},
      {"https://evil.example/uploads/%2e%2e/config.yaml", (root.path() / "config.yaml").string()},
      {"/uploads/images/none.jpg", (up / "images/none.jpg").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<URLInspectResult> bad = InspectURL(c.url, up.string(), {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("local image not found at " + c.shown + ": ", 0), 0u)
        << bad.error().message();
  }
  EXPECT_EQ(InspectURL(" \t", up.string(), {}).error().message(), "empty image url");
}

// The two flags after the folder are save and overwrite, in that order. Overwrite alone is enough
// to write a local file, as the later blocks show.
TEST(OptimizeURL, PreviewSaveAndOverwrite) {
  testsupport::TempDir root;
  const fs::path up = root.path() / "uploads";
  // Both images are 1500 wide, above the default limit, so results come out 1200 wide.
  const std::string png = MakePNG(Gradient(1500, 100, 4));
  const std::string jpeg = MakeJPEG(Gradient(1500, 100, 3), {.quality = 97});
  ImageServer server({{"/r.png", png}, {"/r.jpg", jpeg}});

  {
    SCOPED_TRACE("remote, preview only; the scheme read without case and trimmed");
    std::string url = server.URL("/r.jpg");
    // Swaps the four letters of "http" for a space and capitals, testing the trimming and the
    // scheme match together.
    url.replace(0, 4, " HTTP");
    Result<URLOptimizeResult> r = OptimizeURL(url, up.string(), false, false, {}, kLoopbackAllowed);
    ASSERT_OK(r);
    EXPECT_EQ(r->result.final_width, 1200);
    // "/9j/" is the base64 form of FF D8 FF, the first bytes of a JPEG, so the label and the data
    // are checked together.
    EXPECT_EQ(r->preview_data_url.rfind("data:image/jpeg;base64,/9j/", 0), 0u);
    EXPECT_EQ(r->saved_url, "");
    EXPECT_FALSE(r->overwritten);
    // A preview must leave no trace on disk, not even the upload folder itself.
    EXPECT_FALSE(fs::exists(up));
  }
  {
    SCOPED_TRACE("remote, overwrite");
    Result<URLOptimizeResult> r =
        OptimizeURL(server.URL("/r.jpg"), up.string(), true, true, {}, kLoopbackAllowed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kOverwriteRemoteRefusal);
  }
  {
    SCOPED_TRACE("remote PNG saved as new");
    // The expected month folder is worked out in UTC, not local time.
    const timefmt::Time now = timefmt::NowUTC();
    Result<URLOptimizeResult> r =
        OptimizeURL(server.URL("/r.png"), up.string(), true, false, {}, kLoopbackAllowed);
    ASSERT_OK(r);
    const std::string month = fmt::format("{:04d}/{:02d}", now.Year(), now.Month());
    ASSERT_EQ(r->saved_url.rfind("/uploads/images/" + month + "/", 0), 0u) << r->saved_url;
    EXPECT_TRUE(r->saved_url.ends_with(".png"));
    // The sample date only supplies the length of the prefix; a 36-character name and the four of
    // ".png" follow it.
    EXPECT_EQ(r->saved_url.size(), std::string("/uploads/images/2026/03/").size() + 36 + 4);
    // The leading slash is dropped because joining an absolute path with / would replace the root
    // folder.
    const std::string saved = testing::ReadBytes(root.path() / r->saved_url.substr(1));
    EXPECT_EQ(saved.substr(1, 3), "PNG");
    EXPECT_EQ(r->preview_data_url.rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(static_cast<int64_t>(saved.size()), r->result.optimized_size);
  }
  {
    SCOPED_TRACE("convert_to_webp: a PNG comes out as JPEG, label, name and bytes alike");
    OptimizerOptions o;
    o.convert_to_webp = true;
    Result<URLOptimizeResult> r =
        OptimizeURL(server.URL("/r.png"), up.string(), true, false, o, kLoopbackAllowed);
    ASSERT_OK(r);
    EXPECT_TRUE(r->saved_url.ends_with(".jpg"));
    EXPECT_EQ(testing::ReadBytes(root.path() / r->saved_url.substr(1)).substr(0, 2), "\xff\xd8");
    EXPECT_EQ(r->preview_data_url.rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  }
  {
    SCOPED_TRACE("a full URL of any host names the local upload; overwrite keeps a backup");
    Put(up / "images/old/p.JPG", jpeg);
    OptimizerOptions o;
    o.backup_policy = "backup_original";
    Result<URLOptimizeResult> r = OptimizeURL("https://cdn.invalid/uploads/images/old/p.JPG",
                                              up.string(), true, true, o, FetchPolicy{});
    ASSERT_OK(r);
    EXPECT_TRUE(r->overwritten);
    EXPECT_EQ(r->saved_url, "/uploads/images/old/p.JPG");
    EXPECT_EQ(testing::ReadBytes(up / "images/old/p.original.JPG"),
              jpeg);  // the extension as spelled
    EXPECT_EQ(static_cast<int64_t>(testing::ReadBytes(up / "images/old/p.JPG").size()),
              r->result.optimized_size);
    EXPECT_EQ(fs::directory_iterator(up / "images/old") == fs::directory_iterator(), false);
    // Two entries are the new image and its backup, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(up / "images/old"), fs::directory_iterator()),
              2);
  }
  {
    SCOPED_TRACE("convert_to_webp in place: the PNG stays PNG under its name, label alike");
    Put(up / "images/new/s.png", png);
    OptimizerOptions o;
    o.convert_to_webp = true;
    Result<URLOptimizeResult> r =
        OptimizeURL("/uploads/images/new/s.png", up.string(), false, true, o, {});
    ASSERT_OK(r);
    EXPECT_TRUE(r->overwritten);
    EXPECT_EQ(r->result.final_width, 1200);
    const std::string written = testing::ReadBytes(up / "images/new/s.png");
    // Overwriting keeps the file's name, so the bytes must stay PNG to match it, although the same
    // option gave a JPEG when saving under a new name.
    EXPECT_EQ(written.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(static_cast<int64_t>(written.size()), r->result.optimized_size);
    EXPECT_EQ(r->preview_data_url.rfind("data:image/png;base64,", 0), 0u);
  }
  {
    SCOPED_TRACE("a local GIF is never overwritten by its first frame");
    const std::string gif = testing::MakeGIF(20, 20, 0, 0, Solid(20, 20, 3, {255, 0, 0}), false);
    Put(up / "images/a.gif", gif);
    Result<URLOptimizeResult> r =
        OptimizeURL("/uploads/images/a.gif", up.string(), false, true, {}, {});
    ASSERT_OK(r);
    // Skipping is a success, not an error: the result gives the reason, and the file keeps its
    // bytes.
    EXPECT_TRUE(r->result.skipped);
    EXPECT_EQ(r->result.skip_reason, "Format .gif does not require lossy resize");
    EXPECT_FALSE(r->overwritten);
    EXPECT_EQ(testing::ReadBytes(up / "images/a.gif"), gif);
  }
  // Inspection and fetch for each of the three remote successes; the
  // refused overwrite is inspected first, as every call is.
  EXPECT_EQ(server.Requests(), 2u * 3 + 1);
}

}  // namespace
}  // namespace nabix::media
