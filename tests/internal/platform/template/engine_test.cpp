// Expressions, escaping, tags and errors of standalone templates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/template/template.h"
#include "tests/internal/platform/template/testdata.h"
#include "tests/support/small_stack.h"

namespace nabix::tmpl {
namespace {

using testing::Case;
using testing::RunTable;
using testing::TestData;

// Each row pairs a template with the text it must render to. In the tables further down, an
// expectation that starts with "ERR: " stands for a failure and may quote just a part of the
// message. The rows all read the fixture from TestData(), in which n is 5, f is 2.5, zero is 0,
// name is "World" and list is [1, 2, 3], so changing the fixture shifts results in several tests
// at once.
TEST(Expressions, ValuesOperatorsAndPaths) {
  // Several rows pin precedence. Unary minus binds tighter than ^, so -2 ^ 2 is 4, but looser than
  // a filter, so -n|add:1 adds first (6) and then negates to -6. Integer division truncates toward
  // zero (-7 / 2 is -3), and integer + wraps at 64 bits. A failed lookup, an index past the end or
  // a negative index prints as nothing instead of failing, and so does calling a missing name.
  // Member names are case-sensitive: post.Title is found, post.title is empty.
  RunTable(
      {
          {"Hello {{ name }}!", "Hello World!"},
          {"[{{ missing }}][{{ missing.x.y }}][{{ missing[0] }}][{{ name.nope }}]", "[][][][]"},
          {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 ^ 10 }} {{ -2 ^ 2 }}", "7 9 1024 4"},
          {"{{ 7 / 2 }} {{ 7.0 / 2 }} {{ 7 % 3 }} {{ -7 / 2 }}", "3 3.5 1 -3"},
          {"{{ 10.0 }} {{ 0.1 + 0.2 }} {{ f * 2 }}", "10 0.30000000000000004 5"},
          {"{{ 9223372036854775807 + 1 }}", "-9223372036854775808"},
          {"{{ \"a\" + \"b\" }} {{ \"a\" + 1 }} {{ n + 1 }} {{ missing + 1 }}", "ab a1 6 1"},
          {"{{ n > 3 and flag }} {{ not flag }} {{ !flag }} {{ zero or empty }}",
           "True False False False"},
          {"{{ true && false }} {{ false || true }} {{ 1 <> 2 }} {{ not n == 5 }}",
           "False True True False"},
          {"{{ n == 5.0 }} {{ \"a\" < \"b\" }} {{ 1 < \"2\" }} {{ none == missing }} {{ n >= 5 }}",
           "True True False True True"},
          {"{{ 2 in list }} {{ \"ell\" in \"hello\" }} {{ \"a\" in map }} {{ \"Title\" in post }} "
           "{{ 9 not in list }} {{ \"title\" in post }}",
           "True True True True True False"},
          {"{{ list.1 }} {{ list[0] }} [{{ list.9 }}] [{{ list[-1] }}] {{ name.0 }} {{ name[4] }}",
           "2 1 [] [] W d"},
          {"{{ map.b }} {{ map[\"a\"] }} {{ nested.inner.x }} {{ pairs.1.1 }} {{ pairs[1][0] }}",
           "2 1 deep two 2"},
          {"{{ post.Title }} {{ post.URL }} {{ post.URL() }} [{{ post.title }}] {{ post.ID + 1 }}",
           "Hello &amp; Bye /p/1 /p/1 [] 2"},
          {"{{ post.Excerpt(5) }}", "Hello"},
          {"{{ fn(2, 3) }} [{{ missing(1) }}] [{{ missing.x(1) }}]", "5 [] []"},
          {"{{ list }} {{ words }} {{ map }}",
           "[1, 2, 3] [&#39;a&#39;, &#39;b&#39;, &#39;c&#39;] {&#39;a&#39;: 1, &#39;b&#39;: 2}"},
          {"{{ flag }} {{ zero }} {{ none }}", "True 0 "},
          {"{{ t }}", "2024-03-05 08:09:10 +0200 +0200"},
          {"{{ list|length > 2 }} {{ words|join:\",\"|upper }} {{ -n|add:1 }}", "True A,B,C -6"},
          {"{{ 'single' }} {{ \"tab\\there\" }}", "single tab\there"},
      },
      TestData());
}

TEST(Expressions, AutoEscaping) {
  // Escaping happens once, at output, and depends on a flag the value carries. That is why
  // html|e|e still shows one level of &lt; and why escape leaves safe_html alone. Leaving an
  // autoescape block restores the outer setting, so the same variable prints raw inside and
  // escaped after it. In the macro row the macro's own <b> survives while html inside it is
  // escaped once: the call's result comes back already marked safe, otherwise the outer output
  // would escape it all again.
  RunTable(
      {
          {"{{ html }}", "&lt;b&gt;bold&lt;/b&gt;"},
          {"{{ \"<b>\" }} {{ \"a'b\\\"c&\" }}", "&lt;b&gt; a&#39;b&quot;c&amp;"},
          {"{{ safe_html }} {{ html|safe }}", "<i>ok</i> <b>bold</b>"},
          {"{{ html|escape }} {{ html|e|e }} {{ safe_html|escape }}",
           "&lt;b&gt;bold&lt;/b&gt; &lt;b&gt;bold&lt;/b&gt; <i>ok</i>"},
          // Filters that build new text drop the flag; those that hand back
          // their input keep it.
          {"{{ safe_html|upper }} {{ safe_html|default:\"x\" }}",
           "&lt;I&gt;OK&lt;/I&gt; <i>ok</i>"},
          {"{% autoescape off %}{{ html }}{% endautoescape %}{{ html }}",
           "<b>bold</b>&lt;b&gt;bold&lt;/b&gt;"},
          {"{% autoescape off %}{% autoescape on %}{{ html }}{% endautoescape %}{% endautoescape "
           "%}",
           "&lt;b&gt;bold&lt;/b&gt;"},
          {"{% macro m() %}<b>{{ html }}</b>{% endmacro %}{{ m() }}",
           "<b>&lt;b&gt;bold&lt;/b&gt;</b>"},
      },
      TestData());
}

TEST(Lexer, WhitespaceControlCommentsAndVerbatim) {
  // The dash trims whitespace, line breaks included, on its own side of the tag only. The body of
  // a comment tag is skipped without being parsed, which is why the unclosed {{ broken and the
  // bare if inside it raise no error. A verbatim block with a name ends only at the end tag with
  // the same name, so a plain endverbatim can be shown as text. Closing marks outside a tag, such
  // as %} or }}, are ordinary text.
  RunTable(
      {
          {"a  {{- name -}}  b", "aWorldb"},
          {"a\n  {%- if true -%}\n  x\n  {%- endif -%}\n b", "axb"},
          {"a{# note #}b{# multi\nline #}c", "abc"},
          {"a{% comment %}{{ broken {% if %}{% endcomment %}b", "ab"},
          {"{% comment \"why\" %}x{% endcomment %}y", "y"},
          {"{% verbatim %}{{ message }} {% if %}{% endverbatim %}", "{{ message }} {% if %}"},
          {"{% verbatim x %}{% endverbatim %}{% endverbatim x %}", "{% endverbatim %}"},
          {"{% templatetag openblock %} {% templatetag closevariable %} {% templatetag opencomment "
           "%}",
           "{% }} {#"},
          {"{ not a tag } %} }}", "{ not a tag } %} }}"},
      },
      TestData());
}

TEST(Tags, IfForWithSet) {
  // Scoping is the subtle part. A for loop opens one scope for all its passes: f, set on the first
  // pass alone, is still readable on the second and third, yet y and x are gone after endfor. An
  // if opens no scope, so y set inside it stays visible. In the nested row the outer counter is 1
  // for b=3 and b=4 and then 2, giving 111,112,221,222. Text is walked by character, not byte, so
  // é is one pass, and looping over a number takes the empty branch.
  RunTable(
      {
          {"{% if n > 10 %}big{% elif n > 3 %}mid{% else %}small{% endif %}", "mid"},
          {"{% if missing %}x{% else %}y{% endif %}{% if list %}L{% endif %}", "yL"},
          {"{% for x in list %}{{ forloop.Counter }}{{ x }}{% if not forloop.Last %},{% endif %}"
           "{% endfor %}",
           "11,22,33"},
          {"{% for x in words %}{{ forloop.counter0 }}{{ forloop.Revcounter }}"
           "{{ forloop.revcounter0 }}{{ forloop.First }}{% endfor %}",
           "032True121False210False"},
          {"{% for k in map %}{{ k }}{% endfor %} {% for k, v in map %}{{ k }}={{ v }};{% endfor "
           "%}",
           "ab a=1;b=2;"},
          {"{% for n, w in pairs %}{{ n }}:{{ w }} {% endfor %}", "1:one 2:two "},
          {"{% for c in \"héllo\" %}[{{ c }}]{% endfor %}", "[h][é][l][l][o]"},
          {"{% for x in list reversed %}{{ x }}{% endfor %}", "321"},
          {"{% for x in [3, 1, 2] sorted %}{{ x }}{% endfor %}", "123"},
          {"{% for x in missing %}x{% empty %}none{% endfor %}"
           "{% for x in n %}x{% empty %}int{% endfor %}{% for x in [] %}{% empty %}[]{% endfor %}",
           "noneint[]"},
          {"{% for a in [1, 2] %}{% for b in [3] %}{{ forloop.Parentloop.Counter }}{{ b }}"
           "{% endfor %}{% endfor %}",
           "1323"},
          // A pass's loop record kept past its pass still reads as it was.
          {"{% for x in list %}{% if forloop.first %}{% set f = forloop %}{% endif %}"
           "{{ f.counter }}{{ forloop.counter }} {% endfor %}",
           "11 12 13 "},
          {"{% for a in [1, 2] %}{% set outer = forloop %}{% for b in [3, 4] %}"
           "{{ outer.counter }}{{ forloop.parentloop.counter }}{{ forloop.counter }},"
           "{% endfor %}{% endfor %}",
           "111,112,221,222,"},
          {"{% for x in list %}{% set y = x %}{% endfor %}[{{ y }}]{% for x in list %}{% endfor %}"
           "[{{ x }}]",
           "[][]"},
          {"{% if true %}{% set y = 1 %}{% endif %}{{ y }}", "1"},
          {"{% set x = n * 2 %}{{ x }}{% set x = x + 1 %}{{ x }}", "1011"},
          {"{% with a=1 b=name %}{{ a }}{{ b }}{% endwith %}[{{ a }}]", "1World[]"},
          {"{% with name|upper as shout %}{{ shout }}{% endwith %}", "WORLD"},
          {"{% with name=\"inner\" %}{{ name }}{% endwith %}{{ name }}", "innerWorld"},
      },
      TestData());
}

TEST(Tags, SmallerTags) {
  // Some tags keep state between executions. ifchanged compares with the previous pass only, so 1,
  // 1, 2, 2, 1 prints 121 and not 12. A named cycle is advanced by later tags that use its name,
  // hence r1r2r1, and silent assigns the value without printing it. widthratio rounds 175 / 200 *
  // 100 = 87.5 up to 88 and gives 0 for a zero maximum instead of an error. firstof skips falsy
  // values, so zero is passed over for name, and its output is still escaped.
  RunTable(
      {
          {"{% spaceless %} <p>\n  <a href=\"x\"> a </a>\n </p> {% endspaceless %}",
           "<p><a href=\"x\"> a </a></p>"},
          {"{% filter lower|escape %}<B>X</B>{% endfilter %}", "&lt;b&gt;x&lt;/b&gt;"},
          {"{% firstof missing zero name \"fallback\" %}|{% firstof missing \"<x>\" %}",
           "World|&lt;x&gt;"},
          {"{% firstof missing empty as v %}[{{ v }}]", "[]"},
          {"{% for x in list %}{% cycle \"odd\" \"even\" %} {% endfor %}", "odd even odd "},
          {"{% for x in list %}{% cycle 'a' 'b' as c silent %}{{ c }}{% endfor %}", "aba"},
          {"{% cycle 'r1' 'r2' as rc %}{% cycle rc %}{% cycle rc %}", "r1r2r1"},
          {"{% for x in [1, 1, 2, 2, 1] %}{% ifchanged %}{{ x }}{% endifchanged %}{% endfor %}",
           "121"},
          {"{% for x in [1, 1, 2] %}{% ifchanged x %}[{{ x }}]{% else %}.{% endifchanged %}"
           "{% endfor %}",
           "[1].[2]"},
          {"{% ifequal n 5 %}five{% else %}no{% endifequal %}"
           "{% ifnotequal name \"World\" %}x{% else %}same{% endifnotequal %}",
           "fivesame"},
          {"{% widthratio 175 200 100 %} {% widthratio 1 0 100 %} {% widthratio n 10 100 as w %}"
           "[{{ w }}]",
           "88 0 [50]"},
          {"{% lorem 2 w %}|{% lorem 3 w %}", "lorem ipsum|lorem ipsum dolor"},
          {"{% lorem 1 p %}",
           "<p>Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor "
           "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
           "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure "
           "dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur. "
           "Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt "
           "mollit anim id est laborum.</p>"},
      },
      TestData());
  // The expected year comes from the clock, since it can't be a constant in the table. "2006" is
  // the year in Go's reference-date layout, the same notation the now tag takes. The second row
  // checks that the "as" form prints nothing itself and only binds the name.
  std::string year = timefmt::Format(timefmt::Now(), "2006");
  RunTable({{"{% now \"2006\" %}", year}, {"{% now \"2006\" as y %}<{{ y }}>", "<" + year + ">"}},
           TestData());
}

TEST(Tags, Macros) {
  // Macros are usable before their definition is reached, which the later() row needs. An omitted
  // argument without a default is empty, not an error, while one argument too many is refused.
  // Parameters hide data of the same name: in count(3), n is the argument and not the fixture's 5,
  // and each call prints before it tests, so the output is 3, 2, 1, 0 and stops there. Unbounded
  // recursion ends in an error at a fixed depth.
  RunTable(
      {
          {"{% macro greet(who, punct=\"!\") %}Hi {{ who }}{{ punct }}{% endmacro %}"
           "{{ greet(\"Bob\") }} {{ greet(\"Al\", \"?\") }} [{{ greet() }}]",
           "Hi Bob! Hi Al? [Hi !]"},
          // A macro sees its arguments and the data, not the caller's locals.
          {"{% set x = 1 %}{% macro m() %}[{{ x }}{{ name }}]{% endmacro %}{{ m() }}", "[World]"},
          {"{{ later() }}{% macro later() %}defined below{% endmacro %}", "defined below"},
          {"{% macro count(n) %}{{ n }}{% if n > 0 %}{{ count(n - 1) }}{% endif %}{% endmacro %}"
           "{{ count(3) }}",
           "3210"},
          {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}", "ERR: takes at most 1 arguments"},
          {"{% macro r() %}{{ r() }}{% endmacro %}{{ r() }}",
           "ERR: macro recursion deeper than 100"},
          {"{% macro m() %}{% endmacro %}{% macro m() %}{% endmacro %}", "ERR: defined twice"},
      },
      TestData());
}

TEST(Filters, BuiltinsAndTheirParameters) {
  Map data = TestData();
  // Eleven characters but thirteen bytes in UTF-8, so a filter that counted or cut by bytes would
  // give a wrong length or split é or ö in half.
  data["utf"] = "h\u00E9llo w\u00F6rld";
  // Marked safe so that the HTML truncation filters can return real tags. removetags does not pass
  // the mark on, which is why its row expects the remaining tags to be escaped.
  data["nested_html"] = Value::Safe("<div><p>one <b>two three</b> four</p><br>five</div>");
  // The empty third field has to survive splitting: the expected length is 4, not 3.
  data["csv"] = "a,b,,c";
  // Too large for a 64-bit integer, so floatformat has to write out all the digits from the
  // floating-point value, without an exponent.
  data["big"] = 1e21;
  // Character limits include the three dots. truncatechars_html:9 keeps "one tw" (6) plus "..."
  // (3), tags cost nothing, an entity such as &amp; counts as one character, and open tags are
  // closed after the cut. A positive limit too small for the dots still prints them, but 0 gives
  // nothing. floatformat rounds the exact half 34.25 up to 34.3 and drops the sign when -0.04
  // rounds to zero. get_digit counts from the right: position 5 of 123 is 0, position 0 returns
  // the number itself.
  RunTable(
      {
          // Ill-typed or missing parameters give the input back.
          {"{{ name|truncatechars:\"x\" }} {{ name|slice }} {{ name|join }} {{ n|divisibleby:0 }}",
           "World World World 5"},
          {"{{ utf|length }} {{ utf|truncatechars:5 }} {{ utf|slice:\"1:4\" }} {{ utf|first }}",
           "11 h\u00E9... \u00E9ll h"},
          {"{{ utf|slice:\"::-1\" }} {{ utf|slice:\"-5:\" }} {{ list|slice:\"::2\" }}",
           "dlr\u00F6w oll\u00E9h w\u00F6rld [1, 3]"},
          {"{{ utf|upper }} {{ utf|title }} {{ \"\u00E9t\u00E9\"|capfirst }}",
           "H\u00C9LLO W\u00D6RLD H\u00E9llo W\u00F6rld \u00C9t\u00E9"},
          {"{{ name|truncatechars:0 }}|{{ name|truncatechars:2 }}|{{ name|truncatewords:0 }}|",
           "|...||"},
          {"{{ \"  a   b  \"|truncatewords:5 }}|", "a b|"},
          {"{{ nested_html|truncatewords_html:3 }}", "<div><p>one <b>two three ...</b></p></div>"},
          {"{{ nested_html|truncatechars_html:9 }}", "<div><p>one <b>tw...</b></p></div>"},
          {"{{ nested_html|truncatechars_html:8 }}", "<div><p>one <b>t...</b></p></div>"},
          {"{{ nested_html|truncatechars_html:3 }}", "<div><p>...</p></div>"},
          {"{{ \"<p>a &amp; b c</p>\"|safe|truncatechars_html:6 }}", "<p>a &amp;...</p>"},
          {"{{ nested_html|truncatewords_html:10 }}",
           "<div><p>one <b>two three</b> four</p><br>five</div>"},
          {"{{ nested_html|removetags:\"b,br\" }}",
           "&lt;div&gt;&lt;p&gt;one two three four&lt;/p&gt;five&lt;/div&gt;"},
          {"{{ csv|split:\",\"|length }} {{ csv|split:\",\"|last }} {{ "
           "\"ab\"|split:\"\"|join:\"-\" }}",
           "4 c a-b"},
          {"{{ \"3.7\"|integer }} {{ \"x\"|integer }} {{ f|integer }} {{ \"2.5\"|float }} {{ "
           "n|float }}",
           "3 0 2 2.5 5"},
          {"{{ n|stringformat:\"%03d\" }} {{ name|stringformat:\"%d\" }} {{ "
           "f|stringformat:\"%.2f\" }}",
           "005 %!d(string=World) 2.50"},
          {"[{{ 3|add:\"x\" }}|{{ \"x\"|add:3 }}|{{ f|add:\"1.5\" }}] {{ list|add:words|length }}",
           "[||] 6"},
          {"{{ \"34.25\"|floatformat:1 }} {{ (-0.04)|floatformat:1 }} {{ \"x\"|floatformat }}| {{ "
           "big|floatformat:2 }}",
           "34.3 0.0 | 1000000000000000000000.00"},
          {"{{ 0|pluralize }} {{ \"1\"|pluralize }} {{ \"x\"|pluralize }}| {{ list|pluralize }} {{ "
           "2|pluralize:\"a,b,c\" }}|",
           "s  | s |"},
          {"{{ n|yesno }} {{ zero|yesno }} {{ missing|yesno }} {{ n|yesno:\"only\" }}",
           "yes no maybe 5"},
          {"{{ 123|get_digit:5 }} {{ 123|get_digit:0 }} {{ name|get_digit:1 }}", "0 123 World"},
          {"{{ \"a b/c\"|urlencode }} {{ \"a/b\"|urlencode:\"\" }} {{ \"\u00E9\"|urlencode }}",
           "a%20b/c a%2Fb %C3%A9"},
          {"{{ \"x (http://a.org/p), y.\"|urlize }}",
           "x (<a href=\"http://a.org/p\" rel=\"nofollow\">http://a.org/p</a>), y."},
          {"{{ \"<script> example.com\"|urlize }}",
           "&lt;script&gt; <a href=\"http://example.com\" rel=\"nofollow\">example.com</a>"},
          {"{{ \"a\\nb\"|linebreaks }}|{{ \"a\\n\\n\\nb\\r\\nc\"|linebreaks }}|{{ "
           "html|linebreaksbr }}",
           "<p>a<br>b</p>|<p>a</p>\n\n<p>b<br>c</p>|&lt;b&gt;bold&lt;/b&gt;"},
          {"{{ t|date }} {{ t|date:\"Jan 2, 2006 3:04 PM\" }} {{ t|time }} {{ name|date }}",
           "2024-03-05 Mar 5, 2024 8:09 AM 08:09 World"},
          {"{{ \"2024-03-05T10:20:30Z\"|date:\"Monday\" }} {{ \"\u00E9\u00E9\"|make_list|length }}",
           "Tuesday 2"},
          {"{{ [\"only\"]|random }}", "only"},
      },
      data);
}

// Rows where the engine once differed from Django's own output.
TEST(Filters, AgreeWithDjangoWhereTheyOnceDiffered) {
  Map data = TestData();
  // Its visible text is only " hi", far below the limits of 30 characters and 5 words, so nothing
  // is cut. What the rows test is therefore the safe mark alone: if truncation set it on its own,
  // this markup would reach the page unescaped.
  data["img"] = "<img src=x onerror=alert(1)> hi";
  // The angle brackets must come out in two encodings: percent-encoded inside href and as entities
  // in the visible link text. Running escape first must give the same link, not a doubly escaped
  // one.
  data["query_url"] = "http://a.com/?q=<x>";
  data["four"] = List{Value(1), Value(2), Value(3), Value(4)};
  // Covers both sides of iriencode: the space and the non-ASCII letters are percent-encoded, while
  // the slashes, ? and = that give the address its structure stay as they are.
  data["iri"] = "/a b/\u00E9?x=\u00FC";
  data["items"] = List{"<script>", "b"};
  data["lines"] = "<b>\nx";
  // The add filter differs from the + operator. It works past 64 bits, so 9223372036854775807 plus
  // 1 gives 9223372036854775808 where + wraps to a negative number. Numbers are truncated before
  // adding: 2.5 with 2.5 is 2 + 2 = 4, and -7.9 becomes -7. "0x10" is not read as an integer, so
  // "42" and "0x10" are joined as texts into 420x10, while 1 and "inf" have no common kind and
  // give nothing.
  RunTable(
      {
          // join and linenumbers escape what they assemble (the items, the
          // joiner, the lines) unless it is safe, and mark the result safe;
          // with auto-escaping off nothing is escaped.
          {"{{ items|join:\"<br>\"|safe }}", "&lt;script&gt;<br>b"},
          // A literal parameter is the template's own markup.
          {"{{ missing|default:\"<i>-</i>\" }}", "<i>-</i>"},
          {"{{ items|join:\", \" }}", "&lt;script&gt;, b"},
          {"{{ [safe_html, html, 1]|join:\" \" }}", "<i>ok</i> &lt;b&gt;bold&lt;/b&gt; 1"},
          {"{% with sep=\"<br>\"|safe %}{{ words|join:sep }}{% endwith %}", "a<br>b<br>c"},
          {"{% autoescape off %}{{ items|join:\"<br>\" }}{% endautoescape %}", "<script><br>b"},
          {"{{ \"<>\"|join:\"-\" }} {{ safe_html|join:\"\" }}", "&lt;-&gt; &lt;i&gt;ok&lt;/i&gt;"},
          {"{{ lines|linenumbers|safe }}", "1. &lt;b&gt;\n2. x"},
          {"{{ lines|linenumbers }}", "1. &lt;b&gt;\n2. x"},
          {"{{ lines|safe|linenumbers }}", "1. <b>\n2. x"},
          {"{% autoescape off %}{{ lines|linenumbers }}{% endautoescape %}", "1. <b>\n2. x"},
          // The filter tag's escape escapes the body, auto-escaping on or off;
          // other filters take the body as the markup it is.
          {"{% filter escape %}<b>x</b>{% endfilter %}", "&lt;b&gt;x&lt;/b&gt;"},
          {"{% autoescape off %}{% filter escape %}<b>{{ html }}</b>{% endfilter %}"
           "{% endautoescape %}",
           "&lt;b&gt;&lt;b&gt;bold&lt;/b&gt;&lt;/b&gt;"},
          {"{% autoescape off %}{% filter force_escape %}<b>{{ html }}</b>{% endfilter %}"
           "{% endautoescape %}",
           "&lt;b&gt;&lt;b&gt;bold&lt;/b&gt;&lt;/b&gt;"},
          {"{% autoescape off %}{% filter e|upper %}<i>{% endfilter %}{% endautoescape %}",
           "&LT;I&GT;"},
          {"{% filter lower %}<B>{% endfilter %}", "<b>"},
          // add: int(value) + int(arg) as Python reads integers, else value +
          // arg (two texts, two lists), else nothing.
          {"{{ \"42\"|add:\"0x10\" }} {{ \"inf\"|add:\"1\" }} [{{ \"nan\"|add:1 }}] "
           "[{{ 1|add:\"inf\" }}] [{{ \"1.5\"|add:1 }}]",
           "420x10 inf1 [] [] []"},
          {"{{ true|add:true }} {{ true|add:\"2\" }} {{ f|add:f }} {{ (-7.9)|add:0 }}", "2 3 4 -7"},
          {"{{ \" 1_000 \"|add:\"-1\" }} {{ \"+7\"|add:\"007\" }} [{{ \"1__0\"|add:1 }}] "
           "[{{ \"_1\"|add:1 }}] [{{ \"1_\"|add:1 }}] [{{ \"- 1\"|add:1 }}]",
           "999 14 [] [] [] []"},
          {"{{ \"9223372036854775807\"|add:1 }} {{ (-9223372036854775807)|add:\"-2\" }}",
           "9223372036854775808 -9223372036854775809"},
          {"{{ \"a\"|add:\"b\" }} {{ list|add:list|length }} [{{ missing|add:1 }}] "
           "[{{ map|add:map }}] [{{ t|add:1 }}]",
           "ab 6 [] [] []"},
          // The HTML truncations are safe only when their input was.
          {"{{ img|truncatechars_html:30 }}", "&lt;img src=x onerror=alert(1)&gt; hi"},
          {"{{ img|truncatewords_html:5 }}", "&lt;img src=x onerror=alert(1)&gt; hi"},
          {"{{ img|safe|truncatechars_html:30 }}", "<img src=x onerror=alert(1)> hi"},
          {"{{ img|truncatechars_html:0 }}|", "|"},
          // An escaped input's references are decoded before the link is built.
          {"{{ query_url|escape|urlize }}",
           "<a href=\"http://a.com/?q=%3Cx%3E\" rel=\"nofollow\">http://a.com/?q=&lt;x&gt;</a>"},
          {"{{ query_url|urlize }}",
           "<a href=\"http://a.com/?q=%3Cx%3E\" rel=\"nofollow\">http://a.com/?q=&lt;x&gt;</a>"},
          {"{{ \"see http://a.com/?a=1&b=2.\"|escape|urlizetrunc:40 }}",
           "see <a href=\"http://a.com/?a=1&amp;b=2\" "
           "rel=\"nofollow\">http://a.com/?a=1&amp;b=2</a>."},
          // One bound is the end of the slice.
          {"{{ four|slice:\"2\"|join:\",\" }} {{ four|slice:\"-1\"|join:\",\" }} {{ "
           "\"abcd\"|slice:\"3\" }}",
           "1,2 1,2,3 abc"},
          {"{{ iri|iriencode }}", "/a%20b/%C3%A9?x=%C3%BC"},
          {"{{ \"hello\"|divisibleby:2 }} {{ \"hello\"|divisibleby:-1 }} {{ \"8\"|divisibleby:2 }} "
           "{{ 9|divisibleby:2 }}",
           "False False True False"},
      },
      data);
}

TEST(Errors, CompileErrorsNameLineAndColumn) {
  RunTable(
      {
          {"{% if %}x{% endif %}",
           "ERR: [Error (where: parser) | Line 1 Col 7 near '%}'] expected an expression"},
          {"{{ a }}\n  {% endfor %}",
           "ERR: [Error (where: parser) | Line 2 Col 6 near 'endfor'] unexpected tag 'endfor'"},
          {"x\n{% if a %}\nno end",
           "ERR: Line 2 Col 4 near 'if'] unclosed tag 'if' (expected 'endif')"},
          {"{% for x in y %}{% endif %}{% endfor %}",
           "ERR: unexpected tag 'endif' (expected 'endfor')"},
          {"{% else %}", "ERR: unexpected tag 'else'"},
          {"{% for x in y %}{% else %}{% endfor %}", "ERR: unexpected tag 'else'"},
          {"{% empty %}", "ERR: unexpected tag 'empty'"},
          {"{{ x|nofilter }}", "ERR: Filter 'nofilter' does not exist"},
          {"{% filter nofilter %}{% endfilter %}", "ERR: Filter 'nofilter' does not exist"},
          {"{% for post in .Posts %}{% endfor %}", "ERR: unexpected '.'"},
          {"{{ .Title }}", "ERR: unexpected '.'"},
          {"{% ssi '/etc/passwd' %}", "ERR: Tag 'ssi' does not exist"},
          {"{% exec 'x' %}", "ERR: Tag 'exec' does not exist"},
          {"{% frobnicate %}", "ERR: Tag 'frobnicate' does not exist"},
          {"{% include 'x.html' %}", "ERR: 'include' is not available in standalone templates"},
          {"{% extends 'x.html' %}", "ERR: 'extends' is not available in standalone templates"},
          {"{% import 'x.html' m %}", "ERR: 'import' is not available in standalone templates"},
          {"{{ x",
           "ERR: [Error (where: lexer) | Line 1 Col 1 near '{{'] unterminated variable tag"},
          {"a {% if", "ERR: Line 1 Col 3 near '{%'] unterminated tag"},
          {"{{ 'abc }}", "ERR: unterminated string"},
          {"{# x", "ERR: unterminated comment"},
          {"{{ }}", "ERR: empty variable tag"},
          {"{{ a $ b }}", "ERR: near '$'] unexpected character"},
          {"{% verbatim %}x", "ERR: unclosed tag 'verbatim'"},
          {"{% block a %}{% endblock %}{% block a %}{% endblock %}",
           "ERR: block 'a' defined twice"},
          {"{% block a %}{% endblock b %}", "ERR: does not match block 'a'"},
          {"{% with %}{% endwith %}", "ERR: expected an expression"},
          {"{% set = 1 %}", "ERR: expected a variable name"},
          {"{% autoescape maybe %}{% endautoescape %}", "ERR: autoescape takes 'on' or 'off'"},
          {"{{ a b }}", "ERR: expected '}}'"},
          {"{% templatetag nope %}", "ERR: unknown templatetag 'nope'"},
      },
      TestData());
}

TEST(Errors, RuntimeErrors) {
  // The position is that of the operator: in ok{{ 1 / 0 }} the slash is the eighth character. The
  // "ok" before it is not returned, because a failed render yields an error and no partial text.
  // Dividing a float by zero is an error too, not infinity. The last two rows show that naming a
  // function without parentheses also calls it, so its failure surfaces either way.
  RunTable(
      {
          {"ok{{ 1 / 0 }}",
           "ERR: [Error (where: execution) | Line 1 Col 8 near '/'] division by zero"},
          {"{{ 1 % 0 }}", "ERR: modulo by zero"},
          {"{{ 1.5 / 0 }}", "ERR: division by zero"},
          {"{{ name() }}", "ERR: 'name' is not a function"},
          {"{{ post.Title() }}", "ERR: 'post.Title' is not a function"},
          {"{{ fn(1) }}",
           "ERR: function input argument count (1) of 'fn' is below its minimum of 2"},
          {"{{ fn(1, 2, 3) }}", "ERR: above its maximum of 2"},
          {"{{ fails() }}", "ERR: it failed"},
          {"{{ fails }}", "ERR: it failed"},
      },
      TestData());
}

TEST(Limits, HostileNestingIsAnErrorNotACrash) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  Map data;
  // Long flat chains are limited as well as brackets: a hundred thousand " + 1" terms or "|upper"
  // filters fail with the same message as nested parentheses. The last two rows guard the other
  // side, so that a limit lowered to 200 levels or less, for expressions or for tags, is noticed
  // here.
  RunTable(
      {
          {"{{ " + repeat("(", 100000) + "1" + repeat(")", 100000) + " }}",
           "ERR: expression nesting too deep"},
          {"{{ 1" + repeat(" + 1", 100000) + " }}", "ERR: expression nesting too deep"},
          {"{{ " + repeat("not ", 100000) + "1 }}", "ERR: expression nesting too deep"},
          {"{{ " + repeat("-", 100000) + "1 }}", "ERR: expression nesting too deep"},
          {"{{ " + repeat("[", 100000) + " }}", "ERR: expression nesting too deep"},
          {"{{ x" + repeat("|upper", 100000) + " }}", "ERR: expression nesting too deep"},
          {repeat("{% if 1 %}", 100000), "ERR: tags nested too deeply"},
          {"{{ " + repeat("(", 200) + "7" + repeat(")", 200) + " }}", "7"},
          {repeat("{% if 1 %}", 200) + "deep" + repeat("{% endif %}", 200), "deep"},
      },
      data);
}

