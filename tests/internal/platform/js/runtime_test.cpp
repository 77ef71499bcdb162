#include "internal/platform/js/js.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// jemalloc's control call, present when the test runs on it.
extern "C" int mallctl(const char* name, void* old_value, size_t* old_len, void* new_value,
                       size_t new_len) __attribute__((weak));

namespace nabix::js {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> NewRuntime(RuntimeOptions options = {}) {
  auto rt = Runtime::Start(std::move(options));
  EXPECT_TRUE(rt.ok()) << rt.error().message();
  return std::move(*rt);
}

// Evaluates `source` as one run on the runtime's thread.
Outcome Eval(Runtime& rt, const std::string& source) {
  Outcome out;
  rt.Run([&] {
    rt.BeginRun();
    out = rt.Evaluate(source, "backend.js");
    rt.EndRun();
  });
  return out;
}

// Calls the global function `name` with `args` converted in one scope.
Outcome CallGlobal(Runtime& rt, const std::string& name, const std::vector<HostValue>& args,
                   ResultForm form = ResultForm::kHost) {
  Outcome out;
  rt.Run([&] {
    FunctionRef fn;
    EXPECT_EQ(rt.LookupGlobal(name, &fn), GlobalKind::kFunction) << name;
    ViewScope scope(rt);
    std::vector<Runtime::Arg> converted;
    for (const HostValue& v : args) converted.push_back(*scope.Convert(v));
    rt.BeginRun();
    out = rt.Call(fn, scope, converted, form);
    rt.EndRun();
    rt.Release(fn);
  });
  return out;
}

TEST(JsRuntime, ScriptsRunOnTheRuntimesOwnThread) {
  auto rt = NewRuntime();
  std::thread::id seen;
  rt->Run([&] { seen = std::this_thread::get_id(); });
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_TRUE(rt->OnThread() == false);
  EXPECT_TRUE(Eval(*rt, "var x = 1 + 1;").ok());
}

// Run's bookkeeping lives on the caller's stack, which the next call reuses
// at once: the runtime thread must be done with it before Run returns (the
// thread sanitizer build reports a signal that lands after the return).
TEST(JsRuntime, RunReturnsOnlyOnceTheThreadIsDoneWithTheCall) {
  auto rt = NewRuntime();
  constexpr int kCallers = 4;
  constexpr int kCalls = 2000;
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) rt->Run([&] { ran.fetch_add(1); });
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ran.load(), kCallers * kCalls);
}

