/*
 * Drives LoadConfig through real files in a temporary folder and real environment variables, then
 * checks the resolved values and the log. The fixture clears the variables, makes the folder and
 * captures the log, and a test writes a YAML file, sets variables and calls Load. Variables win
 * over the file and the file over the defaults. Many settings exist twice, as a flat field and
 * inside a section, and the tests check that both copies agree. Since the environment belongs to
 * the whole process, the tests rely on the fixture's clean-up around each of them.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/version/trust.h"
#include "tests/support/log_capture.h"

namespace nabix::config {
namespace {

namespace fs = std::filesystem;

// The variables unset before and after each test. One that a test sets but that is not listed here
// would keep its value for later tests in the same process.
const char* const kEnvNames[] = {"CONFIG_PATH",    "PORT",          "DB_PATH",
                                 "JWT_SECRET",     "DEFAULT_LANG",  "UPLOAD_DIR",
                                 "AUTO_TLS",       "AUTO_TLS_ADDR", "AUTO_TLS_DOMAIN",
                                 "AUTO_TLS_EMAIL", "GEMINI_API_KEY"};

// Runs each test against a fresh empty folder with a clean environment and
// captures the log.
class ConfigTest : public ::testing::Test {
 protected:
  // Unsets the variables first, so values from the shell that started the tests cannot change a
  // result.
  void SetUp() override {
    for (const char* name : kEnvNames) unsetenv(name);
    // A parameterised test's name holds a "/": one folder, not a folder in
    // one that would stay behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // "Resolves/SectionWins" becomes "Resolves_SectionWins".
    std::replace(name.begin(), name.end(), '/', '_');
    // The process id keeps test processes that run at the same time apart, and the test name keeps
    // tests of one process apart. An id can come round again, so a folder left by a run that died
    // is removed before the new one is made.
    dir_ = fs::temp_directory_path() / ("nabix-config-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Unsets the variables again because setenv outlives the test body, even when an ASSERT ends it
  // early.
  void TearDown() override {
    fs::remove_all(dir_);
    for (const char* name : kEnvNames) unsetenv(name);
  }

  // Reads bytes unchanged, so texts can be compared exactly. A file that is missing reads as empty
  // text.
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stream is a temporary: it is flushed and closed at the end of the statement, before a
  // following Load opens the file. An existing file of that name is replaced.
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  bool Exists(const std::string& name) const { return fs::exists(dir_ / name); }
  // An empty path leaves the choice to CONFIG_PATH, or else to the default name config.yaml.
  // Relative names are looked up in the test's folder, not in the working directory.
  Config Load(const std::string& path = "") const { return LoadConfig(path, dir_.string()); }
  // Log messages without their date prefix.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // The prefix has a fixed width of 20 characters. A shorter line would make substr throw
    // std::out_of_range.
    for (const auto& line : log_.Lines()) out.push_back(line.substr(20));
    return out;
  }

  fs::path dir_;
  // Being a member, it exists before SetUp runs and lasts until after TearDown.
  testsupport::LogCapture log_;
};

TEST_F(ConfigTest, FirstStartWritesPrivateDefaultFileOnce) {
  Config cfg = Load();
  ASSERT_TRUE(Exists("config.yaml"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.yaml").c_str(), &st), 0);
  // The mask drops the file type bits from the mode. Only the owner may read or write the file,
  // because it holds the signing secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 64 lowercase hex digits, which is 32 bytes.
  ASSERT_EQ(cfg.jwt_secret.size(), 64u);
  EXPECT_EQ(cfg.jwt_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cfg.security.jwt_secret, cfg.jwt_secret);
  const std::string text = ReadFile("config.yaml");
  // Building the text again from the returned secret proves that the file holds the same secret
  // the caller got.
  EXPECT_EQ(text, DefaultConfigText(cfg.jwt_secret));
  EXPECT_NE(text.find("    - \"zh-CN\"\n"), std::string::npos);
  EXPECT_NE(text.find("  port: 8080\n"), std::string::npos);
  EXPECT_NE(text.find("  auto_tls: false\n"), std::string::npos);

  EXPECT_EQ(cfg.port, 8080);
  EXPECT_EQ(cfg.server.port, 8080);
  EXPECT_EQ(cfg.server.auto_tls_addr, ":443");
  EXPECT_EQ(cfg.db_path, "data/cms.db");
  EXPECT_EQ(cfg.upload_dir, "data/uploads");
  EXPECT_EQ(cfg.default_lang, "zh");
  EXPECT_EQ(cfg.supported_langs, DefaultSupportedLangs());
  EXPECT_TRUE(cfg.server.trusted_proxies.empty());

  // The first start logs two messages in this order: the file is written, then loaded like an
  // existing one.
  std::vector<std::string> want = {
      "[Config] Automatically initialized default configuration file at config.yaml\n",
      "[Config] Successfully loaded configuration from config.yaml\n"};
  EXPECT_EQ(Messages(), want);

  // Without this the second load's messages would be appended to those of the first.
  log_.Clear();
  Config again = Load();
  // An equal secret shows that the second start read the file instead of making a new one, which
  // would invalidate tokens signed before the restart.
  EXPECT_EQ(again.jwt_secret, cfg.jwt_secret);
  EXPECT_EQ(ReadFile("config.yaml"), text);
  EXPECT_EQ(Messages(), std::vector<std::string>{want[1]});
}

// The name is compared as text: "./config.yaml" means the same file as the default, but is not
// created.
TEST_F(ConfigTest, OnlyTheExactDefaultNameIsCreated) {
  for (const char* path : {"./config.yaml", "other.yaml"}) {
    setenv("CONFIG_PATH", path, 1);
    Config cfg = Load();
    EXPECT_TRUE(cfg.jwt_secret.empty()) << path;
    EXPECT_FALSE(Exists(path)) << path;
  }
  // A missing file under another name is no error and logs nothing.
  EXPECT_EQ(log_.Size(), 0u);
  // CONFIG_PATH still holds "other.yaml" from the last pass of the loop while the argument names a
  // different missing file.
  Config from_arg = Load("missing.yaml");
  EXPECT_TRUE(from_arg.jwt_secret.empty());
  EXPECT_FALSE(Exists("config.yaml"));
}

TEST_F(ConfigTest, FailedDefaultWriteLogsWhy) {
  // A dangling link reads as missing but cannot be created through (even by root).
  fs::create_symlink("/nonexistent-nabix-dir/config.yaml", dir_ / "config.yaml");
  Config cfg = Load();
  // When the write fails the secret stays empty, so the program does not go on with one that would
  // be lost at the next start.
  EXPECT_TRUE(cfg.jwt_secret.empty());
  const auto lines = log_.Lines();
  // The warning stands alone, with no message about a loaded file after it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Config] Warning: failed to write default configuration file "
                          "config.yaml: "),
            std::string::npos)
      << lines[0];
}

// One row of the table: yaml and env are the input, the other fields the expected result. warns
// tells whether a YAML parse warning is logged, not whether a variable was ignored.
struct ResolveCase {
  std::string name;
  std::string yaml;
  std::map<std::string, std::string> env;
  int port;
  std::string db_path;
  bool auto_tls;
  std::string tls_addr;
  bool warns;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResolveCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ConfigResolveTest : public ConfigTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ConfigResolveTest, Resolves) {
  const ResolveCase& c = GetParam();
  // Written even when the row's text is empty, so those rows load an empty file, not a missing
  // one.
  WriteFile("c.yaml", c.yaml);
  for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
  Config cfg = Load("c.yaml");
  EXPECT_EQ(cfg.port, c.port);
  // The section's copy must hold the resolved value too, also when it came from the flat key or
  // from a variable.
  EXPECT_EQ(cfg.server.port, c.port);
  EXPECT_EQ(cfg.db_path, c.db_path);
  EXPECT_EQ(cfg.database.path, c.db_path);
  EXPECT_EQ(cfg.server.auto_tls, c.auto_tls);
  EXPECT_EQ(cfg.server.auto_tls_addr, c.tls_addr);
  const auto lines = log_.Lines();
  // A warning is looked for only in the first line, so it must come before other messages.
  bool warned = !lines.empty() &&
                lines[0].find("Warning: Failed to parse YAML in c.yaml") != std::string::npos;
  EXPECT_EQ(warned, c.warns) << (lines.empty() ? "" : lines[0]);
  // A file with content that parses cleanly logs its success and nothing else. An ignored variable
  // such as PORT=abc adds no line.
  if (!c.warns && !c.yaml.empty()) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Successfully loaded configuration from c.yaml"), std::string::npos);
  }
  if (c.yaml.empty()) {
    EXPECT_TRUE(lines.empty());
  }
}

// The default database path, expected where neither the file nor DB_PATH gives a usable one.
const char* kData = "data/cms.db";

// A section key beats its flat twin, but zero counts as not given: server.port 0 with port 7000
// gives 7000. PORT must be a number within range: "+81" gives 81, while "0", "70000" and "abc"
// leave the value alone. AUTO_TLS "T" switches on, "0" switches off what the file switched on, and
// "yes" is ignored. A value of the wrong type costs only its own key, so "port: many" gives 8080
// and db_path still applies. A syntax error drops the whole file, even the db_path on the line
// before it.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigResolveTest,
    ::testing::Values(
        ResolveCase{"SectionWins",
                    "server:\n  port: 9000\nport: 7000\n",
                    {},
                    9000,
                    kData,
                    false,
                    ":443",
                    false},
        ResolveCase{"ZeroSectionFallsToFlat",
                    "server:\n  port: 0\nport: 7000\n",
                    {},
                    7000,
                    kData,
                    false,
                    ":443",
                    false},
        ResolveCase{"NeitherGivesDefault",
                    "database:\n  path: x.db\n",
                    {},
                    8080,
                    "x.db",
                    false,
                    ":443",
                    false},
        ResolveCase{
            "FlatDbPathCopied", "db_path: flat.db\n", {}, 8080, "flat.db", false, ":443", false},
        ResolveCase{"PortEnvUnparsableIgnored",
                    "port: 7000\n",
                    {{"PORT", "abc"}},
                    7000,
                    kData,
                    false,
                    ":443",
                    false},
        ResolveCase{
            "PortEnvSets", "port: 7000\n", {{"PORT", "9090"}}, 9090, kData, false, ":443", false},
        ResolveCase{"PortEnvSigned", "", {{"PORT", "+81"}}, 81, kData, false, ":443", false},
        ResolveCase{
            "PortEnvOutOfRangeIgnored", "", {{"PORT", "70000"}}, 8080, kData, false, ":443", false},
        ResolveCase{"PortEnvZeroIgnored", "", {{"PORT", "0"}}, 8080, kData, false, ":443", false},
        ResolveCase{
            "AutoTLSYesIgnored", "", {{"AUTO_TLS", "yes"}}, 8080, kData, false, ":443", false},
        ResolveCase{
            "AutoTLSTSwitchesOn", "", {{"AUTO_TLS", "T"}}, 8080, kData, true, ":443", false},
        ResolveCase{"AutoTLSFileThenEnvOff",
                    "server:\n  auto_tls: true\n",
                    {{"AUTO_TLS", "0"}},
                    8080,
                    kData,
                    false,
                    ":443",
                    false},
        ResolveCase{"EmptyTLSAddrInFile",
                    "server:\n  auto_tls_addr: \"\"\n",
                    {{"AUTO_TLS_ADDR", ""}},
                    8080,
                    kData,
                    false,
                    ":443",
                    false},
        ResolveCase{
            "TLSAddrEnv", "", {{"AUTO_TLS_ADDR", ":8443"}}, 8080, kData, false, ":8443", false},
        ResolveCase{"WordPortWarnsOthersApply",
                    "port: many\ndb_path: kept.db\n",
                    {},
                    8080,
                    "kept.db",
                    false,
                    ":443",
                    true},
        ResolveCase{"QuotedPortIsText",
                    "server:\n  port: \"9000\"\n",
                    {},
                    8080,
                    kData,
                    false,
                    ":443",
                    true},
        ResolveCase{"SyntaxErrorKeepsDefaults",
                    "db_path: a.db\nserver: [\n",
                    {},
                    8080,
                    kData,
                    false,
                    ":443",
                    true},
        ResolveCase{"EmptyFileSilent", "", {}, 8080, kData, false, ":443", false},
        ResolveCase{
            "DbPathEnvUntrimmed", "", {{"DB_PATH", " d.db"}}, 8080, " d.db", false, ":443", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigTest, ListsSecretAndProxies) {
  WriteFile("c.yaml",
            "i18n:\n  supported_langs: []\n  default_lang: en\n"
            "server:\n  trusted_proxies:\n    - 10.0.0.1\n    - 192.168.0.0/16\n");
  setenv("JWT_SECRET", "from-env", 1);
  Config cfg = Load("c.yaml");
  // An empty list counts as left out, so the defaults fill both copies.
  EXPECT_EQ(cfg.supported_langs, DefaultSupportedLangs());
  EXPECT_EQ(cfg.i18n.supported_langs, DefaultSupportedLangs());
  EXPECT_EQ(cfg.default_lang, "en");
  EXPECT_EQ(cfg.i18n.default_lang, "en");
  EXPECT_EQ(cfg.jwt_secret, "from-env");
  EXPECT_EQ(cfg.security.jwt_secret, "from-env");
  EXPECT_EQ(cfg.server.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "192.168.0.0/16"}));
  EXPECT_TRUE(cfg.security.fetch_allowed_networks.empty());

  WriteFile("n.yaml", "security:\n  fetch_allowed_networks: [127.0.0.1/32, \"fd00::/8\"]\n");
  EXPECT_EQ(Load("n.yaml").security.fetch_allowed_networks,
            (std::vector<std::string>{"127.0.0.1/32", "fd00::/8"}));

  // Copying works in both directions: the flat language list reaches the i18n section, and the
  // section's secret reaches the flat field.
  WriteFile("d.yaml", "supported_langs: [en, ja]\nsecurity:\n  jwt_secret: s3\n");
  // Still set, the variable would win over the file's "s3".
  unsetenv("JWT_SECRET");
  Config flat = Load("d.yaml");
  EXPECT_EQ(flat.i18n.supported_langs, (std::vector<std::string>{"en", "ja"}));
  EXPECT_EQ(flat.jwt_secret, "s3");
}

TEST_F(ConfigTest, UpdatesSectionIsReadAndNeverWritten) {
  WriteFile("u.yaml",
            "updates:\n  official_host: Releases.Example.org\n  ca_file: /etc/nabix/ca.pem\n"
            "  extra_signing_keys:\n    t1: \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"\n"
            "    k1: other\n");
  Config cfg = Load("u.yaml");
  // Kept as written, capitals included. Lower-casing and checking the host is left to
  // BuildTrustAnchors.
  EXPECT_EQ(cfg.updates.official_host, "Releases.Example.org");
  EXPECT_EQ(cfg.updates.ca_file, "/etc/nabix/ca.pem");
  // Key values are not checked at load time either: "other" is taken as it stands.
  EXPECT_EQ(cfg.updates.extra_signing_keys,
            (std::map<std::string, std::string>{
                {"k1", "other"}, {"t1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}));
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"[Config] Successfully loaded configuration from u.yaml\n"});

  // Left out, the host is the build's; nothing else is set.
  Config first = Load();
  EXPECT_EQ(first.updates.official_host, version::OfficialServiceHost());
  EXPECT_TRUE(first.updates.ca_file.empty());
  EXPECT_TRUE(first.updates.extra_signing_keys.empty());
  EXPECT_EQ(ReadFile("config.yaml").find("updates"), std::string::npos);

  // A list where the keys belong warns; the section's other keys still apply.
  log_.Clear();
  // The faulty key is on the third line, which is the line the warning has to name.
  WriteFile("bad.yaml", "updates:\n  ca_file: ca.pem\n  extra_signing_keys: [a, b]\n");
  Config bad = Load("bad.yaml");
  EXPECT_EQ(bad.updates.ca_file, "ca.pem");
  EXPECT_TRUE(bad.updates.extra_signing_keys.empty());
  const auto lines = Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("line 3: cannot unmarshal !!seq into map[string]string"),
            std::string::npos)
      << lines[0];
}

TEST_F(ConfigTest, TheGeminiKeyComesFromTheAISectionOrItsVariableAndIsNeverLogged) {
  // The file's key and the variable's key both start with "AIza", so one search of the log finds
  // either.
  const std::string key = "AIza-file-key-0123456789";
  struct Case {
    const char* name;
    std::string file;
    const char* env;  // GEMINI_API_KEY; null: unset
    std::string want;
  } cases[] = {
      {"left out", "port: 8081\n", nullptr, ""},
      {"the section's key, trimmed", "ai:\n  gemini_api_key: \" " + key + " \"\n", nullptr, key},
      {"the variable wins", "ai:\n  gemini_api_key: " + key + "\n", "AIza-env-key-9876",
       "AIza-env-key-9876"},
      {"the variable alone", "", "AIza-env-key-9876", "AIza-env-key-9876"},
      {"an empty variable leaves the file's", "ai:\n  gemini_api_key: " + key + "\n", "", key},
      {"the key written as the section", "ai: " + key + "\nport: 8082\n", nullptr, ""},
      {"the key in a list", "ai:\n  gemini_api_key: [" + key + "]\n", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // Null and "" are different cases: unset leaves no variable at all, while an empty one exists
    // but must not blank out the file's key.
    if (c.env != nullptr) {
      setenv("GEMINI_API_KEY", c.env, 1);
    } else {
      unsetenv("GEMINI_API_KEY");
    }
    WriteFile("ai.yaml", c.file);
    Config cfg = Load("ai.yaml");
    EXPECT_EQ(cfg.ai.gemini_api_key, c.want);
    // Checked for each case, as parse warnings are the likeliest place for a file's value to slip
    // into the log.
    for (const std::string& line : Messages()) {
      EXPECT_EQ(line.find("AIza"), std::string::npos) << line;
    }
  }
  // A misplaced key is still reported, without its value, and the file's
  // other keys apply.
  log_.Clear();
  unsetenv("GEMINI_API_KEY");
  WriteFile("ai.yaml", "ai: " + key + "\nport: 8082\n");
  EXPECT_EQ(Load("ai.yaml").port, 8082);
  const auto lines = Messages();
  ASSERT_EQ(lines.size(), 1u);
  // The warning names the type found and the type wanted, which is enough to find the mistake
  // without quoting the text.
  EXPECT_NE(lines[0].find("line 1: cannot unmarshal !!str into config.ai"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace nabix::config
