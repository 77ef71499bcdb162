// The AI audit of the system logs: the secret masks, the report language,
// and scans over a temporary host tree sent to a real engine whose
// OpenAI-compatible provider is a loopback fake.
#include "internal/sitetools/security_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/platform/context/context.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace nabix::sitetools {
namespace {

using nlohmann::json;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

const std::vector<std::string> kAllSources = {
    "/var/log/auth.log", "/var/log/secure",          "/var/log/syslog",
    "/var/log/messages", "/var/log/nginx/error.log", "/var/log/nginx/access.log"};

constexpr char kNothingCollected[] =
    "未读取到任何有效的 Linux 系统日志内容（请确认进程有权限读取 /var/log/auth.log "
    "等文件，或手动粘贴日志）。";
constexpr char kAIDisabled[] =
    "系统 AI 引擎尚未启用或未配置模型，请先前往「设置 -> AI 模型配置」完成设置";

// `n` copies of `c`.
std::string Repeat(size_t n, char c) { return std::string(n, c); }

// ---- SanitizeLogContent ----

TEST(SanitizeLogContent, MasksEachKindOfSecret) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"a private key block",
       "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEsecret\n-----END RSA PRIVATE KEY-----\nafter",
       "before\n[REDACTED_PRIVATE_KEY]\nafter"},
      {"a key without a word before PRIVATE KEY",
       "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", "[REDACTED_PRIVATE_KEY]"},
      {"two blocks each to their own end marker",
       "-----BEGIN EC PRIVATE KEY-----\na\n-----END EC PRIVATE KEY-----\nmiddle\n"
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb\n-----END OPENSSH PRIVATE KEY-----\nlast",
       "[REDACTED_PRIVATE_KEY]\nmiddle\n[REDACTED_PRIVATE_KEY]\nlast"},
      {"a public key stays", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"a fragment cut at the front, through its end marker",
       "Q0FC\nMIIEsecret\n-----END RSA PRIVATE KEY-----\nsshd[1]: Accepted",
       "[REDACTED_PRIVATE_KEY]\nsshd[1]: Accepted"},
      {"a fragment cut at the back, from its begin marker",
       "sshd: ok\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk",
       "sshd: ok\n[REDACTED_PRIVATE_KEY]"},
      {"a whole block, then one cut at the back",
       "-----BEGIN RSA PRIVATE KEY-----\na\n-----END RSA PRIVATE KEY-----\nmid\n"
       "-----BEGIN RSA PRIVATE KEY-----\nb",
       "[REDACTED_PRIVATE_KEY]\nmid\n[REDACTED_PRIVATE_KEY]"},
      {"a bearer token", "GET / Authorization: Bearer eyJhbGci.J9-x+/= next",
       "GET / Authorization: Bearer [REDACTED] next"},
      {"a bearer token in any case, no space after the colon", "authorization:BEARER   abc123",
       "authorization:BEARER   [REDACTED]"},
      {"a password after a colon", "login password: hunter2 ok", "login password=[REDACTED] ok"},
      {"the key word as written", "TOKEN = x", "TOKEN=[REDACTED]"},
      {"the value ends at a comma before the next pair", "api_key=abc,next=1",
       "api_key=[REDACTED],next=1"},
      {"a semicolon inside a value is masked with it", "password=abc;def", "password=[REDACTED]"},
      {"every pair of a Cookie header", "Cookie: sid=abc; theme=dark",
       "Cookie: sid=[REDACTED]; theme=[REDACTED]"},
      {"a key word inside a longer name", "mytoken=abc my_pwd=def",
       "mytoken=[REDACTED] my_pwd=[REDACTED]"},
      {"a key word inside a longer word of a path stays", "/home/mytoken: ok", "/home/mytoken: ok"},
      {"a key word after a dot", "x.pwd=1", "x.pwd=[REDACTED]"},
      {"a word that only mentions a password stays", "Failed password for root",
       "Failed password for root"},
      {"a value among bytes that are not UTF-8", "\xff\xfepassword=s3cret\xfe\xff tail",
       "\xff\xfepassword=[REDACTED] tail"},
      {"an OpenAI key", "key sk-abcdefghij0123456789 end", "key sk-[REDACTED] end"},
      {"an OpenAI key of 15 characters stays", "sk-abcdefghij01234", "sk-abcdefghij01234"},
      {"an OpenAI key glued to a word character stays", "sk-abcdefghij0123456789_x",
       "sk-abcdefghij0123456789_x"},
      {"GitHub tokens lose their type letter",
       "ghp_abcdefghijklmnopqrst gho_abcdefghijklmnopqrst ghu_abcdefghijklmnopqrst "
       "ghs_abcdefghijklmnopqrst ghr_abcdefghijklmnopqrst",
       "gh_[REDACTED] gh_[REDACTED] gh_[REDACTED] gh_[REDACTED] gh_[REDACTED]"},
      {"a GitHub token of 19 characters stays", "ghp_abcdefghijklmnopqrs",
       "ghp_abcdefghijklmnopqrs"},
      {"another letter is no GitHub token", "ghx_abcdefghijklmnopqrst", "ghx_abcdefghijklmnopqrst"},
      {"a token after a key word goes by the key word", "token=sk-abcdefghijklmnop1234",
       "token=[REDACTED]"},
      {"a long OpenAI key", "sk-" + Repeat(1 << 20, 'a') + " x", "sk-[REDACTED] x"},
      {"a long GitHub token", "ghp_" + Repeat(1 << 20, 'b'), "gh_[REDACTED]"},
      {"a long bearer token", "Authorization: Bearer " + Repeat(1 << 20, 'c'),
       "Authorization: Bearer [REDACTED]"},
      {"a long password", "password=" + Repeat(1 << 20, 'd'), "password=[REDACTED]"},
      {"a long key block",
       "-----BEGIN RSA PRIVATE KEY-----\n" + Repeat(1 << 20, 'e') +
           "\n-----END RSA PRIVATE KEY-----",
       "[REDACTED_PRIVATE_KEY]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeLogContent(c.in, 0), c.want);
  }
}

