// HTTPS: requests and files over TLS, the certificate per SNI name from a
// source that may answer late, protocol versions, ALPN, the ClientHello
// time-out and the graceful stop. Certificates are made here: a root, an
// intermediate, and a leaf per name; clients trust only the root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/files.h"
#include "internal/platform/http/server.h"
#include "tests/internal/platform/http/raw_client.h"

namespace nabix::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds that only end a failing test.
constexpr int kClientTimeoutMs = 20'000;
constexpr auto kWaitLimit = 20s;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string ToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// A certificate for `cn`, signed by `issuer` (itself when null).
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              int serial) {
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  std::string san = "DNS:" + cn;
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"}};
  if (ca) {
    exts.emplace_back(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    exts.emplace_back(NID_subject_alt_name, san);
  }
  for (auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// A root and an intermediate; leaves come with the intermediate in their
// chain, so a client that trusts only the root shows the chain is served.
struct TestCA {
  TestCA()
      : root_key(EVP_EC_gen("P-256")),
        root(MakeCert(root_key.get(), "Test Root", nullptr, nullptr, true, 1)),
        mid_key(EVP_EC_gen("P-256")),
        mid(MakeCert(mid_key.get(), "Test Intermediate", root.get(), root_key.get(), true, 2)) {}

  struct Issued {
    std::string key_pem, chain_pem;
  };
  Issued Issue(const std::string& name) {
    Key k(EVP_EC_gen("P-256"));
    Cert leaf = MakeCert(k.get(), name, mid.get(), mid_key.get(), false, ++serial);
    return {ToPEM(k.get()), ToPEM(leaf.get()) + ToPEM(mid.get())};
  }

  Key root_key;
  Cert root;
  Key mid_key;
  Cert mid;
  int serial = 10;
};

struct ClientOptions {
  std::string sni;  // "" sends none
  int min_version = 0;
  int max_version = 0;
  std::string alpn;  // wire format; "" offers none
  // A small receive buffer fills the server's socket often, so that its
  // writes meet a full socket and are retried.
  bool small_receive_buffer = false;
};

// A blocking TLS client over loopback that verifies the server against the
// root and, with SNI, the name.
class TlsClient {
 public:
  TlsClient(X509* root, uint16_t port, const ClientOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Lets the client offer old versions, so that a refusal is the server's.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    if (o.min_version) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), root);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{kClientTimeoutMs / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (o.small_receive_buffer) {
      int size = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!o.sni.empty()) {
      SSL_set_tlsext_host_name(ssl_, o.sni.c_str());
      SSL_set1_host(ssl_, o.sni.c_str());
    }
    if (!o.alpn.empty()) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(o.alpn.data()),
                          static_cast<unsigned>(o.alpn.size()));
    }
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) {
      connected_ = true;
    } else {
      error_ = ERR_peek_last_error();
      ERR_clear_error();
    }
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  unsigned long error() const { return error_; }
  int version() const { return SSL_version(ssl_); }

  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  std::string peer_cn() const {
    X509* x = SSL_get0_peer_certificate(ssl_);
    if (x == nullptr) return "";
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    return cn;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  std::optional<testing::RawResponse> read_response(bool head_request = false) {
    testing::RawResponse r;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    r.status_line = head.substr(0, head.find("\r\n"));
    if (r.status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(r.status_line.substr(9, 3));
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      std::size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      r.headers.emplace(name, value);
    }
    if (head_request) return r;
    std::size_t length = std::stoul(
        r.header("content-length").empty() ? std::string("0") : r.header("content-length"));
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  std::optional<testing::RawResponse> get(const std::string& target,
                                          const std::string& extra = "") {
    if (!send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n")) return std::nullopt;
    return read_response();
  }

  // True when the server's close_notify arrives (not a bare TCP close).
  bool reads_close_notify() {
    char buf[4096];
    std::size_t n = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
    }
    return SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN ||
           (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

 private:
  bool fill() {
    char buf[16384];
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) return false;
    pending_.append(buf, n);
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  unsigned long error_ = 0;
  std::string pending_;
};

// Answers per name from its table, refuses other names, and holds the
// answers for names marked held until release().
class TestSource {
 public:
  void add(const std::string& name, std::shared_ptr<const Certificate> cert) {
    std::lock_guard lock(mu_);
    certs_[name] = std::move(cert);
  }
  void hold(const std::string& name) {
    std::lock_guard lock(mu_);
    held_names_.push_back(name);
  }

  CertificateSource source() {
    return [this](std::string_view name, CertificateAnswer answer) {
      std::unique_lock lock(mu_);
      asked_.emplace_back(name);
      cv_.notify_all();
      for (const std::string& h : held_names_) {
        if (h == name) {
          waiting_.push_back({std::string(name), std::move(answer)});
          return;
        }
      }
      auto it = certs_.find(std::string(name));
      lock.unlock();
      if (it == certs_.end()) return answer(errors::New("unknown name"));
      answer(it->second);
    };
  }

  bool wait_asked(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return asked_.size() >= n; });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Answers the held requests, from this thread.
  void release() {
    std::vector<std::pair<std::string, CertificateAnswer>> waiting;
    {
      std::lock_guard lock(mu_);
      waiting.swap(waiting_);
      held_names_.clear();
    }
    for (auto& [name, answer] : waiting) answer(certs_.at(name));
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const Certificate>> certs_;
  std::vector<std::string> held_names_;
  std::vector<std::pair<std::string, CertificateAnswer>> waiting_;
  std::vector<std::string> asked_;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.test", "b.test", "slow.test"}) {
      TestCA::Issued issued = ca.Issue(name);
      auto cert = Certificate::FromPEM(issued.key_pem, issued.chain_pem);
      ASSERT_TRUE(cert.ok()) << cert.error().message();
      certs.add(name, *cert);
    }
  }

  // Starts `app` with TLS on a free port, and plain HTTP too.
  void Start(ServerOptions options = {}, std::chrono::milliseconds cert_timeout = 120'000ms) {
    options.io_threads = 1;
    app = std::make_unique<App>(options);
    app->get("/hello", [](Context& ctx) { ctx.text(200, "hello " + ctx.query("n")); });
    app->post("/echo", [](Context& ctx) {
      auto body = ctx.body();
      ctx.text(200, body.ok() ? *body : std::string("error"));
    });
    Routes();
    ASSERT_TRUE(app->start("127.0.0.1:0").ok());
    TLSOptions tls;
    tls.certificates = certs.source();
    tls.certificate_timeout = cert_timeout;
    Error err = app->start_tls("127.0.0.1:0", std::move(tls));
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_NE(app->tls_port(), 0);
  }
  virtual void Routes() {}

  std::unique_ptr<TlsClient> Connect(ClientOptions o = {.sni = "a.test"}) {
    return std::make_unique<TlsClient>(ca.root.get(), app->tls_port(), o);
  }

  TestCA ca;
  TestSource certs;
  std::unique_ptr<App> app;
};

TEST_F(TlsTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c->connected());
  for (int i = 0; i < 3; ++i) {
    auto res = c->get("/hello?n=" + std::to_string(i));
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello " + std::to_string(i));
  }
  std::string body = Pattern(200'000);
  ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body));
  auto echoed = c->read_response();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, body) << "a body read through TLS records";
  // Two requests in one write: the second waits in the record buffer.
  ASSERT_TRUE(c->send(
      "GET /hello?n=p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?n=p2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* n : {"p1", "p2"}) {
    auto res = c->read_response();
    ASSERT_TRUE(res) << n;
    EXPECT_EQ(res->body, std::string("hello ") + n);
  }
  auto plain = testing::Fetch(app->port(), "GET /hello?n=plain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "hello plain") << "plain HTTP beside TLS";
}

class TlsFileTest : public TlsTest {
 protected:
  static constexpr std::size_t kSize = 6u << 20;

  void SetUp() override {
    TlsTest::SetUp();
    root = fs::temp_directory_path() / ("nabix-tls-files-" + std::to_string(::getpid()));
    fs::create_directories(root);
    data = Pattern(kSize);
    std::ofstream(root / "big.bin", std::ios::binary) << data;
  }
  void TearDown() override {
    app.reset();
    fs::remove_all(root);
  }
  void Routes() override {
    app->get("/send/{name}", [this](Context& ctx) {
      SendFileOptions options;
      options.sent = [this](const SendResult& r) {
        std::lock_guard lock(mu);
        sent.push_back(r);
        cv.notify_all();
      };
      SendFile(ctx, (root / std::string(ctx.param("name"))).string(), options);
    });
  }
  std::optional<SendResult> NextSent() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kWaitLimit, [&] { return !sent.empty(); })) return std::nullopt;
    SendResult r = sent.front();
    sent.erase(sent.begin());
    return r;
  }

  fs::path root;
  std::string data;
  std::mutex mu;  // guards sent
  std::condition_variable cv;
  std::vector<SendResult> sent;
};

