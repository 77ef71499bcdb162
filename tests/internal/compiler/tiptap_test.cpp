#include "internal/compiler/tiptap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"
#include "tests/support/log_capture.h"

namespace nabix::compiler {
namespace {

PMNode Decode(std::string_view text) {
  auto parsed = json::Parse(text, json::Numbers::kFloat64);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message() << " in " << text;
  if (!parsed.ok()) return {};
  auto node = DecodeNode(*parsed);
  EXPECT_TRUE(node.ok()) << node.error().message() << " in " << text;
  return node.ok() ? std::move(node).value() : PMNode{};
}

// A document of one paragraph holding `inline_json` (a list of nodes).
std::string Para(std::string_view inline_json) {
  return R"({"type":"doc","content":[{"type":"paragraph","content":[)" + std::string(inline_json) +
         "]}]}";
}

std::string Text(std::string_view text, std::string_view marks = "") {
  std::string out = R"({"type":"text","text":)" + json::Quote(text);
  if (!marks.empty()) out += R"(,"marks":[)" + std::string(marks) + "]";
  return out + "}";
}

std::string Link(std::string_view href) {
  return R"({"type":"link","attrs":{"href":)" + json::Quote(href) + "}}";
}

std::string Image(std::string_view attrs) {
  return Para(R"({"type":"image","attrs":)" + std::string(attrs) + "}");
}

struct Case {
  std::string name;
  std::string doc;
  std::string html;
  std::string text;
};

TEST(CompileToHTML, EveryNodeAndMark) {
  const std::vector<Case> cases = {
      {"empty doc", R"({"type":"doc"})", "", ""},
      {"escaping", Para(Text(R"(a < b & "c" 'd')")),
       "<p>a &lt; b &amp; &#34;c&#34; &#39;d&#39;</p>", R"(a < b & "c" 'd')"},
      {"empty paragraph", R"({"type":"doc","content":[{"type":"paragraph"}]})", "<p><br /></p>",
       ""},
      {"first mark innermost", Para(Text("x", R"({"type":"bold"},{"type":"italic"})")),
       "<p><em><strong>x</strong></em></p>", "x"},
      {"other marks",
       Para(Text("x", R"({"type":"underline"},{"type":"strike"},{"type":"code"},{"type":"glow"})")),
       "<p><code><s><u>x</u></s></code></p>", "x"},
      {"marks on a non-text node",
       R"({"type":"paragraph","marks":[{"type":"bold"}],"content":[{"type":"text","text":"x"}]})",
       "<p>x</p>", "x"},
      {"link target", Para(Text("x", R"({"type":"link","attrs":{"href":"/a","target":"_blank"}})")),
       R"(<p><a href="/a" target="_blank" rel="noopener noreferrer">x</a></p>)", "x"},
      {"link other target",
       Para(Text("x", R"({"type":"link","attrs":{"href":"/a","target":"_self"}})")),
       R"(<p><a href="/a">x</a></p>)", "x"},
      {"link without attrs", Para(Text("x", R"({"type":"link"})")), "<p>x</p>", "x"},
      {"image", Image(R"({"src":"/a.png","alt":"A & B","title":"T\"t"})"),
       R"(<p><img src="/a.png" alt="A &amp; B" title="T&#34;t" loading="lazy" /></p>)",
       "A &amp; B"},
      {"image without title", Image(R"({"src":"https://x.test/a.png?w=1&h=2","alt":""})"),
       R"(<p><img src="https://x.test/a.png?w=1&amp;h=2" alt="" loading="lazy" /></p>)", ""},
      {"image refused", Image(R"j({"src":"javascript:alert(1)","alt":"gone"})j"), "<p><br /></p>",
       ""},
      {"image missing src", Image(R"({"alt":"gone"})"), "<p><br /></p>", ""},
      {"lists",
       R"({"type":"doc","content":[{"type":"bulletList","content":[{"type":"listItem","content":[)"
       R"({"type":"paragraph","content":[{"type":"text","text":"a"}]}]},{"type":"listItem",)"
       R"("content":[{"type":"paragraph","content":[{"type":"text","text":"b"}]}]}]}]})",
       "<ul><li><p>a</p></li><li><p>b</p></li></ul>", "a b"},
      {"blockquote, rule, break",
       R"({"type":"doc","content":[{"type":"blockquote","content":[{"type":"paragraph","content":[)"
       R"({"type":"text","text":"line"},{"type":"hardBreak"},{"type":"text","text":"next"}]}]},)"
       R"({"type":"horizontalRule","content":[{"type":"text","text":"dropped"}]}]})",
       "<blockquote><p>line<br />next</p></blockquote><hr />", "line\nnext"},
      {"code block",
       R"({"type":"codeBlock","attrs":{"language":" c<++ "},"content":[{"type":"text","text":"a<b"}]})",
       R"(<pre><code class="language-c&lt;++">a&lt;b</code></pre>)", "a<b"},
      {"code block language not text",
       R"({"type":"codeBlock","attrs":{"language":5},"content":[{"type":"text","text":"x"}]})",
       "<pre><code>x</code></pre>", "x"},
      {"table",
       R"({"type":"table","content":[{"type":"tableRow","content":[{"type":"tableHeader","content":[)"
       R"({"type":"text","text":"h"}]},{"type":"tableCell","content":[{"type":"text","text":"c"}]}]}]})",
       R"(<table class="pm-table"><tbody><tr><th>h</th><td>c</td></tr></tbody></table>)", "h c"},
      {"columns",
       R"({"type":"columns","content":[{"type":"column","attrs":{"width":50},"content":[)"
       R"({"type":"text","text":"a"}]},{"type":"column","attrs":{"width":"1<2"}},{"type":"column"}]})",
       R"(<div class="pm-columns"><div class="pm-column" style="flex: 50;">a</div>)"
       R"(<div class="pm-column" style="flex: 1&lt;2;"></div><div class="pm-column"></div></div>)",
       "a"},
      {"raw html", R"({"type":"rawHtml","attrs":{"html":"<b>x</b> y &amp; z"}})",
       "<b>x</b> y &amp; z", "x  y &amp; z"},
      {"html block from children",
       R"({"type":"htmlBlock","content":[{"type":"text","text":"<i>"}]})", "&lt;i&gt;",
       "&lt;i&gt;"},
      {"custom html, a lone <", R"({"type":"customHtml","attrs":{"html":"a <> b < c"}})",
       "a <> b < c", "a <> b < c"},
      {"unknown type shows its children",
       R"({"type":"callout","content":[{"type":"text","text":"x"}]})", "x", "x"},
      {"join adds a space", Para(Text("foo") + "," + Text("bar", R"({"type":"bold"})")),
       "<p>foo<strong>bar</strong></p>", "foo bar"},
      {"join keeps one space", Para(Text("Hello ") + "," + Text("World", R"({"type":"bold"})")),
       "<p>Hello <strong>World</strong></p>", "Hello World"},
      {"join after a multi-byte letter", Para(Text("voilà") + "," + Text("Next")),
       "<p>voilàNext</p>", "voilà Next"},
      {"join before a multi-byte letter", Para(Text("Р") + "," + Text("à") + "," + Text("\u00a0x")),
       "<p>Рà\u00a0x</p>", "Р à\u00a0x"},
      {"join across paragraphs",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hello"}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":"World"}]}]})",
       "<p>Hello</p><p>World</p>", "Hello World"},
      {"trimmed", Para(Text("  x  ")), "<p>  x  </p>", "x"},
  };
  for (const Case& c : cases) {
    Compiled out = Compiler().CompileToHTML(Decode(c.doc));
    EXPECT_EQ(out.html, c.html) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
  }
}

