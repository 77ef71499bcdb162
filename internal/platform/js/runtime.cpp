#include <pthread.h>

#include <js/Array.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/Realm.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/ValueArray.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "internal/platform/executor/executor.h"
#include "internal/platform/js/engine.h"

// jemalloc's control call, present when the executable runs on it (the
// server does), else null: what scripts hold outside the GC heap is then not
// measured.
extern "C" int mallctl(const char* name, void* old_value, size_t* old_len, void* new_value,
                       size_t new_len) __attribute__((weak));

namespace nabix::js {

const Error ErrPropagate = errors::New("script failure pending");

ObjectSpec& ObjectSpec::Function(std::string name, Native fn) {
  members.push_back(Member{.name = std::move(name), .function = std::move(fn)});
  return *this;
}
ObjectSpec& ObjectSpec::Object(std::string name, ObjectSpec spec) {
  members.push_back(
      Member{.name = std::move(name), .object = std::make_shared<ObjectSpec>(std::move(spec))});
  return *this;
}
ObjectSpec& ObjectSpec::SameAs(std::string name, std::vector<std::string> path) {
  members.push_back(Member{.name = std::move(name), .same_as = std::move(path)});
  return *this;
}

namespace {

std::once_flag engine_once;
std::atomic<bool> engine_down{false};
// Made by InitEngine and kept for the process; ShutdownEngine joins its
// threads.
executor::Executor* engine_helpers = nullptr;

// The stack every helper thread gets (std::thread's default).
size_t DefaultThreadStack() {
  size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size > 0 ? size : 8u << 20;
}

// The engine never has more tasks dispatched than the helper count it was
// given, so the pool's queue never refuses one while the engine runs.
void DispatchHelperTask(JS::DispatchReason) {
  (void)engine_helpers->Submit([] { JS::RunHelperThreadTask(); });
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// What a runtime's thread holds from malloc, measured on jemalloc: each such
// thread allocates from an arena of its own, whose count of allocated bytes
// also drops when another thread frees a block of it (the collector frees on
// its helper threads). A task samples the arenas every kPeriod while
// runtimes are watched and marks a runtime in a run that holds more than its
// cap; the mark reaches the script at its next interrupt check.
class MallocWatch {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(20);

  // Binds the calling thread to a spare arena or a new one; false when
  // jemalloc refuses.
  bool BindThread(unsigned* arena);
  // The bytes allocated in `arena` now.
  size_t Allocated(unsigned arena);
  // Samples `impl` from now until Unwatch; Unwatch returns once no sample
  // reads it any more.
  void Watch(Runtime::Impl* impl);
  void Unwatch(Runtime::Impl* impl);
  // Keeps the arena of a thread that ended for the next runtime.
  void ReturnArena(unsigned arena);
  // Ends the sampling task; no runtime may be watched.
  void Stop();

 private:
  bool Refresh();
  // What `arena` held at the last Refresh.
  size_t ArenaBytes(unsigned arena);
  void Loop();

  executor::Executor sampler_{
      {.log_prefix = "[JS]", .workers = 1, .queue_capacity = 1, .thread_name = "js-memory"}};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<Runtime::Impl*> watched_;
  std::vector<unsigned> spare_arenas_;
  bool sampling_ = false;  // the task is queued or running
  bool stopping_ = false;
};

// Made by InitEngine when the process runs on jemalloc, else null.
MallocWatch* malloc_watch = nullptr;

}  // namespace

void InitEngine() {
  std::call_once(engine_once, [] {
    if (!JS_Init()) std::abort();  // nothing of the engine could work
    // Its own pool would keep a thread per core for the life of the process.
    const auto helpers = static_cast<size_t>(executor::UsableProcessors());
    engine_helpers = new executor::Executor({.log_prefix = "[JS]",
                                             .workers = helpers,
                                             .queue_capacity = helpers,
                                             .thread_name = "js-helper"});
    JS::SetHelperThreadTaskCallback(DispatchHelperTask, helpers, DefaultThreadStack());
    if (mallctl) malloc_watch = new MallocWatch();
    // The engine's static state must be torn down before the C++ runtime's,
    // or exit crashes; a program that never calls ShutdownEngine gets it here.
    std::atexit(ShutdownEngine);
  });
}

void ShutdownEngine() {
  if (engine_down.exchange(true)) return;
  if (malloc_watch) malloc_watch->Stop();
  // The engine waits for its dispatched tasks, so the pool runs until then.
  JS_ShutDown();
  if (engine_helpers) (void)engine_helpers->Shutdown(ctx::Clock::time_point::max());
}

// One closure handed to the runtime thread. It lives on the caller's stack,
// and the caller returns as soon as it sees `done`, so the runtime thread
// touches it only while holding queue_mu.
struct Task {
  const std::function<void()>* fn = nullptr;
  std::exception_ptr error;
  bool done = false;
  std::condition_variable cv;
};

// Async jobs that throw are reported through this; the report is dropped,
// since a rejected handler has nobody to tell.
struct QuietPreparer final : ::js::ScriptEnvironmentPreparer {
  JSContext* cx = nullptr;
  void invoke(JS::HandleObject global, Closure& closure) override {
    JSAutoRealm realm(cx, global);
    (void)closure(cx);
    JS_ClearPendingException(cx);
  }
};

struct Runtime::Impl {
  RuntimeOptions options;
  pthread_t thread{};
  std::atomic<pthread_t> thread_self{};

