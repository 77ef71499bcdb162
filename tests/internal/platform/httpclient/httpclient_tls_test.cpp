// HTTPS through the extra-CA test hook, against a TLS server on loopback
// with a self-signed certificate made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/platform/httpclient/httpclient.h"

namespace nabix::httpclient {
namespace {

// A certificate for 127.0.0.1 and its key, written as PEM files.
struct SelfSigned {
  std::filesystem::path dir, cert, key;

  SelfSigned() {
    dir = std::filesystem::temp_directory_path() / ("httpclient_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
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
  ~SelfSigned() { std::filesystem::remove_all(dir); }
};

// Serves `count` TLS connections, answering each request with 200 "secure".
class TLSServer {
 public:
  TLSServer(const SelfSigned& cert, int count) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          std::string data;
          char buf[2048];
          while (data.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, n);
          }
          std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  ~TLSServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  SSL_CTX* ctx_;
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(HttpClientTLS, ExtraCAFileIsTrustedOnlyWhenSet) {
  SelfSigned cert;
  TLSServer server(cert, 2);
  Client client(Options{.timeout = std::chrono::seconds(5)});
  Request r;
  r.url = server.URL();

  auto untrusted = client.Do(ctx::Background(), r);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind("Get \"" + server.URL() + "\": ", 0), 0u)
      << untrusted.error().message();

  SetExtraCAFileForTesting(cert.cert.string());
  auto trusted = client.Do(ctx::Background(), r);
  SetExtraCAFileForTesting("");
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "secure");
}

TEST(HttpClientTLS, AClientsOwnCAFileIsTrustedByThatClientOnly) {
  SelfSigned cert;
  TLSServer server(cert, 3);
  Request r;
  r.url = server.URL();
  Client own(Options{.timeout = std::chrono::seconds(5), .ca_file = cert.cert.string()});
  auto trusted = own.Do(ctx::Background(), r);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->body, "secure");
  Client other(Options{.timeout = std::chrono::seconds(5)});
  EXPECT_FALSE(other.Do(ctx::Background(), r).ok());
  Client missing(
      Options{.timeout = std::chrono::seconds(5), .ca_file = (cert.dir / "none.pem").string()});
  EXPECT_FALSE(missing.Do(ctx::Background(), r).ok());
}

}  // namespace
}  // namespace nabix::httpclient
