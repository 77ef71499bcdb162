// The copilot's theme mode over a copy of the default theme: the prompt, the
// mode choice, a run that writes nothing, one that applies, the roll-backs,
// the caps, the snapshot note, the request context and two runs at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "tests/internal/copilot/fake_engine.h"
#include "tests/support/expect_ok.h"
#include "tests/support/gate.h"
#include "tests/support/temp_dir.h"

namespace nabix::copilot {

// Reaches the lock of a theme, to see who holds it.
struct CopilotServicePeer {
  // Hands back a reference to the service's own mutex, so a test can try the lock from outside
  // while a run is under way.
  static std::mutex& Lock(CopilotService& service, std::string_view theme_id) {
    return service.ThemeLock(theme_id);
  }
};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCopilotEngine;
using theme::kMaxEditableSize;
using theme::ThemeFSService;

// Long enough never to end a wait that a working run ends.
constexpr auto kEventWait = std::chrono::minutes(10);

// Every file of a theme but its snapshots, by relative path.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Keys are paths relative to `root` and values are whole contents, so comparing two maps with ==
  // shows a file added, removed or changed. A folder left empty does not show.
  std::map<std::string, std::string> out;
  // The iterator is driven by hand because leaving out a subfolder needs
  // disable_recursion_pending, which a range-for over the entries cannot reach.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // The match is by name alone, so a plain file called .snapshots is left out too. The test that
    // blocks the snapshot folder with such a file relies on this.
    if (it->path().filename() == ".snapshots") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[fs::relative(it->path(), root).string()] = testsupport::ReadText(it->path());
  }
  return out;
}

// Builds one entry for the "changes" list of a scripted reply.
json Change(const std::string& path, const std::string& content, const std::string& action = "") {
  json c = {{"path", path}, {"content", content}};
  // Without an action the key is left out altogether, which lets a test see what the service fills
  // in for it.
  if (!action.empty()) c["action"] = action;
  return c;
}

