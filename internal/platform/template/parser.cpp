// The parser: tokens to syntax tree, and the compile driver that resolves
// extends, include and import through a set's loader.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/platform/template/ast.h"
#include "internal/platform/template/lexer.h"

namespace nabix::tmpl::internal {

namespace {

// Only kImport changes what Reference does: it forces the file to be parsed at once, while the
// other two can wait in the queue.
enum class RefKind { kInclude, kExtends, kImport };

class Compiler;

// Recursive descent over the tokens of one template. ParseBody collects nodes and hands tags to
// ParseTag, whose methods read their arguments, call ParseBody for nested contents and consume the
// closing tag. Expressions have one method per precedence level. Names, filters and other
// templates are looked up through the Compiler while parsing, so unknown filters and missing files
// are compile errors. Errors leave as CompileError; there is no recovery.
class Parser {
 public:
  Parser(std::vector<Token> tokens, CompiledTemplate* tpl, Compiler* compiler)
      : toks_(std::move(tokens)), tpl_(tpl), compiler_(compiler) {}

  void ParseTemplate();

 private:
  // ---- token helpers ----
  const Token& Peek(size_t ahead = 0) const {
    // Looking past the end gives the last token, which is the end token. The list must never be
    // empty, which Lex guarantees.
    size_t i = std::min(i_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  const Token& Next() {
    const Token& t = toks_[i_];
    // Stays on the end token, so a caller may keep calling Next there without running off the
    // list.
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool IsSymbol(std::string_view s, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.kind == Tok::kSymbol && t.text == s;
  }
  bool IsIdent(std::string_view s, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.kind == Tok::kIdent && t.text == s;
  }
  bool AtTagEnd() const { return Peek().kind == Tok::kTagEnd; }
  static Pos PosOf(const Token& t) { return Pos{t.line, t.col, NearText(t)}; }
  static std::string NearText(const Token& t) {
    switch (t.kind) {
      case Tok::kEOF:
        return "";
      case Tok::kText:
        return t.text.substr(0, 20);
      default:
        return t.text;
    }
  }

  // As it never returns, callers need no return or break after it; several switch cases end with
  // this call.
  [[noreturn]] void Fail(const Token& t, std::string message) const {
    throw CompileError{"parser", t.line, t.col, NearText(t), std::move(message)};
  }
  [[noreturn]] void Fail(const Pos& p, std::string message) const {
    throw CompileError{"parser", p.line, p.col, p.near, std::move(message)};
  }

  void ExpectSymbol(std::string_view s) {
    if (!IsSymbol(s)) Fail(Peek(), fmt::format("expected '{}'", s));
    Next();
  }
  std::string ExpectIdent(std::string_view what) {
    if (Peek().kind != Tok::kIdent) Fail(Peek(), fmt::format("expected {}", what));
    return Next().text;
  }
  void ExpectTagEnd(std::string_view tag) {
    if (!AtTagEnd()) Fail(Peek(), fmt::format("unexpected token in '{}' tag", tag));
    Next();
  }

  // ---- bodies ----
  struct Ended {
    // Tells the caller which ender stopped the body. The name has been consumed, but the rest of
    // that tag is still to be read.
    std::string name;
    Pos pos;
  };
  Body ParseBody(const std::vector<std::string_view>& enders, const Pos& opener,
                 std::string_view opener_name, Ended* ended);
  NodePtr ParseTag(const Token& name_tok, const Pos& tag_pos);

  // ---- tags ----
  NodePtr ParseIf(const Pos& p);
  NodePtr ParseFor(const Pos& p);
  NodePtr ParseWith(const Pos& p);
  NodePtr ParseSet(const Pos& p);
  NodePtr ParseBlock(const Pos& p);
  NodePtr ParseInclude(const Pos& p);
  void ParseExtends(const Pos& p);
  NodePtr ParseImport(const Pos& p);
  NodePtr ParseMacro(const Pos& p);
  NodePtr ParseAutoescape(const Pos& p);
  NodePtr ParseSpaceless(const Pos& p);
  NodePtr ParseFilterTag(const Pos& p);
  NodePtr ParseNow(const Pos& p);
  NodePtr ParseFirstof(const Pos& p);
  NodePtr ParseCycle(const Pos& p);
  NodePtr ParseIfchanged(const Pos& p);
  NodePtr ParseIfequal(const Pos& p, bool negate);
  NodePtr ParseWidthratio(const Pos& p);
  NodePtr ParseLorem(const Pos& p);
  NodePtr ParseTemplatetag(const Pos& p);
  NodePtr ParseVerbatimOrComment(const Pos& p, std::string_view name);
  std::string ParseAs();  // optional "as name"
  std::vector<std::pair<std::string, ExprPtr>> ParseAssignments(std::string_view tag);
  FilterCall ParseFilterCall();

  // ---- expressions ----
  struct DepthGuard {
    Parser& p;
    // Bounds the recursion of the parser itself. Every method that can call itself without passing
    // through ParseExpr takes its own guard, so "not not not ..." or a row of minus signs is
    // limited too.
    explicit DepthGuard(Parser& parser, const Token& at) : p(parser) {
      if (++p.expr_depth_ > kMaxNesting) p.Fail(at, "expression nesting too deep");
    }
    ~DepthGuard() { --p.expr_depth_; }
  };
  ExprPtr ParseExpr();
  ExprPtr ParseOr();
  ExprPtr ParseAnd();
  ExprPtr ParseNot();
  ExprPtr ParseComparison();
  ExprPtr ParseAdditive();
  ExprPtr ParseMultiplicative();
  ExprPtr ParsePower();
  ExprPtr ParseUnary();
  ExprPtr ParseFiltered();
  ExprPtr ParsePrimary();
  ExprPtr ParseFilterArg();
  ExprPtr ParsePath();
  ExprPtr Binary(BinaryExpr::Op op, ExprPtr l, ExprPtr r, const Pos& p);
  // Bounds the height of the finished tree. A chain such as a+b+c+d is built by a loop, without
  // parser recursion, yet each operator puts one more level on top, which DepthGuard would not
  // notice.
  ExprPtr Checked(ExprPtr e) {
    if (e->depth > kMaxNesting) Fail(e->pos, "expression nesting too deep");
    return e;
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  CompiledTemplate* tpl_;
  Compiler* compiler_;
  // The top level of a template counts as depth 1.
  int body_depth_ = 0;
  int expr_depth_ = 0;
  bool seen_tag_ = false;  // a tag or output came before (extends must be first)
  // Belongs to one parser, so a named cycle is not visible from another template. The nodes are
  // owned by the tree; these are plain pointers to them.
  std::unordered_map<std::string, const CycleNode*> named_cycles_;
};

// Drives the compilation of one snapshot.
class Compiler {
 public:
  explicit Compiler(Snapshot& snap) : snap_(snap) {}

  // Registers the template before parsing, so a reference back to it finds this object and not a
  // second copy. Parsing fills the queue, Drain works it off, and only then are the parents known
  // that CheckChains walks.
  CompiledTemplate* CompileSource(std::string name, std::string_view source) {
    auto tpl = std::make_unique<CompiledTemplate>();
    tpl->name = name;
    CompiledTemplate* raw = tpl.get();
    snap_.templates[name] = std::move(tpl);
    Parse(raw, source);
    Drain();
    CheckChains();
    return raw;
  }

  bool standalone() const { return snap_.loader == nullptr; }

  const Filter* FindFilter(std::string_view name) const { return snap_.filters->Find(name); }

  // Gives a name one slot for the whole snapshot, with ids 0, 1, 2 and so on in order of first
  // use. Paths keep the returned pointer, so a name marked as possibly local later, by a `set`
  // further down, is seen by paths parsed before it.
  NameSlot* Slot(const std::string& name) {
    auto [it, added] = snap_.names.try_emplace(name);
    if (added) {
      it->second.owner = &snap_;
      it->second.id = static_cast<uint32_t>(snap_.names.size() - 1);
      it->second.may_be_local = name == "forloop" || name == "block";
    }
    return &it->second;
  }
  // `name` may be bound among the locals.
  void Bound(const std::string& name) { Slot(name)->may_be_local = true; }

  // A template named by extends, include or import. Null when it does not
  // exist and `if_exists` allows that.
  CompiledTemplate* Reference(std::string_view name, std::string_view from, bool if_exists,
                              RefKind kind, const Pos& pos) {
    // A failed load and an absent file are different outcomes: `if_exists` forgives the second but
    // not the first.
    auto loaded = snap_.loader->Load(name, from);
    if (!loaded.ok()) {
      throw CompileError{"parser", pos.line, pos.col, pos.near, loaded.error().message()};
    }
    Dependency dep{std::string(name), std::string(from), std::nullopt, ""};
    // The NUL between the two parts keeps pairs such as ("ab", "c") and ("a", "bc") apart.
    bool seen = !recorded_.emplace(dep.name + '\0' + dep.from).second;
    if (!loaded->has_value()) {
      // A missing file is recorded as a dependency as well, without a resolved name, even when the
      // compile is about to fail.
      if (!seen) snap_.deps.push_back(std::move(dep));
      if (if_exists) return nullptr;
      throw CompileError{"parser", pos.line, pos.col, pos.near,
                         fmt::format("template '{}' does not exist", name)};
    }
    Loader::File& file = **loaded;
    dep.resolved = file.name;
    if (!seen) {
      // Has to copy the content before it is moved into pending_ below.
      dep.content = file.content;
      snap_.deps.push_back(std::move(dep));
    }
    // Looked up under the resolved name, so two spellings of one file share a single template.
    auto it = snap_.templates.find(file.name);
    CompiledTemplate* tpl;
    if (it != snap_.templates.end()) {
      tpl = it->second.get();
    } else {
      auto owned = std::make_unique<CompiledTemplate>();
      owned->name = file.name;
      tpl = owned.get();
      snap_.templates[file.name] = std::move(owned);
      // Registered unparsed and queued. The caller may store the pointer now; the body is filled
      // in later, which lets templates include each other without endless recursion here.
      pending_[tpl] = std::move(file.content);
      queue_.push_back(tpl);
    }
    // ParseImport reads the macros of the file straight away, so waiting for the queue is not an
    // option.
    if (kind == RefKind::kImport && !tpl->done) {
      auto src = pending_.find(tpl);
      // Not done and no longer pending means that its parsing has begun and has not ended. If A
      // imports B and B imports A, A is in that state when B asks for it.
      if (src == pending_.end()) {
        throw CompileError{"parser", pos.line, pos.col, pos.near,
                           fmt::format("import cycle through '{}'", tpl->name)};
      }
      if (++import_depth_ > kMaxIncludeDepth) {
        throw CompileError{"parser", pos.line, pos.col, pos.near, "import nesting too deep"};
      }
      std::string source = std::move(src->second);
      // Removed before parsing starts; the absence is what marks the template as in progress, and
      // it makes Drain skip it.
      pending_.erase(src);
      Parse(tpl, source);
      --import_depth_;
    }
    return tpl;
  }

 private:
  void Parse(CompiledTemplate* tpl, std::string_view source) {
    try {
      Parser(Lex(source), tpl, this).ParseTemplate();
    } catch (CompileError& e) {
      // Imports nest calls to Parse, and the innermost one sees the error first. The outer ones
      // must not overwrite the name on the way up.
      if (failed_view_.empty()) failed_view_ = tpl->name;
      throw;
    }
    tpl->done = true;
  }

  void Drain() {
    // Parsing may append to the queue, so the loop runs until no new templates turn up.
    while (!queue_.empty()) {
      CompiledTemplate* tpl = queue_.front();
      queue_.pop_front();
      auto src = pending_.find(tpl);
      if (src == pending_.end()) continue;  // parsed early for an import
      std::string source = std::move(src->second);
      pending_.erase(src);
      Parse(tpl, source);
    }
  }

  void CheckChains() {
    for (auto& [name, tpl] : snap_.templates) {
      int depth = 0;
      for (const CompiledTemplate* t = tpl->parent; t; t = t->parent) {
        // A template in a cycle meets itself again: with A extends B extends A, the walk from A
        // goes to B and back to A. One that merely leads into a cycle never meets itself, so the
        // depth limit ends that walk.
        if (t == tpl.get() || ++depth > kMaxIncludeDepth) {
          failed_view_ = name;
          throw CompileError{"parser", tpl->extends_pos.line, tpl->extends_pos.col,
                             tpl->extends_pos.near,
                             t == tpl.get() ? "extends cycle" : "extends chain too deep"};
        }
      }
    }
  }

 public:
  std::string failed_view_;  // the template a compile error belongs to

 private:
  Snapshot& snap_;
  std::deque<CompiledTemplate*> queue_;
  // Sources of templates that are registered but whose parsing has not begun.
  std::unordered_map<CompiledTemplate*, std::string> pending_;
  std::unordered_set<std::string> recorded_;  // (name, from) pairs already in snap_.deps
  int import_depth_ = 0;
};

// ---- bodies ----

bool IsIntermediateOrEnd(std::string_view name) {
  // Lets a misplaced "endif" or "else" be reported as unexpected, with the tag that was expected,
  // instead of as a tag that does not exist. Any name starting with "end" counts.
  return name == "else" || name == "elif" || name == "empty" || name.starts_with("end");
}

Body Parser::ParseBody(const std::vector<std::string_view>& enders, const Pos& opener,
                       std::string_view opener_name, Ended* ended) {
  // Each open body is one level of recursion, so this limit also bounds the stack.
  if (++body_depth_ > kMaxNesting) Fail(opener, "tags nested too deeply");
  Body body;
  for (;;) {
    // References to tokens stay valid across Next, which moves an index and leaves the list alone.
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kEOF:
        // With no enders this is the top level, where the end of input is the normal way out.
        // Otherwise the error points at the opening tag. The messages quote enders.back(), so
        // callers must list the closing tag last.
        if (!enders.empty()) {
          Fail(opener,
               fmt::format("unclosed tag '{}' (expected '{}')", opener_name, enders.back()));
        }
        --body_depth_;
        return body;
      case Tok::kText: {
        auto n = std::make_unique<TextNode>();
        n->pos = PosOf(t);
        n->text = Next().text;
        body.push_back(std::move(n));
        break;
      }
      case Tok::kVarBegin: {
        Pos p = PosOf(t);
        Next();
        seen_tag_ = true;
        if (Peek().kind == Tok::kVarEnd) Fail(Peek(), "empty variable tag");
        auto n = std::make_unique<OutputNode>();
        n->pos = p;
        n->expr = ParseExpr();
        if (Peek().kind != Tok::kVarEnd) Fail(Peek(), "expected '}}'");
        Next();
        body.push_back(std::move(n));
        break;
      }
      case Tok::kTagBegin: {
        Next();
        const Token& name_tok = Peek();
        if (name_tok.kind != Tok::kIdent) Fail(name_tok, "expected a tag name");
        Pos p = PosOf(name_tok);
        // Checked before ParseTag, because enders are not tags of their own. The caller continues
        // right after the name, so "elif" can still read its condition.
        if (std::find(enders.begin(), enders.end(), name_tok.text) != enders.end()) {
          ended->name = name_tok.text;
          ended->pos = p;
          Next();
          --body_depth_;
          return body;
        }
        if (IsIntermediateOrEnd(name_tok.text)) {
          if (enders.empty()) Fail(name_tok, fmt::format("unexpected tag '{}'", name_tok.text));
          Fail(name_tok,
               fmt::format("unexpected tag '{}' (expected '{}')", name_tok.text, enders.back()));
        }
        Next();
        NodePtr n = ParseTag(name_tok, p);
        // Tags that leave nothing to render, such as extends or a comment, return null and add no
        // node.
        if (n) body.push_back(std::move(n));
        break;
      }
      default:
        Fail(t, "unexpected token");
    }
  }
}

NodePtr Parser::ParseTag(const Token& name_tok, const Pos& p) {
  const std::string name = name_tok.text;
  // Handled before seen_tag_ is set, since the tag must not count as coming before itself.
  if (name == "extends") {
    ParseExtends(p);
    return nullptr;
  }
  // These three yield fixed text or nothing, so they may stand in front of extends. Plain text may
  // too, as it never sets the flag.
  if (name != "comment" && name != "verbatim" && name != "templatetag") seen_tag_ = true;
  if (name == "if") return ParseIf(p);
  if (name == "for") return ParseFor(p);
  if (name == "with") return ParseWith(p);
  if (name == "set") return ParseSet(p);
  if (name == "block") return ParseBlock(p);
  if (name == "include") return ParseInclude(p);
  if (name == "import") return ParseImport(p);
  if (name == "macro") return ParseMacro(p);
  if (name == "autoescape") return ParseAutoescape(p);
  if (name == "spaceless") return ParseSpaceless(p);
  if (name == "filter") return ParseFilterTag(p);
  if (name == "now") return ParseNow(p);
  if (name == "firstof") return ParseFirstof(p);
  if (name == "cycle") return ParseCycle(p);
  if (name == "ifchanged") return ParseIfchanged(p);
  if (name == "ifequal") return ParseIfequal(p, false);
  if (name == "ifnotequal") return ParseIfequal(p, true);
  if (name == "widthratio") return ParseWidthratio(p);
  if (name == "lorem") return ParseLorem(p);
  if (name == "templatetag") return ParseTemplatetag(p);
  if (name == "comment" || name == "verbatim") return ParseVerbatimOrComment(p, name);
  Fail(name_tok, fmt::format("Tag '{}' does not exist", name));
}

void Parser::ParseTemplate() {
  Ended ended;
  tpl_->body = ParseBody({}, Pos{}, "", &ended);
}

// ---- tags ----

NodePtr Parser::ParseIf(const Pos& p) {
  auto n = std::make_unique<IfNode>();
  n->pos = p;
  ExprPtr cond = ParseExpr();
  ExpectTagEnd("if");
  // One round per branch: `cond` is moved into the branch just read and refilled by the next elif.
  for (;;) {
    Ended ended;
    Body body = ParseBody({"elif", "else", "endif"}, p, "if", &ended);
    n->branches.emplace_back(std::move(cond), std::move(body));
    if (ended.name == "elif") {
      cond = ParseExpr();
      ExpectTagEnd("elif");
      continue;
    }
    if (ended.name == "else") {
      ExpectTagEnd("else");
      Ended end2;
      // The list has just "endif", so a second else, or an elif after else, is refused as
      // unexpected.
      n->otherwise = ParseBody({"endif"}, p, "if", &end2);
    }
    ExpectTagEnd("endif");
    return n;
  }
}

NodePtr Parser::ParseFor(const Pos& p) {
  auto n = std::make_unique<ForNode>();
  n->pos = p;
  n->key_var = ExpectIdent("a loop variable");
  compiler_->Bound(n->key_var);
  if (IsSymbol(",")) {
    Next();
    n->value_var = ExpectIdent("a second loop variable");
    compiler_->Bound(n->value_var);
  }
  if (!IsIdent("in")) Fail(Peek(), "expected 'in'");
  Next();
  n->seq = ParseExpr();
  // The two words may come in either order. They are plain identifiers, not operators, so
  // ParseExpr has stopped in front of them.
  while (IsIdent("reversed") || IsIdent("sorted")) {
    (Next().text == "reversed" ? n->reversed : n->sorted) = true;
  }
  ExpectTagEnd("for");
  Ended ended;
  n->body = ParseBody({"empty", "endfor"}, p, "for", &ended);
  if (ended.name == "empty") {
    ExpectTagEnd("empty");
    n->empty = ParseBody({"endfor"}, p, "for", &ended);
  }
  ExpectTagEnd("endfor");
  return n;
}

// Reads name=value pairs up to the end of the tag, with optional commas: "a=1 b=2" and "a=1, b=2"
// are the same. Each name is marked as possibly local.
std::vector<std::pair<std::string, ExprPtr>> Parser::ParseAssignments(std::string_view tag) {
  std::vector<std::pair<std::string, ExprPtr>> out;
  while (!AtTagEnd()) {
    if (Peek().kind != Tok::kIdent || !IsSymbol("=", 1)) {
      Fail(Peek(), fmt::format("expected name=value in '{}' tag", tag));
    }
    std::string name = Next().text;
    compiler_->Bound(name);
    Next();
    out.emplace_back(std::move(name), ParseExpr());
    if (IsSymbol(",")) Next();
    // Leaves the modifiers of an include to ParseInclude, which would otherwise see them refused
    // as a pair without "=".
    if (IsIdent("only") || IsIdent("if_exists")) break;
  }
  return out;
}

NodePtr Parser::ParseWith(const Pos& p) {
  auto n = std::make_unique<WithNode>();
  n->pos = p;
  // Two tokens decide between "name=value" and "expression as name". A comparison cannot be
  // mistaken for the first, since the lexer delivers "==" as one symbol.
  if (Peek().kind == Tok::kIdent && IsSymbol("=", 1)) {
    n->vars = ParseAssignments("with");
  } else {
    ExprPtr value = ParseExpr();
    if (!IsIdent("as")) Fail(Peek(), "expected 'as' or name=value in 'with' tag");
    Next();
    n->vars.emplace_back(ExpectIdent("a name after 'as'"), std::move(value));
    compiler_->Bound(n->vars.back().first);
  }
  if (n->vars.empty()) Fail(p, "'with' tag needs at least one variable");
  ExpectTagEnd("with");
  Ended ended;
  n->body = ParseBody({"endwith"}, p, "with", &ended);
  ExpectTagEnd("endwith");
  return n;
}

NodePtr Parser::ParseSet(const Pos& p) {
  auto n = std::make_unique<SetNode>();
  n->pos = p;
  n->name = ExpectIdent("a variable name");
  compiler_->Bound(n->name);
  ExpectSymbol("=");
  n->expr = ParseExpr();
  ExpectTagEnd("set");
  return n;
}

NodePtr Parser::ParseBlock(const Pos& p) {
  auto n = std::make_unique<BlockNode>();
  n->pos = p;
  n->name = ExpectIdent("a block name");
  ExpectTagEnd("block");
  if (tpl_->blocks.count(n->name)) Fail(p, fmt::format("block '{}' defined twice", n->name));
  // Entered before the body is parsed, so a block nested in one of the same name is refused as
  // well. The node stays at its address when its owning pointer moves into the body, so this
  // pointer remains good.
  tpl_->blocks[n->name] = n.get();
  Ended ended;
  n->body = ParseBody({"endblock"}, p, "block", &ended);
  // The name after endblock is optional, but if given it must match.
  if (Peek().kind == Tok::kIdent) {
    if (Peek().text != n->name) {
      Fail(Peek(), fmt::format("endblock '{}' does not match block '{}'", Peek().text, n->name));
    }
    Next();
  }
  ExpectTagEnd("endblock");
  return n;
}

void Parser::ParseExtends(const Pos& p) {
  if (compiler_->standalone()) Fail(p, "'extends' is not available in standalone templates");
  // The second test holds once an extends has been read, since real lines start at 1. ParseTag
  // does not set seen_tag_ for this tag, so a repeated one is caught here.
  if (tpl_->parent || tpl_->extends_pos.line) Fail(p, "only one 'extends' tag is allowed");
  if (seen_tag_ || body_depth_ > 1) Fail(p, "'extends' must be the first tag of the template");
  if (Peek().kind != Tok::kString) Fail(Peek(), "'extends' takes a quoted template name");
  std::string name = Next().text;
  ExpectTagEnd("extends");
  // Kept for CheckChains, which reports a cycle at this position after all files are parsed. The
  // parent is just queued here, not parsed yet.
  tpl_->extends_pos = p;
  tpl_->parent = compiler_->Reference(name, tpl_->name, false, RefKind::kExtends, p);
}

NodePtr Parser::ParseInclude(const Pos& p) {
  if (compiler_->standalone()) Fail(p, "'include' is not available in standalone templates");
  auto n = std::make_unique<IncludeNode>();
  n->pos = p;
  n->from = tpl_->name;
  ExprPtr name = ParseExpr();
  // The modifiers may come in any order. The target is looked up after the loop, because
  // `if_exists` decides whether a missing file is an error.
  for (;;) {
    if (IsIdent("with")) {
      Next();
      auto vars = ParseAssignments("include");
      if (vars.empty()) Fail(Peek(), "expected name=value after 'with'");
      for (auto& v : vars) n->with.push_back(std::move(v));
    } else if (IsIdent("only")) {
      Next();
      n->only = true;
    } else if (IsIdent("if_exists")) {
      Next();
      n->if_exists = true;
    } else {
      break;
    }
  }
  ExpectTagEnd("include");
  auto* lit = dynamic_cast<LiteralExpr*>(name.get());
  // A plain quoted name is resolved during the compile. Any other expression, even a literal with
  // a filter, is kept in `dynamic`. If the file is missing and `if_exists` was given, both
  // `target` and `dynamic` stay unset.
  if (lit && lit->value.is_text()) {
    n->target =
        compiler_->Reference(lit->value.as_text(), tpl_->name, n->if_exists, RefKind::kInclude, p);
  } else {
    n->dynamic = std::move(name);
  }
  return n;
}

NodePtr Parser::ParseImport(const Pos& p) {
  if (compiler_->standalone()) Fail(p, "'import' is not available in standalone templates");
  if (Peek().kind != Tok::kString) Fail(Peek(), "'import' takes a quoted template name");
  std::string file = Next().text;
  // The imported file is parsed completely before this returns, unless it throws, so its macro
  // table can be searched below.
  CompiledTemplate* source = compiler_->Reference(file, tpl_->name, false, RefKind::kImport, p);
  do {
    // Accepts an optional comma between the file name and the first macro; further macros need
    // one, as the loop condition shows.
    if (IsSymbol(",")) Next();
    const Token& name_tok = Peek();
    std::string name = ExpectIdent("a macro name");
    std::string alias = name;
    if (IsIdent("as")) {
      Next();
      alias = ExpectIdent("an alias");
    }
    auto it = source->macros.find(name);
    const MacroDef* def =
        it == source->macros.end() ? nullptr : MacroAccess::Get(*it->second.as_function());
    // The owner test refuses macros that the file itself imported: only those defined there can be
    // taken over.
    if (!def || !def->exported || def->owner != source) {
      Fail(name_tok, fmt::format("macro '{}' not found (or not exported) in '{}'", name, file));
    }
    // The import takes effect right here, in the table of this template. The node returned below
    // gets nothing but a position.
    tpl_->macros[alias] = it->second;
  } while (IsSymbol(","));
  ExpectTagEnd("import");
  auto n = std::make_unique<ImportNode>();
  n->pos = p;
  return n;
}

NodePtr Parser::ParseMacro(const Pos& p) {
  auto def = std::make_unique<MacroDef>();
  def->pos = p;
  def->owner = tpl_;
  def->name = ExpectIdent("a macro name");
  ExpectSymbol("(");
  while (!IsSymbol(")")) {
    std::string param = ExpectIdent("a parameter name");
    compiler_->Bound(param);
    // Stays null for a parameter without a default.
    ExprPtr fallback;
    if (IsSymbol("=")) {
      Next();
      fallback = ParseExpr();
    }
    def->params.emplace_back(std::move(param), std::move(fallback));
    // A comma may be followed directly by the closing parenthesis, so "(a, b=1,)" is accepted.
    if (!IsSymbol(",")) break;
    Next();
  }
  ExpectSymbol(")");
  if (IsIdent("export")) {
    Next();
    def->exported = true;
  }
  ExpectTagEnd("macro");
  // The table holds imported macros too, so a macro may not reuse a name or alias already
  // imported.
  if (tpl_->macros.count(def->name)) Fail(p, fmt::format("macro '{}' defined twice", def->name));
  // Registered before the body is parsed, so the body may call itself.
  tpl_->macros[def->name] = MacroAccess::Make(def.get());
  // `def` is about to be moved into macro_defs. The object itself stays where it is, so the raw
  // pointer and the one given to MacroAccess::Make remain valid.
  MacroDef* raw = def.get();
  tpl_->macro_defs.push_back(std::move(def));
  Ended ended;
  raw->body = ParseBody({"endmacro"}, p, "macro", &ended);
  // A name that does not match is not consumed, so ExpectTagEnd reports it.
  if (Peek().kind == Tok::kIdent && Peek().text == raw->name) Next();
  ExpectTagEnd("endmacro");
  auto n = std::make_unique<MacroNode>();
  n->pos = p;
  return n;
}

NodePtr Parser::ParseAutoescape(const Pos& p) {
  auto n = std::make_unique<AutoescapeNode>();
  n->pos = p;
  std::string mode = ExpectIdent("'on' or 'off'");
  if (mode != "on" && mode != "off") Fail(p, "autoescape takes 'on' or 'off'");
  n->on = mode == "on";
  ExpectTagEnd("autoescape");
  Ended ended;
  n->body = ParseBody({"endautoescape"}, p, "autoescape", &ended);
  ExpectTagEnd("endautoescape");
  return n;
}

NodePtr Parser::ParseSpaceless(const Pos& p) {
  auto n = std::make_unique<SpacelessNode>();
  n->pos = p;
  ExpectTagEnd("spaceless");
  Ended ended;
  n->body = ParseBody({"endspaceless"}, p, "spaceless", &ended);
  ExpectTagEnd("endspaceless");
  return n;
}

FilterCall Parser::ParseFilterCall() {
  FilterCall call;
  const Token& t = Peek();
  call.pos = PosOf(t);
  call.name = ExpectIdent("a filter name");
  // Resolved once at compile time, so the tree holds the filter itself and an unknown name fails
  // here.
  call.filter = compiler_->FindFilter(call.name);
  if (!call.filter) Fail(t, fmt::format("Filter '{}' does not exist", call.name));
  if (IsSymbol(":")) {
    Next();
    call.arg = ParseFilterArg();
  }
  return call;
}

NodePtr Parser::ParseFilterTag(const Pos& p) {
  auto n = std::make_unique<FilterNode>();
  n->pos = p;
  // Takes a chain like "upper|trim" in written order; the contents of the tag take the place of
  // the operand.
  n->filters.push_back(ParseFilterCall());
  while (IsSymbol("|")) {
    Next();
    n->filters.push_back(ParseFilterCall());
  }
  ExpectTagEnd("filter");
  Ended ended;
  n->body = ParseBody({"endfilter"}, p, "filter", &ended);
  ExpectTagEnd("endfilter");
  return n;
}

std::string Parser::ParseAs() {
  // An empty result means there was no "as", which is unambiguous since an identifier has at least
  // one character.
  if (!IsIdent("as")) return "";
  Next();
  std::string name = ExpectIdent("a name after 'as'");
  compiler_->Bound(name);
  return name;
}

NodePtr Parser::ParseNow(const Pos& p) {
  auto n = std::make_unique<NowNode>();
  n->pos = p;
  if (Peek().kind != Tok::kString) Fail(Peek(), "'now' takes a quoted layout");
  n->layout = Next().text;
  n->as = ParseAs();
  ExpectTagEnd("now");
  return n;
}

NodePtr Parser::ParseFirstof(const Pos& p) {
  auto n = std::make_unique<FirstofNode>();
  n->pos = p;
  while (!AtTagEnd() && !IsIdent("as")) n->values.push_back(ParseFiltered());
  // The loop above uses ParseFiltered, not ParseExpr: values stand side by side without
  // separators, and a full expression could join two of them, as in "a -1".
  if (n->values.empty()) Fail(p, "'firstof' needs at least one value");
  n->as = ParseAs();
  ExpectTagEnd("firstof");
  return n;
}

NodePtr Parser::ParseCycle(const Pos& p) {
  auto n = std::make_unique<CycleNode>();
  n->pos = p;
  // `{% cycle name %}` continues a cycle defined earlier with "as name".
  if (Peek().kind == Tok::kIdent && Peek(1).kind == Tok::kTagEnd) {
    // When no cycle has this name, the code falls through and the identifier is read as a
    // variable, giving a cycle with one value.
    auto it = named_cycles_.find(Peek().text);
    if (it != named_cycles_.end()) {
      n->target = it->second;
      n->as = Next().text;
      ExpectTagEnd("cycle");
      return n;
    }
  }
  while (!AtTagEnd() && !IsIdent("as")) {
    n->values.push_back(ParseFiltered());
    if (IsSymbol(",")) Next();
  }
  if (n->values.empty()) Fail(p, "'cycle' needs at least one value");
  n->as = ParseAs();
  // "silent" is a keyword only behind "as name"; elsewhere it is read as one more value.
  if (!n->as.empty() && IsIdent("silent")) {
    Next();
    n->silent = true;
  }
  ExpectTagEnd("cycle");
  // Defining the name again affects later uses only; nodes that already point to the earlier cycle
  // keep it.
  if (!n->as.empty()) named_cycles_[n->as] = n.get();
  return n;
}

NodePtr Parser::ParseIfchanged(const Pos& p) {
  auto n = std::make_unique<IfchangedNode>();
  n->pos = p;
  while (!AtTagEnd()) n->watch.push_back(ParseFiltered());
  // The list of watched values may be empty; the tag is then written without arguments.
  ExpectTagEnd("ifchanged");
  Ended ended;
  n->body = ParseBody({"else", "endifchanged"}, p, "ifchanged", &ended);
  if (ended.name == "else") {
    ExpectTagEnd("else");
    n->otherwise = ParseBody({"endifchanged"}, p, "ifchanged", &ended);
  }
  ExpectTagEnd("endifchanged");
  return n;
}

NodePtr Parser::ParseIfequal(const Pos& p, bool negate) {
  std::string tag = negate ? "ifnotequal" : "ifequal";
  // Must outlive the ParseBody calls, as the ender list holds views into this string.
  std::string end = "end" + tag;
  auto n = std::make_unique<IfequalNode>();
  n->pos = p;
  n->negate = negate;
  // Exactly two values, read without operators so that the first cannot swallow the second.
  n->a = ParseFiltered();
  n->b = ParseFiltered();
  ExpectTagEnd(tag);
  Ended ended;
  n->body = ParseBody({"else", end}, p, tag, &ended);
  if (ended.name == "else") {
    ExpectTagEnd("else");
    n->otherwise = ParseBody({end}, p, tag, &ended);
  }
  ExpectTagEnd(end);
  return n;
}

NodePtr Parser::ParseWidthratio(const Pos& p) {
  auto n = std::make_unique<WidthratioNode>();
  n->pos = p;
  n->value = ParseFiltered();
  n->max_value = ParseFiltered();
  n->max_width = ParseFiltered();
  n->as = ParseAs();
  ExpectTagEnd("widthratio");
  return n;
}

NodePtr Parser::ParseLorem(const Pos& p) {
  auto n = std::make_unique<LoremNode>();
  n->pos = p;
  // The four words are taken as keywords first, so variables with these names cannot serve as the
  // count. "3 p random" sets the count to 3, the method to 'p' and the random flag.
  if (!AtTagEnd() && !IsIdent("w") && !IsIdent("p") && !IsIdent("b") && !IsIdent("random")) {
    n->count = ParseFiltered();
  }
  if (IsIdent("w") || IsIdent("p") || IsIdent("b")) n->method = Next().text[0];
  if (IsIdent("random")) {
    Next();
    n->random = true;
  }
  ExpectTagEnd("lorem");
  return n;
}

// Writes delimiters that the lexer would otherwise take as the start or end of a tag. The result
// is an ordinary text node.
NodePtr Parser::ParseTemplatetag(const Pos& p) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"openblock", "{%"}, {"closeblock", "%}"}, {"openvariable", "{{"}, {"closevariable", "}}"},
      {"openbrace", "{"},  {"closebrace", "}"},  {"opencomment", "{#"},  {"closecomment", "#}"},
  };
  const Token& t = Peek();
  std::string which = ExpectIdent("a templatetag name");
  auto it = kNames.find(which);
  if (it == kNames.end()) Fail(t, fmt::format("unknown templatetag '{}'", which));
  ExpectTagEnd("templatetag");
  auto n = std::make_unique<TextNode>();
  n->pos = p;
  n->text = it->second;
  return n;
}

// The loops that skip to the tag end are sure to stop: Lex throws on an unterminated tag, so a
// kTagEnd token lies ahead. Returns null for a comment and for an empty verbatim region.
NodePtr Parser::ParseVerbatimOrComment(const Pos& p, std::string_view name) {
  // The lexer has kept the contents as one text token (verbatim) or dropped
  // them (comment); the tag's own arguments are ignored.
  while (!AtTagEnd()) Next();
  Next();
  std::string end = "end" + std::string(name);
  Body content;
  if (Peek().kind == Tok::kText) {
    auto n = std::make_unique<TextNode>();
    n->pos = PosOf(Peek());
    n->text = Next().text;
    if (name == "verbatim") content.push_back(std::move(n));
  }
  if (Peek().kind != Tok::kTagBegin || !IsIdent(end, 1)) {
    Fail(p, fmt::format("unclosed tag '{}' (expected '{}')", name, end));
  }
  Next();
  Next();
  while (!AtTagEnd()) Next();
  Next();
  if (content.empty()) return nullptr;
  return std::move(content.front());
}

// ---- expressions ----

ExprPtr Parser::Binary(BinaryExpr::Op op, ExprPtr l, ExprPtr r, const Pos& p) {
  auto n = std::make_unique<BinaryExpr>();
  n->pos = p;
  n->op = op;
  // One more than the deeper operand, so the depth of a tree is known without walking it again.
  n->depth = 1 + std::max(l->depth, r->depth);
  n->left = std::move(l);
  n->right = std::move(r);
  return Checked(std::move(n));
}

ExprPtr Parser::ParseExpr() {
  // Parentheses, subscripts, call arguments and list items come back through here, so one guard
  // covers their nesting.
  DepthGuard guard(*this, Peek());
  return ParseOr();
}

// The loosest level of the ladder; below it follow and, not, comparison, sums, products, power,
// sign, filter. "not a or b and c" therefore groups as (not a) or (b and c). The loop makes the
// operator group to the left.
ExprPtr Parser::ParseOr() {
  ExprPtr left = ParseAnd();
  while (IsIdent("or") || IsSymbol("||")) {
    Pos p = PosOf(Next());
    left = Binary(BinaryExpr::kOr, std::move(left), ParseAnd(), p);
  }
  return left;
}

ExprPtr Parser::ParseAnd() {
  ExprPtr left = ParseNot();
  while (IsIdent("and") || IsSymbol("&&")) {
    Pos p = PosOf(Next());
    left = Binary(BinaryExpr::kAnd, std::move(left), ParseNot(), p);
  }
  return left;
}

ExprPtr Parser::ParseNot() {
  // Sits above comparison, so "not a == b" negates the whole comparison.
  if (IsIdent("not") || IsSymbol("!")) {
    DepthGuard guard(*this, Peek());
    auto n = std::make_unique<UnaryExpr>();
    n->pos = PosOf(Next());
    n->op = UnaryExpr::kNot;
    n->operand = ParseNot();
    n->depth = n->operand->depth + 1;
    return Checked(std::move(n));
  }
  return ParseComparison();
}

ExprPtr Parser::ParseComparison() {
  ExprPtr left = ParseAdditive();
  static const std::map<std::string, BinaryExpr::Op, std::less<>> kOps = {
      {"==", BinaryExpr::kEq}, {"!=", BinaryExpr::kNe}, {"<>", BinaryExpr::kNe},
      {"<", BinaryExpr::kLt},  {">", BinaryExpr::kGt},  {"<=", BinaryExpr::kLe},
      {">=", BinaryExpr::kGe},
  };
  // At most one comparison per level: in "a < b < c" the second "<" is left over, and the caller
  // reports it as unexpected.
  const Token& t = Peek();
  if (t.kind == Tok::kSymbol) {
    auto it = kOps.find(t.text);
    if (it != kOps.end()) {
      Pos p = PosOf(Next());
      return Binary(it->second, std::move(left), ParseAdditive(), p);
    }
  }
  if (IsIdent("in")) {
    Pos p = PosOf(Next());
    return Binary(BinaryExpr::kIn, std::move(left), ParseAdditive(), p);
  }
  // Needs both words: a "not" without "in" behind it is not consumed here.
  if (IsIdent("not") && IsIdent("in", 1)) {
    Pos p = PosOf(Next());
    Next();
    return Binary(BinaryExpr::kNotIn, std::move(left), ParseAdditive(), p);
  }
  return left;
}

ExprPtr Parser::ParseAdditive() {
  ExprPtr left = ParseMultiplicative();
  while (IsSymbol("+") || IsSymbol("-")) {
    bool plus = Peek().text == "+";
    Pos p = PosOf(Next());
    left = Binary(plus ? BinaryExpr::kAdd : BinaryExpr::kSub, std::move(left),
                  ParseMultiplicative(), p);
  }
  return left;
}

ExprPtr Parser::ParseMultiplicative() {
  ExprPtr left = ParsePower();
  while (IsSymbol("*") || IsSymbol("/") || IsSymbol("%")) {
    char c = Peek().text[0];
    Pos p = PosOf(Next());
    BinaryExpr::Op op =
        c == '*' ? BinaryExpr::kMul : (c == '/' ? BinaryExpr::kDiv : BinaryExpr::kMod);
    left = Binary(op, std::move(left), ParsePower(), p);
  }
  return left;
}

ExprPtr Parser::ParsePower() {
  ExprPtr left = ParseUnary();
  // Recursion on the right side makes the operator group to the right: 2^3^2 is 2^(3^2). The left
  // side comes from ParseUnary, so a leading sign binds tighter and -2^2 is (-2)^2.
  if (IsSymbol("^")) {
    DepthGuard guard(*this, Peek());
    Pos p = PosOf(Next());
    return Binary(BinaryExpr::kPow, std::move(left), ParsePower(), p);
  }
  return left;
}

ExprPtr Parser::ParseUnary() {
  if (IsSymbol("-") || IsSymbol("+")) {
    DepthGuard guard(*this, Peek());
    auto n = std::make_unique<UnaryExpr>();
    n->op = Peek().text == "-" ? UnaryExpr::kNeg : UnaryExpr::kPos;
    n->pos = PosOf(Next());
    // Filters bind tighter than the sign, so "-x|f" negates the filtered value.
    n->operand = ParseUnary();
    n->depth = n->operand->depth + 1;
    return Checked(std::move(n));
  }
  return ParseFiltered();
}

ExprPtr Parser::ParseFiltered() {
  ExprPtr e = ParsePrimary();
  // Each filter wraps everything to its left: "x|f|g" is g applied to f applied to x. In "a + b|f"
  // the filter gets just b.
  while (IsSymbol("|")) {
    Next();
    auto n = std::make_unique<FilterExpr>();
    n->call = ParseFilterCall();
    n->pos = n->call.pos;
    // The argument counts towards the depth as well, and is optional.
    n->depth = 1 + std::max(e->depth, n->call.arg ? n->call.arg->depth : 0);
    n->operand = std::move(e);
    e = Checked(std::move(n));
  }
  return e;
}

ExprPtr Parser::ParseFilterArg() {
  // One literal (a negative number included), variable path or
  // parenthesised expression.
  if (IsSymbol("-") && (Peek(1).kind == Tok::kInt || Peek(1).kind == Tok::kFloat)) {
    Pos p = PosOf(Next());
    const Token& t = Next();
    auto lit = std::make_unique<LiteralExpr>();
    lit->pos = p;
    // The negation cannot overflow, because the lexer yields no negative integers.
    lit->value = t.kind == Tok::kInt ? Value(-t.int_value) : Value(-t.float_value);
    return lit;
  }
  // Reads no filters and no operators, so in "a|f:b|g" the second filter applies to the result of
  // the first and not to b.
  ExprPtr arg = ParsePrimary();
  // A text the author wrote as a filter's parameter is markup of the
  // template, not data: `join:"<br>"` joins with a line break.
  if (auto* lit = dynamic_cast<LiteralExpr*>(arg.get()); lit && lit->value.is_text()) {
    lit->value = Value::Safe(lit->value.as_text());
  }
  return arg;
}

ExprPtr Parser::ParsePrimary() {
  const Token& t = Peek();
  Pos p = PosOf(t);
  // Consumes the token and wraps its value. `t` and `p` are still usable afterwards.
  auto literal = [&](Value v) {
    Next();
    auto lit = std::make_unique<LiteralExpr>();
    lit->pos = p;
    lit->value = std::move(v);
    return lit;
  };
  switch (t.kind) {
    case Tok::kInt:
      return literal(Value(t.int_value));
    case Tok::kFloat:
      return literal(Value(t.float_value));
    case Tok::kString:
      return literal(Value(t.text));
    case Tok::kIdent:
      // These words win over variables of the same name, but only at the start of a path; after a
      // dot they are ordinary field names.
      if (t.text == "true" || t.text == "True") return literal(Value(true));
      if (t.text == "false" || t.text == "False") return literal(Value(false));
      if (t.text == "none" || t.text == "None" || t.text == "nil") return literal(Value());
      return ParsePath();
    case Tok::kSymbol:
      if (t.text == "(") {
        Next();
        // Parentheses leave no node behind, so a quoted text in parentheses is still a plain
        // literal to later checks.
        ExprPtr inner = ParseExpr();
        ExpectSymbol(")");
        return inner;
      }
      if (t.text == "[") {
        DepthGuard guard(*this, t);
        Next();
        auto list = std::make_unique<ListExpr>();
        list->pos = p;
        int depth = 0;
        // Accepts an empty list and a trailing comma: "[]" and "[1, 2,]" are both fine.
        while (!IsSymbol("]")) {
          list->items.push_back(ParseExpr());
          depth = std::max(depth, list->items.back()->depth);
          if (!IsSymbol(",")) break;
          Next();
        }
        ExpectSymbol("]");
        list->depth = depth + 1;
        return Checked(std::move(list));
      }
      Fail(t, fmt::format("unexpected '{}'", t.text));
    case Tok::kEOF:
    case Tok::kVarEnd:
    case Tok::kTagEnd:
      Fail(t, "expected an expression");
    default:
      Fail(t, "unexpected token");
  }
}

ExprPtr Parser::ParsePath() {
  auto n = std::make_unique<PathExpr>();
  // Any identifier is accepted as the base; whether it names something is not checked here.
  const Token& t = Next();
  n->pos = PosOf(t);
  n->base = t.text;
  n->slot = compiler_->Slot(n->base);
  int depth = 0;
  for (;;) {
    if (IsSymbol(".")) {
      Next();
      PathExpr::Step step;
      step.pos = PosOf(Peek());
      if (Peek().kind == Tok::kIdent) {
        step.kind = PathExpr::Step::kField;
        step.name = Next().text;
      } else if (Peek().kind == Tok::kInt) {
        step.kind = PathExpr::Step::kIndex;
        step.index = Next().int_value;
      } else {
        Fail(Peek(), "expected a field name or index after '.'");
      }
      n->steps.push_back(std::move(step));
    } else if (IsSymbol("[")) {
      PathExpr::Step step;
      step.pos = PosOf(Next());
      step.kind = PathExpr::Step::kSubscript;
      // A subscript or a call clears the flag, as both can contain expressions; names and integer
      // indexes leave it alone.
      n->plain = false;
      step.subscript = ParseExpr();
      depth = std::max(depth, step.subscript->depth);
      ExpectSymbol("]");
      n->steps.push_back(std::move(step));
    } else if (IsSymbol("(")) {
      PathExpr::Step step;
      step.pos = PosOf(Next());
      step.kind = PathExpr::Step::kCall;
      n->plain = false;
      while (!IsSymbol(")")) {
        step.args.push_back(ParseExpr());
        depth = std::max(depth, step.args.back()->depth);
        if (!IsSymbol(",")) break;
        Next();
      }
      ExpectSymbol(")");
      n->steps.push_back(std::move(step));
    } else {
      break;
    }
  }
  // The steps themselves add no depth, just the expressions inside them: a.b.c.d has depth 1 and
  // a[x.y] has depth 2.
  n->depth = depth + 1;
  return Checked(std::move(n));
}

}  // namespace

// Runs one Compiler over the snapshot and adds the name of the failing template to any compile
// error, which need not be `name` when the error sits in a referenced file. After a throw the
// snapshot may still hold templates that were registered but not parsed.
CompiledTemplate* CompileInto(Snapshot& snap, std::string_view name, std::string_view source) {
  Compiler compiler(snap);
  try {
    return compiler.CompileSource(std::string(name), source);
  } catch (CompileError& e) {
    throw NamedCompileError{
        compiler.failed_view_.empty() ? std::string(name) : compiler.failed_view_, std::move(e)};
  }
}

}  // namespace nabix::tmpl::internal
