// The examples of Django's template documentation for the built-in filters
// and tags, with data read from JSON as the nabix-tpl tool reads it. Where
// the dialect differs on purpose the expected text says so: truncation ends
// in "..." rather than "…", and dates use reference-moment layouts.
#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/platform/template/template.h"
#include "tests/internal/platform/template/testdata.h"

namespace nabix::tmpl {
namespace {

using testing::RunTable;

// Turns a JSON object into template data, its keys becoming the variable names that the templates
// look up. Parse runs in its default mode, in which integers stay integers instead of becoming
// doubles.
Map JSONData(std::string_view text) {
  auto doc = json::Parse(text);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a Map;
  // EXPECT_TRUE records the failure along with the parser's message.
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return FromJSON(*doc).as_map();
}

// All rows share one data map, each pairing a template with its exact output. Escaping is on
// unless a row turns it off, which is why the title row expects &#39; and the iriencode row &amp;.
// Rows whose output holds quotes or backslashes, such as addslashes, make_list and slice, switch
// it off to show the bare result. Filters that build markup, such as linebreaks and urlize, keep
// their own tags unescaped, and the _html filters get their input through safe first.
TEST(DjangoExamples, Filters) {
  // The raw string literal passes backslashes on untouched, so \r, \n and \" are decoded by the
  // JSON parser, not by the C++ compiler. Some entries differ only in type: "empty" is an empty
  // string for default while "none" is null for default_if_none, and f5 is the number f1 given as
  // text, to show that floatformat accepts both.
  Map data = JSONData(R"({
    "four": 4, "first": [1, 2, 3], "second": [4, 5, 6],
    "im": "I'm using Django", "django": "Django", "lower_django": "django",
    "spaces": "String with spaces", "empty": "", "none": null, "n21": 21,
    "js": "testing\r\njavascript 'string\" <b>escaping</b>",
    "abc": ["a", "b", "c"], "abcd": ["a", "b", "c", "d"], "abcd_text": "abcd",
    "f1": 34.23234, "f2": 34.00000, "f3": 34.26000, "f4": 39.56000, "f5": "34.23234",
    "digits": 123456789, "iri": "?test=1&me=2", "slug": "Joel\nis a slug",
    "lines": "one\ntwo\nthree", "album": "Totally LOVING this Album!", "joel": "Joel",
    "n123": 123, "phone": "800-COLLECT", "one": 1, "two": 2,
    "tags": "<b>Joel</b> <button>is</button> a <span>slug</span>",
    "post": "my FIRST post", "friends": "they're bill's friends",
    "joel_slug": "Joel is a slug", "html_slug": "<p>Joel is a slug</p>",
    "url": "https://www.example.org/foo?a=b&c=d",
    "site": "Check out www.djangoproject.com", "mail": "Send questions to foo@example.com",
    "yes": true, "no": false
  })");
  // The floatformat rows turn on the argument. With none, one decimal is shown unless it would be
  // zero (34.2, but 34); 3 always gives three places; -3 gives three or none; 0 rounds 39.56 to
  // 40. Truncation lengths include the dots: "Joel..." is 7 characters, and urlizetrunc:15 keeps
  // 12 and adds 3. get_digit counts from the right, so 2 picks the 8 of 123456789. Centering 6
  // letters in 15 leaves 9 spaces, the odd one on the left. random is piped into length because
  // the element varies but is one letter long.
  RunTable(
      {
          {"{{ four|add:\"2\" }} {{ first|add:second }}", "6 [1, 2, 3, 4, 5, 6]"},
          {"{% autoescape off %}{{ im|addslashes }}{% endautoescape %}", "I\\'m using Django"},
          {"{{ lower_django|capfirst }}", "Django"},
          {"[{{ django|center:\"15\" }}]", "[     Django    ]"},
          {"{{ spaces|cut:\" \" }}", "Stringwithspaces"},
          {"{{ empty|default:\"nothing\" }} {{ none|default_if_none:\"nothing\" }}",
           "nothing nothing"},
          {"{{ n21|divisibleby:\"3\" }}", "True"},
          {"{{ js|escapejs }}",
           "testing\\u000D\\u000Ajavascript \\u0027string\\u0022 "
           "\\u003Cb\\u003Eescaping\\u003C/b\\u003E"},
          {"{{ abc|first }} {{ abcd|last }}", "a d"},
          {"{{ f1|floatformat }} {{ f2|floatformat }} {{ f3|floatformat }}", "34.2 34 34.3"},
          {"{{ f1|floatformat:3 }} {{ f2|floatformat:3 }} {{ f3|floatformat:3 }}",
           "34.232 34.000 34.260"},
          {"{{ f1|floatformat:\"0\" }} {{ f2|floatformat:\"0\" }} {{ f4|floatformat:\"0\" }}",
           "34 34 40"},
          {"{{ f1|floatformat:\"-3\" }} {{ f2|floatformat:\"-3\" }} {{ f3|floatformat:\"-3\" }}",
           "34.232 34 34.260"},
          {"{{ f5|floatformat:2 }}", "34.23"},
          {"{{ digits|get_digit:\"2\" }}", "8"},
          {"{{ iri|iriencode }}", "?test=1&amp;me=2"},
          {"{{ abc|join:\" // \" }}", "a // b // c"},
          {"{{ abcd|length }} {{ abcd_text|length }} {{ abcd|length_is:\"4\" }}", "4 4 True"},
          {"{{ slug|linebreaks }}", "<p>Joel<br>is a slug</p>"},
          {"{{ slug|linebreaksbr }}", "Joel<br>is a slug"},
          {"{{ lines|linenumbers }}", "1. one\n2. two\n3. three"},
          {"[{{ django|ljust:\"10\" }}] [{{ django|rjust:\"10\" }}]", "[Django    ] [    Django]"},
          {"{{ album|lower }}", "totally loving this album!"},
          {"{% autoescape off %}{{ joel|make_list }} {{ n123|make_list }}{% endautoescape %}",
           "['J', 'o', 'e', 'l'] ['1', '2', '3']"},
          {"{{ phone|phone2numeric }}", "800-2655328"},
          {"You have {{ one }} message{{ one|pluralize }}, {{ two }} message{{ two|pluralize }}.",
           "You have 1 message, 2 messages."},
          {"walrus{{ one|pluralize:\"es\" }} walrus{{ two|pluralize:\"es\" }}", "walrus walruses"},
          {"cherr{{ one|pluralize:\"y,ies\" }} cherr{{ two|pluralize:\"y,ies\" }}",
           "cherry cherries"},
          {"{% autoescape off %}{{ abc|slice:\":2\" }}{% endautoescape %}", "['a', 'b']"},
          {"{{ tags|striptags }}", "Joel is a slug"},
          {"{{ post|title }} {{ friends|title }}", "My First Post They&#39;re Bill&#39;s Friends"},
          {"{{ joel_slug|truncatechars:7 }}", "Joel..."},
          {"{{ html_slug|safe|truncatechars_html:7 }}", "<p>Joel...</p>"},
          {"{{ joel_slug|truncatewords:2 }}", "Joel is ..."},
          {"{{ html_slug|safe|truncatewords_html:2 }}", "<p>Joel is ...</p>"},
          {"{{ joel_slug|upper }} {{ joel_slug|wordcount }}", "JOEL IS A SLUG 4"},
          {"{{ url|urlencode }}", "https%3A//www.example.org/foo%3Fa%3Db%26c%3Dd"},
          {"{{ site|urlize }}",
           "Check out <a href=\"http://www.djangoproject.com\" "
           "rel=\"nofollow\">www.djangoproject.com</a>"},
          {"{{ mail|urlize }}",
           "Send questions to <a href=\"mailto:foo@example.com\">foo@example.com</a>"},
          {"{{ site|urlizetrunc:15 }}",
           "Check out <a href=\"http://www.djangoproject.com\" "
           "rel=\"nofollow\">www.djangopr...</a>"},
          {"{{ joel_slug|wordwrap:5 }}", "Joel\nis a\nslug"},
          {"{{ yes|yesno:\"yeah,no,maybe\" }} {{ no|yesno:\"yeah,no,maybe\" }} "
           "{{ none|yesno:\"yeah,no,maybe\" }} {{ none|yesno:\"yeah,no\" }}",
           "yeah no maybe no"},
          {"{{ abcd|random|length }}", "1"},
      },
      data);
}

// Each row sets a tag against data chosen so that a wrong branch would show in the output. The
// rows share the map but not loop state: cycle and ifchanged are each exercised inside a single
// loop of their own row.
TEST(DjangoExamples, Tags) {
  // The values are picked for the rows below. var1 and var2 are both false in a condition, so
  // firstof has to move on to var3. The first two dates are equal and the third differs, which
  // gives ifchanged one repeat to suppress. dying is true, so if verbatim evaluated its content
  // the output would be just "Still alive." instead of the tags themselves.
  Map data = JSONData(R"({
    "athlete_list": [{"name": "Ann"}, {"name": "Bo"}], "coach_list": [],
    "var1": false, "var2": "", "var3": "third",
    "some_list": [1, 2, 3], "body": "<b>x</b>", "dying": true,
    "this_value": 175, "max_value": 200,
    "business": {"employees": {"count": 12}},
    "days": [{"date": "2024-03-04"}, {"date": "2024-03-04"}, {"date": "2024-03-05"}]
  })");
  // widthratio computes 175 / 200 * 100 = 87.5 and rounds it to 88. spaceless drops whitespace
  // between tags only, so the link text is left alone. The filter tag applies its chain from left
  // to right: & becomes &amp; first, and lower then leaves the entity intact. templatetag prints
  // the block marks as plain text, so the url between them is never run as a tag. In the last row
  // counter rises while revcounter falls to 1, and forloop.last swaps the comma for a full stop.
  RunTable(
      {
          {"<ul>{% for athlete in athlete_list %}<li>{{ athlete.name }}</li>"
           "{% empty %}<li>Sorry, no athletes in this list.</li>{% endfor %}</ul>",
           "<ul><li>Ann</li><li>Bo</li></ul>"},
          {"{% for athlete in coach_list %}x{% empty %}Sorry, no coaches.{% endfor %}",
           "Sorry, no coaches."},
          {"{% if athlete_list %}Number of athletes: {{ athlete_list|length }}"
           "{% elif athlete_in_locker_room_list %}Athletes should be out of the locker room soon!"
           "{% else %}No athletes.{% endif %}",
           "Number of athletes: 2"},
          {"{% if athlete_list and coach_list %}both{% endif %}"
           "{% if not coach_list %}There are no coaches.{% endif %}"
           "{% if athlete_list or coach_list %} some{% endif %}",
           "There are no coaches. some"},
          {"{% firstof var1 var2 var3 \"fallback value\" %}", "third"},
          {"{% for o in some_list %}<tr class=\"{% cycle 'row1' 'row2' %}\">{% endfor %}",
           "<tr class=\"row1\"><tr class=\"row2\"><tr class=\"row1\">"},
          {"{% for d in days %}{% ifchanged d.date %}<h3>{{ d.date }}</h3>{% endifchanged %}"
           "{% endfor %}",
           "<h3>2024-03-04</h3><h3>2024-03-05</h3>"},
          {"{% spaceless %}<p>\n    <a href=\"foo/\">Foo</a>\n</p>{% endspaceless %}",
           "<p><a href=\"foo/\">Foo</a></p>"},
          {"{% verbatim %}{% if dying %}Still alive.{% endif %}{% endverbatim %}",
           "{% if dying %}Still alive.{% endif %}"},
          {"<img src=\"bar.png\" width=\"{% widthratio this_value max_value 100 %}\">",
           "<img src=\"bar.png\" width=\"88\">"},
          {"{% with total=business.employees.count %}{{ total }} employee{{ total|pluralize }}"
           "{% endwith %}",
           "12 employees"},
          {"{% filter force_escape|lower %}This text will be HTML-escaped, & will appear in all "
           "lowercase.{% endfilter %}",
           "this text will be html-escaped, &amp; will appear in all lowercase."},
          {"{% autoescape on %}{{ body }}{% endautoescape %}{% autoescape off %}{{ body }}"
           "{% endautoescape %}",
           "&lt;b&gt;x&lt;/b&gt;<b>x</b>"},
          {"<p>Rendered text</p>{% comment \"Optional note\" %}<p>Commented out</p>"
           "{% endcomment %}",
           "<p>Rendered text</p>"},
          {"{% templatetag openblock %} url 'entry_list' {% templatetag closeblock %}",
           "{% url 'entry_list' %}"},
          {"{% lorem %}",
           "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor "
           "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
           "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure "
           "dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur. "
           "Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt "
           "mollit anim id est laborum."},
          {"{% for x in some_list %}{{ forloop.counter }}/{{ forloop.revcounter }}"
           "{% if forloop.last %}.{% else %}, {% endif %}{% endfor %}",
           "1/3, 2/2, 3/1."},
      },
      data);
}

}  // namespace
}  // namespace nabix::tmpl
