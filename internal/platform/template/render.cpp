// The evaluator: expressions, tags and the render entry point.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <deque>
#include <limits>
#include <new>
#include <random>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "internal/platform/template/ast.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::tmpl::internal {

// ---- render state ----

// Names point into the syntax tree (or are literals), which outlives the
// render.
struct Scope {
  // Find and Set both scan this in order, and Set keeps a name in it at most once.
  std::vector<std::pair<std::string_view, Value>> vars;

  // The result points into `vars`, so a Set that adds a name may move the values and leave it
  // dangling. Null means the name is not bound here; a name bound to a none value is still found.
  const Value* Find(std::string_view name) const {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }
  // Rebinding overwrites in place, so a loop that sets the same names on every pass does not grow
  // the scope.
  void Set(std::string_view name, Value v) {
    for (auto& [k, val] : vars) {
      if (k == name) {
        val = std::move(v);
        return;
      }
    }
    vars.emplace_back(name, std::move(v));
  }
};

// The scopes of a render, innermost last. A popped scope keeps its storage
// for the next push: a loop body or a block opens one per pass.
class ScopeStack {
 public:
  // The number of open scopes, which can be smaller than `scopes_.size()` because popped ones are
  // kept.
  size_t size() const { return depth_; }
  Scope& operator[](size_t i) { return scopes_[i]; }
  const Scope& operator[](size_t i) const { return scopes_[i]; }
  // Needs at least one open scope: at depth 0 the index would wrap. RenderTemplate pushes a base
  // scope before anything renders.
  Scope& back() { return scopes_[depth_ - 1]; }
  Scope& Push() {
    // Storage grows only when every kept scope is in use. Otherwise the push reuses
    // `scopes_[depth_]`, which Pop has left empty.
    if (depth_ == scopes_.size()) scopes_.emplace_back();
    return scopes_[depth_++];
  }
  // Clearing destroys the values at once but keeps the vector's capacity for the next push.
  void Pop() { scopes_[--depth_].vars.clear(); }

 private:
  // A deque: pushing never moves the scopes below.
  std::deque<Scope> scopes_;
  size_t depth_ = 0;
};

using Chain = std::vector<const CompiledTemplate*>;

// What a name of the render's snapshot finds outside the locals, looked up
// once per render: the data and the globals do not change during one.
struct NameHits {
  // Tells a name not looked up yet from one looked up and found nowhere, since both pointers are
  // null in either case.
  bool known = false;
  const Value* data = nullptr;
  const Value* global = nullptr;
};

// Nodes share this one state. A node that changes `out`, `current`, `chain`, `barrier` or a flag
// for its body saves the old value first and puts it back after. An exception skips the putting
// back, which holds up only because a RenderError ends the whole render.
struct RenderState {
  // Also the owner that a path's slot is checked against before its id is used as an index into
  // `names`.
  const Snapshot* snap = nullptr;
  const Map* data = nullptr;
  // May be null, which FindIn treats as an empty map.
  const Map* globals = nullptr;
  // False inside an include with `only`. It hides the data map alone: macros and globals can still
  // be found.
  bool data_visible = true;
  // Per name of the snapshot (NameSlot::id): what it finds outside the locals.
  std::vector<NameHits> names;
  // False once a dynamic include's templates ran: they may bind any name.
  bool names_exact = true;
  ScopeStack scopes;
  size_t barrier = 0;  // scopes below it are hidden (macro bodies, include only)
  // Where nodes write now: the page itself, or the local buffer of a Capture.
  std::string* out = nullptr;
  bool autoescape = true;
  int include_depth = 0;
  int macro_depth = 0;
  // The template whose macros are in reach and whose name goes into errors. It follows the code
  // being run, so a block or macro switches it to the template that defines it.
  const CompiledTemplate* current = nullptr;
  // The template being rendered first, its root parent last. Blocks are looked up from the front.
  const Chain* chain = nullptr;
  // How often each cycle has advanced, by its target node. The counts last for the whole render
  // and do not restart with a loop.
  std::unordered_map<const void*, size_t> cycles;
  // What each `ifchanged` tag saw last, by node and id of the loop around it.
  std::map<std::pair<const void*, uint64_t>, std::vector<Value>> ifchanged;
  // Starts at 1 because InnermostLoop returns 0 for code outside a loop.
  uint64_t next_loop_id = 1;
  // Holds them until the render ends, since scopes, `ifchanged` keys and macros may point into
  // their syntax trees.
  std::vector<std::shared_ptr<Snapshot>> dynamic;  // templates of dynamic includes
  uint64_t max_steps = 0;
  uint64_t steps_left = 0;  // what the render may still spend of max_steps
  // The caller's values for the functions it calls; never null in a render.
  const CallContext* context = nullptr;
};

namespace {

// Throws with the name of the current template, so `st.current` must still be the one that `pos`
// belongs to.
[[noreturn]] void Fail(const RenderState& st, const Pos& pos, std::string message) {
  throw RenderError{st.current ? st.current->name : "", pos, std::move(message)};
}

// ---- the step budget (template.h) ----

constexpr uint64_t kTextBytesPerStep = 32;
// Text inside a list or map costs eight times as much per byte as text read on its own: 320 bytes
// cost 80 steps here and 10 there.
constexpr uint64_t kNestedTextBytesPerStep = 4;
// A function runs code outside the engine, often a database read of tens of
// microseconds.
constexpr uint64_t kFunctionCallSteps = 100;

// The last field marks the error as a spent budget, which RenderTemplate reports through
// ErrRenderBudgetSpent. Kept out of line, the formatting adds nothing to each inlined Spend.
[[noreturn, gnu::cold, gnu::noinline]] void FailBudget(RenderState& st, const Pos& pos) {
  st.steps_left = 0;
  throw RenderError{st.current ? st.current->name : "", pos,
                    fmt::format("render budget of {} steps spent", st.max_steps), true};
}

// Takes `n` steps from the render's budget; a render that cannot pay stops.
inline void Spend(RenderState& st, const Pos& pos, uint64_t n) {
  // Compared before subtracting, because the unsigned count would wrap to a huge budget. Spending
  // exactly what is left is allowed, and spending 0 passes even when nothing is left.
  if (n > st.steps_left) [[unlikely]]
    FailBudget(st, pos);
  st.steps_left -= n;
}

// Rounds down: 100 bytes cost 3 steps, and a text under 32 bytes costs none.
void SpendOnText(RenderState& st, const Pos& pos, size_t bytes) {
  Spend(st, pos, bytes / kTextBytesPerStep);
}

// The items of a list or map, and what they hold, as far as the budget
// reaches: values built under a budget are only as deep as it allowed.
void SpendOnItems(RenderState& st, const Pos& pos, const Value& v) {
  // Charges only for what an item holds; the step for the item itself is part of the size charged
  // below. A list of an 8-byte text and a number costs 2 steps for the items and 8 / 4 = 2 for the
  // text, so 4.
  auto item = [&](const Value& x) {
    if (x.is_text()) {
      Spend(st, pos, x.as_text().size() / kNestedTextBytesPerStep);
    } else if (x.kind() == Kind::kList || x.kind() == Kind::kMap) {
      SpendOnItems(st, pos, x);
    }
  };
  if (v.kind() == Kind::kList) {
    // The length is paid before the walk, so a list that is too long for the budget stops the
    // render without being read.
    Spend(st, pos, v.as_list().size());
    for (const Value& x : v.as_list()) item(x);
  } else if (v.kind() == Kind::kMap) {
    Spend(st, pos, v.as_map().size());
    for (const auto& [k, x] : v.as_map()) {
      // Keys are charged as nested text too, as they can be as long as the values.
      Spend(st, pos, k.size() / kNestedTextBytesPerStep);
      item(x);
    }
  }
}

// Pays for reading `v`: a text by its bytes, a list or map by its items.
void SpendOnValue(RenderState& st, const Pos& pos, const Value& v) {
  // Numbers, records, functions and none cost nothing to read.
  if (v.is_text()) {
    SpendOnText(st, pos, v.as_text().size());
  } else if (v.kind() == Kind::kList || v.kind() == Kind::kMap) {
    SpendOnItems(st, pos, v);
  }
}

// True when `b` is `a` itself: the same text, list or map storage.
bool SameStorage(const Value& a, const Value& b) {
  // The accessors below are picked by `a`'s kind, so both must have it. Kinds without shared
  // storage give false, and the charge that callers then make is zero for them.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kText:
      return &a.as_text() == &b.as_text();
    case Kind::kList:
      return &a.as_list() == &b.as_list();
    case Kind::kMap:
      return &a.as_map() == &b.as_map();
    default:
      return false;
  }
}

