// A demo of the HTTP layer for outside checks (demo_check.sh, or by hand with
// curl): a folder, an embedded tree, uploads, an event stream and downloads.
//
//   http_demo_server --root DIR [--port N] [--temp-dir DIR] [--upload-limit BYTES]
//
// Prints "PORT <n>" once it listens on 127.0.0.1; reports what the stream
// and download handlers saw on standard output; stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_test_tree.h"
#include "internal/platform/http/embed.h"
#include "internal/platform/http/files.h"
#include "internal/platform/http/multipart.h"
#include "internal/platform/http/server.h"
#include "internal/platform/text/text.h"

namespace {

std::mutex out_mu;

// Handlers may report from different threads, so the lock keeps each line and its flush together.
// The flush matters when standard output is a pipe: the C library would otherwise hold the lines
// in its buffer and a script waiting for the port would not see it.
void Report(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nabix;
  std::string port = "0", root = ".", temp_dir;
  std::size_t upload_limit = 64 << 20;
  // Flags are read as pairs. The bound i + 1 < argc means a last flag without a value is ignored,
  // and an unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") port = value;
    if (flag == "--root") root = value;
    if (flag == "--temp-dir") temp_dir = value;
    if (flag == "--upload-limit") upload_limit = std::strtoull(value.c_str(), nullptr, 10);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is set before the server and the watcher start because new threads inherit it. In a
  // thread that did not block them, SIGINT or SIGTERM would take their default action and end the
  // process before sigwait could see them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  http::App app;
  app.use_filter(http::Recover());
  app.on_error(404, [](http::Context& c) { c.text(404, "404 page not found"); });

  // The upload folder's rules: nothing is sniffed, active content is sandboxed.
  http::DirOptions dir;
  dir.file.gzip = true;
  dir.file.decorate = [](http::Context& c, std::string_view type) {
    c.set_header("X-Content-Type-Options", "nosniff");
    for (std::string_view active :
         {"text/html", "image/svg+xml", "application/xhtml+xml", "text/xml", "application/xml"}) {
      // Compares just the start of the type, so "text/html; charset=utf-8" still matches
      // "text/html".
      if (type.substr(0, active.size()) == active) {
        c.set_header("Content-Security-Policy", "sandbox");
      }
    }
  };
  app.serve_dir("/uploads", root, dir);
  app.serve_embedded("/admin", http::testdata::TestTree().sub("admin"));

  auto upload = [temp_dir](http::Context& c) {
    http::MultipartOptions options;
    options.temp_dir = temp_dir;
    Result<http::MultipartForm*> form = http::ReadMultipart(c, options);
    if (!form.ok()) return c.json(400, nlohmann::json{{"error", form.error().message()}});
    // Starts as an explicit array, as fields below starts as an explicit object: a form without
    // files then answers [] and not null.
    nlohmann::json files = nlohmann::json::array();
    for (const http::UploadedFile& f : (*form)->files()) {
      files.push_back({{"field", f.field},
                       {"filename", f.filename},
                       {"size", f.size},
                       {"sha256", f.sha256},
                       {"content_type", f.content_type}});
    }
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [k, v] : (*form)->values()) fields[k] = v;
    c.json(200, nlohmann::json{{"files", files}, {"fields", fields}});
  };
  app.post("/upload", upload).body_limit(upload_limit);
  // This limit stays at 1 << 20 = 1048576 bytes whatever --upload-limit says, so a check can go
  // over it with a small body.
  app.post("/upload-small", upload).body_limit(1 << 20);

  app.get("/events", [](http::Context& c) {
    c.set_content_type("text/event-stream");
    c.set_header("Cache-Control", "no-cache");
    c.set_header("Connection", "keep-alive");
    c.set_header("X-Accel-Buffering", "no");
    if (c.stream()) return;
    for (int i = 0;; ++i) {
      // The blank line after the data ends one event, and the flush sends it on now instead of
      // letting ticks gather.
      if (!c.write_chunk("data: tick " + std::to_string(i) + "\n\n") || !c.flush()) break;
      // The pause of about 100 ms between ticks is cut into ten steps of 10 ms, so a client that
      // leaves is noticed within a step. The break inside leaves just this inner loop; the check
      // after it ends the stream.
      for (int k = 0; k < 10; ++k) {
        if (c.client_gone()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (c.client_gone()) break;
    }
    Report("events: client gone");
  });

  app.get("/download/{name}", [root](http::Context& c) {
    Result<std::string> path = text::ConfinedJoinResolved(root, c.param("name"));
    if (!path.ok()) return c.set_status(404);
    http::SendFileOptions options;
    options.attachment_name = c.param("name");
    http::SendResult r = http::SendFile(c, *path, options);
    Report("download: status=" + std::to_string(r.status) + " bytes=" +
           std::to_string(r.bytes_sent) + " interrupted=" + (r.interrupted ? "1" : "0"));
  });

  if (Error err = app.start("127.0.0.1:" + port)) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  // Printed only after a successful start, because with port 0 the system picks the number while
  // binding.
  Report("PORT " + std::to_string(app.port()));

  // sigwait takes the blocked signal in an ordinary thread, so shutdown does not run inside a
  // signal handler, where few calls are allowed. The thread uses app and signals by reference and
  // must be joined before main returns.
  std::thread watcher([&app, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    app.shutdown(std::chrono::seconds(2));
  });
  app.wait();
  watcher.join();
  return 0;
}