class CopilotThemeTest : public ::testing::Test {
 protected:
  // Each test works on its own copy of the theme from the source tree, so a run that writes cannot
  // touch the checkout or another test.
  void SetUp() override {
    // Without the variable there is nothing to copy. The fatal assertion leaves SetUp, and gtest
    // then does not run the test body.
    const char* src = std::getenv("NABIX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    theme_ = tmp_.path() / "themes/default";
    // A recursive copy creates the target folder itself but not the folders above it.
    fs::create_directories(theme_.parent_path());
    fs::copy(fs::path(src) / "themes/default", theme_, fs::copy_options::recursive);
    // The baseline that a refused or empty run must leave in place.
    before_ = Tree(theme_);
  }

  // Runs the theme mode on the copied theme. The defaults give an empty mode, no page and a
  // context that is not cancelled, so most tests pass just a prompt.
  Result<ThemeCopilotResponse> Run(const std::string& prompt, const std::string& mode = "",
                                   uint64_t page_id = 0,
                                   const ctx::Context& context = ctx::Background()) {
    ThemeCopilotRequest request{.mode = mode, .page_id = page_id, .prompt = prompt};
    return copilot_.Process(context, "default", request);
  }

  std::vector<std::string> Snapshots() const {
    std::vector<std::string> out;
    // With an error code, a missing .snapshots folder gives an empty range instead of an
    // exception, so no snapshots reads as an empty list.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(theme_ / ".snapshots", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  json Meta(const std::string& snapshot) const {
    // The last argument turns parse exceptions off: malformed text comes back as a discarded
    // value.
    return json::parse(testsupport::ReadText(theme_ / ".snapshots" / snapshot / "meta.json"),
                       nullptr, false);
  }

  // The order of these members matters. files_ takes its root from tmp_, and copilot_ takes
  // engine_ and files_, so each must be built before its users and destroyed after them.
  testsupport::TempDir tmp_;
  fs::path theme_;
  std::map<std::string, std::string> before_;
  // Rooted at the folder that holds the themes, not at one theme, since calls name the theme by
  // id. The folder does not exist until SetUp makes it.
  const ThemeFSService files_{(tmp_.path() / "themes").string()};
  FakeCopilotEngine engine_;
  CopilotService copilot_{&engine_, files_, nullptr};
};

TEST(ThemeContextFile, ByTheLastExtensionOfTheName) {
  struct Case {
    const char* path;
    bool in;
  } cases[] = {
      {"views/index.html", true},
      {"assets/css/style.css", true},
      {"assets/js/app.js", true},
      {"VIEWS/INDEX.HTML", true},
      {"a.min.JS", true},
      {"theme.toml", false},
      {"locales/en.json", false},
      {"notes.txt", false},
      {"views/html", false},
      {"assets.css/readme", false},
      {"x.html.bak", false},
      {".css", true},
      {"assets/css/style.scss", false},
  };
  // Only what follows the last dot of the file's name counts, in either case: "a.min.JS" is a
  // script, "x.html.bak" is not a page, and the dot in "assets.css/readme" belongs to a folder. A
  // bare ".css" counts, though std::filesystem would give that name no extension.
  for (const Case& c : cases) EXPECT_EQ(isThemeContextFile(c.path), c.in) << c.path;
}

TEST_F(CopilotThemeTest, ThePromptCarriesTheThemesPagesStylesAndScripts) {
  // An empty object is a valid answer without changes, so the run ends after the model call and
  // the theme can be compared with the prompt afterwards.
  engine_.Reply(json::object());
  // Built here and not through Run, which has no parameter for images.
  ThemeCopilotRequest request{.prompt = "make it blue",
                              .images = {{.mime_type = "image/png", .data = "AAAA"}}};
  ASSERT_OK(copilot_.Process(ctx::Background(), "default", request));
  const std::vector<testing::CopilotCall> calls = engine_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caller, "ThemeCopilot");
  // The system prompt holds nothing of the request: it equals the text built without one.
  EXPECT_EQ(calls[0].system_prompt, CopilotService::BuildSystemPrompt());
  EXPECT_EQ(calls[0].images, 1u);

  // The files in the order the file service lists them, then the
  // instruction.
  std::string want = "Current Editing Theme: default\n\n";
  // The expected text follows the listing of the same file service, so the test fixes the layout
  // of the prompt without assuming a sort order of its own.
  auto listed = files_.ListTextFiles("default");
  ASSERT_OK(listed);
  int pages = 0, styles = 0, scripts = 0;
  for (const std::string& path : *listed) {
    if (!isThemeContextFile(path)) continue;
    // A file a.css holding "x" becomes "--- File: a.css ---", a line break, "x" and a blank line.
    want += "--- File: " + path + " ---\n" + testsupport::ReadText(theme_ / path) + "\n\n";
    // Each test adds 0 or 1 to its counter.
    pages += path.ends_with(".html");
    styles += path.ends_with(".css");
    scripts += path.ends_with(".js");
  }
  want += "User Instruction: make it blue\n";
  EXPECT_EQ(calls[0].user_prompt, want);
  // Without these counts a theme with no matching files would pass the comparison above with
  // nothing but the heading and the instruction.
  EXPECT_GT(pages, 0);
  EXPECT_GT(styles, 0);
  EXPECT_GT(scripts, 0);
  // The name may appear nowhere in the prompt, neither as a file heading nor inside a file that
  // was copied in.
  EXPECT_EQ(calls[0].user_prompt.find("theme.toml"), std::string::npos);
}