// The limit applies to the current buffer, so a Capture is bounded by itself and its text is
// checked again when it is written to the page. Nothing is appended unless both the limit and the
// budget allow it.
void Write(RenderState& st, const Pos& pos, std::string_view s) {
  if (st.out->size() + s.size() > kMaxOutput) {
    Fail(st, pos, fmt::format("output exceeds the limit of {} bytes", kMaxOutput));
  }
  SpendOnText(st, pos, s.size());
  st.out->append(s);
}

// For values about to be built: callers pass the size of the result before they allocate it.
void CheckSize(const RenderState& st, const Pos& pos, size_t bytes) {
  if (bytes > kMaxOutput) {
    Fail(st, pos, fmt::format("value exceeds the limit of {} bytes", kMaxOutput));
  }
}

// One step per node comes on top of what the node spends itself, so tags that write nothing still
// use up the budget.
void RenderBody(RenderState& st, const Body& body) {
  for (const NodePtr& n : body) {
    Spend(st, n->pos, 1);
    n->Render(st);
  }
}

// Renders `body` into a string of its own.
std::string Capture(RenderState& st, const Body& body) {
  // Nodes below write through `st.out`, so pointing it at `buf` redirects the whole subtree. It
  // must be put back before `buf` is gone.
  std::string buf;
  std::string* saved = st.out;
  st.out = &buf;
  RenderBody(st, body);
  st.out = saved;
  return buf;
}

// For a page that extends a base this gives {page, base}: index 0 is the most derived, and back()
// is the root whose body is rendered. A null `tpl` gives an empty chain, on which back() must not
// be called.
Chain ChainOf(const CompiledTemplate* tpl) {
  Chain chain;
  for (; tpl; tpl = tpl->parent) chain.push_back(tpl);
  return chain;
}

// ---- names ----

const Value* FindLocal(const RenderState& st, std::string_view name) {
  // `i` stays one above the index, so the unsigned count can stop at a barrier of 0. With 3 scopes
  // and a barrier of 1 it searches scope 2, then scope 1, and never scope 0.
  for (size_t i = st.scopes.size(); i > st.barrier; --i) {
    if (const Value* v = st.scopes[i - 1].Find(name)) return v;
  }
  return nullptr;
}

const Value* FindIn(const Map* map, std::string_view name) {
  // A null map holds no names. The pointer returned otherwise stays good as long as the map is not
  // changed.
  if (map == nullptr) return nullptr;
  auto it = map->find(name);
  return it == map->end() ? nullptr : &it->second;
}

// The hits of `p`'s name; null for a path of another snapshot (a dynamic
// include's).
const NameHits* HitsOf(RenderState& st, const PathExpr& p) {
  // An id is an index only within its own snapshot. Used with another one's path it would read the
  // hits of an unrelated name.
  if (p.slot == nullptr || p.slot->owner != st.snap) return nullptr;
  NameHits& h = st.names[p.slot->id];
  if (!h.known) {
    // Cached without regard to `data_visible`, which can change during a render. FindMacroOrData
    // applies it on each lookup, so one entry serves both cases.
    h.data = FindIn(st.data, p.base);
    h.global = FindIn(st.globals, p.base);
    h.known = true;
  }
  return &h;
}

// The locals `p`'s name may be among. A name no tag of the snapshot binds
// is not, unless a dynamic include's templates (another snapshot) run.
const Value* FindLocalOf(const RenderState& st, const PathExpr& p) {
  if (st.names_exact && p.slot != nullptr && p.slot->owner == st.snap && !p.slot->may_be_local) {
    return nullptr;
  }
  return FindLocal(st, p.base);
}

// Macros of the current template and the data map.
const Value* FindMacroOrData(RenderState& st, const PathExpr& p, const NameHits* hits) {
  // Macros come before the data map and before the visibility test: they hide data of the same
  // name, and an include with `only` can still call its own.
  if (st.current && !st.current->macros.empty()) {
    auto it = st.current->macros.find(p.base);
    if (it != st.current->macros.end()) return &it->second;
  }
  if (!st.data_visible) return nullptr;
  return hits ? hits->data : FindIn(st.data, p.base);
}

// Does not look at `data_visible`, so globals are found inside an include with `only` too.
const Value* FindGlobal(const RenderState& st, const PathExpr& p, const NameHits* hits) {
  return hits ? hits->global : FindIn(st.globals, p.base);
}

// Locals, macros of the current template, the data map, then the globals.
const Value* Find(RenderState& st, const PathExpr& p) {
  // The first hit wins even when its value is none, so a local set to none hides data and globals
  // of that name.
  if (const Value* v = FindLocalOf(st, p)) return v;
  const NameHits* hits = HitsOf(st, p);
  if (const Value* v = FindMacroOrData(st, p, hits)) return v;
  return FindGlobal(st, p, hits);
}

// ---- records made by the engine ----

class ForloopRecord final : public Record {
 public:
  // `length` is the number of passes and `parent` the `forloop` value of the loop around this one,
  // or none at the outermost loop.
  ForloopRecord(int64_t counter0, int64_t length, Value parent, uint64_t id)
      : counter0_(counter0), length_(length), parent_(std::move(parent)), id_(id) {}
  std::string_view TypeName() const override { return "forloop"; }
  // Values are worked out on each read from the zero-based counter. On the second of three passes
  // (counter0 1, length 3) Counter is 2, Revcounter 2, Revcounter0 1, and First and Last are both
  // false. Other names give nullopt, which Field turns into none.
  std::optional<Value> Member(std::string_view name) const override {
    if (name == "Counter" || name == "counter") return Value(counter0_ + 1);
    if (name == "Counter0" || name == "counter0") return Value(counter0_);
    if (name == "Revcounter" || name == "revcounter") return Value(length_ - counter0_);
    if (name == "Revcounter0" || name == "revcounter0") return Value(length_ - counter0_ - 1);
    if (name == "First" || name == "first") return Value(counter0_ == 0);
    if (name == "Last" || name == "last") return Value(counter0_ == length_ - 1);
    if (name == "Parentloop" || name == "parentloop") return parent_;
    return std::nullopt;
  }
  // One id covers all passes of one run of a loop; InnermostLoop reads it to key `ifchanged`.
  uint64_t id() const { return id_; }
  // Changes what every holder of the record sees, so ForNode calls it only when no template value
  // has kept the record.
  void MoveTo(int64_t counter0) { counter0_ = counter0; }

 private:
  int64_t counter0_, length_;
  Value parent_;
  uint64_t id_;
};

// Declared ahead because it and BlockRecord::Member call each other.
void RenderBlockAt(RenderState& st, const std::string& name, size_t level);

// `block` inside a block: `block.super` renders the parent's version.
class BlockRecord final : public Record {
 public:
  // `level` is the index in the chain of the version being rendered. The pointers are not owned:
  // the state and the name must outlive the record.
  BlockRecord(RenderState* st, const std::string* name, size_t level)
      : st_(st), name_(name), level_(level) {}
  std::string_view TypeName() const override { return "block"; }
  // The parent's version is rendered when the member is read, not ahead of time. Reading
  // `block.super` twice renders it twice, and both runs are paid for.
  std::optional<Value> Member(std::string_view member) const override {
    if (member != "super" && member != "Super") return std::nullopt;
    const Chain& chain = *st_->chain;
    // Starting past its own level keeps a block from finding itself. Templates that do not define
    // the block are skipped: in {page, mid, base} with the block in page and base only, `super` in
    // page renders level 2.
    for (size_t j = level_ + 1; j < chain.size(); ++j) {
      if (chain[j]->blocks.count(*name_)) {
        std::string buf;
        std::string* saved = st_->out;
        st_->out = &buf;
        RenderBlockAt(*st_, *name_, j);
        st_->out = saved;
        // Marked safe because the outputs inside were already escaped as they were rendered;
        // escaping the text again would break its markup.
        return Value::Safe(std::move(buf));
      }
    }
    // With no parent version, `super` is an empty text and not an error.
    return Value::Safe("");
  }

 private:
  RenderState* st_;
  const std::string* name_;
  size_t level_;
};