// A list or map nested far deeper than a stack has frames for, as a
// template can build within its budget ({% set l = [l] %} in a loop), ends
// without a frame per level, on a worker's modest stack.
TEST(Limits, ADeeplyNestedValueEndsWithoutRecursing) {
  testsupport::RunOnStack(testsupport::kModestStack, [] {
    // Runs the whole build and teardown twice, once with lists and once with maps, because either
    // container can hold the chain.
    for (const bool maps : {false, true}) {
      Value v = List{};
      for (int i = 0; i < 1'000'000; ++i) {
        if (maps) {
          v = Value(Map{{"k", std::move(v)}, {"n", Value(i)}});
        } else {
          // Moves the chain so far into a new two-item list and assigns that back to v, which adds
          // one level per pass. The counter beside it gives every level a second item, so a level
          // is never just a link to the next one.
          v = Value(List{std::move(v), Value(i)});
        }
      }
      Value shared = v;  // a second owner: the first end leaves it whole
      // Drops the first owner while shared still holds the chain, so nothing deep is freed here.
      // The million levels are released when shared goes out of scope at the end of the loop body,
      // and surviving that is the real test. Without the second owner, this assignment would be
      // the one to free them. The check in between reads the outermost kind only and does not walk
      // the chain.
      v = Value();
      EXPECT_EQ(shared.kind(), maps ? Kind::kMap : Kind::kList);
    }
  });
}