  // Guarded by queue_mu: the closures waiting for the thread, and the end.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<Task*> queue;
  bool exiting = false;

  // Set up by the thread before Start returns.
  JSContext* cx = nullptr;
  Error start_error;
  bool started = false;
  std::condition_variable started_cv;

  // Runtime thread only.
  std::unique_ptr<JS::PersistentRootedObject> global;
  JS::Realm* old_realm = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<JS::PersistentRootedObject>> functions;
  uint64_t next_function = 1;
  std::deque<Native> natives;  // indexed by the functions' reserved slot
  std::optional<std::string> panic;
  QuietPreparer preparer;

  // Guarded by interrupt_mu: the open run, the interrupt aimed at it and
  // its reason. The interrupt callback reads the generations without it.
  std::mutex interrupt_mu;
  uint64_t generations = 0;
  std::atomic<uint64_t> current_run{0};
  std::atomic<uint64_t> pending_run{0};
  std::string reason;
  // Runtime thread only: where the interrupt stopped the script.
  bool interrupted = false;
  std::string position;

  // Out of memory. The GC heap a major collection may leave before the heap
  // counts as full, and the errors' texts, made at the start so that raising
  // one allocates nothing.
  size_t heap_full_bytes = 0;
  std::unique_ptr<JS::PersistentRootedString> heap_full_text;
  std::unique_ptr<JS::PersistentRootedString> malloc_full_text;
  // The run found over a cap, by the GC callback and by the malloc watch.
  std::atomic<uint64_t> heap_full_run{0};
  std::atomic<uint64_t> malloc_full_run{0};
  // Runtime thread only: the open run was given an out-of-memory error.
  bool out_of_memory = false;
  // The thread's own jemalloc arena and what it held once the context was
  // made; set before Start returns.
  bool has_arena = false;
  unsigned arena = 0;
  size_t malloc_base = 0;

  void Loop();
  bool Setup();
  void Teardown();
  Outcome Failed();
  bool RaiseOutOfMemory(uint64_t run);
  FunctionRef Keep(JSObject* fn);
  bool BuildObject(const ObjectSpec& spec, JS::MutableHandleObject out);
};

namespace {

Runtime::Impl* ImplOf(JSContext* cx) {
  return static_cast<Runtime::Impl*>(JS_GetContextPrivate(cx));
}

bool OnInterrupt(JSContext* cx) {
  Runtime::Impl* impl = ImplOf(cx);
  const uint64_t run = impl->current_run.load();
  if (run == 0) return true;
  if (impl->pending_run.load() != run) return impl->RaiseOutOfMemory(run);
  if (!impl->interrupted) {
    impl->interrupted = true;
    JS::AutoFilename file;
    unsigned line = 0, column = 0;
    if (JS::DescribeScriptedCaller(cx, &file, &line, &column) && file.get()) {
      impl->position = fmt::format(" at {}:{}:{}", file.get(), line, column + 1);
    }
  }
  // Asked again at once, so promise jobs that would run after this one stop too.
  JS_RequestInterruptCallback(cx);
  return false;
}

// The engine starts a full collection whenever the heap passes gc_max_bytes
// over its large-heap incremental limit (1.1), so a collection that leaves
// the heap above that line makes every further arena another one: thousands
// before the engine's own out-of-memory error. The run gets its error now.
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END) return;
  Runtime::Impl* impl = ImplOf(cx);
  const uint64_t run = impl->current_run.load();
  if (run == 0 || JS_GetGCParameter(cx, JSGC_BYTES) < impl->heap_full_bytes) return;
  impl->heap_full_run.store(run);
  JS_RequestInterruptCallback(cx);
}

std::string MiB(size_t bytes) {
  return fmt::format("{:g} MiB", static_cast<double>(bytes) / 1048576);
}

std::string Describe(JSContext* cx, const JS::ExceptionStack& stack) {
  std::string text;
  JS::RootedValue value(cx, stack.exception());
  JSString* str = JS::ToString(cx, value);
  if (str) {
    text = detail::Utf8(cx, str);
  } else {
    JS_ClearPendingException(cx);
    text = "uncaught exception";
  }
  // An Error's own stack, taken where it was made, is always there; the one
  // the engine takes with a throw is there for a host function's, but for a
  // script's throw statements only in a realm's first fifty or so.
  JS::RootedObject frame(cx, stack.stack());
  if (value.isObject()) {
    JS::RootedObject error(cx, &value.toObject());
    if (JSObject* own = JS::ExceptionStackOrNull(error)) frame = own;
  }
  if (frame) {
    JS::RootedString source(cx);
    uint32_t line = 0, column = 0;
    // The script's own frame, not the builtin's it called.
    constexpr auto kScript = JS::SavedFrameSelfHosted::Exclude;
    if (JS::GetSavedFrameSource(cx, nullptr, frame, &source, kScript) == JS::SavedFrameResult::Ok &&
        JS::GetSavedFrameLine(cx, nullptr, frame, &line, kScript) == JS::SavedFrameResult::Ok &&
        JS::GetSavedFrameColumn(cx, nullptr, frame, &column, kScript) == JS::SavedFrameResult::Ok &&
        source) {
      text += fmt::format(" at {}:{}:{}", detail::Utf8(cx, source), line, column);
    }
  }
  return text;
}

class CallArgsView final : public Args {
 public:
  CallArgsView(JSContext* cx, Runtime::Impl* impl, const JS::CallArgs& args)
      : cx_(cx), impl_(impl), args_(args) {}