void RenderBlockAt(RenderState& st, const std::string& name, size_t level) {
  const Chain& chain = *st.chain;
  // The template at `level` must define the block, as the result of find is used unchecked. Both
  // callers test with count first.
  const BlockNode* def = chain[level]->blocks.find(name)->second;
  const CompiledTemplate* saved = st.current;
  // Macros and error messages inside the block belong to the template that defines it, not to the
  // one whose body placed it.
  st.current = chain[level];
  // The block gets its own scope, so variables set inside it are gone when it ends. It holds a
  // fresh `block` record, which lets nested `super` calls climb one version at a time.
  st.scopes.Push().Set(
      "block",
      Value(std::shared_ptr<const Record>(std::make_shared<BlockRecord>(&st, &def->name, level))));
  RenderBody(st, def->body);
  st.scopes.Pop();
  st.current = saved;
}

// ---- calls ----

// A call's arguments: most calls pass few, held without a heap block.
using Args = boost::container::small_vector<Value, 4>;

Value CallMacro(RenderState& st, const MacroDef& def, Args& args, const Pos& pos) {
  // Checked before the count goes up. Without this limit, a macro that calls itself would be
  // bounded only by the step budget and could exhaust the native stack first.
  if (st.macro_depth + 1 > kMaxMacroDepth) {
    Fail(st, pos, fmt::format("macro recursion deeper than {}", kMaxMacroDepth));
  }
  // Only too many arguments are an error; missing ones are filled in below.
  if (args.size() > def.params.size()) {
    Fail(st, pos,
         fmt::format("macro '{}' takes at most {} arguments, got {}", def.name, def.params.size(),
                     args.size()));
  }
  ++st.macro_depth;
  size_t saved_barrier = st.barrier;
  const CompiledTemplate* saved_current = st.current;
  // Taken before the push, so that just the macro's own scope lies above it. With 3 scopes open
  // the barrier becomes 3 and the new scope has index 3: the caller's locals cannot be seen.
  st.barrier = st.scopes.size();
  st.scopes.Push();
  // The body can then reach the other macros of its template, and itself.
  st.current = def.owner;
  // Parameters are bound one at a time, so a default may use those before it: in a macro with `a`
  // and `b=a`, leaving out `b` gives it the value of `a`. Defaults run behind the barrier and
  // cannot see the caller's locals.
  for (size_t i = 0; i < def.params.size(); ++i) {
    // Stays none for a parameter with neither an argument nor a default.
    Value v;
    if (i < args.size()) {
      // Empties the caller's argument, which is not read again after the call.
      v = std::move(args[i]);
    } else if (def.params[i].second) {
      v = def.params[i].second->Eval(st);
    }
    st.scopes.back().Set(def.params[i].first, std::move(v));
  }
  std::string buf = Capture(st, def.body);
  st.scopes.Pop();
  st.barrier = saved_barrier;
  st.current = saved_current;
  --st.macro_depth;
  // The body has escaped its own outputs, so the result must not be escaped again where it is
  // printed.
  return Value::Safe(std::move(buf));
}

Value Call(RenderState& st, const Function& f, Args&& args, const Pos& pos) {
  // A macro travels as an ordinary Function that carries its definition. It has to be caught here,
  // since calling it through f.Call only returns an error.
  const MacroDef* def = MacroAccess::Get(f);
  Spend(st, pos, def ? 1 : kFunctionCallSteps);
  if (def) return CallMacro(st, *def, args, pos);
  Result<Value> r = f.Call(*st.context, std::span<const Value>(args.data(), args.size()));
  // An error returned by a function ends the render, reported at the place of the call.
  if (!r.ok()) Fail(st, pos, r.error().message());
  // A result is paid for on top of the call: a function that returns a list of 50 numbers costs
  // 100 + 50 steps. Macro results skip this, as their text was charged while it was written.
  SpendOnValue(st, pos, *r);
  return std::move(*r);
}

// Runs left to right. An argument may call a macro and so push and pop scopes, which is why a
// caller must not keep a pointer to a local across this.
Args EvalArgs(RenderState& st, const std::vector<ExprPtr>& args) {
  Args out;
  out.reserve(args.size());
  for (const ExprPtr& a : args) out.push_back(a->Eval(st));
  return out;
}

// ---- paths ----

Value TextIndex(const std::string& s, int64_t index) {
  // The index counts characters, not bytes, so the text is decoded from its start each time: index
  // 1 of "aéb" is "é". Negative indexes and those past the end give none.
  if (index < 0) return Value();
  size_t pos = 0;
  for (int64_t i = 0; pos < s.size(); ++i) {
    text::DecodedRune r = text::DecodeRune(std::string_view(s).substr(pos));
    if (i == index) {
      std::string out;
      text::AppendRune(out, r.rune);
      return Value(std::move(out));
    }
    pos += r.size;
  }
  return Value();
}

Value Index(const Value& v, int64_t index) {
  switch (v.kind()) {
    case Kind::kList: {
      const List& l = v.as_list();
      // There is no counting from the end: -1 gives none, just as an index past the last item
      // does.
      if (index < 0 || static_cast<uint64_t>(index) >= l.size()) return Value();
      return l[static_cast<size_t>(index)];
    }
    case Kind::kText:
      return TextIndex(v.as_text(), index);
    case Kind::kMap: {
      // Map keys are texts, so a number is looked up by its decimal form: `m.3` finds the key "3".
      auto it = v.as_map().find(std::to_string(index));
      return it == v.as_map().end() ? Value() : it->second;
    }
    default:
      return Value();
  }
}

// A missing name or a value without fields gives none and no error. A long path over absent data
// therefore ends quietly in none.
Value Field(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Kind::kMap: {
      auto it = v.as_map().find(name);
      return it == v.as_map().end() ? Value() : it->second;
    }
    case Kind::kRecord:
      return v.as_record()->Member(name).value_or(Value());
    default:
      return Value();
  }
}

Value Subscript(const Value& v, const Value& key) {
  if (key.is_number() && (v.kind() == Kind::kList || v.kind() == Kind::kText)) {
    // A fraction is no position: 1.5 gives none, while 2.0 reads item 2.
    if (key.kind() == Kind::kFloat && key.as_float() != std::trunc(key.as_float())) return Value();
    return Index(v, key.ToInteger());
  }
  // Maps and records take any key by its text form. On a list or text, a key that is not a number
  // falls through to none, so "1" does not index a list.
  if (v.kind() == Kind::kMap || v.kind() == Kind::kRecord) return Field(v, key.ToText());
  return Value();
}

// Writes the base and the first `upto` steps for an error message. Subscripts and arguments are
// expressions and are shortened, so `a.b[x]` comes out as "a.b[...]".
std::string PathText(const PathExpr& p, size_t upto) {
  std::string s = p.base;
  for (size_t i = 0; i < upto && i < p.steps.size(); ++i) {
    const auto& step = p.steps[i];
    switch (step.kind) {
      case PathExpr::Step::kField:
        s += "." + step.name;
        break;
      case PathExpr::Step::kIndex:
        s += "." + std::to_string(step.index);
        break;
      case PathExpr::Step::kSubscript:
        s += "[...]";
        break;
      case PathExpr::Step::kCall:
        s += "(...)";
        break;
    }
  }
  return s;
}

// ---- operators ----

bool IntLike(const Value& v) {
  // Decides whether Arith works in integers. A text counts when all of it is a whole number apart
  // from spaces around it: " 42 " does, "4.2" does not. None and booleans count as well.
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kBool:
    case Kind::kNone:
      return true;
    case Kind::kText:
      return text::Atoi(text::TrimSpace(v.as_text())).has_value();
    default:
      return false;
  }
}

// Signed overflow is undefined in C++, unsigned overflow wraps. Adding 1 to the largest int64_t
// therefore gives the smallest, on every platform.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