TEST_F(TlsFileTest, FilesGoOutIntactWithRangesAndHead) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c->connected());
  struct Case {
    std::string range;  // "" for the whole file
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, data},
      {"bytes=1000-2000999", 206, data.substr(1000, 2'000'000)},
      {"bytes=-70000", 206, data.substr(kSize - 70000)},
      {"", 200, data},  // again on the same connection, after ranges
  };
  for (const Case& k : cases) {
    auto res = c->get("/send/big.bin", k.range.empty() ? "" : "Range: " + k.range + "\r\n");
    ASSERT_TRUE(res) << k.range;
    EXPECT_EQ(res->status, k.status) << k.range;
    EXPECT_TRUE(res->body == k.body) << k.range << ": " << res->body.size() << " bytes";
    auto notice = NextSent();
    ASSERT_TRUE(notice) << k.range;
    EXPECT_EQ(notice->status, k.status);
    EXPECT_FALSE(notice->interrupted) << k.range;
  }

  auto multi = c->get("/send/big.bin", "Range: bytes=0-9,5000000-5000099\r\n");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_NE(multi->header("content-type").find("multipart/byteranges"), std::string::npos);
  EXPECT_NE(multi->body.find(data.substr(0, 10)), std::string::npos);
  EXPECT_NE(multi->body.find(data.substr(5'000'000, 100)), std::string::npos);
  ASSERT_TRUE(NextSent());

  auto slow = Connect({.sni = "a.test", .small_receive_buffer = true});
  ASSERT_TRUE(slow->connected());
  auto res = slow->get("/send/big.bin", "Range: bytes=10-3000009\r\n");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == data.substr(10, 3'000'000)) << "intact through a full socket";
  ASSERT_TRUE(NextSent());

  ASSERT_TRUE(c->send("HEAD /send/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c->read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), std::to_string(kSize));
  ASSERT_TRUE(NextSent());
  auto after = c->get("/hello?n=after");
  ASSERT_TRUE(after) << "no file bytes after a HEAD answer";
  EXPECT_EQ(after->body, "hello after");
}

TEST_F(TlsTest, CertificateFollowsTheServerName) {
  Start();
  for (const char* name : {"a.test", "b.test"}) {
    auto c = Connect({.sni = name});
    ASSERT_TRUE(c->connected()) << name << ": " << ERR_reason_error_string(c->error());
    EXPECT_EQ(c->peer_cn(), name);
    auto res = c->get("/hello?n=x");
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200);
  }
  auto upper = Connect({.sni = "B.TEST"});
  ASSERT_TRUE(upper->connected()) << "names compare in lower case";
  EXPECT_EQ(upper->peer_cn(), "b.test");
}

