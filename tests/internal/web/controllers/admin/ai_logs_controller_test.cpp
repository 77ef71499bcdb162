// The AI usage log through the whole pipeline (serve_local): the three routes
// behind the bearer, read-only and administrator guards, over a table seeded
// with rows as the engine writes them, and the preview rule on its own.
#include "internal/web/controllers/admin/ai_logs_controller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using OrderedJSON = nlohmann::ordered_json;
using testsupport::Reply;

// Compared whole with the reply to a viewer's DELETE, so it must match the guard's text exactly.
constexpr const char* kReadOnlyMessage = "当前账号为只读角色，无权执行此修改或写入操作";

// `n` counts pieces, not bytes: Repeat("中", 100) is 100 code points in 300 bytes. Zero or less
// gives an empty string.
std::string Repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// The pruning clock: a time with a fraction, so the textual comparison of
// stored times meets fractions on both sides.
const timefmt::Time kNow = timefmt::Date(2026, 3, 5, 12, 0, 0, 500000000, timefmt::UTCZone());

// Sends requests in process through app_, guards included, while rows are written and checked
// directly in the site's database. That way a test can compare what a route answers with what the
// table really holds. gtest builds a new fixture for each test, so each starts with its own site
// and accounts.
class AILogsControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AddAccount returns the string that Call later sends as the bearer token.
    admin_ = testsupport::AddAccount(site_, "admin", "admin");
    editor_ = testsupport::AddAccount(site_, "editor", "editor");
    viewer_ = testsupport::AddAccount(site_, "viewer", "viewer");
    http::Group admin = testsupport::GuardedAdminGroup(app_, site_);
    // The clock is fixed at kNow, so the age of a row in the clearing test does not depend on when
    // the test runs.
    RegisterAILogsRoutes(admin, {.db = site_.db(), .now = [] { return kNow; }});
  }

  // The body is always empty, as these routes take their input from the path and the query. An
  // empty `token` is how a test asks without signing in.
  Reply Call(const std::string& method, const std::string& target, const std::string& token) {
    return testsupport::ReplyOf(
        app_.serve_local(testsupport::AdminRequest(method, target, "", token)));
  }
  Reply Admin(const std::string& method, const std::string& target) {
    return Call(method, target, admin_);
  }
  // The list's data, checked to be a 200 answer without a message.
  json List(const std::string& query) {
    // `query` brings its own "?", so an empty string asks for the bare list.
    Reply r = Admin("GET", "/api/admin/settings/ai/logs" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.raw;
    EXPECT_EQ(r.body["code"], 0) << r.raw;
    EXPECT_FALSE(r.body.contains("message")) << r.raw;
    return r.body["data"];
  }
  // Keeps the order of the reply, so comparing the result also checks the sorting.
  static std::vector<int64_t> IDs(const json& data) {
    std::vector<int64_t> ids;
    for (const json& item : data["items"]) ids.push_back(item["id"].get<int64_t>());
    return ids;
  }

  // Takes the row by value because Create writes the new id into it. In a new table the ids run 1,
  // 2, 3 in the order of insertion, and the expected lists in the tests rely on that. A failure is
  // recorded with EXPECT_OK, since gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  int64_t Insert(models::AIUsageLog row) {
    EXPECT_OK(db::Create(site_.db().WriteDB(), row));
    return row.id;
  }
  // Reads the table without going through the routes, oldest first, whereas the list route answers
  // newest first.
  std::vector<int64_t> StoredIDs() {
    auto rows = db::From<models::AIUsageLog>(site_.db().ReadDB()).Order("id ASC").Find();
    EXPECT_OK(rows);
    std::vector<int64_t> ids;
    // EXPECT_OK does not stop the function, so a failed query must not be dereferenced.
    if (rows.ok()) {
      for (const models::AIUsageLog& row : *rows) ids.push_back(row.id);
    }
    return ids;
  }

  // Rows 1 to 5, for the filters and the summary.
  void SeedFilterRows() {
    // Row 1 holds the only "%" in a searched field. Changing any number in these five rows also
    // changes the sums expected by the summary test.
    Insert({.caller = "core:translate",
            .provider = "openai",
            .model = "gpt-4o-mini",
            .mode = "json",
            .prompt_tokens = 10,
            .completion_tokens = 20,
            .duration_ms = 100,
            .success = true,
            .user_prompt = "Translate 50% of this"});
    // Row 2 is the decoy for the keyword "50%": were "%" a wildcard, "500 words" would match as
    // well. It has 500 in both prompt and error, and must still be listed once.
    Insert({.caller = "plugin:seo",
            .provider = "gemini",
            .model = "gemini-3.1-flash-lite",
            .mode = "chat",
            .prompt_tokens = 5,
            .duration_ms = 250,
            .success = false,
            .error_msg = "quota exceeded after 500 words",
            .user_prompt = "Write 500 words"});
    // Row 3 shares its caller with row 1 and its model with row 2, so each of those filters has
    // two rows to find. Its "a_b" is the only underscore in a searched field.
    Insert({.caller = "core:translate",
            .provider = "gemini",
            .model = "gemini-3.1-flash-lite",
            .mode = "json",
            .prompt_tokens = 7,
            .completion_tokens = 3,
            .duration_ms = 51,
            .success = true,
            .response_text = "done: a_b"});
    // Row 4's "axb" would match the keyword "a_b" if "_" stood for any character. The C++ escape
    // leaves a single backslash in "c\d".
    Insert({.caller = "admin:check",
            .provider = "deepseek",
            .model = "deepseek-chat",
            .mode = "chat",
            .duration_ms = 0,
            .success = false,
            .user_prompt = "axb and c\\d"});
    // Row 5 has "percent" only in its system prompt, which proves that column is left out of the
    // search. Its model "gpt-4o" is a prefix of row 1's "gpt-4o-mini", so a prefix match would be
    // noticed.
    Insert({.caller = "ThemeCopilot",
            .provider = "gemini",
            .model = "gpt-4o",
            .mode = "multimodal_json",
            .image_count = 2,
            .prompt_tokens = 1,
            .completion_tokens = 1,
            .duration_ms = 1,
            .success = true,
            .system_prompt = "50 percent"});
  }

  // Declared before app_ and so destroyed after it, because the routes in app_ were given this
  // site's database.
  testsupport::TestSite site_;
  http::App app_;
  std::string admin_, editor_, viewer_;
};

