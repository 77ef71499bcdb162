#include "internal/platform/acme/manager.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"

namespace nabix::acme {
namespace {

using SysTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

constexpr std::string_view kAccountKeyFile = "acme_account+key";
constexpr std::chrono::seconds kFirstBackoff = 1min;
constexpr std::chrono::seconds kLongestBackoff = 1h;
constexpr auto kRenewalCheck = 12h;
// With an empty list, a name no client asked for in this long is let go.
constexpr auto kIdleLimit = std::chrono::hours(24 * 30);
// A handshake moves the file's time only when it is this stale, so a busy
// name costs no write per handshake.
constexpr auto kSeenResolution = 1h;

// The file's modification time, which stands for the name's last handshake.
std::optional<SysTime> Modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void SetModified(const std::string& path, SysTime at) {
  const auto since = at.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

std::string NormaliseHostName(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool PublicHostName(std::string_view name) {
  if (!ValidHostName(name)) return false;
  if (name == "localhost" || name.ends_with(".localhost")) return false;
  std::string_view last;
  size_t begin = 0;
  while (true) {
    const size_t end = std::min(name.find('.', begin), name.size());
    last = name.substr(begin, end - begin);
    if (last.size() > 63 || last.front() == '-' || last.back() == '-') return false;
    if (end == name.size()) break;
    begin = end + 1;
  }
  // No top-level domain is all digits: this is an address, as 127.0.0.1.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf(errors::Kind::kNotFound, "cannot open {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `bytes` to `path` with mode 0600 so that a crash leaves either the
// old file or the new one: a temporary file in the same folder, fsync, rename.
Error WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes) {
  std::string tmp = dir + "/." + name + ".tmpXXXXXX";
  const int fd = ::mkstemp(tmp.data());  // mkstemp creates with 0600
  if (fd < 0) return errors::Errorf("cannot create a file in {}: {}", dir, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errors::Errorf("cannot write {}: {}", tmp, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Errorf("cannot sync {}: {}", tmp, std::strerror(e));
  }
  ::close(fd);
  const std::string path = dir + "/" + name;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errors::Errorf("cannot rename to {}: {}", path, std::strerror(e));
  }
  // The rename itself survives a crash only once the folder is synced.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

struct Validity {
  SysTime not_before, not_after;
};

// The leaf's validity, once it is known to name `host`.
Result<Validity> LeafValidity(std::string_view chain_pem, const std::string& host) {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free_all);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!leaf) return errors::New("no certificate in the chain");
  if (X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) != 1) {
    return errors::New("the certificate is for another name");
  }
  std::tm before{}, after{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(leaf.get()), &before) != 1 ||
      ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &after) != 1) {
    return errors::New("unreadable validity dates");
  }
  return Validity{std::chrono::system_clock::from_time_t(timegm(&before)),
                  std::chrono::system_clock::from_time_t(timegm(&after))};
}

}  // namespace

std::vector<std::string> ParseHostList(std::string_view hosts) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < hosts.size()) {
    const size_t begin = hosts.find_first_not_of(' ', at);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(hosts.find(' ', begin), hosts.size());
    std::string name = NormaliseHostName(hosts.substr(begin, end - begin));
    if (!name.empty()) out.push_back(std::move(name));
    at = end;
  }
  return out;
}

SysTime RenewalTime(SysTime not_before, SysTime not_after) {
  const auto by_days = not_after - std::chrono::hours(24 * 30);
  const auto by_third = not_after - (not_after - not_before) / 3;
  // The smaller margin wins: a certificate shorter-lived than 90 days would
  // otherwise be due from the moment it is issued.
  return std::max(by_days, by_third);
}

bool RenewalDue(SysTime not_before, SysTime not_after, SysTime now) {
  return now >= RenewalTime(not_before, not_after);
}

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      hosts_(ParseHostList(options_.hosts)),
      client_(options_.client) {
  auto [stop_ctx, cancel] = ctx::WithCancel(ctx::Background());
  stop_ctx_ = stop_ctx;
  cancel_ = cancel;
  ::mkdir(options_.cache_dir.c_str(), 0700);
  ::chmod(options_.cache_dir.c_str(), 0700);
  for (const std::string& name : hosts_) {
    if (!ValidHostName(name)) continue;
    auto held = LoadCached(name);
    if (held.ok()) held_[name] = std::move(*held);
  }
  if (hosts_.empty()) RemoveIdleFiles();
  renewal_ = executor::StartThread("acme-renewal", [this] { RenewalLoop(); });
}

Manager::~Manager() { Stop(); }

SysTime Manager::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

bool Manager::Allowed(const std::string& name) const {
  // Any name may be asked for; only one a public authority would issue for
  // is worth an order against its rate limits.
  if (hosts_.empty()) return PublicHostName(name);
  return ValidHostName(name) && std::find(hosts_.begin(), hosts_.end(), name) != hosts_.end();
}

