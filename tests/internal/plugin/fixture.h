// Plugin folders for the tests: copies of the fixtures under
// tests/internal/plugin/fixtures, or folders written on the spot, inside a
// temporary plugins root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/js/js.h"
#include "tests/support/temp_dir.h"

namespace nabix::plugin::testing {

inline std::filesystem::path FixturesDir() {
  const char* src = std::getenv("NABIX_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests/internal/plugin/fixtures";
}

// What a call threw (a test script answers {thrown: text}), or "" when it
// answered.
// A script prelude: guarded(fn) wraps an admin action so that what it throws
// comes back as {thrown: <the value>}.
inline constexpr char kGuardedJS[] = R"JS(
  function guarded(fn) {
    return function (p) {
      try { return fn(p); } catch (e) { return { thrown: e }; }
    };
  }
)JS";

inline std::string Thrown(const Result<js::HostValue>& r) {
  if (!r.ok()) return "call failed: " + r.error().message();
  const js::MapPtr* m = r->AsMap();
  if (!m || !*m || !(*m)->contains("thrown")) return "";
  const std::string* text = (*m)->at("thrown").AsString();
  return text ? *text : "thrown, but not as text";
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class PluginsRoot {
 public:
  std::string root() const { return (dir_.path() / "plugins").string(); }
  // Copies fixture `name` to plugins/<folder> and answers its path.
  std::string Copy(const std::string& name, std::string folder = "") {
    if (folder.empty()) folder = name;
    const auto to = dir_.path() / "plugins" / folder;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy(FixturesDir() / name, to, std::filesystem::copy_options::recursive);
    return to.string();
  }
  // A plugin folder with this manifest and backend.js.
  std::string Write(const std::string& folder, const std::string& manifest,
                    const std::string& script) {
    const auto to = dir_.path() / "plugins" / folder;
    WriteFile(to / "plugin.json", manifest);
    WriteFile(to / "backend.js", script);
    return to.string();
  }
  const std::filesystem::path& base() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

}  // namespace nabix::plugin::testing