TEST(JsRuntime, AnInterruptStopsALoopUncatchablyAndTheNextRunWorks) {
  auto rt = NewRuntime();
  ASSERT_TRUE(Eval(*rt, "var reached = 'no';").ok());
  Outcome out;
  std::atomic<uint64_t> gen{0};
  std::thread runner([&] {
    rt->Run([&] {
      gen = rt->BeginRun();
      out = rt->Evaluate(
          "try { for (;;) {} } catch (e) { reached = 'catch'; } finally { reached += 'finally'; }",
          "backend.js");
      rt->EndRun();
    });
  });
  while (gen.load() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  rt->Interrupt(gen.load() + 1, "wrong run");  // aimed at another run: ignored
  rt->Interrupt(gen.load(), "Plugin execution timeout: test");
  runner.join();
  EXPECT_EQ(out.failure, Failure::kInterrupted);
  EXPECT_EQ(out.text.rfind("Plugin execution timeout: test at backend.js:1:", 0), 0u) << out.text;
  Outcome after = CallGlobal(*rt, "String", {HostValue("ok")});
  ASSERT_TRUE(after.ok()) << after.text;
  rt->Run([&] {
    rt->BeginRun();
    (void)rt->Evaluate("globalThis.result = reached;", "check.js");
    rt->EndRun();
  });
  ASSERT_TRUE(Eval(*rt, "function get() { return reached; }").ok());
  EXPECT_EQ(*CallGlobal(*rt, "get", {}).value.AsString(), "no");
}

TEST(JsRuntime, AnInterruptForAnEndedRunDoesNotReachTheNext) {
  auto rt = NewRuntime();
  uint64_t first = 0;
  rt->Run([&] {
    first = rt->BeginRun();
    rt->EndRun();
  });
  rt->Interrupt(first, "late");
  EXPECT_TRUE(Eval(*rt, "for (var i = 0; i < 100000; i++) {}").ok());
}

TEST(JsRuntime, UncaughtExceptionsCarryTheirPosition) {
  auto rt = NewRuntime();
  Outcome out = Eval(*rt, "var a = 1;\n\nthrow new Error('boom');");
  EXPECT_EQ(out.failure, Failure::kException);
  EXPECT_EQ(out.text, "Error: boom at backend.js:3:7");
  out = Eval(*rt, "throw 'plain';");
  EXPECT_EQ(out.text.rfind("plain at backend.js:1:", 0), 0u) << out.text;
  out = Eval(*rt, "function f() { return f(); } f();");
  EXPECT_EQ(out.text.rfind("InternalError: too much recursion", 0), 0u) << out.text;
  out = Eval(*rt,
             "var caught; try { (function r() { r(); })(); } catch (e) { caught = String(e); }"
             "if (!caught) throw 'not caught';");
  EXPECT_TRUE(out.ok()) << out.text;
}

// The engine takes a stack with a script's throw only for a realm's first
// fifty or so; the position must not depend on it. It is the script's own,
// also for an error a builtin raises.
TEST(JsRuntime, ExceptionsKeepTheirPositionHoweverManyWereThrown) {
  auto rt = NewRuntime();
  rt->Run([&] {
    ObjectSpec spec;
    spec.Function("Fail", [](const Args&) -> Result<HostValue> { return errors::New("no way"); });
    ASSERT_FALSE(rt->DefineGlobal("H", spec));
  });
  ASSERT_TRUE(
      Eval(*rt,
           "function thrown() {\n  throw new Error('eobj'); }\n"
           "function engine() { var o = null; return o.x; }\n"
           "function host() { H.Fail(); }\n"
           "function made() { return new RangeError('kept'); }\n"
           "function rethrown() { var e = made(); try { throw e; } catch (x) { throw x; } }\n"
           "function builtin() { return [].reduce(function (a, b) { return a; }); }")
          .ok());
  struct Case {
    const char* function;
    const char* text;
  } cases[] = {
      {"thrown", "Error: eobj at backend.js:2:9"},
      {"engine", "TypeError: o is null at backend.js:3:35"},
      {"host", "no way at backend.js:4:21"},
      {"rethrown", "RangeError: kept at backend.js:5:26"},
      {"builtin", "TypeError: reduce of empty array with no initial value at backend.js:7:32"},
  };
  for (int round = 0; round < 60; ++round) {
    for (const Case& c : cases) {
      Outcome out = CallGlobal(*rt, c.function, {});
      ASSERT_EQ(out.failure, Failure::kException);
      ASSERT_EQ(out.text, c.text) << c.function << " in round " << round;
    }
  }
}

// The engine alone would collect again at every further 4 KiB near its cap,
// for seconds per MiB, before its own error.
TEST(JsRuntime, AFullHeapGivesACatchableOutOfMemoryAndTheNextRunWorks) {
  auto rt = NewRuntime({.gc_max_bytes = 16u << 20});
  ASSERT_TRUE(Eval(*rt,
                   "function fill() { try { const a = []; for (let i = 0; i < 2000000; i++) "
                   "a.push({i: i}); return 'filled'; } catch (e) { return String(e); } }"
                   "function small() { const a = []; for (let i = 0; i < 1000; i++) a.push({i: i});"
                   "  return a.length; }")
                  .ok());
  for (int round = 0; round < 2; ++round) {
    Outcome out = CallGlobal(*rt, "fill", {});
    ASSERT_TRUE(out.ok()) << out.text;
    EXPECT_EQ(*out.value.AsString(), "out of memory: the script heap is full (16 MiB)");
    size_t heap = 0;
    rt->Run([&] { heap = rt->HeapBytes(); });
    EXPECT_LT(heap, 4u << 20);  // the failed run's garbage is gone
    out = CallGlobal(*rt, "small", {});
    ASSERT_TRUE(out.ok()) << out.text;
    EXPECT_EQ(*out.value.AsInt(), 1000);
  }
  Outcome out = Eval(*rt, "const kept = []; for (;;) kept.push({});");
  EXPECT_EQ(out.failure, Failure::kException);
  EXPECT_EQ(out.text.rfind("out of memory: the script heap is full (16 MiB) at backend.js:1:", 0),
            0u)
      << out.text;
}

// Each case grows past the cap, then waits for the error under a generous
// bound of its own.
TEST(JsRuntime, MemoryOutsideTheHeapPastItsCapGivesACatchableOutOfMemory) {
  if (!mallctl) GTEST_SKIP() << "not on jemalloc: memory outside the heap is not measured";
  auto rt = NewRuntime({.malloc_max_bytes = 32u << 20});
  std::chrono::steady_clock::time_point deadline;
  rt->Run([&] {
    ObjectSpec spec;
    spec.Function("Late", [&](const Args&) -> Result<HostValue> {
      return HostValue(std::chrono::steady_clock::now() > deadline);
    });
    ASSERT_FALSE(rt->DefineGlobal("H", spec));
  });
  ASSERT_TRUE(
      Eval(*rt, "function small() { return new Uint8Array(1 << 20).fill(1).length; }").ok());
  struct Case {
    const char* name;
    const char* grow;
  } cases[] = {
      {"one big typed array", "const big = new Uint8Array(64 << 20); big.fill(1);"},
      {"many buffers",
       "const keep = []; for (let i = 0; i < 16; i++) keep.push(new ArrayBuffer(4 << 20));"},
      {"array elements", "const a = []; for (let i = 0; i < 8000000; i++) a.push(i + 0.5);"},
      {"string characters", "const s = 'ab'.repeat(1 << 25) + 'x'; s.indexOf('q');"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Eval(*rt, std::string("function grow() { try { ") + c.grow +
                              " while (!H.Late()) {} return 'not stopped'; }"
                              " catch (e) { return String(e); } }")
                    .ok());
    deadline = std::chrono::steady_clock::now() + 30s;
    Outcome out = CallGlobal(*rt, "grow", {});
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.text;
    EXPECT_EQ(*out.value.AsString(),
              "out of memory: the script holds more than 32 MiB outside its heap")
        << c.name;
    out = CallGlobal(*rt, "small", {});  // what the failed run held went back
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.text;
  }
}

// Out of memory and the interrupt share the engine's interrupt callback: after
// a caught out-of-memory error the interrupt still ends the run uncatchably.
TEST(JsRuntime, AnInterruptAfterAnOutOfMemoryErrorIsStillUncatchable) {
  auto rt = NewRuntime({.gc_max_bytes = 16u << 20});
  std::atomic<bool> caught{false};
  rt->Run([&] {
    ObjectSpec spec;
    spec.Function("Caught", [&](const Args&) -> Result<HostValue> {
      caught = true;
      return HostValue();
    });
    ASSERT_FALSE(rt->DefineGlobal("H", spec));
  });
  Outcome out;
  std::atomic<uint64_t> gen{0};
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    rt->Run([&] {
      gen = rt->BeginRun();
      out = rt->Evaluate(
          "var reached = 'no';"
          "try { const a = []; for (;;) a.push({}); } catch (e) { H.Caught(); }"
          "try { for (;;) {} } catch (e) { reached = 'catch'; } finally { reached += 'finally'; }",
          "backend.js");
      rt->EndRun();
    });
    ended = true;
  });
  while (!caught.load() && !ended.load()) std::this_thread::sleep_for(1ms);
  rt->Interrupt(gen.load(), "Plugin execution timeout: test");
  runner.join();
  ASSERT_TRUE(caught.load()) << out.text;
  EXPECT_EQ(out.failure, Failure::kInterrupted);
  EXPECT_EQ(out.text.rfind("Plugin execution timeout: test at backend.js:1:", 0), 0u) << out.text;
  ASSERT_TRUE(Eval(*rt, "function get() { return reached; }").ok());
  EXPECT_EQ(*CallGlobal(*rt, "get", {}).value.AsString(), "no");
}

