// The post translator against a fake OpenAI-compatible provider: which texts
// reach the model, how replies come back into a copy of the document, the
// batches, the title fallback, and documents deeper than a recursive walk
// could take.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ai/engine.h"
#include "internal/ai/translator.h"
#include "internal/compiler/tiptap.h"
#include "internal/platform/json/json.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/small_stack.h"

namespace nabix::ai {
namespace {

using testsupport::FakeServer;
using testsupport::RecordedRequest;
using Ordered = nlohmann::ordered_json;

// The content object is dumped to a string first, so the reply holds JSON inside a JSON string,
// the shape a JSON-mode chat answer has. The extra pair of braces makes "choices" an array with
// one object in it.
std::string ChatReply(const nlohmann::json& content) {
  return nlohmann::json{
      {"choices", {{{"message", {{"role", "assistant"}, {"content", content.dump()}}}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
      .dump();
}

// The object a translation request sent, keys in the order sent.
Ordered SentObject(const RecordedRequest& r) {
  // Parsing runs without exceptions and into ordered_json, because plain nlohmann::json sorts its
  // keys and would lose the order that tests compare. Message 1 is the user message; its content
  // is itself JSON text, hence the second parse.
  Ordered body = Ordered::parse(r.body, nullptr, false);
  return Ordered::parse(body["messages"][1]["content"].get<std::string>());
}

// Message 0 carries the system prompt, ahead of the user message that SentObject reads.
std::string SystemPromptOf(const RecordedRequest& r) {
  return testsupport::BodyOf(r)["messages"][0]["content"].get<std::string>();
}

// Each sent value prefixed with "T:", and a slug when a title was sent.
nlohmann::json Echo(const RecordedRequest& r) {
  // The reply is a plain, key-sorted json, so "n_10" comes before "n_2" in it. Tests with more
  // than ten segments therefore pass only when replies are matched by key and not by position.
  nlohmann::json out = nlohmann::json::object();
  const Ordered sent = SentObject(r);
  for (const auto& [key, value] : sent.items()) {
    out[key] = "T:" + value.get<std::string>();
  }
  // A batch that carried no title gets no slug, so a slug in the result points to the request that
  // held the title.
  if (out.contains("title")) out["slug"] = "translated-slug";
  return out;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. The depth limit is
// the same constant the deep-document test builds its tree from.
compiler::PMNode Doc(std::string_view json_text) {
  auto parsed = json::Parse(json_text, json::Numbers::kExact, json::kMaxDocumentDepth);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  auto node = compiler::DecodeNode(*parsed);
  EXPECT_TRUE(node.ok()) << node.error().message();
  return *node;
}

// Lets tests compare documents as text. Expected documents go through Doc and this encoder too, so
// the layout of the JSON literals in a test does not matter.
std::string Encoded(const compiler::PMNode& node) {
  return json::MarshalOrdered(compiler::EncodeNode(node));
}

// A document of paragraphs with the given texts.
std::string Paragraphs(const std::vector<std::string>& texts) {
  Ordered doc = {{"type", "doc"}, {"content", Ordered::array()}};
  for (const std::string& t : texts) {
    // "content" is an array here, so push_back appends the braced list as one paragraph object.
    // The innermost braces give the paragraph a child array with a single text node.
    doc["content"].push_back(
        {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", t}}}}});
  }
  return doc.dump();
}

// Texts run from "p0" to "p<n-1>", so in a document made only of them the text number equals the
// segment number: n_149 carries "p149".
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back("p" + std::to_string(i));
  return texts;
}

// The texts of a translated document's paragraphs, in order.
std::vector<std::string> ParagraphTexts(const compiler::PMNode& doc) {
  std::vector<std::string> texts;
  // Reads only the first child, so every top-level node must have one; meant for documents made by
  // Paragraphs.
  for (const auto& p : doc.content) texts.push_back(p.content.at(0).text);
  return texts;
}

// Runs the translator against a local server through a real Engine. Start must come before
// translator(), which passes on the engine's raw pointer. Members are destroyed in reverse order:
// the engine goes first, then the server, and last the counter and mutex that the server's handler
// uses.
class TranslatorTest : public ::testing::Test {
 protected:
  // A fake provider answering through `reply` (request index from 0), and
  // an engine without a database that calls it.
  void Start(std::function<void(size_t index, const RecordedRequest&, FakeServer::Conn&)> reply) {
    // A test may call Start once per case; the reset makes request indexes begin at 0 again for
    // the new server.
    answered_ = 0;
    // The handler keeps its own copy of `reply`, since it is called long after Start has returned.
    server_ = testsupport::StartFakeProvider(
        [this, reply](const RecordedRequest& r, FakeServer::Conn& c) {
          size_t index;
          {
            // The lock covers only taking the number. The reply itself runs outside it, so a
            // handler that blocks does not hold up the numbering of other requests.
            std::lock_guard lock(mu_);
            index = answered_++;
          }
          reply(index, r, c);
        });
    engine_ = std::make_unique<Engine>(nullptr);
    // The server has to be running by now, because the engine's base URL is taken from it.
    engine_->UpdateConfig(testsupport::OpenAIConfig(server_->URL("/v1"), "k"));
  }
  void StartEcho() {
    Start([](size_t, const RecordedRequest& r, FakeServer::Conn& c) {
      c.Reply(200, ChatReply(Echo(r)));
    });
  }
  // Built anew on each call, so it picks up the engine of the latest Start.
  Translator translator() { return Translator{engine_.get()}; }

  std::mutex mu_;
  size_t answered_ = 0;  // guarded by mu_
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<Engine> engine_;
};

// Covers each node kind once. Code nodes, the contents of pre, code, script, style and xmp,
// comments, blank alt texts and the alt of an image node are not sent. Text nodes, text inside
// HTML attributes and the alt of an img tag are.
TEST_F(TranslatorTest, SendsEveryTextButNoCodeAndWritesTranslationsIntoACopy) {
  StartEcho();
  const compiler::PMNode doc = Doc(R"j({"type":"doc","content":[
    {"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Heading"}]},
    {"type":"paragraph","content":[{"type":"text","text":"Hello "},
                                   {"type":"text","marks":[{"type":"bold"}],"text":"world"}]},
    {"type":"codeBlock","attrs":{"language":"go"},"content":[{"type":"text","text":"fmt.Println(1)"}]},
    {"type":"code_block","content":[{"type":"text","text":"x := 2"}]},
    {"type":"htmlBlock","attrs":{"html":"<p>Inside <b>bold</b></p><pre>pre text</pre><code>code text</code><script>var s = 1;</script><style>p{}</style><IMG SRC=\"a.png\" ALT=\"A cat\"><img alt=\"   \"><!-- note --><xmp>raw</xmp>"}},
    {"type":"image","attrs":{"src":"/x.png","alt":"not a segment"}},
    {"type":"customHtml","attrs":{"html":"<span>Custom</span>"},
     "content":[{"type":"paragraph","content":[{"type":"text","text":"Child"}]}]},
    {"type":"rawHtml","attrs":{"html":"  <P>"}},
    {"type":"rawHtml","attrs":{"html":"  "}}
  ]})j");
  // Encoded before the call, to show at the end that the translator worked on a copy.
  const std::string before = Encoded(doc);

  auto r = translator().TranslatePostContent(ctx::Background(), "zh", "en", "Post", "Short", &doc);
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testsupport::BodyOf(requests[0])["response_format"]["type"], "json_object");
  // Title and excerpt lead, then the segments in document order. A node's own HTML comes before
  // its children, which is why "Custom" is n_6 and "Child" n_7. Skipped texts use up no number.
  EXPECT_EQ(SentObject(requests[0]).dump(),
            R"({"title":"Post","excerpt":"Short","n_0":"Heading","n_1":"Hello","n_2":"world",)"
            R"("n_3":"Inside","n_4":"bold","n_5":"A cat","n_6":"Custom","n_7":"Child"})");

  EXPECT_EQ(r->translated_title, "T:Post");
  EXPECT_EQ(r->translated_slug, "translated-slug");
  EXPECT_EQ(r->translated_excerpt, "T:Short");
  ASSERT_TRUE(r->translated_content_node.has_value());
  // HTML is rendered back from its parsed form, which changes more than the texts: IMG becomes img
  // while its attribute names keep their case, and an unclosed P gains its end tag. HTML of white
  // space alone stays as it was.
  EXPECT_EQ(Encoded(*r->translated_content_node), Encoded(Doc(R"j({"type":"doc","content":[
    {"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"T:Heading"}]},
    {"type":"paragraph","content":[{"type":"text","text":"T:Hello "},
                                   {"type":"text","marks":[{"type":"bold"}],"text":"T:world"}]},
    {"type":"codeBlock","attrs":{"language":"go"},"content":[{"type":"text","text":"fmt.Println(1)"}]},
    {"type":"code_block","content":[{"type":"text","text":"x := 2"}]},
    {"type":"htmlBlock","attrs":{"html":"<p>T:Inside <b>T:bold</b></p><pre>pre text</pre><code>code text</code><script>var s = 1;</script><style>p{}</style><img SRC=\"a.png\" ALT=\"T:A cat\"><img alt=\"   \"><!-- note --><xmp>raw</xmp>"}},
    {"type":"image","attrs":{"src":"/x.png","alt":"not a segment"}},
    {"type":"customHtml","attrs":{"html":"<span>T:Custom</span>"},
     "content":[{"type":"paragraph","content":[{"type":"text","text":"T:Child"}]}]},
    {"type":"rawHtml","attrs":{"html":"  <p></p>"}},
    {"type":"rawHtml","attrs":{"html":"  "}}
  ]})j")));
  EXPECT_EQ(Encoded(doc), before);  // the caller's document is untouched
}

// White space at the edges includes non-ASCII kinds such as U+00A0 and U+3000. It is cut off
// before sending and put back around the translation, while white space inside a text, such as
// U+2003, is sent as it stands.
TEST_F(TranslatorTest, WhiteSpaceAroundTextsStaysOutOfTheRequestAndComesBack) {
  StartEcho();
  struct Case {
    std::string text;
    std::string sent;  // "" when not sent
    std::string written;
  };
  const std::vector<Case> cases = {
      {"  Hello \n", "Hello", "  T:Hello \n"},
      {"\u00a0Hi\u3000", "Hi", "\u00a0T:Hi\u3000"},
      {"\tA \u2003 B\r\n", "A \u2003 B", "\tT:A \u2003 B\r\n"},
      {"   ", "", "   "},
      {"\u00a0\u3000", "", "\u00a0\u3000"},
      {"plain", "plain", "T:plain"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) texts.push_back(c.text);
  const compiler::PMNode doc = Doc(Paragraphs(texts));

  // With title and excerpt empty, the request holds segments only, so its values can be compared
  // directly with the `sent` column.
  auto r = translator().TranslatePostContent(ctx::Background(), "", "", "", "", &doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Ordered sent = SentObject(requests[0]);
  std::vector<std::string> sent_values;
  for (const auto& [key, value] : sent.items()) sent_values.push_back(value.get<std::string>());
  std::vector<std::string> want_sent;
  for (const Case& c : cases) {
    if (!c.sent.empty()) want_sent.push_back(c.sent);
  }
  EXPECT_EQ(sent_values, want_sent);
  // Blank texts take no number: the numbers run on without gaps.
  EXPECT_EQ(sent.back(), "plain");
  // Four of the six texts are not blank, so they take n_0 to n_3; "plain" is the sixth paragraph
  // but the fourth segment.
  EXPECT_TRUE(sent.contains("n_3"));
  EXPECT_FALSE(sent.contains("n_4"));

  const std::vector<std::string> written = ParagraphTexts(*r->translated_content_node);
  ASSERT_EQ(written.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(written[i], cases[i].written) << i;
}

// Segment numbers run on across batches, so the second request starts at n_150 and not at n_0.
// Title, slug and excerpt are taken from the first reply alone, even when a later one offers them.
TEST_F(TranslatorTest, ABatchCarriesAtMost150SegmentsAndOnlyTheFirstTheTitle) {
  Start([](size_t index, const RecordedRequest& r, FakeServer::Conn& c) {
    nlohmann::json reply = Echo(r);
    if (index > 0) {  // later replies cannot set these
      reply["title"] = "late";
      reply["slug"] = "late";
      reply["excerpt"] = "late";
    }
    c.Reply(200, ChatReply(reply));
  });
  const compiler::PMNode doc = Doc(Paragraphs(Numbered(151)));
  auto r = translator().TranslatePostContent(ctx::Background(), "zh", "en", "Hello", "Sum", &doc);
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const Ordered first = SentObject(requests[0]);
  const Ordered second = SentObject(requests[1]);
  // 150 segments plus title and excerpt: these two do not count towards the limit of 150.
  EXPECT_EQ(first.size(), 152u);
  EXPECT_EQ(first.begin().key(), "title");
  EXPECT_EQ(first["excerpt"], "Sum");
  EXPECT_EQ(first["n_149"], "p149");
  EXPECT_EQ(second.dump(), R"({"n_150":"p150"})");

  EXPECT_EQ(r->translated_title, "T:Hello");
  EXPECT_EQ(r->translated_slug, "translated-slug");
  EXPECT_EQ(r->translated_excerpt, "T:Sum");
  const std::vector<std::string> written = ParagraphTexts(*r->translated_content_node);
  ASSERT_EQ(written.size(), 151u);
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], "T:p" + std::to_string(i));
}

// The count is the number of segments divided by 150, rounded up: 150 fit in one request, 151 need
// two and 301 need three.
TEST_F(TranslatorTest, BatchCountFollowsTheSegmentCount) {
  StartEcho();
  struct Case {
    int segments;
    size_t requests;
  };
  size_t seen = 0;
  for (const Case& c : std::vector<Case>{{1, 1}, {150, 1}, {151, 2}, {300, 2}, {301, 3}}) {
    const compiler::PMNode doc = Doc(Paragraphs(Numbered(c.segments)));
    auto r = translator().TranslatePostContent(ctx::Background(), "zh", "en", "", "", &doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const size_t total = server_->Requests().size();
    // One server serves all the cases and keeps every request, so the requests of this case are
    // the growth since the last one.
    EXPECT_EQ(total - seen, c.requests) << c.segments;
    seen = total;
  }
}

TEST_F(TranslatorTest, AFailedBatchFailsTheTranslation) {
  struct Case {
    int segments;
    // Counted from 0 like the handler's index, while the message counts batches from 1: failing
    // request 1 is reported as "batch 2/2".
    size_t failing_request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {151, 1, "AI translation request failed (batch 2/2): AI API error (HTTP 400): overloaded"},
      {1, 0, "AI translation request failed (batch 1/1): AI API error (HTTP 400): overloaded"},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, so both the index and the recorded requests start from
    // nothing.
    Start([&c](size_t index, const RecordedRequest& r, FakeServer::Conn& conn) {
      if (index == c.failing_request) {
        conn.Reply(400, "overloaded");
      } else {
        conn.Reply(200, ChatReply(Echo(r)));
      }
    });
    const compiler::PMNode doc = Doc(Paragraphs(Numbered(c.segments)));
    auto r = translator().TranslatePostContent(ctx::Background(), "zh", "en", "T", "", &doc);
    ASSERT_FALSE(r.ok()) << c.segments;
    EXPECT_EQ(r.error().message(), c.message);
    // Requests up to and including the failing one were made: a 400 reply is not tried again. For
    // 151 segments that is 1 + 1 = 2.
    EXPECT_EQ(server_->Requests().size(), c.failing_request + 1);
  }
}

TEST_F(TranslatorTest, TheModelCallsRunOnTheCallersContext) {
  auto [context, cancel] = ctx::WithCancel(ctx::Background());
  // The init-capture copies `cancel` out of the structured binding, so the handler owns what it
  // calls from the server's side.
  Start([cancel = cancel](size_t index, const RecordedRequest& r, FakeServer::Conn& c) {
    if (index == 0) {
      c.Reply(200, ChatReply(Echo(r)));
      return;
    }
    cancel();  // the client leaves during the second batch
    testsupport::Hang(c);
  });
  const compiler::PMNode doc = Doc(Paragraphs(Numbered(151)));
  auto r = translator().TranslatePostContent(context, "zh", "en", "T", "", &doc);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("AI translation request failed (batch 2/2): "))
      << r.error().message();
  // The batch prefix must wrap the cause and not replace it, so that callers can still tell a
  // cancelled context from a provider that failed.
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled)) << r.error().message();
  EXPECT_EQ(server_->Requests().size(), 2u);
}

// Null, missing and empty values keep the source text, as for "a", " b " and "g". Other values
// that are not strings are written as their JSON text: 2.5 gives "2.5" and an object its compact
// form.
TEST_F(TranslatorTest, RepliesAreReadAsTextAndMissingOrNullKeysKeepTheSource) {
  Start([](size_t, const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(200, ChatReply(nlohmann::json::parse(R"({
      "n_0": null, "n_2": 1, "n_3": true, "n_4": 2.5, "n_5": "  padded \n", "n_6": "",
      "n_7": {"a": [1]}, "n_8": -7, "n_9": "<b>&amp;</b> \"x\"", "n_10": "<i>"})")));
  });
  const compiler::PMNode doc = Doc(R"j({"type":"doc","content":[
    {"type":"paragraph","content":[{"type":"text","text":"a"}]},
    {"type":"paragraph","content":[{"type":"text","text":" b "}]},
    {"type":"paragraph","content":[{"type":"text","text":"c"}]},
    {"type":"paragraph","content":[{"type":"text","text":"d"}]},
    {"type":"paragraph","content":[{"type":"text","text":"e"}]},
    {"type":"paragraph","content":[{"type":"text","text":" f"}]},
    {"type":"paragraph","content":[{"type":"text","text":"g"}]},
    {"type":"paragraph","content":[{"type":"text","text":"h"}]},
    {"type":"paragraph","content":[{"type":"text","text":"i"}]},
    {"type":"htmlBlock","attrs":{"html":"<p>j</p><img alt=k>"}}
  ]})j");
  // The target language has spaces around it on purpose: it is trimmed and upper-cased for the
  // "[EN]" mark of the fallback title.
  auto r =
      translator().TranslatePostContent(ctx::Background(), "zh", " en ", "My title", "Ex", &doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const compiler::PMNode& out = *r->translated_content_node;
  // The model's own padding is dropped and the source's is restored: "  padded \n" in place of "
  // f" becomes " padded", with the one leading space of the source and nothing after it.
  const std::vector<std::string> want = {"a", " b ",          "1", "true", "2.5", " padded",
                                         "g", R"({"a":[1]})", "-7"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out.content[i].content[0].text, want[i]) << i;
  // Translated text is escaped in HTML: it cannot add markup.
  EXPECT_EQ(out.content[9].Attr("html")->get<std::string>(),
            "<p>&lt;b&gt;&amp;amp;&lt;/b&gt; \"x\"</p><img alt=\"<i>\">");
  // No title in the reply: the marked source title; no slug, no excerpt.
  EXPECT_EQ(r->translated_title, "[EN] My title");
  EXPECT_EQ(r->translated_slug, "");
  EXPECT_EQ(r->translated_excerpt, "");
}

// The title " " is blank and so is not sent, yet the reply's title, slug and excerpt are used.
// Title and excerpt are trimmed, and the slug goes through the same clean-up that the SanitizeSlug
// test covers.
TEST_F(TranslatorTest, TitleSlugAndExcerptComeFromTheFirstReplyEvenWhenNotSent) {
  Start([](size_t, const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(200, ChatReply({{"n_0", "x"},
                            {"title", "  Given  "},
                            {"slug", "Héllo_World!! 2"},
                            {"excerpt", " E "}}));
  });
  const compiler::PMNode doc = Doc(Paragraphs({"x"}));
  auto r = translator().TranslatePostContent(ctx::Background(), "zh", "en", " ", "", &doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(SentObject(server_->Requests().at(0)).contains("title"));
  EXPECT_EQ(r->translated_title, "Given");
  EXPECT_EQ(r->translated_slug, "hllo-world-2");
  EXPECT_EQ(r->translated_excerpt, "E");
}

// Without a segment and with title and excerpt blank, the result is made locally: the mark plus
// the title exactly as given, so " " yields "[EN]  " with two spaces. An empty target counts as
// "en".
TEST_F(TranslatorTest, NothingToTranslateMakesNoCall) {
  StartEcho();
  struct Case {
    std::string target;
    std::string title;
    std::string document;  // "" for none
    std::string title_out;
    std::string document_out;
  };
  const std::vector<Case> cases = {
      {"en", "", "", "[EN] ", ""},
      {" de ", "", "", "[DE] ", ""},
      {"", " ", "", "[EN]  ", ""},
      {"en-us", "",
       R"({"type":"doc","content":[{"type":"codeBlock","content":[{"type":"text","text":"x"}]}]})",
       "[EN-US] ",
       R"({"type":"doc","content":[{"type":"codeBlock","content":[{"type":"text","text":"x"}]}]})"},
      // An HTML block is rendered back even with nothing translated.
      {"ja", "",
       R"({"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":"<PRE>x</PRE><br/>"}}]})",
       "[JA] ",
       R"({"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":"<pre>x</pre><br>"}}]})"},
  };
  for (const Case& c : cases) {
    std::optional<compiler::PMNode> doc;
    if (!c.document.empty()) doc = Doc(c.document);
    auto r = translator().TranslatePostContent(ctx::Background(), "zh", c.target, c.title, "  ",
                                               doc ? &*doc : nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->translated_title, c.title_out) << c.target;
    EXPECT_EQ(r->translated_slug, "");
    // A result document exists exactly when one was passed in; a null pointer stands for a post
    // without one.
    EXPECT_EQ(r->translated_content_node.has_value(), doc.has_value());
    if (doc) {
      EXPECT_EQ(Encoded(*r->translated_content_node), Encoded(Doc(c.document_out)));
    }
  }
  EXPECT_TRUE(server_->Requests().empty());
}

// A title alone, with a null document, is enough to cause a request. Empty codes fall back to zh
// and en. Codes are trimmed but keep their case inside the parentheses, and one without a known
// name appears bare, like "pt".
TEST_F(TranslatorTest, TheSystemPromptNamesBothLanguagesAndSetsTheRulesInOrder) {
  StartEcho();
  struct Case {
    std::string source, target;
    std::string source_text, target_text;
  };
  const std::vector<Case> cases = {
      {"", "", "Simplified Chinese (zh)", "English (en)"},
      {" zh-TW ", " EN-us ", "Traditional Chinese (zh-TW)", "English (EN-us)"},
      {"fr", "pt", "French (fr)", "pt"},
  };
  for (const Case& c : cases) {
    const size_t before = server_->Requests().size();
    ASSERT_TRUE(
        translator()
            .TranslatePostContent(ctx::Background(), c.source, c.target, "Title", "", nullptr)
            .ok());
    // The count taken before the call is the index of the request this case makes.
    const std::string prompt = SystemPromptOf(server_->Requests().at(before));
    EXPECT_NE(prompt.find("from " + c.source_text + " to " + c.target_text), std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("native " + c.target_text + " readers"), std::string::npos) << prompt;
    // The seven rules, numbered in order, each with its subject.
    const std::vector<std::string> rules = {
        "1. Keep the terminology accurate",
        "2. Return a strict JSON object with every key",
        "3. When \"title\" is present",
        "4. When \"excerpt\" is present",
        "5. Never translate or remove code blocks, URLs, identifiers or HTML tags",
        "6. Every \"n_X\" key",
        "7. Answer with the raw JSON only"};
    size_t at = 0;
    for (const std::string& rule : rules) {
      // Each search starts where the previous rule was found, so the rules must not only be
      // present but also follow one another in this order.
      const size_t found = prompt.find(rule, at);
      ASSERT_NE(found, std::string::npos) << rule;
      at = found;
    }
    EXPECT_NE(prompt.find("\"my-translated-post\""), std::string::npos);
  }
}

// Two ways to be without an engine give the same error: a default-constructed Translator, and an
// engine whose configuration is disabled. The server is up throughout, so its empty record shows
// that the refusal comes before any call.
TEST_F(TranslatorTest, WithoutAnEnabledEngineNothingIsTranslated) {
  StartEcho();
  const compiler::PMNode doc = Doc(Paragraphs({"x"}));
  EXPECT_EQ(Translator{}
                .TranslatePostContent(ctx::Background(), "zh", "en", "T", "", &doc)
                .error()
                .message(),
            "AI engine is not configured or disabled");
  models::AIConfig off = testsupport::OpenAIConfig(server_->URL("/v1"), "k");
  off.enabled = false;
  engine_->UpdateConfig(off);
  EXPECT_EQ(translator()
                .TranslatePostContent(ctx::Background(), "zh", "en", "T", "", &doc)
                .error()
                .message(),
            "AI engine is not configured or disabled");
  EXPECT_TRUE(server_->Requests().empty());
}

// Letters become lower-case ASCII; spaces and underscores turn into hyphens, runs of hyphens
// shrink to one, and hyphens at the ends go. Other characters are dropped without a substitute, so
// a tab joins its neighbours and a title all in Chinese leaves an empty slug.
TEST(TranslatorHelpers, SanitizeSlug) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Héllo_World!! 2", "hllo-world-2"},
      {"  My Translated Post  ", "my-translated-post"},
      {"--a  b__c--", "a-b-c"},
      {"a - b", "a-b"},
      {"中文标题", ""},
      {"中文 title", "title"},
      {"---", ""},
      {"", ""},
      {"ok-slug-9", "ok-slug-9"},
      {"\u00a0Tab\tX", "tabx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeSlug(in), want) << in;
}

// Codes match whole and without regard to case, not by prefix: "en-GB" is known, while "en-au"
// comes back unchanged. The simplified Chinese variants are all reported as "(zh)"; the English
// and traditional Chinese ones keep the caller's spelling.
TEST(TranslatorHelpers, DescribeLangForPrompt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de", "German (de)"},
      {"DE", "German (de)"},
      {"es", "Spanish (es)"},
      {"fr", "French (fr)"},
      {"ja", "Japanese (ja)"},
      {"ko", "Korean (ko)"},
      {"en", "English (en)"},
      {"EN-us", "English (EN-us)"},
      {"en-GB", "English (en-GB)"},
      {"zh", "Simplified Chinese (zh)"},
      {"zh-CN", "Simplified Chinese (zh)"},
      {"zh_cn", "Simplified Chinese (zh)"},
      {"zh-Hans", "Simplified Chinese (zh)"},
      {"zh-TW", "Traditional Chinese (zh-TW)"},
      {"zh-hk", "Traditional Chinese (zh-hk)"},
      {"zh-Hant", "Traditional Chinese (zh-Hant)"},
      {"pt", "pt"},
      {"en-au", "en-au"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DescribeLangForPrompt(in), want) << in;
}

using testsupport::kModestStack;
using testsupport::RunOnStack;

TEST_F(TranslatorTest, DocumentsAsDeepAsStoredOnesNeedNoStackPerLevel) {
  StartEcho();
  // Nodes nested as deep as a stored document's JSON may be, with a text
  // and an HTML block at the bottom.
  compiler::PMNode doc;
  // Built by hand and not through Doc: a level of nodes costs two levels of JSON, an object and
  // its content array, so a tree this deep would go past the parser's limit.
  doc.type = "doc";
  compiler::PMNode* at = &doc;
  for (int i = 0; i < json::kMaxDocumentDepth; ++i) {
    at = &at->content.emplace_back();
    at->type = "blockquote";
  }
  compiler::PMNode& text = at->content.emplace_back();
  text.type = "text";
  text.text = "deep";
  // `text` is filled in completely before this call, since adding a second child may move the
  // first and leave the reference dangling.
  compiler::PMNode& block = at->content.emplace_back();
  block.type = "htmlBlock";
  block.attrs = compiler::MakeAttrs({{"html", "<p>html</p>"}});

  // A walk of one frame per level would overflow this stack.
  RunOnStack(kModestStack, [&] {
    // The result lives and dies inside this lambda, so copying and freeing the deep tree must get
    // by on the small stack as well, not just the walk that translates it.
    auto r = translator().TranslatePostContent(ctx::Background(), "zh", "en", "", "", &doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const compiler::PMNode* node = &*r->translated_content_node;
    // Goes down in a loop, because the check runs on the same small stack.
    for (int i = 0; i < json::kMaxDocumentDepth; ++i) node = &node->content.at(0);
    EXPECT_EQ(node->content.at(0).text, "T:deep");
    EXPECT_EQ(node->content.at(1).Attr("html")->get<std::string>(), "<p>T:html</p>");
  });
  // A failed ASSERT inside the lambda ends only the lambda, so this check runs either way.
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(SentObject(server_->Requests()[0]).dump(), R"({"n_0":"deep","n_1":"html"})");
}

}  // namespace
}  // namespace nabix::ai
