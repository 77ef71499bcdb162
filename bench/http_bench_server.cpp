// A small server for bench/run.sh: a trivial route and a static folder,
// served by our HTTP layer on 127.0.0.1. Prints "PORT <n>" once it listens
// and stops gracefully on SIGINT or SIGTERM.
//
//   http_bench_server [--port N] [--root DIR] [--io-threads N] [--workers N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/platform/http/files.h"
#include "internal/platform/http/server.h"

int main(int argc, char** argv) {
  using namespace nabix;
  std::string port = "0";
  std::string root;
  http::ServerOptions options;  // threads sized to the machine unless given
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port") port = value;
    if (flag == "--root") root = value;
    if (flag == "--io-threads") options.io_threads = std::atoi(value.c_str());
    if (flag == "--workers") options.worker_threads = std::atoi(value.c_str());
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  http::App app(options);
  app.get("/hello", [](http::Context& c) { c.text(200, "Hello, World!\n"); }).non_blocking();
  // The same answer from a worker, to measure the hand-off.
  app.get("/hello-worker", [](http::Context& c) { c.text(200, "Hello, World!\n"); });
  if (!root.empty()) app.serve_dir("/static", root);

  if (Error err = app.start("127.0.0.1:" + port)) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(app.port()));
  std::fflush(stdout);

  std::thread watcher([&app, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    app.shutdown(std::chrono::seconds(2));
  });
  app.wait();
  watcher.join();
  return 0;
}