  size_t size() const override { return args_.length(); }
  bool IsUndefinedOrNull(size_t i) const override { return args_.get(i).isNullOrUndefined(); }
  bool IsFunction(size_t i) const override {
    JS::HandleValue v = args_.get(i);
    return v.isObject() && JS::IsCallable(&v.toObject());
  }
  Result<std::string> String(size_t i) const override {
    JSString* s = JS::ToString(cx_, args_.get(i));
    if (!s) return ErrPropagate;
    return detail::Utf8(cx_, s);
  }
  Result<int64_t> Integer(size_t i) const override {
    double d = 0;
    if (!JS::ToNumber(cx_, args_.get(i), &d)) return ErrPropagate;
    if (std::isnan(d)) return int64_t{0};
    d = std::trunc(d);
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  bool Boolean(size_t i) const override { return JS::ToBoolean(args_.get(i)); }
  Result<HostValue> Host(size_t i) const override {
    HostValue out;
    if (!detail::ToHost(cx_, args_.get(i), &out)) return ErrPropagate;
    return out;
  }
  FunctionRef Function(size_t i) const override {
    if (!IsFunction(i)) return {};
    return impl_->Keep(&args_.get(i).toObject());
  }

 private:
  JSContext* cx_;
  Runtime::Impl* impl_;
  const JS::CallArgs& args_;
};

bool NativeTrampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runtime::Impl* impl = ImplOf(cx);
  const size_t index =
      static_cast<size_t>(::js::GetFunctionNativeReserved(&args.callee(), 0).toInt32());
  // No C++ exception may unwind through the engine's frames.
  try {
    CallArgsView view(cx, impl, args);
    Result<HostValue> result = impl->natives[index](view);
    if (!result.ok()) {
      if (errors::Is(result.error(), ErrPropagate)) return false;
      const std::string& text = result.error().message();
      JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
      if (!s) return false;
      JS::RootedValue thrown(cx, JS::StringValue(s));
      JS_SetPendingException(cx, thrown, JS::ExceptionStackBehavior::Capture);
      return false;
    }
    return detail::ToScript(cx, *result, nullptr, 0, args.rval());
  } catch (const std::exception& e) {
    impl->panic = e.what();
  } catch (...) {
    impl->panic = "unknown exception";
  }
  JS_ClearPendingException(cx);
  return false;
}

}  // namespace

FunctionRef Runtime::Impl::Keep(JSObject* fn) {
  const uint64_t id = next_function++;
  functions.emplace(id, std::make_unique<JS::PersistentRootedObject>(cx, fn));
  return FunctionRef{id};
}

bool Runtime::Impl::RaiseOutOfMemory(uint64_t run) {
  const bool heap = heap_full_run.load() == run;
  if ((!heap && malloc_full_run.load() != run) || JS_IsExceptionPending(cx)) return true;
  JS::RootedValue error(cx, JS::StringValue(heap ? *heap_full_text : *malloc_full_text));
  JS_SetPendingException(cx, error, JS::ExceptionStackBehavior::Capture);
  // A collection that taking the stack caused may have marked the run again:
  // one error for one finding.
  heap_full_run.store(0);
  malloc_full_run.store(0);
  out_of_memory = true;
  return false;
}

