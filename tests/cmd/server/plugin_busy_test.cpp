// The real executable with plugins held busy by the test: a page or a save
// that meets a plugin busy with background work passes it over instead of
// waiting, and one plugin's hanging publish hook holds back no other
// plugin's.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gate.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using nabix::testsupport::Eventually;
using nabix::testsupport::FakeServer;
using nabix::testsupport::Gate;
using nabix::testsupport::JSONText;
using nabix::testsupport::RawCall;
using nabix::testsupport::ReadWholeFile;
using nabix::testsupport::RecordedRequest;

// Bounds how long a failing step hangs; a passing one takes far less.
constexpr auto kGenerous = 60s;

const std::string kAnalyticsTag = R"(<meta name="analytics" content="on">)";
const std::string kBusyFault = "waiting for the plugin, busy with batch_hook:beacon";
const std::string kBusyLog = "[Plugin:analytics] Busy with batch_hook:beacon";

int StatusOf(const std::string& raw) {
  return raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
}

std::string BodyOf(const std::string& raw) {
  const size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

// The answer's JSON body; discarded when it is not JSON.
json JSONOf(const std::string& raw) { return json::parse(BodyOf(raw), nullptr, false); }

std::string PostBody(const std::string& title) {
  return json{{"title", title},
              {"status", "published"},
              {"content_json",
               {{"type", "doc"},
                {"content",
                 {{{"type", "paragraph"},
                   {"content", {{{"type", "text"}, {"text", "words of " + title}}}}}}}}}}
      .dump();
}

// Opens a gate when the scope ends: declared after a fake whose handlers
// wait on the gate, it lets the fake join them however the test left.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

class PluginBusy : public nabix::testsupport::ServerProcessTest {
 protected:
  void Plugin(const std::string& id, const std::string& permissions, const std::string& script) {
    fs::create_directories(dir_ / "plugins" / id);
    std::ofstream(dir_ / "plugins" / id / "plugin.json") << json{
        {"id", id},
        {"name", id},
        {"version", "1"},
        {"permissions", json::parse(permissions)}}.dump();
    std::ofstream(dir_ / "plugins" / id / "backend.js") << script;
  }

  // Starts the server with the first administrator and logs in.
  void StartAndLogIn() {
    std::ofstream(dir_ / "config.yaml")
        << "security:\n  jwt_secret: s\n  fetch_allowed_networks: [\"127.0.0.1/32\"]\n";
    Start({{"NABIX_ADMIN_USER", "root"}, {"NABIX_ADMIN_PASSWORD", "12345678"}});
    ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
    token_ = JSONText(
        RawCall(port_, "POST", "/api/auth/login", R"({"username":"root","password":"12345678"})"),
        "token");
    ASSERT_FALSE(token_.empty()) << ReadWholeFile(log_);
  }

  // A page as a visitor sees it past the page cache, which an
  // Authorization header keeps out.
  std::string UncachedPage(const std::string& path) {
    return RawCall(port_, "GET", path, "", "not-a-login");
  }

  std::string Admin(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return RawCall(port_, method, path, body, token_);
  }

  // The post the answer to a save holds; null when the save failed.
  static json SavedPost(const std::string& raw) {
    const json reply = JSONOf(raw);
    return StatusOf(raw) == 200 && reply.contains("data") ? reply["data"] : json();
  }

  static json MetaOf(const json& post) {
    return post.is_object() ? post.value("meta", json::object()) : json::object();
  }

  void SendBeacon() {
    const std::string raw =
        RawCall(port_, "POST", "/api/plugins/analytics/events", R"({"event":"beacon"})", "",
                "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n");
    EXPECT_EQ(StatusOf(raw), 204) << raw;
  }

  std::string token_;
};

// What the busy phase of one batch saw.
struct BusyPhase {
  std::vector<std::string> failures;
  bool batch_ended = false;  // the held batch gave up before the checks ended
  std::vector<std::pair<std::string, std::chrono::milliseconds>> durations;
};

TEST_F(PluginBusy, PagesAndSavesPassOverAPluginBusyWithVisitorEvents) {
  // The collector answers only once the test opens the gate.
  Gate collector_gate;
  FakeServer collector([&](const RecordedRequest&, FakeServer::Conn& c) {
    collector_gate.Arrive();
    collector_gate.Wait();
    c.Reply(200, "{}");
  });
  OpenAtEnd open_collector{collector_gate};
  Plugin("analytics", R"(["events","http"])",
         "CMS.RegisterHook('theme.head_render', function (d) { d.append_html = '" + kAnalyticsTag +
             "'; });\n"
             "CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { d.meta.analytics = 1; });\n"
             "CMS.RegisterBatchHook('beacon', function (records) {\n"
             "  for (var i = 0; i < 10; i++) CMS.Http.Get('" +
             collector.URL("/collect?n=") + "' + i);\n});\n");
  StartAndLogIn();

  // Idle, the plugin adds to both.
  const json post = SavedPost(Admin("POST", "/api/admin/posts", PostBody("Quiet post")));
  ASSERT_TRUE(post.is_object()) << ReadWholeFile(log_);
  EXPECT_EQ(MetaOf(post).value("analytics", 0), 1) << post.dump();
  const std::string post_path = post.value("permalink", "");
  ASSERT_FALSE(post_path.empty()) << post.dump();
  for (const std::string& path : {post_path, std::string("/")}) {
    const std::string raw = UncachedPage(path);
    ASSERT_EQ(StatusOf(raw), 200) << path << "\n" << raw.substr(0, 300);
    EXPECT_NE(BodyOf(raw).find(kAnalyticsTag), std::string::npos) << path;
  }

  const auto health = [&] {
    const json reply = JSONOf(Admin("GET", "/api/admin/plugins/analytics/health"));
    return reply.contains("data") ? reply["data"] : json::object();
  };
  const auto faults = [](const json& h, const std::function<bool(const json&)>& which) {
    int n = 0;
    for (const json& f : h.value("recent_faults", json::array())) n += which(f) ? 1 : 0;
    return n;
  };
  const auto batch_fault = [](const json& f) {
    return f.value("entry", "") == "batch_hook:beacon";
  };
  const auto busy_fault = [](const json& f) {
    return f.value("error", "").find(kBusyFault) != std::string::npos;
  };

  // One batch held at the collector: pages and a save meanwhile.
  const auto observe = [&]() {
    BusyPhase phase;
    const json before = health();
    const int batch_faults_before = faults(before, batch_fault);
    const int busy_faults_before = faults(before, busy_fault);
    const int arrived_before = collector_gate.arrived();
    SendBeacon();
    if (!collector_gate.WaitArrived(arrived_before + 1, kGenerous)) {
      phase.failures.push_back("no batch reached the collector\n" + ReadWholeFile(log_));
      return phase;
    }

    // All at once, each with its own clock: what a visitor and an editor
    // see while the batch holds the plugin.
    struct Answer {
      std::string raw;
      std::chrono::milliseconds took;
    };
    struct Call {
      std::string what;
      std::function<std::string()> run;
      std::future<Answer> answer;
    };
    std::vector<Call> calls;
    for (int i = 0; i < 3; ++i) {
      for (const std::string& path : {post_path, std::string("/")}) {
        calls.push_back({"GET " + path, [this, path] { return UncachedPage(path); }, {}});
      }
    }
    calls.push_back(
        {"POST /api/admin/posts",
         [this] { return Admin("POST", "/api/admin/posts", PostBody("Saved while busy")); },
         {}});
    for (Call& call : calls) {
      call.answer = std::async(std::launch::async, [run = call.run] {
        const auto start = std::chrono::steady_clock::now();
        std::string raw = run();
        return Answer{std::move(raw), std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)};
      });
    }
    json saved;
    for (Call& call : calls) {
      if (call.answer.wait_for(kGenerous) != std::future_status::ready) {
        phase.failures.push_back(call.what + (call.what.starts_with("GET")
                                                  ? ": the page waited for the busy plugin"
                                                  : ": the save waited for the busy plugin"));
        continue;
      }
      const auto [raw, took] = call.answer.get();
      phase.durations.emplace_back(call.what, took);
      if (StatusOf(raw) != 200) {
        phase.failures.push_back(call.what + " answered " + raw.substr(0, 300));
      } else if (call.what.starts_with("GET")) {
        if (BodyOf(raw).find(kAnalyticsTag) != std::string::npos) {
          phase.failures.push_back(call.what + " carries the busy plugin's meta tag");
        }
      } else {
        saved = SavedPost(raw);
      }
    }
    if (saved.is_object()) {
      const json read = SavedPost(
          Admin("GET", "/api/admin/posts/" + std::to_string(saved.value("id", int64_t{0}))));
      const json stored = read.is_object() ? read.value("post", json::object()) : json::object();
      if (stored.value("title", "") != "Saved while busy") {
        phase.failures.push_back("the save is not stored: " + stored.dump());
      } else if (MetaOf(stored).contains("analytics")) {
        phase.failures.push_back("the save waited for the busy plugin to run its hook: " +
                                 stored.dump());
      }
    }

    const json after = health();
    phase.batch_ended = faults(after, batch_fault) > batch_faults_before;
    if (after.value("timeout_count", int64_t{0}) < 1 ||
        faults(after, busy_fault) <= busy_faults_before) {
      phase.failures.push_back("the health records no call passed over: " + after.dump());
    }
    if (phase.batch_ended && !phase.failures.empty()) return phase;
    if (!Eventually([&] { return ReadWholeFile(log_).find(kBusyLog) != std::string::npos; },
                    kGenerous)) {
      phase.failures.push_back("the log names no busy plugin\n" + ReadWholeFile(log_));
    }
    return phase;
  };

  // The held call gives up at the plugin's own HTTP time-out (15 s) and
  // ends the batch; what a phase saw after that proves nothing, so a phase
  // that failed then is tried again with a new batch.
  BusyPhase phase;
  for (int attempt = 0; attempt < 3; ++attempt) {
    phase = observe();
    if (phase.failures.empty() || !phase.batch_ended) break;
  }
  for (const std::string& failure : phase.failures) ADD_FAILURE() << failure;
  std::string shown;
  for (const auto& [what, took] : phase.durations) {
    std::cout << "[ busy     ] " << what << " answered in " << took.count() << " ms\n";
    shown += (shown.empty() ? "" : ", ") + what + " " + std::to_string(took.count()) + " ms";
  }
  RecordProperty("busy_phase_durations", shown);

  // Free again, the plugin adds to both.
  collector_gate.Open();
  EXPECT_TRUE(Eventually(
      [&] { return BodyOf(UncachedPage(post_path)).find(kAnalyticsTag) != std::string::npos; },
      kGenerous))
      << ReadWholeFile(log_);
  const std::string post_url = "/api/admin/posts/" + std::to_string(post.value("id", int64_t{0}));
  EXPECT_TRUE(Eventually(
      [&] {
        const json again = SavedPost(Admin("PUT", post_url, PostBody("Quiet post")));
        return MetaOf(again).value("analytics", 0) == 1;
      },
      kGenerous))
      << ReadWholeFile(log_);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(kGenerous), 0) << ReadWholeFile(log_);
}

