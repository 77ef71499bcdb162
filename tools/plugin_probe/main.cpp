// plugin_probe [--health] DIR CALL...
//
// Loads the plugin folder DIR (its parent taken as the plugins root) into a
// sandbox and makes the calls in order, in one process:
//   hook NAME JSON      chain NAME JSON     batch EVENT JSONLIST
//   render TYPE JSON    action NAME JSON    cron NAME
// each optionally followed by xN (repeat N times). Every call prints one
// line {"result":...,"error":...} (error null on success; for hook the
// result is the payload after the call); --health then prints the health
// record. Exits 0 once the calls ran, whatever they answered; 2 for a bad
// command line, 1 when the plugin does not load.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/plugin/health.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/values.h"

namespace {

using nabix::Error;
using nabix::plugin::FromJSON;
using nabix::plugin::ToJSON;
namespace js = nabix::js;
namespace json = nabix::json;

int Usage() {
  std::fputs(
      "usage: plugin_probe [--health] DIR CALL...\n"
      "  CALL: hook NAME JSON | chain NAME JSON | batch EVENT JSONLIST | render TYPE JSON |\n"
      "        action NAME JSON | cron NAME, each optionally followed by xN\n",
      stderr);
  return 2;
}

void Print(const json::Value& result, const Error& err) {
  json::OrderedValue line = json::OrderedValue::object();
  line["result"] = json::OrderedValue(result);
  line["error"] = err ? json::OrderedValue(err.message()) : json::OrderedValue(nullptr);
  std::printf("%s\n", json::MarshalOrdered(line).c_str());
  std::fflush(stdout);
}

js::MapPtr AsMap(const js::HostValue& v) {
  if (const js::MapPtr* m = v.AsMap()) return *m;
  return js::NewMap();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool health = false;
  if (!args.empty() && args.front() == "--health") {
    health = true;
    args.erase(args.begin());
  }
  if (args.empty()) return Usage();
  std::filesystem::path dir = std::filesystem::absolute(args.front()).lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  args.erase(args.begin());

  auto manifest = nabix::plugin::LoadManifest(dir.string());
  if (!manifest.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", manifest.error().message().c_str());
    return 1;
  }
  nabix::plugin::StorageManager storage(dir.parent_path().string());
  auto sandbox = nabix::plugin::NewSandbox(*manifest, nullptr, nullptr, &storage);
  if (!sandbox.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", sandbox.error().message().c_str());
    return 1;
  }
  nabix::plugin::Sandbox& sb = **sandbox;

  size_t i = 0;
  while (i < args.size()) {
    const std::string kind = args[i++];
    const bool takes_value = kind != "cron";
    if (kind != "hook" && kind != "chain" && kind != "batch" && kind != "render" &&
        kind != "action" && kind != "cron") {
      return Usage();
    }
    if (i + (takes_value ? 2 : 1) > args.size()) return Usage();
    const std::string name = args[i++];
    json::Value input;
    if (takes_value) {
      auto parsed = json::Parse(args[i++]);
      if (!parsed.ok()) {
        std::fprintf(stderr, "plugin_probe: %s\n", parsed.error().message().c_str());
        return 2;
      }
      input = std::move(*parsed);
    }
    long repeat = 1;
    if (i < args.size() && args[i].size() > 1 && args[i][0] == 'x' &&
        args[i].find_first_not_of("0123456789", 1) == std::string::npos) {
      repeat = std::stol(args[i++].substr(1));
    }
    for (long n = 0; n < repeat; ++n) {
      const js::HostValue value = FromJSON(input);
      if (kind == "hook") {
        js::MapPtr payload = AsMap(value);
        Error err = sb.CallHook(name, js::HostValue(payload));
        Print(ToJSON(js::HostValue(payload)), err);
      } else if (kind == "chain") {
        auto [map, err] = sb.CallHookData(name, AsMap(value));
        Print(ToJSON(js::HostValue(map)), err);
      } else if (kind == "batch") {
        std::vector<js::MapPtr> records;
        if (const js::ListPtr* list = value.AsList(); list && *list) {
          for (const js::HostValue& r : **list) records.push_back(AsMap(r));
        }
        Print(nullptr, sb.CallBatchHook(name, records));
      } else if (kind == "render") {
        auto html = sb.CallBlockRenderer(name, AsMap(value));
        Print(html.ok() ? json::Value(*html) : json::Value(""), html.error());
      } else if (kind == "action") {
        auto result = sb.CallAdminAction(name, value);
        Print(result.ok() ? ToJSON(*result) : json::Value(nullptr), result.error());
      } else {
        Print(nullptr, sb.CallGlobalFunction(name));
      }
    }
  }
  if (health) std::printf("%s\n", nabix::plugin::SandboxHealthJSON(sb.Health()).c_str());
  return 0;
}
