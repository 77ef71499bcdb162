// ai_probe --db PATH [--repeat N] [--cooldowns] {chat|json|stream|enabled}
//          [--caller C] [--system S] [--user U]
//
// Builds the AI engine from the database at PATH as start-up does and makes
// the call N times (default 1) in one process. Standard output carries only
// the replies, one line each: the text of a chat, the compact object of a
// JSON call, one line per chunk of a stream, "true" or "false" for enabled.
// Standard error carries a "usage: {...}" or "error: ..." line per call and,
// with --cooldowns, a last "cooldowns: {...}" line. The usage log is written
// before exit. Exit status: 0, 1 when the last call failed, 2 for bad usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/ai/engine.h"
#include "internal/database/db.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace {

using namespace nabix;

int Usage() {
  std::fputs(
      "usage: ai_probe --db PATH [--repeat N] [--cooldowns] {chat|json|stream|enabled} "
      "[--caller C] [--system S] [--user U]\n",
      stderr);
  return 2;
}

void PrintLine(FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void PrintUsage(const ai::TokenUsage& usage) {
  PrintLine(stderr, "usage: " + json::MarshalOrdered(ai::ToJSON(usage)));
}

void PrintError(const Error& err) { PrintLine(stderr, "error: " + err.message()); }

}  // namespace

int main(int argc, char** argv) {
  std::string db_path, command, caller = "ai_probe", system_prompt, user_prompt = "Hello";
  int64_t repeat = 1;
  bool cooldowns = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--db" || arg == "--repeat" || arg == "--caller" || arg == "--system" ||
        arg == "--user") {
      const char* v = value();
      if (v == nullptr) return Usage();
      if (arg == "--db") {
        db_path = v;
      } else if (arg == "--repeat") {
        auto n = text::Atoi(v);
        if (!n || *n < 1) return Usage();
        repeat = *n;
      } else if (arg == "--caller") {
        caller = v;
      } else if (arg == "--system") {
        system_prompt = v;
      } else {
        user_prompt = v;
      }
    } else if (arg == "--cooldowns") {
      cooldowns = true;
    } else if (command.empty() &&
               (arg == "chat" || arg == "json" || arg == "stream" || arg == "enabled")) {
      command = arg;
    } else {
      return Usage();
    }
  }
  if (db_path.empty() || command.empty()) return Usage();

  // Migration progress goes to standard error, so standard output holds
  // only replies.
  auto opened =
      db::InitDB(db_path, {.report = [](std::string_view line) { PrintLine(stderr, line); }});
  if (!opened.ok()) {
    PrintError(opened.error());
    return 1;
  }
  std::unique_ptr<db::DB> database = std::move(*opened);
  int status = 0;
  {
    ai::Engine engine(database.get());
    for (int64_t i = 0; i < repeat; ++i) {
      Error err;
      ai::TokenUsage usage;
      if (command == "enabled") {
        PrintLine(stdout, engine.IsEnabled() ? "true" : "false");
        continue;
      }
      if (command == "chat") {
        auto r = engine.ChatWithUsage(ctx::Background(), caller, system_prompt, user_prompt);
        if (!r.error) PrintLine(stdout, r.value);
        err = r.error;
        usage = r.usage;
      } else if (command == "json") {
        auto r = engine.GenerateMultimodalJSONWithUsage(ctx::Background(), caller, system_prompt,
                                                        user_prompt, {});
        if (!r.error) PrintLine(stdout, json::Marshal(r.value));
        err = r.error;
        usage = r.usage;
      } else {
        auto r = engine.StreamMultimodalChatWithUsage(ctx::Background(), caller, system_prompt,
                                                      user_prompt, {}, [](std::string_view chunk) {
                                                        PrintLine(stdout, chunk);
                                                        return Error();
                                                      });
        err = r.error;
        usage = r.usage;
      }
      if (err) {
        PrintError(err);
      } else {
        PrintUsage(usage);
      }
      status = err ? 1 : 0;
    }
    if (cooldowns) {
      nlohmann::json list = nlohmann::json::object();
      for (const auto& [key, seconds] : engine.GetCooldownModels()) list[key] = seconds;
      PrintLine(stderr, "cooldowns: " + json::Marshal(list));
    }
    if (Error err = engine.Shutdown(ctx::Clock::now() + std::chrono::seconds(10))) {
      PrintError(err);
    }
  }
  database->Close();
  return status;
}
