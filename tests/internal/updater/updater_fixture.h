// What the updater's tests build: signing keys, signed manifests, a release
// feed over HTTPS on 127.0.0.1, archives, and a database with its options
// store. Everything is made in the test.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/json/json.h"
#include "internal/updater/service.h"
#include "internal/version/trust.h"
#include "tests/support/ed25519_signer.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/temp_dir.h"

namespace nabix::updater::fixture {

using testsupport::Base64;

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

using Signer = testsupport::Ed25519Signer;

// `doc` signed as the release signer does: the canonical bytes with
// `key_id`, the signature added.
inline std::string SignedManifest(nlohmann::json doc, const std::string& key_id,
                                  const Signer& signer) {
  doc["key_id"] = key_id;
  auto canonical = version::CanonicalManifestBytes(doc, key_id);
  EXPECT_TRUE(canonical.ok());
  doc["signature"] = signer.Sign(canonical.ok() ? *canonical : "");
  return json::Marshal(doc);
}

// An HTTPS server whose replies are set per path (the query left out);
// other paths answer 404.
class Feed {
 public:
  Feed()
      : server_(cert_, [this](const testsupport::HTTPSRequest& r) {
          std::lock_guard lock(mu_);
          auto it = replies_.find(r.target.substr(0, r.target.find('?')));
          return it != replies_.end() ? it->second : testsupport::HTTPSReply{.status = 404};
        }) {}
  void Set(const std::string& path, std::string body, int status = 200,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    replies_[path] = {.status = status, .headers = std::move(headers), .body = std::move(body)};
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  std::string ca_file() const { return cert_.cert.string(); }
  testsupport::FakeHTTPSServer& server() { return server_; }

 private:
  testsupport::SelfSigned cert_;
  std::mutex mu_;
  std::map<std::string, testsupport::HTTPSReply> replies_;  // guarded by mu_
  testsupport::FakeHTTPSServer server_;
};

// A database file with its options store.
class Site {
 public:
  explicit Site(const std::filesystem::path& dir) : path_((dir / "data" / "cms.db").string()) {
    auto opened = db::InitDB(path_, {.report = [](std::string_view) {}});
    if (!opened.ok()) ADD_FAILURE() << opened.error().message();
    db_ = std::move(opened).value();
    auto store = options::NewStore(db_->WriteDB(), db_->ReadDB());
    if (!store.ok()) ADD_FAILURE() << store.error().message();
    store_ = std::move(store).value();
  }
  ~Site() { (void)db_->Close(); }
  db::DB& db() { return *db_; }
  options::Store& store() { return *store_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<options::Store> store_;
};

// One entry of an archive made for a test.
struct Entry {
  enum Type { kFile, kFolder, kSymlink, kHardlink };
  std::string name;
  std::string data;  // a file's bytes, or the target of a link
  Type type = kFile;
};

enum class ArchiveKind { kZip, kTarGz, kTar };

// Writes `entries` in order as a zip, a gzip-compressed tar or a plain tar.
inline void WriteArchive(const std::string& path, ArchiveKind kind,
                         const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (kind == ArchiveKind::kZip) {
    archive_write_set_format_zip(a);
  } else {
    if (kind == ArchiveKind::kTarGz) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (e.type) {
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == Entry::kFile && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

inline unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in `dir` that begin with `prefix`.
inline std::vector<std::string> NamesStartingWith(const std::filesystem::path& dir,
                                                  const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  }
  return out;
}

// A child process that waits until it is killed; the object kills and
// reaps it (when no one else has).
class SleepingChild {
 public:
  SleepingChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~SleepingChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_;
};

}  // namespace nabix::updater::fixture