bool Runtime::Impl::Setup() {
  cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (!cx) {
    start_error = errors::New("failed to create script context");
    return false;
  }
  JS_SetContextPrivate(cx, this);
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, options.gc_max_bytes);
  const uint32_t limit_percent = JS_GetGCParameter(cx, JSGC_LARGE_HEAP_INCREMENTAL_LIMIT);
  heap_full_bytes = static_cast<size_t>(uint64_t{options.gc_max_bytes} * 100 /
                                        std::max<uint32_t>(limit_percent, 100));
  JS_SetGCCallback(cx, OnGC, nullptr);
  JS::ContextOptionsRef(cx).setWasm(false).setWasmBaseline(false).setWasmIon(false);
  // Must come before the self-hosted code.
  if (!::js::UseInternalJobQueues(cx)) {
    start_error = errors::New("failed to set up the script job queue");
    return false;
  }
  JS_SetNativeStackQuota(cx, options.native_stack_quota);
  if (!JS::InitSelfHostedCode(cx)) {
    start_error = errors::New("failed to initialise the script engine");
    return false;
  }
  JS_AddInterruptCallback(cx, OnInterrupt);
  preparer.cx = cx;
  ::js::SetScriptEnvironmentPreparer(cx, &preparer);
  JS::RealmOptions realm_options;
  JSObject* g =
      JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realm_options);
  if (!g) {
    start_error = errors::New("failed to create the script global");
    return false;
  }
  global = std::make_unique<JS::PersistentRootedObject>(cx, g);
  old_realm = JS::EnterRealm(cx, g);
  if (!JS::InitRealmStandardClasses(cx)) {
    start_error = errors::New("failed to set up the standard classes");
    return false;
  }
  JS::RootedObject gobj(cx, g);
  bool found = false;
  if (JS_HasProperty(cx, gobj, "WebAssembly", &found) && found) {
    (void)JS_DeleteProperty(cx, gobj, "WebAssembly");
  }
  JS_ClearPendingException(cx);
  const std::string heap_text =
      fmt::format("out of memory: the script heap is full ({})", MiB(options.gc_max_bytes));
  const std::string malloc_text =
      fmt::format("out of memory: the script holds more than {} outside its heap",
                  MiB(options.malloc_max_bytes));
  JSString* heap_str = JS_NewStringCopyZ(cx, heap_text.c_str());
  JSString* malloc_str = JS_NewStringCopyZ(cx, malloc_text.c_str());
  if (!heap_str || !malloc_str) {
    start_error = errors::New("failed to set up the script runtime");
    return false;
  }
  heap_full_text = std::make_unique<JS::PersistentRootedString>(cx, heap_str);
  malloc_full_text = std::make_unique<JS::PersistentRootedString>(cx, malloc_str);
  if (has_arena) {
    malloc_base = malloc_watch->Allocated(arena);
    malloc_watch->Watch(this);
  }
  return true;
}

void Runtime::Impl::Teardown() {
  if (has_arena) malloc_watch->Unwatch(this);
  if (!cx) return;
  functions.clear();
  heap_full_text.reset();
  malloc_full_text.reset();
  if (global) {
    JS::LeaveRealm(cx, old_realm);
    global.reset();
  }
  JS_DestroyContext(cx);
  cx = nullptr;
}

void Runtime::Impl::Loop() {
  thread_self.store(pthread_self());
  // Before the context, so that all the engine allocates here is counted.
  if (malloc_watch && options.malloc_max_bytes > 0) has_arena = malloc_watch->BindThread(&arena);
  const bool ok = Setup();
  {
    std::lock_guard lock(queue_mu);
    started = true;
    if (!ok && !start_error) start_error = errors::New("failed to start the script runtime");
  }
  started_cv.notify_all();
  for (;;) {
    Task* task = nullptr;
    {
      std::unique_lock lock(queue_mu);
      queue_cv.wait(lock, [&] { return exiting || !queue.empty(); });
      if (queue.empty()) break;
      task = queue.front();
      queue.pop_front();
    }
    try {
      (*task->fn)();
    } catch (...) {
      task->error = std::current_exception();
    }
    {
      // Signalled under the lock: once it is released the caller may see
      // `done`, return and take the task (and its cv) with its stack.
      std::lock_guard lock(queue_mu);
      task->done = true;
      task->cv.notify_one();
    }
  }
  Teardown();
}

Outcome Runtime::Impl::Failed() {
  Outcome out;
  if (panic) {
    out.failure = Failure::kPanic;
    out.text = std::move(*panic);
    panic.reset();
    JS_ClearPendingException(cx);
    return out;
  }
  if (JS_IsExceptionPending(cx)) {
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) {
      JS_ClearPendingException(cx);
      out.failure = Failure::kException;
      out.text = "uncaught exception";
      return out;
    }
    out.failure = Failure::kException;
    out.text = Describe(cx, stack);
    if (interrupted) {  // the exception's own toString was stopped
      out.failure = Failure::kInterrupted;
      std::lock_guard lock(interrupt_mu);
      out.text = reason + position;
    }
    return out;
  }
  if (interrupted) {
    out.failure = Failure::kInterrupted;
    std::lock_guard lock(interrupt_mu);
    out.text = reason + position;
    return out;
  }
  // Uncatchable without an interrupt of ours: out of memory and the like.
  out.failure = Failure::kException;
  out.text = "uncatchable script error";
  return out;
}

