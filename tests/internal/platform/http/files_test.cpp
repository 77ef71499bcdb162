// Static files: ranges, conditional requests, confinement, types, gzip and
// attachments, through the whole pipeline without a network.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/files.h"
#include "internal/platform/http/server.h"
#include "tests/internal/platform/http/raw_client.h"

namespace nabix::http {
namespace {

namespace fs = std::filesystem;

// 2024-01-02 03:04:05 UTC.
constexpr int64_t kMtime = 1704164645;
// The same moment as kMtime in HTTP date form; the two must change together.
constexpr const char* kMtimeText = "Tue, 02 Jan 2024 03:04:05 GMT";

void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the data is on the file before
  // its time is set. A later write would move the time again.
  std::ofstream(p, std::ios::binary) << data;
  timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Multiplying by 7 puts all 26 letters in each row of 26, and i / 26 shifts every row by one:
// index 0 gives 'a', 1 gives 'h', 26 gives 'b'. The pattern repeats only after 676 bytes, so a
// range cut a few bytes off shows up as different text.
std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return s;
}

// 15 + 32 lets zlib recognize a gzip or a zlib header by itself. Output is gathered in 64 KiB
// pieces until inflate returns something other than Z_OK; unless that is the end of the stream,
// the marker text makes the comparison fail.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Builds a fresh served folder, and a second folder outside it, for each test. /files goes through
// serve_dir, while /attach and /send call SendFile from a handler and keep its result in last. Get
// sends requests through the pipeline without a socket; one test starts the same app on a real
// port.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the path, hence the removal before anything is written.
    root = fs::temp_directory_path() / ("nabix-files-" + std::to_string(::getpid()));
    // The outside folder's path begins with the root's whole path, so a confinement check that
    // compared bare string prefixes would wrongly accept it.
    outside = root.string() + "-outside";
    fs::remove_all(root);
    fs::remove_all(outside);
    page = Pattern(1000);
    // Large enough to be answered as a stream, where the 1000 bytes of page.txt are small enough
    // to pack in one piece.
    big = Pattern(300000);
    WriteFile(root / "page.txt", page);
    WriteFile(root / "big.txt", big);
    WriteFile(root / "image.png", "\x89PNG\r\n\x1a\n" + Pattern(600));
    // Without an extension the type has to come from the content: this one should be seen as HTML,
    // the control bytes of blob as a plain octet stream.
    WriteFile(root / "noext", "<html><body>sniffed</body></html>");
    // The length is given because the literal contains a NUL, at which the string would otherwise
    // end.
    WriteFile(root / "blob", std::string("\x01\x02\x03\x00", 4));
    WriteFile(root / "dir" / "index.html", "<p>index</p>");
    fs::create_directories(root / "empty-dir");
    WriteFile(fs::path(outside) / "secret.txt", "secret");
    // Two links lead out of the root, one to a file and one to a folder, and must not be followed.
    // in-link points to a file inside the root and must work.
    fs::create_symlink(fs::path(outside) / "secret.txt", root / "out-link");
    fs::create_symlink(fs::path(outside), root / "out-dir");
    fs::create_symlink(root / "page.txt", root / "in-link");

    DirOptions options;
    // Set for /files alone: the /send route calls SendFile with default options and has no
    // decorate hook.
    options.file.gzip = true;
    options.file.decorate = [](Context& c, std::string_view type) {
      c.set_header("X-Content-Type-Options", "nosniff");
      // rfind with position 0 is a starts-with test, so a charset after the type does not matter.
      if (type.rfind("text/html", 0) == 0) c.set_header("Content-Security-Policy", "sandbox");
    };
    app.serve_dir("/files", root.string(), options);
    app.get("/attach", [this](Context& c) {
      SendFileOptions o;
      // A space and a two-byte UTF-8 letter, so both forms of the file name in the header are put
      // to use.
      o.attachment_name = "my report \xc3\xa4.pdf";
      o.content_type = "application/pdf";
      last = SendFile(c, (root / "page.txt").string(), o);
    });
    app.get("/send/{name}",
            [this](Context& c) { last = SendFile(c, (root / c.param("name")).string()); });
    app.on_error(404, [](Context& c) { c.text(404, "NF"); });
  }
  void TearDown() override {
    fs::remove_all(root);
    fs::remove_all(outside);
  }

  LocalResponse Get(std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
    LocalRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    return app.serve_local(r);
  }

  fs::path root;
  std::string outside;
  std::string page, big;
  App app;
  // Written by the /attach and /send handlers; requests to /files leave it as it was.
  SendResult last;
};

