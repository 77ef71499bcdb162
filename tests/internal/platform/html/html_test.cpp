// HTML5 fragments: the parsed shape, round trips through the renderer, the
// escaping of changed texts and values, and fragments nested deeper than a
// recursive walk could take.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/html/html.h"
#include "tests/support/small_stack.h"

namespace nabix::html {
namespace {

std::string RoundTrip(const std::string& source) {
  Result<Fragment> fragment = ParseFragment(source);
  if (!fragment.ok()) return "error: " + fragment.error().message();
  return Render(*fragment);
}

TEST(HTMLRender, RoundTrips) {
  struct Case {
    std::string source;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"中文 € text", "中文 € text"},
      // Text escaping: & < > and U+00A0; quotes stay in text.
      {"<p>a &amp; b &lt; c &gt; d&nbsp;e \"q\" 'a'</p>",
       "<p>a &amp; b &lt; c &gt; d&nbsp;e \"q\" 'a'</p>"},
      {"<p>1 < 2 & 3 > 2</p>", "<p>1 &lt; 2 &amp; 3 &gt; 2</p>"},
      // Attribute escaping: & " and U+00A0; < and > stay.
      {"<a title='say \"hi\" &amp; <bye>&nbsp;!' href=/x>t</a>",
       "<a title=\"say &quot;hi&quot; &amp; <bye>&nbsp;!\" href=\"/x\">t</a>"},
      {"<input disabled value=''>", "<input disabled=\"\" value=\"\">"},
      // Void elements have no end tag, whatever the source wrote.
      {"<br><img src=x alt=y><hr/><wbr></br>", "<br><img src=\"x\" alt=\"y\"><hr><wbr><br>"},
      {"<p>a<br/>b</p>", "<p>a<br>b</p>"},
      // Raw text: script and style as they are; textarea and title escaped.
      {"<script>if (a < b && c > d) x = \"&amp;\";</script>",
       "<script>if (a < b && c > d) x = \"&amp;\";</script>"},
      {"<style>a > b { content: \"&\" }</style>", "<style>a > b { content: \"&\" }</style>"},
      {"<xmp><b>&amp;</b></xmp>", "<xmp><b>&amp;</b></xmp>"},
      {"<iframe><p>x</p></iframe>", "<iframe><p>x</p></iframe>"},
      {"<textarea>&lt;b&gt; & x</textarea>", "<textarea>&lt;b&gt; &amp; x</textarea>"},
      {"<title>a &amp; <b></title>", "<title>a &amp; &lt;b&gt;</title>"},
      // noscript content is markup (parsed with scripting off).
      {"<noscript><b>n</b> &amp;</noscript>", "<noscript><b>n</b> &amp;</noscript>"},
      // White space between elements, and comments, stay.
      {" <p>a</p>\n\t<!-- c -->  <p> b </p> ", " <p>a</p>\n\t<!-- c -->  <p> b </p> "},
      // Implied end tags and elements are written out.
      {"<p>a<p>b", "<p>a</p><p>b</p>"},
      {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<table><tr><td>x", "<table><tbody><tr><td>x</td></tr></tbody></table>"},
      {"<b>a<i>b</b>c</i>", "<b>a<i>b</i></b><i>c</i>"},
      {"x</p>y", "x<p></p>y"},
      // Document-level tags do not belong in a body.
      {"<html><body><p>x</p></body></html>", "<p>x</p>"},
      // Known element names in lower case; attribute names as written.
      {"<DIV CLASS=x Data-Y=\"1\">t</DIV>", "<div CLASS=\"x\" Data-Y=\"1\">t</div>"},
      // Unknown and custom elements by the name written.
      {"<My-Widget Data-X=1>t</My-Widget>", "<My-Widget Data-X=\"1\">t</My-Widget>"},
      {"<foo>a</foo><x-y></x-y>", "<foo>a</foo><x-y></x-y>"},
      // SVG: camel-case element names, nothing void, CDATA as text.
      {"<svg viewBox=\"0 0 1 1\" xlink:href=\"#a\"><lineargradient id=g></lineargradient>"
       "<foreignobject><p>x</p></foreignobject><path d=\"M0\"/></svg>",
       "<svg viewBox=\"0 0 1 1\" xlink:href=\"#a\"><linearGradient id=\"g\"></linearGradient>"
       "<foreignObject><p>x</p></foreignObject><path d=\"M0\"></path></svg>"},
      {"<svg><![CDATA[a<b&c]]></svg>", "<svg>a&lt;b&amp;c</svg>"},
      {"<svg><style>a&amp;b &lt;c</style></svg>", "<svg><style>a&amp;b &lt;c</style></svg>"},
      {"<math><mi>x</mi></math>", "<math><mi>x</mi></math>"},
      // Template contents.
      {"<template><td>x</td></template>", "<template><td>x</td></template>"},
      // A leading line feed of pre, textarea and listing is dropped by
      // parsing, so the renderer doubles one that remains.
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"<pre>\nx</pre>", "<pre>x</pre>"},
      {"<textarea>\n\nx</textarea>", "<textarea>\n\nx</textarea>"},
      {"<pre><b>x</b>\n</pre>", "<pre><b>x</b>\n</pre>"},
  };
  for (const Case& c : cases) {
    const std::string once = RoundTrip(c.source);
    EXPECT_EQ(once, c.rendered) << c.source;
    // Rendered markup reads back as the same tree.
    EXPECT_EQ(RoundTrip(once), once) << c.source;
  }
}

TEST(HTMLParse, NodesInDocumentOrderWithParentsAndSubtreeEnds) {
  Result<Fragment> f = ParseFragment("<p class=a>x<b>y</b></p><!--c--><script>s</script>z");
  ASSERT_TRUE(f.ok()) << f.error().message();
  struct Want {
    NodeType type;
    std::string tag, text;
    size_t parent, end;
    bool raw;
  };
  const std::vector<Want> want = {
      {NodeType::kElement, "p", "", kNoParent, 4, false},
      {NodeType::kText, "", "x", 0, 2, false},
      {NodeType::kElement, "b", "", 0, 4, false},
      {NodeType::kText, "", "y", 2, 4, false},
      {NodeType::kComment, "", "c", kNoParent, 5, false},
      {NodeType::kElement, "script", "", kNoParent, 7, false},
      {NodeType::kText, "", "s", 5, 7, true},
      {NodeType::kText, "", "z", kNoParent, 8, false},
  };
  ASSERT_EQ(f->nodes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Node& n = f->nodes[i];
    EXPECT_EQ(n.type, want[i].type) << i;
    EXPECT_EQ(n.tag, want[i].tag) << i;
    EXPECT_EQ(n.text, want[i].text) << i;
    EXPECT_EQ(n.parent, want[i].parent) << i;
    EXPECT_EQ(n.end, want[i].end) << i;
    EXPECT_EQ(n.raw, want[i].raw) << i;
  }
  ASSERT_EQ(f->nodes[0].attributes.size(), 1u);
  EXPECT_EQ(f->nodes[0].attributes[0].name, "class");
  EXPECT_EQ(f->nodes[0].attributes[0].value, "a");
}

TEST(HTMLRender, ChangedTextsAndValuesCannotAddMarkup) {
  Result<Fragment> f = ParseFragment("<p title=\"t\">x</p><img alt=\"a\">");
  ASSERT_TRUE(f.ok());
  f->nodes[0].attributes[0].value = "\"><script>alert(1)</script>&nbsp;\u00a0";
  f->nodes[1].text = "</p><script>alert(2)</script>&amp; \u00a0";
  f->nodes[2].attributes[0].value = "\" onerror=\"x";
  EXPECT_EQ(Render(*f),
            "<p title=\"&quot;><script>alert(1)</script>&amp;nbsp;&nbsp;\">"
            "&lt;/p&gt;&lt;script&gt;alert(2)&lt;/script&gt;&amp;amp; &nbsp;</p>"
            "<img alt=\"&quot; onerror=&quot;x\">");
}

using testsupport::RunOnStack;

TEST(HTMLParse, DeepFragmentsNeedNoStackPerLevel) {
  // gumbo's own tree release takes a frame per level and overflows this
  // stack long before 10,000 levels.
  RunOnStack(size_t{256} << 10, [] {
    const int depth = 10000;
    std::string source, closing;
    for (int i = 0; i < depth; ++i) {
      source += "<div>";
      closing += "</div>";
    }
    source += "x";
    Result<Fragment> f = ParseFragment(source);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->nodes.size(), size_t{depth} + 1);
    EXPECT_EQ(f->nodes[depth].parent, size_t{depth} - 1);
    EXPECT_EQ(f->nodes[0].end, size_t{depth} + 1);
    Fragment copy = *f;
    EXPECT_EQ(Render(copy), source + closing);
  });
}

}  // namespace
}  // namespace nabix::html