TEST(Limits, OutputAndValueSizes) {
  Map data;
  // One mebibyte. Printed forty times it would come to 40 MiB, above the output limit of 33554432
  // bytes (32 MiB), which the 33rd pass crosses. Doubled forty times it would reach 2^60 bytes.
  data["chunk"] = std::string(1 << 20, 'x');
  List forty(40, Value(1));
  data["forty"] = forty;
  RunTable(
      {
          {"{% for x in forty %}{{ chunk }}{% endfor %}",
           "ERR: output exceeds the limit of 33554432 bytes"},
          // Doubling a text inside a loop stops at the limit instead of
          // exhausting memory.
          {"{% set s = chunk %}{% for x in forty %}{% set s = s + s %}{% endfor %}",
           "ERR: value exceeds the limit"},
          {"{{ \"\"|center:9000000000 }}|{{ \"x\"|ljust:-5 }}", "|x"},
          {"{% lorem 100000000 w %}", "ERR: output exceeds"},
          // A list's text is longer than the list, so chained splits grow
          // geometrically; past the limit the value passes through.
          {"{{ \"abcdefgh\"" +
               [] {
                 // Splitting the eight letters gives 8 items. A list of n one-character items
                 // prints as 3n for the quoted items, 2(n - 1) for the separators and 2 for the
                 // brackets, 5n in all, so each further split multiplies the count by five. Eight
                 // splits reach 8 * 5^7 = 625000, and the remaining six leave the list as it is,
                 // which is the length the row expects.
                 std::string chain;
                 for (int i = 0; i < 14; ++i) chain += "|split:\"\"";
                 return chain;
               }() +
               "|length }}",
           "625000"},
      },
      data);
}