TEST(JsRuntime, OnlyTheStandardClassesAndTheHostsGlobals) {
  auto rt = NewRuntime();
  Outcome out = Eval(*rt,
                     "if (typeof WebAssembly !== 'undefined') throw 'wasm';"
                     "if (typeof setTimeout !== 'undefined' || typeof print !== 'undefined') "
                     "  throw 'shell';"
                     "if (typeof JSON.stringify !== 'function') throw 'json';");
  EXPECT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(Eval(*rt, "import x from 'y';").failure, Failure::kException);
}

TEST(JsRuntime, HostFunctionsThrowPlainStringsAndPanicsAreUncatchable) {
  auto rt = NewRuntime();
  rt->Run([&] {
    ObjectSpec spec;
    spec.Function("Fail", [](const Args&) -> Result<HostValue> { return errors::New("no way"); })
        .Function("Echo", [](const Args& a) -> Result<HostValue> { return a.Host(0); })
        .Function("Text",
                  [](const Args& a) -> Result<HostValue> {
                    auto s = a.String(0);
                    if (!s.ok()) return s.error();
                    return HostValue(*s);
                  })
        .Function("Panic",
                  [](const Args&) -> Result<HostValue> { throw std::runtime_error("broken"); });
    ASSERT_FALSE(rt->DefineGlobal("H", spec));
    ObjectSpec alias;
    alias.SameAs("echo", {"H", "Echo"});
    ASSERT_FALSE(rt->DefineGlobal("A", alias));
  });
  Outcome out = Eval(*rt,
                     "var t; try { H.Fail(); } catch (e) { t = typeof e + ':' + e; }"
                     "if (t !== 'string:no way') throw t;"
                     "if (A.echo !== H.Echo) throw 'alias';"
                     "if (Object.keys(H).join() !== 'Fail,Echo,Text,Panic') throw 'order';"
                     "if (H.Text() !== 'undefined' || H.Text('中文') !== '中文') throw 'text';"
                     "var o = H.Echo({a: [1, 2.5, 'x', null, true], d: new Date(0)});"
                     "if (JSON.stringify(o) !== '{\"a\":[1,2.5,\"x\",null,true],"
                     "\"d\":\"1970-01-01T00:00:00Z\"}') throw JSON.stringify(o);");
  EXPECT_TRUE(out.ok()) << out.text;
  out = Eval(*rt,
             "var r = 'no'; try { H.Panic(); } catch (e) { r = 'caught'; } finally { r = 'f'; }");
  EXPECT_EQ(out.failure, Failure::kPanic);
  EXPECT_EQ(out.text, "broken");
  EXPECT_TRUE(Eval(*rt, "if (r !== 'no') throw r;").ok());
}