Value Arith(RenderState& st, BinaryExpr::Op op, const Value& a, const Value& b, const Pos& pos) {
  if (op == BinaryExpr::kAdd) {
    // A text on either side makes this a join, even if it looks like a number: "1" + 2 is "12",
    // while "5" - 2 falls through to integers and is 3.
    if (a.is_text() || b.is_text()) {
      std::string l = a.ToText(), r = b.ToText();
      // Checked on the two parts, before a joined string of that size is allocated.
      CheckSize(st, pos, l.size() + r.size());
      return Value(l + r);
    }
    if (a.kind() == Kind::kList && b.kind() == Kind::kList) {
      // Measured as the bytes that the new list's values take up, not as the length of its text
      // form.
      CheckSize(st, pos, (a.as_list().size() + b.as_list().size()) * sizeof(Value));
      List out = a.as_list();
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return Value(std::move(out));
    }
  }
  if (IntLike(a) && IntLike(b)) {
    int64_t x = a.ToInteger(), y = b.ToInteger();
    switch (op) {
      case BinaryExpr::kAdd:
        return Value(WrapAdd(x, y));
      case BinaryExpr::kSub:
        return Value(WrapSub(x, y));
      case BinaryExpr::kMul:
        return Value(WrapMul(x, y));
      case BinaryExpr::kDiv:
        if (y == 0) Fail(st, pos, "division by zero");
        // The smallest int64_t divided by -1 does not fit and traps on common processors.
        // Subtracting from 0 gives the same quotient for all other values and wraps for that one.
        if (y == -1) return Value(WrapSub(0, x));
        return Value(x / y);
      case BinaryExpr::kMod:
        if (y == 0) Fail(st, pos, "modulo by zero");
        // The remainder by -1 is 0 for every number, and the native operation has the same
        // overflow as the division.
        if (y == -1) return Value(int64_t{0});
        return Value(x % y);
      case BinaryExpr::kPow: {
        // A negative exponent leaves the integers: 2 to the power -1 is 0.5.
        if (y < 0) return Value(std::pow(static_cast<double>(x), static_cast<double>(y)));
        uint64_t result = 1, base = static_cast<uint64_t>(x);
        // Squares the base once per bit of the exponent, so at most 63 rounds run. For 3 to the
        // 5th (binary 101): bit 1 makes the result 3 and the base 9, bit 0 only makes the base 81,
        // bit 1 makes the result 243. Overflow wraps as in WrapMul.
        for (uint64_t e = static_cast<uint64_t>(y); e; e >>= 1) {
          if (e & 1) result *= base;
          base *= base;
        }
        return Value(static_cast<int64_t>(result));
      }
      default:
        break;
    }
  }
  // Reached when at least one side is not a whole number, so 1 + 2.0 is worked out as a float.
  double x = a.ToFloat(), y = b.ToFloat();
  switch (op) {
    case BinaryExpr::kAdd:
      return Value(x + y);
    case BinaryExpr::kSub:
      return Value(x - y);
    case BinaryExpr::kMul:
      return Value(x * y);
    case BinaryExpr::kDiv:
      // Zero is an error here too, where plain floating point would yield infinity or NaN.
      if (y == 0) Fail(st, pos, "division by zero");
      return Value(x / y);
    case BinaryExpr::kMod:
      if (y == 0) Fail(st, pos, "modulo by zero");
      // The result takes the sign of the left side: -7.5 modulo 2 is -1.5.
      return Value(std::fmod(x, y));
    case BinaryExpr::kPow:
      return Value(std::pow(x, y));
    default:
      return Value();
  }
}

bool Contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Kind::kText:
      // The item is searched by its text form, so 5 is in "15", and an empty text is in every
      // text.
      return container.as_text().find(item.ToText()) != std::string::npos;
    case Kind::kMap:
      // Looks at the keys, not the values, and only a text can match one.
      return item.is_text() && container.as_map().count(item.as_text()) > 0;
    case Kind::kList:
      return std::find(container.as_list().begin(), container.as_list().end(), item) !=
             container.as_list().end();
    case Kind::kRecord:
      // A record contains a name when it has such a member, even one whose value is none.
      return item.is_text() && container.as_record()->Member(item.as_text()).has_value();
    default:
      return false;
  }
}

// A total order for `sorted`: comparable values by value, the rest by kind,
// then by text form.
bool SortLess(const Value& a, const Value& b) {
  if (auto c = Value::Compare(a, b)) return *c < 0;
  bool an = a.is_number(), bn = b.is_number();
  // Where Compare has no answer, numbers go ahead of everything else.
  if (an != bn) return an;
  if (a.kind() != b.kind()) return a.kind() < b.kind();
  return a.ToText() < b.ToText();
}

void WriteValue(RenderState& st, const Pos& pos, const Value& v) {
  // A list's or map's text form is built item by item.
  if (!v.is_text()) SpendOnItems(st, pos, v);
  // Safe values, and all values while auto-escaping is off, are written as they are.
  if (v.safe() || !st.autoescape) {
    if (v.is_text()) {
      Write(st, pos, v.as_text());
    } else {
      Write(st, pos, v.ToText());
    }
    return;
  }
  std::string text;
  // `raw` views either the value's own text or `text`, which is declared outside so that it lives
  // until the append below.
  const std::string_view raw = v.is_text() ? std::string_view(v.as_text()) : (text = v.ToText());
  // Escaping grows a text at most sixfold ("&quot;"): near the limit the
  // escaped text is measured first.
  if (st.out->size() + 6 * raw.size() > kMaxOutput) {
    // Write checks the limit and charges by the escaped length here.
    Write(st, pos, EscapeHTML(raw));
    return;
  }
  // Append goes straight to the buffer, so the charge has to be made here. It counts the raw
  // bytes: 320 of them cost 10 steps, however much escaping adds.
  SpendOnText(st, pos, raw.size());
  AppendEscapedHTML(*st.out, raw);
}

// Returns 0 outside any loop. FindLocal stops at the barrier, so a macro called from a loop counts
// as outside it.
uint64_t InnermostLoop(const RenderState& st) {
  const Value* f = FindLocal(st, "forloop");
  if (!f) return 0;
  // A template may bind the name `forloop` to something else; another type of record then gives 0
  // as well.
  auto* rec = dynamic_cast<const ForloopRecord*>(f->as_record());
  return rec ? rec->id() : 0;
}

// ---- lorem ipsum ----

constexpr std::string_view kLoremCommon =
    "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt "
    "ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation "
    "ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in "
    "reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur "
    "sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit anim id "
    "est laborum.";
// The opening nineteen words of kLoremCommon in lower case, used for word counts that start with
// the familiar text.
constexpr std::string_view kLoremCommonWords[] = {
    "lorem",  "ipsum", "dolor",  "sit",     "amet",   "consectetur", "adipisicing",
    "elit",   "sed",   "do",     "eiusmod", "tempor", "incididunt",  "ut",
    "labore", "et",    "dolore", "magna",   "aliqua"};
constexpr std::string_view kLoremWords[] = {"exercitationem",
                                            "perferendis",
                                            "perspiciatis",
                                            "laborum",
                                            "eveniet",
                                            "sunt",
                                            "iure",
                                            "nam",
                                            "nobis",
                                            "eum",
                                            "cum",
                                            "officiis",
                                            "excepturi",
                                            "odio",
                                            "consectetur",
                                            "quasi",
                                            "aut",
                                            "quisquam",
                                            "vel",
                                            "eligendi",
                                            "itaque",
                                            "non",
                                            "odit",
                                            "tempore",
                                            "quaerat",
                                            "dignissimos",
                                            "facilis",
                                            "neque",
                                            "nihil",
                                            "expedita",
                                            "vitae",
                                            "vero",
                                            "ipsum",
                                            "nisi",
                                            "animi",
                                            "cumque",
                                            "pariatur",
                                            "velit",
                                            "modi",
                                            "natus",
                                            "iusto",
                                            "eaque",
                                            "sequi",
                                            "illo",
                                            "sed",
                                            "ex",
                                            "et",
                                            "voluptatibus",
                                            "tempora",
                                            "veritatis",
                                            "ratione",
                                            "assumenda",
                                            "incidunt",
                                            "nostrum",
                                            "placeat",
                                            "aliquid",
                                            "fuga",
                                            "provident",
                                            "praesentium",
                                            "rem",
                                            "necessitatibus",
                                            "suscipit",
                                            "adipisci",
                                            "quidem",
                                            "possimus",
                                            "voluptas",
                                            "debitis",
                                            "sint",
                                            "accusantium",
                                            "unde",
                                            "sapiente",
                                            "voluptate",
                                            "qui",
                                            "aspernatur",
                                            "laudantium",
                                            "soluta",
                                            "amet",
                                            "quo",
                                            "aliquam",
                                            "saepe",
                                            "culpa",
                                            "libero",
                                            "ipsa",
                                            "dicta",
                                            "reiciendis",
                                            "nesciunt",
                                            "doloribus",
                                            "autem",
                                            "impedit",
                                            "minima",
                                            "maiores",
                                            "repudiandae",
                                            "ipsam",
                                            "obcaecati",
                                            "ullam",
                                            "enim",
                                            "totam",
                                            "delectus",
                                            "ducimus",
                                            "quis",
                                            "voluptates",
                                            "dolores",
                                            "molestiae",
                                            "harum",
                                            "dolorem",
                                            "quia",
                                            "voluptatem",
                                            "molestias",
                                            "magni",
                                            "distinctio",
                                            "omnis",
                                            "illum",
                                            "dolorum",
                                            "voluptatum",
                                            "ea",
                                            "quas",
                                            "quam",
                                            "corporis",
                                            "quae",
                                            "blanditiis",
                                            "atque",
                                            "deserunt",
                                            "laboriosam",
                                            "earum",
                                            "consequuntur",
                                            "hic",
                                            "cupiditate",
                                            "quibusdam",
                                            "accusamus",
                                            "ut",
                                            "rerum",
                                            "error",
                                            "minus",
                                            "eius",
                                            "ab",
                                            "ad",
                                            "nemo",
                                            "fugit",
                                            "officia",
                                            "at",
                                            "in",
                                            "id",
                                            "quos",
                                            "reprehenderit",
                                            "numquam",
                                            "iste",
                                            "fugiat",
                                            "sit",
                                            "inventore",
                                            "beatae",
                                            "repellendus",
                                            "magnam",
                                            "recusandae",
                                            "quod",
                                            "explicabo",
                                            "doloremque",
                                            "aperiam",
                                            "consequatur",
                                            "asperiores",
                                            "commodi",
                                            "optio",
                                            "dolor",
                                            "labore",
                                            "temporibus",
                                            "repellat",
                                            "veniam",
                                            "architecto",
                                            "est",
                                            "esse",
                                            "mollitia",
                                            "nulla",
                                            "a",
                                            "similique",
                                            "eos",
                                            "alias",
                                            "dolore",
                                            "tenetur",
                                            "deleniti",
                                            "porro",
                                            "facere",
                                            "maxime",
                                            "corrupti"};