// Trimming comes before measuring, so 100 letters with blanks around them are not cut. The three
// dots come on top of the limit: "abcdef" at 3 gives six characters.
TEST(TruncatePreview, TrimsThenCutsAtTheLimitInCodePoints) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  // The mixed row is 60 + 41 = 101 code points but 284 bytes, so counting bytes would cut it in a
  // different place, perhaps inside a character.
  const Case cases[] = {
      {"", 100, ""},
      {" \t\n ", 100, ""},
      {"  hello \n", 100, "hello"},
      {Repeat("a", 100), 100, Repeat("a", 100)},
      {Repeat("a", 101), 100, Repeat("a", 100) + "..."},
      {"  " + Repeat("a", 100) + "  ", 100, Repeat("a", 100)},
      {Repeat("中", 100), 100, Repeat("中", 100)},
      {Repeat("中", 101), 100, Repeat("中", 100) + "..."},
      {Repeat("é", 60) + Repeat("😀", 41), 100, Repeat("é", 60) + Repeat("😀", 40) + "..."},
      // Unicode white space goes too.
      {"\u3000\u00a0text\u00a0", 100, "text"},
      {"abcdef", 3, "abc..."},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncatePreview(c.in, c.limit), c.want) << c.in;
}

TEST_F(AILogsControllerTest, PageAndPageSizeOutsideTheirRangesFallBack) {
  // Only the ids matter here: 1 to 5, listed from 5 down.
  for (int i = 0; i < 5; ++i) Insert({.caller = "c", .model = "m"});
  struct Case {
    std::string query;
    int64_t page;
    int64_t page_size;
    std::vector<int64_t> ids;
  };
  // A value out of range gives the default, not the nearest limit: page_size=101 becomes 20, not
  // 100. Each parameter falls back on its own, so page_size=100 stays when page is missing. Blanks
  // around a number are trimmed, but "2.5" and "1e1" are refused whole instead of being read up to
  // the first odd character. Page 2 of size 2 skips 5 and 4 and shows 3 and 2.
  const std::vector<Case> cases = {
      {"", 1, 20, {5, 4, 3, 2, 1}},
      {"?page_size=101&page=0", 1, 20, {5, 4, 3, 2, 1}},
      {"?page_size=0&page=-3", 1, 20, {5, 4, 3, 2, 1}},
      {"?page_size=100", 1, 100, {5, 4, 3, 2, 1}},
      {"?page_size=1", 1, 1, {5}},
      {"?page_size=2&page=2", 2, 2, {3, 2}},
      {"?page_size=2&page=3", 3, 2, {1}},
      {"?page_size=2&page=4", 4, 2, {}},
      {"?page_size=%202%20&page=%202", 2, 2, {3, 2}},
      {"?page_size=two&page=x", 1, 20, {5, 4, 3, 2, 1}},
      {"?page_size=2.5&page=1e1", 1, 20, {5, 4, 3, 2, 1}},
      // Far beyond the rows, the offset held at int64's largest.
      {"?page=9223372036854775807", INT64_MAX, 20, {}},
      {"?page=9223372036854775807&page_size=100", INT64_MAX, 100, {}},
  };
  for (const Case& c : cases) {
    json data = List(c.query);
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["page_size"], c.page_size) << c.query;
    // The total counts the matching rows, not those on the page, so it stays 5 even on a page past
    // the end.
    EXPECT_EQ(data["total"], 5) << c.query;
    EXPECT_EQ(IDs(data), c.ids) << c.query;
  }
}