TEST_F(TlsTest, HandshakeFailsWithoutACertificate) {
  Start();
  struct Case {
    std::string sni;
    bool source_asked;
  };
  const std::vector<Case> cases = {
      {"", false},             // no SNI: nothing to ask for
      {"unknown.test", true},  // the source refuses it
  };
  for (const Case& k : cases) {
    std::size_t before = certs.asked().size();
    auto c = Connect({.sni = k.sni});
    EXPECT_FALSE(c->connected()) << k.sni;
    EXPECT_EQ(certs.asked().size() > before, k.source_asked) << k.sni;
  }
  EXPECT_TRUE(Connect()->connected()) << "the server goes on";
}

TEST_F(TlsTest, LateCertificateDoesNotHoldTheIOThread) {
  certs.hold("slow.test");
  Start();  // one I/O thread
  auto slow = std::async(std::launch::async, [this] {
    auto c = Connect({.sni = "slow.test"});
    if (!c->connected()) return std::string("no handshake");
    auto res = c->get("/hello?n=slow");
    return res ? res->body : std::string("no answer");
  });
  ASSERT_TRUE(certs.wait_asked(1));
  {
    auto other = Connect({.sni = "a.test"});
    ASSERT_TRUE(other->connected()) << "served while the other waits for its certificate";
    auto res = other->get("/hello?n=other");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello other");
  }
  certs.release();
  EXPECT_EQ(slow.get(), "hello slow");
}

