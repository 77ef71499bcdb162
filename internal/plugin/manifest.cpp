/*
 * Turns a plugin's plugin.json into a Manifest and a Manifest back into JSON text. Loading runs in
 * one direction: the file is read whole, parsed, decoded field by field into the struct, and only
 * then checked for a usable id and given its defaults. The decoding helpers share one convention:
 * an absent or null key leaves the target as it was, a wrong type ends the decoding with an error.
 * Decoding alone does not check the id, so a caller that skips the loading step has to do that
 * itself. Writing keeps the difference between a list that was absent and one that was empty.
 */
#include "internal/plugin/manifest.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "internal/platform/json/json.h"

namespace nabix::plugin {
namespace {

// Folds only A-Z, byte by byte, so the bytes of a non-ASCII key must match exactly and the locale
// plays no part.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value for field `key` of object `obj`: the key spelled exactly, else
// the last key that folds to it; null when none.
const json::Value* Field(const json::Value& obj, std::string_view key) {
  // An exact key wins even when its value is null: {"id":null,"ID":"x"} yields the null, which the
  // helpers below then treat as absent.
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  const json::Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

// Callers deal with null before asking for a name, so the final return is a fallback and not a
// case they rely on.
const char* TypeName(const json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The wording follows Go's encoding/json. A manifest with "id": 5 gives "json: cannot unmarshal
// number into Go struct field Manifest.id of type string".
Error Mismatch(const json::Value& v, std::string_view record, std::string_view key,
               std::string_view type) {
  return errors::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                        TypeName(v), record, key, type);
}

// `*out` is written only for a real string, so whatever it held before the call survives an absent
// key, a null or an error.
Error Text(const json::Value& obj, std::string_view record, std::string_view key,
           std::string* out) {
  const json::Value* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Mismatch(*v, record, key, "string");
  *out = v->get<std::string>();
  return {};
}

Error Bool(const json::Value& obj, std::string_view record, std::string_view key, bool* out) {
  const json::Value* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return Mismatch(*v, record, key, "bool");
  *out = v->get<bool>();
  return {};
}

// `given`, which may be null, is set once a list was read, even an empty one; that is the only way
// to tell [] from an absent key here.
Error Texts(const json::Value& obj, std::string_view key, std::vector<std::string>* out,
            bool* given) {
  const json::Value* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Mismatch(*v, "Manifest", key, "[]string");
  // Collected aside, so a bad element halfway through leaves `*out` untouched.
  std::vector<std::string> list;
  for (const json::Value& e : *v) {
    // A null element keeps its place as an empty string: ["a",null] becomes two entries, "a" and
    // "".
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return Mismatch(e, "Manifest", key, "string");
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  if (given) *given = true;
  return {};
}

// Absent or null leaves the optional unset, while [] sets it to an empty list. ManifestJSON writes
// the two as null and [].
Error OptionalTexts(const json::Value& obj, std::string_view key,
                    std::optional<std::vector<std::string>>* out) {
  std::vector<std::string> list;
  bool given = false;
  if (Error err = Texts(obj, key, &list, &given)) return err;
  if (given) *out = std::move(list);
  return {};
}

// A free JSON value as text; null counts as absent.
void Raw(const json::Value& obj, std::string_view key, std::string* out) {
  // JSON text is never empty, so an empty string can stand for "absent"; ManifestJSON relies on
  // this for post_meta_schema and ui.
  const json::Value* v = Field(obj, key);
  if (!v || v->is_null()) return;
  *out = json::Marshal(*v);
}

// Reads an array of objects, handing each one to `decode`. `type` must begin with "[]", since the
// element's type name is cut from it. `*out` is set only after the last element has decoded.
template <typename T, typename Decode>
Error Records(const json::Value& obj, std::string_view key, std::string_view type,
              std::optional<std::vector<T>>* out, Decode decode) {
  const json::Value* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Mismatch(*v, "Manifest", key, type);
  std::vector<T> list;
  for (const json::Value& e : *v) {
    T record;
    // A null element skips `decode` and is kept as a default record, so positions in the list stay
    // the same.
    if (!e.is_null()) {
      // Drops the leading "[]": "[]plugin.CronJobConfig" is reported as "plugin.CronJobConfig" for
      // a single element.
      if (!e.is_object()) return Mismatch(e, "Manifest", key, type.substr(2));
      if (Error err = decode(e, &record)) return err;
    }
    list.push_back(std::move(record));
  }
  *out = std::move(list);
  return {};
}

}  // namespace

static Error PathError(std::string_view op, const std::string& path, int err) {
  std::string cause = std::strerror(err);
  // Lowers the first letter so the cause reads on after the colon, as in "open x/plugin.json: no
  // such file or directory". The cast matters because tolower is undefined for negative char
  // values.
  if (!cause.empty())
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return errors::Errorf("{} {}: {}", op, path, cause);
}

Result<std::string> ReadFile(const std::string& path) {
  // Cleared first so that a value left by an earlier call is not reported as the cause; if the
  // stream sets none, ENOENT stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return PathError("open", path, errno ? errno : ENOENT);
  std::ostringstream text;
  // With an empty file this sets the fail bit on `text`, not on `in`, so the result is an empty
  // string and not an error.
  text << in.rdbuf();
  if (in.bad()) return PathError("read", path, errno ? errno : EIO);
  return text.str();
}

namespace {}  // namespace

// An absent list grants nothing, and an entry "*" grants any permission. Other entries must match
// exactly, case included.
bool Manifest::HasPermission(std::string_view permission) const {
  if (!permissions) return false;
  for (const std::string& p : *permissions) {
    if (p == permission || p == "*") return true;
  }
  return false;
}

// Accepts 1 to 64 ASCII letters, digits, '_' or '-'. Dots, slashes and spaces are refused, as is
// any non-ASCII byte.
bool ValidPluginID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Stops at the first field that fails, so the order of the reads decides which error is reported.
// Unknown keys are ignored.
Result<Manifest> DecodeManifest(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& obj = *parsed;
  if (!obj.is_object()) {
    // A document that is just null counts as one with no keys, not as a type error.
    if (obj.is_null()) return Manifest{};
    return errors::Errorf("json: cannot unmarshal {} into Go value of type plugin.Manifest",
                          TypeName(obj));
  }
  Manifest m;
  const std::string_view r = "Manifest";
  // Only the first entry spells out std::pair; the rest are converted to its type, so a field
  // added here must be a std::string.
  for (auto [key, field] : {std::pair{"id", &m.id},
                            {"name", &m.name},
                            {"version", &m.version},
                            {"description", &m.description},
                            {"author", &m.author},
                            {"backend_script", &m.backend_script},
                            {"editor_script", &m.editor_script}}) {
    if (Error err = Text(obj, r, key, field)) return err;
  }
  if (Error err = OptionalTexts(obj, "dependencies", &m.dependencies)) return err;
  if (Error err = OptionalTexts(obj, "permissions", &m.permissions)) return err;
  if (Error err = OptionalTexts(obj, "saved_variables", &m.saved_variables)) return err;
  if (Error err = Texts(obj, "head_scripts", &m.head_scripts, nullptr)) return err;
  if (Error err = Texts(obj, "footer_scripts", &m.footer_scripts, nullptr)) return err;
  if (Error err = Records<CronJobConfig>(obj, "cron", "[]plugin.CronJobConfig", &m.cron,
                                         [](const json::Value& e, CronJobConfig* c) -> Error {
                                           if (Error err = Text(e, "CronJobConfig", "schedule",
                                                                &c->schedule))
                                             return err;
                                           return Text(e, "CronJobConfig", "handler", &c->handler);
                                         })) {
    return err;
  }
  if (Error err = Records<SettingFieldConfig>(
          obj, "settings_schema", "[]plugin.SettingFieldConfig", &m.settings_schema,
          [](const json::Value& e, SettingFieldConfig* s) -> Error {
            for (auto [key, field] :
                 {std::pair{"key", &s->key}, {"type", &s->type}, {"label", &s->label}}) {
              if (Error err = Text(e, "SettingFieldConfig", key, field)) return err;
            }
            // Takes any JSON type and keeps it as text: a default of 5 is stored as "5", and a
            // string keeps its quotes.
            Raw(e, "default", &s->default_json);
            return {};
          })) {
    return err;
  }
  Raw(obj, "post_meta_schema", &m.post_meta_schema_json);
  Raw(obj, "ui", &m.ui_json);
  // Checked for their type only: the manager sets both flags.
  bool ignored = false;
  if (Error err = Bool(obj, r, "enabled", &ignored)) return err;
  if (Error err = Bool(obj, r, "is_active", &ignored)) return err;
  return m;
}

Result<Manifest> LoadManifest(const std::string& dir) {
  const std::string path = dir + "/plugin.json";
  auto text = ReadFile(path);
  if (!text.ok()) return errors::Wrap("reading plugin.json failed: %w", text.error());
  auto decoded = DecodeManifest(*text);
  if (!decoded.ok()) return errors::Wrap("parsing plugin.json failed: %w", decoded.error());
  Manifest m = std::move(*decoded);
  // ValidPluginID would refuse an empty id too; testing it first gives a missing id its own
  // message.
  if (m.id.empty()) return errors::New("plugin manifest must have an 'id'");
  if (!ValidPluginID(m.id)) return errors::Errorf("无效的插件 ID: {}", m.id);
  if (m.backend_script.empty()) m.backend_script = "backend.js";
  m.directory = dir;
  // Set whatever the file says: a manifest with "enabled": false still loads as enabled.
  m.enabled = true;
  m.is_active = true;
  return m;
}

// Builds the text by hand in a fixed key order. Strings go through AppendQuoted, while fields
// already held as JSON text are pasted in unquoted and so must be valid JSON. `directory` is not
// written.
std::string ManifestJSON(const Manifest& m) {
  std::string out = "{";
  auto key = [&](std::string_view k) {
    // A size of 1 means only the opening brace is there, so the first key gets no comma.
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, const std::string& v) {
    key(k);
    json::AppendQuoted(out, v);
  };
  auto texts = [&](const std::vector<std::string>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      json::AppendQuoted(out, list[i]);
    }
    out += ']';
  };
  auto optional_texts = [&](std::string_view k, const std::optional<std::vector<std::string>>& v) {
    key(k);
    if (v) {
      texts(*v);
    } else {
      out += "null";
    }
  };
  text("id", m.id);
  text("name", m.name);
  text("version", m.version);
  text("description", m.description);
  text("author", m.author);
  optional_texts("dependencies", m.dependencies);
  optional_texts("permissions", m.permissions);
  optional_texts("saved_variables", m.saved_variables);
  key("cron");
  if (m.cron) {
    out += '[';
    for (size_t i = 0; i < m.cron->size(); ++i) {
      if (i) out += ',';
      out += "{\"schedule\":";
      json::AppendQuoted(out, (*m.cron)[i].schedule);
      out += ",\"handler\":";
      json::AppendQuoted(out, (*m.cron)[i].handler);
      out += '}';
    }
    out += ']';
  } else {
    out += "null";
  }
  key("settings_schema");
  if (m.settings_schema) {
    out += '[';
    for (size_t i = 0; i < m.settings_schema->size(); ++i) {
      const SettingFieldConfig& s = (*m.settings_schema)[i];
      if (i) out += ',';
      out += "{\"key\":";
      json::AppendQuoted(out, s.key);
      out += ",\"type\":";
      json::AppendQuoted(out, s.type);
      out += ",\"label\":";
      json::AppendQuoted(out, s.label);
      out += ",\"default\":" + s.default_json + "}";
    }
    out += ']';
  } else {
    out += "null";
  }
  // Left out when empty, unlike the optional lists above, which are written as null.
  if (!m.post_meta_schema_json.empty()) {
    key("post_meta_schema");
    out += m.post_meta_schema_json;
  }
  if (!m.ui_json.empty()) {
    key("ui");
    out += m.ui_json;
  }
  text("backend_script", m.backend_script);
  text("editor_script", m.editor_script);
  // These lists are plain vectors with no absent state, so an empty one is left out and [] in the
  // file does not come back.
  if (!m.head_scripts.empty()) {
    key("head_scripts");
    texts(m.head_scripts);
  }
  if (!m.footer_scripts.empty()) {
    key("footer_scripts");
    texts(m.footer_scripts);
  }
  key("enabled");
  out += m.enabled ? "true" : "false";
  key("is_active");
  out += m.is_active ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace nabix::plugin