TEST(CompileToHTML, LinksAndImagesOnlyWithSafeURLs) {
  struct URLCase {
    std::string href;
    std::string written;  // "" when refused
  };
  const std::vector<URLCase> cases = {
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)", ""},
      {"ftp://x.test/f", ""},
      {"page.html", ""},
      {"../x", ""},
      {"", ""},
      {"   ", ""},
      {"http://a b.test/", ""},
      {"https://x.test/%zz", ""},
      {"/about", "/about"},
      {"#top", "#top"},
      {"./x", "./x"},
      {" HTTPS://X.test/a?b=1&c=\"2\" ", "HTTPS://X.test/a?b=1&amp;c=&#34;2&#34;"},
      {"mailto:a", "mailto:a"},
      {"tel:123", "tel:123"},
  };
  for (const URLCase& c : cases) {
    EXPECT_EQ(SafeURL(c.href), c.written) << c.href;
    Compiled link = Compiler().CompileToHTML(Decode(Para(Text("x", Link(c.href)))));
    EXPECT_EQ(link.html,
              c.written.empty() ? "<p>x</p>" : "<p><a href=\"" + c.written + "\">x</a></p>")
        << c.href;
    Compiled image =
        Compiler().CompileToHTML(Decode(Image(R"({"alt":"a","src":)" + json::Quote(c.href) + "}")));
    EXPECT_EQ(image.html, c.written.empty() ? "<p><br /></p>"
                                            : "<p><img src=\"" + c.written +
                                                  "\" alt=\"a\" loading=\"lazy\" /></p>")
        << c.href;
  }
}

