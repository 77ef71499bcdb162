// The ECMAScript engine behind the plugin runtime (SpiderMonkey 102; this
// package is the only place that includes its headers). Namespace nabix::js.
//
// A `Runtime` owns one thread, made with an explicit stack and named
// RuntimeOptions::thread_name, and the engine context made on it: a context
// belongs to the thread that made it, so every use of a runtime's scripts
// happens on that thread. Other threads hand work over with Run (post a
// closure, wait for it); everything below that is marked "runtime thread"
// may only be called from inside such a closure.
//
// What a script sees: the standard classes (without WebAssembly) and the
// globals its host defines (DefineGlobal). There are no timers, modules,
// files or network. The native stack quota turns deep recursion into a
// catchable "too much recursion".
//
// Memory: the GC heap is capped at `gc_max_bytes`. A major collection that
// leaves it above about 91% of that (where the engine would collect again at
// every further 4 KiB) gives the run the catchable error "out of memory: the
// script heap is full (<cap>)" at its next loop head or call, which may lie
// outside the try around the allocation; an allocation the engine refuses at
// the cap itself throws the engine's own "out of memory".
// Memory outside the GC heap (array elements, buffer contents, string
// characters, and what host code allocates on the runtime thread) is
// measured only when the process runs on jemalloc (the server does; the
// sanitizer builds do not): the thread then allocates from an arena of its
// own, sampled every 20 ms during runs, and a runtime holding more than
// `malloc_max_bytes` beyond what it held at its start gives the run the
// catchable error "out of memory: the script holds more than <cap> outside
// its heap". That is a bound after the fact, not a refusal: one allocation
// may pass it (the engine allows a buffer of up to 2 GiB), its untouched
// pages cost no memory, and what the script keeps referenced stays until it
// lets go, every later run then failing the same way. A run that got an
// out-of-memory error ends with a full collection, so its garbage goes back
// at once.
//
// Time limits: a run is opened with BeginRun, which gives it a generation.
// Interrupt(generation, reason) may be called from any thread; it stops the
// script of that run at its next loop head, call or regex step with a
// failure the script cannot catch (neither catch nor finally runs), and does
// nothing once the run has ended or when it names an earlier run. EndRun
// closes the run and forgets any pending interrupt.
// The plugin sandbox interrupts each run at two caps (internal/plugin/
// sandbox.h): its limit of script time, paused while a host function waits
// on the network, and twice that in elapsed time, waits included, at which
// the wait is cancelled too. Limit / elapsed cap: init 100 / 200 ms; hooks
// 100 / 200 ms, hook chains 250 / 500 ms, "POST_PUBLISHED" and "_ASYNC"
// hooks 45 / 90 s; batch hooks 10 / 20 s; block renderers 100 / 200 ms;
// admin actions 70 / 140 s; cron functions 10 / 20 s. The server's stop
// ends every run at once.
//
// Host values (HostValue) are what the rest of the server passes in and gets
// back. Maps have reference semantics (shared_ptr), as the script's live
// views of them need: a map handed to Call through a ViewScope becomes a
// live view, whose property writes and deletes change the map itself. Views
// end with their scope: a view the script kept answers every later access
// with the TypeError "host object is no longer available". Converting a
// script value to a host value stops with an error at depth 100 or at a
// cycle; a write that would make a map contain itself is refused too.
//
// Host functions run on the runtime thread with the caller's arguments; an
// error they return is thrown to the script as a plain string (catchable);
// a C++ exception they let escape is recorded as the run's panic and ends
// the script uncatchably. Host functions must not call Run of their own
// runtime (it would wait for itself).
//
// Thread-safety: Run, Interrupt and OnThread may be called from any thread;
// every other member only on the runtime thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::js {

// Initialises the engine once per process; later calls do nothing. Start
// calls it too, so only main needs to call it explicitly (before building
// anything that starts runtimes). The engine's own background work (garbage
// collection, compilation) runs on threads "js-helper-<n>", up to one per
// core, made when it has such work and ended after a while idle; on
// jemalloc one more, "js-memory-<n>", samples the runtimes' memory while
// any exist (see the file comment).
void InitEngine();
// Shuts the engine down, after every runtime has been destroyed, and joins
// its helper threads; later calls do nothing. Runs at exit when nobody
// called it.
void ShutdownEngine();