void Manager::RemoveIdleFiles() {
  std::error_code ec;
  const SysTime now = Now();
  for (const auto& entry : std::filesystem::directory_iterator(options_.cache_dir, ec)) {
    const std::string file = entry.path().filename().string();
    // Only certificate files: the account key and temporary files stay.
    if (!PublicHostName(file)) continue;
    const std::string path = entry.path().string();
    const std::optional<SysTime> seen = Modified(path);
    if (seen && *seen + kIdleLimit <= now && ::unlink(path.c_str()) == 0) {
      log::Printf("[AutoTLS] Removed the cached certificate of {}: no handshake in 30 days", file);
    }
  }
}

http::CertificateSource Manager::Source() {
  return [this](std::string_view name, http::CertificateAnswer answer) {
    GetCertificate(name, std::move(answer));
  };
}

void Manager::GetCertificate(std::string_view server_name, http::CertificateAnswer answer) {
  const std::string name = NormaliseHostName(server_name);
  if (!Allowed(name)) {
    // The name is the client's: it stays out of the text, which may be logged.
    answer(errors::New(errors::Kind::kForbidden, "acme: no certificate for this host name"));
    return;
  }
  Result<std::shared_ptr<const http::Certificate>> now_answer = errors::New("unset");
  std::optional<SysTime> touch;
  {
    std::lock_guard lock(mu_);
    const SysTime now = Now();
    if (auto it = held_.find(name); it != held_.end()) {
      now_answer = it->second.certificate;
      if (now - it->second.last_seen >= kSeenResolution) {
        it->second.last_seen = now;
        touch = now;
      }
    } else if (auto f = failures_.find(name); f != failures_.end() && now < f->second.retry_at) {
      now_answer = errors::Wrapf(f->second.error, "acme: {} backing off after: %w", name);
    } else if (stopping_) {
      now_answer = errors::New(errors::Kind::kUnavailable, "acme: the manager is stopped");
    } else {
      auto [it, fresh] = pending_.try_emplace(name);
      it->second.push_back(std::move(answer));
      if (fresh) StartOrderLocked(name, false, now);
      return;
    }
  }
  if (touch) SetModified(options_.cache_dir + "/" + name, *touch);
  answer(std::move(now_answer));
}

void Manager::StartOrderLocked(const std::string& name, bool renewal, SysTime seen) {
  const uint64_t id = next_worker_++;
  workers_.emplace(id, executor::StartThread("acme-order", [this, id, name, renewal, seen] {
                     RunOrder(id, name, renewal, seen);
                   }));
}

void Manager::RunOrder(uint64_t id, std::string name, bool renewal, SysTime seen) {
  Result<Held> result = errors::New("unset");
  if (!renewal) result = LoadCached(name);
  if (!result.ok()) result = Order(name);
  if (result.ok()) {
    // A renewal is no handshake: the file keeps the last one's time.
    result->last_seen = seen;
    SetModified(options_.cache_dir + "/" + name, seen);
  }
  std::vector<http::CertificateAnswer> waiters;
  Result<std::shared_ptr<const http::Certificate>> answer = errors::New("unset");
  {
    std::lock_guard lock(mu_);
    if (result.ok()) {
      held_[name] = *result;
      failures_.erase(name);
      answer = result->certificate;
    } else {
      Failure& f = failures_[name];
      f.backoff = f.backoff == std::chrono::seconds(0) ? kFirstBackoff
                                                       : std::min(f.backoff * 2, kLongestBackoff);
      f.retry_at = Now() + f.backoff;
      f.error = result.error();
      answer = result.error();
      log::Printf("[AutoTLS] {} for {} failed, next try in {}s: {}",
                  renewal ? "Renewal" : "Certificate order", name, f.backoff.count(),
                  result.error());
    }
    if (auto it = pending_.find(name); it != pending_.end()) {
      waiters = std::move(it->second);
      pending_.erase(it);
    }
    finished_.push_back(id);
    wake_.notify_all();
  }
  for (auto& waiter : waiters) waiter(answer);
}

Result<Manager::Held> Manager::LoadCached(const std::string& name) const {
  const std::string path = options_.cache_dir + "/" + name;
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  const size_t chain_at = text->find("-----BEGIN CERTIFICATE-----");
  auto fail = [&](const Error& why) -> Error {
    log::Printf("[AutoTLS] Ignoring the cached certificate of {}: {}", name, why);
    return why;
  };
  if (chain_at == std::string::npos) return fail(errors::New("no certificate in the file"));
  const std::string_view key_pem(text->data(), chain_at);
  const std::string_view chain_pem(text->data() + chain_at, text->size() - chain_at);
  auto certificate = http::Certificate::FromPEM(key_pem, chain_pem);
  if (!certificate.ok()) return fail(certificate.error());
  auto validity = LeafValidity(chain_pem, name);
  if (!validity.ok()) return fail(validity.error());
  if (validity->not_after <= Now()) return fail(errors::New("it has expired"));
  return Held{*certificate, validity->not_before, validity->not_after};
}