TEST(JsRuntime, BooleanArgumentsTakeTheScriptsTruthValue) {
  auto rt = NewRuntime();
  rt->Run([&] {
    ObjectSpec spec;
    spec.Function("Truth",
                  [](const Args& a) -> Result<HostValue> { return HostValue(a.Boolean(0)); });
    ASSERT_FALSE(rt->DefineGlobal("H", spec));
  });
  Outcome out =
      Eval(*rt,
           "var falsy = [H.Truth(), H.Truth(undefined), H.Truth(null), H.Truth(false),"
           "  H.Truth(0), H.Truth(-0), H.Truth(NaN), H.Truth(''), H.Truth(0n)];"
           "var truthy = [H.Truth(true), H.Truth(1), H.Truth(-2.5), H.Truth('0'),"
           "  H.Truth('false'), H.Truth({}), H.Truth([]), H.Truth(function () {}),"
           "  H.Truth(Symbol('s')), H.Truth(1n), H.Truth(new Boolean(false))];"
           "if (falsy.some(function (v) { return v !== false; })) throw 'falsy ' + falsy;"
           "if (truthy.some(function (v) { return v !== true; })) throw 'truthy ' + truthy;");
  EXPECT_TRUE(out.ok()) << out.text;
}

TEST(JsRuntime, ConversionRulesForNumbersAndObjects) {
  auto rt = NewRuntime();
  ASSERT_TRUE(Eval(*rt, "function id(x) { return x; } function make(s) { return eval(s); }").ok());
  struct Case {
    const char* source;
    HostValue::Variant want;
  } cases[] = {
      {"5", int64_t{5}},
      {"5.0", int64_t{5}},
      {"-0", int64_t{0}},
      {"2.5", 2.5},
      {"9007199254740993", int64_t{9007199254740992}},
      {"1e300", 1e300},
      {"'x'", std::string("x")},
      {"true", true},
      {"null", std::monostate{}},
      {"undefined", std::monostate{}},
      {"(function(){})", std::monostate{}},
      {"Promise.resolve(1)", std::monostate{}},
      {"Symbol('s')", std::monostate{}},
  };
  for (const Case& c : cases) {
    Outcome out = CallGlobal(*rt, "make", {HostValue(c.source)});
    ASSERT_TRUE(out.ok()) << c.source << ": " << out.text;
    EXPECT_EQ(out.value.value.index(), c.want.index()) << c.source;
    EXPECT_TRUE(out.value.value == c.want) << c.source;
  }
  Outcome nan = CallGlobal(*rt, "make", {HostValue("NaN")});
  ASSERT_NE(nan.value.AsDouble(), nullptr);
  Outcome text = CallGlobal(*rt, "make", {HostValue("({})")}, ResultForm::kText);
  EXPECT_EQ(*text.value.AsString(), "[object Object]");
  text = CallGlobal(*rt, "make", {HostValue("undefined")}, ResultForm::kText);
  EXPECT_EQ(*text.value.AsString(), "undefined");
}