TEST(SanitizeLogContent, KeepsTheLastBytesOfTheMaskedText) {
  struct Case {
    std::string name, in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"no limit", "abcdef", 0, "abcdef"},
      {"shorter than the limit", "abcdef", 6, "abcdef"},
      {"longer than the limit", "abcdef", 4, "cdef"},
      {"masked before the cut", "password=abcdefghij", 10, "[REDACTED]"},
      {"a character loses its first bytes", "日志", 4, "\xa5\xe5\xbf\x97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeLogContent(c.in, c.limit), c.want);
  }
}

TEST(ReportLanguageName, SixExactCodesElseSimplifiedChinese) {
  struct Case {
    std::string lang, want;
  };
  const Case cases[] = {
      {"en", "English"},
      {"EN", "English"},
      {" en ", "English"},
      {"ja", "Japanese (日本語)"},
      {"ko", "Korean (한국어)"},
      {"es", "Spanish (Español)"},
      {"fr", "French (Français)"},
      {"De", "German (Deutsch)"},
      {"en-US", "Simplified Chinese (简体中文)"},
      {"zh", "Simplified Chinese (简体中文)"},
      {"zh-cn", "Simplified Chinese (简体中文)"},
      {"", "Simplified Chinese (简体中文)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.lang + "\"");
    EXPECT_EQ(ReportLanguageName(c.lang), c.want);
  }
}

TEST(SecurityScanSystemPrompt, NamesTheLanguageTheTagsAndTheReportShape) {
  const std::string prompt = SecurityScanSystemPrompt("German (Deutsch)");
  for (const char* part :
       {"German (Deutsch)", "linux_system_logs", "JSON", "\"risk_level\"", "\"score\"",
        "\"intrusion_suspected\"", "\"summary\"", "\"findings\"", "\"title\"", "\"severity\"",
        "\"category\"", "\"evidence\"", "\"recommendation\"", "\"recommended_commands\""}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part;
  }
}

// ---- Scans ----

class SecurityScanTest : public ::testing::Test {
 protected:
  static constexpr char kReport[] =
      R"({"risk_level":"low","score":90,"unasked":{"nested":[1,"two"]}})";

  void SetUp() override {
    engine_ = std::make_unique<ai::Engine>(&site_.db());
    engine_->UpdateConfig(testsupport::OpenAIConfig(provider_->URL("/v1"), "k"));
    host_.root = tree_.path().string();
  }
  void TearDown() override { (void)engine_->Shutdown(ctx::Clock::now()); }

  void Answer(std::string content) { provider_.Answer(std::move(content)); }
  // Writes a file of the host tree, at its host path.
  void Put(const std::string& path, const std::string& text) {
    testsupport::WriteText(OnTree(path), text);
  }
  std::filesystem::path OnTree(const std::string& path) const {
    return tree_.path() / path.substr(1);
  }

  Result<SecurityScanResult> Scan(const SecurityScanRequest& req, ai::Engine* engine) {
    return ScanSecurityLogs(ctx::Background(), host_, engine, req);
  }
  Result<SecurityScanResult> Scan(const SecurityScanRequest& req) {
    return Scan(req, engine_.get());
  }

  // The body of the last request the provider saw.
  json LastBody() {
    auto requests = provider_->Requests();
    return requests.empty() ? json() : testsupport::BodyOf(requests.back());
  }
  std::string SystemPrompt() { return LastBody()["messages"][0]["content"].get<std::string>(); }
  std::string UserPrompt() {
    const json content = LastBody()["messages"][1]["content"];
    return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
  }
  // The log text between the tags of the last user prompt.
  std::string SentLogs() {
    const std::string prompt = UserPrompt();
    const std::string head = "<linux_system_logs>\n", tail = "\n</linux_system_logs>";
    const size_t start = prompt.find(head);
    if (start == std::string::npos || !prompt.ends_with(tail)) return "<no tags: " + prompt + ">";
    return prompt.substr(start + head.size(), prompt.size() - start - head.size() - tail.size());
  }

