/*
 * Turns the saved plugin switches into a map and back through one JSON text in the options table.
 * Loading turns each failure into an empty table, so a caller cannot tell a broken row from a
 * missing one.
 */
#include "internal/plugin/states.h"

#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/json/json.h"

namespace nabix::plugin {

PluginStates LoadPluginStates(db::DB* db) {
  if (!db) return {};
  auto row = db->ReadDB().QueryRow("SELECT value_json FROM options WHERE key = ?",
                                   std::string_view(kPluginStatesKey));
  if (!row.ok()) return {};
  auto parsed = json::Parse((*row)[0].AsText());
  if (!parsed.ok() || !parsed->is_object()) return {};
  PluginStates states;
  for (const auto& [id, value] : parsed->items()) {
    if (value.is_null()) {
      states[id] = false;
      continue;
    }
    // One bad value voids the whole table: {"a":true,"b":1} loads as empty, not as a alone.
    if (!value.is_boolean()) return {};
    states[id] = value.get<bool>();
  }
  return states;
}

Error SavePluginStates(db::DB* db, options::Store* store, const PluginStates& states) {
  json::Value object = json::Value::object();
  for (const auto& [id, enabled] : states) object[id] = enabled;
  auto text = json::MarshalStrict(object);
  if (!text.ok()) return errors::Wrap("failed to marshal plugin states: %w", text.error());
  // Tested after marshalling, so a marshalling error is returned even without a database.
  if (!db) return {};
  auto written = db->WriteDB().Exec(
      "INSERT OR REPLACE INTO options (key, value_json, autoload) VALUES (?, ?, 1)",
      std::string_view(kPluginStatesKey), *text);
  if (!written.ok()) return written.error();
  // The store caches autoload rows; a direct write must refresh the key.
  if (store) (void)store->Refresh(kPluginStatesKey);
  return {};
}

}  // namespace nabix::plugin