TEST(JsRuntime, CyclesAndDeepNestingFailInsteadOfRecursingForever) {
  auto rt = NewRuntime();
  ASSERT_TRUE(
      Eval(*rt,
           "function cyclic() { var a = {}; a.a = a; return a; }"
           "function deep() { var o = {}; for (var i = 0; i < 200; i++) o = {o: o}; return o; }"
           "function shared() { var s = {v: 1}; return {a: s, b: s}; }"
           "function selfStore(d) { try { d.self = d; } catch (e) { return String(e); } }"
           "function selfInList(d) { try { d.l = [1, d]; } catch (e) { return String(e); } }")
          .ok());
  Outcome out = CallGlobal(*rt, "cyclic", {});
  EXPECT_EQ(out.failure, Failure::kException);
  EXPECT_NE(out.text.find("cannot convert a cyclic value"), std::string::npos) << out.text;
  out = CallGlobal(*rt, "deep", {});
  EXPECT_NE(out.text.find("value nested deeper than 100 levels"), std::string::npos) << out.text;
  out = CallGlobal(*rt, "shared", {});
  EXPECT_TRUE(out.ok()) << out.text;  // the same object twice is no cycle
  for (const char* fn : {"selfStore", "selfInList"}) {
    auto data = NewMap();
    out = CallGlobal(*rt, fn, {HostValue(data)});
    ASSERT_TRUE(out.ok()) << out.text;
    EXPECT_EQ(*out.value.AsString(), "TypeError: cannot store a host object inside itself") << fn;
    EXPECT_TRUE(data->empty());
  }
}

TEST(JsRuntime, LiveViewsChangeTheMapAndEndWithTheirScope) {
  auto rt = NewRuntime();
  ASSERT_TRUE(
      Eval(*rt,
           "function edit(d) { d.title = 'new'; delete d.gone; d.n.x = 2; d.list = [1, {y: 3}];"
           "  globalThis.kept = d; return Object.keys(d).join() + '|' + JSON.stringify(d) +"
           "  '|' + ('title' in d) + ('toString' in d) + '|' + String(d); }"
           "function later() { try { return kept.title; } catch (e) { return String(e); } }"
           "function same(d) { return d; }")
          .ok());
  auto data = NewMap();
  auto nested = NewMap();
  (*data)["gone"] = 1;
  (*data)["n"] = nested;
  Outcome out = CallGlobal(*rt, "edit", {HostValue(data)});
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(*out.value.AsString(),
            "list,n,title|{\"list\":[1,{\"y\":3}],\"n\":{\"x\":2},\"title\":\"new\"}|truetrue|"
            "[object Object]");
  EXPECT_EQ(*(*data)["title"].AsString(), "new");
  EXPECT_EQ(data->count("gone"), 0u);
  EXPECT_EQ(*(*nested)["x"].AsInt(), 2);  // the nested view wrote the very map
  out = CallGlobal(*rt, "later", {});
  ASSERT_TRUE(out.ok()) << out.text;
  EXPECT_EQ(*out.value.AsString(), "TypeError: host object is no longer available");
  out = CallGlobal(*rt, "same", {HostValue(data)});
  ASSERT_NE(out.value.AsMap(), nullptr);
  EXPECT_EQ(out.value.AsMap()->get(), data.get());
}

TEST(JsRuntime, PromiseJobsRunWhenAsked) {
  auto rt = NewRuntime();
  Outcome out;
  rt->Run([&] {
    rt->BeginRun();
    out = rt->Evaluate(
        "var done = false; (async function() { await 1; done = true; })();"
        "Promise.reject(new Error('ignored'));",
        "backend.js");
    EXPECT_TRUE(out.ok()) << out.text;
    out = rt->RunJobs();
    rt->EndRun();
  });
  EXPECT_TRUE(out.ok()) << out.text;
  EXPECT_TRUE(Eval(*rt, "if (!done) throw 'pending';").ok());
}

TEST(JsRuntime, LookupGlobalReadsDataPropertiesOnly) {
  auto rt = NewRuntime();
  ASSERT_TRUE(
      Eval(*rt,
           "function f() {} var n = 5; var nil = null; let hidden = function() {};"
           "Object.defineProperty(globalThis, 'getter', {get: function() { for (;;) {} }});")
          .ok());
  rt->Run([&] {
    FunctionRef fn;
    EXPECT_EQ(rt->LookupGlobal("f", &fn), GlobalKind::kFunction);
    EXPECT_EQ(rt->LookupGlobal("n", nullptr), GlobalKind::kNotFunction);
    EXPECT_EQ(rt->LookupGlobal("nil", nullptr), GlobalKind::kMissing);
    EXPECT_EQ(rt->LookupGlobal("hidden", nullptr), GlobalKind::kMissing);
    EXPECT_EQ(rt->LookupGlobal("getter", nullptr), GlobalKind::kMissing);
    EXPECT_EQ(rt->LookupGlobal("absent", nullptr), GlobalKind::kMissing);
  });
}

}  // namespace
}  // namespace nabix::js
