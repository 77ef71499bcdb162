// The tokens of a template (internal to the engine).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nabix::tmpl::internal {

// A compile error, thrown inside the engine and turned into an Error at its
// boundary.
struct CompileError {
  std::string where;  // "lexer" or "parser"
  int line = 0;
  int col = 0;
  std::string near;
  std::string message;
};

// The standard error text: "[Error (where: W) in VIEW | Line L Col C near 'N'] MSG",
// leaving out the parts that are empty or zero.
std::string FormatError(std::string_view view, std::string_view where, int line, int col,
                        std::string_view near, std::string_view message);

enum class Tok {
  kText,      // raw text between tags
  kVarBegin,  // {{
  kVarEnd,    // }}
  kTagBegin,  // {%
  kTagEnd,    // %}
  kIdent,
  kInt,
  kFloat,
  kString,
  kSymbol,
  kEOF,
};

struct Token {
  Tok kind = Tok::kEOF;
  std::string text;  // text, identifier, symbol, or the decoded string
  int64_t int_value = 0;
  double float_value = 0;
  int line = 1;
  int col = 1;
};

// Splits a template into tokens. Whitespace control ("{{-", "-}}", "{%-",
// "-%}") is applied here; `{# #}` comments and the contents of
// `{% comment %}` vanish and the contents of `{% verbatim %}` become one text
// token. Throws CompileError for unterminated tags, comments and strings and
// for characters that cannot start a token.
std::vector<Token> Lex(std::string_view source);

}  // namespace nabix::tmpl::internal