TEST_F(TlsTest, CertificateWaitIsBounded) {
  certs.hold("slow.test");
  Start({}, 100ms);
  auto c = Connect({.sni = "slow.test"});
  EXPECT_FALSE(c->connected());
  certs.release();  // an answer after the connection ended is dropped
  EXPECT_TRUE(Connect()->connected());
}

TEST_F(TlsTest, ProtocolVersions) {
  Start();
  struct Case {
    int version;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {TLS1_1_VERSION, false},
      {TLS1_2_VERSION, true},
      {TLS1_3_VERSION, true},
  };
  for (const Case& k : cases) {
    auto c = Connect({.sni = "a.test", .min_version = k.version, .max_version = k.version});
    EXPECT_EQ(c->connected(), k.accepted) << std::hex << k.version;
    if (k.accepted) {
      EXPECT_EQ(c->version(), k.version);
      auto res = c->get("/hello?n=v");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    } else {
      EXPECT_EQ(ERR_GET_REASON(c->error()), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
          << "refused by the server: " << ERR_reason_error_string(c->error());
    }
  }
}

TEST_F(TlsTest, ALPNChoosesOnlyHTTP11) {
  Start();
  struct Case {
    std::string offer;  // ALPN wire format
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {std::string("\x02h2\x08http/1.1", 12), "http/1.1"},
      {std::string("\x08http/1.1", 9), "http/1.1"},
      {std::string("\x02h2", 3), ""},
      {"", ""},
  };
  for (const Case& k : cases) {
    auto c = Connect({.sni = "a.test", .alpn = k.offer});
    ASSERT_TRUE(c->connected()) << k.chosen;
    EXPECT_EQ(c->alpn(), k.chosen);
    auto res = c->get("/hello?n=alpn");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(TlsTest, ClientHelloMustArriveWithinTheHeaderTime) {
  ServerOptions options;
  options.header_timeout = 200ms;
  Start(options);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"half a record", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const Case& k : cases) {
    testing::RawClient raw(app->tls_port(), kClientTimeoutMs);
    ASSERT_TRUE(raw.connected());
    if (!k.bytes.empty()) {
      ASSERT_TRUE(raw.send(k.bytes));
    }
    EXPECT_TRUE(raw.closed_by_peer())
        << k.name << ": closed by the server, not the client's time-out";
  }
}

// A client over memory BIOs, so that the test decides how its bytes are cut
// on the wire.
TEST_F(TlsTest, ClientHelloInPiecesIsJoined) {
  Start();
  testing::RawClient raw(app->tls_port(), kClientTimeoutMs);
  ASSERT_TRUE(raw.connected());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.root.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "b.test");
  SSL_set_connect_state(ssl);
  auto pending = [&] {
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    std::string bytes(p, static_cast<std::size_t>(n));
    BIO_reset(out);
    return bytes;
  };
  ASSERT_EQ(SSL_do_handshake(ssl), -1);
  std::string hello = pending();
  ASSERT_GT(hello.size(), 50u);
  // The record header alone, then the rest in two pieces.
  for (std::string_view piece :
       {std::string_view(hello).substr(0, 5), std::string_view(hello).substr(5, 40),
        std::string_view(hello).substr(45)}) {
    ASSERT_TRUE(raw.send(piece));
  }
  bool done = false;
  for (int round = 0; round < 50 && !done; ++round) {
    char buf[16384];
    ssize_t n = ::recv(raw.fd_for_test(), buf, sizeof buf, 0);
    if (n <= 0) break;
    BIO_write(in, buf, static_cast<int>(n));
    done = SSL_do_handshake(ssl) == 1;
    ASSERT_TRUE(raw.send(pending()));
  }
  EXPECT_TRUE(done);
  std::string request = "GET /hello?n=pieces HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t written = 0;
  ASSERT_EQ(SSL_write_ex(ssl, request.data(), request.size(), &written), 1);
  ASSERT_TRUE(raw.send(pending()));
  std::string answer;
  for (int round = 0; round < 50 && answer.find("hello pieces") == std::string::npos; ++round) {
    char buf[16384];
    ssize_t n = ::recv(raw.fd_for_test(), buf, sizeof buf, 0);
    if (n <= 0) break;
    BIO_write(in, buf, static_cast<int>(n));
    std::size_t got = 0;
    while (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1) answer.append(buf, got);
  }
  EXPECT_NE(answer.find("hello pieces"), std::string::npos);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST_F(TlsTest, MalformedClientHelloIsClosed) {
  Start();
  const std::vector<std::string> cases = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",                     // plain HTTP on the TLS port
      std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9),  // a hello cut short
  };
  for (const std::string& bytes : cases) {
    testing::RawClient raw(app->tls_port(), kClientTimeoutMs);
    ASSERT_TRUE(raw.send(bytes));
    EXPECT_TRUE(raw.closed_by_peer()) << bytes;
  }
}

