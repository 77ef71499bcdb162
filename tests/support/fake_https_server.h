// An HTTPS server on 127.0.0.1 for tests of outgoing calls, with a
// certificate made for the test: it records every request and answers each
// through a handler. One request per connection ("Connection: close"); each
// connection is served on a thread of its own, so calls may overlap. The
// destructor stops accepting, cuts open connections and joins every thread.
//
//   testsupport::SelfSigned cert;            // for 127.0.0.1 and localhost
//   testsupport::FakeHTTPSServer server(cert, [](const testsupport::HTTPSRequest& r) {
//     return testsupport::HTTPSReply{.status = 200, .body = "secure"};
//   });
//   Client client({.ca_file = cert.cert.string()});  ... server.URL("/feed")
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nabix::testsupport {

// A self-signed certificate authority that is also the server's certificate
// (names 127.0.0.1 and localhost), written as PEM files in a folder of its
// own, removed with it.
struct SelfSigned {
  std::filesystem::path dir, cert, key;

  SelfSigned() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; the result
    // is a new folder for each object.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nabix-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from a minute ago, which tolerates a small clock difference, until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The same name as issuer and subject, together with signing by its own key, makes the
    // certificate self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // Clients check the host they called against the alternative names, so URL works with either.
    // CA:TRUE lets a client load the same file as its trusted authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers the names, dates, key and extensions set before.
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~SelfSigned() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, which in a destructor
    // would end the process.
    std::filesystem::remove_all(dir, ec);
  }
  // A copy would name the same folder, and the first one destroyed would delete the files under
  // the other.
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;
};

struct HTTPSRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (ASCII case-insensitive); "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return "";
  }
};

// What a handler returns. The server writes the status line, these headers, then its own
// Content-Length and "Connection: close", so a handler should not add those two.
struct HTTPSReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
};

class FakeHTTPSServer {
 public:
  using Handler = std::function<HTTPSReply(const HTTPSRequest&)>;

  FakeHTTPSServer(const SelfSigned& cert, Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Both files are read here, so the SelfSigned has to exist during construction only as far as
    // the server is concerned; clients may still need its certificate file.
    if (SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one, read back with getsockname.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the context, the socket and the port are ready for the threads that use
    // them.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeHTTPSServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes threads blocked in a handshake, read or write on these sockets. A handler is not
      // interrupted, so the destructor waits for a running one to return.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but joined without it, since each Serve needs mu_ for its last
      // step.
      threads.swap(conn_threads_);
    }
    for (auto& t : threads) t.join();
    // Freed only after the joins, because connection threads create their SSL objects from it.
    SSL_CTX_free(ctx_);
  }
  FakeHTTPSServer(const FakeHTTPSServer&) = delete;
  FakeHTTPSServer& operator=(const FakeHTTPSServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port><path>"; the certificate names 127.0.0.1 and localhost.
  std::string URL(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  std::vector<HTTPSRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      // The destructor has already cut the sockets it knew of; a late one is closed here, or its
      // thread might never wake for the join.
      if (stopping_) {
        ::close(c);
        return;
      }
      open_fds_.push_back(c);
      conn_threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    // A write to a client that has gone raises SIGPIPE in the writing
    // thread; blocked here, the write fails instead of ending the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx_);
    // SSL_set_fd does not hand over ownership: SSL_free leaves the socket open, and Serve closes
    // it at the end.
    SSL_set_fd(ssl, c);
    HTTPSRequest request;
    // A failed handshake, as when the client rejects the certificate, or a request cut short
    // leaves no record and never reaches the handler.
    if (SSL_accept(ssl) == 1 && ReadRequest(ssl, request)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      // Runs without mu_, so overlapping calls can be in the handler together, and it may call
      // Requests().
      const HTTPSReply reply = handler_(request);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      out += reply.body;
      std::string_view rest = out;
      while (!rest.empty()) {
        const int n =
            SSL_write(ssl, rest.data(), static_cast<int>(std::min<size_t>(rest.size(), 1 << 20)));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      // Sends the TLS close notice, by which the client can tell a finished answer from a cut
      // connection.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    // Forgotten before it is closed, both under mu_, so the destructor never shuts down a number
    // that the system has given to another socket.
    std::erase(open_fds_, c);
    ::close(c);
  }

  // Collects decrypted bytes up to the blank line, splits the head into request line and headers,
  // then reads the rest of the body. False when the connection ends before that is complete.
  static bool ReadRequest(SSL* ssl, HTTPSRequest& request) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    // A view into data, which therefore stays unchanged while the head is parsed; the request gets
    // copies.
    std::string_view head(data.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view h = head.substr(pos, end - pos);
      if (size_t colon = h.find(':'); colon != std::string_view::npos) {
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // Names keep the case they were sent in, and repeated headers stay separate entries in
        // order; Header ignores case and returns the first.
        request.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
      }
      pos = end + 2;
    }
    size_t length = 0;
    // Without Content-Length the length is 0 and the body stays empty; chunked bodies are not
    // decoded.
    if (std::string cl = request.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      body.append(buf, static_cast<size_t>(n));
    }
    // Drops bytes beyond the stated length: with a length of 3, "abcd" is recorded as "abc".
    request.body = body.substr(0, length);
    return true;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;

  std::mutex mu_;
  // Guarded by mu_:
  bool stopping_ = false;
  // Sockets being served: added by the accept loop, removed by Serve just before closing, so each
  // number here is still open.
  std::vector<int> open_fds_;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> conn_threads_;
  std::vector<HTTPSRequest> requests_;
};

}  // namespace nabix::testsupport
