// Compiled templates: the syntax tree, the snapshot of a set and the render
// state (internal to the engine). A tree is built once by the parser and only
// read afterwards, so any number of renders may walk it at once; everything a
// render changes lives in its RenderState.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/template/lexer.h"
#include "internal/platform/template/template.h"
#include "internal/platform/template/value.h"

namespace nabix::tmpl::internal {

inline constexpr int kMaxNesting = 256;                 // expressions and tags
inline constexpr int kMaxIncludeDepth = 32;             // include and extends
inline constexpr int kMaxMacroDepth = 100;              // macro recursion
inline constexpr size_t kMaxOutput = 32 * 1024 * 1024;  // bytes

struct RenderState;
struct CompiledTemplate;

struct Pos {
  int line = 0;
  int col = 0;
  std::string near;
};

// ---- Expressions ----

struct Expr {
  Pos pos;
  int depth = 1;  // height of the subtree, bounded by kMaxNesting
  virtual ~Expr() = default;
  virtual Value Eval(RenderState& st) const = 0;
  // The value, read where it lies when it lies still (a literal, a name's
  // fields), else evaluated into `holder`. Valid until the next evaluation:
  // values shared by every render are read without writing their counts.
  virtual const Value& Peek(RenderState& st, Value& holder) const {
    holder = Eval(st);
    return holder;
  }
};
using ExprPtr = std::unique_ptr<Expr>;

struct LiteralExpr final : Expr {
  Value value;
  Value Eval(RenderState& st) const override;
  const Value& Peek(RenderState&, Value&) const override { return value; }
};

struct ListExpr final : Expr {
  std::vector<ExprPtr> items;
  Value Eval(RenderState& st) const override;
};

// A name as the templates of one snapshot use it, shared by every path that
// starts with it.
struct NameSlot {
  const Snapshot* owner = nullptr;
  uint32_t id = 0;  // dense within the snapshot
  // Some tag of the snapshot binds it locally (for, set, with, include's
  // with, a macro parameter, "as"), or the engine does (forloop, block).
  // A name no tag binds is never looked for among the locals.
  bool may_be_local = false;
};

// name followed by .field, .N, [expr] and (args) steps.
struct PathExpr final : Expr {
  struct Step {
    enum Kind { kField, kIndex, kSubscript, kCall } kind = kField;
    std::string name;           // kField
    int64_t index = 0;          // kIndex
    ExprPtr subscript;          // kSubscript
    std::vector<ExprPtr> args;  // kCall
    Pos pos;
  };
  std::string base;
  const NameSlot* slot = nullptr;
  std::vector<Step> steps;
  // Only field and index steps: nothing it evaluates can move the values it
  // walks, so it reads them in place.
  bool plain = true;
  Value Eval(RenderState& st) const override;
  const Value& Peek(RenderState& st, Value& holder) const override;
};

struct UnaryExpr final : Expr {
  enum Op { kNot, kNeg, kPos } op = kNot;
  ExprPtr operand;
  Value Eval(RenderState& st) const override;
};

struct BinaryExpr final : Expr {
  enum Op {
    kOr,
    kAnd,
    kEq,
    kNe,
    kLt,
    kGt,
    kLe,
    kGe,
    kIn,
    kNotIn,
    kAdd,
    kSub,
    kMul,
    kDiv,
    kMod,
    kPow
  };
  Op op = kOr;
  ExprPtr left, right;
  Value Eval(RenderState& st) const override;
};

struct FilterCall {
  std::string name;
  const Filter* filter = nullptr;  // in the snapshot's filter library
  ExprPtr arg;                     // may be null
  Pos pos;
};

struct FilterExpr final : Expr {
  ExprPtr operand;
  FilterCall call;
  Value Eval(RenderState& st) const override;
  const Value& Peek(RenderState& st, Value& holder) const override;
};

// ---- Nodes ----

struct Node {
  Pos pos;
  virtual ~Node() = default;
  virtual void Render(RenderState& st) const = 0;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct TextNode final : Node {
  std::string text;
  void Render(RenderState& st) const override;
};

struct OutputNode final : Node {
  ExprPtr expr;
  void Render(RenderState& st) const override;
};

struct IfNode final : Node {
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
  void Render(RenderState& st) const override;
};

struct ForNode final : Node {
  std::string key_var, value_var;  // value_var empty for one variable
  ExprPtr seq;
  bool reversed = false, sorted = false;
  Body body, empty;
  void Render(RenderState& st) const override;
};

struct WithNode final : Node {
  std::vector<std::pair<std::string, ExprPtr>> vars;
  Body body;
  void Render(RenderState& st) const override;
};

struct SetNode final : Node {
  std::string name;
  ExprPtr expr;
  void Render(RenderState& st) const override;
};

struct BlockNode final : Node {
  std::string name;
  Body body;
  void Render(RenderState& st) const override;
};

struct IncludeNode final : Node {
  const CompiledTemplate* target = nullptr;  // static name; null when missing (if_exists)
  ExprPtr dynamic;                           // dynamic name
  std::string from;                          // the including template's name
  std::vector<std::pair<std::string, ExprPtr>> with;
  bool only = false, if_exists = false;
  void Render(RenderState& st) const override;
};

struct AutoescapeNode final : Node {
  bool on = true;
  Body body;
  void Render(RenderState& st) const override;
};

struct SpacelessNode final : Node {
  Body body;
  void Render(RenderState& st) const override;
};

struct FilterNode final : Node {
  std::vector<FilterCall> filters;
  Body body;
  void Render(RenderState& st) const override;
};

struct NowNode final : Node {
  std::string layout;
  std::string as;
  void Render(RenderState& st) const override;
};

struct FirstofNode final : Node {
  std::vector<ExprPtr> values;
  std::string as;
  void Render(RenderState& st) const override;
};

struct CycleNode final : Node {
  std::vector<ExprPtr> values;
  const CycleNode* target = this;  // a `{% cycle name %}` advances a named cycle
  std::string as;
  bool silent = false;
  void Render(RenderState& st) const override;
};

struct IfchangedNode final : Node {
  std::vector<ExprPtr> watch;  // empty: the rendered body is watched
  Body body, otherwise;
  void Render(RenderState& st) const override;
};

struct IfequalNode final : Node {
  ExprPtr a, b;
  bool negate = false;
  Body body, otherwise;
  void Render(RenderState& st) const override;
};

struct WidthratioNode final : Node {
  ExprPtr value, max_value, max_width;
  std::string as;
  void Render(RenderState& st) const override;
};

struct LoremNode final : Node {
  ExprPtr count;  // null: 1
  char method = 'b';
  bool random = false;
  void Render(RenderState& st) const override;
};

struct ImportNode final : Node {
  void Render(RenderState&) const override {}
};

// ---- Macros ----

struct MacroDef {
  std::string name;
  std::vector<std::pair<std::string, ExprPtr>> params;  // default may be null
  Body body;
  bool exported = false;
  const CompiledTemplate* owner = nullptr;
  Pos pos;
};

struct MacroNode final : Node {
  void Render(RenderState&) const override {}
};

// ---- Templates and snapshots ----

struct CompiledTemplate {
  std::string name;  // "" for a standalone template
  Body body;
  const CompiledTemplate* parent = nullptr;
  Pos extends_pos;  // line 0 without extends
  std::map<std::string, const BlockNode*, std::less<>> blocks;
  std::vector<std::unique_ptr<MacroDef>> macro_defs;
  // Macros callable in this template: its own and the imported ones.
  std::map<std::string, Value, std::less<>> macros;
  bool done = false;  // parsing finished (extends/import cycle check)
  // The size of the last render's output, reserved up front by the next so
  // a long page is not copied as it grows.
  mutable std::atomic<size_t> output_hint{0};
};

// One file request made while compiling, remembered so that a reload can
// tell whether anything changed.
struct Dependency {
  std::string name, from;
  std::optional<std::string> resolved;  // nullopt: not found
  std::string content;
};

struct Snapshot {
  std::map<std::string, std::unique_ptr<CompiledTemplate>, std::less<>> templates;
  // Every name a path of these templates starts with.
  std::map<std::string, NameSlot, std::less<>> names;
  std::vector<std::string> views;
  std::vector<Dependency> deps;
  std::shared_ptr<const Loader> loader;          // null for standalone templates
  std::shared_ptr<const FilterLibrary> filters;  // never null; FilterCalls point into it
  Error error;                                   // set when the set failed to compile
  // The loader's stamps taken before the views were listed and read.
  std::optional<Loader::StampSet> stamps;
};

// Compiles every view of `loader` into a snapshot (error set on failure).
std::shared_ptr<Snapshot> CompileSet(std::shared_ptr<const Loader> loader,
                                     std::shared_ptr<const FilterLibrary> filters,
                                     const std::vector<std::string>& views);

// A compile error with the name of the template it belongs to.
struct NamedCompileError {
  std::string view;
  CompileError error;
};

// Compiles one template named `name` from `source` into `snap` (using its
// loader for extends, include and import; none when it has no loader), and
// every template it refers to. Throws NamedCompileError.
CompiledTemplate* CompileInto(Snapshot& snap, std::string_view name, std::string_view source);

// ---- Rendering ----

// A render error, thrown inside the engine and turned into an Error at its
// boundary.
struct RenderError {
  std::string view;
  Pos pos;
  std::string message;
  bool budget_spent = false;  // the render's step budget ran out
};

// Renders `tpl` (following its extends chain) with `data` and `globals`.
Result<std::string> RenderTemplate(const Snapshot& snap, const CompiledTemplate& tpl,
                                   const Map& data, const Map* globals,
                                   const RenderOptions& options);

// Macro values: Functions that carry their definition.
class MacroAccess {
 public:
  static Value Make(const MacroDef* def);
  static const MacroDef* Get(const Function& f);
};

}  // namespace nabix::tmpl::internal
