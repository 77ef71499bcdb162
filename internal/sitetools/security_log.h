// The AI audit of the host's system logs: which known log files exist, and
// a scan that sends the most recent log text, stripped of secrets, to the AI
// engine and returns the model's report. No HTTP here; the tools controller
// (security_log_tools.cpp) answers the requests.
//
// Only the six known files are ever read, each under HostEnv::root, and only
// on Linux; a requested path that is not one of them is ignored. A file is
// read from its end: at most its last kLogTailBytes bytes (a line cut at the
// front of that window is dropped, so no cut "password=…" loses its key
// word), then its last `max_lines` lines. Only regular files are read, and
// opening never waits (a FIFO in place of a log does not block the request).
//
// Thread safety: every function may be called from any thread at once; the
// compiled expressions are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"
#include "internal/sitetools/host_env.h"

namespace nabix::ai {
class Engine;
}  // namespace nabix::ai

namespace nabix::sitetools {

// What the text sent to the model is cut to, after masking; and the most a
// single log file contributes before that.
inline constexpr std::size_t kSanitizedLogLimit = 24000;
inline constexpr std::size_t kLogTailBytes = 24000;
// The line limit when the request gives none in 1..kMaxLogLines.
inline constexpr int64_t kDefaultLogLines = 200;
inline constexpr int64_t kMaxLogLines = 500;
// The usage-log caller tag of the scan's model call.
inline constexpr std::string_view kSecurityScanCaller = "security_log_scan";
// The name of the pasted text in `scanned_files`.
inline constexpr std::string_view kCustomLogName = "手动提交的日志片段";

// A known log file and what the host shows of it. `path` is the file's path
// on the host as the table names it (looked up under HostEnv::root).
// `mod_time` is local "2006-01-02 15:04:05", empty when the file is missing.
struct LogSource {
  std::string path, label, description;
  bool exists = false;
  bool readable = false;  // a regular file that opens for reading
  int64_t size_bytes = 0;
  std::string mod_time;
};

struct SecurityLogsInfo {
  std::string os, arch;  // short names: "linux", "amd64"
  bool is_linux = false;
  bool ai_enabled = false;         // an engine exists and IsEnabled
  std::vector<LogSource> sources;  // the six, in the table's order
};

// The six sources probed on `host`; on a host that is not Linux none is
// looked at (all false, 0, no mod_time). `engine` may be null.
SecurityLogsInfo InspectSecurityLogs(const HostEnv& host, const ai::Engine* engine);

struct SecurityScanRequest {
  std::vector<std::string> sources;  // paths; only the six known ones count
  std::string custom_log;            // pasted log text
  int64_t max_lines = 0;             // 1..500, else 200
  std::string lang;                  // the report's language code
};

struct SecurityScanResult {
  std::string scanned_at;                  // local "2006-01-02 15:04:05"
  std::vector<std::string> scanned_files;  // paths read, then kCustomLogName
  int64_t total_lines = 0;                 // lines kept, counted before masking
  json::Value report;                      // the model's object, untouched
};

// Reads the requested known files (on Linux) and the pasted text, masks and
// cuts them with SanitizeLogContent, and asks `engine` (GenerateJSON, caller
// kSecurityScanCaller, `call_ctx`) for the report. Errors carry the message
// meant for the client: kind invalid for the three refusals (no engine or
// not enabled; nothing pasted on a host that is not Linux, naming it;
// nothing collected), kind internal for "AI 安全分析失败: <the engine's
// error>".
// Only the masked text leaves the server: it is the prompt the engine sends
// and the usage log keeps, and no error quotes the logs.
Result<SecurityScanResult> ScanSecurityLogs(const ctx::Context& call_ctx, const HostEnv& host,
                                            ai::Engine* engine, const SecurityScanRequest& req);

// `text` with secrets masked, in this order; each mask keeps the key name
// and puts "[REDACTED]" where the value stood:
// - a PEM private-key block becomes "[REDACTED_PRIVATE_KEY]", and so does a
//   fragment of one left by a cut (from the start of the text through an
//   unpaired end marker, from an unpaired begin marker to the end);
// - the value of a secret name: one that ends in a key word, also inside a
//   longer name ("password", "DB_PASSWORD", "PGPASSWORD", "client_secret",
//   "access_token", "SECRET_KEY", "X-Api-Key"; not "tokens_used"), written
//   "name=v", "name: v" (both become "name=[REDACTED]"), {"name": "v"}
//   (quotes kept), "?name=v&…", "name%3Dv", PHP's "[name] => v" and an
//   option's "--name v". A quoted value goes whole; an unquoted one ends at
//   white space, or at punctuation that closes it or starts the next pair
//   ("Password=[REDACTED];Encrypt=true"), so "pa;ss" goes whole;
// - every pair of a Cookie header ("sid=[REDACTED]; theme=[REDACTED]"),
//   the cookie of Set-Cookie; the credentials after "Authorization:" of any
//   scheme ("Token [REDACTED]"; of Digest's parameters the values except
//   who and what: username, realm, uri…);
// - "<password>[REDACTED]</password>"; the password of
//   "scheme://user:password@", of curl's "-u user:password", of the MySQL
//   clients' "-pPASS", sshpass's "-p PASS" and redis-cli's "-a PASS";
// - token shapes, their kind's prefix kept: JWTs "eyJ[REDACTED]", "sk-…"
//   and "sk-proj-…" keys, Stripe's "sk_live_…", Slack's "xoxb-…", Google's
//   "AIza…", GitHub's "gh?_…" ("gh_[REDACTED]") and "github_pat_…",
//   GitLab's "glpat-…", AWS's "AKIA…" and "ASIA…" key ids.
// A key word inside a path ("/etc/passwd: No such file"), after a PAM
// module ("pam_unix(passwd:chauthtok)") or in a sentence ("token bucket
// refilled") is left alone. Then, when `limit` > 0, only the last `limit`
// bytes are kept (a multi-byte character at the cut may lose its first
// bytes).
std::string SanitizeLogContent(std::string_view text, std::size_t limit);

// The language name the prompt asks for, by the code trimmed and lower-cased:
// "en", "ja", "ko", "es", "fr", "de"; any other gives Simplified Chinese.
std::string ReportLanguageName(std::string_view lang);

// The two prompts of the scan's model call.
std::string SecurityScanSystemPrompt(std::string_view language_name);
std::string SecurityScanUserPrompt(std::string_view sanitized_logs);

}  // namespace nabix::sitetools
