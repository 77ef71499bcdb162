// Multipart uploads: fields, files with size and SHA-256, file names, limits,
// malformed input and the removal of temporary files.
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/http/multipart.h"
#include "internal/platform/http/server.h"

namespace nabix::http {
namespace {

namespace fs = std::filesystem;

// Posts hand-built multipart bodies to an App in this process, where one /upload handler parses
// them with ReadMultipart and copies the fields, file records and file contents into fixture
// members. The tests compare those copies after the request has ended. File contents have to be
// read inside the handler, because the temporary files are gone once the request is over. Upload
// clears the copies before it sends, so a test must look at one result before it asks for the
// next. The fixture directory is wiped before and after each test.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to the digest length, 32 bytes for SHA-256, so the loop below writes 64 characters.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0x2c becomes '2', then 'c'.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  // Binary mode keeps CR LF pairs and NUL bytes as they are. A file that can't be opened reads as
  // an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The delimiter lines put two more hyphens in front of this value.
constexpr const char* kBoundary = "----nabixBoundary7MA4YWxk";

// Each line in `headers` must bring its own CRLF, because the one added after it is the blank line
// that ends the header block. The CRLF after `data` belongs to the next delimiter and isn't part
// of the content.
std::string Part(const std::string& headers, const std::string& data) {
  return std::string("--") + kBoundary + "\r\n" + headers + "\r\n" + data + "\r\n";
}

std::string Close() { return std::string("--") + kBoundary + "--\r\n"; }

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // so TempFiles counts this one's files.
    temp = fs::temp_directory_path() / ("nabix-mp-" + std::to_string(::getpid()));
    fs::remove_all(temp);
    fs::create_directories(temp);
    app.post("/upload",
             [this](Context& c) {
               MultipartOptions o;
               o.temp_dir = temp.string();
               // Low enough that the 65-byte text field in RefusedInput is one byte over.
               o.max_text_bytes = 64;
               Result<MultipartForm*> form = ReadMultipart(c, o);
               if (!form.ok()) {
                 error = form.error().message();
                 c.text(400, error);
                 return;
               }
               // A second read gives the same form.
               Result<MultipartForm*> again = ReadMultipart(c, o);
               // Compares the pointers, so an equal but newly parsed form would fail.
               EXPECT_TRUE(again.ok() && *again == *form);
               values = (*form)->values();
               files = (*form)->files();
               for (const UploadedFile& f : files) {
                 // Keeps contents[i] in step with files[i].
                 contents.push_back(ReadAll(f.temp_path));
               }
               if (const UploadedFile* keep = (*form)->file("keep")) {
                 // The target lies in the same directory, but its name lacks the prefix that
                 // TempFiles counts.
                 EXPECT_TRUE((*form)->save(*keep, (temp / "kept.bin").string()).ok());
               }
               c.text(200, "ok");
             })
        .body_limit(1 << 20);
  }
  void TearDown() override { fs::remove_all(temp); }

  LocalResponse Upload(const std::string& body,
                       std::string content_type = std::string("multipart/form-data; boundary=") +
                                                  kBoundary,
                       bool chunked = false) {
    // An empty `error` after the call therefore also shows that the handler reported no refusal.
    values.clear();
    files.clear();
    contents.clear();
    error.clear();
    LocalRequest r;
    r.method = "POST";
    r.target = "/upload";
    r.headers = {{"Content-Type", content_type}};
    r.body = body;
    r.chunked = chunked;
    return app.serve_local(r);
  }

  std::size_t TempFiles() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(temp)) {
      // rfind with position 0 matches at the start of the name or not at all.
      if (e.path().filename().string().rfind("nabix-upload-", 0) == 0) ++n;
    }
    return n;
  }

  fs::path temp;
  App app;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<UploadedFile> files;
  std::vector<std::string> contents;
  std::string error;
};

