/*
 * Builds the program's configuration from a YAML file, built-in defaults and environment
 * variables. LoadConfig chooses the path, writes a default file with a new secret when the default
 * one does not exist, and passes the text to ParseInto, whose Reader copies one key at a time and
 * collects mismatches instead of stopping. Several settings exist twice, flat at the top level and
 * inside a section; Resolve merges such a pair and stores the result in both. ApplyEnvironment
 * comes after parsing and merging, so a usable variable overrides the file and the defaults, and
 * it too must update both copies. A Config is returned even when the file cannot be read or
 * parsed.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/version/trust.h"

namespace nabix::config {
namespace {

// LoadConfig also compares the chosen path with this name: a missing file is created only under
// exactly this path.
constexpr const char* kDefaultFileName = "config.yaml";

// Unset and empty variables look the same to callers, so an empty variable cannot clear a setting.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Reads the whole file. nullopt on any failure; `missing` tells whether the
// failure was a file that does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path, bool& missing) {
  missing = false;
  // The close-on-exec flag keeps the descriptor out of programs started later by this process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An existing empty file gives an empty string, not nullopt, so LoadConfig neither recreates nor
  // parses it.
  return content;
}

// Writes a new file readable by its owner only: it holds the signing secret.
bool WriteNewPrivateFile(const std::string& path, const std::string& content, std::string& why) {
  // O_EXCL makes the call fail if the file has appeared since it was found missing, so a file
  // written by someone else is never overwritten. For the same reason this failure path removes
  // nothing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reason is saved before close and unlink, which may change errno. The partial file is
      // then removed, otherwise the next start would find it and load it as the configuration.
      why = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    // One write may take fewer bytes than asked; the loop goes on from the offset reached.
    written += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only on close, so the file counts as written
  // only once this succeeds.
  if (::close(fd) != 0) {
    why = std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// Gives 32 random bytes as 64 hex digits, or an empty string when the generator fails; LoadConfig
// must check for that before writing the file. The two-digit format keeps leading zeros, so byte
// 10 becomes "0a".
std::string NewSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Reads one key at a time, as a typed decoder would: a value of the wrong
// kind is reported and skipped, and every other key still applies.
class Reader {
 public:
  // Only a reference is kept: the error list must outlive the reader.
  explicit Reader(std::vector<std::string>& errors) : errors_(errors) {}

  void Int(const YAML::Node& map, const char* key, int& out) {
    YAML::Node node = Get(map, key);
    if (!node || node.IsNull()) return;
    // The YAML library tags a quoted scalar "!", so port: 8080 is read as a number while port:
    // "8080" is reported as a mismatch. A failed conversion also falls through to the report, and
    // `out` keeps its value.
    if (node.IsScalar() && node.Tag() != "!") {
      try {
        out = node.as<int>();
        return;
      } catch (const YAML::Exception&) {
      }
    }
    Mismatch(node, "int");
  }

  void Bool(const YAML::Node& map, const char* key, bool& out) {
    YAML::Node node = Get(map, key);
    if (!node || node.IsNull()) return;
    // The same quoting rule as in Int: an unquoted true is accepted, a quoted "true" is reported.
    if (node.IsScalar() && node.Tag() != "!") {
      try {
        out = node.as<bool>();
        return;
      } catch (const YAML::Exception&) {
      }
    }
    Mismatch(node, "bool");
  }

  void String(const YAML::Node& map, const char* key, std::string& out) {
    YAML::Node node = Get(map, key);
    if (!node || node.IsNull()) return;
    // Takes the scalar's raw text whatever it looks like, so an unquoted 12345 is accepted and
    // gives "12345".
    if (node.IsScalar()) {
      out = node.Scalar();
      return;
    }
    Mismatch(node, "string");
  }

  void StringList(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
    YAML::Node node = Get(map, key);
    if (!node || node.IsNull()) return;
    if (!node.IsSequence()) {
      Mismatch(node, "[]string");
      return;
    }
    // Collected apart and assigned at the end, so the file's list replaces the old one as a whole.
    // A null item becomes an empty string; a nested list or map is reported and left out while its
    // neighbours stay.
    std::vector<std::string> items;
    for (const auto& item : node) {
      if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else if (item.IsNull()) {
        items.emplace_back();
      } else {
        Mismatch(item, "string");
      }
    }
    out = std::move(items);
  }

  // A mapping of texts; a value that is not a text is reported and left out.
  void StringMap(const YAML::Node& map, const char* key, std::map<std::string, std::string>& out) {
    YAML::Node node = Get(map, key);
    if (!node || node.IsNull()) return;
    if (!node.IsMap()) {
      Mismatch(node, "map[string]string");
      return;
    }
    // As with lists, the finished map replaces the old one, and a bad entry costs only itself. A
    // null value is kept as an empty text.
    std::map<std::string, std::string> items;
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) {
        Mismatch(entry.first, "string");
      } else if (entry.second.IsScalar()) {
        items[entry.first.Scalar()] = entry.second.Scalar();
      } else if (entry.second.IsNull()) {
        items[entry.first.Scalar()] = "";
      } else {
        Mismatch(entry.second, "string");
      }
    }
    out = std::move(items);
  }

  // A section: absent and null leave it empty; anything but a mapping is an
  // error, reported without the value when `secret` (it may be a key written
  // in the wrong place).
  YAML::Node Section(const YAML::Node& map, const char* key, bool secret = false) {
    YAML::Node node = Get(map, key);
    // Get answers "undefined" for anything that is not a mapping, so callers can read keys from
    // this empty node without a check: each read leaves its target unchanged.
    if (!node || node.IsNull()) return YAML::Node();
    if (!node.IsMap()) {
      Mismatch(node, std::string("config.") + key, !secret);
      return YAML::Node();
    }
    return node;
  }

 private:
  // Finds a key by exact, case-sensitive comparison and returns the first match. "Undefined"
  // stands for an absent key or a missing section.
  static YAML::Node Get(const YAML::Node& map, const char* key) {
    if (!map || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    for (const auto& entry : map) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  // Names a value's kind for the error text by trying conversions, narrowest first: 12 would also
  // pass as a double, so the integer test must precede the float test. 1.5 gives !!float, an
  // unquoted true gives !!bool, and a quoted "12" is !!str before any conversion is tried.
  static std::string KindTag(const YAML::Node& node) {
    if (node.IsSequence()) return "!!seq";
    if (node.IsMap()) return "!!map";
    if (node.Tag() == "!") return "!!str";
    const std::string& s = node.Scalar();
    try {
      node.as<long long>();
      return "!!int";
    } catch (const YAML::Exception&) {
    }
    try {
      node.as<double>();
      return "!!float";
    } catch (const YAML::Exception&) {
    }
    if (s == "true" || s == "false") return "!!bool";
    return "!!str";
  }

  void Mismatch(const YAML::Node& node, const std::string& into, bool show_value = true) {
    std::string what = KindTag(node);
    if (show_value && node.IsScalar()) what += " `" + node.Scalar() + "`";
    errors_.push_back(
        fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1, what, into));
  }

  std::vector<std::string>& errors_;
};

// Fills `cfg` from YAML text. Returns the parser's error text, empty on success.
std::string ParseInto(const std::string& content, Config& cfg) {
  YAML::Node root;
  // Malformed YAML throws here, before any key is read, so `cfg` is untouched. Mismatches found
  // further down are different: the keys that could be read stay applied.
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  // A file with nothing but comments has no root value; that is success with nothing set.
  if (!root || root.IsNull()) return "";
  if (!root.IsMap()) {
    std::string value = root.IsScalar() ? " `" + root.Scalar() + "`" : "";
    return fmt::format(
        "yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into config.Config",
        root.Mark().line + 1, root.IsSequence() ? "!!seq" : "!!str", value);
  }

  std::vector<std::string> errors;
  // Flat keys and section keys go to separate fields, so the order of these reads does not decide
  // which wins; Resolve does that afterwards.
  Reader r(errors);
  r.Int(root, "port", cfg.port);
  r.String(root, "db_path", cfg.db_path);
  r.String(root, "jwt_secret", cfg.jwt_secret);
  r.String(root, "default_lang", cfg.default_lang);
  r.String(root, "upload_dir", cfg.upload_dir);
  r.StringList(root, "supported_langs", cfg.supported_langs);

  YAML::Node server = r.Section(root, "server");
  r.Int(server, "port", cfg.server.port);
  r.Bool(server, "auto_tls", cfg.server.auto_tls);
  r.String(server, "auto_tls_addr", cfg.server.auto_tls_addr);
  r.String(server, "auto_tls_domain", cfg.server.auto_tls_domain);
  r.String(server, "auto_tls_email", cfg.server.auto_tls_email);
  r.StringList(server, "trusted_proxies", cfg.server.trusted_proxies);

  r.String(r.Section(root, "database"), "path", cfg.database.path);
  YAML::Node security = r.Section(root, "security");
  r.String(security, "jwt_secret", cfg.security.jwt_secret);
  r.StringList(security, "fetch_allowed_networks", cfg.security.fetch_allowed_networks);
  r.String(r.Section(root, "storage"), "upload_dir", cfg.storage.upload_dir);
  YAML::Node i18n = r.Section(root, "i18n");
  r.String(i18n, "default_lang", cfg.i18n.default_lang);
  r.StringList(i18n, "supported_langs", cfg.i18n.supported_langs);
  YAML::Node updates = r.Section(root, "updates");
  r.String(updates, "official_host", cfg.updates.official_host);
  r.String(updates, "ca_file", cfg.updates.ca_file);
  r.StringMap(updates, "extra_signing_keys", cfg.updates.extra_signing_keys);
  // A value of the wrong kind is a list or a map, which Mismatch never quotes.
  r.String(r.Section(root, "ai", /*secret=*/true), "gemini_api_key", cfg.ai.gemini_api_key);

  if (errors.empty()) return "";
  std::string text = "yaml: unmarshal errors:";
  // Each mismatch gets its own indented line under the heading, so one load reports all of them.
  for (const auto& e : errors) text += "\n  " + e;
  return text;
}