struct HostValue;
using List = std::vector<HostValue>;
using Map = std::map<std::string, HostValue, std::less<>>;
using ListPtr = std::shared_ptr<List>;
using MapPtr = std::shared_ptr<Map>;

// A loosely typed value: null, boolean, 64-bit integer, double, text, list,
// string-keyed map or time (a script Date).
struct HostValue {
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, ListPtr, MapPtr,
                               timefmt::Time>;
  Variant value;

  HostValue() = default;
  HostValue(std::nullptr_t) {}
  HostValue(bool b) : value(b) {}
  HostValue(int v) : value(int64_t{v}) {}
  HostValue(int64_t v) : value(v) {}
  HostValue(double v) : value(v) {}
  HostValue(std::string s) : value(std::move(s)) {}
  HostValue(const char* s) : value(std::string(s)) {}
  HostValue(ListPtr l) : value(std::move(l)) {}
  HostValue(MapPtr m) : value(std::move(m)) {}
  HostValue(timefmt::Time t) : value(t) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(value); }
  const MapPtr* AsMap() const { return std::get_if<MapPtr>(&value); }
  const ListPtr* AsList() const { return std::get_if<ListPtr>(&value); }
  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&value); }
  const double* AsDouble() const { return std::get_if<double>(&value); }
  const bool* AsBool() const { return std::get_if<bool>(&value); }
};

inline MapPtr NewMap() { return std::make_shared<Map>(); }
inline ListPtr NewList() { return std::make_shared<List>(); }

// The deepest nesting conversions accept.
inline constexpr int kMaxDepth = 100;

// A script function kept by the host (a registered handler). Valid until the
// runtime is destroyed or Release is called; only the runtime thread uses it.
struct FunctionRef {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

// How a run ended.
enum class Failure {
  kNone,
  kException,    // an uncaught script exception (or a failed conversion)
  kInterrupted,  // stopped by Interrupt
  kPanic,        // a C++ exception escaped a host function
};

struct Outcome {
  Failure failure = Failure::kNone;
  // kException: the exception's text, then " at <file>:<line>:<column>":
  // where an Error was made, or where another value was thrown when the
  // engine knows (always for host functions, for a script's throw
  // statements only in a runtime's first fifty or so).
  // kInterrupted: the interrupt's reason, then the position. kPanic: the
  // exception's what().
  std::string text;
  // The function's result, in the form Call was asked for.
  HostValue value;
  bool ok() const { return failure == Failure::kNone; }
};

// How Call gives back the function's result.
enum class ResultForm {
  kIgnore,  // not converted
  kHost,    // script->host conversion (arrays lists, plain objects and views
            // maps, Dates RFC 3339 text, functions, symbols and Promises null)
  kText,    // the script's own string conversion ("undefined", "null", ...)
};

// The arguments of a host function call, valid during that call only. The
// conversions may run script (toString, getters); a failed one returns
// ErrPropagate, which the host function returns as it is.
class Args {
 public:
  virtual ~Args() = default;
  virtual size_t size() const = 0;
  // Missing arguments are undefined.
  virtual bool IsUndefinedOrNull(size_t i) const = 0;
  virtual bool IsFunction(size_t i) const = 0;
  // The script's string conversion ("undefined" for a missing argument).
  virtual Result<std::string> String(size_t i) const = 0;
  // The script's integer conversion: fractions cut off, not a number 0.
  virtual Result<int64_t> Integer(size_t i) const = 0;
  // The script's truth value (false for a missing argument); runs no script.
  virtual bool Boolean(size_t i) const = 0;
  // Script->host conversion (null for undefined).
  virtual Result<HostValue> Host(size_t i) const = 0;
  // Keeps the argument, which must be a function (IsFunction).
  virtual FunctionRef Function(size_t i) const = 0;
};

// Returned by a host function to pass on a failure already raised in the
// engine (a pending exception or an interrupt); compared by identity.
extern const Error ErrPropagate;

// A host function: its result goes to the script through host->script
// conversion (maps as plain objects, lists as arrays, times as Dates); an
// error other than ErrPropagate is thrown as its message, a plain string.
using Native = std::function<Result<HostValue>(const Args& args)>;

// A global object the host defines, members in the order given (the order a
// script enumerates them).
struct ObjectSpec;
struct Member {
  std::string name;
  Native function;                     // a function member, or
  std::shared_ptr<ObjectSpec> object;  // a nested object, or
  std::vector<std::string> same_as;    // the value found at this global path
};
struct ObjectSpec {
  std::vector<Member> members;
  ObjectSpec& Function(std::string name, Native fn);
  ObjectSpec& Object(std::string name, ObjectSpec spec);
  ObjectSpec& SameAs(std::string name, std::vector<std::string> path);
};

// What a global name holds, read without running accessors.
enum class GlobalKind { kMissing, kNotFunction, kFunction };

struct RuntimeOptions {
  std::string thread_name = "js";  // cut to 15 bytes
  size_t thread_stack_bytes = 16u << 20;
  size_t native_stack_quota = 8u << 20;  // inside the thread's stack
  uint32_t gc_max_bytes = 64u << 20;
  // Memory outside the GC heap, where it is measured (see the file
  // comment); 0 measures none.
  size_t malloc_max_bytes = 128u << 20;
};

class ViewScope;

class Runtime {
 public:
  // Starts the thread and makes the context, its global and the standard
  // classes there. Fails when the engine cannot make them.
  static Result<std::unique_ptr<Runtime>> Start(RuntimeOptions options = {});
  // Posts the end to the thread and joins it; every kept function and view
  // is released there first. Must not run on the runtime thread (aborts).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on the runtime thread and waits for it. Closures from several
  // threads run one at a time, in arrival order. Called on the runtime
  // thread itself, `fn` runs at once. An exception `fn` throws is rethrown
  // here.
  void Run(const std::function<void()>& fn);
  bool OnThread() const;