  testsupport::TestSite site_;
  testsupport::TempDir tree_;
  HostEnv host_;
  testsupport::ChatProvider provider_{kReport};
  std::unique_ptr<ai::Engine> engine_;
};

TEST_F(SecurityScanTest, PastedTextReachesTheModelMaskedAndItsReportComesBackAsSent) {
  const SecurityScanRequest req{
      .custom_log =
          "  \r\n"
          "Dec 16 10:00:01 web sshd[1]: Failed password for root from 203.0.113.9\r\n"
          "-----BEGIN RSA PRIVATE KEY-----\r\n"
          "MIIEsecretKEYbody\r\n"
          "-----END RSA PRIVATE KEY-----\r\n"
          "GET /api Authorization: Bearer eyJsecret.Token\r\n"
          "login password: hunter2 ok\n"
          "TOKEN = tok3n\n"
          "key=sk-abcdefghijklmnop1234 gh=ghp_abcdefghijklmnopqrstuvwxyz\n  ",
      .lang = " EN "};
  auto scan = Scan(req);
  ASSERT_TRUE(scan.ok()) << scan.error().message();

  EXPECT_EQ(UserPrompt(),
            "请对以下 Linux 系统日志进行安全隐患与入侵排查：\n<linux_system_logs>\n"
            "=== CUSTOM LINUX LOG ===\n"
            "Dec 16 10:00:01 web sshd[1]: Failed password for root from 203.0.113.9\n"
            "[REDACTED_PRIVATE_KEY]\n"
            "GET /api Authorization: Bearer [REDACTED]\n"
            "login password=[REDACTED] ok\n"
            "TOKEN=[REDACTED]\n"
            "key=sk-[REDACTED] gh=gh_[REDACTED]"
            "\n</linux_system_logs>");
  EXPECT_EQ(SystemPrompt(), SecurityScanSystemPrompt("English"));
  EXPECT_EQ(scan->scanned_files, std::vector<std::string>{"手动提交的日志片段"});
  EXPECT_EQ(scan->total_lines, 8);
  EXPECT_EQ(scan->report, json::parse(kReport));
  EXPECT_TRUE(
      timefmt::ParseInLocation(timefmt::kDateTime, scan->scanned_at, timefmt::LocalZone()).ok())
      << scan->scanned_at;

  ASSERT_FALSE(engine_->Shutdown(ctx::Clock::now() + std::chrono::seconds(30)));
  const auto rows = testsupport::UsageRows(site_.db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "security_log_scan");
  const std::string sent = provider_->Requests().back().body + rows[0].user_prompt;
  for (const char* secret : {"MIIEsecretKEYbody", "eyJsecret.Token", "hunter2", "tok3n",
                             "abcdefghijklmnop1234", "abcdefghijklmnopqrstuvwxyz"}) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
  }
}

