// The configuration the process needs before the database opens: the port and
// automatic TLS settings, the database file, the token-signing secret, the
// languages, the upload folder, the trusted proxies and the installation's
// release settings, and the installation's Gemini API key.
//
// It comes from one YAML file ("config.yaml", or the path in CONFIG_PATH),
// with a default for every value the file leaves out and environment variables
// that override both. Six settings have a flat key and a section key; after
// loading, both copies hold the same resolved value.
//
// A Config is a plain value: loaded once at start-up and then only read.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nabix::config {

struct ServerConfig {
  int port = 0;
  bool auto_tls = false;
  std::string auto_tls_addr;
  std::string auto_tls_domain;  // host names separated by spaces; empty allows every host
  std::string auto_tls_email;
  // Addresses and CIDR ranges of the CDN or reverse proxies in front of the
  // site; only their forwarding headers are believed. Empty by default.
  std::vector<std::string> trusted_proxies;
};

struct DatabaseConfig {
  std::string path;
};

struct SecurityConfig {
  std::string jwt_secret;
  // Addresses and CIDR ranges that images fetched by URL may reach although
  // they are not public (loopback, private, link-local, ...). Empty by
  // default: only public addresses.
  std::vector<std::string> fetch_allowed_networks;
};

struct StorageConfig {
  std::string upload_dir;
};

struct I18nConfig {
  std::string default_lang;
  std::vector<std::string> supported_langs;
};

// The installation's release settings (section `updates`): who writes
// config.yaml may point the release feed, packages, the cloud centre and its
// AI gateway at another host and add signing keys. Never read from the
// options table or the API, and not part of the default file.
struct UpdatesConfig {
  // The host that release and cloud addresses may name in a production
  // build; the build's version::OfficialServiceHost() when the file leaves
  // it empty. Taken as written here; BuildTrustAnchors normalises it.
  std::string official_host;
  // A PEM file of certificate authorities trusted besides the system's for
  // every call that passes the release URL rule; empty: the system's alone.
  // Releases are still trusted by their signatures only.
  std::string ca_file;
  // Key id -> standard-base64 Ed25519 public key, added to the built-in keys
  // ("k1", "k2"); a built-in id is ignored.
  std::map<std::string, std::string> extra_signing_keys;
};

// The installation's AI settings (section `ai`).
struct AIServiceConfig {
  // The Gemini API key a new AI configuration gives its Gemini profiles;
  // empty: they start without one. A credential: never logged or shown.
  std::string gemini_api_key;
};

struct Config {
  int port = 0;
  std::string db_path;
  std::string jwt_secret;
  std::string default_lang;
  std::string upload_dir;
  std::vector<std::string> supported_langs;
  ServerConfig server;
  DatabaseConfig database;
  SecurityConfig security;
  StorageConfig storage;
  I18nConfig i18n;
  UpdatesConfig updates;
  AIServiceConfig ai;
};

inline constexpr int kDefaultPort = 8080;
inline constexpr const char* kDefaultTLSAddr = ":443";
inline constexpr const char* kDefaultDBPath = "data/cms.db";
inline constexpr const char* kDefaultUploadDir = "data/uploads";
inline constexpr const char* kDefaultLang = "zh";
std::vector<std::string> DefaultSupportedLangs();

// Loads the configuration from `path`, or CONFIG_PATH, or "config.yaml". Never
// fails: problems are logged and defaults apply. When the chosen path is
// exactly "config.yaml" and that file is missing, a default file with a fresh
// signing secret is written (mode 0600). The secret stays empty when no file,
// key or JWT_SECRET gives one; the caller must refuse to start then.
// A relative path is taken inside `dir` (empty: the working directory); log
// lines name the path as chosen.
Config LoadConfig(const std::string& path = "", const std::string& dir = "");

// The text of the default configuration file, carrying `jwt_secret`.
std::string DefaultConfigText(const std::string& jwt_secret);

}  // namespace nabix::config