// "BUDGET: <message>" when the render spent its budget, else what Run
// gives.
std::string RunWithin(std::string_view src, const Map& data, RenderOptions options,
                      std::shared_ptr<const FilterLibrary> filters = testing::Builtins()) {
  auto tpl = Compile(src, std::move(filters));
  // A template that doesn't compile is reported before any render starts, so a "BUDGET: " result
  // can only come from Render.
  if (!tpl.ok()) return "ERR: " + tpl.error().message();
  auto out = tpl->Render(data, options);
  if (out.ok()) return *out;
  // Has to come before the general error return below: a spent budget is an error like the others,
  // and with the order swapped it would be reported as "ERR: " and the prefix checks would fail.
  if (errors::Is(out.error(), ErrRenderBudgetSpent)) return "BUDGET: " + out.error().message();
  return "ERR: " + out.error().message();
}

// Each of these would keep a thread busy for minutes or more (or, for the
// list nested on every pass, crash it when the list is freed).
TEST(Limits, ARenderStopsWhenItsStepBudgetIsSpent) {
  Map data;
  data["big"] = List(3000, Value(1));
  data["text"] = std::string(1 << 20, 'x');
  // Each line puts ten references to the previous value in a new list, so b has 10 leaves, c 100
  // and f 100,000, though only a few dozen references are ever written. Work that walks f as text
  // or compares it must be charged for what it visits, not for how small the template is.
  const std::string nested_ten =
      "{% set a = \"xxxxxxxxxx\" %}{% set b = [a,a,a,a,a,a,a,a,a,a] %}"
      "{% set c = [b,b,b,b,b,b,b,b,b,b] %}{% set d = [c,c,c,c,c,c,c,c,c,c] %}"
      "{% set e = [d,d,d,d,d,d,d,d,d,d] %}{% set f = [e,e,e,e,e,e,e,e,e,e] %}";
  // The loop below runs each template with a small budget. The check after it picks the last entry
  // by position, so the list-nesting template has to stay at the end and new cases belong before
  // it.
  const std::string cases[] = {
      "{% for a in big %}{% for b in big %}{% for c in big %}{{ c }}{% endfor %}{% endfor %}"
      "{% endfor %}",
      "{% for a in big %}{% for b in big %}{% endfor %}{% endfor %}",
      // Twice itself per call, 2^60 calls.
      "{% macro m(n) %}{% if n %}{{ m(n - 1) }}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(60) }}",
      // A megabyte read on every pass.
      "{% for a in big %}{{ text|wordcount }}{% endfor %}",
      "{% for a in big %}{% if \"y\" in text %}{% endif %}{% endfor %}",
      "{% set s = text %}{% for a in big %}{% set s = s + \"x\" %}{% endfor %}",
      "{% for a in big %}{% filter length %}{% lorem 100000 w %}{% endfilter %}{% endfor %}",
      // A list of shared lists, ten to a level, as text: 10^5 items and more.
      nested_ten + "{{ f|upper|length }}",
      nested_ten + "{{ f }}",
      nested_ten + "{% if f == f %}{% endif %}",
      // Thirty million passes, not laid out before the budget pays for them.
      "{% for c in \"x\"|ljust:30000000 %}{% endfor %}",
      "{% set l = [] %}{% for a in \"x\"|ljust:300000 %}{% set l = [l] %}{% endfor %}",
  };
  for (const std::string& src : cases) {
    std::string got = RunWithin(src, data, {.max_steps = 200'000});
    EXPECT_TRUE(got.starts_with("BUDGET: [Error (where: execution) | Line 1 Col "))
        << src << "\n got: " << got;
    EXPECT_TRUE(got.ends_with("] render budget of 200000 steps spent")) << src;
  }
  // The list nested on every pass, at the server's figure: it stops long
  // before its depth could exhaust the stack.
  EXPECT_TRUE(RunWithin(cases[std::size(cases) - 1], data, {}).starts_with("BUDGET: "));
}

TEST(Limits, TheBudgetCountsTagsLoopPassesAndFilters) {
  // Hides the testing::Case imported at the top for the length of this function, since these rows
  // pair a template with a number and not with an expected text.
  struct Case {
    std::string src;
    uint64_t steps;  // what the render takes
  } cases[] = {
      {"{% for x in list %}{{ x }}{% endfor %}", 7},  // the loop, 3 passes, 3 outputs
      {"{{ name|upper|lower }}", 3},
      {"{{ fn(1, 2) }}", 101},
      {"{% macro m() %}x{% endmacro %}{{ m() }}", 4},  // the macro tag, the output, the call, x
      {"a{% if n %}b{% endif %}", 3},
      {"{{ chunk|length }}", 2 + 1024 / 32},  // the output, the filter, the text it reads
  };
  Map data = TestData();
  // Reading text costs one step per 32 bytes, so 1024 bytes add 32 steps to the 2 for the output
  // and the filter. A text as short as "World" adds nothing, which is why the upper and lower row
  // costs exactly 3.
  data["chunk"] = std::string(1024, 'x');
  for (const Case& c : cases) {
    // The two checks together fix the exact price: the render must finish with c.steps and run out
    // with one step less. A change to what any tag, call or filter costs therefore breaks a row
    // here, even if the rendered text stays the same. The table shows that calling a function from
    // the data is dear, 100 steps on top of the output, while calling a macro adds only 1 plus its
    // body.
    EXPECT_FALSE(RunWithin(c.src, data, {.max_steps = c.steps}).starts_with("BUDGET: ")) << c.src;
    EXPECT_TRUE(RunWithin(c.src, data, {.max_steps = c.steps - 1}).starts_with("BUDGET: "))
        << c.src;
  }
  // Each render has the whole budget.
  EXPECT_EQ(RunWithin("{{ name|upper|lower }}", data, {.max_steps = 3}), "world");
}

TEST(Limits, TheServersBudgetStopsThreeLoopsOverThreeThousandItems) {
  // At one step per pass and one per output, a full run of the innermost loop costs about 6,000
  // steps. Ten million are gone after some 1,666 such runs, still within the first pass of the
  // outermost loop. Column 40 is the word "for" of the third tag, after two tags of 18 characters
  // each.
  Map data{{"big", List(3000, Value(1))}};
  EXPECT_EQ(RunWithin("{% for a in big %}{% for b in big %}{% for c in big %}{{ c }}{% endfor %}"
                      "{% endfor %}{% endfor %}",
                      data, {}),
            "BUDGET: [Error (where: execution) | Line 1 Col 40 near 'for'] render budget of "
            "10000000 steps spent");
  EXPECT_EQ(kRenderSteps, 10'000'000u);
}

// The fuzz input that rendered for seconds: chained splits of lists whose
// text forms grow to the limit (split is built in, so the built-ins suffice).
TEST(Limits, TheChainedSplitReplayEndsWithTheBudgetError) {
  const char* root = std::getenv("NABIX_SOURCE_DIR");
  // ASSERT leaves the test here when the variable is unset. Going on would build a std::string
  // from a null pointer, which is undefined.
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) +
                       "/tests/fuzz/crashes/template/"
                       "timeout-32ff8b66f5e0bdcda3ded7a33d4088480b27d872",
                   std::ios::binary);
  // Without this check an unreadable file would give an empty template, and the failure would show
  // up below as a wrong result instead of a missing input.
  ASSERT_TRUE(in);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The stream is opened in binary mode so that the bytes reach the compiler
  // unchanged.
  const std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(RunWithin(src, Map{}, {}).ends_with("render budget of 10000000 steps spent"));
}