TEST_F(CopilotThemeTest, TheSystemPromptSetsTheGuidelinesAndTheAnswersForm) {
  const std::string prompt = CopilotService::BuildSystemPrompt();
  // A floor on the length, next to the list of parts below, catches a prompt that lost its body
  // but kept its key words.
  EXPECT_GT(prompt.size(), 3000u);
  for (const char* part : {"Nabix",
                           "views/layouts/base.html",
                           "views/layouts/header.html",
                           "views/layouts/footer.html",
                           "page_title",
                           "seo_meta",
                           "assets/css/style.css",
                           "--theme-primary",
                           "--theme-primary-hover",
                           "--theme-bg",
                           "--theme-surface",
                           "--theme-text-main",
                           "--theme-text-muted",
                           "--theme-border",
                           "--theme-radius-sm",
                           "--theme-radius-card",
                           "--theme-font-sans",
                           "--theme-font-mono",
                           "--theme-container-width",
                           ".prose",
                           "get_recent_posts",
                           "get_posts_by_category",
                           "hook_head",
                           "hook_footer",
                           "site_verification_meta",
                           "theme.toml",
                           "[config]",
                           "\"explanation\"",
                           "\"changes\"",
                           "\"path\"",
                           "\"action\": \"modify\"",
                           "\"content\"",
                           "code fence"}) {
    // Looks for fragments and not the full text, so sentences can be reworded while the names the
    // model has to know stay required.
    EXPECT_NE(prompt.find(part), std::string::npos) << part;
  }
}

TEST_F(CopilotThemeTest, AReplyWithoutAUsableChangeWritesNothing) {
  // The replies go from no keys at all, through an empty list and a string in place of the list,
  // to a list in which each entry fails by itself: empty content, empty path, a number for either,
  // a bare string and a null.
  const json cases[] = {
      json::object(),
      {{"explanation", "nothing to do"}, {"changes", json::array()}},
      {{"explanation", "nothing to do"}, {"changes", "assets/css/style.css"}},
      {{"explanation", "nothing to do"},
       {"changes",
        {Change("assets/css/style.css", ""),  // an empty content never empties a file
         Change("", "body{}"),
         {{"path", "assets/css/style.css"}, {"content", 7}},
         {{"path", 7}, {"content", "x"}},
         "assets/css/style.css",
         nullptr}}},
  };
  for (const json& reply : cases) {
    engine_.Reply(reply);
    Result<ThemeCopilotResponse> r = Run("do it");
    ASSERT_OK(r);
    EXPECT_FALSE(r->applied) << reply;
    EXPECT_TRUE(r->changes.empty()) << reply;
    EXPECT_TRUE(r->snapshot_id.empty()) << reply;
    // The first reply has no explanation, so the expected value falls back to an empty string
    // there.
    EXPECT_EQ(r->explanation, reply.value("explanation", "")) << reply;
    // Checked after a round trip through text: an empty result must still carry "changes" as an
    // array, while the snapshot id is left out and not sent empty.
    const json out = json::parse(ToJSON(*r).dump());
    EXPECT_EQ(out["changes"], json::array()) << reply;
    EXPECT_FALSE(out.contains("snapshot_id")) << reply;
    // Not even the folder exists, so the run stopped before the snapshot step.
    EXPECT_FALSE(fs::exists(theme_ / ".snapshots")) << reply;
    EXPECT_EQ(Tree(theme_), before_) << reply;
  }
}

