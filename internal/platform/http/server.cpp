// The App's life cycle over Asio: one io_context and thread per I/O thread
// (listener.cpp accepts, session.cpp serves the connections), a worker pool
// for the chains that may block, a compute pool, and the graceful stop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/http/pipeline.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/tls.h"
#include "internal/platform/http/transport.h"

namespace nabix::http {

namespace net = boost::asio;

int CoreCount() { return executor::UsableProcessors(); }

namespace detail {

Server::Server(std::shared_ptr<AppState> s) : state(std::move(s)) {}

Server::~Server() = default;

void Server::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu);
  connections.emplace(c.get(), c);
}

void Server::remove(Connection* c) {
  std::lock_guard<std::mutex> lock(mu);
  connections.erase(c);
  if (connections.empty()) cv.notify_all();
}

std::vector<std::shared_ptr<Connection>> Server::live() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [ptr, weak] : connections) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

Error Server::shutdown(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool was_started;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutdown_begun) return Error();
    shutdown_begun = true;
    stopping.store(true);
    was_started = started;
  }
  // Outside the lock: cancelling runs what the requests registered.
  state->stop.cancel();
  if (!was_started) {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    cv.notify_all();
    return Error();
  }
  // The listening socket goes first, so the port is free when this returns
  // from its first step.
  if (listener) CloseListener(*listener);
  if (tls_listener) CloseListener(*tls_listener);

  for (auto& c : live()) c->post_close_if_idle();
  bool drained;
  {
    std::unique_lock<std::mutex> lock(mu);
    drained = cv.wait_until(lock, deadline, [this] { return connections.empty(); });
  }
  if (!drained) {
    for (auto& c : live()) c->post_force_close();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    cv.notify_all();
  }
  return drained ? Error() : ctx::ErrDeadlineExceeded;
}

}  // namespace detail

// ---- App ----

App::App(ServerOptions options) : Routes(std::make_shared<detail::AppState>(), "", {}) {
  if (options.io_threads < 1) options.io_threads = 1;
  if (options.worker_threads < 1) options.worker_threads = 1;
  if (options.compute_threads < 1) options.compute_threads = 1;
  state_->options = options;
  server_ = std::make_unique<detail::Server>(state_);
}

App::~App() {
  detail::Server& s = *server_;
  s.shutdown(std::chrono::milliseconds(0));
  if (s.tls) {
    // A certificate answering late must not post to a stopped I/O thread.
    std::lock_guard<std::mutex> lock(s.tls->mu);
    s.tls->open = false;
  }
  // Handlers still running, and chains queued for a thread, finish first;
  // their sends fail fast on closed connections while the I/O threads still
  // run.
  if (s.workers) (void)s.workers->Shutdown(ctx::Clock::time_point::max());
  if (s.compute) (void)s.compute->Shutdown(ctx::Clock::time_point::max());
  for (auto& io : s.io) io->stop();
  for (std::thread& t : s.io_threads) t.join();
}

namespace {

// Opens one listener, and the threads with the first. Start calls are
// serialised by start_mu.
Error Launch(detail::Server& s, const ServerOptions& options, std::string_view address,
             std::shared_ptr<detail::TlsSetup> tls) {
  std::lock_guard<std::mutex> start_lock(s.start_mu);
  bool is_tls = tls != nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    bool taken = is_tls ? s.tls_listener != nullptr : s.listener != nullptr;
    if (taken || s.shutdown_begun) return errors::New("http: server already started");
  }
  bool first = !s.threads_started;
  if (first) {
    s.io.clear();
    for (int i = 0; i < options.io_threads; ++i) {
      s.io.push_back(std::make_unique<net::io_context>(1));
    }
  }
  Result<std::unique_ptr<detail::Listener, detail::ListenerDeleter>> listener =
      detail::OpenListener(s, address, tls);
  if (!listener.ok()) {
    if (first) s.io.clear();
    return listener.error();
  }
  if (first) {
    // Request workers mostly wait (for the database, a hash, a plugin), so
    // they are made as requests wait for one and end when idle; compute
    // threads keep a core busy each and stay. Neither queue has a bound.
    constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
    s.workers = std::make_unique<executor::Executor>(
        executor::Options{.log_prefix = "[HTTP]",
                          .workers = static_cast<std::size_t>(options.worker_threads),
                          .queue_capacity = kUnbounded,
                          .thread_name = "worker"});
    const auto compute_threads = static_cast<std::size_t>(options.compute_threads);
    s.compute =
        std::make_unique<executor::Executor>(executor::Options{.log_prefix = "[HTTP]",
                                                               .workers = compute_threads,
                                                               .queue_capacity = kUnbounded,
                                                               .thread_name = "compute",
                                                               .kept_workers = compute_threads});
    for (std::size_t i = 0; i < s.io.size(); ++i) {
      net::io_context* ctx = s.io[i].get();
      s.io_threads.push_back(executor::StartThread("io-" + std::to_string(i), [ctx] {
        // sendfile(2) to a peer that left raises SIGPIPE in the writing
        // thread; blocked here, the call fails with EPIPE instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        auto work = net::make_work_guard(*ctx);
        ctx->run();
      }));
    }
    s.threads_started = true;
  }
  detail::Listener* opened = listener->get();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.shutdown_begun) {
      // A stop that began meanwhile has not seen this listener.
      detail::CloseListener(*opened);
      return errors::New("http: server already started");
    }
    s.started = true;
    if (is_tls) {
      s.tls = std::move(tls);
      s.tls_port = detail::ListenerPort(*opened);
      s.tls_listener = std::move(*listener);
    } else {
      s.port = detail::ListenerPort(*opened);
      s.listener = std::move(*listener);
    }
  }
  detail::StartAccepting(*opened);
  return Error();
}

}  // namespace

Error App::start(std::string_view address) {
  return Launch(*server_, state_->options, address, nullptr);
}

Error App::start_tls(std::string_view address, TLSOptions options) {
  if (!options.certificates) return errors::New("http: start_tls: no certificate source");
  auto tls = std::make_shared<detail::TlsSetup>();
  tls->options = std::move(options);
  return Launch(*server_, state_->options, address, std::move(tls));
}

uint16_t App::tls_port() const {
  std::lock_guard<std::mutex> lock(server_->mu);
  return server_->tls_port;
}

Error App::wait() {
  detail::Server& s = *server_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&s] { return !s.started || s.stopped; });
  return Error();
}

Error App::listen(std::string_view address) {
  if (Error err = start(address)) return err;
  return wait();
}

uint16_t App::port() const {
  std::lock_guard<std::mutex> lock(server_->mu);
  return server_->port;
}

Error App::shutdown(std::chrono::milliseconds timeout) { return server_->shutdown(timeout); }

Error ProbeListen(std::string_view address) { return detail::ProbeAddress(address); }

}  // namespace nabix::http
