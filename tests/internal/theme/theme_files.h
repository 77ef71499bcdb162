// Writes small theme folders for the theme tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace nabix::themetest {

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A theme `name` under `themes_dir` with the given files (relative paths);
// an "index.html" view is added unless one is given.
inline void WriteTheme(const std::string& themes_dir, const std::string& name,
                       std::map<std::string, std::string> files) {
  files.try_emplace("views/index.html", "index of " + name);
  for (const auto& [rel, text] : files)
    WriteFile(std::filesystem::path(themes_dir) / name / rel, text);
}

}  // namespace nabix::themetest
