/*
 * Gives the updater its error texts for failed system calls, complete writes to a descriptor, and
 * a SHA-256 built up over several calls.
 */
#include "internal/updater/files.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nabix::updater::detail {

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  return errors::Errorf("{} {}: {}", op, path,
                        std::error_code(errno_value, std::generic_category()).message());
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Error Fd::Close(std::string_view path) {
  if (fd_ < 0) return {};
  // The descriptor is given up before the close, so the destructor does not close the same number
  // again, even when this close fails.
  const int fd = release();
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

Error WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // A short write leaves the rest in `bytes` for the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct Sha256::State {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->md, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(state_->md, bytes.data(), bytes.size());
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // This ends the digest, so Update and Hex must not be called afterwards.
  EVP_DigestFinal_ex(state_->md, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of each byte comes first: 0xA7 gives "a7", and 32 bytes give 64 digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

void RemoveIfPresent(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace nabix::updater::detail