TEST_F(TlsTest, GracefulShutdownClosesWithCloseNotify) {
  certs.hold("slow.test");
  Start();
  auto idle = Connect();
  ASSERT_TRUE(idle->connected());
  ASSERT_TRUE(idle->get("/hello?n=1"));
  auto waiting =
      std::async(std::launch::async, [this] { return Connect({.sni = "slow.test"})->connected(); });
  ASSERT_TRUE(certs.wait_asked(2));
  Error err = app->shutdown(10s);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(idle->reads_close_notify());
  EXPECT_FALSE(waiting.get()) << "a handshake waiting for its certificate ends with the stop";
  certs.release();
  EXPECT_FALSE(Connect()->connected()) << "the TLS port is closed";
}

TEST(CertificateTest, FromPEMRefusesWhatDoesNotFit) {
  TestCA ca;
  TestCA::Issued a = ca.Issue("a.test");
  TestCA::Issued b = ca.Issue("b.test");
  struct Case {
    std::string name, key, chain;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"matching", a.key_pem, a.chain_pem, true},
      {"another's key", b.key_pem, a.chain_pem, false},
      {"no key", "", a.chain_pem, false},
      {"no chain", a.key_pem, "", false},
      {"garbage", "-----BEGIN PRIVATE KEY-----\nxx\n", a.chain_pem, false},
  };
  for (const Case& k : cases) {
    auto cert = Certificate::FromPEM(k.key, k.chain);
    EXPECT_EQ(cert.ok(), k.ok) << k.name;
  }
}

TEST(TlsStartTest, StartTLSRequiresASourceAndRunsOnce) {
  App app;
  EXPECT_FALSE(app.start_tls("127.0.0.1:0", {}).ok());
  TLSOptions tls;
  tls.certificates = [](std::string_view, CertificateAnswer answer) {
    answer(errors::New("none"));
  };
  ASSERT_TRUE(app.start_tls("127.0.0.1:0", tls).ok());
  EXPECT_FALSE(app.start_tls("127.0.0.1:0", tls).ok());
  EXPECT_EQ(app.port(), 0) << "no plain listener";
  EXPECT_TRUE(app.shutdown(5s).ok());
}

}  // namespace
}  // namespace nabix::http