// Each line pasted alone: what of it the provider received, and that its
// secret reached neither the provider nor the usage log.
TEST_F(SecurityScanTest, TheProviderReceivesEachSecretShapeMasked) {
  struct Case {
    std::string in, want, secret;  // no secret: the line is ordinary text
  };
  std::vector<Case> cases = {
      {R"(body {"password": "hunter 2", "user": "bob"})",
       R"(body {"password": "[REDACTED]", "user": "bob"})", "hunter 2"},
      {R"({"Token":"a\"b c","n":1})", R"({"Token": "[REDACTED]","n":1})", R"(a\"b c)"},
      {R"({'api_key': 'k1 k2'})", R"({'api_key': '[REDACTED]'})", "k1 k2"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]", "dXNlcjpwYXNz"},
      {"Proxy-Authorization: basic dXNlcjpwYXNz next", "Proxy-Authorization: basic [REDACTED] next",
       "dXNlcjpwYXNz"},
      {"X-Api-Key: 0123abcd", "X-Api-Key=[REDACTED]", "0123abcd"},
      {"api-key: 0123abcd", "api-key=[REDACTED]", "0123abcd"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key=[REDACTED]", "wJalrXUtnFEMI"},
      {"key id AKIAIOSFODNN7EXAMPLE used", "key id AKIA[REDACTED] used", "IOSFODNN7EXAMPLE"},
      {"DATABASE_URL=postgres://app:s3cr3t@db.internal:5432/site",
       "DATABASE_URL=postgres://app:[REDACTED]@db.internal:5432/site", "s3cr3t"},
      {"redis://:hunter2@cache:6379/0 and mongodb+srv://u:p:w@m/x",
       "redis://:[REDACTED]@cache:6379/0 and mongodb+srv://u:[REDACTED]@m/x", "hunter2"},
      {"bash: curl -s -u admin:hunter2 https://example.com/api",
       "bash: curl -s -u admin:[REDACTED] https://example.com/api", "hunter2"},
      {"curl --user 'admin:two words' -X POST", "curl --user admin:[REDACTED] -X POST",
       "two words"},
      {R"(curl -u"admin:pw" x)", "curl -uadmin:[REDACTED] x", ":pw"},
      {"GET /api/v4/projects?private_token=glpat-abcdef HTTP/1.1",
       "GET /api/v4/projects?private_token=[REDACTED] HTTP/1.1", "glpat-abcdef"},
      {"private_token: glpat-abcdef", "private_token=[REDACTED]", "glpat-abcdef"},
      {"PASSWORD = 'quoted secret' end", "PASSWORD=[REDACTED] end", "quoted secret"},
      {R"(password="double quoted secret", next)", "password=[REDACTED], next",
       "double quoted secret"},
      {"secret='unclosed value", "secret=[REDACTED] value", "unclosed"},
      // The key word "pwd" is matched in any case, so sudo's working folder goes too.
      {"sudo: alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/bin/apt",
       "sudo: alice : TTY=pts/0 ; PWD=[REDACTED] ; USER=root ; COMMAND=/usr/bin/apt",
       "/home/alice"},

      // A value runs over punctuation that does not end it.
      {"Server=db;User Id=sa;Password=Pa;ss;Encrypt=true",
       "Server=db;User Id=sa;Password=[REDACTED];Encrypt=true", ";ss;"},
      {"password=abc,def next", "password=[REDACTED] next", "def"},
      // Every pair of a Cookie header; of Set-Cookie the cookie, not its attributes.
      {"Cookie: theme=dark; laravel_session=s3ss10n; remember_me=r3m3mb3r",
       "Cookie: theme=[REDACTED]; laravel_session=[REDACTED]; remember_me=[REDACTED]", "r3m3mb3r"},
      {"Set-Cookie: sid=31d4d96e407aad42; Path=/; Secure; HttpOnly",
       "Set-Cookie: sid=[REDACTED]; Path=/; Secure; HttpOnly", "31d4d96e407aad42"},
      // Authorization with any scheme, or none.
      {"Authorization: Token 9f8e7d6c5b4a3f2e", "Authorization: Token [REDACTED]",
       "9f8e7d6c5b4a3f2e"},
      {R"(Authorization: Digest username="bob", realm="admin", nonce="dcd98b7102dd2f0e", )"
       R"(uri="/admin", response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403e")",
       R"(Authorization: Digest username="bob", realm="admin", nonce="[REDACTED]", )"
       R"(uri="/admin", response="[REDACTED]", opaque="[REDACTED]")",
       "6629fae49393a05397450978507c4ef1"},
      {"Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/"
       "aws4_request, SignedHeaders=host;x-amz-date, Signature=5d672d79c15b13162d9279b0855cfba6",
       "Authorization: AWS4-HMAC-SHA256 Credential=[REDACTED], SignedHeaders=host;x-amz-date, "
       "Signature=[REDACTED]",
       "5d672d79c15b13162d9279b0855cfba6"},
      {"Authorization: 0a1b2c3d4e5f6a7b8c9d", "Authorization: [REDACTED]", "0a1b2c3d4e5f6a7b8c9d"},
      {R"(headers {"Authorization": "Token 9f8e7d6c5b4a3f2e"})",
       R"(headers {"Authorization": "[REDACTED]"})", "9f8e7d6c5b4a3f2e"},
      // Passwords on command lines.
      {"COMMAND=/usr/bin/mysqldump -uroot -pMyPa55 shop",
       "COMMAND=/usr/bin/mysqldump -uroot "
       "-p[REDACTED] shop",
       "MyPa55"},
      {"sshpass -p 'S3cr3t word' ssh deploy@203.0.113.5",
       "sshpass -p [REDACTED] ssh deploy@203.0.113.5", "S3cr3t"},
      {"mysql --user=app --password S3cr3tPw shop", "mysql --user=app --password [REDACTED] shop",
       "S3cr3tPw"},
      {"redis-cli -h cache -a r3d1spw ping", "redis-cli -h cache -a [REDACTED] ping", "r3d1spw"},
      // Passwords in markup, in PHP's dumps, in JSON inside a JSON string, URL-encoded.
      {"<user>bob</user><password>x1y2z3</password>",
       "<user>bob</user><password>[REDACTED]</password>", "x1y2z3"},
      {R"(<soap:Password Type="Text">S0apPw</soap:Password>)",
       R"(<soap:Password Type="Text">[REDACTED]</soap:Password>)", "S0apPw"},
      {"[user] => bob\n    [password] => two words", "[user] => bob\n    [password] => [REDACTED]",
       "words"},
      {"Parameters: user[email]=bob%40example.com&user[password]=ph8pw&commit=Log+in",
       "Parameters: user[email]=bob%40example.com&user[password]=[REDACTED]&commit=Log+in",
       "ph8pw"},
      {"array ( 'db_pass' => 'ph9pw', 'db_user' => 'shop' )",
       "array ( 'db_pass' => '[REDACTED]', 'db_user' => 'shop' )", "ph9pw"},
      {R"({"log":"{\"password\":\"hunter3\",\"user\":\"bob\"}\n"})",
       R"({"log":"{\"password\": \"[REDACTED]\",\"user\":\"bob\"}\n"})", "hunter3"},
      {"POST /login body=user%3Dbob%26password%3Dhunter4%26remember%3D1",
       "POST /login body=user%3Dbob%26password%3D[REDACTED]%26remember%3D1", "hunter4"},
      // Token shapes without a key word.
      {"sso: accepted eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW "
       "for bob",
       "sso: accepted eyJ[REDACTED] for bob", "dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW"},
      {"openai key sk-proj-AbCdEf0123456789_ghIJkl-mnOP", "openai key sk-proj-[REDACTED]",
       "AbCdEf0123456789"},
      {"anthropic sk-ant-api03-AbCdEf0123456789_gh-IJ", "anthropic sk-ant-api03-[REDACTED]",
       "AbCdEf0123456789"},
      {"stripe sk_live_51H8abcdEFGHijklMNOPqrst rk_test_51H8abcdEFGHijklMNOPqrst",
       "stripe sk_live_[REDACTED] rk_test_[REDACTED]", "51H8abcdEFGHijklMNOPqrst"},
      {"slack xoxb-1234567890-0987654321-AbCdEfGhIjKl", "slack xoxb-[REDACTED]",
       "0987654321-AbCdEfGhIjKl"},
      {"maps AIzaSyA-1234567890abcdefghijklmnopqrstu", "maps AIza[REDACTED]",
       "SyA-1234567890abcdefghijklmnopqrstu"},
      {"github_pat_11ABCDEFG0123456789_abcdefghij glpat-AbCdEf0123456789xyzW",
       "github_pat_[REDACTED] glpat-[REDACTED]", "0123456789"},
      {"temporary key ASIAIOSFODNN7EXAMPLE", "temporary key ASIA[REDACTED]", "IOSFODNN7EXAMPLE"},

      // Ordinary log text stays as it is.
      {"sshd[812]: Failed password for invalid user admin from 203.0.113.9 port 52211 ssh2",
       "sshd[812]: Failed password for invalid user admin from 203.0.113.9 port 52211 ssh2", ""},
      {"sudo -u www-data php artisan queue:work", "sudo -u www-data php artisan queue:work", ""},
      {R"(upstream: "http://127.0.0.1:9000/index.php?a=b:c@d", host: "example.com")",
       R"(upstream: "http://127.0.0.1:9000/index.php?a=b:c@d", host: "example.com")", ""},
      {"git clone ssh://git@example.com:22/repo.git", "git clone ssh://git@example.com:22/repo.git",
       ""},
      {R"({"user": "bob", "tokens_used": 12, "key": "AKIAIOSFODNN7EXAMPL"})",
       R"({"user": "bob", "tokens_used": 12, "key": "AKIAIOSFODNN7EXAMPL"})", ""},
      {"curl -I https://example.com/a:b", "curl -I https://example.com/a:b", ""},
      {"CRON[99]: (root) CMD (test -x /usr/sbin/anacron || run-parts /etc/cron.daily)",
       "CRON[99]: (root) CMD (test -x /usr/sbin/anacron || run-parts /etc/cron.daily)", ""},
      {"passwd[1234]: pam_unix(passwd:chauthtok): password changed for user bob",
       "passwd[1234]: pam_unix(passwd:chauthtok): password changed for user bob", ""},
      {"cat: /etc/passwd: Permission denied", "cat: /etc/passwd: Permission denied", ""},
      {"limiter: token bucket refilled, 40 tokens left",
       "limiter: token bucket refilled, 40 tokens left", ""},
      {"systemd-localed[1]: Changed keyboard layout to 'us'",
       "systemd-localed[1]: Changed keyboard layout to 'us'", ""},
      {R"(203.0.113.9 - - "POST /oauth/token HTTP/1.1" 200 "GET /api/v1/tokens/list?page=2")",
       R"(203.0.113.9 - - "POST /oauth/token HTTP/1.1" 200 "GET /api/v1/tokens/list?page=2")", ""},
      {"ai: max_tokens=100 prompt_tokens=12 total_tokens: 40 sort_key=name primary_key=id",
       "ai: max_tokens=100 prompt_tokens=12 total_tokens: 40 sort_key=name primary_key=id", ""},
      {"mysql -u root -p shop; ssh -p 2222 deploy@203.0.113.5; pg_dump --no-password -h db shop",
       "mysql -u root -p shop; ssh -p 2222 deploy@203.0.113.5; pg_dump --no-password -h db shop",
       ""},
      {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=203.0.113.9",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=203.0.113.9",
       ""},
  };
  // Key words inside longer names, each in the four forms logs write them.
  const struct {
    std::string in, want;
  } forms[] = {
      {"env NAME=hunter2x next", "env NAME=[REDACTED] next"},
      {"NAME: hunter2x", "NAME=[REDACTED]"},
      {R"({"NAME": "hunter2x", "n": 1})", R"({"NAME": "[REDACTED]", "n": 1})"},
      {"GET /cb?NAME=hunter2x&page=2 HTTP/1.1", "GET /cb?NAME=[REDACTED]&page=2 HTTP/1.1"},
  };
  for (const char* name :
       {"DB_PASSWORD", "MYSQL_ROOT_PASSWORD", "PGPASSWORD", "SECRET_KEY", "client_secret",
        "access_token", "refresh_token", "aws_session_token", "APP_KEY", "db_pass", "passphrase",
        "private_key", "JSESSIONID", "X-Amz-Signature"}) {
    auto named = [&](std::string s) {
      s.replace(s.find("NAME"), 4, name);
      return s;
    };
    for (const auto& form : forms) cases.push_back({named(form.in), named(form.want), "hunter2x"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto scan = Scan({.custom_log = c.in});
    ASSERT_TRUE(scan.ok()) << scan.error().message();
    EXPECT_EQ(SentLogs(), "=== CUSTOM LINUX LOG ===\n" + c.want);
    if (!c.secret.empty()) {
      EXPECT_EQ(SentLogs().find(c.secret), std::string::npos);
      EXPECT_EQ(provider_->Requests().back().body.find(c.secret), std::string::npos);
    }
  }

  // The usage log keeps what was sent, and so none of it either.
  ASSERT_FALSE(engine_->Shutdown(ctx::Clock::now() + std::chrono::seconds(30)));
  const auto rows = testsupport::UsageRows(site_.db());
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& row : rows) {
    for (const Case& c : cases) {
      if (c.secret.empty()) continue;
      EXPECT_EQ((row.system_prompt + row.user_prompt).find(c.secret), std::string::npos)
          << c.secret;
    }
  }
}

