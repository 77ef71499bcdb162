// Private to the http package: what the server's life cycle (server.cpp),
// the listener (listener.cpp) and the connections (session.cpp) share. Plain
// C++: the Asio types are only named here, never included.
//
// Threads. Each I/O thread runs its own io_context; a connection is handed to
// one of them when accepted and lives there, so its state needs no lock. The
// listening socket, its accept loop and its retry timer live on the first
// I/O thread, and the stop closes it there too. Worker threads run the chains
// that may block, compute threads those of compute() routes; both reach their
// connection only by posting to its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/executor.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace nabix::http::detail {

struct AppState;
struct TlsSetup;

// A connection as the stop sees it. Both calls may come from any thread; they
// post to the connection's own thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection when it waits for a request.
  virtual void post_close_if_idle() = 0;
  // Ends the connection whatever it is doing.
  virtual void post_force_close() = 0;
};

class Listener;
struct ListenerDeleter {
  void operator()(Listener* l) const;
};

struct Server {
  explicit Server(std::shared_ptr<AppState> s);
  ~Server();

  std::shared_ptr<AppState> state;

  std::mutex start_mu;  // serialises the start calls
  // Guards everything below up to `stopping`.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool shutdown_begun = false;
  bool stopped = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  uint16_t port = 0;
  bool threads_started = false;

  // Set once the stop begins; read by every connection.
  std::atomic<bool> stopping{false};

  // Fixed between start() and the destructor.
  std::vector<std::unique_ptr<boost::asio::io_context>> io;  // one per I/O thread
  std::vector<std::thread> io_threads;
  std::unique_ptr<executor::Executor> workers;  // made as requests wait, up to worker_threads
  std::unique_ptr<executor::Executor> compute;  // compute_threads, all kept
  std::unique_ptr<Listener, ListenerDeleter> listener;      // plain; lives on io[0]
  std::unique_ptr<Listener, ListenerDeleter> tls_listener;  // lives on io[0]
  std::shared_ptr<TlsSetup> tls;                            // set with tls_listener
  uint16_t tls_port = 0;                                    // guarded by mu
  std::atomic<std::size_t> next_io{0};                      // round-robin hand-out

  void add(const std::shared_ptr<Connection>& c);
  void remove(Connection* c);
  std::vector<std::shared_ptr<Connection>> live();
  Error shutdown(std::chrono::milliseconds timeout);
};

// ---- listener.cpp ----

// Binds and listens on `address` (see App::start) with the acceptor on
// server.io[0]. Does not accept yet. Its connections speak TLS when `tls` is
// set, else plain HTTP.
Result<std::unique_ptr<Listener, ListenerDeleter>> OpenListener(Server& server,
                                                                std::string_view address,
                                                                std::shared_ptr<TlsSetup> tls);
uint16_t ListenerPort(const Listener& listener);
// Starts the accept loop on io[0].
void StartAccepting(Listener& listener);
// Closes the listening socket on io[0] and returns once it is closed. The
// I/O threads must be running.
void CloseListener(Listener& listener);
// Opens and closes a listening socket at once (App's ProbeListen).
Error ProbeAddress(std::string_view address);

// ---- session.cpp ----

// Serves the accepted, non-blocking socket `fd` (of address family `family`)
// on server.io[io_index]; posts there, so any thread may call it.
void StartPlainSession(Server& server, std::size_t io_index, int fd, int family);
// The same for a TLS connection: the handshake first, then the session.
void StartTlsSession(Server& server, std::size_t io_index, int fd, int family,
                     const std::shared_ptr<TlsSetup>& tls);

}  // namespace nabix::http::detail