// Zero, an empty string and an empty list count as not set. A file that says port: 0 or
// supported_langs: [] therefore falls through to the next source in Resolve.
template <typename T>
bool IsSet(const T& v) {
  // The choice must be made at compile time, because an int has no empty() and the other branch
  // would not compile for it.
  if constexpr (std::is_same_v<T, int>) {
    return v != 0;
  } else {
    return !v.empty();
  }
}

// The section value wins when set, then the flat value, then the default;
// both copies receive the result.
template <typename T>
void Resolve(T& section, T& flat, const T& fallback) {
  // With section 0 and flat 9000 both become 9000; with section 8081 and flat 9000 both become
  // 8081.
  T value = IsSet(section) ? section : IsSet(flat) ? flat : fallback;
  section = value;
  flat = value;
}

// A variable that is empty, or that cannot be parsed where a number or boolean is needed, leaves
// the setting from the file or default in place. A setting with a flat and a section copy is
// assigned to both, since Resolve has already run and will not bring them into line again.
void ApplyEnvironment(Config& cfg) {
  if (std::string v = EnvOrEmpty("PORT"); !v.empty()) {
    // A port outside 1-65535 would mean a random port or a failing listen.
    if (auto port = text::Atoi(v); port && *port >= 1 && *port <= 65535) {
      // "9000" sets both copies; "70000" and "abc" change nothing.
      cfg.port = cfg.server.port = static_cast<int>(*port);
    }
  }
  if (std::string v = EnvOrEmpty("DB_PATH"); !v.empty()) cfg.db_path = cfg.database.path = v;
  if (std::string v = EnvOrEmpty("JWT_SECRET"); !v.empty()) {
    cfg.jwt_secret = cfg.security.jwt_secret = v;
  }
  if (std::string v = EnvOrEmpty("DEFAULT_LANG"); !v.empty()) {
    cfg.default_lang = cfg.i18n.default_lang = v;
  }
  if (std::string v = EnvOrEmpty("UPLOAD_DIR"); !v.empty()) {
    cfg.upload_dir = cfg.storage.upload_dir = v;
  }
  if (std::string v = EnvOrEmpty("AUTO_TLS"); !v.empty()) {
    // A text that ParseBool does not accept keeps the earlier value instead of turning TLS off.
    if (auto on = text::ParseBool(v)) cfg.server.auto_tls = *on;
  }
  if (std::string v = EnvOrEmpty("AUTO_TLS_ADDR"); !v.empty()) cfg.server.auto_tls_addr = v;
  if (std::string v = EnvOrEmpty("AUTO_TLS_DOMAIN"); !v.empty()) cfg.server.auto_tls_domain = v;
  if (std::string v = EnvOrEmpty("AUTO_TLS_EMAIL"); !v.empty()) cfg.server.auto_tls_email = v;
  if (std::string v = EnvOrEmpty("GEMINI_API_KEY"); !v.empty()) cfg.ai.gemini_api_key = v;
}

}  // namespace

