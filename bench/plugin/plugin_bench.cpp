// plugin_bench [CALLS]: in one run, an empty closure handed to a plugin's
// thread and back (the hand-off alone) beside a hook round trip
// (CallHookData of a handler that sets one key), p50 and p99 over CALLS
// calls each (100,000 unless given), the save hook of three plugins through
// the manager's TriggerHook with the plugin threads asleep (CALLS / 200
// saves, at least 100), then the resident memory each of 20 idle plugins
// adds. Goals: hook p50 below 50 µs; below 4 MB per idle plugin. The server
// as a whole: hooks_bench.sh.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/js/js.h"
#include "internal/platform/json/json.h"
#include "internal/plugin/manager.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/storage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace nabix;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(const char* what, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  std::printf("%-34s p50 %8.2f us   p99 %8.2f us   (%zu calls)\n", what, at(0.50), at(0.99),
              samples.size());
}

// Resident set size in bytes, from /proc/self/statm.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::shared_ptr<plugin::Sandbox> Load(const fs::path& root, const std::string& id,
                                      plugin::StorageManager& storage) {
  const fs::path dir = root / id;
  fs::create_directories(dir);
  std::ofstream(dir / "plugin.json") << R"({"id":")" << id << R"(","name":"Bench","version":"1"})";
  std::ofstream(dir / "backend.js")
      << "CMS.RegisterHook('SET_ONE', function (data) { data.k = 1; });\n";
  auto manifest = plugin::LoadManifest(dir.string());
  if (!manifest.ok()) {
    std::fprintf(stderr, "%s\n", manifest.error().message().c_str());
    std::exit(1);
  }
  auto sandbox = plugin::NewSandbox(*manifest, nullptr, nullptr, &storage);
  if (!sandbox.ok()) {
    std::fprintf(stderr, "%s\n", sandbox.error().message().c_str());
    std::exit(1);
  }
  return *sandbox;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::stol(argv[1]) : 100000;
  std::string tmpl = (fs::temp_directory_path() / "plugin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  plugin::StorageManager storage(root.string());
  js::InitEngine();

  {
    auto rt = js::Runtime::Start();
    if (!rt.ok()) return 1;
    auto sandbox = Load(root, "bench", storage);
    std::vector<double> handoff, hook;
    handoff.reserve(calls);
    hook.reserve(calls);
    const std::function<void()> empty = [] {};
    for (long i = 0; i < calls / 10; ++i) (*rt)->Run(empty);  // warm-up
    for (long i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      (*rt)->Run(empty);
      handoff.push_back(Micros(Clock::now() - start));
    }
    for (long i = 0; i < calls / 10; ++i) (void)sandbox->CallHookData("SET_ONE", js::NewMap());
    for (long i = 0; i < calls; ++i) {
      auto data = js::NewMap();
      const auto start = Clock::now();
      auto [out, err] = sandbox->CallHookData("SET_ONE", data);
      hook.push_back(Micros(Clock::now() - start));
      if (err || out->size() != 1) {
        std::fprintf(stderr, "hook failed: %s\n", err.message().c_str());
        return 1;
      }
    }
    Report("hand-off (empty closure)", handoff);
    Report("hook round trip (CallHookData)", hook);
  }

  {
    // The save hook as a post save runs it: three plugins, each setting one
    // key of the meta, on a payload of a post's size, one save every 2 ms so
    // the plugin threads are asleep when it comes, as on a server.
    const fs::path plugins = root / "manager";
    for (int n = 1; n <= 3; ++n) {
      const fs::path dir = plugins / ("meta-" + std::to_string(n));
      fs::create_directories(dir);
      std::ofstream(dir / "plugin.json")
          << R"({"id":"meta-)" << n << R"(","name":"Bench","version":"1"})";
      std::ofstream(dir / "backend.js") << "CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { "
                                        << "d.meta.k" << n << " = " << n << "; });\n";
    }
    plugin::Manager manager(plugins.string(), nullptr);
    if (Error err = manager.LoadAll()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    std::string html = "<p>";
    for (int i = 0; i < 200; ++i) html += "word ";
    html += "</p>";
    const json::Value save = {{"title", "Bench post"},
                              {"excerpt", "An excerpt"},
                              {"content_html", html},
                              {"meta", {{"n", 1}, {"toc", json::Value::array()}}}};
    const long saves = std::max(100L, calls / 200);
    std::vector<double> trigger;
    for (long i = 0; i < saves; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      json::Value payload = save;
      const auto start = Clock::now();
      Error err = manager.TriggerHook("POST_BEFORE_SAVE", payload);
      trigger.push_back(Micros(Clock::now() - start));
      if (err || payload["meta"].size() != 5) {
        std::fprintf(stderr, "save hook failed: %s\n", err.message().c_str());
        return 1;
      }
    }
    Report("save hook, 3 plugins (TriggerHook)", trigger);
  }

  // The first runtime pays for the engine's own start-up; measure after it.
  auto first = Load(root, "first", storage);
  const long before = ResidentBytes();
  std::vector<std::shared_ptr<plugin::Sandbox>> idle;
  constexpr int kIdle = 20;
  for (int i = 0; i < kIdle; ++i) idle.push_back(Load(root, "idle" + std::to_string(i), storage));
  const long after = ResidentBytes();
  std::printf("RSS per idle plugin                %8.2f MB   (%d plugins, %.1f MB in all)\n",
              (after - before) / 1048576.0 / kIdle, kIdle, (after - before) / 1048576.0);
  idle.clear();
  first.reset();
  fs::remove_all(root);
  return 0;
}