std::mt19937_64& Rng() {
  // One generator per thread, seeded on first use: the engine is not made for use by several
  // threads at once, and this needs no lock.
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

std::string_view RandomWord() {
  // The distribution includes both ends, hence `n - 1` as its upper bound.
  constexpr size_t n = std::size(kLoremWords);
  return kLoremWords[std::uniform_int_distribution<size_t>(0, n - 1)(Rng())];
}

std::string LoremWords(size_t count, bool common) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    // The familiar words run out after nineteen; longer requests continue with random ones.
    if (common && i < std::size(kLoremCommonWords)) {
      out += kLoremCommonWords[i];
    } else {
      out += RandomWord();
    }
    // Stops just past the limit, not at it, so that Write sees a text too long and fails instead
    // of printing a cut one.
    if (out.size() > kMaxOutput) break;
  }
  return out;
}

std::string LoremSentence() {
  std::string s;
  // One to four parts of 3 to 12 words, joined by commas, so a sentence has 3 to 48 words.
  size_t sections = std::uniform_int_distribution<size_t>(1, 4)(Rng());
  for (size_t i = 0; i < sections; ++i) {
    if (i) s += ", ";
    s += LoremWords(std::uniform_int_distribution<size_t>(3, 12)(Rng()), false);
  }
  // There is always a first letter, as each part has at least three words. The cast matters
  // because toupper is undefined for negative char values.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  s += std::uniform_int_distribution<int>(0, 1)(Rng()) ? '.' : '?';
  return s;
}

std::string LoremParagraph() {
  std::string p;
  size_t n = std::uniform_int_distribution<size_t>(1, 4)(Rng());
  for (size_t i = 0; i < n; ++i) {
    if (i) p += ' ';
    p += LoremSentence();
  }
  return p;
}

}  // namespace

// ---- expressions ----

Value LiteralExpr::Eval(RenderState&) const { return value; }

Value ListExpr::Eval(RenderState& st) const {
  List out;
  out.reserve(items.size());
  for (const ExprPtr& e : items) out.push_back(e->Eval(st));
  Value list(std::move(out));
  // Paid in full: a list wrapped in a list on every pass of a loop costs
  // more each time, which keeps any list the budget allows shallow.
  SpendOnItems(st, pos, list);
  return list;
}

Value PathExpr::Eval(RenderState& st) const {
  if (plain) {
    Value holder;
    const Value& found = Peek(st, holder);
    // Peek returned `holder` itself only when it had to make the value; that one can be moved out.
    // Any other result lives in a scope, the data or the globals and has to be copied.
    return &found == &holder ? std::move(holder) : found;
  }
  Value v;
  size_t i = 0;
  if (!steps.empty() && steps[0].kind == Step::kCall) {
    // `name(...)`: a data value that is not callable gives way to the set's
    // global function of that name.
    const Value* local = FindLocalOf(st, *this);
    const NameHits* hits = HitsOf(st, *this);
    const Value* found = local ? local : FindMacroOrData(st, *this, hits);
    const Value* global = FindGlobal(st, *this, hits);
    const Value* chosen = found;
    if (!chosen || !chosen->as_function()) {
      // A local gives way in the same manner as data: with a number bound to `range` and a global
      // function `range`, `range(3)` calls the function.
      if (global && global->as_function()) {
        chosen = global;
      } else if (!chosen) {
        // Nothing else was found, so even a global that is no function is taken; it is then
        // reported as such below.
        chosen = global;
      }
    }
    // A local is copied before the arguments run, which may run macros that
    // push and pop scopes. Globals, macros and data stay put for the render,
    // and are not copied: a global function is shared by every thread, and
    // copying it is a write to one shared count.
    Value copied;
    if (chosen != nullptr && chosen == local) {
      copied = *chosen;
      chosen = &copied;
    }
    // Arguments run even if the name turns out to be unknown, so their effects and their cost do
    // not depend on it.
    Args args = EvalArgs(st, steps[0].args);
    if (const Function* f = chosen ? chosen->as_function() : nullptr) {
      v = Call(st, *f, std::move(args), steps[0].pos);
    } else if (chosen != nullptr && !chosen->is_none()) {
      // Calling an unknown name or a none value is not an error and leaves `v` none; only a real
      // value that is no function fails.
      Fail(st, pos, fmt::format("'{}' is not a function", base));
    }
    // The call step has been used up, so the loop goes on with the one after it.
    i = 1;
  } else {
    if (const Value* found = Find(st, *this)) v = *found;
  }
  // Goes one round further than there are steps, so that a function at the very end of the path is
  // still called.
  for (;; ++i) {
    // With parentheses next, the call step has to run the function, or the arguments written there
    // would be lost.
    bool next_is_call = i < steps.size() && steps[i].kind == Step::kCall;
    // A function reached without parentheses is called when it needs no
    // arguments.
    if (const Function* f = v.as_function(); f && !next_is_call && f->min_args() == 0) {
      Value fn = std::move(v);  // keeps the function alive while it runs
      v = Call(st, *fn.as_function(), {}, i == 0 ? pos : steps[i - 1].pos);
    }
    if (i >= steps.size()) break;
    const Step& s = steps[i];
    switch (s.kind) {
      case Step::kField:
        v = Field(v, s.name);
        break;
      case Step::kIndex:
        v = Index(v, s.index);
        break;
      case Step::kSubscript:
        v = Subscript(v, s.subscript->Eval(st));
        break;
      case Step::kCall: {
        Args args = EvalArgs(st, s.args);
        // A call on none stays none, in line with missing fields. Its arguments have run by then.
        if (v.is_none()) break;
        const Function* f = v.as_function();
        // Names the part of the path before the call, which is the value that could not be called.
        if (!f) Fail(st, s.pos, fmt::format("'{}' is not a function", PathText(*this, i)));
        Value fn = v;  // keeps the function alive while it runs
        v = Call(st, *f, std::move(args), s.pos);
        break;
      }
    }
  }
  return v;
}