TEST_F(PluginBusy, APublishHookThatHangsHoldsBackNoOtherPlugin) {
  Gate gated;
  FakeServer fake([&](const RecordedRequest& r, FakeServer::Conn& c) {
    if (r.target.starts_with("/gated")) {
      gated.Arrive();
      gated.Wait();
    }
    c.Reply(200, "{}");
  });
  OpenAtEnd open_gated{gated};
  // Retries past its HTTP time-out, so it stays in its first post's hook
  // until the gate opens (or its 90 s ceiling passes); it comes first in
  // each post's chain.
  Plugin("hang", R"(["http"])",
         "CMS.RegisterHook('POST_PUBLISHED', function (d) {\n"
         "  for (;;) { try { CMS.Http.Get('" +
             fake.URL("/gated?id=") + "' + d.id); return; } catch (e) {} }\n}, 1);\n");
  Plugin("rec", R"(["http"])",
         "CMS.RegisterHook('POST_PUBLISHED', function (d) { CMS.Http.Get('" +
             fake.URL("/seen?id=") + "' + d.id); }, 10);\n");
  StartAndLogIn();

  std::set<std::string> ids;
  std::string first;
  for (const char* title : {"First", "Second", "Third"}) {
    const json post = SavedPost(Admin("POST", "/api/admin/posts", PostBody(title)));
    ASSERT_TRUE(post.is_object()) << title << "\n" << ReadWholeFile(log_);
    const std::string id = std::to_string(post.value("id", int64_t{0}));
    if (first.empty()) first = id;
    ids.insert(id);
  }
  const auto ids_of = [&](const std::string& path) {
    std::set<std::string> seen;
    for (const RecordedRequest& r : fake.Requests()) {
      if (r.target.starts_with(path + "?id=")) seen.insert(r.target.substr(path.size() + 4));
    }
    return seen;
  };

  ASSERT_TRUE(gated.WaitArrived(1, kGenerous)) << ReadWholeFile(log_);
  EXPECT_TRUE(Eventually([&] { return ids_of("/seen") == ids; }, kGenerous))
      << "rec's publish hooks waited behind hang's\n"
      << ReadWholeFile(log_);
  EXPECT_EQ(ids_of("/gated"), std::set<std::string>{first}) << "hang left its first hook";

  gated.Open();
  EXPECT_TRUE(Eventually([&] { return ids_of("/gated") == ids; }, kGenerous))
      << ReadWholeFile(log_);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(kGenerous), 0) << ReadWholeFile(log_);
}

}  // namespace