TEST_F(CopilotThemeTest, AnAppliedRunKeepsTheOldFilesInItsSnapshot) {
  // Read before the run, which overwrites the file.
  const std::string old_style = testsupport::ReadText(theme_ / "assets/css/style.css");
  // One change hits an existing file and names no action; the other adds a new file under an
  // action that suggests the opposite.
  engine_.Reply({{"explanation", "blue"},
                 {"changes",
                  {Change("assets/css/style.css", ":root{--theme-primary:#00f}"),
                   Change("assets/js/extra.js", "console.log(1);", "delete")}}});
  Result<ThemeCopilotResponse> r = Run("make it blue");
  ASSERT_OK(r);
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->explanation, "blue");
  ASSERT_EQ(r->changes.size(), 2u);
  EXPECT_EQ(r->changes[0].action, "modify");
  EXPECT_EQ(r->changes[0].original_content, old_style);
  EXPECT_EQ(r->changes[1].action, "delete");  // not interpreted: the file is written
  // The file is new, so there is no former content. The JSON checked further down leaves the key
  // out for it.
  EXPECT_EQ(r->changes[1].original_content, "");

  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), ":root{--theme-primary:#00f}");
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/js/extra.js"), "console.log(1);");
  // One run takes one snapshot, and its folder name is the id the response gives.
  ASSERT_EQ(Snapshots(), std::vector<std::string>{r->snapshot_id});
  EXPECT_TRUE(r->snapshot_id.starts_with("snap_")) << r->snapshot_id;
  EXPECT_EQ(testsupport::ReadText(theme_ / ".snapshots" / r->snapshot_id / "assets/css/style.css"),
            old_style);
  // A snapshot holds the theme as it was before the writes, when this file did not exist yet.
  EXPECT_FALSE(fs::exists(theme_ / ".snapshots" / r->snapshot_id / "assets/js/extra.js"));
  // The prefix and this prompt make 8 + 12 = 20 bytes, below the length at which a note is cut.
  EXPECT_EQ(Meta(r->snapshot_id)["note"], "Orvane: make it blue");

  const json out = json::parse(ToJSON(*r).dump());
  EXPECT_EQ(out["snapshot_id"], r->snapshot_id);
  EXPECT_EQ(out["applied"], true);
  EXPECT_FALSE(out["changes"][1].contains("original_content"));
  EXPECT_FALSE(out["changes"][0].contains("error"));
}

TEST_F(CopilotThemeTest, ARefusedChangeRollsTheRunBack) {
  // A neighbouring theme gives the escaping path a real folder to land in, so the emptiness check
  // below means something.
  fs::create_directories(tmp_.path() / "themes/other");
  struct Case {
    std::string name;
    json third;
    std::string path, cause;  // the message: failed for '<path>': <cause>... (rolled back)
  } cases[] = {
      {"a view with an unclosed block",
       Change("views/broken.html",
              "{% extends \"layouts/base.html\" %}{% block content %}<p>x</p>"),
       "views/broken.html", "Template syntax error: "},
      {"a path leaving the theme", Change("../other/escape.css", "a{}"), "../other/escape.css",
       "security check failed: path traversal attempt detected"},
      {"a path into the snapshots", Change(".snapshots/x.css", "a{}"), ".snapshots/x.css",
       "access to .snapshots directory is restricted"},
      {"content above 2 MiB", Change("assets/css/big.css", std::string(kMaxEditableSize + 1, 'a')),
       "assets/css/big.css", "file exceeds max editable size (2MB)"},
      {"a write that fails midway", Change("views/layouts", "x"), "views/layouts",
       "failed to write file: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the snapshot of the case before, so that the count of one at the end belongs to this
    // run.
    fs::remove_all(theme_ / ".snapshots");
    // Two good changes come ahead of the bad one. Undoing them takes both kinds of work: putting
    // back the old style.css and removing extra.html, which was not there before.
    engine_.Reply({{"changes",
                    {Change("assets/css/style.css", "body{color:red}"),
                     Change("views/layouts/extra.html", "<b>x</b>"), c.third}}});
    Result<ThemeCopilotResponse> r = Run("break it");
    ASSERT_FALSE(r.ok());
    const std::string message = r.error().message();
    // The start and the end are matched apart, since the text in between, such as the template
    // parser's own message, is not fixed here.
    EXPECT_TRUE(message.starts_with("file validation failed for '" + c.path + "': " + c.cause))
        << message;
    EXPECT_TRUE(message.ends_with("(rolled back)")) << message;
    // Compares the whole theme, so a leftover new file would show as well as a changed one.
    EXPECT_EQ(Tree(theme_), before_);
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "themes/other"));
    // The snapshot taken before the writes stays.
    EXPECT_EQ(Snapshots().size(), 1u);
  }
}