TEST_F(SecurityScanTest, TheLineLimitKeepsTheLastPastedLines) {
  std::vector<std::string> lines;
  std::string paste;
  for (int i = 1; i <= 600; ++i) {
    lines.push_back("line " + std::to_string(i));
    paste += lines.back() + (i % 2 == 0 ? "\r\n" : "\n");
  }
  struct Case {
    int64_t max_lines;
    int64_t kept;
  };
  const Case cases[] = {{0, 200}, {-1, 200}, {501, 200}, {500, 500}, {1, 1}, {200, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_lines);
    auto scan = Scan({.custom_log = paste, .max_lines = c.max_lines});
    ASSERT_TRUE(scan.ok()) << scan.error().message();
    EXPECT_EQ(scan->total_lines, c.kept);
    std::string want = "=== CUSTOM LINUX LOG ===\n";
    for (size_t i = lines.size() - c.kept; i < lines.size(); ++i) {
      want += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    }
    EXPECT_EQ(SentLogs(), want);
  }
}

TEST_F(SecurityScanTest, OnlyTheSixKnownFilesAreRead) {
  Put("/etc/shadow", "root:$6$shadowsecret:19000:0:99999:7:::\n");
  Put("/var/log/auth.log", "auth line\n");
  Put("/var/log/syslog", "syslog line\n");
  Put("/var/log/secure", "secure line, not asked for\n");
  auto scan = Scan({.sources = {"/etc/shadow", "/var/log/../../etc/shadow", "/var/log/syslog",
                                "var/log/auth.log", "/var/log/auth.log ", "/var/log/syslog",
                                "/var/log/auth.log"}});
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(scan->scanned_files,
            (std::vector<std::string>{"/var/log/auth.log", "/var/log/syslog"}));
  EXPECT_EQ(scan->total_lines, 2);
  EXPECT_EQ(SentLogs(),
            "=== /var/log/auth.log ===\nauth line\n\n=== /var/log/syslog ===\nsyslog line");

  auto only_shadow = Scan({.sources = {"/etc/shadow"}});
  ASSERT_FALSE(only_shadow.ok());
  EXPECT_EQ(only_shadow.error().message(), kNothingCollected);
}

