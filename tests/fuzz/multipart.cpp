// The multipart parser, through the whole request pipeline. The input's first
// line is the boundary parameter, the rest the body (sent chunked when the
// first byte is odd). Whatever it holds, the request is answered, and no
// temporary file outlives it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal/platform/http/multipart.h"
#include "internal/platform/http/server.h"
#include "tests/fuzz/check.h"

using namespace nabix;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  Fixture() {
    temp = fs::temp_directory_path() / ("nabix-fuzz-mp-" + std::to_string(::getpid()));
    fs::create_directories(temp);
    app.post("/upload",
             [this](http::Context& c) {
               http::MultipartOptions options;
               options.temp_dir = temp.string();
               options.max_text_bytes = 4096;
               options.max_parts = 64;
               Result<http::MultipartForm*> form = http::ReadMultipart(c, options);
               if (!form.ok()) return c.text(400, form.error().message());
               for (const http::UploadedFile& f : (*form)->files()) {
                 fuzz::Check(f.sha256.size() == 64, "digest length");
                 fuzz::Check(fs::file_size(f.temp_path) == f.size, "file size");
               }
               c.text(200, "ok");
             })
        .body_limit(1 << 20);
  }
  ~Fixture() { fs::remove_all(temp); }

  fs::path temp;
  http::App app;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = [] {
    auto* made = new Fixture();
    // The fixture is never destroyed; its folder, empty between inputs, goes
    // at exit.
    static const fs::path temp = made->temp;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(temp, ec);
    });
    return made;
  }();
  const std::string_view input = fuzz::AsText(data, size);
  const size_t nl = input.find('\n');
  http::LocalRequest request;
  request.method = "POST";
  request.target = "/upload";
  request.headers = {
      {"Content-Type", "multipart/form-data; boundary=" + std::string(input.substr(0, nl))}};
  request.body = nl == std::string_view::npos ? "" : std::string(input.substr(nl + 1));
  request.chunked = size > 0 && data[0] % 2 == 1;
  const http::LocalResponse response = fixture->app.serve_local(request);
  fuzz::Check(response.status == 200 || response.status == 400 || response.status == 413, "status");
  fuzz::Check(fs::is_empty(fixture->temp), "temporary files outlive the request");
  return 0;
}