  // Any thread: stops the run `generation` (see the file comment).
  void Interrupt(uint64_t generation, std::string reason);

  // --- runtime thread only ---

  // Opens a run and gives its generation; EndRun closes it and clears any
  // pending interrupt. Runs do not nest.
  uint64_t BeginRun();
  void EndRun();

  // Defines a global object.
  Error DefineGlobal(const std::string& name, const ObjectSpec& spec);

  // Runs a classic script (not a module) under `filename`, the name in error
  // positions.
  Outcome Evaluate(std::string_view source, const std::string& filename);

  // Calls `fn` with this undefined and `args`, which must come from `scope`.
  struct Arg {
    size_t index = 0;
  };
  Outcome Call(FunctionRef fn, ViewScope& scope, std::span<const Arg> args,
               ResultForm form = ResultForm::kIgnore);

  // Runs the pending promise jobs (async continuations). A failure of one
  // ends the current run as Evaluate's would.
  Outcome RunJobs();

  // The global `name` as a data property (accessors are not run).
  GlobalKind LookupGlobal(const std::string& name, FunctionRef* fn);

  // Forgets a kept function.
  void Release(FunctionRef fn);

  // Bytes in the GC heap.
  size_t HeapBytes() const;

  struct Impl;

 private:
  Runtime();
  std::unique_ptr<Impl> impl_;
  friend class ViewScope;
};

// The script values of one entry-point call. Maps converted here are live
// views that end when the scope is destroyed. Runtime thread only; a scope
// must not outlive its runtime.
class ViewScope {
 public:
  explicit ViewScope(Runtime& runtime);
  ~ViewScope();
  ViewScope(const ViewScope&) = delete;
  ViewScope& operator=(const ViewScope&) = delete;

  // Host->script conversion: maps become live views, lists arrays of
  // converted elements, null null. Fails past kMaxDepth.
  Result<Runtime::Arg> Convert(const HostValue& value);

  struct Impl;

 private:
  Runtime& runtime_;
  std::unique_ptr<Impl> impl_;
  friend class Runtime;
};

}  // namespace nabix::js