// Returns the value where it lies when it can, and through `holder` when it had to be made. The
// caller must keep `holder` alive and run nothing that changes the scopes while it uses the
// reference.
const Value& PathExpr::Peek(RenderState& st, Value& holder) const {
  // Calls and subscripts evaluate expressions, which may run macros and
  // move the locals: such paths are evaluated whole.
  if (!plain) {
    holder = Eval(st);
    return holder;
  }
  // Gives missing values something lasting to refer to.
  static const Value kNone;
  const Value* cur = Find(st, *this);
  if (cur == nullptr) cur = &kNone;
  for (size_t i = 0;; ++i) {
    if (const Function* f = cur->as_function(); f && f->min_args() == 0) {
      Value fn = *cur;  // the call may move what `cur` points into
      // Built apart from `holder`, because `cur` may already point to or into it. The error
      // position is that of the step that led to the function.
      Value out = Call(st, *fn.as_function(), {}, i == 0 ? pos : steps[i - 1].pos);
      holder = std::move(out);
      cur = &holder;
    }
    if (i >= steps.size()) break;
    const Step& s = steps[i];
    if (s.kind == Step::kField && cur->kind() == Kind::kMap) {
      // In-place steps only move the pointer; no map or list on the way is copied.
      auto it = cur->as_map().find(s.name);
      cur = it == cur->as_map().end() ? &kNone : &it->second;
    } else if (s.kind == Step::kIndex && cur->kind() == Kind::kList) {
      const List& l = cur->as_list();
      cur = s.index < 0 || static_cast<uint64_t>(s.index) >= l.size()
                ? &kNone
                : &l[static_cast<size_t>(s.index)];
    } else {
      // Here too `cur` may lie inside `holder`, so the new value has to be complete before the old
      // one is overwritten.
      Value out = s.kind == Step::kField ? Field(*cur, s.name) : Index(*cur, s.index);
      holder = std::move(out);
      cur = &holder;
    }
  }
  return *cur;
}

Value UnaryExpr::Eval(RenderState& st) const {
  Value v = operand->Eval(st);
  switch (op) {
    case kNot:
      return Value(!v.Truthy());
    case kNeg:
      if (v.kind() == Kind::kFloat) return Value(-v.as_float());
      // Whole numbers stay integers, also from text: "5" becomes -5. The smallest int64_t has no
      // positive counterpart and wraps to itself.
      if (IntLike(v)) return Value(WrapSub(0, v.ToInteger()));
      // Whatever else there is goes through float, so "2.5" becomes -2.5.
      return Value(-v.ToFloat());
    case kPos:
      // A plus sign turns a text into a number, "7" into 7, and leaves numbers as they are.
      if (v.is_number()) return v;
      if (IntLike(v)) return Value(v.ToInteger());
      return Value(v.ToFloat());
  }
  return v;
}

Value BinaryExpr::Eval(RenderState& st) const {
  // `or` and `and` give a boolean, not one of their operands, and do not evaluate the right side
  // when the left one decides.
  if (op == kOr) return Value(left->Eval(st).Truthy() || right->Eval(st).Truthy());
  if (op == kAnd) return Value(left->Eval(st).Truthy() && right->Eval(st).Truthy());
  // Left before right in separate statements, as both may call functions and C++ would not fix the
  // order of two arguments.
  Value a = left->Eval(st);
  Value b = right->Eval(st);
  // Comparing, searching and joining read both sides whole.
  SpendOnValue(st, pos, a);
  SpendOnValue(st, pos, b);
  switch (op) {
    case kEq:
      return Value(a == b);
    case kNe:
      return Value(!(a == b));
    case kLt: {
      auto c = Value::Compare(a, b);
      // Values that cannot be compared make all four order tests false, so `a < b` and `a >= b`
      // can both fail.
      return Value(c && *c < 0);
    }
    case kGt: {
      auto c = Value::Compare(a, b);
      return Value(c && *c > 0);
    }
    case kLe: {
      auto c = Value::Compare(a, b);
      return Value(c && *c <= 0);
    }
    case kGe: {
      auto c = Value::Compare(a, b);
      return Value(c && *c >= 0);
    }
    case kIn:
      // The sides swap: in `a in b` the container is on the right, and Contains takes it first.
      return Value(Contains(b, a));
    case kNotIn:
      return Value(!Contains(b, a));
    default:
      return Arith(st, op, a, b, pos);
  }
}

Value FilterExpr::Eval(RenderState& st) const {
  Value holder;
  Peek(st, holder);  // a filter's result is always made into the holder
  return holder;
}

const Value& FilterExpr::Peek(RenderState& st, Value& holder) const {
  // The input is read in place unless the argument could move it (anything
  // but a literal may run a macro).
  Value in_holder, arg_holder;
  const bool still = !call.arg || dynamic_cast<const LiteralExpr*>(call.arg.get()) != nullptr;
  // Both arms are lvalues, so `in` refers to an existing value and not to a temporary. The input
  // is evaluated before the argument in either case.
  const Value& in = still ? operand->Peek(st, in_holder) : (in_holder = operand->Eval(st));
  // A filter without an argument gets a null pointer, which differs from an argument that is none.
  const Value* arg = call.arg ? &call.arg->Peek(st, arg_holder) : nullptr;
  Spend(st, call.pos, 1);
  SpendOnValue(st, call.pos, in);
  if (arg) SpendOnValue(st, call.pos, *arg);
  // `in` may refer to `in_holder` but not to `holder`, so the input is still intact when it is
  // compared with the result.
  holder = (*call.filter)(in, arg, st.autoescape);
  // A filter that hands its input back has built nothing new and is not charged a second time.
  if (!SameStorage(holder, in)) SpendOnValue(st, call.pos, holder);
  return holder;
}

// ---- nodes ----

void TextNode::Render(RenderState& st) const { Write(st, pos, text); }

void OutputNode::Render(RenderState& st) const {
  // Declared before the call because the reference Peek returns may point to it.
  Value holder;
  WriteValue(st, pos, expr->Peek(st, holder));
}

// Conditions after the first true one are not evaluated. No scope is opened, so a `set` inside a
// branch lasts beyond the `if`.
void IfNode::Render(RenderState& st) const {
  for (const auto& [cond, body] : branches) {
    Value holder;
    if (cond->Peek(st, holder).Truthy()) {
      RenderBody(st, body);
      return;
    }
  }
  RenderBody(st, otherwise);
}

void ForNode::Render(RenderState& st) const {
  // The loop holds its own value, so a body that rebinds the variable it came from does not
  // disturb it.
  Value s = seq->Eval(st);
  // Every pass runs unless the render fails, so the loop pays for them all
  // before it lays out their items: one the budget cannot pay for never
  // builds 30 million of them for a text of 30 MB.
  switch (s.kind()) {
    case Kind::kList:
      Spend(st, pos, s.as_list().size());
      break;
    case Kind::kMap:
      Spend(st, pos, s.as_map().size());
      break;
    case Kind::kText:
      // A text is looped over by character, so the price is the rune count and not the byte
      // length.
      Spend(st, pos, text::RuneCount(s.as_text()));
      break;
    default:
      break;
  }
  std::vector<std::pair<Value, Value>> items;
  bool two = !value_var.empty();
  switch (s.kind()) {
    case Kind::kList:
      items.reserve(s.as_list().size());
      for (const Value& item : s.as_list()) {
        if (two && item.kind() == Kind::kList) {
          // With two loop variables, a list item is taken apart: [["a", 1], ["b", 2]] binds "a"
          // and 1, then "b" and 2. An inner list with one item leaves the second variable none,
          // and items past the second are ignored.
          items.emplace_back(Index(item, 0), Index(item, 1));
        } else {
          // An item that is not a list goes whole to the first variable.
          items.emplace_back(item, Value());
        }
      }
      break;
    case Kind::kMap:
      // The key comes first, so a loop with one variable over a map gets its keys.
      for (const auto& [k, v] : s.as_map()) items.emplace_back(Value(k), v);
      break;
    case Kind::kText: {
      std::string_view t = s.as_text();
      while (!t.empty()) {
        text::DecodedRune r = text::DecodeRune(t);
        std::string ch;
        text::AppendRune(ch, r.rune);
        items.emplace_back(Value(std::move(ch)), Value());
        t.remove_prefix(r.size);
      }
      break;
    }
    default:
      break;
  }
  // Also the way out for values that cannot be looped over, such as numbers or none. The `empty`
  // body runs in the surrounding scope, without a new `forloop`.
  if (items.empty()) {
    RenderBody(st, empty);
    return;
  }
  if (sorted) {
    // Comparisons read the items themselves, so their contents are paid for in addition to the
    // passes.
    SpendOnItems(st, pos, s);
    // Sorts by the first variable alone; items that compare equal keep their order.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return SortLess(a.first, b.first); });
  }
  // Done after sorting, so both together give descending order.
  if (reversed) std::reverse(items.begin(), items.end());
  const Value* outer = FindLocal(st, "forloop");
  // Copied, since this loop binds the same name in its own scope. The copy also counts as a holder
  // of the outer record, so an inner record that was kept still shows the right outer pass.
  Value parent = outer ? *outer : Value();
  // New for each run of the loop, not for each tag: an inner loop starts over with `ifchanged` on
  // every pass of the outer one.
  uint64_t id = st.next_loop_id++;
  int64_t n = static_cast<int64_t>(items.size());
  // One scope serves all passes, so what a body sets is still there on the next pass and ends with
  // the loop. The reference stays good while the body pushes scopes, as they are held in a deque.
  Scope& scope = st.scopes.Push();
  std::shared_ptr<ForloopRecord> loop;
  for (int64_t i = 0; i < n; ++i) {
    // Items are moved out, each being used once. Setting the name on every pass also undoes any
    // rebinding by the body.
    scope.Set(key_var, std::move(items[i].first));
    if (two) scope.Set(value_var, std::move(items[i].second));
    // When only this loop and its scope hold the last pass's record, no one
    // can see it change: it counts on instead of a new one per pass.
    if (loop != nullptr && loop.use_count() == 2) {
      loop->MoveTo(i);
    } else {
      // A body that stored `forloop` in a variable is a third holder, so that copy keeps the
      // counts of its pass. A body that rebound the name lowers the count to 1, and the name is
      // bound afresh here.
      loop = std::make_shared<ForloopRecord>(i, n, parent, id);
      scope.Set("forloop", Value(std::shared_ptr<const Record>(loop)));
    }
    RenderBody(st, body);
  }
  st.scopes.Pop();
}