bool Runtime::Impl::BuildObject(const ObjectSpec& spec, JS::MutableHandleObject out) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  for (const Member& m : spec.members) {
    JS::RootedValue v(cx);
    if (m.function) {
      natives.push_back(m.function);
      JSFunction* fn = ::js::NewFunctionWithReserved(cx, NativeTrampoline, 0, 0, m.name.c_str());
      if (!fn) return false;
      JSObject* fobj = JS_GetFunctionObject(fn);
      ::js::SetFunctionNativeReserved(fobj, 0,
                                      JS::Int32Value(static_cast<int32_t>(natives.size() - 1)));
      v.setObject(*fobj);
    } else if (m.object) {
      JS::RootedObject nested(cx);
      if (!BuildObject(*m.object, &nested)) return false;
      v.setObject(*nested);
    } else {
      JS::RootedObject at(cx, *global);
      for (const std::string& part : m.same_as) {
        JS::RootedValue step(cx);
        if (!at || !JS_GetProperty(cx, at, part.c_str(), &step)) return false;
        v.set(step);
        at = step.isObject() ? &step.toObject() : nullptr;
      }
    }
    if (!JS_DefineProperty(cx, obj, m.name.c_str(), v, JSPROP_ENUMERATE)) return false;
  }
  out.set(obj);
  return true;
}

bool MallocWatch::BindThread(unsigned* arena) {
  {
    std::lock_guard lock(mu_);
    if (!spare_arenas_.empty()) {
      *arena = spare_arenas_.back();
      spare_arenas_.pop_back();
    } else {
      size_t len = sizeof(*arena);
      if (mallctl("arenas.create", arena, &len, nullptr, 0) != 0) return false;
    }
  }
  if (mallctl("thread.arena", nullptr, nullptr, arena, sizeof(*arena)) == 0) return true;
  ReturnArena(*arena);
  return false;
}

bool MallocWatch::Refresh() {
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  return mallctl("epoch", &epoch, &len, &epoch, len) == 0;
}

size_t MallocWatch::ArenaBytes(unsigned arena) {
  size_t total = 0;
  for (const char* kind : {"small", "large"}) {
    const std::string name = fmt::format("stats.arenas.{}.{}.allocated", arena, kind);
    size_t bytes = 0;
    size_t len = sizeof(bytes);
    if (mallctl(name.c_str(), &bytes, &len, nullptr, 0) == 0) total += bytes;
  }
  return total;
}

size_t MallocWatch::Allocated(unsigned arena) { return Refresh() ? ArenaBytes(arena) : 0; }

void MallocWatch::Watch(Runtime::Impl* impl) {
  std::lock_guard lock(mu_);
  watched_.push_back(impl);
  if (!sampling_ && !stopping_) sampling_ = sampler_.Submit([this] { Loop(); });
}

void MallocWatch::Unwatch(Runtime::Impl* impl) {
  std::lock_guard lock(mu_);
  std::erase(watched_, impl);
}

void MallocWatch::ReturnArena(unsigned arena) {
  std::lock_guard lock(mu_);
  spare_arenas_.push_back(arena);
}

void MallocWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  (void)sampler_.Shutdown(ctx::Clock::time_point::max());
}

// Holds mu_ while it samples, so Unwatch waits for a sample in progress.
void MallocWatch::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_ && !watched_.empty()) {
    if (cv_.wait_for(lock, kPeriod, [&] { return stopping_; })) break;
    const bool in_run = std::any_of(watched_.begin(), watched_.end(),
                                    [](Runtime::Impl* impl) { return impl->current_run.load(); });
    if (!in_run || !Refresh()) continue;
    for (Runtime::Impl* impl : watched_) {
      const uint64_t run = impl->current_run.load();
      if (run == 0) continue;
      const size_t bytes = ArenaBytes(impl->arena);
      if (bytes <= impl->malloc_base ||
          bytes - impl->malloc_base <= impl->options.malloc_max_bytes) {
        continue;
      }
      impl->malloc_full_run.store(run);
      JS_RequestInterruptCallback(impl->cx);
    }
  }
  sampling_ = false;
}

struct ViewScope::Impl {
  std::shared_ptr<detail::ScopeToken> token = std::make_shared<detail::ScopeToken>();
  std::vector<std::unique_ptr<JS::PersistentRootedValue>> values;
};