std::string Heading(std::string_view level_json, std::string_view text) {
  std::string attrs =
      level_json.empty() ? "" : R"("attrs":{"level":)" + std::string(level_json) + "},";
  return R"({"type":"heading",)" + attrs + R"("content":[)" + Text(text) + "]}";
}

TEST(CompileToHTML, HeadingsGetLevelsAnchorsAndTOC) {
  const std::vector<std::string> headings = {
      Heading("0", "Über uns"), Heading("-3", "API & SDK"), Heading(R"("2")", "Intro"),
      Heading("9", "Intro"),    Heading("2.9", "Intro"),    Heading("1e300", "  "),
      Heading("-1e300", "!!!"), Heading("", "Intro-1"),     Heading("6", " Mixed  Case 2 "),
  };
  std::string doc = R"({"type":"doc","content":[)";
  for (size_t i = 0; i < headings.size(); ++i) doc += (i ? "," : "") + headings[i];
  doc += "]}";
  Compiled out = Compiler().CompileToHTML(Decode(doc));
  EXPECT_EQ(out.html,
            "<h1 id=\"über-uns\">Über uns</h1>"
            "<h1 id=\"api-sdk\">API &amp; SDK</h1>"
            "<h1 id=\"intro\">Intro</h1>"
            "<h6 id=\"intro-1\">Intro</h6>"
            "<h2 id=\"intro-2\">Intro</h2>"
            "<h6 id=\"section\">  </h6>"
            "<h1 id=\"section-1\">!!!</h1>"
            // Only base ids are counted, so this one meets the second "Intro".
            "<h1 id=\"intro-1\">Intro-1</h1>"
            "<h6 id=\"mixed-case-2\"> Mixed  Case 2 </h6>");
  std::vector<std::tuple<int, std::string, std::string>> toc;
  for (const TOCItem& item : out.toc) toc.emplace_back(item.level, item.text, item.id);
  const std::vector<std::tuple<int, std::string, std::string>> want = {
      {1, "Über uns", "über-uns"},
      {1, "API & SDK", "api-sdk"},
      {1, "Intro", "intro"},
      {6, "Intro", "intro-1"},
      {2, "Intro", "intro-2"},
      {6, "  ", "section"},
      {1, "!!!", "section-1"},
      {1, "Intro-1", "intro-1"},
      {6, " Mixed  Case 2 ", "mixed-case-2"},
  };
  EXPECT_EQ(toc, want);
  EXPECT_EQ(out.text, "Über uns API & SDK Intro Intro Intro  !!! Intro-1 Mixed  Case 2");

  // Each compile counts afresh.
  Compiled again = Compiler().CompileToHTML(Decode(doc));
  EXPECT_EQ(again.toc.size(), want.size());
  EXPECT_EQ(again.toc[2].id, "intro");
  EXPECT_TRUE(Compiler().CompileToHTML(Decode(Para(Text("x")))).toc.empty());
}

TEST(CompileToHTML, OrderedListStarts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "<ol>"},
      {R"("attrs":{"start":1},)", "<ol>"},
      {R"("attrs":{"start":1.9},)", "<ol>"},
      {R"("attrs":{"start":3},)", "<ol start=\"3\">"},
      {R"("attrs":{"start":2.5},)", "<ol start=\"2\">"},
      {R"("attrs":{"start":"3"},)", "<ol>"},
      {R"("attrs":{"start":-7},)", "<ol>"},
      {R"("attrs":{"start":1e300},)", "<ol>"},
      {R"("attrs":{"start":9.2e18},)", "<ol start=\"9200000000000000000\">"},
  };
  for (const auto& [attrs, open] : cases) {
    const std::string doc =
        R"({"type":"orderedList",)" + attrs + R"("content":[{"type":"listItem"}]})";
    EXPECT_EQ(Compiler().CompileToHTML(Decode(doc)).html, open + "<li></li></ol>") << attrs;
  }
}