// The values of `vars`, evaluated before the scope they go into opens.
std::vector<Value> EvalVars(RenderState& st,
                            const std::vector<std::pair<std::string, ExprPtr>>& vars) {
  std::vector<Value> values;
  values.reserve(vars.size());
  // None of the variables sees another from the same tag: in a `with` that sets `a` and then
  // `b=a`, `b` gets the outer `a`.
  for (const auto& var : vars) values.push_back(var.second->Eval(st));
  return values;
}

void SetAll(Scope& scope, const std::vector<std::pair<std::string, ExprPtr>>& vars,
            std::vector<Value>& values) {
  // `values` must be the result of EvalVars for the same `vars`, as the two are matched by index.
  for (size_t i = 0; i < vars.size(); ++i) scope.Set(vars[i].first, std::move(values[i]));
}

void WithNode::Render(RenderState& st) const {
  std::vector<Value> values = EvalVars(st, vars);
  SetAll(st.scopes.Push(), vars, values);
  RenderBody(st, body);
  st.scopes.Pop();
}

void SetNode::Render(RenderState& st) const {
  Value v = expr->Eval(st);
  // Binds in the innermost scope only. A variable of the same name further out is hidden, not
  // changed, and is seen again once this scope closes.
  st.scopes.back().Set(name, std::move(v));
}

void BlockNode::Render(RenderState& st) const {
  const Chain& chain = *st.chain;
  // Starts at the most derived template, so a child's version replaces the body written here. With
  // {page, base}, a block in base's body renders page's version at level 0 if there is one.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i]->blocks.count(name)) {
      RenderBlockAt(st, name, i);
      return;
    }
  }
  // A block of a template outside the chain (cannot happen): render it as is.
  RenderBody(st, body);
}

void IncludeNode::Render(RenderState& st) const {
  const CompiledTemplate* tpl = target;
  if (dynamic) {
    Value name = dynamic->Eval(st);
    std::string n = name.ToText();
    auto it = st.snap->templates.find(n);
    // Templates already compiled into the snapshot are tried first; the loader is asked only for
    // names not found there.
    if (it != st.snap->templates.end()) {
      tpl = it->second.get();
    } else if (st.snap->loader) {
      auto loaded = st.snap->loader->Load(n, from);
      if (!loaded.ok()) Fail(st, pos, loaded.error().message());
      if (loaded->has_value()) {
        // The loaded template may carry another name than the one asked for, and that one may be
        // compiled already.
        auto known = st.snap->templates.find((*loaded)->name);
        if (known != st.snap->templates.end()) {
          tpl = known->second.get();
        } else {
          // Compiling reads the whole source, so it is paid for first.
          SpendOnText(st, pos, (*loaded)->content.size());
          auto snap = std::make_shared<Snapshot>();
          // Includes inside the loaded template need the loader as well, since its snapshot starts
          // out empty.
          snap->loader = st.snap->loader;
          try {
            tpl = CompileInto(*snap, (*loaded)->name, (*loaded)->content);
          } catch (NamedCompileError& e) {
            // A syntax error in the loaded template becomes a render failure at this tag, with the
            // position inside that template in the message.
            Fail(st, pos,
                 FormatError(e.view, e.error.where, e.error.line, e.error.col, e.error.near,
                             e.error.message));
          }
          // `tpl` points into this snapshot, which has to live until the render ends and not just
          // until this tag is done.
          st.dynamic.push_back(std::move(snap));
          st.names_exact = false;
        }
      }
    }
    if (!tpl && !if_exists) Fail(st, pos, fmt::format("template '{}' does not exist", n));
  }
  // Only reached without a template when `if_exists` allows it; the tag then writes nothing.
  if (!tpl) return;
  // Stops templates that include themselves or each other without end.
  if (st.include_depth + 1 > kMaxIncludeDepth) {
    Fail(st, pos, fmt::format("include nesting deeper than {}", kMaxIncludeDepth));
  }
  // Evaluated before anything is hidden or switched, so that the values passed on can use the
  // caller's locals and data even with `only`.
  std::vector<Value> values = EvalVars(st, with);
  ++st.include_depth;
  size_t saved_barrier = st.barrier;
  bool saved_data = st.data_visible;
  const CompiledTemplate* saved_current = st.current;
  const Chain* saved_chain = st.chain;
  if (only) {
    // Set before the push below, so the scope with the passed values is the first one the template
    // can see.
    st.barrier = st.scopes.size();
    st.data_visible = false;
  }
  SetAll(st.scopes.Push(), with, values);
  Chain chain = ChainOf(tpl);
  // Blocks in the included template are resolved along its own parents, not the includer's.
  // `chain` is local, so the old pointer has to be back before this returns.
  st.chain = &chain;
  st.current = chain.back();
  RenderBody(st, chain.back()->body);
  st.scopes.Pop();
  st.chain = saved_chain;
  st.current = saved_current;
  st.data_visible = saved_data;
  st.barrier = saved_barrier;
  --st.include_depth;
}

void AutoescapeNode::Render(RenderState& st) const {
  bool saved = st.autoescape;
  st.autoescape = on;
  RenderBody(st, body);
  // Going back to the saved value, not to a fixed one, lets these tags nest.
  st.autoescape = saved;
}

void SpacelessNode::Render(RenderState& st) const {
  std::string buf = Capture(st, body);
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string out;
  out.reserve(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) {
    out += buf[i];
    if (buf[i] == '>') {
      size_t j = i + 1;
      while (j < buf.size() && is_space(buf[j])) ++j;
      // Drops white space only if it lies between two tags; before text or at the end it is kept.
      // For "<b>  <i>", `i` is 2 and `j` 5, so `i` becomes 4 and the loop's own step lands on the
      // "<".
      if (j > i + 1 && j < buf.size() && buf[j] == '<') i = j - 1;
    }
  }
  // White space at both ends goes too, whether or not a tag is next to it.
  size_t b = 0, e = out.size();
  while (b < e && is_space(out[b])) ++b;
  while (e > b && is_space(out[e - 1])) --e;
  Write(st, pos, std::string_view(out).substr(b, e - b));
}

void FilterNode::Render(RenderState& st) const {
  // The body is the template's own markup, safe to the filters, except to an
  // `escape` right on it, which is there to escape it (auto-escaping on or
  // off).
  const std::string& first = filters.front().name;
  std::string captured = Capture(st, body);
  Value v = first == "escape" || first == "e" ? Value(std::move(captured))
                                              : Value::Safe(std::move(captured));
  // Filters run from left to right, each on the result of the one before. Each pays for reading
  // its input, so a long chain over a long text pays many times.
  for (const FilterCall& f : filters) {
    Spend(st, f.pos, 1);
    SpendOnValue(st, f.pos, v);
    Value out;
    if (f.arg) {
      Value arg = f.arg->Eval(st);
      SpendOnValue(st, f.pos, arg);
      out = (*f.filter)(v, &arg, st.autoescape);
    } else {
      out = (*f.filter)(v, nullptr, st.autoescape);
    }
    if (!SameStorage(out, v)) SpendOnValue(st, f.pos, out);
    v = std::move(out);
  }
  // Written without escaping whatever the last filter returned, because the text is the template's
  // own markup.
  Write(st, pos, v.is_text() ? v.as_text() : v.ToText());
}

