// Template sets over a folder: inheritance, includes, macros, the confined
// loader, reload and concurrent renders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/template/template.h"
#include "tests/internal/platform/template/testdata.h"

namespace nabix::tmpl {
namespace {

namespace fs = std::filesystem;

// Runs template sets against real files in a temporary folder that lives for one test. A test
// writes its views under root_, builds a TemplateSet over a loader for that folder, loads or
// renders, and compares the output or the error text. Plain sets are compiled once, while sets
// built with reload must follow edits on disk. What lies in base_ but beside root_ is outside the
// loader's reach, which the symlink and hard link tests rely on. Failed renders become "ERR: "
// text, so success and failure go through the same comparison.
class ThemeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nabix-tpl-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer. base_ is
    // set after this check, so a failed creation leaves it empty and TearDown has nothing to
    // delete.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // The views sit one level down so that a test can put files in base_ that the loader must not
    // reach.
    root_ = base_ / "views";
    fs::create_directories(root_);
  }
  // remove_all deletes a symlink itself and does not follow it to its target.
  void TearDown() override { fs::remove_all(base_); }

  // Rewrites an existing file in place, so its inode stays the same; tests that need a new inode
  // write another name and rename it. The temporary stream closes at the end of the statement, so
  // the content is on disk before the next render.
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void WriteAll(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) Write(name, content);
  }

  // Folds the error into the returned string, so a test that expects success shows the error
  // message when it fails.
  std::string Render(TemplateSet& set, std::string_view view, const Map& data = {}) {
    auto out = set.Render(view, data);
    return out.ok() ? *out : "ERR: " + out.error().message();
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(ThemeDir, InheritanceWithNestedBlocksAndSuper) {
  WriteAll({
      {"layouts/base.html",
       "<title>{% block page_title %}{% block title %}Site{% endblock %} - desc{% endblock %}"
       "</title>\n{% block content %}base content{% endblock %}|{% block footer %}foot"
       "{% endblock footer %}"},
      {"post.html",
       "ignored text {% extends \"layouts/base.html\" %}outside blocks is dropped"
       "{% block title %}{{ post_title }}{% endblock %}"
       "{% block content %}[{{ block.super }}] post{% endblock %}"},
      {"special.html",
       "{% extends \"post.html\" %}{% block content %}special {{ block.Super }}{% endblock %}"
       "{% block footer %}{{ block.super|upper }}{% endblock %}"},
      {"standalone.html", "{% block only %}{{ block.super }}none{% endblock %}"},
  });
  // LoadAll returns an Error that is true on failure, hence ASSERT_FALSE for a good load.
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  ASSERT_FALSE(set.LoadAll());
  Map data{{"post_title", "<Hi>"}};
  // title is nested inside page_title, and overriding the inner block keeps the " - desc" that the
  // outer one adds. The text of post.html outside its blocks is dropped, and post_title is escaped
  // as ordinary data.
  EXPECT_EQ(Render(set, "post.html", data),
            "<title>&lt;Hi&gt; - desc</title>\n[base content] post|foot");
  // Super climbs one level at a time: content in special.html gets the result of post.html, which
  // already holds the base text. post.html has no footer block, so the footer's super comes from
  // the base layout, and upper turns "foot" into "FOOT".
  EXPECT_EQ(Render(set, "special.html", data),
            "<title>&lt;Hi&gt; - desc</title>\nspecial [base content] post|FOOT");
  EXPECT_EQ(Render(set, "layouts/base.html"), "<title>Site - desc</title>\nbase content|foot");
  // A block without a parent gets an empty block.super, not an error.
  EXPECT_EQ(Render(set, "standalone.html"), "none");
}

TEST_F(ThemeDir, IncludeWithOnlyAndLoopContext) {
  WriteAll({
      {"partials/card.html", "[{{ who }}|{{ name }}|{{ forloop.Counter }}|{{ g() }}]"},
      {"partials/rel.html", "{% include \"sibling.html\" %}"},
      {"partials/sibling.html", "sibling"},
      {"index.html",
       "{% for x in [1, 2] %}{% include \"partials/card.html\" with who=x %}{% endfor %}"
       "{% include \"partials/card.html\" with who=\"solo\" only %}"
       "{% include \"partials/missing.html\" if_exists %}"
       "{% include dyn %}{% include \"partials/rel.html\" %}"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  // Globals go in before the load, because a set that is already in use refuses them, as
  // GlobalsAndTheCallFallback checks.
  ASSERT_FALSE(
      set.AddGlobal("g", Value(Function("g", [](auto) -> Result<Value> { return Value("G"); }))));
  ASSERT_FALSE(set.LoadAll());
  Map data{{"name", "N"}, {"dyn", "partials/sibling.html"}};
  // In the loop the card sees the caller's name and forloop, so the first pass gives [1|N|1|G].
  // With "only" both are gone and just who and the global g remain: [solo|||G]. The missing
  // if_exists include adds nothing. The last include finds sibling.html next to rel.html, in
  // partials, as no such file exists at the root.
  EXPECT_EQ(Render(set, "index.html", data), "[1|N|1|G][2|N|2|G][solo|||G]siblingsibling");
}

// The caller's call context reaches every function the render calls: in the
// view, an extended layout, an include, a dynamic include and a macro; a
// render given none hands an empty one.
TEST_F(ThemeDir, TheCallContextReachesEveryCall) {
  WriteAll({
      {"layout.html", "{{ who() }}|{% block body %}{% endblock %}"},
      {"part.html", "{{ who() }}"},
      {"index.html",
       "{% extends \"layout.html\" %}{% macro m() %}{{ who() }}{% endmacro %}"
       "{% block body %}{{ who() }}|{% include \"part.html\" %}|{% include dyn %}|{{ m() }}"
       "{% endblock %}"},
  });
  // Being static constexpr, the key can be used inside the lambda without a capture.
  static constexpr CallKey<std::string> kName{"name"};
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  ASSERT_FALSE(set.AddGlobal(
      "who", Value(Function(
                 "who", [](const CallContext& context, std::span<const Value>) -> Result<Value> {
                   // Get returns null when the render was given no value for the key, so it is
                   // checked before use.
                   const std::string* name = context.Get(kName);
                   return Value(name != nullptr ? *name : "nobody");
                 }))));
  ASSERT_FALSE(set.LoadAll());
  const Map data{{"dyn", "part.html"}};
  std::string ann = "ann";
  CallContext context;
  context.Set(kName, &ann);
  auto out = set.Render("index.html", data, {.context = &context});
  // The five results come from the layout, the block, the static include, the dynamic include and
  // the macro. A failed render turns into "<failed>" and so fails the comparison.
  EXPECT_EQ(out.value_or("<failed>"), "ann|ann|ann|ann|ann");
  // The same set is rendered again without a context: the name given to the previous render must
  // not stick to the set.
  EXPECT_EQ(Render(set, "index.html", data), "nobody|nobody|nobody|nobody|nobody");
}

// One budget for the whole render, includes too; the error names the view
// where it ran out.
TEST_F(ThemeDir, AViewThatSpendsItsBudgetStopsAndTheErrorNamesIt) {
  WriteAll({
      {"parts/loop.html", "{% for x in big %}{{ x }}{% endfor %}"},
      {"index.html", "{% for y in big %}{% include \"parts/loop.html\" %}{% endfor %}"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  ASSERT_FALSE(set.LoadAll());
  Map data{{"big", List(1000, Value(1))}};
  // A thousand outer passes, each including a loop of a thousand, ask for a million inner passes
  // against 50,000 steps. The inner loop is where the count runs out, so the error points at
  // parts/loop.html and not at index.html.
  auto out = set.Render("index.html", data, {.max_steps = 50'000});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::Is(out.error(), ErrRenderBudgetSpent));
  EXPECT_EQ(out.error().message(),
            "[Error (where: execution) in parts/loop.html | Line 1 Col 4 near 'for'] render "
            "budget of 50000 steps spent");
  // Ten by ten passes give a hundred ones. The same set is used, so running out of budget must
  // leave it fit for further renders.
  data["big"] = List(10, Value(1));
  EXPECT_EQ(Render(set, "index.html", data), std::string(100, '1'));
}

// A file compiled at render time (not a view) binds a name no view binds,
// then includes a view that reads it.
TEST_F(ThemeDir, AViewIncludedByAFileCompiledAtRenderTimeSeesItsLocals) {
  WriteAll({
      {"show.html", "[{{ y }}]"},
      {"extra.txt", "{% set y = \"from-extra\" %}{% include target %}"},
      {"index.html", "{% include name %}|{{ y }}"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  ASSERT_FALSE(set.LoadAll());
  Map data{{"name", "extra.txt"}, {"target", "show.html"}, {"y", "data"}};
  // show.html must read the y set in extra.txt, not the "data" passed to the render. After the
  // include, y in index.html is "data" again, so a set inside an included file does not leak out
  // to the includer.
  EXPECT_EQ(Render(set, "index.html", data), "[from-extra]|data");
}

TEST_F(ThemeDir, DynamicIncludeErrors) {
  WriteAll({
      {"dyn.html", "a{% include name %}b"},
      {"dyn_opt.html", "a{% include name if_exists %}b"},
      {"broken.txt", "{% if %}"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  // The load succeeds although broken.txt does not compile: it is not taken as a view, so its
  // error appears when a dynamic include asks for it.
  ASSERT_FALSE(set.LoadAll());
  EXPECT_EQ(Render(set, "dyn.html", {{"name", "nope.html"}}),
            "ERR: [Error (where: execution) in dyn.html | Line 1 Col 5 near 'include'] "
            "template 'nope.html' does not exist");
  // if_exists turns the missing template into empty output, leaving the text around the tag.
  EXPECT_EQ(Render(set, "dyn_opt.html", {{"name", "nope.html"}}), "ab");
  EXPECT_NE(Render(set, "dyn.html", {{"name", "../x.html"}}).find("is not allowed"),
            std::string::npos);
  // The error names the file that failed to compile, not the view that included it.
  EXPECT_NE(Render(set, "dyn.html", {{"name", "broken.txt"}}).find("in broken.txt | Line 1"),
            std::string::npos);
}

TEST_F(ThemeDir, MacrosImportedFromAnotherFile) {
  WriteAll({
      {"macros.html",
       "{% macro field(label, value=\"-\") export %}<b>{{ label }}</b>={{ value }}{% endmacro %}"
       "{% macro hidden() %}x{% endmacro %}"},
      {"page.html",
       "{% import \"macros.html\" field, field as f2 %}{{ field(\"A\", 1) }} {{ f2(\"<B>\") }}"},
      {"layout.html", "{% block body %}{% endblock %}"},
      {"child.html",
       "{% extends \"layout.html\" %}{% block body %}{% import \"macros.html\" field %}"
       "{{ field(\"C\") }}{% endblock %}"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  ASSERT_FALSE(set.LoadAll());
  // The second call leaves out value, so its default "-" applies, and f2 is the same macro under
  // another name. The argument "<B>" is escaped inside the macro, while the macro's own <b> tags
  // are not escaped when its result is printed.
  EXPECT_EQ(Render(set, "page.html"), "<b>A</b>=1 <b>&lt;B&gt;</b>=-");
  EXPECT_EQ(Render(set, "child.html"), "<b>C</b>=-");

  // hidden has no export mark, so importing it fails the load. The second LoadAll on the same set
  // also has to notice the file added since the first.
  Write("bad.html", "{% import \"macros.html\" hidden %}");
  Error err = set.LoadAll();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("macro 'hidden' not found (or not exported)"), std::string::npos)
      << err.message();
}

TEST_F(ThemeDir, OneBadViewFailsTheLoadWithViewLineAndColumn) {
  WriteAll({
      {"index.html", "fine"},
      {"sub/bad.html", "line one\nline two\n  {% if %}{% endif %}"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  Error err = set.LoadAll();
  ASSERT_TRUE(err);
  // Columns count from 1 and include the two leading spaces, which puts the closing %} of the
  // empty if at column 9.
  EXPECT_EQ(err.message(),
            "[Error (where: parser) in sub/bad.html | Line 3 Col 9 near '%}'] expected an "
            "expression");
  // With reload the same error comes back on every render.
  TemplateSet reloading("t", NewDirLoader(root_), testing::Builtins(), {.reload = true});
  // index.html itself is fine; it fails because one view that does not compile makes the whole set
  // unusable.
  EXPECT_EQ(Render(reloading, "index.html"), "ERR: " + err.message());
  EXPECT_EQ(Render(reloading, "index.html"), "ERR: " + err.message());
}

TEST_F(ThemeDir, CompileErrorsOfReferences) {
  struct Case {
    std::string source;
    std::string want;
  };
  // post.html in the inheritance test has plain text before extends and loads, so in the "first
  // tag" case it is the if tag that is refused, not the x. The cycle cases start outside the
  // cycle: v.html refers to files that lead back to themselves.
  const Case cases[] = {
      {"{% include \"missing.html\" %}",
       "[Error (where: parser) in v.html | Line 1 Col 4 near 'include'] template 'missing.html' "
       "does not exist"},
      {"{% extends \"missing.html\" %}", "template 'missing.html' does not exist"},
      {"{% include \"../secret.txt\" %}", "template name '../secret.txt' is not allowed"},
      {"{% include \"a/../../secret.txt\" %}", "is not allowed"},
      {"{% include \"/etc/passwd\" %}", "template name '/etc/passwd' is not allowed"},
      {"{% include \"link.html\" %}", "template 'link.html' is outside the views folder"},
      {"{% extends \"cycle_a.html\" %}", "extends cycle"},
      {"x{% if true %}{% endif %}{% extends \"ok.html\" %}", "'extends' must be the first tag"},
      {"{% extends \"ok.html\" %}{% extends \"ok.html\" %}", "only one 'extends' tag is allowed"},
      {"{% extends name %}", "'extends' takes a quoted template name"},
      {"{% import \"self_import.html\" m %}", "import cycle"},
  };
  std::ofstream(base_ / "secret.txt") << "jwt secret";
  // The name link.html is harmless as text and lies inside the root, so this case can be caught
  // only by looking at where the link leads.
  fs::create_symlink(base_ / "secret.txt", root_ / "link.html");
  Write("ok.html", "ok");
  Write("cycle_a.html", "{% extends \"cycle_b.html\" %}");
  Write("cycle_b.html", "{% extends \"cycle_a.html\" %}");
  Write("self_import.html",
        "{% import \"self_import.html\" m %}{% macro m() export %}{% endmacro %}");
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  for (const Case& c : cases) {
    // Check compiles the source under the name v.html without that file being in the folder. The
    // wanted texts are mostly fragments of the message, hence the search instead of an equality
    // test.
    Error err = set.Check("v.html", c.source);
    ASSERT_TRUE(err) << c.source;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.source << "\n" << err.message();
  }
  // An unknown function is no compile error, since the data given to a render may still supply it.
  EXPECT_FALSE(set.Check("v.html", "{% extends \"ok.html\" %}{{ undefined_function(1) }}"));
  // A comment may come before extends.
  EXPECT_FALSE(
      set.Check("v.html", "{# note #}{% comment %}x{% endcomment %}{% extends \"ok.html\" %}"));
}

TEST_F(ThemeDir, SymlinkedViewThatLeavesTheRootIsRefused) {
  std::ofstream(base_ / "outside.html") << "outside";
  Write("index.html", "in");
  // No template mentions evil.html; the load meets it as a view of its own, so the refusal must
  // cover the scan of the folder as well as references.
  fs::create_symlink(base_ / "outside.html", root_ / "evil.html");
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  Error err = set.LoadAll();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("outside the views folder"), std::string::npos) << err.message();
}

TEST_F(ThemeDir, MissingFolderErrorNamesNoPath) {
  TemplateSet set("t", NewDirLoader(base_ / "nope"), testing::Builtins(), {.reload = true});
  // The exact comparison keeps the folder's path out of the message. Building the set over a
  // missing folder raises nothing; the error waits for the first use.
  EXPECT_EQ(Render(set, "index.html"), "ERR: the views folder cannot be read");
  EXPECT_TRUE(set.LoadAll());
}

TEST_F(ThemeDir, GlobalsAndTheCallFallback) {
  WriteAll({
      {"404.html", "{{ home_url }}|{{ home_url(\"en\") }}|{{ hook() }}|{{ hook }}|{{ nofunc(1) }}"},
      {"bad.html", "{{ title(1) }}"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins());
  ASSERT_FALSE(set.AddGlobal("home_url", Value(Function(
                                             "home_url",
                                             [](std::span<const Value> a) -> Result<Value> {
                                               std::string url = "/";
                                               if (!a.empty()) url += a[0].ToText();
                                               return Value(url);
                                             },
                                             0, 1))));
  ASSERT_FALSE(set.AddGlobal(
      "hook", Value(Function("hook", [](auto) -> Result<Value> { return Value::Safe("<s>"); }))));
  // Data wins over globals for plain names; a call falls back to the global
  // function when the data value is not callable.
  Map data{{"home_url", "/data-home"}};
  // The plain home_url takes the data value, while home_url("en") skips that string and calls the
  // global, giving "/" plus "en". hook is called with or without parentheses, and its Safe result
  // is not escaped. nofunc exists nowhere and its call prints nothing.
  EXPECT_EQ(Render(set, "404.html", data), "/data-home|/en|<s>|<s>|");
  // Here the name does exist, as a plain string with no global function behind it, so the call is
  // an error and not empty output.
  EXPECT_EQ(Render(set, "bad.html", {{"title", "x"}}),
            "ERR: [Error (where: execution) in bad.html | Line 1 Col 4 near 'title'] 'title' is "
            "not a function");
  // The set has rendered by now, so adding a global is refused.
  EXPECT_TRUE(set.AddGlobal("late", Value(1)));
  EXPECT_EQ(Render(set, "missing.html"),
            "ERR: view 'missing.html' does not exist in template set 't'");
}

TEST_F(ThemeDir, ReloadSeesEveryChangeAndOnlyThen) {
  Write("index.html", "{% include \"part.txt\" %}");
  Write("part.txt", "one");
  TemplateSet reloading("r", NewDirLoader(root_), testing::Builtins(), {.reload = true});
  // Both sets read the same folder, so the fixed one shows which results come from reload alone.
  TemplateSet fixed("f", NewDirLoader(root_), testing::Builtins());
  ASSERT_FALSE(fixed.LoadAll());
  EXPECT_EQ(Render(reloading, "index.html"), "one");

  Write("part.txt", "two");  // a dependency that is not a view
  EXPECT_EQ(Render(reloading, "index.html"), "two");
  EXPECT_EQ(Render(fixed, "index.html"), "one");

  Write("extra.html", "new view");
  EXPECT_EQ(Render(reloading, "extra.html"), "new view");

  Write("extra.html", "{% for %}");
  // With reload, a new view that does not compile breaks index.html too, although index.html does
  // not refer to it. Removing the file must bring the set back without a restart.
  EXPECT_NE(Render(reloading, "index.html").find("in extra.html"), std::string::npos);
  fs::remove(root_ / "extra.html");
  EXPECT_EQ(Render(reloading, "index.html"), "two");

  // An if_exists include that appears later is picked up too.
  Write("index.html", "[{% include \"later.html\" if_exists %}]");
  // The missing include renders as nothing, yet its later appearance must still count as a change.
  EXPECT_EQ(Render(reloading, "index.html"), "[]");
  Write("later.html", "here");
  EXPECT_EQ(Render(reloading, "index.html"), "[here]");
}

// Files older than a second are judged by their metadata; every kind of
// change still shows at the next render.
TEST_F(ThemeDir, AgedViewsAreJudgedByMetadataAndStillSeeEveryChange) {
  WriteAll({{"index.html", "{% include \"parts/part.txt\" %}"}, {"parts/part.txt", "one"}});
  // The wait takes the files past the one-second age, so the set built afterwards judges them by
  // metadata from its first render.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  TemplateSet set("r", NewDirLoader(root_), testing::Builtins(), {.reload = true});
  EXPECT_EQ(Render(set, "index.html"), "one");
  // Nothing changed between these two renders, so the repeat must give the same text.
  EXPECT_EQ(Render(set, "index.html"), "one");
  Write("parts/part.txt", "two");  // same size, rewritten in place
  EXPECT_EQ(Render(set, "index.html"), "two");
  Write("parts/new.txt", "six");
  // The rename puts a different inode under the old name, unlike the rewrite in place above.
  fs::rename(root_ / "parts/new.txt", root_ / "parts/part.txt");  // renamed over
  EXPECT_EQ(Render(set, "index.html"), "six");
  Write("parts/extra.html", "x");  // a new view in a folder below
  EXPECT_EQ(Render(set, "parts/extra.html"), "x");
  fs::remove(root_ / "parts/extra.html");
  // A removed view has to leave the set as well, not go on rendering from its compiled form.
  EXPECT_NE(Render(set, "parts/extra.html").find("does not exist"), std::string::npos);
}

// The file notifications watch inodes, not names: an edit made through a
// hard link outside the folder shows at once.
TEST_F(ThemeDir, AgedViewEditedThroughAHardLinkElsewhereShowsAtTheNextRender) {
  Write("index.html", "{{ 1 }}one");
  // Both names now share one inode, so a write through outside.html changes the view without
  // touching any entry in the views folder.
  fs::create_hard_link(root_ / "index.html", base_ / "outside.html");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  TemplateSet set("r", NewDirLoader(root_), testing::Builtins(), {.reload = true});
  EXPECT_EQ(Render(set, "index.html"), "1one");
  EXPECT_EQ(Render(set, "index.html"), "1one");
  // Old and new text are both ten bytes long, so the size gives no hint of the change.
  std::ofstream(base_ / "outside.html", std::ios::binary | std::ios::trunc) << "{{ 2 }}two";
  EXPECT_EQ(Render(set, "index.html"), "2two");
}

TEST_F(ThemeDir, SixteenThreadsRenderWhileAFileIsRewritten) {
  WriteAll({
      {"layouts/base.html",
       "<h1>{% block title %}{% endblock %}</h1>{% block body %}{% endblock %}"},
      {"index.html",
       "{% extends \"layouts/base.html\" %}{% block title %}{{ who }}{% endblock %}"
       "{% block body %}{% for i in items %}{% include \"item.html\" %}{% endfor %}{% endblock %}"},
      {"item.html", "<i>{{ i }}</i>"},
  });
  TemplateSet set("t", NewDirLoader(root_), testing::Builtins(), {.reload = true});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    // Replaced whole by a rename, as the theme file service saves files.
    for (int n = 0; !stop; ++n) {
      // The new text goes to item.tmp first, which is not a view, so a half-written file is not
      // picked up. The rename within one folder then swaps it in as a single step, and readers
      // find either the old file or the new one.
      Write("item.tmp", n % 2 ? "<b>{{ i }}</b>" : "<i>{{ i }}</i>");
      fs::rename(root_ / "item.tmp", root_ / "item.html");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Each thread passes its own name, so data leaking between concurrent renders would show up
      // in the heading.
      Map data{{"who", "thread" + std::to_string(t)}, {"items", List{1, 2, 3}}};
      std::string head = "<h1>thread" + std::to_string(t) + "</h1>";
      for (int i = 0; i < 100; ++i) {
        // item.html is included three times per render, so a change of version halfway would mix
        // <i> and <b> in one output and match neither accepted text.
        auto out = set.Render("index.html", data);
        // A render sees one version of item.html throughout, never a mix.
        bool ok = out.ok() && (*out == head + "<i>1</i><i>2</i><i>3</i>" ||
                               *out == head + "<b>1</b><b>2</b><b>3</b>");
        // Failures are counted in an atomic and checked once after the joins, over 1600 renders in
        // total.
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The writer loops until stop is set, so this must come before its join. Setting it after the
  // readers are joined keeps the file changing for as long as they render.
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace nabix::tmpl