TEST_F(CopilotThemeTest, AtMostAHundredFilesARun) {
  // Makes n small new files, f0.css up to f(n-1).css, all valid, so that only their number can be
  // the cause of a refusal.
  auto changes = [](size_t n) {
    json list = json::array();
    for (size_t i = 0; i < n; ++i) {
      list.push_back(Change("assets/gen/f" + std::to_string(i) + ".css", "a{}"));
    }
    return json{{"changes", list}};
  };
  // One above the limit is refused as a whole: no first hundred are written, and no snapshot is
  // taken.
  engine_.Reply(changes(101));
  Result<ThemeCopilotResponse> r = Run("many");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many file changes: 101 (at most 100)");
  EXPECT_FALSE(fs::exists(theme_ / ".snapshots"));
  EXPECT_EQ(Tree(theme_), before_);

  // Exactly the limit passes, and f99.css, the last of the hundred, shows that the list was worked
  // through to its end.
  engine_.Reply(changes(100));
  r = Run("many");
  ASSERT_OK(r);
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(fs::exists(theme_ / "assets/gen/f99.css"));
}

TEST_F(CopilotThemeTest, TheSnapshotNoteKeepsWholeCharacters) {
  struct Case {
    std::string prompt, note;
  } cases[] = {
      {std::string(42, 'a'), "Orvane: " + std::string(42, 'a')},  // 50 bytes: kept
      {std::string(43, 'a'), "Orvane: " + std::string(42, 'a') + "..."},
      {std::string(60, 'x'), "Orvane: " + std::string(42, 'x') + "..."},
      // 8 + 14 * 3 = 50 bytes: kept whole.
      {"把主题改成蓝色的并且加大标题", "Orvane: 把主题改成蓝色的并且加大标题"},
      {"把主题改成蓝色的并且加大标题字", "Orvane: 把主题改成蓝色的并且加大标题..."},
      // The 50-byte cut falls inside a character: the note ends before it.
      {"a把主题改成蓝色的并且加大标题字", "Orvane: a把主题改成蓝色的并且加大标..."},
      {"ab把主题改成蓝色的并且加大标题字", "Orvane: ab把主题改成蓝色的并且加大标..."},
  };
  for (const Case& c : cases) {
    // The prefix takes 8 bytes of the 50. 43 letters make 51, so 42 stay and dots follow. With "a"
    // in front, 13 characters of 3 bytes reach 8 + 1 + 39 = 48 and a fourteenth would end at 51,
    // so the note stops at 48.
    EXPECT_EQ(SnapshotNote(c.prompt), c.note) << c.prompt;
    EXPECT_TRUE(text::ValidUTF8(SnapshotNote(c.prompt))) << c.prompt;
  }

  // Through a run, into meta.json.
  for (const std::string prompt :
       {std::string(60, 'x'),
        std::string("请把整个主题的配色换成深色模式，并且让导航栏固定在页面顶部")}) {
    // The fake hands out each reply once, so every pass queues its own.
    engine_.Reply({{"changes", {Change("assets/css/style.css", "a{}")}}});
    Result<ThemeCopilotResponse> r = Run(prompt);
    ASSERT_OK(r);
    const std::string raw =
        testsupport::ReadText(theme_ / ".snapshots" / r->snapshot_id / "meta.json");
    // The raw bytes of the file are checked as well as the parsed note, since a character cut in
    // half would already spoil the file for other readers.
    EXPECT_TRUE(text::ValidUTF8(raw)) << prompt;
    const std::string note = Meta(r->snapshot_id)["note"];
    EXPECT_EQ(note, SnapshotNote(prompt));
    EXPECT_TRUE(note.ends_with("...")) << note;
    // At most 50 bytes of text and 3 for the dots.
    EXPECT_LE(note.size(), 53u);
  }
}

