// nabix-tpl --root DIR VIEW [--data FILE.json]
//
// Renders VIEW (a path relative to DIR, such as "post.html") from the
// templates below DIR with the system's filters, the JSON object in FILE as
// its data, and writes the output to standard output. On any failure it
// prints the error to standard error and exits with status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/platform/json/json.h"
#include "internal/platform/template/system_filters.h"
#include "internal/platform/template/template.h"

namespace {

int Fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

constexpr const char* kUsage = "usage: nabix-tpl --root DIR VIEW [--data FILE.json]";

}  // namespace

int main(int argc, char** argv) {
  using namespace nabix;
  std::string root, view, data_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--root" || arg == "--data") && i + 1 < argc) {
      (arg == "--root" ? root : data_file) = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && view.empty()) {
      view = arg;
    } else {
      return Fail(kUsage);
    }
  }
  if (root.empty() || view.empty()) return Fail(kUsage);

  tmpl::Map data;
  if (!data_file.empty()) {
    std::ifstream in(data_file, std::ios::binary);
    if (!in) return Fail("cannot read " + data_file);
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = json::Parse(text.str());
    if (!doc.ok()) return Fail(data_file + ": " + doc.error().message());
    if (!doc->is_object()) return Fail(data_file + ": the data must be a JSON object");
    data = tmpl::FromJSON(*doc).as_map();
  }

  tmpl::TemplateSet set("nabix-tpl", tmpl::NewDirLoader(root), tmpl::SystemFilterLibrary());
  if (Error err = set.LoadAll()) return Fail(err.message());
  auto out = set.Render(view, data);
  if (!out.ok()) return Fail(out.error().message());
  std::fwrite(out->data(), 1, out->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
