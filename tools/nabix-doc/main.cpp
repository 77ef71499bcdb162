// nabix-doc: the post content helpers from the command line.
//
//   nabix-doc compile [FILE]    {"html":…,"text":…,"toc":…} of a document
//   nabix-doc from-raw [FILE]   the document of a raw text
//   nabix-doc to-raw [FILE]     the raw text of a document
//   nabix-doc from-html [FILE]  the wrapper document of an HTML text
//   nabix-doc slug TITLE        the slug of a title
//   nabix-doc url DB (post ID | category SLUG | tag SLUG) [LANG]
//
// FILE defaults to standard input. `url` opens (and migrates) the database
// DB and builds the permalink from its options: a post as replies carry it
// (its own language unless LANG is given; a page by its parent chain).
// Errors go to standard error with exit status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/content/forms.h"
#include "internal/content/service.h"
#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace {

using nabix::Error;
using nabix::Result;
namespace content = nabix::content;

constexpr const char* kUsage =
    "usage: nabix-doc compile|from-raw|to-raw|from-html [FILE]\n"
    "       nabix-doc slug TITLE\n"
    "       nabix-doc url DB (post ID | category SLUG | tag SLUG) [LANG]\n";

int Fail(std::string_view message) {
  std::cerr << message << "\n";
  return 1;
}

Result<std::string> ReadInput(const std::vector<std::string>& args) {
  if (args.empty()) {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) return nabix::errors::Errorf("cannot read {}", args[0]);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int Compile(const std::string& doc) {
  Result<nabix::compiler::Compiled> compiled = content::CompilePostContent(doc);
  if (!compiled.ok()) return Fail(compiled.error().message());
  nlohmann::ordered_json out = {{"html", compiled->html},
                                {"text", compiled->text},
                                {"toc", nabix::compiler::TOCToJSON(compiled->toc)}};
  std::cout << nabix::json::MarshalOrdered(out) << "\n";
  return 0;
}

int URL(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 4) return Fail(kUsage);
  const std::string& kind = args[1];
  const std::string& what = args[2];
  const bool has_lang = args.size() == 4;
  const std::string lang = has_lang ? args[3] : "";
  if (kind != "post" && kind != "category" && kind != "tag") return Fail(kUsage);

  auto opened = nabix::db::InitDB(args[0], {.report = [](std::string_view) {}});
  if (!opened.ok()) return Fail(opened.error().message());
  nabix::db::DB& db = **opened;
  auto store = nabix::options::NewStore(db.WriteDB(), db.ReadDB());
  if (!store.ok()) return Fail(store.error().message());
  const nabix::permalink::Engine engine{.opt_store = store->get(), .db = &db.ReadDB()};

  std::string url;
  if (kind == "category") {
    url = engine.BuildCategoryURL(what, lang);
  } else if (kind == "tag") {
    url = engine.BuildTagURL(what, lang);
  } else {
    const std::optional<int64_t> id = nabix::text::Atoi(what);
    if (!id) return Fail("invalid post id: " + what);
    auto post = nabix::db::FindByID<nabix::models::Post>(db.ReadDB(), *id);
    if (!post.ok()) return Fail("post " + what + ": " + post.error().message());
    if (has_lang) {
      url = post->type == "page" ? engine.BuildPageURL(&*post, lang)
                                 : engine.BuildPostURL(&*post, lang);
    } else {
      const content::Service posts({.db = db, .permalink = &engine});
      posts.PopulatePermalink(&*post);
      url = post->permalink;
    }
  }
  std::cout << url << "\n";
  store->reset();
  db.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail(kUsage);
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);

  if (command == "slug") {
    if (args.size() != 1) return Fail(kUsage);
    std::cout << content::GenerateSlug(args[0]) << "\n";
    return 0;
  }
  if (command == "url") return URL(args);
  if (command != "compile" && command != "from-raw" && command != "to-raw" &&
      command != "from-html") {
    return Fail(kUsage);
  }
  if (args.size() > 1) return Fail(kUsage);
  Result<std::string> input = ReadInput(args);
  if (!input.ok()) return Fail(input.error().message());

  if (command == "compile") return Compile(*input);
  if (command == "from-raw") {
    std::cout << content::RawToProseMirror(*input) << "\n";
  } else if (command == "to-raw") {
    std::cout << content::ProseMirrorToRaw(*input) << "\n";
  } else {
    std::cout << content::WrapHTMLBlock(*input) << "\n";
  }
  return 0;
}