TEST_F(SecurityScanTest, AFileIsReadFromItsEndWithinTheByteBound) {
  // 239 whole lines of 100 bytes, and one more before them: together the
  // last 24,000 bytes.
  std::string tail_lines;
  for (int i = 0; i < 239; ++i) {
    std::string line = "tail " + std::to_string(1000 + i);
    tail_lines += line + Repeat(99 - line.size(), '.') + "\n";
  }
  auto line_of_100 = [](std::string start) {
    return start + Repeat(99 - start.size(), 'x') + "\n";
  };
  std::string old_lines;
  for (int i = 0; i < 10; ++i) old_lines += "old line\n";

  struct Case {
    std::string name, file;
    int64_t max_lines;
    int64_t kept;
    std::string first_kept;
  };
  const Case cases[] = {
      {"a line cut at the front of the window is left out",
       old_lines + "pas" + line_of_100("sword=hunter2") + tail_lines, 500, 239, "tail 1000."},
      {"a window that begins a line keeps it",
       old_lines + line_of_100("first whole line") + tail_lines, 500, 240, "first whole line"},
      {"the line limit", old_lines + "pas" + line_of_100("sword=hunter2") + tail_lines, 5, 5,
       "tail 1234."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("/var/log/auth.log", c.file);
    auto scan = Scan({.sources = kAllSources, .max_lines = c.max_lines});
    ASSERT_TRUE(scan.ok()) << scan.error().message();
    EXPECT_EQ(scan->total_lines, c.kept);
    const std::string logs = SentLogs();
    EXPECT_NE(logs.find(c.first_kept), std::string::npos);
    EXPECT_TRUE(logs.ends_with("tail 1238" + Repeat(90, '.'))) << logs.substr(logs.size() - 120);
    EXPECT_EQ(logs.find("old line"), std::string::npos);
    EXPECT_EQ(logs.find("hunter2"), std::string::npos);
  }
}

TEST_F(SecurityScanTest, ALogLargerThanMemoryIsReadFromItsEnd) {
  // Sparse: one tebibyte on paper, a few bytes on disk.
  constexpr off_t kSize = off_t{1} << 40;
  const std::string last = "\nAccepted publickey for root from 198.51.100.7\n";
  std::filesystem::create_directories(OnTree("/var/log"));
  const int fd = ::open(OnTree("/var/log/auth.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, last.data(), last.size(), kSize - static_cast<off_t>(last.size())),
            static_cast<ssize_t>(last.size()));
  ::close(fd);

  EXPECT_EQ(InspectSecurityLogs(host_, nullptr).sources[0].size_bytes, kSize);
  auto scan = Scan({.sources = {"/var/log/auth.log"}});
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(scan->total_lines, 1);
  EXPECT_EQ(SentLogs(), "=== /var/log/auth.log ===\nAccepted publickey for root from 198.51.100.7");
}

TEST_F(SecurityScanTest, AKeyCutByTheTailIsStillMasked) {
  std::string long_key = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (int i = 0; i < 400; ++i) {
    std::string line = "KEYLINE" + std::to_string(1000 + i);
    long_key += line + Repeat(64 - line.size(), 'A') + "\n";
  }
  long_key += "-----END RSA PRIVATE KEY-----\n";

  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string paste;
    int64_t max_lines;
    std::string want;
  };
  const Case cases[] = {
      {"the byte bound begins inside a key",
       {{"/var/log/auth.log", long_key + "sshd: after the key\n"}},
       "",
       500,
       "=== /var/log/auth.log ===\n[REDACTED_PRIVATE_KEY]\nsshd: after the key"},
      {"a file ends inside a key",
       {{"/var/log/syslog", "cron: ok\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlKEYLINE\n"}},
       "",
       200,
       "=== /var/log/syslog ===\ncron: ok\n[REDACTED_PRIVATE_KEY]"},
      {"the line limit cuts a pasted key",
       {},
       "-----BEGIN EC PRIVATE KEY-----\nKEYLINE1\nKEYLINE2\n-----END EC PRIVATE KEY-----\nafter",
       3,
       "=== CUSTOM LINUX LOG ===\n[REDACTED_PRIVATE_KEY]\nafter"},
      {"a cut key masks only its own input",
       {{"/var/log/auth.log", "auth line kept\n"},
        {"/var/log/syslog", "KEYLINE\n-----END RSA PRIVATE KEY-----\ncron: after\n"}},
       "pasted line kept",
       200,
       "=== /var/log/auth.log ===\nauth line kept\n\n=== /var/log/syslog ===\n"
       "[REDACTED_PRIVATE_KEY]\ncron: after\n\n=== CUSTOM LINUX LOG ===\npasted line kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.path() / "var");
    for (const auto& [path, text] : c.files) Put(path, text);
    auto scan = Scan({.sources = kAllSources, .custom_log = c.paste, .max_lines = c.max_lines});
    ASSERT_TRUE(scan.ok()) << scan.error().message();
    EXPECT_EQ(SentLogs(), c.want);
  }
}

TEST_F(SecurityScanTest, FilesThatHoldNoReadableLinesAreSkipped) {
  std::filesystem::create_directories(OnTree("/var/log/auth.log"));
  ASSERT_EQ(::mkfifo(OnTree("/var/log/secure").c_str(), 0644), 0);
  Put("/var/log/syslog", "");
  Put("/var/log/messages", "\n \n\t\n");
  // nginx/error.log and nginx/access.log are missing.

  auto none = Scan({.sources = kAllSources});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), errors::Kind::kInvalid);
  EXPECT_EQ(none.error().message(), kNothingCollected);
  EXPECT_TRUE(provider_->Requests().empty());

  Put("/var/log/nginx/error.log", "upstream timed out\n");
  auto one = Scan({.sources = kAllSources});
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->scanned_files, std::vector<std::string>{"/var/log/nginx/error.log"});
}

