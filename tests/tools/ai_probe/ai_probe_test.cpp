// ai_probe against a fake provider: what it prints where, its exit status,
// and the rows it leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/internal/ai/fake_provider.h"

namespace nabix {
namespace {

using testsupport::FakeServer;
using testsupport::RecordedRequest;

// A status of -1 means the probe did not exit normally, for example because a signal ended it; a
// real exit status lies between 0 and 255.
struct ProbeRun {
  int status = -1;
  std::string out, err;
};

// Runs the probe on the database file that `site` holds open, so the test can read back the rows
// it leaves. `args` reaches the shell unquoted and is split into words there. The pipe carries
// stdout alone; stderr goes to a file in the site's folder, which each run overwrites.
ProbeRun Probe(const testsupport::TestSite& site, const std::string& args) {
  const std::string err_file = site.File("probe.err");
  const std::string command = std::string(AI_PROBE_BINARY) + " --db '" + site.File("data/cms.db") +
                              "' " + args + " 2>'" + err_file + "'";
  ProbeRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.out += buffer;
  // pclose waits for the command to end, so the stderr file is complete before it is read below.
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  run.err = ss.str();
  return run;
}

TEST(AIProbe, FailsOverPrintsRepliesAndListsCooldowns) {
  auto server = testsupport::StartFakeProvider([](const RecordedRequest& r, FakeServer::Conn& c) {
    // Refusing just the first key means that a reply can only come from a second attempt with
    // another key.
    if (r.Header("Authorization") == "Bearer first-key") {
      c.Reply(401, R"({"error":{"message":"Incorrect API key provided"}})");
    } else {
      c.Reply(
          200,
          R"({"choices":[{"message":{"content":"Hello"}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})");
    }
  });
  testsupport::TestSite site;
  testsupport::SetOptionRow(
      site.db(), "site_ai_config",
      R"({"enabled":true,"provider":"openai","base_url":")" + server->URL("/v1") +
          R"(","api_key":"first-key,second-key","default_model":"m","timeout_sec":60})");

  ProbeRun run = Probe(site, "--cooldowns chat --caller core:writing --user hi");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Hello\n");
  // The provider sent no total; 9 is 7 prompt tokens plus 2 completion tokens.
  EXPECT_NE(run.err.find("usage: {\"prompt_tokens\":7,\"completion_tokens\":2,\"total_tokens\":9,"
                         "\"model\":\"m\"}\n"),
            std::string::npos)
      << run.err;
  const std::string cooldown = "cooldowns: {\"openai|" + server->URL("/v1") + "|m|";
  const size_t at = run.err.find(cooldown);
  ASSERT_NE(at, std::string::npos) << run.err;
  // Twelve hex digits of the key's hash, then about 300 seconds.
  const size_t seconds_at = at + cooldown.size() + 12 + 2;
  // After the 12 digits come the closing quote and the colon, so the number starts 14 characters
  // past the end of `cooldown`.
  EXPECT_EQ(run.err.substr(at + cooldown.size() + 12, 2), "\":");
  const int seconds = std::atoi(run.err.c_str() + seconds_at);
  // The printed value is the time left, so up to ten seconds may pass before it is printed.
  EXPECT_GE(seconds, 290);
  EXPECT_LE(seconds, 300);
  EXPECT_EQ(run.err.find("first-key"), std::string::npos);
  EXPECT_EQ(run.out.find("first-key"), std::string::npos);

  auto rows = testsupport::UsageRows(site.db());
  // Each attempt leaves its own row, in order: the refused key, then the one that worked.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].success);
  EXPECT_EQ(rows[0].error_msg.rfind("AI API error (HTTP 401): ", 0), 0u);
  EXPECT_TRUE(rows[1].success);
  EXPECT_EQ(rows[1].caller, "core:writing");
}

TEST(AIProbe, EnabledAndTheExitStatusOfAFailedCall) {
  testsupport::TestSite site;
  // A fresh site: no key, no binding.
  ProbeRun enabled = Probe(site, "enabled");
  EXPECT_EQ(enabled.status, 0);
  EXPECT_EQ(enabled.out, "false\n");
  ProbeRun failed = Probe(site, "--repeat 2 stream");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("error: This site is not bound to Orvane Cloud yet."),
            std::string::npos)
      << failed.err;
  // An unknown command gives 2, which sets it apart from a failed call's 1.
  EXPECT_EQ(Probe(site, "bogus").status, 2);
}

}  // namespace
}  // namespace nabix
