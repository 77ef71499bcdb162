// The saved on/off choice of every plugin: the option row "plugin_states",
// a JSON object from plugin id to boolean with autoload on. The manager
// reads and writes the row straight in the options table, not through the
// options store, and then asks the store to refresh its cached copy.
#pragma once

#include <map>
#include <string>

#include "internal/platform/errors/errors.h"

namespace nabix::db {
class DB;
}
namespace nabix::options {
class Store;
}

namespace nabix::plugin {

inline constexpr char kPluginStatesKey[] = "plugin_states";

using PluginStates = std::map<std::string, bool>;

// The row read through the read pool. Without a database, or when the row
// is absent, unreadable or not an object of booleans: an empty table.
PluginStates LoadPluginStates(db::DB* db);

// Writes the whole row with one insert-or-replace on the write connection,
// then refreshes the key in `store` when one is given. Without a database
// nothing is written. Errors: "failed to marshal plugin states: %w", the
// database's error.
Error SavePluginStates(db::DB* db, options::Store* store, const PluginStates& states);

}  // namespace nabix::plugin