// ---------------------------------------------------------------------------

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<Runtime>> Runtime::Start(RuntimeOptions options) {
  InitEngine();
  std::unique_ptr<Runtime> rt(new Runtime());
  Impl* impl = rt->impl_.get();
  impl->options = options;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, options.thread_stack_bytes);
  const int rc = pthread_create(
      &impl->thread, &attr,
      [](void* arg) -> void* {
        static_cast<Impl*>(arg)->Loop();
        return nullptr;
      },
      impl);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    rt->impl_->started = false;
    rt->impl_.reset();  // no thread to join
    return errors::Errorf("failed to start the script thread: error {}", rc);
  }
  executor::NameThread(impl->thread, options.thread_name);
  Error err;
  {
    std::unique_lock lock(impl->queue_mu);
    impl->started_cv.wait(lock, [&] { return impl->started; });
    err = impl->start_error;
  }
  if (err) return err;  // the destructor joins the thread
  return rt;
}

Runtime::~Runtime() {
  if (!impl_) return;
  if (OnThread()) std::abort();  // it would join itself
  {
    std::lock_guard lock(impl_->queue_mu);
    impl_->exiting = true;
  }
  impl_->queue_cv.notify_one();
  pthread_join(impl_->thread, nullptr);
  if (impl_->has_arena) malloc_watch->ReturnArena(impl_->arena);
}

bool Runtime::OnThread() const { return pthread_equal(impl_->thread_self.load(), pthread_self()); }

void Runtime::Run(const std::function<void()>& fn) {
  if (OnThread()) {
    fn();
    return;
  }
  Task task;
  task.fn = &fn;
  {
    std::unique_lock lock(impl_->queue_mu);
    impl_->queue.push_back(&task);
    impl_->queue_cv.notify_one();
    task.cv.wait(lock, [&] { return task.done; });
  }
  if (task.error) std::rethrow_exception(task.error);
}

void Runtime::Interrupt(uint64_t generation, std::string reason) {
  std::lock_guard lock(impl_->interrupt_mu);
  if (generation == 0 || impl_->current_run.load() != generation) return;
  impl_->reason = std::move(reason);
  impl_->pending_run.store(generation);
  JS_RequestInterruptCallback(impl_->cx);
}

uint64_t Runtime::BeginRun() {
  std::lock_guard lock(impl_->interrupt_mu);
  const uint64_t gen = ++impl_->generations;
  impl_->interrupted = false;
  impl_->position.clear();
  impl_->pending_run.store(0);
  impl_->current_run.store(gen);
  return gen;
}

void Runtime::EndRun() {
  {
    std::lock_guard lock(impl_->interrupt_mu);
    impl_->current_run.store(0);
    impl_->pending_run.store(0);
    impl_->interrupted = false;
    impl_->panic.reset();
    JS_ClearPendingException(impl_->cx);
  }
  if (impl_->out_of_memory) {
    impl_->out_of_memory = false;
    // What the run left, its garbage's memory outside the heap included, goes
    // back now rather than when a later run allocates.
    JS::PrepareForFullGC(impl_->cx);
    JS::NonIncrementalGC(impl_->cx, JS::GCOptions::Shrink, JS::GCReason::API);
  }
}

Error Runtime::DefineGlobal(const std::string& name, const ObjectSpec& spec) {
  JSContext* cx = impl_->cx;
  JS::RootedObject obj(cx);
  JS::RootedObject global(cx, *impl_->global);
  if (!impl_->BuildObject(spec, &obj) ||
      !JS_DefineProperty(cx, global, name.c_str(), obj, JSPROP_ENUMERATE)) {
    JS_ClearPendingException(cx);
    return errors::Errorf("failed to define the global '{}'", name);
  }
  return {};
}

Outcome Runtime::Evaluate(std::string_view source, const std::string& filename) {
  JSContext* cx = impl_->cx;
  JS::CompileOptions options(cx);
  options.setFileAndLine(filename.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    return impl_->Failed();
  }
  JS::RootedValue rval(cx);
  if (!JS::Evaluate(cx, options, text, &rval)) return impl_->Failed();
  return {};
}

Outcome Runtime::Call(FunctionRef fn, ViewScope& scope, std::span<const Arg> args,
                      ResultForm form) {
  JSContext* cx = impl_->cx;
  auto it = impl_->functions.find(fn.id);
  if (it == impl_->functions.end()) {
    return Outcome{.failure = Failure::kException, .text = "function is no longer registered"};
  }
  JS::RootedValueVector argv(cx);
  for (const Arg& a : args) {
    if (!argv.append(scope.impl_->values.at(a.index)->get())) return impl_->Failed();
  }
  JS::RootedValue fval(cx, JS::ObjectValue(**it->second));
  JS::RootedValue rval(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fval, JS::HandleValueArray(argv), &rval)) {
    return impl_->Failed();
  }
  Outcome out;
  switch (form) {
    case ResultForm::kIgnore:
      break;
    case ResultForm::kHost:
      if (!detail::ToHost(cx, rval, &out.value)) return impl_->Failed();
      break;
    case ResultForm::kText: {
      JSString* s = JS::ToString(cx, rval);
      if (!s) return impl_->Failed();
      out.value = detail::Utf8(cx, s);
      break;
    }
  }
  return out;
}