// Used both for the generated file and as the fallback in LoadConfig, so a new installation and a
// file without the list get the same languages.
std::vector<std::string> DefaultSupportedLangs() {
  return {"zh", "zh-CN", "en", "ja", "ko", "de", "fr", "es"};
}

std::string DefaultConfigText(const std::string& jwt_secret) {
  std::string langs;
  // The four leading spaces place each item beneath supported_langs in the template, for example `
  // - "zh"`. Changing the template's indentation means changing this too.
  for (const auto& lang : DefaultSupportedLangs()) langs += fmt::format("    - \"{}\"\n", lang);
  // The template is a format string with two placeholders, the secret and then the language lines,
  // so a literal brace added to it must be doubled. The secret is inserted between quotes without
  // escaping, which suits the hex digits of NewSecret.
  return fmt::format(
      R"(# ============================================================
# orvane core system configuration (config.yaml)
# ============================================================

# Server port and network settings
server:
  port: 8080
  # Automatic TLS: obtains HTTPS certificates from an ACME certificate authority and redirects HTTP to HTTPS
  auto_tls: false
  # HTTPS listening address (default ":443")
  auto_tls_addr: ":443"
  # Only these host names, separated by spaces, get certificates (e.g. "example.com www.example.com")
  auto_tls_domain: ""
  # This e-mail address receives the certificate authority's expiry and security notices
  auto_tls_email: ""

# SQLite database path
database:
  path: "data/cms.db"

# Security and authentication
security:
  jwt_secret: "{}"

# Media upload folder
storage:
  upload_dir: "data/uploads"

# Internationalisation settings
i18n:
  default_lang: "zh"
  supported_langs:
{})",
      jwt_secret, langs);
}