TEST(CompileToHTML, AttributeTextForms) {
  // Numbers are read as Go's %v writes a float64; integers kept exact by the
  // decoder are taken the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"50", "50"},
      {"1.5", "1.5"},
      {"1000000", "1e+06"},
      {"0.0001", "0.0001"},
      {"true", "true"},
      {"null", ""},
      {"[1,\"<\"]", "[1,&#34;\\u003c&#34;]"},
  };
  for (const auto& [value, written] : cases) {
    const std::string doc = R"({"type":"column","attrs":{"width":)" + value + "}}";
    auto exact = json::Parse(doc, json::Numbers::kExact);
    ASSERT_TRUE(exact.ok());
    auto node = DecodeNode(*exact);
    ASSERT_TRUE(node.ok());
    const std::string want =
        written.empty() ? "<div class=\"pm-column\"></div>"
                        : "<div class=\"pm-column\" style=\"flex: " + written + ";\"></div>";
    EXPECT_EQ(Compiler().CompileToHTML(*node).html, want) << value;
  }
}

TEST(CustomRenderers, TriedFirstAndFallBackWithAWarning) {
  testsupport::LogCapture logs;
  Compiler compiler;
  compiler.RegisterBlockRenderer(
      "paragraph", [](const PMNode& node, const ChildCompileFunc& child) {
        Rendered inner;
        for (const PMNode& c : node.content) {
          Rendered r = child(c);
          inner.html += r.html;
          inner.text += r.text;
        }
        return Result<Rendered>(Rendered{"<div class=\"p\">" + inner.html + "</div>", inner.text});
      });
  compiler.RegisterBlockRenderer("text", [](const PMNode& node, const ChildCompileFunc&) {
    return Result<Rendered>(Rendered{"[" + node.text + "]", node.text});
  });
  compiler.RegisterBlockRenderer("callout", [](const PMNode&, const ChildCompileFunc&) {
    return Result<Rendered>(errors::New("script timed out"));
  });
  compiler.RegisterBlockRenderer("thrower",
                                 [](const PMNode&, const ChildCompileFunc&) -> Result<Rendered> {
                                   throw std::runtime_error("boom");
                                 });

  const std::string doc =
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a<"}]},)"
      R"({"type":"callout","content":[{"type":"heading","content":[{"type":"text","text":"T"}]}]},)"
      R"({"type":"callout"},{"type":"thrower","content":[{"type":"text","text":"z"}]}]})";
  Compiled out = compiler.CompileToHTML(Decode(doc));
  EXPECT_EQ(out.html, "<div class=\"p\">[a<]</div><h1 id=\"t\">[T]</h1>[z]");
  EXPECT_EQ(out.text, "a< T z");
  ASSERT_EQ(out.toc.size(), 1u);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[Compiler:Warning] Custom block renderer 'callout' failed: script timed "
                          "out, falling back to default\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("'callout' failed: script timed out"), std::string::npos);
  EXPECT_NE(lines[2].find("'thrower' failed: boom, falling back to default"), std::string::npos);

  compiler.UnregisterBlockRenderer("paragraph");
  compiler.UnregisterBlockRenderer("text");
  compiler.UnregisterBlockRenderer("never-registered");
  EXPECT_EQ(compiler.CompileToHTML(Decode(Para(Text("a<")))).html, "<p>a&lt;</p>");
  // A renderer registered again replaces the first.
  compiler.RegisterBlockRenderer("text", [](const PMNode&, const ChildCompileFunc&) {
    return Result<Rendered>(Rendered{"one", ""});
  });
  compiler.RegisterBlockRenderer("text", [](const PMNode&, const ChildCompileFunc&) {
    return Result<Rendered>(Rendered{"two", ""});
  });
  EXPECT_EQ(compiler.CompileToHTML(Decode(Para(Text("a")))).html, "<p>two</p>");
}

