/*
 * Turns template source into a flat token list in one forward pass and builds the error text for
 * failed compiles. Lexer::Run alternates between the text up to the next opener and the tag behind
 * it, and finishes with an end token that the parser relies on. Position, line and column move
 * together through Advance, so a token records where it starts before the cursor passes it. A
 * closing "-" is remembered in a flag until the next text is emitted. Raw regions are cut out
 * here, since their contents need not be valid tags.
 */
#include "internal/platform/template/lexer.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace nabix::tmpl::internal {

std::string FormatError(std::string_view view, std::string_view where, int line, int col,
                        std::string_view near, std::string_view message) {
  std::string out = fmt::format("[Error (where: {})", where);
  if (!view.empty()) out += fmt::format(" in {}", view);
  // Source lines start at 1, so 0 stands for an unknown position and drops the part.
  if (line > 0) out += fmt::format(" | Line {} Col {}", line, col);
  if (!near.empty()) out += fmt::format(" near '{}'", near);
  out += "] ";
  out += message;
  return out;
}

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Token> Run() {
    while (pos_ < src_.size()) {
      size_t next = FindOpener(pos_);
      if (next == std::string_view::npos) {
        EmitText(src_.substr(pos_), line_, col_);
        Advance(src_.size() - pos_);
        break;
      }
      // The dash of the coming tag has to be seen now, because it strips the text in front of it.
      // "{#-" is not white space control; that dash is part of the comment.
      bool trim_left = next + 2 < src_.size() && src_[next + 2] == '-' && src_[next + 1] != '#';
      std::string_view before = src_.substr(pos_, next - pos_);
      int tl = line_, tc = col_;
      Advance(next - pos_);
      // Called even when nothing lies between two tags, since it also clears trim_next_. Otherwise
      // a "-%}" directly followed by a tag would strip the text behind that later tag.
      EmitText(before, tl, tc, trim_left);
      char kind = src_[pos_ + 1];
      if (kind == '#') {
        LexComment();
      } else {
        LexTag(kind == '{');
      }
    }
    Token eof;
    eof.kind = Tok::kEOF;
    eof.line = line_;
    eof.col = col_;
    tokens_.push_back(eof);
    return std::move(tokens_);
  }

 private:
  // A brace counts only with '{', '%' or '#' right after it, so "{ color" in a style sheet stays
  // text.
  size_t FindOpener(size_t from) const {
    for (size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) {
        return i;
      }
    }
    return std::string_view::npos;
  }

  void Advance(size_t n) {
    for (size_t end = pos_ + n; pos_ < end; ++pos_) {
      unsigned char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        // Columns count code points: UTF-8 continuation bytes (10xxxxxx) do not move the column,
        // so a two-byte letter takes one.
        col_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++col_;
      }
    }
  }

  [[noreturn]] void Fail(int line, int col, std::string near, std::string message) const {
    throw CompileError{"lexer", line, col, std::move(near), std::move(message)};
  }

  // Adds a text token; `trim_right` strips trailing white space (the next tag
  // opens with "-"), and a pending "-%}" strips leading white space.
  void EmitText(std::string_view text, int line, int col, bool trim_right = false) {
    if (trim_next_) {
      size_t i = 0;
      while (i < text.size() && IsSpace(text[i])) ++i;
      text.remove_prefix(i);
      trim_next_ = false;
    }
    if (trim_right) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    // Text that is empty, or empty after trimming, leaves no token.
    if (text.empty()) return;
    Token t;
    t.kind = Tok::kText;
    t.text = std::string(text);
    t.line = line;
    t.col = col;
    tokens_.push_back(std::move(t));
  }

  void LexComment() {
    int line = line_, col = col_;
    // Comments do not nest: the first "#}" ends one, and newlines inside are allowed.
    size_t end = src_.find("#}", pos_ + 2);
    if (end == std::string_view::npos) Fail(line, col, "{#", "unterminated comment");
    Advance(end + 2 - pos_);
  }

  void Push(Tok kind, std::string text, int line, int col) {
    Token t;
    t.kind = kind;
    t.text = std::move(text);
    t.line = line;
    t.col = col;
    tokens_.push_back(std::move(t));
  }

  // Lexes "{{ ... }}" or "{% ... %}" starting at pos_.
  void LexTag(bool is_var) {
    int open_line = line_, open_col = col_;
    const char closer = is_var ? '}' : '%';
    // Index of the token after the opener pushed next, which is the tag name; it is checked once
    // the whole tag has been lexed.
    size_t first_token = tokens_.size() + 1;
    Push(is_var ? Tok::kVarBegin : Tok::kTagBegin, is_var ? "{{" : "{%", line_, col_);
    Advance(2);
    // A dash touching the opener is always white space control: "{{-1}}" holds the integer 1,
    // while "{{ -1 }}" holds a minus and 1.
    if (pos_ < src_.size() && src_[pos_] == '-') Advance(1);
    for (;;) {
      while (pos_ < src_.size() && IsSpace(src_[pos_])) Advance(1);
      if (pos_ >= src_.size()) {
        Fail(open_line, open_col, is_var ? "{{" : "{%",
             is_var ? "unterminated variable tag" : "unterminated tag");
      }
      std::string_view rest = src_.substr(pos_);
      // Closers are tested before LexInner, or their '-' and '%' would be taken as operators. The
      // test happens between tokens, so a "}}" inside a quoted string does not close the tag.
      if (rest.size() >= 3 && rest[0] == '-' && rest[1] == closer && rest[2] == '}') {
        Push(is_var ? Tok::kVarEnd : Tok::kTagEnd, is_var ? "}}" : "%}", line_, col_);
        Advance(3);
        trim_next_ = true;
        break;
      }
      if (rest.size() >= 2 && rest[0] == closer && rest[1] == '}') {
        Push(is_var ? Tok::kVarEnd : Tok::kTagEnd, is_var ? "}}" : "%}", line_, col_);
        Advance(2);
        break;
      }
      LexInner();
    }
    // What follows these two tags must not be lexed as template code, so it is consumed before Run
    // looks for the next opener.
    if (!is_var && first_token < tokens_.size() && tokens_[first_token].kind == Tok::kIdent) {
      const std::string& name = tokens_[first_token].text;
      if (name == "verbatim") {
        std::string label;
        if (first_token + 1 < tokens_.size() && tokens_[first_token + 1].kind == Tok::kIdent) {
          label = tokens_[first_token + 1].text;
        }
        SkipRaw("endverbatim", label, true, open_line, open_col);
      } else if (name == "comment") {
        SkipRaw("endcomment", "", false, open_line, open_col);
      }
    }
  }

  // Finds the closing tag `end_name` [label] of a raw region and either keeps
  // the region as one text token or drops it; the closing tag is lexed next.
  void SkipRaw(std::string_view end_name, std::string_view label, bool keep, int line, int col) {
    // Tries each "{%" in turn until one is the matching closing tag. The label must agree exactly:
    // after {% verbatim x %} a plain {% endverbatim %} is part of the contents.
    for (size_t at = src_.find("{%", pos_); at != std::string_view::npos;
         at = src_.find("{%", at + 2)) {
      size_t i = at + 2;
      if (i < src_.size() && src_[i] == '-') ++i;
      while (i < src_.size() && IsSpace(src_[i])) ++i;
      if (src_.substr(i, end_name.size()) != end_name) continue;
      i += end_name.size();
      // Rejects longer names that merely start with the closing name, such as "endverbatims".
      if (i < src_.size() && IsIdentChar(src_[i])) continue;
      size_t j = i;
      while (j < src_.size() && IsSpace(src_[j])) ++j;
      size_t label_start = j;
      while (j < src_.size() && IsIdentChar(src_[j])) ++j;
      if (src_.substr(label_start, j - label_start) != label) continue;
      while (j < src_.size() && IsSpace(src_[j])) ++j;
      if (j < src_.size() && src_[j] == '-') ++j;
      if (src_.substr(j, 2) != "%}") continue;
      bool trim_right = at + 2 < src_.size() && src_[at + 2] == '-';
      int tl = line_, tc = col_;
      std::string_view content = src_.substr(pos_, at - pos_);
      // Stops in front of the closing tag, so Run lexes it like any other and the parser can check
      // for it.
      Advance(at - pos_);
      if (keep) {
        EmitText(content, tl, tc, trim_right);
      } else {
        // A "-%}" on the opening comment tag applied to the dropped contents; it must not carry
        // over to text after the region.
        trim_next_ = false;
      }
      return;
    }
    Fail(line, col, std::string(end_name.substr(3)),
         fmt::format("unclosed tag '{}' (expected '{}')", end_name.substr(3), end_name));
  }

  void LexInner() {
    int line = line_, col = col_;
    char c = src_[pos_];
    if (IsIdentStart(c)) {
      size_t end = pos_;
      while (end < src_.size() && IsIdentChar(src_[end])) ++end;
      Push(Tok::kIdent, std::string(src_.substr(pos_, end - pos_)), line, col);
      Advance(end - pos_);
      return;
    }
    if (IsDigit(c)) {
      LexNumber(line, col);
      return;
    }
    if (c == '"' || c == '\'') {
      LexString(line, col);
      return;
    }
    // Pairs are tried before single characters, or "<=" would split into "<" and "=".
    static constexpr std::string_view kTwo[] = {"==", "!=", "<>", "<=", ">=", "&&", "||"};
    for (std::string_view s : kTwo) {
      if (src_.substr(pos_, 2) == s) {
        Push(Tok::kSymbol, std::string(s), line, col);
        Advance(2);
        return;
      }
    }
    static constexpr std::string_view kOne = "<>+-*/%^()[],.:|=!";
    if (kOne.find(c) != std::string_view::npos) {
      Push(Tok::kSymbol, std::string(1, c), line, col);
      Advance(1);
      return;
    }
    size_t n = 1;
    // Takes in the continuation bytes, so the error shows a whole character and not half of one.
    while (pos_ + n < src_.size() && (static_cast<unsigned char>(src_[pos_ + n]) & 0xC0) == 0x80) {
      ++n;
    }
    Fail(line, col, std::string(src_.substr(pos_, n)), "unexpected character");
  }

  void LexNumber(int line, int col) {
    size_t end = pos_;
    while (end < src_.size() && IsDigit(src_[end])) ++end;
    // "a.0.1" is two index steps, never the float 0.1.
    bool after_dot =
        !tokens_.empty() && tokens_.back().kind == Tok::kSymbol && tokens_.back().text == ".";
    // The dot needs a digit behind it to make a float; otherwise the number ends and the dot
    // becomes a symbol of its own.
    bool is_float =
        !after_dot && end + 1 < src_.size() && src_[end] == '.' && IsDigit(src_[end + 1]);
    if (is_float) {
      ++end;
      while (end < src_.size() && IsDigit(src_[end])) ++end;
    }
    std::string_view digits = src_.substr(pos_, end - pos_);
    Token t;
    t.line = line;
    t.col = col;
    t.text = std::string(digits);
    if (is_float) {
      t.kind = Tok::kFloat;
      t.float_value = std::strtod(t.text.c_str(), nullptr);
    } else {
      t.kind = Tok::kInt;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value);
      // The sign is a separate token, so the largest literal is 9223372036854775807 and int_value
      // is never negative.
      if (ec != std::errc()) Fail(line, col, t.text, "integer out of range");
    }
    tokens_.push_back(std::move(t));
    Advance(end - pos_);
  }

  // Scans with its own index and advances once at the end, which also counts newlines inside the
  // string. An unknown escape keeps its backslash: "\d" stays two characters.
  void LexString(int line, int col) {
    char quote = src_[pos_];
    std::string value;
    size_t i = pos_ + 1;
    for (;;) {
      if (i >= src_.size()) Fail(line, col, std::string(1, quote), "unterminated string");
      char c = src_[i];
      if (c == quote) break;
      if (c == '\\' && i + 1 < src_.size()) {
        char e = src_[i + 1];
        switch (e) {
          case '\\':
            value += '\\';
            break;
          case '"':
            value += '"';
            break;
          case '\'':
            value += '\'';
            break;
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          default:
            value += '\\';
            value += e;
        }
        i += 2;
        continue;
      }
      value += c;
      ++i;
    }
    Push(Tok::kString, std::move(value), line, col);
    Advance(i + 1 - pos_);
  }

  // A view, so the source must outlive the lexer; the tokens own copies of their text and do not
  // depend on it.
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
  bool trim_next_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> Lex(std::string_view source) { return Lexer(source).Run(); }

}  // namespace nabix::tmpl::internal