TEST_F(FilesTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // "" when absent
    std::string body;           // for single ranges and 200
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/1000", page.substr(0, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", page.substr(990)},
      {"bytes=-10", 206, "bytes 990-999/1000", page.substr(990)},
      {"bytes=995-2000", 206, "bytes 995-999/1000", page.substr(995)},
      {"bytes=-2000", 206, "bytes 0-999/1000", page},
      {"bytes= 5-5 ", 206, "bytes 5-5/1000", page.substr(5, 1)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=1000-1200", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      {"bytes=abc", 416, "", ""},
      {"bytes=5-2", 416, "", ""},
      {"bytes=--5", 416, "", ""},
      {"items=0-1", 416, "", ""},
      // Overlapping ranges larger than the file: the whole file.
      {"bytes=0-999,0-999", 200, "", page},
  };
  for (const Case& c : cases) {
    LocalResponse r = Get("/files/page.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    // For 416 the body and its length are left unchecked; status and Content-Range are what the
    // client acts on.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    }
    EXPECT_EQ(r.header("ETag"), "");
  }
}

TEST_F(FilesTest, MultipleRangesAsByteranges) {
  LocalResponse r = Get("/files/page.txt", {{"Range", "bytes=0-1, 10-12"}});
  EXPECT_EQ(r.status, 206);
  std::string type = r.header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is the server's choice, so it is read from the header and then used to build the
  // expected body.
  std::string b = type.substr(type.find('=') + 1);
  // Each part opens with the boundary and carries its own range and type; the last boundary ends
  // in two more dashes. The file gives just 2 + 3 bytes here, but Content-Length has to count the
  // delimiters and part headers too.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: text/plain; " +
                     "charset=utf-8\r\n\r\n" + page.substr(0, 2) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 10-12/1000\r\nContent-Type: text/plain; " +
                     "charset=utf-8\r\n\r\n" + page.substr(10, 3) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
}

TEST_F(FilesTest, ConditionalRequests) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // One second on either side of the file's time, the smallest step an HTTP date can show.
  const std::string before = "Tue, 02 Jan 2024 03:04:04 GMT";
  const std::string after = "Tue, 02 Jan 2024 03:04:06 GMT";
  // Not modified means the file is no newer than the date given: the same second and one later
  // give 304, one second earlier gives 200. A date that cannot be read is ignored, and the older
  // form with a full weekday name is accepted. If-Range with another date or with a tag drops the
  // range, so the client gets the whole file with 200 instead of a piece that may not fit what it
  // holds.
  const std::vector<Case> cases = {
      {{}, 200},
      {{{"If-Modified-Since", kMtimeText}}, 304},
      {{{"If-Modified-Since", after}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", kMtimeText}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      // A tag list never matches (no entity tags), and If-Modified-Since is
      // then not looked at.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kMtimeText}}, 200},
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}}, 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", before}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, 200},
  };
  for (const Case& c : cases) {
    LocalResponse r = Get("/send/page.txt", c.headers);
    std::string label =
        c.headers.empty() ? "none" : c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(r.status, c.status) << label;
    // The result returned to the handler must agree with the status the client sees, for 304 and
    // 412 as well.
    EXPECT_EQ(last.status, c.status) << label;
    EXPECT_EQ(r.header("Last-Modified"), kMtimeText) << label;
    EXPECT_EQ(r.header("ETag"), "") << label;
    // A 304 has neither body nor Content-Type, but Last-Modified is expected on each of these
    // answers.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << label;
      EXPECT_EQ(r.header("Content-Type"), "") << label;
    }
  }
}