void NowNode::Render(RenderState& st) const {
  std::string s = timefmt::Format(timefmt::Now(), layout);
  // With `as` the time is stored as an ordinary text and nothing is written.
  if (!as.empty()) {
    st.scopes.back().Set(as, Value(std::move(s)));
    return;
  }
  Write(st, pos, s);
}

void FirstofNode::Render(RenderState& st) const {
  Value chosen;
  for (const ExprPtr& e : values) {
    // Stops at the first true value; the expressions after it are not evaluated.
    Value v = e->Eval(st);
    if (v.Truthy()) {
      chosen = std::move(v);
      break;
    }
  }
  if (!as.empty()) {
    st.scopes.back().Set(as, std::move(chosen));
    return;
  }
  // If none was true, `chosen` is none and is written as such. With `as`, the name is still bound,
  // to none.
  WriteValue(st, pos, chosen);
}

void CycleNode::Render(RenderState& st) const {
  // Starts at 0 on first use. Tags that share a target share the count. The reference stays good
  // while the value below is evaluated, even if other cycles are added, since unordered_map does
  // not move its elements.
  size_t& counter = st.cycles[target];
  // Wraps around: with three values, counts 0, 1, 2, 3 pick values 0, 1, 2, 0. The list must not
  // be empty.
  Value v = target->values[counter % target->values.size()]->Eval(st);
  ++counter;
  if (!as.empty()) st.scopes.back().Set(as, v);
  // A silent cycle still advances and can still bind its name.
  if (!target->silent) WriteValue(st, pos, v);
}

void IfchangedNode::Render(RenderState& st) const {
  std::vector<Value> now;
  std::string rendered;
  if (watch.empty()) {
    // With nothing to watch, the rendered body itself is compared, so it is rendered on every
    // pass, its effects included. The captured text is then written and not rendered a second
    // time.
    rendered = Capture(st, body);
    now.push_back(Value(rendered));
  } else {
    for (const ExprPtr& e : watch) {
      now.push_back(e->Eval(st));
      SpendOnValue(st, e->pos, now.back());  // compared with the last pass's
    }
  }
  // The loop id makes each run of a loop start fresh; all uses outside loops share the id 0.
  auto key = std::make_pair(static_cast<const void*>(this), InnermostLoop(st));
  auto it = st.ifchanged.find(key);
  // The first time always counts as changed.
  bool changed = it == st.ifchanged.end() || it->second != now;
  if (changed) {
    st.ifchanged[key] = std::move(now);
    if (watch.empty()) {
      Write(st, pos, rendered);
    } else {
      RenderBody(st, body);
    }
  } else {
    RenderBody(st, otherwise);
  }
}

void IfequalNode::Render(RenderState& st) const {
  bool equal = a->Eval(st) == b->Eval(st);
  // `negate` swaps the bodies: equal values with `negate` off, or unequal ones with it on, render
  // `body`.
  RenderBody(st, equal != negate ? body : otherwise);
}

void WidthratioNode::Render(RenderState& st) const {
  Value v = value->Eval(st), mv = max_value->Eval(st), mw = max_width->Eval(st);
  std::string s;
  Value result;
  // Other kinds, such as none or a list, make the result none instead of being read as 0.
  bool numeric = (v.is_number() || v.is_text()) && (mv.is_number() || mv.is_text()) &&
                 (mw.is_number() || mw.is_text());
  if (numeric) {
    double x = v.ToFloat(), m = mv.ToFloat(), w = mw.ToFloat();
    // A maximum of zero gives 0 and no division.
    if (m == 0) {
      result = Value(int64_t{0});
    } else {
      // Halves round to the even neighbour: 87.5 gives 88, 86.5 gives 86.
      double r = std::nearbyint(x / m * w);
      // Infinity and NaN have no integer form and leave the result none.
      if (std::isfinite(r)) result = Value(static_cast<int64_t>(r));
    }
  }
  s = result.ToText();
  if (!as.empty()) {
    st.scopes.back().Set(as, std::move(result));
    return;
  }
  Write(st, pos, s);
}

void LoremNode::Render(RenderState& st) const {
  int64_t n = 1;
  if (count) n = count->Eval(st).ToInteger();
  // A negative count writes nothing, like 0.
  if (n < 0) n = 0;
  // No more units than this could fit in the output, so larger counts add nothing.
  n = std::min<int64_t>(n, kMaxOutput);
  std::string out;
  if (method == 'w') {
    out = LoremWords(static_cast<size_t>(n), !random);
  } else {
    // Ends once the text is past the limit; Write then reports the failure.
    for (int64_t i = 0; i < n && out.size() <= kMaxOutput; ++i) {
      // The familiar paragraph comes first unless `random` is set, and the rest are made up.
      std::string para = (i == 0 && !random) ? std::string(kLoremCommon) : LoremParagraph();
      if (method == 'p') {
        if (i) out += "\n\n";
        out += "<p>" + para + "</p>";
      } else {
        if (i) out += "\n\n";
        out += para;
      }
    }
  }
  Write(st, pos, out);
}

// ---- macros ----

Value MacroAccess::Make(const MacroDef* def) {
  // Accepts from zero arguments up, because CallMacro checks the count itself. Zero as the minimum
  // also means that a macro's bare name in a path calls it without parentheses.
  Function f(
      def->name,
      [](std::span<const Value>) -> Result<Value> {
        // Answers callers that use the function directly; a template's call goes through Call,
        // which runs the definition instead.
        return errors::New("a macro can only be called from a template");
      },
      0, Function::kVariadic);
  // Non-owning: the snapshot that holds the definition outlives the render.
  f.macro_ = std::shared_ptr<const void>(std::shared_ptr<const void>(), def);
  return Value(std::move(f));
}

const MacroDef* MacroAccess::Get(const Function& f) {
  // Null for an ordinary function, which is how Call tells the two apart.
  return static_cast<const MacroDef*>(f.macro_.get());
}

// ---- entry point ----

Result<std::string> RenderTemplate(const Snapshot& snap, const CompiledTemplate& tpl,
                                   const Map& data, const Map* globals,
                                   const RenderOptions& options) {
  std::string out;
  // Reserves the size the last successful render of this template had, to save growing the string
  // step by step. The value is only a hint, so relaxed order is enough.
  out.reserve(tpl.output_hint.load(std::memory_order_relaxed));
  RenderState st;
  st.snap = &snap;
  st.data = &data;
  st.globals = globals;
  st.out = &out;
  st.max_steps = options.max_steps;
  st.steps_left = options.max_steps;
  static const CallContext kNoContext;
  // Functions get a context by reference, so an empty one stands in when the caller gives none.
  st.context = options.context != nullptr ? options.context : &kNoContext;
  // HitsOf indexes this by slot id without a check, so it needs an entry for every name of the
  // snapshot before rendering starts.
  st.names.resize(snap.names.size());
  // The base scope, where a `set` at the top level of a template binds its name.
  st.scopes.Push();
  try {
    Chain chain = ChainOf(&tpl);
    st.chain = &chain;
    st.current = chain.back();
    // A template that extends others starts at its root parent's body; its own content comes in
    // through the blocks.
    RenderBody(st, chain.back()->body);
  } catch (RenderError& e) {
    std::string text =
        FormatError(e.view, "execution", e.pos.line, e.pos.col, e.pos.near, e.message);
    // Wrapped so that callers can tell a spent budget from a mistake in the template. On every
    // error the output so far is dropped.
    if (e.budget_spent) return errors::Wrapf(ErrRenderBudgetSpent, "{}", text);
    return errors::New(std::move(text));
  } catch (std::bad_alloc&) {
    // Has to come before the handler for std::exception, its base class. No position is known for
    // either, hence the zeros.
    return errors::New(FormatError(tpl.name, "execution", 0, 0, "", "out of memory"));
  } catch (std::exception& e) {
    return errors::New(FormatError(tpl.name, "execution", 0, 0, "", e.what()));
  }
  // Capped: a rare huge page should not make the next one reserve as much.
  const size_t hint = std::min<size_t>(out.size(), 1 << 20);
  // Writing only on a change keeps renders on several threads from invalidating each other's cache
  // line for the same value.
  if (hint != tpl.output_hint.load(std::memory_order_relaxed)) {
    tpl.output_hint.store(hint, std::memory_order_relaxed);
  }
  return out;
}

}  // namespace nabix::tmpl::internal

namespace nabix::tmpl {

// Compared against, not shown alone: RenderTemplate wraps it with the position and the step limit.
const Error ErrRenderBudgetSpent = errors::New("render budget spent");

}  // namespace nabix::tmpl