// Caller and model must match in full and in case, while a keyword matches any part in either
// case. A status other than "success" or "failed" does not filter at all, and neither does an
// empty parameter.
TEST_F(AILogsControllerTest, FiltersMatchExactlyAndKeywordsLiterally) {
  SeedFilterRows();
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  };
  // The queries are percent-encoded: %25 arrives as "%", %5C as a backslash and %20 as a blank.
  // The row with a quote and OR must find nothing, which shows the keyword reaches the query as
  // plain text.
  const std::vector<Case> cases = {
      {"?caller=core:translate", {3, 1}},
      {"?caller=%20core:translate%20", {3, 1}},
      {"?caller=core", {}},
      {"?caller=Core:translate", {}},
      {"?model=gemini-3.1-flash-lite", {3, 2}},
      {"?model=gpt-4o", {5}},
      {"?status=success", {5, 3, 1}},
      {"?status=%20failed%20", {4, 2}},
      {"?status=Success", {5, 4, 3, 2, 1}},
      {"?status=FAILED", {5, 4, 3, 2, 1}},
      {"?status=true", {5, 4, 3, 2, 1}},
      {"?status=success&caller=core:translate&model=gpt-4o-mini", {1}},
      // "%" and "_" match themselves, not any text or any character.
      {"?keyword=50%25", {1}},
      {"?keyword=a_b", {3}},
      {"?keyword=x_b", {}},
      {"?keyword=%25", {1}},
      // Row 5's mode "multimodal_json" is not searched.
      {"?keyword=_", {3}},
      {"?keyword=c%5Cd", {4}},
      {"?keyword=%5C", {4}},
      // The caller, model, prompt, response and error are searched; the
      // system prompt is not.
      {"?keyword=THEMECOPILOT", {5}},
      {"?keyword=deepseek-ch", {4}},
      {"?keyword=500", {2}},
      {"?keyword=exceeded", {2}},
      {"?keyword=done", {3}},
      {"?keyword=percent", {}},
      {"?keyword=%20translate%20", {3, 1}},
      {"?keyword='%20OR%201=1%20--", {}},
      {"?keyword=500&status=success", {}},
      {"?caller=&model=&status=&keyword=", {5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    json data = List(c.query);
    EXPECT_EQ(IDs(data), c.ids) << c.query;
    // All matches fit on the first page of 20, so here the total equals the number of ids.
    EXPECT_EQ(data["total"], c.ids.size()) << c.query;
  }
}

TEST_F(AILogsControllerTest, SummaryAndCallersDescribeTheWholeTableWhateverTheFilters) {
  SeedFilterRows();
  // Failed rows count in the sums too: prompt tokens 10 + 5 + 7 + 0 + 1 = 23, completion tokens 20
  // + 0 + 3 + 0 + 1 = 24, durations 100 + 250 + 51 + 0 + 1 = 402. The zero duration of row 4 still
  // takes part in the division by 5.
  const json whole_summary = {{"total_count", 5},
                              {"success_count", 3},
                              {"total_prompt_tokens", 23},
                              {"total_completion_tokens", 24},
                              // 402 / 5 = 80.4, cut to a whole number
                              {"avg_duration_ms", 80}};
  // Each caller appears once although core:translate has two rows. The order is by byte value,
  // which puts the capital T before the small letters.
  const json callers = {"ThemeCopilot", "admin:check", "core:translate", "plugin:seo"};
  // These queries narrow the list, empty it, or page past its end; the summary and callers must
  // not move.
  for (const std::string query :
       {"", "?status=failed", "?caller=plugin:seo&keyword=nothing-matches", "?page=9"}) {
    json data = List(query);
    EXPECT_EQ(data["summary"], whole_summary) << query;
    EXPECT_EQ(data["callers"], callers) << query;
  }
  // The total does follow the filter: rows 2 and 4.
  EXPECT_EQ(List("?status=failed")["total"], 2);
  Reply r = Admin("GET", "/api/admin/settings/ai/logs");
  // nlohmann::json sorts its keys when parsing, so r.body cannot show the order in which they were
  // sent. The raw text can.
  EXPECT_NE(r.raw.find(R"("data":{"total":5,"page":1,"page_size":20,"callers":[)"),
            std::string::npos)
      << r.raw;
  EXPECT_NE(r.raw.find(R"("summary":{"total_count":5,"success_count":3,"total_prompt_tokens":23,)"
                       R"("total_completion_tokens":24,"avg_duration_ms":80},"items":[)"),
            std::string::npos)
      << r.raw;
}

TEST_F(AILogsControllerTest, AnEmptyTableGivesZerosAndEmptyLists) {
  // SQL sums and averages over no rows give NULL, and the reply must still carry 0. Comparing the
  // raw text also tells an empty list from null.
  Reply r = Admin("GET", "/api/admin/settings/ai/logs?status=success&keyword=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, R"({"code":0,"data":{"total":0,"page":1,"page_size":20,"callers":[],)"
                   R"("summary":{"total_count":0,"success_count":0,"total_prompt_tokens":0,)"
                   R"("total_completion_tokens":0,"avg_duration_ms":0},"items":[]}})");
}

TEST_F(AILogsControllerTest, ItemsCarryTheirKeysInOrderAndTheErrorOnlyWhenThereIsOne) {
  // 120000000 nanoseconds print as ".12", with the trailing zeros dropped.
  const timefmt::Time at = timefmt::Date(2026, 1, 2, 3, 4, 5, 120000000, timefmt::UTCZone());
  // 317 characters, well over the preview limit: the list cuts the prompt and the response but
  // gives the error whole.
  const std::string long_error = "upstream failed: " + Repeat("x", 300);
  // The duration of 5000000000 does not fit in 32 bits, so a narrower type on the way would show.
  Insert({.caller = "core:translate",
          .provider = "openai",
          .model = "gpt-4o-mini",
          .mode = "multimodal_json",
          .image_count = 2,
          .prompt_tokens = 11,
          .completion_tokens = 22,
          .duration_ms = 5000000000,
          .success = false,
          .error_msg = long_error,
          .system_prompt = "never listed",
          .user_prompt = "  hi  ",
          .response_text = "",
          .created_at = at});
  // Everything left unset here comes back as "" or 0, except the error, whose key is missing
  // altogether.
  Insert({.caller = "c", .model = "m", .success = true, .created_at = at});

  Reply r = Admin("GET", "/api/admin/settings/ai/logs");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Parsed again from the raw text as ordered JSON, because r.body has lost the order of the keys.
  const OrderedJSON items = OrderedJSON::parse(r.raw)["data"]["items"];
  ASSERT_EQ(items.size(), 2u);
  // The newest row comes first, so row 1 is at index 1. Equality covers the whole object, so a
  // system_prompt key in the list would fail here.
  EXPECT_EQ(items[1], OrderedJSON({{"id", 1},
                                   {"caller", "core:translate"},
                                   {"provider", "openai"},
                                   {"model", "gpt-4o-mini"},
                                   {"mode", "multimodal_json"},
                                   {"image_count", 2},
                                   {"prompt_tokens", 11},
                                   {"completion_tokens", 22},
                                   {"duration_ms", 5000000000},
                                   {"success", false},
                                   {"error_msg", long_error},
                                   {"user_prompt_preview", "hi"},
                                   {"response_preview", ""},
                                   {"created_at", "2026-01-02T03:04:05.12Z"}}));
  EXPECT_EQ(items[0], OrderedJSON({{"id", 2},
                                   {"caller", "c"},
                                   {"provider", ""},
                                   {"model", "m"},
                                   {"mode", ""},
                                   {"image_count", 0},
                                   {"prompt_tokens", 0},
                                   {"completion_tokens", 0},
                                   {"duration_ms", 0},
                                   {"success", true},
                                   {"user_prompt_preview", ""},
                                   {"response_preview", ""},
                                   {"created_at", "2026-01-02T03:04:05.12Z"}}));
  // ordered_json compares members in order: the key order is part of it.
  std::vector<std::string> keys;
  for (const auto& [key, value] : items[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "caller", "provider", "model", "mode", "image_count", "prompt_tokens",
                      "completion_tokens", "duration_ms", "success", "error_msg",
                      "user_prompt_preview", "response_preview", "created_at"}));
}

// Two cuts follow each other: the database hands over the first 160 characters, then the text is
// trimmed and cut to 100. The first spares loading a long text; its price is that anything after
// 160 leading characters is lost, even when those are blanks.
TEST_F(AILogsControllerTest, PreviewsAreCutByTheDatabaseThenTrimmedAndCutToAHundred) {
  struct Case {
    std::string prompt;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Repeat("a", 100), Repeat("a", 100)},
      {Repeat("a", 101), Repeat("a", 100) + "..."},
      {Repeat("文", 101), Repeat("文", 100) + "..."},
      {Repeat("文", 5000), Repeat("文", 100) + "..."},
      {"\n  " + Repeat("b", 100) + "  \n", Repeat("b", 100)},
      // The first 160 characters are 150 blanks and ten letters: trimmed,
      // they fit.
      {Repeat(" ", 150) + "abcdefghijklmnopqrstuvwxyz", "abcdefghij"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The same text goes into both columns, so one row checks both previews.
    Insert({.caller = "c", .model = "m", .user_prompt = c.prompt, .response_text = c.prompt});
  }
  json items = List("?page_size=100")["items"];
  // Stops before the loop, which indexes `items` by the number of cases.
  ASSERT_EQ(items.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The list is newest first and the rows went in in case order, so case 0 of 7 is item 6.
    const json& item = items[cases.size() - 1 - i];
    EXPECT_EQ(item["user_prompt_preview"], cases[i].want) << i;
    EXPECT_EQ(item["response_preview"], cases[i].want) << i;
  }
}

TEST_F(AILogsControllerTest, TheDetailIsTheWholeRecord) {
  const timefmt::Time at = timefmt::Date(2026, 1, 2, 3, 4, 5, 0, timefmt::UTCZone());
  // 500 code points in 1500 bytes, far past the preview limit, and expected back uncut.
  const std::string prompt = Repeat("长", 500);
  const int64_t full = Insert({.caller = "core:translate",
                               .provider = "openai",
                               .model = "gpt-4o-mini",
                               .mode = "json",
                               .image_count = 1,
                               .prompt_tokens = 3,
                               .completion_tokens = 4,
                               .duration_ms = 99,
                               .success = false,
                               .error_msg = "boom",
                               .system_prompt = "sys",
                               .user_prompt = prompt,
                               .response_text = "resp",
                               .created_at = at});
  // A row with none of the optional texts, for the missing keys checked below.
  const int64_t bare = Insert({.caller = "c", .model = "m", .success = true, .created_at = at});

  Reply r = Admin("GET", "/api/admin/settings/ai/logs/" + std::to_string(full));
  ASSERT_EQ(r.status, 200) << r.raw;
  // Comparing with a dump of ordered JSON fixes the order of the keys and the exact bytes. A time
  // on a whole second has no fraction, and dump() leaves the Chinese text as UTF-8, so the reply
  // must not escape it.
  EXPECT_EQ(r.raw, OrderedJSON({{"code", 0},
                                {"data",
                                 {{"id", full},
                                  {"caller", "core:translate"},
                                  {"provider", "openai"},
                                  {"model", "gpt-4o-mini"},
                                  {"mode", "json"},
                                  {"image_count", 1},
                                  {"prompt_tokens", 3},
                                  {"completion_tokens", 4},
                                  {"duration_ms", 99},
                                  {"success", false},
                                  {"error_msg", "boom"},
                                  {"system_prompt", "sys"},
                                  {"user_prompt", prompt},
                                  {"response_text", "resp"},
                                  {"created_at", "2026-01-02T03:04:05Z"}}}})
                       .dump());

  r = Admin("GET", "/api/admin/settings/ai/logs/" + std::to_string(bare));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["success"], true);
  // The detail leaves out empty texts, unlike the list, where an empty preview is still sent as
  // "".
  for (const char* key : {"error_msg", "system_prompt", "user_prompt", "response_text"}) {
    EXPECT_FALSE(r.body["data"].contains(key)) << key;
  }

  // 999 and 0 are valid numbers without a row. The last is 2^64 - 1, too large for a signed 64-bit
  // id, so it is refused before any lookup.
  for (const char* id : {"999", "0", "18446744073709551615"}) {
    r = Admin("GET", std::string("/api/admin/settings/ai/logs/") + id);
    // Only the oversized id begins with 1, so the first character picks the expected status and
    // message.
    EXPECT_EQ(r.status, id[0] == '1' ? 400 : 404) << id;
    EXPECT_EQ(r.raw, json({{"code", r.status},
                           {"message", id[0] == '1' ? "Invalid log ID" : "Log not found"}})
                         .dump())
        << id;
  }
}

// A positive number of days deletes the rows older than now minus that many days, and a row
// exactly at the limit stays. Without such a number, be it missing, zero, negative or not a whole
// number, the whole log goes. A huge count keeps everything: 99999999999 days are far more than a
// 64-bit count of nanoseconds can hold (about 106751), so the limit must not wrap around into the
// future.
TEST_F(AILogsControllerTest, ClearKeepsTheLastDaysOrDeletesEverything) {
  struct Case {
    std::string query;
    std::vector<size_t> kept;  // which of the six rows stay
  };
  // The third row is exactly seven days old, the second a quarter second
  // older.
  const std::vector<Case> cases = {
      {"?days=7", {2, 3, 4, 5}},
      {"?days=%207%20", {2, 3, 4, 5}},
      {"?days=1", {4, 5}},
      {"?days=9", {0, 1, 2, 3, 4, 5}},
      {"?days=99999999999", {0, 1, 2, 3, 4, 5}},
      {"?days=9223372036854775807", {0, 1, 2, 3, 4, 5}},
      {"", {}},
      {"?days=", {}},
      {"?days=abc", {}},
      {"?days=7days", {}},
      {"?days=0", {}},
      {"?days=-7", {}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table, so the rows a former case kept are not counted again.
    ASSERT_OK(site_.db().WriteDB().Exec("DELETE FROM ai_usage_logs"));
    std::vector<int64_t> ids;
    const timefmt::Duration day = std::chrono::hours(24);
    const timefmt::Duration quarter = std::chrono::milliseconds(250);
    // Oldest first, at the indices used by `kept`. As kNow ends in .5 seconds, the limit for seven
    // days does too, and the rows beside it end in .25 and .75; days=1 keeps only the last two.
    for (const timefmt::Time at : {kNow - 8 * day, kNow - 7 * day - quarter, kNow - 7 * day,
                                   kNow - 7 * day + quarter, kNow - day + quarter, kNow}) {
      ids.push_back(Insert({.caller = "c", .model = "m", .created_at = at}));
    }
    std::vector<int64_t> kept;
    // Turns the positions of the case into the ids this round's rows received, so the test does
    // not depend on where numbering resumes after a delete.
    for (size_t i : c.kept) kept.push_back(ids[i]);

    Reply r = Admin("DELETE", "/api/admin/settings/ai/logs" + c.query);
    EXPECT_EQ(r.status, 200) << c.query << " " << r.raw;
    // For days=7, four of the six rows stay and deleted_count is 2.
    EXPECT_EQ(r.raw, json({{"code", 0}, {"data", {{"deleted_count", 6 - c.kept.size()}}}}).dump())
        << c.query;
    // Looks at the table itself, since a correct count could still come from deleting the wrong
    // rows.
    EXPECT_EQ(StoredIDs(), kept) << c.query;
  }
}

TEST_F(AILogsControllerTest, OnlyAdministratorsReachTheLog) {
  // This row has to outlive the refused DELETE requests below.
  const int64_t id = Insert({.caller = "c", .model = "m"});
  const std::string detail = "/api/admin/settings/ai/logs/" + std::to_string(id);
  struct Case {
    std::string token_of;
    std::string method;
    std::string target;
    int status;
    std::string message;
  };
  // Both roles get 403 from every route, but a viewer's DELETE carries another message, which
  // shows which guard answered. A request without a token stops at 401, before any role is looked
  // at.
  const std::vector<Case> cases = {
      {"editor", "GET", "/api/admin/settings/ai/logs", 403, "Permission denied"},
      {"editor", "GET", detail, 403, "Permission denied"},
      {"editor", "DELETE", "/api/admin/settings/ai/logs", 403, "Permission denied"},
      {"viewer", "GET", "/api/admin/settings/ai/logs", 403, "Permission denied"},
      {"viewer", "GET", detail, 403, "Permission denied"},
      // The read-only guard answers first.
      {"viewer", "DELETE", "/api/admin/settings/ai/logs", 403, kReadOnlyMessage},
      {"", "GET", "/api/admin/settings/ai/logs", 401, "Missing authorization header"},
      {"", "DELETE", "/api/admin/settings/ai/logs", 401, "Missing authorization header"},
  };
  for (const Case& c : cases) {
    // The last branch is a temporary, so the whole expression yields a new string, and binding it
    // to a const reference keeps it alive to the end of the loop body.
    const std::string& token = c.token_of == "editor"   ? editor_
                               : c.token_of == "viewer" ? viewer_
                                                        : std::string();
    Reply r = Call(c.method, c.target, token);
    EXPECT_EQ(r.status, c.status) << c.token_of << " " << c.method << " " << c.target;
    // A refusal repeats the HTTP status as its code, where a success has 0.
    EXPECT_EQ(r.body["code"], c.status) << r.raw;
    EXPECT_EQ(r.Message(), c.message) << c.token_of << " " << c.method << " " << c.target;
  }
  // The editor, the viewer and the caller without a token each tried to clear the log, and the row
  // is still there.
  EXPECT_EQ(StoredIDs(), std::vector<int64_t>{id});
  // The same address works for an administrator, so the refusals above were about the role and not
  // about a missing row.
  EXPECT_EQ(Admin("GET", detail).status, 200);
}

}  // namespace
}  // namespace nabix::admin
