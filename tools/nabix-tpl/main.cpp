// nabix-tpl --root DIR VIEW [--data FILE.json]
// nabix-tpl --theme DIR [--db FILE] [--lang LANG] [--post ID] [--data FILE.json]
//           (VIEW | --evaluate FILE)
//
// Root mode renders VIEW (a path relative to DIR, such as "post.html") from
// the templates below DIR with the system's filters and the JSON object in
// FILE as its data.
//
// Theme mode activates the theme folder DIR through the theme manager (its
// parent is the themes folder), with the template functions on the database
// FILE and its options when --db is given: like every activation, this
// writes option active_theme into that database. The data holds
// current_lang (LANG, default "zh-CN"), the post of --post (any status, with
// its terms and permalink) as `post` (and `page` for a page) with its table
// of contents as `toc`, then the --data object. It prints the rendered VIEW,
// or with --evaluate the content of FILE evaluated as a content template.
//
// Output goes to standard output. On any failure the error goes to standard
// error, nothing to standard output, and the status is 1.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/json/json.h"
#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/theme/records.h"
#include "internal/theme/system_filters.h"

namespace {

int Fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

constexpr const char* kUsage =
    "usage: nabix-tpl --root DIR VIEW [--data FILE.json]\n"
    "       nabix-tpl --theme DIR [--db FILE] [--lang LANG] [--post ID] [--data FILE.json]\n"
    "                 (VIEW | --evaluate FILE)\n"
    "  theme mode activates DIR like the server does; with --db that writes option\n"
    "  active_theme into the database";

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

struct ThemeArgs {
  std::string theme_dir, db_path, lang = "zh-CN", post_id, data_file, view, evaluate;
};

int RunTheme(const ThemeArgs& a, nabix::tmpl::Map data) {
  using namespace nabix;
  std::filesystem::path dir = std::filesystem::path(a.theme_dir).lexically_normal();
  if (dir.has_filename() == false) dir = dir.parent_path();
  std::string name = dir.filename().string();
  std::string themes_dir = dir.has_parent_path() ? dir.parent_path().string() : ".";
  std::unique_ptr<db::DB> database;
  std::unique_ptr<options::Store> store;
  if (!a.db_path.empty()) {
    if (!std::filesystem::exists(a.db_path)) return Fail("no database at " + a.db_path);
    auto opened = db::InitDB(a.db_path);
    if (!opened.ok()) return Fail(opened.error().message());
    database = std::move(*opened);
    auto s = options::NewStore(database->WriteDB(), database->ReadDB());
    if (!s.ok()) return Fail(s.error().message());
    store = std::move(*s);
  }
  data.insert_or_assign("current_lang", tmpl::Value(a.lang));
  if (!a.post_id.empty()) {
    auto id = text::Atoi(a.post_id);
    if (!id || database == nullptr) return Fail("--post needs a numeric id and --db");
    auto post = db::FindByID<models::Post>(database->ReadDB(), *id);
    if (!post.ok()) return Fail("post " + a.post_id + ": " + post.error().message());
    if (Error err = db::LoadTerms(database->ReadDB(), *post)) return Fail(err.message());
    permalink::Engine links{.opt_store = store.get(), .db = &database->ReadDB()};
    post->permalink = post->type == "page" ? links.BuildPageURL(&*post, post->lang)
                                           : links.BuildPostURL(&*post, post->lang);
    data.insert_or_assign("toc", theme::WrapTOC(theme::TOCFromMeta(post->meta.raw)));
    tmpl::Value wrapped = theme::WrapPost(std::move(*post));
    if (theme::AsPost(wrapped)->type == "page") data.insert_or_assign("page", wrapped);
    data.insert_or_assign("post", wrapped);
  }
  auto mgr = theme::NewManager(themes_dir, name, database.get(), store.get(), nullptr);
  if (!mgr.ok()) return Fail(mgr.error().message());
  std::string out;
  if (!a.evaluate.empty()) {
    std::string content;
    if (!ReadFile(a.evaluate, content)) return Fail("cannot read " + a.evaluate);
    auto evaluated = (*mgr)->EvaluateContent(content, data, a.evaluate);
    if (!evaluated.ok()) return Fail(evaluated.error().message());
    out = std::move(*evaluated);
  } else if (Error err = (*mgr)->Render(out, a.view, data)) {
    return Fail(err.message());
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nabix;
  std::string root, view, data_file;
  ThemeArgs theme_args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--root" || arg == "--data") && i + 1 < argc) {
      (arg == "--root" ? root : data_file) = argv[++i];
    } else if (arg == "--theme" && i + 1 < argc) {
      theme_args.theme_dir = argv[++i];
    } else if (arg == "--db" && i + 1 < argc) {
      theme_args.db_path = argv[++i];
    } else if (arg == "--lang" && i + 1 < argc) {
      theme_args.lang = argv[++i];
    } else if (arg == "--post" && i + 1 < argc) {
      theme_args.post_id = argv[++i];
    } else if (arg == "--evaluate" && i + 1 < argc) {
      theme_args.evaluate = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && view.empty()) {
      view = arg;
    } else {
      return Fail(kUsage);
    }
  }
  const bool theme_mode = !theme_args.theme_dir.empty();
  if (theme_mode == !root.empty()) return Fail(kUsage);
  if (!theme_mode && view.empty()) return Fail(kUsage);
  if (theme_mode && view.empty() == theme_args.evaluate.empty()) return Fail(kUsage);

  tmpl::Map data;
  if (!data_file.empty()) {
    std::string text;
    if (!ReadFile(data_file, text)) return Fail("cannot read " + data_file);
    auto doc = json::Parse(text);
    if (!doc.ok()) return Fail(data_file + ": " + doc.error().message());
    if (!doc->is_object()) return Fail(data_file + ": the data must be a JSON object");
    data = tmpl::FromJSON(*doc).as_map();
  }
  if (theme_mode) {
    theme_args.view = view;
    return RunTheme(theme_args, std::move(data));
  }

  tmpl::TemplateSet set("nabix-tpl", tmpl::NewDirLoader(root), theme::SystemFilterLibrary());
  if (Error err = set.LoadAll()) return Fail(err.message());
  auto out = set.Render(view, data);
  if (!out.ok()) return Fail(out.error().message());
  std::fwrite(out->data(), 1, out->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
