// The host interface a backend script sees: the CMS object, its members
// declared with their permissions and mounted through one gate, and console.
// Members run on the plugin's thread inside the entry point's call.

#include <charconv>
#include <cmath>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/plugin/google_indexing.h"
#include "internal/plugin/host_ai.h"
#include "internal/plugin/host_api.h"
#include "internal/plugin/host_http.h"
#include "internal/plugin/host_media.h"
#include "internal/plugin/indexnow.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/values.h"

namespace nabix::plugin {
namespace {

using js::Args;
using js::HostValue;

// Numbers are written in two passes. The shortest scientific form is produced first only to learn
// the decimal exponent, which then picks the layout: 1234.5 gives "1.2345e+03", exponent 3, so the
// fixed pass prints "1234.5"; 1e21 reaches the upper bound and stays "1e+21"; 0.00001 has exponent
// -5 and becomes "1e-05". NaN and the infinities must leave before that, because their text has no
// exponent for std::stoi to read.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  const int exponent = std::stoi(s.substr(e + 1));
  if (exponent < -4 || exponent >= 21) {
    std::string mantissa = s.substr(0, e);
    const char sign = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    return fmt::format("{}e{}{:02d}", mantissa, sign, magnitude);
  }
  // The exponent is now between -4 and 20, so the longest fixed text, a sign, a few leading zeros
  // and the digits, fits well inside buf. The buffer can be reused because s holds its own copy of
  // the first pass.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Appends one value and calls itself for the elements of lists and maps, one level deeper each
// time. The depth check bounds the recursion, so a value nested beyond js::kMaxDepth ends in "..."
// instead of exhausting the stack. Text goes in raw, without quotes, and a null list or map
// pointer prints like an empty one, "[]" or "map[]". A map holding a list, {a: [1, 2]}, comes out
// as "map[a:[1 2]]".
void AppendValue(std::string& out, const HostValue& v, int depth) {
  if (depth > js::kMaxDepth) {
    out += "...";
    return;
  }
  struct Visitor {
    std::string& out;
    int depth;
    void operator()(std::monostate) { out += "<nil>"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { out += std::to_string(i); }
    void operator()(double d) { out += FormatFloat(d); }
    void operator()(const std::string& s) { out += s; }
    void operator()(const timefmt::Time& t) { out += timefmt::FormatRFC3339Nano(t); }
    void operator()(const js::ListPtr& l) {
      out += '[';
      if (l) {
        for (size_t i = 0; i < l->size(); ++i) {
          if (i) out += ' ';
          AppendValue(out, (*l)[i], depth + 1);
        }
      }
      out += ']';
    }
    void operator()(const js::MapPtr& m) {
      out += "map[";
      if (m) {
        bool first = true;
        for (const auto& [k, v] : *m) {  // std::map: ascending key order
          if (!first) out += ' ';
          first = false;
          out += k;
          out += ':';
          AppendValue(out, v, depth + 1);
        }
      }
      out += ']';
    }
  };
  std::visit(Visitor{out, depth}, v.value);
}

// All arguments converted, or ErrPropagate.
Result<std::vector<HostValue>> AllArgs(const Args& args, size_t from) {
  // Starts at `from`, so the DB members can pass 1 to skip the SQL text and the log members 0 to
  // take everything. When `from` is at or past the argument count the result is an empty vector,
  // which is how a statement without parameters arrives. The first argument that cannot be
  // converted ends the loop with its error, and no partial list is returned.
  std::vector<HostValue> out;
  for (size_t i = from; i < args.size(); ++i) {
    auto v = args.Host(i);
    if (!v.ok()) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

// Writes "[Plugin:<id><suffix>] <values>".
js::Native LogMember(const std::string& id, std::string suffix) {
  // The id and suffix are captured by value because the native runs long after this function has
  // returned. Every argument is converted before anything is printed, so a failed conversion
  // throws into the script and leaves no half-written log line.
  return [id, suffix](const Args& args) -> Result<HostValue> {
    auto values = AllArgs(args, 0);
    if (!values.ok()) return values.error();
    log::Printf("[Plugin:{}{}] {}", id, suffix, SprintValues(*values));
    return HostValue();
  };
}

// Opens the plugin's database ahead of a call that would open it, with the
// run's clock paused: creating and migrating a new file costs disk syncs that
// a 100 ms hook cannot spare. The call's statements still run on the clock,
// so its limit stops them. A failed open is left to the call to report.
void OpenOffTheClock(const HostContext& host, StorageManager& storage, const std::string& id) {
  // Once the database is open this returns at once, and the clock is paused only for the opening
  // itself.
  if (!storage.NeedsOpen(id)) return;
  host.WithSlowIO([&] { (void)storage.GetPluginDB(id); });
}

}  // namespace

// The separator depends on both neighbours, so it is decided here and not in AppendValue: 1, 2,
// 'x', true gives "1 2xtrue", since only the pair 1 and 2 has no text on either side. Inside a
// list or map the rule differs, and elements there are separated by a space whatever their type.
// Each top-level value starts at depth 0 and so has the full nesting allowance.
std::string SprintValues(const std::vector<HostValue>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].AsString() && !values[i].AsString()) out += ' ';
    AppendValue(out, values[i], 0);
  }
  return out;
}

// ---------------------------------------------------------------------------

js::ObjectSpec DBMembers(const HostContext* host) {
  // The lambdas below keep the raw host and storage pointers, so the HostContext must outlive the
  // runtime that holds these members; the id is copied. The storage pointer is tested inside each
  // call and not here, which is why the members exist even without a manager and throw only when
  // used.
  StorageManager* storage = host->storage_mgr;
  Sandbox* sandbox = host->sandbox;
  const std::string id = host->manifest->id;
  // A statement of a run whose time is up stops with "interrupted".
  auto stop = [sandbox]() -> StopTest {
    // Each statement gets a fresh test, and the test looks up the active timer every time it is
    // asked. A timer saved when the members were built would belong to no particular run. With no
    // sandbox or no active timer it answers false, and the statement is not stopped from here.
    return [sandbox] {
      TimerState* timer = sandbox ? sandbox->active_timer() : nullptr;
      return timer && timer->Fired();
    };
  };
  js::ObjectSpec db;
  db.Function("Exec", [storage, host, id, stop](const Args& args) -> Result<HostValue> {
    if (!storage) return errors::New("Plugin storage manager is unavailable");
    auto sql = args.String(0);
    if (!sql.ok()) return sql.error();
    auto params = AllArgs(args, 1);
    if (!params.ok()) return params.error();
    // Validation comes first so that text failing it does not create or migrate a database file on
    // the paused clock. The result is used only for that choice; the statement goes on to
    // storage->Exec either way, and what the script sees thrown is the error from there.
    if (ValidatePluginSQL(*sql).ok()) OpenOffTheClock(*host, *storage, id);
    auto affected = storage->Exec(id, *sql, *params, stop());
    if (!affected.ok()) return errors::Wrap("CMS.DB.Exec failed: %w", affected.error());
    auto out = js::NewMap();
    (*out)["rows_affected"] = *affected;
    return HostValue(out);
  });
  db.Function("Query", [storage, host, id, stop](const Args& args) -> Result<HostValue> {
    if (!storage) return errors::New("Plugin storage manager is unavailable");
    auto sql = args.String(0);
    if (!sql.ok()) return sql.error();
    auto params = AllArgs(args, 1);
    if (!params.ok()) return params.error();
    if (ValidatePluginSQL(*sql).ok()) OpenOffTheClock(*host, *storage, id);
    auto rows = storage->Query(id, *sql, *params, stop());
    if (!rows.ok()) return errors::Wrap("CMS.DB.Query failed: %w", rows.error());
    // A query that matches nothing answers an empty list, not null, so a script can loop over the
    // result without testing it. The row maps are moved, not copied, because `rows` is not used
    // again.
    auto list = js::NewList();
    for (js::MapPtr& row : *rows) list->push_back(std::move(row));
    return HostValue(list);
  });
  db.Function("BatchExec", [storage, host, id, stop](const Args& args) -> Result<HostValue> {
    if (!storage) return errors::New("Plugin storage manager is unavailable");
    auto sql = args.String(0);
    if (!sql.ok()) return sql.error();
    auto given = args.Host(1);
    if (!given.ok()) return given.error();
    std::vector<std::vector<HostValue>> rows;
    // Only elements that are lists become parameter rows; others are passed over, and a second
    // argument that is not a list leaves `rows` empty. For example [[1, 'a'], 5, [2, 'b']] yields
    // two rows, and the 5 is left out.
    if (const js::ListPtr* list = given->AsList(); list && *list) {
      for (const HostValue& element : **list) {
        if (const js::ListPtr* row = element.AsList(); row && *row) rows.push_back(**row);
      }
    }
    // With no rows the database is not opened ahead, since there is no statement to run for any of
    // them. BatchExec is still called and decides what an empty batch answers.
    if (!rows.empty() && ValidatePluginSQL(*sql).ok()) OpenOffTheClock(*host, *storage, id);
    auto affected = storage->BatchExec(id, *sql, rows, stop());
    if (!affected.ok()) return errors::Wrap("CMS.DB.BatchExec failed: %w", affected.error());
    auto out = js::NewMap();
    (*out)["rows_affected"] = *affected;
    return HostValue(out);
  });
  return db;
}

namespace {

// CMS.Storage: the plugin's key-value store and post audits (storage.h).
// Without a storage manager Get and GetPostAudit answer null, Set and
// SavePostAudit do nothing.
js::ObjectSpec StorageMembers(const HostContext* host) {
  const std::string id = host->manifest->id;
  StorageManager* storage = host->storage_mgr;
  js::ObjectSpec members;
  // An error from GetKV becomes null and is not thrown, so a script reads null both for a failed
  // lookup and for a stored JSON null. The key is converted before the database is opened, so a
  // bad argument costs no disk work.
  members.Function("Get", [id, storage, host](const Args& args) -> Result<HostValue> {
    if (!storage) return HostValue();
    auto key = args.String(0);
    if (!key.ok()) return key.error();
    OpenOffTheClock(*host, *storage, id);
    auto value = storage->GetKV(id, *key);
    if (!value.ok()) return HostValue();
    return FromJSON(*value);
  });
  // A write that fails is thrown, unlike a failed Get, because the script would otherwise believe
  // its value was kept. The value is stored as JSON and Get turns it back with FromJSON, so what
  // returns is the JSON form of what was given. Both arguments are converted before the database
  // is touched.
  members.Function("Set", [id, storage, host](const Args& args) -> Result<HostValue> {
    if (!storage) return HostValue();
    auto key = args.String(0);
    if (!key.ok()) return key.error();
    auto value = args.Host(1);
    if (!value.ok()) return value.error();
    OpenOffTheClock(*host, *storage, id);
    if (Error err = storage->SetKV(id, *key, ToJSON(*value))) {
      return errors::Wrap("Failed to save storage to plugin db: %w", err);
    }
    return HostValue();
  });
  // The arguments are, in order, the post id, an integer score and the audit value, which may have
  // any shape that ToJSON can express. All three are converted before the database is opened, so a
  // bad one throws without touching storage.
  members.Function("SavePostAudit", [id, storage, host](const Args& args) -> Result<HostValue> {
    if (!storage) return HostValue();
    auto post_id = args.Integer(0);
    if (!post_id.ok()) return post_id.error();
    auto score = args.Integer(1);
    if (!score.ok()) return score.error();
    auto audit = args.Host(2);
    if (!audit.ok()) return audit.error();
    OpenOffTheClock(*host, *storage, id);
    if (Error err =
            storage->SavePostAudit(id, static_cast<uint64_t>(*post_id), *score, ToJSON(*audit))) {
      return errors::Wrap("Failed to save post audit: %w", err);
    }
    return HostValue();
  });
  // Null has three causes here: no storage manager, a failed row lookup, and stored audit text
  // that no longer parses as JSON. Only a bad post id throws. The answer joins the row's own
  // columns with the parsed audit, whose numbers are all read as doubles, while post_id stays an
  // integer.
  members.Function("GetPostAudit", [id, storage](const Args& args) -> Result<HostValue> {
    if (!storage) return HostValue();
    auto post_id = args.Integer(0);
    if (!post_id.ok()) return post_id.error();
    auto row = storage->GetPostAudit(id, static_cast<uint64_t>(*post_id));
    if (!row.ok()) return HostValue();
    auto audit = json::Parse(row->audit_json, json::Numbers::kFloat64);
    if (!audit.ok()) return HostValue();
    auto out = js::NewMap();
    (*out)["post_id"] = static_cast<int64_t>(row->post_id);
    (*out)["score"] = row->score;
    (*out)["audit"] = FromJSON(*audit);
    (*out)["updated_at"] = row->updated_at;
    return HostValue(out);
  });
  return members;
}

// The registration functions fill the sandbox's tables; each one's second
// argument must be a function.
js::Native RegisterHookFunction(const HostContext* host) {
  Sandbox* sandbox = host->sandbox;
  return [sandbox](const Args& args) -> Result<HostValue> {
    auto name = args.String(0);
    if (!name.ok()) return name.error();
    if (!args.IsFunction(1)) return errors::New("RegisterHook second argument must be a function");
    // The priority is 100 when the third argument is missing, undefined or null. Any other value
    // has to convert to an integer or the registration throws, and the hook is then not
    // registered, because RegisterHook is reached only after all the checks.
    int64_t priority = 100;
    if (args.size() > 2 && !args.IsUndefinedOrNull(2)) {
      auto p = args.Integer(2);
      if (!p.ok()) return p.error();
      priority = *p;
    }
    sandbox->RegisterHook(*name, args.Function(1), priority);
    return HostValue();
  };
}

// Takes no priority, unlike RegisterHook. The event name is of the same kind that
// EventWorker::Dispatch groups by and hands to Sandbox::CallBatchHook, one call per name.
js::Native RegisterBatchHookFunction(const HostContext* host) {
  Sandbox* sandbox = host->sandbox;
  return [sandbox](const Args& args) -> Result<HostValue> {
    auto event = args.String(0);
    if (!event.ok()) return event.error();
    if (!args.IsFunction(1)) {
      return errors::New("RegisterBatchHook second argument must be a function");
    }
    sandbox->RegisterBatchHook(*event, args.Function(1));
    return HostValue();
  };
}

// The type is converted before the function check, so when both arguments are wrong the script
// sees the error about the type.
js::Native RegisterBlockRendererFunction(const HostContext* host) {
  Sandbox* sandbox = host->sandbox;
  return [sandbox](const Args& args) -> Result<HostValue> {
    auto type = args.String(0);
    if (!type.ok()) return type.error();
    if (!args.IsFunction(1)) {
      return errors::New("RegisterBlockRenderer second argument must be a function");
    }
    sandbox->RegisterBlockRenderer(*type, args.Function(1));
    return HostValue();
  };
}

js::Native RegisterAdminActionFunction(const HostContext* host) {
  Sandbox* sandbox = host->sandbox;
  return [sandbox](const Args& args) -> Result<HostValue> {
    auto name = args.String(0);
    if (!name.ok()) return name.error();
    if (!args.IsFunction(1)) {
      return errors::New("RegisterAdminAction second argument must be a function");
    }
    sandbox->RegisterAdminAction(*name, args.Function(1));
    return HostValue();
  };
}

js::Native LogFunction(const HostContext* host) { return LogMember(host->manifest->id, ""); }

// What a plugin whose manifest lacks a member's permission gets.
enum class Refusal {
  kNone,               // the member needs no permission
  kAbsent,             // the member is not defined
  kThrows,             // "Permission denied: '<word>' permission required"
  kThrowsInPluginJson  // the same, followed by " in plugin.json"
};

// One member of CMS: a function, or an object of functions.
struct CMSMember {
  std::string_view name;
  std::string_view permission;  // empty with Refusal::kNone
  Refusal refusal;
  // MountCMSMembers picks the alternative by position, 0 for a single function and 1 for an object
  // of functions, so the order of the two types must not change without changing it there.
  std::variant<js::Native (*)(const HostContext*), js::ObjectSpec (*)(const HostContext*)> build;
  // A function of the object that answers false when refused rather than
  // throwing (a question such as "is this available?").
  std::string_view answers_false = {};
};

// Every member of CMS, in the order a script enumerates them.
const CMSMember kCMSMembers[] = {
    {"RegisterHook", {}, Refusal::kNone, RegisterHookFunction},
    {"RegisterBatchHook", kPermEvents, Refusal::kThrowsInPluginJson, RegisterBatchHookFunction},
    {"RegisterBlockRenderer", {}, Refusal::kNone, RegisterBlockRendererFunction},
    {"Storage", kPermStorage, Refusal::kThrows, StorageMembers},
    {"Http", kPermHTTP, Refusal::kThrows, HttpMembers},
    {"GoogleIndexing", kPermHTTP, Refusal::kThrows, GoogleIndexingMembers},
    {"IndexNow", kPermHTTP, Refusal::kThrows, IndexNowMembers},
    {"Log", {}, Refusal::kNone, LogFunction},
    {"RegisterAdminAction", {}, Refusal::kNone, RegisterAdminActionFunction},
    {"AI", kPermAI, Refusal::kThrowsInPluginJson, AIMembers, "IsEnabled"},
    {"Media", kPermMedia, Refusal::kThrowsInPluginJson, MediaMembers},
    {"DB", kPermDB, Refusal::kAbsent, DBMembers},
};

js::Native Refused(const Error& denied) {
  return [denied](const Args&) -> Result<HostValue> { return denied; };
}

// Lets a plugin ask a yes-or-no question without a try block: a refusal reads as "no" instead of
// as an exception.
js::Native AnswersFalse() {
  return [](const Args&) -> Result<HostValue> { return HostValue(false); };
}

Error Denied(const CMSMember& member) {
  return errors::Errorf("Permission denied: '{}' permission required{}", member.permission,
                        member.refusal == Refusal::kThrowsInPluginJson ? " in plugin.json" : "");
}

}  // namespace

// Walks the table once and settles each member for good: real, replaced by a refusal, or left out.
// Adding a member needs only a new row in the table, and its builder does not have to check the
// permission itself.
void MountCMSMembers(const HostContext& host, js::ObjectSpec& cms) {
  for (const CMSMember& member : kCMSMembers) {
    // Refusal::kNone is tested first, so the empty permission word of such a member is never
    // looked up in the manifest.
    const bool granted =
        member.refusal == Refusal::kNone || host.manifest->HasPermission(member.permission);
    if (!granted && member.refusal == Refusal::kAbsent) continue;
    const Error denied = granted ? Error() : Denied(member);
    if (const auto* function = std::get_if<0>(&member.build)) {
      cms.Function(std::string(member.name), granted ? (*function)(&host) : Refused(denied));
      continue;
    }
    // A refused object keeps its members' names, so a script sees the same
    // shape whatever it is granted.
    js::ObjectSpec object = std::get<1>(member.build)(&host);
    // The builder has already run, even for a refused object, because its member names are needed;
    // a builder must therefore do nothing but describe its members. Refusing then swaps the
    // functions in place. With CMS.AI refused, IsEnabled matches answers_false and gets the false
    // answer while its other functions throw. Entries that hold no function are left as they are.
    for (js::Member& inner : object.members) {
      if (granted || !inner.function) continue;
      inner.function = inner.name == member.answers_false ? AnswersFalse() : Refused(denied);
    }
    cms.Object(std::string(member.name), std::move(object));
  }
}

// ---------------------------------------------------------------------------

void Sandbox::InjectHostAPI() {
  // CMS is defined first because console.log and console.info are declared by the path CMS.Log. A
  // failed definition is only logged, so a problem with CMS does not keep console from being
  // tried.
  const std::string id = manifest_.id;
  js::ObjectSpec cms;
  MountCMSMembers(host_ctx_, cms);
  if (Error err = vm_->DefineGlobal("CMS", cms)) log::Printf("[Plugin:{}] {}", id, err);

  // warn and error need natives of their own since their prefix differs: the suffix ":Warn" makes
  // the line begin "[Plugin:<id>:Warn]".
  js::ObjectSpec console;
  console.SameAs("log", {"CMS", "Log"})
      .SameAs("info", {"CMS", "Log"})
      .Function("warn", LogMember(id, ":Warn"))
      .Function("error", LogMember(id, ":Error"));
  if (Error err = vm_->DefineGlobal("console", console)) log::Printf("[Plugin:{}] {}", id, err);
}

}  // namespace nabix::plugin