TEST(FilterLibraries, AddAndReplaceRefuseWhatDoesNotFit) {
  FilterLibrary library = FilterLibrary::Builtins();
  // Returns its input, so a registration that wrongly went through would show: upper would then
  // give "a" instead of the "A" checked at the end. It takes two parameters although filters are
  // called with three, so the library accepts the shorter form too.
  auto same = [](const Value& in, const Value*) { return in; };
  // Add takes only new names and Replace only existing ones, so a clash or a misspelt name is
  // reported instead of silently changing the set. The checks after these two confirm that a
  // refused call leaves the library as it was.
  EXPECT_EQ(library.Add("upper", same).message(), "filter 'upper' already exists");
  EXPECT_EQ(library.Replace("nope", same).message(), "filter 'nope' does not exist");
  EXPECT_FALSE(library.Has("nope"));
  EXPECT_EQ(library.Find("nope"), nullptr);
  ASSERT_NE(library.Find("upper"), nullptr);
  EXPECT_EQ((*library.Find("upper"))(Value("a"), nullptr, true).ToText(), "A");
}

TEST(UnescapeHTML, MatchesGo) {
  struct Case {
    std::string in, want;
  };
  // Some names work without a semicolon, and then the longest known prefix wins: &notit; becomes ¬
  // followed by "it;", while &notin; is a name of its own. Decoding is a single pass, so text that
  // has been produced is not read again. Number 128 maps to the euro sign, and zero, surrogates
  // and values above 0x10FFFF become U+FFFD, including one too big for 32 bits. Unknown names and
  // bare & signs stay as written.
  const Case cases[] = {
      {"no refs", "no refs"},
      {"&amp; &lt;&gt; &quot;&#39;", "& <> \"'"},
      {"&ampx &amp;x", "&x &x"},
      {"&notin; &notit;", "\u2209 \u00ACit;"},
      {"&#65;&#x42;&#X43 &#68", "ABC D"},
      {"&#128; &#0; &#xD800; &#1114112; &#99999999999;", "\u20AC \uFFFD \uFFFD \uFFFD \uFFFD"},
      {"&unknown; & x &#; &#x; &", "&unknown; & x &#; &#x; &"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&nbsp;", "\u00A0"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeHTML(c.in), c.want) << c.in;
}

// A shared text reads its owner's string in place: templates see it as any
// other text, escaped unless marked safe, and null is the empty text.
TEST(Values, ASharedTextIsItsOwnersStringInPlace) {
  auto owner = std::make_shared<const std::string>("<b>a & b</b>");
  const Value shared = Value::SharedText(owner);
  // Compares the pointers and not the characters, so it fails if the value ever starts to hold a
  // copy of the text.
  EXPECT_EQ(shared.text_storage(), owner);
  EXPECT_EQ(shared.as_text(), *owner);
  EXPECT_FALSE(shared.safe());
  const Value none = Value::SharedText(nullptr);
  EXPECT_TRUE(none.is_text());
  EXPECT_EQ(none.as_text(), "");
  // t is built from the string's content and s shares the owner's, so s == t shows that equality
  // goes by content and not by storage. The length is 12: three characters for <b>, five for "a &
  // b" and four for </b>.
  RunTable(
      {
          {"{{ s }}", "&lt;b&gt;a &amp; b&lt;/b&gt;"},
          {"{{ s|safe }}", "<b>a & b</b>"},
          {"{{ s|length }} {{ s == t }}", "12 True"},
          {"[{{ none }}] {{ none|length }} {{ none|default:\"blank\" }}", "[] 0 blank"},
      },
      {{"s", shared}, {"t", Value(*owner)}, {"none", none}});
}

// A shared map is its owner's map, not a copy; null is none.
TEST(Values, ASharedMapIsItsOwnersMapInPlace) {
  auto owner = std::make_shared<const Map>(Map{{"color", Value("blue")}, {"n", Value(2)}});
  const Value shared = Value::SharedMap(owner);
  // Equal addresses show that the map is read in place. The next check marks a difference from
  // SharedText: a null map becomes none, while a null text is still a text, only empty.
  EXPECT_EQ(&shared.as_map(), owner.get());
  EXPECT_TRUE(Value::SharedMap(nullptr).is_none());
  RunTable(
      {
          {"{{ m.color }} {{ m.n|add:1 }} {{ m|length }}", "blue 3 2"},
          {"{% if none %}yes{% else %}no{% endif %}", "no"},
      },
      {{"m", shared}, {"none", Value::SharedMap(nullptr)}});
}

// A document that keeps its keys' order reads as the same values as the
// plain document: maps by key, numbers by their kinds.
TEST(Values, OrderedJSONReadsAsThePlainDocument) {
  // The first document lists its keys as z, a, m, so insertion order and sorted order differ. Its
  // last number is 2^64 - 1, too large for a signed 64-bit integer, while the second document
  // holds the largest value that still fits one.
  const char* docs[] = {
      R"({"z": 1, "a": {"y": [true, null, 1.5], "b": "t"}, "m": 18446744073709551615})",
      R"([{"k": -3}, "s", 9223372036854775807, {}])",
      R"("text")",
      R"(null)",
  };
  for (const char* doc : docs) {
    // nlohmann::json sorts object keys and ordered_json keeps them as written, so the two inputs
    // really do arrive in different orders.
    const Value plain = FromJSON(nlohmann::json::parse(doc));
    const Value ordered = FromJSON(nlohmann::ordered_json::parse(doc));
    // kind() sees the outermost value only. Equality and the printed text then cover what is
    // nested inside, and the text would also reveal a map that came out in insertion order.
    EXPECT_EQ(ordered.kind(), plain.kind()) << doc;
    EXPECT_TRUE(ordered == plain) << doc;
    EXPECT_EQ(ordered.ToText(), plain.ToText()) << doc;
  }
}

}  // namespace
}  // namespace nabix::tmpl