TEST_F(MultipartTest, FieldsAndFiles) {
  // Bigger than one read, so delimiters straddle reads; it holds boundary-like text.
  std::string blob;
  for (int i = 0; i < 20000; ++i) blob += "line " + std::to_string(i) + "\r\n--not-it\r\n";
  // The explicit length keeps the leading NUL. The data ends in CR LF and a hyphen, which is how a
  // delimiter begins, so the parser must hand those bytes back as content. The blob comes to
  // 428,895 bytes, below the route's limit of 1 MiB.
  blob += std::string("\0\xff\r\n-", 5);
  std::string body =
      "preamble to ignore\r\n" +
      Part("Content-Disposition: form-data; name=\"slug\"\r\n", " my-file ") +
      Part(
          "Content-Disposition: form-data; name=\"file\"; "
          "filename=\"C:\\\\Users\\\\x\\\\Setup.EXE\"\r\n"
          "Content-Type: application/x-msdownload\r\n",
          blob) +
      Part("content-disposition: form-data; name=\"note\"; filename=\"dir/a \\\"q\\\".txt\"\r\n",
           "hello") +
      Part("Content-Disposition: form-data; name=\"empty\"\r\n", "") +
      Part("Content-Disposition: form-data\r\n", "no name: skipped") + Close() + "epilogue";
  LocalResponse r = Upload(body);
  ASSERT_EQ(r.status, 200) << error;
  // Comparing the whole vector also checks the order, the kept spaces, the kept empty field and
  // the absence of the nameless part.
  EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"slug", " my-file "},
                                                                      {"empty", ""}}));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].field, "file");
  // The directories go and the letter case stays.
  EXPECT_EQ(files[0].filename, "Setup.EXE");
  EXPECT_EQ(files[0].content_type, "application/x-msdownload");
  EXPECT_EQ(files[0].size, blob.size());
  EXPECT_EQ(files[0].sha256, Sha256Hex(blob));
  EXPECT_EQ(contents[0], blob);
  EXPECT_EQ(files[1].filename, "a \"q\".txt");
  // A part without a Content-Type gets an empty type, not a default one.
  EXPECT_EQ(files[1].content_type, "");
  // The digest of the five bytes "hello", written out so that it doesn't depend on Sha256Hex.
  EXPECT_EQ(files[1].sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The request is over: its temporary files are gone.
  EXPECT_FALSE(fs::exists(files[0].temp_path));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(MultipartTest, SavedFileStays) {
  std::string body =
      Part("Content-Disposition: form-data; name=\"keep\"; filename=\"k.bin\"\r\n", "keep me") +
      Close();
  ASSERT_EQ(Upload(body).status, 200) << error;
  EXPECT_EQ(ReadAll((temp / "kept.bin").string()), "keep me");
  // This is mode 0644; the mask drops bits beyond the nine permission bits.
  EXPECT_EQ(fs::status(temp / "kept.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(MultipartTest, RefusedInput) {
  struct Case {
    std::string name, body, content_type;
  };
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  const std::string file_part =
      Part("Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n", "data");
  // The cut case loses the last CRLF and two data bytes, so the body stops after "da".
  const std::vector<Case> cases = {
      {"not multipart", Close(), "application/json"},
      {"no boundary", Close(), "multipart/form-data"},
      {"no final boundary", file_part, type},
      {"cut inside a part", file_part.substr(0, file_part.size() - 4), type},
      {"no boundary at all", "just text", type},
      {"text fields too large",
       Part("Content-Disposition: form-data; name=\"t\"\r\n", std::string(65, 'x')) + Close(),
       type},
      {"garbage after boundary", std::string("--") + kBoundary + "xyz\r\n" + Close(), type},
  };
  for (const Case& c : cases) {
    LocalResponse r = Upload(c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.name;
    // A message shows that ReadMultipart itself refused the body.
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(TempFiles(), 0u) << c.name;
  }
  // The quoted boundary form is accepted.
  std::string quoted = std::string("multipart/form-data; boundary=\"") + kBoundary + "\"";
  EXPECT_EQ(Upload(file_part + Close(), quoted).status, 200) << error;
}

TEST_F(MultipartTest, OverTheRouteLimit) {
  // 2 MiB of data against a route limit of 1 MiB.
  std::string body = Part("Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n",
                          std::string(2 << 20, 'z')) +
                     Close();
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  // Declared too large: refused before the handler runs.
  EXPECT_EQ(Upload(body, type).status, 413);
  EXPECT_TRUE(error.empty());
  // Found too large while the parser reads it: the partial file goes too.
  EXPECT_EQ(Upload(body, type, /*chunked=*/true).status, 413);
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(MultipartTest, UnescapedWindowsPath) {
  // On the wire these backslashes are single. Were they taken as escapes, the name would collapse
  // to "C:devreport.pdf" and no directory could be cut off.
  std::string body = Part(
                         "Content-Disposition: form-data; name=\"f\"; "
                         "filename=\"C:\\dev\\report.pdf\"\r\n",
                         "x") +
                     Close();
  ASSERT_EQ(Upload(body).status, 200) << error;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, "report.pdf");
}

}  // namespace
}  // namespace nabix::http
