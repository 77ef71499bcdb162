// plugin_probe [OPTION...] [--health] DIR CALL...
// plugin_probe [OPTION...] --site DIR OP...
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
//
// --site loads the site in DIR as start-up does (its configuration,
// database, options, AI engine, a scheduler and plugins/), runs LoadAll and
// then the operations in order, one line {"result":...,"cascaded":...,
// "error":...} each:
//   enable ID   disable ID   toggle ID   uninstall ID   reload   list
//   health ID   scripts POS  action ID NAME JSON   jobs   wait SECONDS
// Exits 0 once the operations ran, 2 for a bad command line, 1 when the
// site cannot be opened.
//
// Options before DIR or --site, each repeatable:
//   --allow-network NET   a special-purpose network (address or CIDR range)
//                         the plugins' outgoing requests may still reach, so
//                         fakes on loopback are reachable
//   --endpoint NAME=URL   sends the search-engine requests of NAME (indexnow,
//                         bing, token, indexing) to URL instead

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/ai/engine.h"
#include "internal/compiler/tiptap.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/js/js.h"
#include "internal/platform/json/json.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/plugin/health.h"
#include "internal/plugin/indexnow.h"
#include "internal/plugin/manager.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/values.h"
#include "internal/scheduler/scheduler.h"

namespace {

using nabix::Error;
using nabix::plugin::FromJSON;
using nabix::plugin::ToJSON;
namespace js = nabix::js;
namespace json = nabix::json;

// Returns the status for a bad command line. Calls and operations are parsed as they run, so this
// can be reached after earlier ones have already printed their lines.
int Usage() {
  std::fputs(
      "usage: plugin_probe [OPTION...] [--health] DIR CALL...\n"
      "  CALL: hook NAME JSON | chain NAME JSON | batch EVENT JSONLIST | render TYPE JSON |\n"
      "        action NAME JSON | cron NAME, each optionally followed by xN\n"
      "       plugin_probe [OPTION...] --site DIR OP...\n"
      "  OP: enable ID | disable ID | toggle ID | uninstall ID | reload | list | health ID |\n"
      "      scripts POS | action ID NAME JSON | jobs | wait SECONDS\n"
      "  OPTION: --allow-network NET | --endpoint NAME=URL (NAME: indexnow, bing, token,\n"
      "          indexing)\n",
      stderr);
  return 2;
}

// The ordered object keeps result before error. Flushing after each line lets a reader on a pipe
// see an answer at once, even if the next call hangs or crashes.
void Print(const json::Value& result, const Error& err) {
  json::OrderedValue line = json::OrderedValue::object();
  line["result"] = json::OrderedValue(result);
  line["error"] = err ? json::OrderedValue(err.message()) : json::OrderedValue(nullptr);
  std::printf("%s\n", json::MarshalOrdered(line).c_str());
  std::fflush(stdout);
}

// Hands back the map that v holds, or a new empty one if it holds none. A JSON argument that is
// not an object thus becomes an empty payload, not an error.
js::MapPtr AsMap(const js::HostValue& v) {
  if (const js::MapPtr* m = v.AsMap()) return *m;
  return js::NewMap();
}

// Starting from an explicit array makes an empty list print as [] and not as null, which
// PrintCascade uses for failure.
json::OrderedValue TextList(const std::vector<std::string>& items) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// The site-mode form of Print, with cascaded placed between result and error. Operations that
// cascade nothing pass null for it.
void PrintSite(json::OrderedValue result, json::OrderedValue cascaded, const Error& err) {
  json::OrderedValue line = json::OrderedValue::object();
  line["result"] = std::move(result);
  line["cascaded"] = std::move(cascaded);
  line["error"] = err ? json::OrderedValue(err.message()) : json::OrderedValue(nullptr);
  std::printf("%s\n", json::MarshalOrdered(line).c_str());
  std::fflush(stdout);
}

// The lifecycle answers: the cascaded ids on success, null and the error
// otherwise.
void PrintCascade(const nabix::Result<std::vector<std::string>>& r) {
  if (r.ok()) {
    PrintSite(true, TextList(*r), Error());
  } else {
    PrintSite(false, nullptr, r.error());
  }
}

// Replaces the search endpoint `assignment` (NAME=URL) names; false for an
// unknown name.
bool SetEndpoint(nabix::plugin::SearchEndpoints& endpoints, const std::string& assignment) {
  // Splits at the first equals sign only, so a URL may contain more of them: token=U?a=b gives the
  // name token and the URL U?a=b. Text without an equals sign is refused like an unknown name, and
  // endpoints then stays unchanged.
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = assignment.substr(0, eq);
  std::string url = assignment.substr(eq + 1);
  if (name == "indexnow") {
    endpoints.indexnow = std::move(url);
  } else if (name == "bing") {
    endpoints.bing = std::move(url);
  } else if (name == "token") {
    endpoints.token = std::move(url);
  } else if (name == "indexing") {
    endpoints.indexing = std::move(url);
  } else {
    return false;
  }
  return true;
}

// Opens the site step by step, returning 1 at the first step that fails, then runs the operations
// against one plugin manager. The database, options store, AI engine and scheduler are created
// before the manager, which receives their addresses, and so outlive it.
int Site(const std::string& dir, const std::vector<std::string>& ops,
         const std::vector<std::string>& extra_networks) {
  using namespace nabix;
  std::error_code ec;
  // Must come first: LoadConfig is given no path, and the "plugins" folder below is relative, so
  // both depend on the working directory. The error_code form reports a bad folder without
  // throwing.
  std::filesystem::current_path(dir, ec);
  if (ec) {
    std::fprintf(stderr, "plugin_probe: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const config::Config cfg = config::LoadConfig();
  std::vector<std::string> allowed = cfg.security.fetch_allowed_networks;
  // Networks from the command line are added to those of the configuration and do not replace
  // them.
  allowed.insert(allowed.end(), extra_networks.begin(), extra_networks.end());
  auto networks = netaddr::RangeSet::Parse(allowed, "network");
  if (!networks.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", networks.error().message().c_str());
    return 1;
  }
  auto database = db::InitDB(cfg.db_path);
  if (!database.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", database.error().message().c_str());
    return 1;
  }
  auto store = options::NewStore((*database)->WriteDB(), (*database)->ReadDB());
  if (!store.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", store.error().message().c_str());
    return 1;
  }
  ai::Engine engine(database->get());
  scheduler::Scheduler jobs;
  jobs.Start();
  js::InitEngine();
  {
    // The manager lives in its own block so that it is destroyed before the scheduler is stopped
    // and before the objects it was given go out of scope.
    plugin::Manager plugins("plugins", database->get(), &engine, &compiler::DefaultCompiler(),
                            store->get(), {.fetch_allowed_networks = std::move(*networks)});
    // The upload folder and the scheduler are set before LoadAll, so they are in place while
    // plugins load.
    plugins.SetUploadDir(cfg.upload_dir);
    plugins.SetScheduler(&jobs);
    // A loading error does not end the run; the operations still follow, so list or health can
    // show what state the plugins are in. The warning is a plain text line on standard output,
    // ahead of the JSON lines.
    if (Error err = plugins.LoadAll()) {
      std::printf("[Plugin] Warning: Error loading plugins: %s\n", err.message().c_str());
    }
    size_t i = 0;
    // Takes the next operand of the current operation. At the end of the list it returns false and
    // leaves out unchanged, which the callers turn into the usage exit.
    auto next = [&](std::string& out) {
      if (i >= ops.size()) return false;
      out = ops[i++];
      return true;
    };
    // Each operation is read and carried out before the next is looked at. With "enable a bogus",
    // plugin a is enabled and its line printed before the unknown word ends the run with status 2.
    while (i < ops.size()) {
      const std::string op = ops[i++];
      std::string id, name, value;
      if (op == "enable" || op == "disable" || op == "uninstall" || op == "toggle" ||
          op == "health") {
        if (!next(id)) return Usage();
        if (op == "enable") {
          PrintCascade(plugins.EnablePlugin(id));
        } else if (op == "disable") {
          PrintCascade(plugins.DisablePlugin(id));
        } else if (op == "uninstall") {
          PrintCascade(plugins.UninstallPlugin(id));
        } else if (op == "toggle") {
          auto toggled = plugins.TogglePlugin(id);
          if (toggled.ok()) {
            // Here result is the reported enabled flag, not a success mark. False with a null
            // error is a toggle that worked; a failure also has false, but with the error filled
            // and cascaded null.
            PrintSite(toggled->enabled, TextList(toggled->cascaded), Error());
          } else {
            PrintSite(false, nullptr, toggled.error());
          }
        } else {
          auto health = plugins.GetPluginHealth(id);
          // The health record arrives as JSON text. It is parsed again so that it appears as a
          // nested object in the line and not as a quoted string.
          PrintSite(health.ok() ? json::OrderedValue::parse(plugin::SandboxHealthJSON(*health))
                                : json::OrderedValue(nullptr),
                    nullptr, health.error());
        }
      } else if (op == "reload") {
        PrintSite(nullptr, nullptr, plugins.Reload());
      } else if (op == "list") {
        json::OrderedValue list = json::OrderedValue::array();
        for (const plugin::Manifest& m : plugins.GetLoadedPlugins()) {
          json::OrderedValue entry = json::OrderedValue::object();
          entry["id"] = m.id;
          entry["enabled"] = m.enabled;
          // Kept apart from enabled: a listed plugin without a sandbox shows loaded as false,
          // whatever its enabled flag says.
          entry["loaded"] = plugins.GetSandbox(m.id) != nullptr;
          list.push_back(std::move(entry));
        }
        PrintSite(std::move(list), nullptr, Error());
      } else if (op == "scripts") {
        if (!next(name)) return Usage();
        PrintSite(TextList(plugins.GetActiveScripts(name)), nullptr, Error());
      } else if (op == "action") {
        // The short-circuit takes the operands strictly in the order ID, NAME, JSON, and stops at
        // the first one that is absent.
        if (!next(id) || !next(name) || !next(value)) return Usage();
        auto parsed = json::Parse(value);
        // Malformed JSON counts as a bad command line, so it ends the run with 2 and prints no
        // result line.
        if (!parsed.ok()) {
          std::fprintf(stderr, "plugin_probe: %s\n", parsed.error().message().c_str());
          return 2;
        }
        auto payload = AsMap(FromJSON(*parsed));
        auto result = plugins.CallAdminAction(id, name, payload);
        PrintSite(result.ok() ? json::OrderedValue(ToJSON(*result)) : json::OrderedValue(nullptr),
                  nullptr, result.error());
      } else if (op == "jobs") {
        json::OrderedValue list = json::OrderedValue::array();
        for (const scheduler::JobStatus& job : jobs.ListJobs())
          list.push_back(scheduler::ToJSON(job));
        PrintSite(std::move(list), nullptr, Error());
      } else if (op == "wait") {
        // Only digits pass, so "-1" and "1.5" give the usage text, and stol below receives at
        // least one digit and nothing else.
        if (!next(value) || value.empty() ||
            value.find_first_not_of("0123456789") != std::string::npos) {
          return Usage();
        }
        // Only this thread sleeps, which leaves background work time to proceed before the next
        // operation.
        std::this_thread::sleep_for(std::chrono::seconds(std::stol(value)));
        PrintSite(nullptr, nullptr, Error());
      } else {
        return Usage();
      }
    }
    plugins.Close();
  }
  // Comes after the manager is closed and gone, since the manager was given this scheduler's
  // address.
  jobs.Stop(std::chrono::seconds(5));
  return 0;
}

}  // namespace

// Strips the leading options, then either hands over to Site or loads a single plugin and makes
// the calls on it. Options are recognised only at the front: the loop stops at the first other
// word, so --health and --site must follow them.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> networks;
  // Starts from the endpoints in use, so --endpoint replaces just the ones it names and the others
  // keep their values.
  nabix::plugin::SearchEndpoints endpoints = nabix::plugin::SearchEndpointsInUse();
  bool endpoints_set = false;
  // Requiring two words guarantees that the option has a value. Each pair is erased once handled,
  // so the front is again the next option, DIR or a mode switch.
  while (args.size() >= 2 && (args.front() == "--allow-network" || args.front() == "--endpoint")) {
    if (args.front() == "--allow-network") {
      networks.push_back(args[1]);
    } else if (!SetEndpoint(endpoints, args[1])) {
      return Usage();
    } else {
      endpoints_set = true;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  // Applied once, after all options are read and before either mode creates a plugin. Without an
  // --endpoint option the settings are not touched.
  if (endpoints_set) nabix::plugin::SetSearchEndpointsForTesting(endpoints);
  if (!args.empty() && args.front() == "--site") {
    if (args.size() < 2) return Usage();
    // The networks go over as text, because Site joins them with the configured ones before
    // parsing.
    return Site(args[1], std::vector<std::string>(args.begin() + 2, args.end()), networks);
  }
  auto allowed = nabix::netaddr::RangeSet::Parse(networks, "network");
  if (!allowed.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", allowed.error().message().c_str());
    return 2;
  }
  bool health = false;
  if (!args.empty() && args.front() == "--health") {
    health = true;
    args.erase(args.begin());
  }
  if (args.empty()) return Usage();
  std::filesystem::path dir = std::filesystem::absolute(args.front()).lexically_normal();
  // A trailing slash leaves an empty last component: /s/p/demo/ becomes /s/p/demo here. Without
  // this step the parent taken below would be the plugin folder itself and not /s/p.
  if (dir.filename().empty()) dir = dir.parent_path();
  args.erase(args.begin());

  auto manifest = nabix::plugin::LoadManifest(dir.string());
  if (!manifest.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", manifest.error().message().c_str());
    return 1;
  }
  // Declared before the sandbox, which receives its address, so that it is destroyed after it.
  nabix::plugin::StorageManager storage(dir.parent_path().string());
  auto sandbox = nabix::plugin::NewSandbox(*manifest, nullptr, nullptr, &storage, "",
                                           {.fetch_allowed_networks = std::move(*allowed)});
  if (!sandbox.ok()) {
    std::fprintf(stderr, "plugin_probe: %s\n", sandbox.error().message().c_str());
    return 1;
  }
  // All calls and repeats use this one sandbox, so whatever state a call leaves in it is there for
  // the next.
  nabix::plugin::Sandbox& sb = **sandbox;

  size_t i = 0;
  while (i < args.size()) {
    const std::string kind = args[i++];
    const bool takes_value = kind != "cron";
    if (kind != "hook" && kind != "chain" && kind != "batch" && kind != "render" &&
        kind != "action" && kind != "cron") {
      return Usage();
    }
    // Checks the count before the operands are read: two for NAME and JSON, one for cron. For
    // "hook a", i is 1 and 1 + 2 exceeds the 2 words, so usage is printed; "cron a" needs 1 + 1
    // and passes.
    if (i + (takes_value ? 2 : 1) > args.size()) return Usage();
    const std::string name = args[i++];
    json::Value input;
    if (takes_value) {
      auto parsed = json::Parse(args[i++]);
      // Checked before the call is made, so malformed JSON stops the run with 2 after the earlier
      // calls have answered.
      if (!parsed.ok()) {
        std::fprintf(stderr, "plugin_probe: %s\n", parsed.error().message().c_str());
        return 2;
      }
      input = std::move(*parsed);
    }
    long repeat = 1;
    // The suffix needs at least one digit after the x: x3 repeats three times, and x0 makes no
    // call and prints no line. A bare x is not a suffix; it is read as the next call kind and
    // refused.
    if (i < args.size() && args[i].size() > 1 && args[i][0] == 'x' &&
        args[i].find_first_not_of("0123456789", 1) == std::string::npos) {
      repeat = std::stol(args[i++].substr(1));
    }
    for (long n = 0; n < repeat; ++n) {
      // Converted anew in each round, so changes a hook makes to its payload do not carry over
      // into the next repeat.
      const js::HostValue value = FromJSON(input);
      if (kind == "hook") {
        // The map is kept because the hook's changes are read back from it after the call. It is
        // printed even when the hook returns an error.
        js::MapPtr payload = AsMap(value);
        Error err = sb.CallHook(name, js::HostValue(payload));
        Print(ToJSON(js::HostValue(payload)), err);
      } else if (kind == "chain") {
        // Unlike hook, the answer is the map the call returns, not the one passed in.
        auto [map, err] = sb.CallHookData(name, AsMap(value));
        Print(ToJSON(js::HostValue(map)), err);
      } else if (kind == "batch") {
        std::vector<js::MapPtr> records;
        // JSON that is not a list leaves records empty, and the call is still made. List items
        // that are not objects become empty maps, so the number of records stays the same.
        if (const js::ListPtr* list = value.AsList(); list && *list) {
          for (const js::HostValue& r : **list) records.push_back(AsMap(r));
        }
        Print(nullptr, sb.CallBatchHook(name, records));
      } else if (kind == "render") {
        auto html = sb.CallBlockRenderer(name, AsMap(value));
        // A failed render prints an empty string as its result, where a failed action prints null;
        // the error field tells a failure from an empty render.
        Print(html.ok() ? json::Value(*html) : json::Value(""), html.error());
      } else if (kind == "action") {
        // The value is passed as it was parsed, so a list or a number reaches the plugin
        // unchanged, whereas the action operation of Site replaces it with an empty map.
        auto result = sb.CallAdminAction(name, value);
        Print(result.ok() ? ToJSON(*result) : json::Value(nullptr), result.error());
      } else {
        Print(nullptr, sb.CallGlobalFunction(name));
      }
    }
  }
  // Read after the last call, so the record reflects all of them. A run that ends early on a bad
  // argument does not print it.
  if (health) std::printf("%s\n", nabix::plugin::SandboxHealthJSON(sb.Health()).c_str());
  return 0;
}
