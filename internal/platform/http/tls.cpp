// Certificates and the ClientHello, over OpenSSL.
#include "internal/platform/http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>

namespace nabix::http {

namespace {

// Turns a PEM key and certificate chain into an OpenSSL server context, and separately reads the
// host name out of a raw ClientHello. The two halves share no state: ParseClientHello works on
// plain bytes before any SSL object is involved, so its result can decide which certificate's
// context serves the connection. FromPEM loads the key, then the leaf, then the extra chain
// certificates, and checks that key and leaf belong together before it hands out a Certificate.
constexpr unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Only "http/1.1": there is no HTTP/2 here, and a client that picked "h2"
// would fail. Without it in the offer the handshake goes on without ALPN.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
               unsigned int in_len, void*) {
  unsigned char* chosen = nullptr;
  // The list is in wire form, each name preceded by its length, hence the 8 before the eight
  // characters. On a match `chosen` points into one of the two lists, neither of which is copied
  // here.
  if (SSL_select_next_proto(&chosen, out_len, kHTTP11, sizeof(kHTTP11), in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Reports the oldest queued error, usually the root cause, and drops the rest so that they cannot
// show up in a later, unrelated message.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  return std::string(what) + ": " + text;
}

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

Certificate::Impl::~Impl() { SSL_CTX_free(ctx); }

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl type.
Certificate::~Certificate() = default;

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view key_pem,
                                                                std::string_view chain_pem) {
  // Errors left on this thread by earlier calls would otherwise be reported as the cause of a
  // failure below.
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  // Impl owns the context from here on, so each early return below frees it through ~Impl.
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr) return errors::New(OpenSSLError("tls: context"));
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The session retries a write with the same bytes from a moved buffer.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);

  std::unique_ptr<BIO, BIOFree> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return errors::New(OpenSSLError("tls: private key"));
  // The context takes its own reference to the key, so ours is released whether or not the call
  // succeeded.
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) return errors::New(OpenSSLError("tls: private key"));

  std::unique_ptr<BIO, BIOFree> chain_bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  // The first certificate in the text must be the server's own; those after it are sent as the
  // chain, in the order they appear.
  X509* leaf = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return errors::New(OpenSSLError("tls: certificate"));
  used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) return errors::New(OpenSSLError("tls: certificate"));
  while (X509* extra = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)) {
    // "add0" takes over our reference on success, so `extra` is freed only on failure. Freeing it
    // in both cases would leave the context with a dangling pointer.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return errors::New(OpenSSLError("tls: chain"));
    }
  }
  ERR_clear_error();  // the end of the PEM text
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return errors::New(OpenSSLError("tls: key does not match the certificate"));
  }
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

namespace detail {

namespace {

// Reads big-endian fields, failing once past the end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool u8(uint32_t* v) { return n(1, v); }
  bool u16(uint32_t* v) { return n(2, v); }
  bool u24(uint32_t* v) { return n(3, v); }
  bool skip(std::size_t k) {
    if (b_.size() < k) return false;
    b_.remove_prefix(k);
    return true;
  }
  // The result is a view into the bytes the Reader was given, not a copy. Like the other reads, a
  // failed take consumes nothing.
  bool take(std::size_t k, std::string_view* out) {
    if (b_.size() < k) return false;
    *out = b_.substr(0, k);
    b_.remove_prefix(k);
    return true;
  }
  std::size_t left() const { return b_.size(); }

 private:
  bool n(std::size_t k, uint32_t* v) {
    if (b_.size() < k) return false;
    *v = 0;
    // The bytes 0x01 0x02 give (1 << 8) | 2 = 258. Without the cast to unsigned char, a byte from
    // 0x80 up could sign-extend and overwrite the higher bits.
    for (std::size_t i = 0; i < k; ++i) *v = (*v << 8) | static_cast<unsigned char>(b_[i]);
    b_.remove_prefix(k);
    return true;
  }
  std::string_view b_;
};

}  // namespace

// Each length field narrows the view for the next Reader, from record to handshake message to
// extension to name list, so an inner length cannot reach past its enclosing part.
HelloStatus ParseClientHello(std::string_view bytes, std::string* server_name) {
  server_name->clear();
  if (bytes.size() < 5) return HelloStatus::kNeedMore;
  Reader rec(bytes);
  uint32_t type = 0, version = 0, length = 0;
  // The results can be ignored: the size check above guarantees these five bytes.
  rec.u8(&type);
  rec.u16(&version);
  rec.u16(&length);
  // Checked before waiting for the payload, so a peer that does not speak TLS is refused after
  // five bytes, and a caller never has to buffer more than 5 + 18432 bytes.
  if (type != 22 || (version >> 8) != 3 || length == 0 || length > 16384 + 2048) {
    return HelloStatus::kMalformed;
  }
  if (rec.left() < length) return HelloStatus::kNeedMore;
  std::string_view payload;
  rec.take(length, &payload);

  // The hello must fit the first record; one that does not is refused.
  Reader r(payload);
  uint32_t hs_type = 0, hs_len = 0, n = 0;
  if (!r.u8(&hs_type) || hs_type != 1 || !r.u24(&hs_len) || hs_len > r.left()) {
    return HelloStatus::kMalformed;
  }
  std::string_view hello;
  r.take(hs_len, &hello);
  Reader h(hello);
  // The protocol version and the client random, neither needed here.
  if (!h.skip(2 + 32)) return HelloStatus::kMalformed;
  if (!h.u8(&n) || !h.skip(n)) return HelloStatus::kMalformed;   // session id
  if (!h.u16(&n) || !h.skip(n)) return HelloStatus::kMalformed;  // cipher suites
  if (!h.u8(&n) || !h.skip(n)) return HelloStatus::kMalformed;   // compression
  if (h.left() == 0) return HelloStatus::kDone;                  // no extensions
  std::string_view extensions;
  if (!h.u16(&n) || !h.take(n, &extensions)) return HelloStatus::kMalformed;
  Reader e(extensions);
  while (e.left() > 0) {
    uint32_t ext_type = 0, ext_len = 0;
    std::string_view body;
    if (!e.u16(&ext_type) || !e.u16(&ext_len) || !e.take(ext_len, &body)) {
      return HelloStatus::kMalformed;
    }
    if (ext_type != 0) continue;  // server_name
    Reader s(body);
    std::string_view list;
    if (!s.u16(&n) || !s.take(n, &list)) return HelloStatus::kMalformed;
    Reader l(list);
    while (l.left() > 0) {
      uint32_t name_type = 0;
      std::string_view name;
      if (!l.u8(&name_type) || !l.u16(&n) || !l.take(n, &name)) return HelloStatus::kMalformed;
      // Only entries of type 0 are host names; others are stepped over.
      if (name_type != 0) continue;
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      for (char c : name) {
        // A NUL would cut the name short wherever it is handled as a C string.
        if (c == '\0') return HelloStatus::kMalformed;
        server_name->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      }
      // The first host name decides; later entries and extensions are not read.
      return HelloStatus::kDone;
    }
    return HelloStatus::kDone;
  }
  return HelloStatus::kDone;
}

}  // namespace detail
}  // namespace nabix::http