Result<Account> Manager::EnsureAccount() {
  {
    std::lock_guard lock(mu_);
    if (account_) return *account_;
  }
  const std::string path = options_.cache_dir + "/" + std::string(kAccountKeyFile);
  Key key;
  if (auto text = ReadFile(path); text.ok()) {
    auto parsed = KeyFromPEM(*text);
    if (parsed.ok()) {
      key = *parsed;
    } else {
      log::Printf("[AutoTLS] Ignoring the unreadable account key in {}", options_.cache_dir);
    }
  }
  if (!key.valid()) {
    auto fresh = GenerateP256Key();
    if (!fresh.ok()) return fresh.error();
    auto pem = KeyToPEM(*fresh);
    if (!pem.ok()) return pem.error();
    if (Error err = WriteFileAtomically(options_.cache_dir, std::string(kAccountKeyFile), *pem)) {
      return err;
    }
    key = *fresh;
  }
  // Two first orders may both register; the same key gives the same account.
  auto account = client_.RegisterAccount(stop_ctx_, key, options_.email);
  if (!account.ok()) return account.error();
  std::lock_guard lock(mu_);
  account_ = *account;
  return *account;
}

Result<Manager::Held> Manager::Order(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    ++orders_started_;
  }
  auto account = EnsureAccount();
  if (!account.ok()) return account.error();
  auto issued = client_.ObtainCertificate(stop_ctx_, *account, name, *this);
  if (!issued.ok()) return issued.error();
  auto certificate = http::Certificate::FromPEM(issued->key_pem, issued->chain_pem);
  if (!certificate.ok()) return certificate.error();
  auto validity = LeafValidity(issued->chain_pem, name);
  if (!validity.ok()) return validity.error();
  if (Error err =
          WriteFileAtomically(options_.cache_dir, name, issued->key_pem + issued->chain_pem)) {
    // Served anyway; the next start orders again.
    log::Printf("[AutoTLS] Cannot cache the certificate of {}: {}", name, err);
  }
  return Held{*certificate, validity->not_before, validity->not_after};
}

void Manager::ReapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  finished_.clear();
}

void Manager::RenewalLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    std::vector<std::thread> done;
    ReapLocked(done);
    if (!done.empty()) {
      lock.unlock();
      for (auto& t : done) t.join();  // they have finished their work
      lock.lock();
      continue;
    }
    const SysTime now = Now();
    SysTime next = now + kRenewalCheck;
    std::vector<std::string> idle;
    for (const auto& [name, held] : held_) {
      if (pending_.contains(name)) continue;
      if (hosts_.empty()) {
        const SysTime idle_at = held.last_seen + kIdleLimit;
        if (idle_at <= now) {
          idle.push_back(name);
          continue;
        }
        next = std::min(next, idle_at);
      }
      SysTime due = RenewalTime(held.not_before, held.not_after);
      if (auto f = failures_.find(name); f != failures_.end())
        due = std::max(due, f->second.retry_at);
      if (due <= now) {
        pending_.try_emplace(name);
        StartOrderLocked(name, true, held.last_seen);
      } else {
        next = std::min(next, due);
      }
    }
    for (const std::string& name : idle) {
      held_.erase(name);
      failures_.erase(name);
      ::unlink((options_.cache_dir + "/" + name).c_str());
      log::Printf(
          "[AutoTLS] Not renewing {} and removing its cached certificate: no handshake in 30 days",
          name);
    }
    // The wait runs on the steady clock for the distance the wall clock gives.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    wake_.wait_for(lock, wait, [&] { return stopping_ || woken_ || !finished_.empty(); });
    woken_ = false;
  }
}

void Manager::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  wake_.notify_all();
}

int Manager::OrdersStarted() const {
  std::lock_guard lock(mu_);
  return orders_started_;
}

void Manager::Stop() {
  std::lock_guard stopping(stop_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  cancel_();
  if (renewal_.joinable()) renewal_.join();
  std::map<uint64_t, std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& [id, t] : workers) t.join();
}

std::optional<std::string> Manager::KeyAuthorization(std::string_view token) const {
  std::lock_guard lock(tokens_mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void Manager::Publish(const std::string& token, const std::string& key_authorization) {
  std::lock_guard lock(tokens_mu_);
  tokens_[token] = key_authorization;
}

void Manager::Unpublish(const std::string& token) {
  std::lock_guard lock(tokens_mu_);
  tokens_.erase(token);
}

}  // namespace nabix::acme
