// Custom static endpoints through the whole pipeline (serve_local): the four
// administration routes behind the bearer and read-only guards, and the
// filter before routing in front of a catch-all route that marks what it
// let through.
#include "internal/web/controllers/admin/custom_api_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using testsupport::Reply;

// ExpectFailure compares these messages as part of the exact reply, so a change of wording in the
// controller must be made here too.
constexpr const char* kReadOnlyMessage = "当前账号为只读角色，无权执行此修改或写入操作";
constexpr const char* kBadJSONBody = "输出内容不是合法的 JSON 格式";
constexpr const char* kBadContentType = "内容类型不能包含换行或空字符";
constexpr const char* kPathTaken = "该 API 路径已存在";
constexpr const char* kPrefixRule =
    "API 路径必须以 /api/ 开头且包含子路径，例如 /api/releases/latest";

// SetUp puts the filter in front of the routes. A request ends in one of three places: the filter
// answers it from a stored row, an administration route takes it, or the catch-all marks it with
// X-Routed. The tests tell these apart by that header.
class CustomAPIControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testsupport::AddAccount(site_, "admin", "admin");
    editor_ = testsupport::AddAccount(site_, "editor", "editor");
    viewer_ = testsupport::AddAccount(site_, "viewer", "viewer");
    // The filter and the administration routes get the same services, so a row written through the
    // routes is what the filter looks up.
    const CustomAPIServices endpoints{
        .db = site_.db(), .decorate = [this](http::Context& ctx, std::string_view type) {
          // The type arrives as a view, so a string of its own is built for keeping after the
          // request.
          decorated_.emplace_back(type);
          ctx.set_header("X-Decorated", type);
        }};
    app_.use_filter(CustomAPIFilter(endpoints), http::Blocking::kNever);
    http::Group admin = testsupport::GuardedAdminGroup(app_, site_);
    RegisterCustomAPIRoutes(admin, endpoints);
    // Takes any method and path that nothing more specific matches, so a request the filter lets
    // through still gets a 200.
    app_.any("/{rest:path}", [](http::Context& ctx) {
      ctx.set_header("X-Routed", "1");
      ctx.text(200, "routed");
    });
  }

  // The token is sent as given; left empty, the request is anonymous, as visitors of an endpoint
  // are.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    http::LocalResponse res =
        app_.serve_local(testsupport::AdminRequest(method, target, body, token));
    return testsupport::ReplyOf(res);
  }
  // A null body becomes an empty request body, not the text "null".
  Reply Admin(const std::string& method, const std::string& target, const json& body = nullptr) {
    return Call(method, target, body.is_null() ? "" : body.dump(), admin_);
  }
  // A failed creation is reported here but does not stop the calling test.
  json Create(const json& body) {
    Reply r = Admin("POST", "/api/admin/custom-apis", body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["data"];
  }
  // Writes to the database past the controller's checks, so tests can hold rows the routes would
  // refuse, such as a reserved path or a broken JSON body. The returned row carries its new id.
  models::CustomAPI Insert(models::CustomAPI row) {
    EXPECT_OK(db::Create(site_.db().WriteDB(), row));
    return row;
  }
  // Ordered by id, so index 0 is the row created first.
  std::vector<models::CustomAPI> Rows() {
    auto rows = db::From<models::CustomAPI>(site_.db().ReadDB()).Order("id ASC").Find();
    EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<models::CustomAPI>{};
  }
  // True when the request reached the catch-all route.
  bool Routed(const std::string& method, const std::string& target) {
    return Call(method, target).Header("X-Routed") == "1";
  }
  // Compares the raw reply, so an additional key fails the test. The json type sorts its keys,
  // which puts code before message.
  static void ExpectFailure(const Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.raw;
    EXPECT_EQ(r.raw, json({{"code", status}, {"message", message}}).dump()) << r.raw;
  }

  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  http::App app_;
  std::string admin_, editor_, viewer_;
  // One entry for each endpoint the filter served, in order, holding the content type it was
  // served with.
  std::vector<std::string> decorated_;
};