Outcome Runtime::RunJobs() {
  JSContext* cx = impl_->cx;
  ::js::RunJobs(cx);
  if (impl_->panic || impl_->interrupted || JS_IsExceptionPending(cx)) return impl_->Failed();
  return {};
}

GlobalKind Runtime::LookupGlobal(const std::string& name, FunctionRef* fn) {
  JSContext* cx = impl_->cx;
  JS::RootedObject global(cx, *impl_->global);
  JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(name.data(), name.size())));
  JS::RootedId id(cx);
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  if (!s || !JS_StringToId(cx, s, &id) || !JS_GetOwnPropertyDescriptorById(cx, global, id, &desc)) {
    JS_ClearPendingException(cx);
    return GlobalKind::kMissing;
  }
  if (desc.isNothing() || !desc->isDataDescriptor()) return GlobalKind::kMissing;
  JS::Value v = desc->value();
  if (v.isNullOrUndefined()) return GlobalKind::kMissing;
  if (!v.isObject() || !JS::IsCallable(&v.toObject())) return GlobalKind::kNotFunction;
  if (fn) *fn = impl_->Keep(&v.toObject());
  return GlobalKind::kFunction;
}

void Runtime::Release(FunctionRef fn) { impl_->functions.erase(fn.id); }

size_t Runtime::HeapBytes() const { return JS_GetGCParameter(impl_->cx, JSGC_BYTES); }

// ---------------------------------------------------------------------------

ViewScope::ViewScope(Runtime& runtime) : runtime_(runtime), impl_(std::make_unique<Impl>()) {}

ViewScope::~ViewScope() {
  impl_->token->alive = false;
  impl_->values.clear();
}

Result<Runtime::Arg> ViewScope::Convert(const HostValue& value) {
  JSContext* cx = runtime_.impl_->cx;
  JS::RootedValue v(cx);
  if (!detail::ToScript(cx, value, impl_->token, 0, &v)) {
    JS_ClearPendingException(cx);
    return errors::New("value nested deeper than 100 levels");
  }
  impl_->values.push_back(std::make_unique<JS::PersistentRootedValue>(cx, v));
  return Runtime::Arg{impl_->values.size() - 1};
}

// ---------------------------------------------------------------------------

namespace detail {

std::string Utf8(JSContext* cx, JSString* str) {
  JS::RootedString s(cx, str);
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (!linear) return {};
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  return out;
}

bool ThrowTypeError(JSContext* cx, const char* message) {
  JS::RootedString msg(cx, JS_NewStringCopyZ(cx, message));
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  if (!msg || !file) return false;
  JS::RootedValue error(cx);
  JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx);
  if (!JS::CreateError(cx, JSEXN_TYPEERR, nullptr, file, 0, 0, nullptr, msg, cause, &error)) {
    return false;
  }
  JS_SetPendingException(cx, error, JS::ExceptionStackBehavior::Capture);
  return false;
}

bool ToScript(JSContext* cx, const HostValue& value, const std::shared_ptr<ScopeToken>& token,
              int depth, JS::MutableHandleValue out) {
  if (depth > kMaxDepth) return ThrowTypeError(cx, "value nested deeper than 100 levels");
  struct Visitor {
    JSContext* cx;
    const std::shared_ptr<ScopeToken>& token;
    int depth;
    JS::MutableHandleValue out;
    bool operator()(std::monostate) {
      out.setNull();
      return true;
    }
    bool operator()(bool b) {
      out.setBoolean(b);
      return true;
    }
    bool operator()(int64_t i) {
      if (i >= INT32_MIN && i <= INT32_MAX) {
        out.setInt32(static_cast<int32_t>(i));
      } else {
        out.setDouble(static_cast<double>(i));
      }
      return true;
    }
    bool operator()(double d) {
      out.set(JS::CanonicalizedDoubleValue(d));
      return true;
    }
    bool operator()(const std::string& s) {
      JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
      if (!str) return false;
      out.setString(str);
      return true;
    }
    bool operator()(const ListPtr& list) {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, list ? list->size() : 0));
      if (!arr) return false;
      if (list) {
        for (size_t i = 0; i < list->size(); ++i) {
          JS::RootedValue v(cx);
          if (!ToScript(cx, (*list)[i], token, depth + 1, &v)) return false;
          if (!JS_SetElement(cx, arr, static_cast<uint32_t>(i), v)) return false;
        }
      }
      out.setObject(*arr);
      return true;
    }
    bool operator()(const MapPtr& map) {
      if (!map) {
        out.setNull();
        return true;
      }
      if (token) {
        JSObject* view = NewLiveView(cx, map, token);
        if (!view) return false;
        out.setObject(*view);
        return true;
      }
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      for (const auto& [key, v] : *map) {
        JS::RootedValue converted(cx);
        if (!ToScript(cx, v, token, depth + 1, &converted)) return false;
        JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(key.data(), key.size())));
        JS::RootedId id(cx);
        if (!s || !JS_StringToId(cx, s, &id) ||
            !JS_DefinePropertyById(cx, obj, id, converted, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*obj);
      return true;
    }
    bool operator()(const timefmt::Time& t) {
      const double ms = static_cast<double>(t.UnixMilli());
      JSObject* date = JS::NewDateObject(cx, JS::TimeClip(ms));
      if (!date) return false;
      out.setObject(*date);
      return true;
    }
  };
  return std::visit(Visitor{cx, token, depth, out}, value.value);
}