TEST_F(CopilotThemeTest, TheModeAndTheFailuresBeforeAnyWrite) {
  // Only "page" or "post" with a page id leave the theme mode.
  struct Mode {
    std::string mode;
    uint64_t page_id;
  } theme_modes[] = {{"", 0}, {"page", 0}, {"post", 0}, {"Page", 5}, {"theme", 5}, {" post", 5}};
  // The last three modes carry a page id and still stay in theme mode: the comparison is exact,
  // with no folding of case and no trimming of the space in " post".
  for (const Mode& m : theme_modes) {
    engine_.Reply(json::object());
    ASSERT_OK(Run("x", m.mode, m.page_id));
    EXPECT_EQ(engine_.Calls().back().caller, "ThemeCopilot") << m.mode << m.page_id;
  }

  // No reply is queued for this run. Had it reached the engine, the fake would have failed with
  // its own message instead of this one.
  engine_.enabled = false;
  Result<ThemeCopilotResponse> off = Run("x");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "AI service is not configured or enabled");
  engine_.enabled = true;
  // A service built without an engine answers just like one whose engine is switched off.
  CopilotService without{nullptr, files_, nullptr};
  off = without.Process(ctx::Background(), "default", {.prompt = "x"});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "AI service is not configured or enabled");

  // Taken after the runs above, so an unchanged count shows that a bad theme is turned down before
  // the model is asked.
  const size_t calls = engine_.Calls().size();
  struct Theme {
    std::string id, message;
  } themes[] = {
      {"nope", "failed to scan theme files: theme 'nope' directory does not exist"},
      {"a.b",
       "failed to scan theme files: invalid theme ID: must contain only letters, numbers, "
       "hyphens and underscores"},
  };
  for (const Theme& t : themes) {
    Result<ThemeCopilotResponse> r = copilot_.Process(ctx::Background(), t.id, {.prompt = "x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), t.message);
  }
  EXPECT_EQ(engine_.Calls().size(), calls);  // no model call for them

  engine_.Fail("provider down");
  Result<ThemeCopilotResponse> r = Run("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "AI generation failed: provider down");

  // A snapshot that cannot be taken: nothing written.
  std::ofstream(theme_ / ".snapshots") << "a file where the folder goes";
  engine_.Reply({{"changes", {Change("assets/css/style.css", "a{}")}}});
  r = Run("x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with(
      "failed to create snapshot before apply: failed to create snapshot directory: "))
      << r.error().message();
  // Tree skips the blocking .snapshots file by its name, so the comparison covers just the theme's
  // own files.
  EXPECT_EQ(Tree(theme_), before_);
}

TEST_F(CopilotThemeTest, TheRequestContextStopsOnlyTheModelCall) {
  // The client leaves while the model answers: the answer is still written.
  auto [context, cancel] = ctx::WithCancel(ctx::Background());
  // The hook runs on the run's own thread inside the engine call, so the cancel falls before the
  // first write without any timing.
  engine_.after = [cancel = cancel](const ctx::Context&) { cancel(); };
  engine_.Reply({{"changes", {Change("assets/css/style.css", "a{}")}}});
  Result<ThemeCopilotResponse> r = Run("x", "", 0, context);
  ASSERT_OK(r);
  // Proves that the cancel did happen; otherwise the applied run would show nothing about a
  // cancelled context.
  EXPECT_TRUE(context.Done());
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), "a{}");

  // Gone before the model answered: the call fails, nothing is written.
  engine_.after = nullptr;
  // The fake checks the context before it takes a reply, so this one stays queued. Its "b{}" would
  // show in the file if it were ever written.
  engine_.Reply({{"changes", {Change("assets/css/style.css", "b{}")}}});
  r = Run("x", "", 0, context);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "AI generation failed: context canceled");
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), "a{}");
}