// Cleaning comes first, then the prefix rule, then the reserved names. "/api/pay/../AUTH/" becomes
// "/api/AUTH" and is refused, as reserved names match in any case. They match whole segments, so
// "/api/adminx" and "/api/v10/x" pass. The leading /api/ itself is case-sensitive, and accepted
// paths keep their case, as "/api/Latest" does.
TEST(ValidateCustomAPIPath, CleansAndRefusesAsTheRulesSay) {
  struct Case {
    const char* in;
    const char* want;  // the stored form, or the message
    bool ok;
  };
  const Case cases[] = {
      {"api//releases/./latest/", "/api/releases/latest", true},
      {"  /api/releases/latest\t", "/api/releases/latest", true},
      {"/api/a/../Latest", "/api/Latest", true},
      {"/api/adminx", "/api/adminx", true},
      {"/api/v10/x", "/api/v10/x", true},
      {"", "API 路径不能为空", false},
      {"   ", "API 路径不能为空", false},
      {"/api/", kPrefixRule, false},
      {"/api", kPrefixRule, false},
      {"/apix/y", kPrefixRule, false},
      {"/API/releases", kPrefixRule, false},
      {"/api/x/../..", kPrefixRule, false},
      {"/api/Admin/x", "路径 /api/Admin/x 与系统保留路由前缀 /api/admin 冲突", false},
      {"/api/v1", "路径 /api/v1 与系统保留路由前缀 /api/v1 冲突", false},
      {"/api/pay/../AUTH/", "路径 /api/AUTH 与系统保留路由前缀 /api/auth 冲突", false},
      {"api/gateway//x", "路径 /api/gateway/x 与系统保留路由前缀 /api/gateway 冲突", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ValidateCustomAPIPath(c.in);
    // Fatal, because the next line reads the value or the error according to c.ok, and only the
    // matching one exists.
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST_F(CustomAPIControllerTest, AnEndpointAnswersGetOfItsCleanedPathOnly) {
  // Path, type and description are tidied, while the body is kept byte for byte with its leading
  // space and final newline.
  json row = Create({{"path", "api//releases/./latest/"},
                     {"content_type", " text/plain; charset=utf-8 "},
                     {"body", " v1.2.3\n"},
                     {"description", "  latest  "}});
  EXPECT_EQ(row["path"], "/api/releases/latest");
  EXPECT_EQ(row["content_type"], "text/plain; charset=utf-8");
  EXPECT_EQ(row["body"], " v1.2.3\n");
  EXPECT_EQ(row["description"], "latest");
  EXPECT_EQ(row["enabled"], true);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].path, "/api/releases/latest");

  // The requested path is cleaned like the stored one and the query is ignored, so all three find
  // the same row.
  for (const char* target :
       {"/api/releases/latest", "/api/releases/latest/", "/api/releases//latest?x=1"}) {
    Reply r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.raw, " v1.2.3\n") << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(r.Header("X-Decorated"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.Header("X-Routed"), "") << target;
  }
  struct Pass {
    const char* method;
    const char* target;
  };
  // Only GET is answered, HEAD included among the refusals, and the path must match as a whole and
  // in case: neither a parent nor a child of the stored path counts.
  for (const Pass& p : {Pass{"HEAD", "/api/releases/latest"}, Pass{"POST", "/api/releases/latest"},
                        Pass{"PUT", "/api/releases/latest"}, Pass{"GET", "/API/releases/latest"},
                        Pass{"GET", "/api/Releases/latest"}, Pass{"GET", "/api/releases"},
                        Pass{"GET", "/api/releases/latest/x"}}) {
    EXPECT_TRUE(Routed(p.method, p.target)) << p.method << " " << p.target;
  }
}

TEST_F(CustomAPIControllerTest, ABlankTypeAndAnEmptyBodyServeTheDefaultTypeAndNothing) {
  // A blank type is replaced by the default before it is stored, and an absent body is accepted
  // even though that default is JSON.
  Create({{"path", "/api/empty"}, {"content_type", "  "}});
  EXPECT_EQ(Rows()[0].content_type, "application/json; charset=utf-8");
  // This row keeps its blank type in the database, so the default must also be applied when
  // serving.
  Insert({.path = "/api/raw", .content_type = " ", .body = "{}"});
  for (const char* target : {"/api/empty", "/api/raw"}) {
    Reply r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << target;
    // An empty body is still an answer; the request must not fall through to the routes.
    EXPECT_EQ(r.Header("X-Routed"), "") << target;
  }
  EXPECT_EQ(Call("GET", "/api/empty").raw, "");
  // The last request served was the one for /api/empty, and the decorator got the default type,
  // not the spaces sent at creation.
  EXPECT_EQ(decorated_.back(), "application/json; charset=utf-8");
}

TEST_F(CustomAPIControllerTest, AReservedRowIsNeverServed) {
  for (const char* path : {"/api/admin/x", "/api/health", "/api/search/q", "/api/Cloud/x"}) {
    // The routes would refuse these paths, so the rows go in directly. The filter has to check the
    // reserved names again when serving, or such a row could shadow a system route; /api/Cloud/x
    // shows that it ignores case there too.
    Insert({.path = path, .body = "{}"});
    EXPECT_TRUE(Routed("GET", path)) << path;
  }
}

TEST_F(CustomAPIControllerTest, AnEndpointShadowsARouteUnlessThatRouteRunsOnTheIOThread) {
  // The two routes differ only in non_blocking(), and both paths get a row, so the different
  // answers come from that setting alone.
  app_.get("/api/slow", [](http::Context& ctx) { ctx.text(200, "route"); });
  app_.get("/api/fast", [](http::Context& ctx) { ctx.text(200, "route"); }).non_blocking();
  Insert({.path = "/api/slow", .content_type = "text/plain", .body = "row"});
  Insert({.path = "/api/fast", .content_type = "text/plain", .body = "row"});
  EXPECT_EQ(Call("GET", "/api/slow").raw, "row");
  // The filter never waits for the database there.
  EXPECT_EQ(Call("GET", "/api/fast").raw, "route");
}

TEST_F(CustomAPIControllerTest, EnabledIsTrueWhenAbsentAndFalseWhenSentFalse) {
  Create({{"path", "/api/on"}, {"body", "1"}});
  // An explicit false must reach the database and not be taken for an absent key, which means
  // true.
  Create({{"path", "/api/off"}, {"body", "2"}, {"enabled", false}});
  std::vector<models::CustomAPI> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_EQ(Call("GET", "/api/on").raw, "1");
  // A disabled row behaves as if it were not there: the request goes on to the routes.
  EXPECT_TRUE(Routed("GET", "/api/off"));

  Reply on =
      Admin("PUT", "/api/admin/custom-apis/" + std::to_string(rows[1].id), {{"enabled", true}});
  EXPECT_EQ(on.status, 200) << on.raw;
  // The change shows on the very next request, with the stored body untouched.
  EXPECT_EQ(Call("GET", "/api/off").raw, "2");
}

TEST_F(CustomAPIControllerTest, AJSONTypeNeedsAWellFormedBody) {
  // An empty type counts as JSON because the default is. A +json suffix and upper case count too.
  // A body of white space only is accepted as empty, while "{} {}" fails because one value must
  // fill the whole body. Other types are not checked.
  struct Case {
    const char* type;
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {"application/json", "{\"a\":1}", true}, {"application/json", "{bad", false},
      {"application/ld+json", "{", false},     {"", "{", false},
      {"APPLICATION/JSON", "[1, 2]", true},    {"application/json", "  \n ", true},
      {"application/json", "{} {}", false},    {"text/plain", "{", true},
      {"text/html", "<p>{</p>", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own path, so none can fail because the path is taken.
    const std::string path = "/api/j" + std::to_string(n++);
    Reply r = Admin("POST", "/api/admin/custom-apis",
                    {{"path", path}, {"content_type", c.type}, {"body", c.body}});
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.type << " " << c.body << " " << r.raw;
    } else {
      ExpectFailure(r, 400, kBadJSONBody);
    }
  }
  // Five of the nine cases are accepted; the refused ones left no row.
  EXPECT_EQ(Rows().size(), 5u);
}

TEST_F(CustomAPIControllerTest, ATypeWithALineBreakOrNULIsRefusedAndNothingStored) {
  // The type is sent as a response header, where a line break would begin a new header. The last
  // entry gives its length, 12, since a plain literal would end at the NUL: 10 for text/plain, the
  // NUL and the x.
  const std::string types[] = {"text/html\r\nSet-Cookie: a=b", "text/plain\nX: y",
                               "text/plain\rX: y", std::string("text/plain\0x", 12)};
  for (const std::string& type : types) {
    ExpectFailure(Admin("POST", "/api/admin/custom-apis",
                        {{"path", "/api/t"}, {"content_type", type}, {"body", "x"}}),
                  400, kBadContentType);
  }
  EXPECT_TRUE(Rows().empty());

  json row = Create({{"path", "/api/t"}, {"content_type", "text/plain"}, {"body", "x"}});
  for (const std::string& type : types) {
    // The good body is sent along with the bad type to show that a refused update stores neither.
    ExpectFailure(Admin("PUT", "/api/admin/custom-apis/" + row["id"].dump(),
                        {{"content_type", type}, {"body", "changed"}}),
                  400, kBadContentType);
  }
  EXPECT_EQ(Rows()[0].content_type, "text/plain");
  EXPECT_EQ(Rows()[0].body, "x");
}

TEST_F(CustomAPIControllerTest, CreateRefusals) {
  // The last case collides with this row: "api/releases//latest/" is cleaned to the same path
  // before the comparison.
  Create({{"path", "/api/releases/latest"}});
  // The body is raw text, not a json value, so that malformed input can be sent. One field of the
  // wrong type refuses the whole payload.
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "Invalid JSON payload"},
      {"[1]", "Invalid JSON payload"},
      {R"({"path":5})", "Invalid JSON payload"},
      {R"({"path":"/api/x","enabled":"yes"})", "Invalid JSON payload"},
      {R"({"content_type":"text/plain"})", "API 路径不能为空"},
      {R"({"path":"/api/Admin/x"})", "路径 /api/Admin/x 与系统保留路由前缀 /api/admin 冲突"},
      {R"({"path":"/pages/x"})", kPrefixRule},
      {R"({"path":"api/releases//latest/"})", kPathTaken},
  };
  for (const Case& c : cases) {
    ExpectFailure(Call("POST", "/api/admin/custom-apis", c.body, admin_), 400, c.message);
  }
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(CustomAPIControllerTest, AnEditorMayWriteAViewerOnlyRead) {
  Reply by_editor = Call("POST", "/api/admin/custom-apis", R"({"path":"/api/by-editor"})", editor_);
  EXPECT_EQ(by_editor.status, 200) << by_editor.raw;
  ExpectFailure(Call("POST", "/api/admin/custom-apis", R"({"path":"/api/by-viewer"})", viewer_),
                403, kReadOnlyMessage);
  // The row made by the editor is still counted at the end, so the guard stopped the deletion
  // before it ran.
  ExpectFailure(Call("DELETE", "/api/admin/custom-apis/1", "", viewer_), 403, kReadOnlyMessage);
  EXPECT_EQ(Call("GET", "/api/admin/custom-apis", "", viewer_).status, 200);
  // Without a token even reading the list is refused, with 401 and not 403.
  EXPECT_EQ(Call("GET", "/api/admin/custom-apis").status, 401);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(CustomAPIControllerTest, TheListIsNewestFirstWithThePublisherOff) {
  Create({{"path", "/api/a"}, {"body", "[]"}, {"description", "first"}});
  Create({{"path", "/api/b"}, {"content_type", "text/plain"}, {"body", "b"}});
  Reply r = Admin("GET", "/api/admin/custom-apis");
  ASSERT_EQ(r.status, 200);
  // Checked on the raw text because parsing into json would lose the order of the keys.
  EXPECT_TRUE(r.raw.starts_with(R"({"code":0,"publisher_enabled":false,"data":[)")) << r.raw;
  json data = r.body["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["path"], "/api/b");
  EXPECT_EQ(data[1]["path"], "/api/a");
  // ordered_json keeps the keys as they were sent, whereas json would sort them.
  const auto ordered = nlohmann::ordered_json::parse(r.raw);
  std::vector<std::string> keys;
  for (const auto& item : ordered["data"][1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "content_type", "body", "enabled",
                                            "description", "created_at", "updated_at"}));
}

TEST_F(CustomAPIControllerTest, UpdateChangesOnlyTheKeysSent) {
  json row = Create({{"path", "/api/u"},
                     {"content_type", "text/plain"},
                     {"body", "one"},
                     {"description", "note"}});
  const std::string target = "/api/admin/custom-apis/" + row["id"].dump();

  // A blank type on update keeps the stored one, unlike on creation, where it selects the default.
  Reply kept = Admin("PUT", target, {{"content_type", "  "}, {"body", "two"}});
  ASSERT_EQ(kept.status, 200) << kept.raw;
  json data = kept.body["data"];
  EXPECT_EQ(data["path"], "/api/u");
  EXPECT_EQ(data["content_type"], "text/plain");
  EXPECT_EQ(data["body"], "two");
  EXPECT_EQ(data["description"], "note");
  EXPECT_EQ(data["created_at"], row["created_at"]);

  // An empty description that is sent does clear the stored one; only an absent key leaves it
  // alone.
  Reply moved = Admin("PUT", target, {{"path", "api/moved/"}, {"description", ""}});
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(moved.body["data"]["path"], "/api/moved");
  EXPECT_EQ(moved.body["data"]["description"], "");
  EXPECT_EQ(Call("GET", "/api/moved").raw, "two");
  EXPECT_TRUE(Routed("GET", "/api/u"));
  // A row may be sent its own path again: the check for a taken path must leave out the row being
  // updated.
  EXPECT_EQ(Admin("PUT", target, {{"path", "/api/moved"}}).status, 200);

  Create({{"path", "/api/other"}});
  ExpectFailure(Admin("PUT", target, {{"path", "/api/other/"}}), 400, kPathTaken);
  ExpectFailure(Admin("PUT", target, {{"path", "/api/auth/x"}}), 400,
                "路径 /api/auth/x 与系统保留路由前缀 /api/auth 冲突");
  // Only the type is sent, yet the update fails, because the stored body "two" is not JSON. The
  // check looks at the row as it would be after the update.
  ExpectFailure(Admin("PUT", target, {{"content_type", "application/json"}}), 400, kBadJSONBody);
  ExpectFailure(Call("PUT", target, "[]", admin_), 400, "Invalid JSON payload");
  ExpectFailure(Admin("PUT", "/api/admin/custom-apis/999", {{"body", "x"}}), 404,
                "Custom API not found");
  // None of the refused updates left a trace in the row.
  EXPECT_EQ(Rows()[0].path, "/api/moved");
  EXPECT_EQ(Rows()[0].content_type, "text/plain");
}

TEST_F(CustomAPIControllerTest, UpdatingOnlyEnabledRechecksTheStoredBody) {
  // Inserted directly, since the routes would not store this body; with no type named it is
  // checked as JSON.
  models::CustomAPI row = Insert({.path = "/api/broken", .body = "{bad"});
  ExpectFailure(
      Admin("PUT", "/api/admin/custom-apis/" + std::to_string(row.id), {{"enabled", false}}), 400,
      kBadJSONBody);
  // The refusal covers the whole update, so the row stays enabled.
  EXPECT_TRUE(Rows()[0].enabled);
}

TEST_F(CustomAPIControllerTest, DeleteSucceedsWhetherTheRowExistedOrNot) {
  json row = Create({{"path", "/api/gone"}, {"body", "{}"}});
  // First the id of the real row, then one that was not created; both get the same reply, so
  // repeating a deletion does no harm.
  for (const std::string& id : {row["id"].dump(), std::string("999")}) {
    Reply r = Admin("DELETE", "/api/admin/custom-apis/" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.raw, R"({"code":0,"message":"deleted"})");
  }
  EXPECT_TRUE(Rows().empty());
  // The endpoint stops answering at once and its path goes back to the routes.
  EXPECT_TRUE(Routed("GET", "/api/gone"));
}

}  // namespace
}  // namespace nabix::admin