TEST(CustomRenderers, RegisteringWhileOthersCompile) {
  Compiler compiler;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const PMNode doc = Decode(Para(Text("x")));
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const std::string html = compiler.CompileToHTML(doc).html;
        if (html != "<p>x</p>" && html != "<p>X</p>") ADD_FAILURE() << html;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    compiler.RegisterBlockRenderer("text", [](const PMNode&, const ChildCompileFunc&) {
      return Result<Rendered>(Rendered{"X", "X"});
    });
    compiler.UnregisterBlockRenderer("text");
  }
  stop = true;
  for (std::thread& t : threads) t.join();
}

TEST(DocumentTrees, DeepTreesCompileAndDieOnAWorkerStack) {
  // Built in code, past what the decoder lets through, on a thread with the
  // default stack.
  std::string html;
  std::thread worker([&] {
    constexpr int kDepth = 10000;
    PMNode node;
    node.type = "text";
    node.text = "x";
    for (int i = 0; i < kDepth; ++i) {
      PMNode parent;
      parent.type = i % 2 ? "blockquote" : "callout";
      parent.content.push_back(std::move(node));
      node = std::move(parent);
    }
    html = Compiler().CompileToHTML(node).html;
    PMNode copy = node;  // and a copy destroyed beside it
    json::OrderedValue encoded = EncodeNode(copy);
    const json::OrderedValue* at = &encoded;
    int depth = 0;
    for (; at->contains("content"); ++depth) at = &(*at)["content"][0];
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ((*at)["text"], "x");

    nlohmann::json deep = {{"type", "text"}, {"text", "x"}};
    for (int i = 0; i < kDepth; ++i) {
      nlohmann::json parent = {{"type", i % 2 ? "blockquote" : "callout"}};
      parent["content"] = nlohmann::json::array();
      parent["content"].push_back(std::move(deep));
      deep = std::move(parent);
    }
    auto decoded = DecodeNode(deep);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(Compiler().CompileToHTML(*decoded).html, html);
  });
  worker.join();
  EXPECT_EQ(html.size(), 5000 * (std::string("<blockquote></blockquote>").size()) + 1);
  EXPECT_TRUE(html.starts_with("<blockquote><blockquote>"));
}

TEST(DocumentTrees, DecodeChecksTypes) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"type":1})", "cannot unmarshal number into PMNode.type"},
      {R"("doc")", "cannot unmarshal string into PMNode"},
      {R"([])", "cannot unmarshal array into PMNode"},
      {R"({"type":"doc","content":{}})", "cannot unmarshal object into PMNode.content"},
      {R"({"type":"doc","content":[1]})", "cannot unmarshal number into PMNode"},
      {R"({"type":"doc","attrs":[]})", "cannot unmarshal array into PMNode.attrs"},
      {R"({"type":"text","text":true})", "cannot unmarshal bool into PMNode.text"},
      {R"({"type":"text","marks":[{"type":"bold","attrs":"x"}]})",
       "cannot unmarshal string into PMMark.attrs"},
  };
  for (const auto& [doc, message] : refused) {
    auto parsed = json::Parse(doc, json::Numbers::kFloat64);
    ASSERT_TRUE(parsed.ok()) << doc;
    auto node = DecodeNode(*parsed);
    ASSERT_FALSE(node.ok()) << doc;
    EXPECT_EQ(node.error().message(), message) << doc;
  }
  PMNode loose = Decode(R"({"Type":"doc","x":1,"content":[null,{"type":null,"TEXT":"t"}]})");
  EXPECT_EQ(loose.type, "doc");
  ASSERT_EQ(loose.content.size(), 2u);
  EXPECT_EQ(loose.content[1].text, "t");
  EXPECT_TRUE(Decode("null").type.empty());
}

TEST(DocumentTrees, EncodeWritesTheFieldsInOrderWithoutEmptyOnes) {
  PMNode doc = Decode(
      R"({"text":"","content":[{"marks":[{"type":"bold","attrs":{}},{"attrs":{"z":1,"a":"<&>"},"type":"link"}],)"
      R"("text":"a<b","type":"text"},{"type":"paragraph","attrs":{},"content":[]}],"type":"doc"})");
  EXPECT_EQ(json::MarshalOrdered(EncodeNode(doc)),
            R"({"type":"doc","content":[{"type":"text","marks":[{"type":"bold"},)"
            R"({"type":"link","attrs":{"a":"\u003c\u0026\u003e","z":1}}],"text":"a\u003cb"},)"
            R"({"type":"paragraph"}]})");
}

}  // namespace
}  // namespace nabix::compiler
