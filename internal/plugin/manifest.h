// A plugin's folder and its manifest, plugin.json. Namespace nabix::plugin.
//
// A plugin is a folder under the plugin root holding plugin.json, one
// backend script (backend.js unless the manifest names another file inside
// the folder), optional browser files under ui/ and its private database
// <id>.db (storage.h).
//
// Decoding follows the standard JSON object mapping of the manifest's
// records: a key matches its field regardless of ASCII letter case (a key
// spelled exactly as the field wins over one that only folds to it), keys
// the record does not name are ignored, a value of the wrong type fails,
// and null leaves a field as it was. The `enabled` and `is_active` values
// of the file have no effect: LoadManifest sets both to true.
//
// Values are plain records, safe to copy and to share read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace nabix::plugin {

// The permission words a manifest may grant; "*" grants every one.
inline constexpr std::string_view kPermStorage = "storage";
inline constexpr std::string_view kPermHTTP = "http";
inline constexpr std::string_view kPermAI = "ai";
inline constexpr std::string_view kPermMedia = "media";
inline constexpr std::string_view kPermEvents = "events";
inline constexpr std::string_view kPermCron = "cron";
inline constexpr std::string_view kPermDB = "db";

struct CronJobConfig {
  std::string schedule;
  std::string handler;
};

struct SettingFieldConfig {
  std::string key;
  std::string type;
  std::string label;
  std::string default_json = "null";  // the `default` value as JSON text
};

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  // Absent (written as null) when the file did not give the list.
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::vector<std::string>> saved_variables;
  std::optional<std::vector<CronJobConfig>> cron;
  std::optional<std::vector<SettingFieldConfig>> settings_schema;
  // Free JSON values as JSON text; empty when absent (then not written).
  std::string post_meta_schema_json;
  std::string ui_json;
  std::string backend_script;
  std::string editor_script;
  std::vector<std::string> head_scripts;    // not written when empty
  std::vector<std::string> footer_scripts;  // not written when empty
  std::string directory;                    // never written
  bool enabled = false;
  bool is_active = false;

  // True when `permission` is granted exactly (case-sensitive) or by "*".
  bool HasPermission(std::string_view permission) const;
};

// The plugin id rule: 1 to 64 ASCII letters, digits, "_" and "-".
bool ValidPluginID(std::string_view id);

// Reads <dir>/plugin.json. Errors: "reading plugin.json failed: %w",
// "parsing plugin.json failed: %w", "plugin manifest must have an 'id'",
// "无效的插件 ID: %s". Sets backend_script to "backend.js" when empty,
// directory to `dir`, enabled and is_active to true.
Result<Manifest> LoadManifest(const std::string& dir);

// Decodes manifest text (the parsing step of LoadManifest, without the id
// rule and defaults); the error is the cause LoadManifest wraps.
Result<Manifest> DecodeManifest(std::string_view text);

// The manifest's JSON text in field order: the four omit-empty keys left
// out when empty, absent lists as null, the folder never.
std::string ManifestJSON(const Manifest& m);

// The whole file at `path`; errors "open <path>: <cause>" and "read <path>:
// <cause>", the cause in lower case ("no such file or directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace nabix::plugin