// Holds the log writer on the first line containing `needle`, until opened.
class HoldingSink {
 public:
  // Installs the sink for as long as the object lives. The callback keeps a pointer to it, so the
  // destructor has to take the sink out again.
  explicit HoldingSink(std::string needle) : needle_(std::move(needle)) {
    log::SetSinkForTesting([this](std::string_view line) {
      // The exchange runs only for a line with the needle. The first such line finds false and
      // goes on to the gate; later ones find true and pass without stopping.
      if (line.find(needle_) == std::string_view::npos || held_.exchange(true)) return;
      // Arrive comes first, so a test waiting for the arrival knows that the logging thread is
      // about to be held.
      gate_.Arrive();
      gate_.Wait();
    });
  }
  ~HoldingSink() {
    // Opened before the sink is removed, so a thread still held here can finish even when the test
    // left early on a failed assertion.
    gate_.Open();
    log::SetSinkForTesting(nullptr);
  }
  testsupport::Gate& gate() { return gate_; }

 private:
  const std::string needle_;
  // Atomic because runs on several threads may log at the same time.
  std::atomic<bool> held_{false};
  testsupport::Gate gate_;
};

TEST_F(CopilotThemeTest, RunsOnOneThemeTakeTurnsFromSnapshotToRollBack) {
  const std::string old_style = testsupport::ReadText(theme_ / "assets/css/style.css");
  // Probed both from this thread and from inside the model calls; it is the same mutex the runs
  // take for this theme.
  std::mutex& lock = CopilotServicePeer::Lock(copilot_, "default");
  // Each model call: whether the theme's lock was free while it ran.
  std::mutex calls_mu;
  std::vector<bool> free_during_call;
  testsupport::Gate called;
  engine_.before = [&](const ctx::Context&) {
    // try_lock does not wait, so the probe cannot stall the run, and a lock it gets is released at
    // once.
    const bool free = lock.try_lock();
    if (free) lock.unlock();
    {
      std::lock_guard guard(calls_mu);
      free_during_call.push_back(free);
    }
    // Signalled after the entry is stored, so two arrivals mean two entries.
    called.Arrive();
  };
  // The first run fails its second write and rolls back; the log line it
  // writes then holds it inside its turn.
  HoldingSink sink("[Copilot] Theme 'default' rolled back");
  // style.css is written first, then the second change fails because views/layouts is a folder,
  // which leaves one written file to restore.
  engine_.Reply(
      {{"changes",
        {Change("assets/css/style.css", "body{color:red}"), Change("views/layouts", "x")}}});
  // Starts as an error of its own, so a thread that never stored a result cannot pass for one that
  // did.
  Result<ThemeCopilotResponse> failing = errors::New("not run");
  std::thread first([&] { failing = Run("first"); });
  // The awaited log line comes after the files are restored, which is why the old style can be
  // read just below while the run is still held.
  ASSERT_TRUE(sink.gate().WaitArrived(1, kEventWait));
  EXPECT_FALSE(lock.try_lock()) << "a roll-back runs outside the theme's lock";
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), old_style);

  // The second run's model call goes ahead meanwhile; its writes wait.
  engine_.Reply({{"changes", {Change("assets/css/style.css", "body{color:green}")}}});
  Result<ThemeCopilotResponse> applied = errors::New("not run");
  std::thread second([&] { applied = Run("second"); });
  // The second arrival can only come from the second run, while the first still sits in the log
  // sink. Opening the gate earlier would let the two runs pass without overlapping.
  ASSERT_TRUE(called.WaitArrived(2, kEventWait));
  sink.gate().Open();
  first.join();
  second.join();

  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(),
            "file validation failed for 'views/layouts': failed to write file: is a directory "
            "(rolled back)");
  ASSERT_OK(applied);
  EXPECT_TRUE(applied->applied);
  // The second run's snapshot was taken after the first run's roll-back, and
  // that roll-back did not undo the second run's file.
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), "body{color:green}");
  EXPECT_EQ(
      testsupport::ReadText(theme_ / ".snapshots" / applied->snapshot_id / "assets/css/style.css"),
      old_style);
  std::lock_guard guard(calls_mu);
  // The first call found the lock free, so a run does not hold it while the model works. The
  // second found it taken by the first run's roll-back and went ahead all the same.
  EXPECT_EQ(free_during_call, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace nabix::copilot