// The path comes from the argument, then CONFIG_PATH, then the default name. Log lines show this
// path as given, while file access uses the one joined with `dir`.
Config LoadConfig(const std::string& path_arg, const std::string& dir) {
  std::string path = path_arg;
  if (path.empty()) path = EnvOrEmpty("CONFIG_PATH");
  if (path.empty()) path = kDefaultFileName;
  // The path cannot be empty here, so front() is valid. With dir "/srv", "config.yaml" becomes
  // "/srv/config.yaml", while an absolute path ignores `dir`.
  const std::string file = dir.empty() || path.front() == '/' ? path : dir + "/" + path;

  Config cfg;
  bool missing = false;
  std::optional<std::string> content = ReadWholeFile(file, missing);
  // A missing file under another name is not created, and a default file that exists but cannot be
  // read is not replaced.
  if (!content && missing && path == kDefaultFileName) {
    std::string secret = NewSecret();
    std::string text = DefaultConfigText(secret);
    std::string why;
    // The secret is tested first, so no file with an empty one is ever written. If either step
    // fails, `content` stays unset and loading goes on with defaults and the environment.
    if (!secret.empty() && WriteNewPrivateFile(file, text, why)) {
      log::Printf("[Config] Automatically initialized default configuration file at {}\n", path);
      // The new text takes the same parsing path as a file read from disk, so this run already
      // uses the secret just saved.
      content = std::move(text);
    } else {
      log::Printf("[Config] Warning: failed to write default configuration file {}: {}\n", path,
                  secret.empty() ? "no secure random source" : why);
    }
  }

  if (content && !content->empty()) {
    std::string err = ParseInto(*content, cfg);
    if (!err.empty()) {
      log::Printf("[Config] Warning: Failed to parse YAML in {} ({}), applying default settings\n",
                  path, err);
    } else {
      log::Printf("[Config] Successfully loaded configuration from {}\n", path);
    }
  }

  // These merges also run when there was no file or it failed to parse; they are what puts the
  // defaults in place.
  Resolve(cfg.server.port, cfg.port, kDefaultPort);
  if (cfg.server.auto_tls_addr.empty()) cfg.server.auto_tls_addr = kDefaultTLSAddr;
  Resolve(cfg.database.path, cfg.db_path, std::string(kDefaultDBPath));
  // The fallback is empty because a secret has no built-in default; JWT_SECRET can still supply
  // one below.
  Resolve(cfg.security.jwt_secret, cfg.jwt_secret, std::string());
  Resolve(cfg.storage.upload_dir, cfg.upload_dir, std::string(kDefaultUploadDir));
  Resolve(cfg.i18n.default_lang, cfg.default_lang, std::string(kDefaultLang));
  Resolve(cfg.i18n.supported_langs, cfg.supported_langs, DefaultSupportedLangs());
  // A host made only of white space counts as not set.
  if (text::TrimSpace(cfg.updates.official_host).empty()) {
    cfg.updates.official_host = std::string(version::OfficialServiceHost());
  }

  ApplyEnvironment(cfg);
  // A key never holds white space at its ends; a file or variable may.
  cfg.ai.gemini_api_key = text::TrimSpace(cfg.ai.gemini_api_key);
  return cfg;
}

}  // namespace nabix::config