TEST_F(FilesTest, FoldersConfinementAndTypes) {
  struct Case {
    std::string target;
    int status;
    std::string type;  // checked for 200
    std::string body;  // checked when not empty
  };
  // /files itself is 404 because the root has no index.html and folders are not listed, while
  // /files/dir answers its index with or without the final slash. Paths with dot segments, plain
  // or percent-encoded, get 400 and not the 404 handler's text.
  const std::vector<Case> cases = {
      {"/files/page.txt", 200, "text/plain; charset=utf-8", ""},
      {"/files/image.png", 200, "image/png", ""},
      {"/files/noext", 200, "text/html; charset=utf-8", ""},
      {"/files/blob", 200, "application/octet-stream", ""},
      {"/files/dir", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/files/dir/", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/files/in-link", 200, "", ""},
      {"/files/empty-dir", 404, "", "NF"},
      {"/files/missing", 404, "", "NF"},
      {"/files", 404, "", "NF"},
      {"/files/", 404, "", "NF"},
      // Links that lead out of the root are not followed.
      {"/files/out-link", 404, "", "NF"},
      {"/files/out-dir/secret.txt", 404, "", "NF"},
      // Refused at intake, before any route.
      {"/files/../page.txt", 400, "", ""},
      {"/files/%2e%2e/page.txt", 400, "", ""},
  };
  for (const Case& c : cases) {
    LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200 && !c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Checked for every target, whatever the status: the outside file's text must not appear even
    // in an error body.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
  LocalResponse html = Get("/files/dir/");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(html.header("Content-Security-Policy"), "sandbox");
  // The hook adds the sandbox for HTML alone, so a text file must come without it.
  EXPECT_EQ(Get("/files/page.txt").header("Content-Security-Policy"), "");
}

TEST_F(FilesTest, Gzip) {
  // A weight of 0.5 is low but not zero, so gzip is still acceptable, and deflate, though listed
  // first, is not what the server answers with.
  LocalResponse r = Get("/files/page.txt", {{"Accept-Encoding", "deflate, gzip;q=0.5"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  // A gzipped answer offers no ranges, since range offsets count the bytes of the plain file.
  EXPECT_EQ(r.header("Accept-Ranges"), "");
  EXPECT_EQ(Gunzip(r.body), page);

  // Large: streamed in chunks.
  r = Get("/files/big.txt", {{"Accept-Encoding", "gzip"}});
  // Checks that the large file really went the chunked way; the small one above covers the other.
  EXPECT_TRUE(r.streamed);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(r.body), big);

  struct Case {
    std::string target, accept, range;
  };
  // Four reasons to stay plain: an image type, gzip refused with q=0, gzip not listed, and a Range
  // header, which wins over compression.
  const std::vector<Case> plain = {
      {"/files/image.png", "gzip", ""},
      {"/files/page.txt", "gzip;q=0", ""},
      {"/files/page.txt", "br", ""},
      {"/files/page.txt", "gzip", "bytes=0-3"},
  };
  for (const Case& c : plain) {
    std::vector<std::pair<std::string, std::string>> h = {{"Accept-Encoding", c.accept}};
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    LocalResponse p = Get(c.target, h);
    EXPECT_EQ(p.header("Content-Encoding"), "") << c.target << " " << c.accept;
    // Guards against a missing encoding header that merely comes from an empty answer.
    EXPECT_NE(p.body.size(), 0u);
  }
  EXPECT_EQ(Get("/files/page.txt", {{"Accept-Encoding", "*"}}).header("Content-Encoding"), "gzip");
}

TEST_F(FilesTest, LargeFilesStreamAndHeadSendsNoBody) {
  // The file is streamed, yet its length is known beforehand and is announced, and bytes_sent
  // counts the same 300000 bytes.
  LocalResponse r = Get("/send/big.txt");
  EXPECT_TRUE(r.streamed);
  EXPECT_EQ(r.header("Content-Length"), "300000");
  EXPECT_EQ(r.body, big);
  EXPECT_EQ(last.bytes_sent, 300000u);
  EXPECT_FALSE(last.interrupted);

  // HEAD gives the GET's length without a body, for the streamed file and for the small one.
  r = Get("/files/big.txt", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "300000");
  EXPECT_EQ(r.body, "");
  r = Get("/files/page.txt", {}, "HEAD");
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(r.body, "");
}

TEST_F(FilesTest, Attachment) {
  LocalResponse r = Get("/attach");
  // In the quoted name each byte outside ASCII becomes an underscore, so the two bytes C3 A4 give
  // "__". The filename* form keeps them percent-encoded for clients that understand it.
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"my report __.pdf\"; filename*=UTF-8''my%20report%20%C3%A4.pdf");
  // The type set in the options wins over the one page.txt would get.
  EXPECT_EQ(r.header("Content-Type"), "application/pdf");
  // A quote or backslash would upset the quoted string and a carriage return would break the
  // header line, so all three become underscores there; the encoded form carries them as %22, %5C
  // and %0D.
  EXPECT_EQ(ContentDisposition("a\"b\\c\r.txt"),
            "attachment; filename=\"a_b_c_.txt\"; filename*=UTF-8''a%22b%5Cc%0D.txt");
  // A missing file: 404 without a body for the 404 handler.
  r = Get("/send/none.txt");
  // SendFile leaves the body unwritten for a missing file, so the app's 404 handler supplies "NF",
  // and the handler still learns the 404 from the result.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "NF");
  EXPECT_EQ(last.status, 404);
}

// The same folder over a real connection: bodies by sendfile from the I/O
// thread (found files), by a worker (SendFile in a handler, misses), ranges,
// gzip and HEAD, all on one kept connection.
TEST_F(FilesTest, OverTheNetwork) {
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  testing::RawClient c(app.port());
  // All these requests share one connection, so an answer whose length is off by a byte would
  // spoil the reading of the next one. For HEAD the reader is told to expect no body in spite of
  // the Content-Length.
  auto get = [&](const std::string& target, const std::string& extra = "",
                 const std::string& method = "GET") {
    EXPECT_TRUE(c.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"));
    return c.read_response(method == "HEAD");
  };
  auto whole = get("/files/big.txt");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("content-length"), "300000");
  // Compared inside EXPECT_TRUE so that a failure does not print both 300000-byte strings.
  EXPECT_TRUE(whole->body == big);
  auto small = get("/files/page.txt");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, page);
  EXPECT_EQ(small->header("last-modified"), kMtimeText);
  auto range = get("/files/big.txt", "Range: bytes=1000-1999\r\n");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, big.substr(1000, 1000));
  auto ranges = get("/files/page.txt", "Range: bytes=0-1,10-11\r\n");
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->status, 206);
  EXPECT_NE(ranges->body.find(page.substr(10, 2)), std::string::npos);
  auto head = get("/files/big.txt", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "300000");
  auto zipped = get("/files/big.txt", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->header("content-encoding"), "gzip");
  EXPECT_TRUE(Gunzip(zipped->body) == big);
  auto by_worker = get("/send/big.txt");
  ASSERT_TRUE(by_worker);
  EXPECT_TRUE(by_worker->body == big);
  // A miss and a link out of the root must look alike to the client, and neither may end the
  // connection, which the next request uses again.
  auto missing = get("/files/none.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "NF");
  auto escaping = get("/files/out-link");
  ASSERT_TRUE(escaping);
  EXPECT_EQ(escaping->status, 404);
  auto folder = get("/files/dir/");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->body, "<p>index</p>");

  // Clients that leave in the middle of a file: the kernel's send fails
  // (without a signal that would end the process) and the server goes on.
  for (int i = 0; i < 20; ++i) {
    testing::RawClient gone(app.port());
    ASSERT_TRUE(gone.send("GET /files/big.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    // Waiting for the end of the headers makes sure the answer has begun before the client leaves.
    ASSERT_TRUE(gone.read_until("\r\n\r\n", &head));
    // Takes turns between the two ways of leaving, so both are tried ten times.
    if (i % 2 == 0) {
      gone.reset();
    } else {
      gone.drain_and_close();
    }
  }
  // Sent on the first connection, which stayed open while twenty others broke off.
  auto after = get("/files/page.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, page);
  app.shutdown(std::chrono::seconds(1));
}

// A file already sent (and so kept open for the next request) that changes
// on disk: the next answer is the file as it is now, with its current
// length and time, or 404 when its name no longer leads to a file inside
// the root.
TEST_F(FilesTest, AChangedFileIsAnsweredAsItIsNow) {
  const std::string fresh = "fresh bytes";
  struct Case {
    std::string label;
    std::function<void(const fs::path& file)> change;
    int status;
    std::string body;           // checked for 200
    std::string last_modified;  // checked for 200
  };
  const std::vector<Case> cases = {
      {"rewritten in place, same length and time",
       [](const fs::path& f) {
         // Opening with ios::in as well keeps the old content, so three bytes are overwritten and
         // the length stays 1000. With the time put back too, neither length nor time reveals the
         // change, and the answer must still show the new bytes.
         std::ofstream(f, std::ios::binary | std::ios::in) << "XYZ";
         timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
         ::utimensat(AT_FDCWD, f.c_str(), times, 0);
       },
       200, "XYZ" + Pattern(1000).substr(3), kMtimeText},
      {"grown in place",
       [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "+tail"; },
       200, Pattern(1000) + "+tail", ""},
      {"replaced by a renamed file",
       [&](const fs::path& f) {
         // The new content is written beside the file and renamed over it, so the name leads to
         // another file while the old one may still be open. Its time is 60 seconds later, which
         // turns 03:04:05 into 03:05:05.
         fs::path tmp = f.string() + ".new";
         WriteFile(tmp, fresh);
         timespec times[2] = {{kMtime + 60, 0}, {kMtime + 60, 0}};
         ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
         fs::rename(tmp, f);
       },
       200, fresh, "Tue, 02 Jan 2024 03:05:05 GMT"},
      {"removed", [](const fs::path& f) { fs::remove(f); }, 404, "", ""},
      {"replaced by a link out of the root",
       [&](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(fs::path(outside) / "secret.txt", f);
       },
       404, "", ""},
      {"its folder replaced by a link to an outside folder with the same name in it",
       [&](const fs::path& f) {
         // The outside folder holds a regular file of the same name, so the last part of the path
         // is no link; the way out is the parent folder. Checking the file alone would not notice
         // it.
         WriteFile(fs::path(outside) / "twin" / f.filename(), "secret");
         fs::remove_all(f.parent_path());
         fs::create_symlink(fs::path(outside) / "twin", f.parent_path());
       },
       404, "", ""},
      {"replaced by a folder",
       [](const fs::path& f) {
         // The new folder has no index.html, so it is a 404 like any folder without one.
         fs::remove(f);
         fs::create_directories(f);
       },
       404, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own, because some of them remove or replace the parent
    // folder.
    std::string rel = "changing/" + std::to_string(n) + "/file.txt";
    fs::path file = root / rel;
    WriteFile(file, Pattern(1000));
    ++n;
    // Asked twice so that the file is known to the server, and has been reused once, before it
    // changes.
    for (int i = 0; i < 2; ++i) {
      LocalResponse before = Get("/files/" + rel);
      ASSERT_EQ(before.status, 200) << c.label;
      ASSERT_EQ(before.body, Pattern(1000)) << c.label;
    }
    c.change(file);
    LocalResponse r = Get("/files/" + rel);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.label;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.label;
      if (!c.last_modified.empty()) {
        EXPECT_EQ(r.header("Last-Modified"), c.last_modified) << c.label;
      }
      // A suffix range depends on the current length: the grown file has 1005 bytes, so the last
      // three must be "ail" from the added tail, not the end of the old 1000.
      LocalResponse range = Get("/files/" + rel, {{"Range", "bytes=-3"}});
      EXPECT_EQ(range.status, 206) << c.label;
      EXPECT_EQ(range.body, c.body.substr(c.body.size() - 3)) << c.label;
    } else {
      EXPECT_EQ(r.body, "NF") << c.label;
    }
  }
}

// Files larger than the socket's buffers, sent from the only I/O thread.
class LargeFileTest : public ::testing::Test {
 protected:
  // 24 << 20 is 25165824 bytes.
  static constexpr std::size_t kSize = 24u << 20;

  void SetUp() override {
    root = fs::temp_directory_path() / ("nabix-large-" + std::to_string(::getpid()));
    fs::remove_all(root);
    data = Pattern(kSize);
    WriteFile(root / "large.bin", data);
    WriteFile(root / "small.txt", "small");
    ServerOptions options;
    // With one I/O thread, a send that blocked on a slow client would hold up every other
    // connection, which is what these tests would notice.
    options.io_threads = 1;
    app = std::make_unique<App>(options);
    app->serve_dir("/files", root.string());
    ASSERT_TRUE(app->start("127.0.0.1:0").ok());
  }
  void TearDown() override {
    // The server is destroyed before the folder it serves is removed.
    app.reset();
    fs::remove_all(root);
  }

  fs::path root;
  std::string data;
  std::unique_ptr<App> app;
};

// The reader takes its time; the file arrives whole and unchanged, and the
// I/O thread answers others meanwhile.
TEST_F(LargeFileTest, ASlowReaderGetsTheWholeFile) {
  testing::RawClient slow(app->port());
  ASSERT_TRUE(slow.send("GET /files/large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(slow.read_until("\r\n\r\n", &head));
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << head;
  std::string body, piece;
  bool others_checked = false;
  while (body.size() < kSize) {
    // The last read asks just for what is left; asking for more would wait for bytes that never
    // come.
    std::size_t n = std::min<std::size_t>(256 * 1024, kSize - body.size());
    ASSERT_TRUE(slow.read_exact(n, &piece)) << "after " << body.size();
    body += piece;
    // 96 pieces of 256 KiB with 4 ms between them stretch the transfer over at least 384 ms, so
    // the server has to wait for room again and again.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    // Done once, after the first piece, while most of the file is still to be read. The second
    // connection must get its answer although the first transfer is unfinished.
    if (!others_checked) {
      auto other = testing::Fetch(app->port(), "GET /files/small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(other);
      EXPECT_EQ(other->body, "small");
      others_checked = true;
    }
  }
  EXPECT_TRUE(body == data) << "the body differs";
  // The connection is kept for the next request.
  ASSERT_TRUE(slow.send("GET /files/small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading a correct answer here also shows that no stray bytes followed the large body.
  auto next = slow.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");
}

// Clients that stop reading and leave in the middle of the file: their
// connections end at once (the stop finds nothing running) and the server
// goes on.
TEST_F(LargeFileTest, AClientLeavingMidFileFreesItsConnection) {
  // Runs once with a reset and once with an ordinary close, as the server learns of the two in
  // different ways.
  for (bool reset : {true, false}) {
    testing::RawClient gone(app->port());
    ASSERT_TRUE(gone.send("GET /files/large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    ASSERT_TRUE(gone.read_until("\r\n\r\n", &head));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the send waits for room
    if (reset) {
      gone.reset();
    } else {
      gone.close();
    }
  }
  auto after = testing::Fetch(app->port(), "GET /files/small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "small");
  // A false result means that nothing had to be cut off; the five seconds are the longest the stop
  // may wait for connections.
  EXPECT_FALSE(app->shutdown(std::chrono::seconds(5))) << "a connection was still sending";
}

// The completion notice of SendFile: one call per answer, after the file's
// bytes have left or failed to, telling a client that left mid-file from one
// that read the whole file.
class SentNoticeTest : public LargeFileTest {
 protected:
  void SetUp() override {
    // The base creates and starts app, so it has to run before a route can be added to it.
    LargeFileTest::SetUp();
    app->get("/send/{name}", [this](Context& ctx) {
      SendFileOptions options;
      // The notice does not run in the test's own thread, so the count and the promise are touched
      // under the lock.
      options.sent = [this](const SendResult& res) {
        std::lock_guard lock(mu);
        ++calls;
        // A promise takes one value, and a second set_value throws. So a test calls Next after
        // each answer, before it sends the next request.
        promise.set_value(res);
      };
      SendFile(ctx, (root / std::string(ctx.param("name"))).string(), options);
    });
  }
  SendResult Next() {
    // Waits for the notice without holding mu, because the callback needs mu to deliver the value;
    // locking first would block both for good. Afterwards a new promise and its future are put in
    // place for the next answer.
    SendResult res = result.get();
    std::lock_guard lock(mu);
    promise = {};
    result = promise.get_future();
    return res;
  }

  // Guards calls and promise, which the callback and the test both use.
  std::mutex mu;
  int calls = 0;  // guarded by mu
  std::promise<SendResult> promise;
  // Must stay below promise, from which it is initialized.
  std::future<SendResult> result = promise.get_future();
};

TEST_F(SentNoticeTest, TellsHowEachAnswerEnded) {
  {
    testing::RawClient whole(app->port());
    ASSERT_TRUE(whole.send("GET /send/large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = whole.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.size(), kSize);
    SendResult sent = Next();
    EXPECT_EQ(sent.status, 200);
    EXPECT_FALSE(sent.interrupted);
  }
  {
    testing::RawClient gone(app->port());
    ASSERT_TRUE(gone.send("GET /send/large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    ASSERT_TRUE(gone.read_until("\r\n\r\n", &head));
    // The headers have arrived but most of the 24 MiB has not, so the server cannot have finished
    // sending.
    gone.reset();
    SendResult sent = Next();
    // The status stays 200 because it had already gone out with the headers; the interrupted flag
    // alone tells this ending from a complete one.
    EXPECT_EQ(sent.status, 200);
    EXPECT_TRUE(sent.interrupted) << "a client that left mid-file";
  }
  struct Case {
    std::string request;
    int status;
  };
  // A partial answer, a 304 without a body and a 404 also give one notice each, and none counts as
  // interrupted. The date in 2100 lies after the file's time, hence the 304.
  const std::vector<Case> cases = {
      {"GET /send/small.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n", 206},
      {"GET /send/small.txt HTTP/1.1\r\nHost: x\r\n"
       "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
       304},
      {"GET /send/missing.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    auto res = testing::Fetch(app->port(), c.request);
    ASSERT_TRUE(res) << c.request;
    // Waiting here takes this answer's notice and prepares the promise for the next request.
    SendResult sent = Next();
    EXPECT_EQ(sent.status, c.status) << c.request;
    EXPECT_FALSE(sent.interrupted) << c.request;
  }
  std::lock_guard lock(mu);
  // Two large downloads and three short requests make five; a notice sent twice or left out would
  // change the count.
  EXPECT_EQ(calls, 5) << "one notice per answer";
}

}  // namespace
}  // namespace nabix::http