namespace {

bool ToHostAt(JSContext* cx, JS::HandleValue value, int depth, JS::RootedVector<JSObject*>& stack,
              HostValue* out) {
  if (value.isNullOrUndefined() || value.isSymbol()) {
    *out = HostValue();
    return true;
  }
  if (value.isBoolean()) {
    *out = value.toBoolean();
    return true;
  }
  if (value.isInt32()) {
    *out = int64_t{value.toInt32()};
    return true;
  }
  if (value.isDouble()) {
    const double d = value.toDouble();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      *out = static_cast<int64_t>(d);
    } else {
      *out = d;
    }
    return true;
  }
  if (value.isString()) {
    *out = Utf8(cx, value.toString());
    return true;
  }
  if (!value.isObject()) {  // BigInt
    JSString* s = JS::ToString(cx, value);
    if (!s) return false;
    *out = Utf8(cx, s);
    return true;
  }
  JS::RootedObject obj(cx, &value.toObject());
  if (ViewHolder* holder = AsLiveView(obj)) {
    if (!holder->token || !holder->token->alive) {
      return ThrowTypeError(cx, "host object is no longer available");
    }
    *out = holder->map;
    return true;
  }
  if (JS::IsCallable(obj) || JS::IsPromiseObject(obj)) {
    *out = HostValue();
    return true;
  }
  bool is_date = false;
  if (!JS::ObjectIsDate(cx, obj, &is_date)) return false;
  if (is_date) {
    double ms = 0;
    if (!::js::DateGetMsecSinceEpoch(cx, obj, &ms)) return false;
    if (!std::isfinite(ms)) {
      *out = HostValue();
    } else {
      *out = timefmt::FormatRFC3339Nano(
          timefmt::FromUnixMilli(static_cast<int64_t>(ms), timefmt::UTCZone()));
    }
    return true;
  }
  if (depth >= kMaxDepth) return ThrowTypeError(cx, "value nested deeper than 100 levels");
  for (JSObject* seen : stack) {
    if (seen == obj) return ThrowTypeError(cx, "cannot convert a cyclic value");
  }
  if (!stack.append(obj)) return false;
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  if (is_array) {
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, obj, &length)) return false;
    auto list = NewList();
    list->reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
      JS::RootedValue element(cx);
      if (!JS_GetElement(cx, obj, i, &element)) return false;
      HostValue converted;
      if (!ToHostAt(cx, element, depth + 1, stack, &converted)) return false;
      list->push_back(std::move(converted));
    }
    stack.popBack();
    *out = list;
    return true;
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  auto map = NewMap();
  for (size_t i = 0; i < ids.length(); ++i) {
    JS::RootedId id(cx, ids[i]);
    JS::RootedValue key_value(cx);
    if (!JS_IdToValue(cx, id, &key_value)) return false;
    JSString* key = JS::ToString(cx, key_value);
    if (!key) return false;
    std::string name = Utf8(cx, key);
    JS::RootedValue v(cx);
    if (!JS_GetPropertyById(cx, obj, id, &v)) return false;
    HostValue converted;
    if (!ToHostAt(cx, v, depth + 1, stack, &converted)) return false;
    (*map)[std::move(name)] = std::move(converted);
  }
  stack.popBack();
  *out = map;
  return true;
}

}  // namespace

bool ToHost(JSContext* cx, JS::HandleValue value, HostValue* out) {
  JS::RootedVector<JSObject*> stack(cx);
  return ToHostAt(cx, value, 0, stack, out);
}

bool Reaches(const HostValue& value, const Map* map, int depth) {
  if (depth > kMaxDepth) return true;  // too deep to tell: refuse it
  if (const MapPtr* m = value.AsMap()) {
    if (!*m) return false;
    if (m->get() == map) return true;
    for (const auto& [key, v] : **m) {
      if (Reaches(v, map, depth + 1)) return true;
    }
    return false;
  }
  if (const ListPtr* l = value.AsList()) {
    if (!*l) return false;
    for (const HostValue& v : **l) {
      if (Reaches(v, map, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace nabix::js
