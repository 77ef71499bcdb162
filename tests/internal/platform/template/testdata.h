// Shared fixtures for the template engine tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/template/template.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::tmpl::testing {

struct Post {
  int64_t id;
  std::string title;
};

inline const RecordType<Post>& PostType() {
  static const auto* type =
      &(*new RecordType<Post>("Post"))
           .Field("ID", [](const Post& p) { return Value(p.id); })
           .Field("Title", [](const Post& p) { return Value(p.title); })
           .Method("URL", [](const Post& p) { return Value("/p/" + std::to_string(p.id)); })
           .Method("Excerpt", 1, 1,
                   [](const Post& p, std::span<const Value> args) -> Result<Value> {
                     return Value(p.title.substr(0, static_cast<size_t>(args[0].ToInteger())));
                   })
           .JSON([](const Post& p) -> Result<nlohmann::ordered_json> {
             return nlohmann::ordered_json{{"id", p.id}, {"title", p.title}};
           });
  return *type;
}

// A data map with one value of every kind.
inline Map TestData() {
  Map m;
  m["name"] = "World";
  m["html"] = "<b>bold</b>";
  m["safe_html"] = Value::Safe("<i>ok</i>");
  m["n"] = 5;
  m["f"] = 2.5;
  m["zero"] = 0;
  m["empty"] = "";
  m["flag"] = true;
  m["list"] = List{1, 2, 3};
  m["words"] = List{"a", "b", "c"};
  m["pairs"] = List{List{1, "one"}, List{2, "two"}};
  m["map"] = Map{{"b", 2}, {"a", 1}};
  m["nested"] = Map{{"inner", Map{{"x", "deep"}}}};
  m["post"] = PostType().Wrap(Post{1, "Hello & Bye"});
  m["t"] = timefmt::Date(2024, 3, 5, 8, 9, 10, 0, timefmt::FixedZone("", 2 * 3600));
  m["fn"] = Function(
      "fn",
      [](std::span<const Value> a) -> Result<Value> {
        return Value(a[0].ToInteger() + a[1].ToInteger());
      },
      2, 2);
  m["fails"] = Function(
      "fails", [](std::span<const Value>) -> Result<Value> { return errors::New("it failed"); });
  return m;
}

// One library of the built-in filters for every test of a binary.
inline std::shared_ptr<const FilterLibrary> Builtins() {
  static const std::shared_ptr<const FilterLibrary> library =
      std::make_shared<const FilterLibrary>(FilterLibrary::Builtins());
  return library;
}

// Compiles and renders a standalone template with `filters` (the built-ins
// when null); "ERR: <message>" on failure.
inline std::string Run(std::string_view src, const Map& data,
                       std::shared_ptr<const FilterLibrary> filters = nullptr) {
  auto tpl = Compile(src, filters ? std::move(filters) : Builtins());
  if (!tpl.ok()) return "ERR: " + tpl.error().message();
  auto out = tpl->Render(data);
  if (!out.ok()) return "ERR: " + out.error().message();
  return *out;
}

struct Case {
  std::string src;
  std::string want;
};

// Runs a table; an expected text that begins with "ERR: " must be contained
// in the error text.
inline void RunTable(const std::vector<Case>& cases, const Map& data,
                     std::shared_ptr<const FilterLibrary> filters = nullptr) {
  for (const Case& c : cases) {
    std::string got = Run(c.src, data, filters);
    if (c.want.starts_with("ERR: ")) {
      EXPECT_TRUE(got.starts_with("ERR: ") && got.find(c.want.substr(5)) != std::string::npos)
          << "template: " << c.src << "\n got: " << got
          << "\nwant error containing: " << c.want.substr(5);
    } else {
      EXPECT_EQ(got, c.want) << "template: " << c.src;
    }
  }
}

}  // namespace nabix::tmpl::testing
