// Fake AI providers on 127.0.0.1 for the engine's tests: a FakeServer whose
// port holds none of the status numbers the cooldown table looks for (error
// texts carry the URL), with helpers for chunked event streams, aborts
// inside a chunked body and hangs; and an engine over a test site whose
// usage rows can be read back.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/engine.h"
#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/json/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_site.h"

namespace nabix::testsupport {

inline bool PortIsClean(int port) {
  const std::string p = std::to_string(port);
  for (const char* bad : {"401", "403", "429", "500", "502", "503", "504"}) {
    if (p.find(bad) != std::string::npos) return false;
  }
  return true;
}

// A FakeServer on a port that no cooldown rule matches.
inline std::unique_ptr<FakeServer> StartFakeProvider(FakeServer::Handler handler) {
  for (;;) {
    auto server = std::make_unique<FakeServer>(handler);
    if (PortIsClean(server->port())) return server;
  }
}

// The body of an OpenAI-compatible chat completion whose message is
// `content`.
inline std::string ChatCompletion(std::string_view content) {
  return nlohmann::json{
      {"choices", {{{"message", {{"role", "assistant"}, {"content", std::string(content)}}}}}}}
      .dump();
}

// An OpenAI-compatible provider whose every chat answer carries the content
// last given to Answer. Thread-safe; -> reaches its FakeServer.
class ChatProvider {
 public:
  explicit ChatProvider(std::string content)
      : content_(std::move(content)),
        server_(StartFakeProvider([this](const RecordedRequest&, FakeServer::Conn& c) {
          c.Reply(200, ChatCompletion(Content()));
        })) {}

  void Answer(std::string content) {
    std::lock_guard lock(mu_);
    content_ = std::move(content);
  }
  std::string Content() const {
    std::lock_guard lock(mu_);
    return content_;
  }
  FakeServer* operator->() const { return server_.get(); }

 private:
  mutable std::mutex mu_;
  std::string content_;  // guarded by mu_
  // Last: it stops answering before the content goes.
  std::unique_ptr<FakeServer> server_;
};

// The head of a chunked answer.
inline bool StartChunked(FakeServer::Conn& conn, int status = 200,
                         std::string_view content_type = "text/event-stream") {
  return conn.Send("HTTP/1.1 " + std::to_string(status) +
                   " Status\r\nContent-Type: " + std::string(content_type) +
                   "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}
// One chunk of a chunked body.
inline bool SendChunk(FakeServer::Conn& conn, std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return conn.Send(std::string(size) + std::string(data) + "\r\n");
}
inline bool EndChunked(FakeServer::Conn& conn) { return conn.Send("0\r\n\r\n"); }

// A whole event stream, one chunk per piece, ended cleanly.
inline void SendEvents(FakeServer::Conn& conn, const std::vector<std::string>& pieces) {
  StartChunked(conn);
  for (const auto& p : pieces) SendChunk(conn, p);
  EndChunked(conn);
}

// Never answers (until the server goes).
inline void Hang(FakeServer::Conn& conn) { conn.Stall(std::chrono::seconds(60)); }

inline nlohmann::json BodyOf(const RecordedRequest& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}

// The usage rows of a site in insertion order.
inline std::vector<models::AIUsageLog> UsageRows(db::DB& database) {
  auto rows = db::From<models::AIUsageLog>(database.ReadDB()).Order("id").Find();
  return rows.ok() ? *rows : std::vector<models::AIUsageLog>{};
}

// Stores `value` (JSON text) as option `key`.
inline void SetOptionRow(db::DB& database, std::string_view key, std::string_view value) {
  (void)database.WriteDB().Exec(
      "INSERT OR REPLACE INTO options(key, value_json, autoload) VALUES(?, ?, 1)", std::string(key),
      std::string(value));
}

// An enabled OpenAI-compatible configuration with one top-level node.
inline models::AIConfig OpenAIConfig(const std::string& base_url, const std::string& api_key,
                                     const std::string& model = "m") {
  models::AIConfig c;
  c.enabled = true;
  c.provider = "openai";
  c.base_url = base_url;
  c.api_key = api_key;
  c.default_model = model;
  c.timeout_sec = 10;
  return c;
}

}  // namespace nabix::testsupport