TEST_F(SecurityScanTest, OnAnotherSystemOnlyPastedTextIsSent) {
  host_.os = "darwin";
  Put("/var/log/auth.log", "auth line\n");

  auto files_only = Scan({.sources = kAllSources, .custom_log = " \n "});
  ASSERT_FALSE(files_only.ok());
  EXPECT_EQ(files_only.error().kind(), errors::Kind::kInvalid);
  EXPECT_EQ(files_only.error().message(),
            "此功能仅支持在 Linux 服务器上自动读取系统日志（当前系统为 "
            "darwin）。如需在当前环境测试，请粘贴一段 Linux 系统日志。");

  auto pasted = Scan({.sources = kAllSources, .custom_log = "pasted line"});
  ASSERT_TRUE(pasted.ok()) << pasted.error().message();
  EXPECT_EQ(pasted->scanned_files, std::vector<std::string>{"手动提交的日志片段"});
  EXPECT_EQ(SentLogs(), "=== CUSTOM LINUX LOG ===\npasted line");
}

TEST_F(SecurityScanTest, WithoutAnEnabledEngineNothingIsRead) {
  ai::Engine disabled(&site_.db());
  models::AIConfig config = testsupport::OpenAIConfig(provider_->URL("/v1"), "k");
  config.enabled = false;
  disabled.UpdateConfig(config);
  Put("/var/log/auth.log", "auth line\n");

  struct Case {
    std::string name;
    ai::Engine* engine;
    std::string os;
  };
  const Case cases[] = {
      {"no engine", nullptr, "linux"},
      {"a disabled engine", &disabled, "linux"},
      {"no engine on another system", nullptr, "windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.os = c.os;
    auto scan = Scan({.sources = kAllSources}, c.engine);
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().kind(), errors::Kind::kInvalid);
    EXPECT_EQ(scan.error().message(), kAIDisabled);
  }
  EXPECT_TRUE(provider_->Requests().empty());
}

TEST_F(SecurityScanTest, AModelAnswerThatIsNoJSONIsReported) {
  Answer("I cannot help with that.");
  auto scan = Scan({.custom_log = "sshd: line"});
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().kind(), errors::Kind::kInternal);
  const std::string prefix = "AI 安全分析失败: ";
  EXPECT_TRUE(scan.error().message().starts_with(prefix)) << scan.error().message();
  EXPECT_GT(scan.error().message().size(), prefix.size());
}

// ---- InspectSecurityLogs ----

TEST_F(SecurityScanTest, InspectionProbesTheSixSourcesOnLinuxOnly) {
  Put("/var/log/auth.log", "abc\n");
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, OnTree("/var/log/auth.log").c_str(), times, 0), 0);
  std::filesystem::create_directories(OnTree("/var/log/secure"));
  ASSERT_EQ(::mkfifo(OnTree("/var/log/syslog").c_str(), 0644), 0);
  const std::string auth_time =
      timefmt::Format(timefmt::FromUnix(1700000000, 0, timefmt::LocalZone()), timefmt::kDateTime);

  struct Want {
    bool exists, readable;
    int64_t size;
    bool has_time;
  };
  const Want linux_wants[] = {
      {true, true, 4, true},     // a readable file
      {true, false, 0, true},    // a folder
      {true, false, 0, true},    // a FIFO
      {false, false, 0, false},  // missing
      {false, false, 0, false}, {false, false, 0, false},
  };
  SecurityLogsInfo info = InspectSecurityLogs(host_, engine_.get());
  EXPECT_EQ(info.os, "linux");
  EXPECT_TRUE(info.is_linux);
  EXPECT_TRUE(info.ai_enabled);
#if defined(__x86_64__)
  EXPECT_EQ(info.arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.arch, "arm64");
#endif
  ASSERT_EQ(info.sources.size(), kAllSources.size());
  for (size_t i = 0; i < kAllSources.size(); ++i) {
    SCOPED_TRACE(kAllSources[i]);
    const LogSource& s = info.sources[i];
    EXPECT_EQ(s.path, kAllSources[i]);
    EXPECT_EQ(s.exists, linux_wants[i].exists);
    EXPECT_EQ(s.readable, linux_wants[i].readable);
    EXPECT_EQ(s.size_bytes, linux_wants[i].size);
    EXPECT_EQ(!s.mod_time.empty(), linux_wants[i].has_time);
  }
  EXPECT_EQ(info.sources[0].mod_time, auth_time);

  host_.os = "windows";
  info = InspectSecurityLogs(host_, nullptr);
  EXPECT_EQ(info.os, "windows");
  EXPECT_FALSE(info.is_linux);
  EXPECT_FALSE(info.ai_enabled);
  ASSERT_EQ(info.sources.size(), kAllSources.size());
  for (const LogSource& s : info.sources) {
    SCOPED_TRACE(s.path);
    EXPECT_FALSE(s.exists);
    EXPECT_FALSE(s.readable);
    EXPECT_EQ(s.size_bytes, 0);
    EXPECT_EQ(s.mod_time, "");
  }
}

}  // namespace
}  // namespace nabix::sitetools
