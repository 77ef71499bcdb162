// The template engine's lexer, parser and renderer over any source text, with
// the system's filters and a little data. Compiling and rendering fail with
// an error or succeed; the output stays within the engine's 32 MiB limit.
#include <cstdint>
#include <string>

#include "internal/platform/template/template.h"
#include "internal/theme/system_filters.h"
#include "tests/fuzz/check.h"

using namespace nabix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const tmpl::FilterLibrary> filters = theme::SystemFilterLibrary();
  static const tmpl::Map* kData = new tmpl::Map{
      {"title", tmpl::Value("<b>Hello</b> & world")},
      {"n", tmpl::Value(int64_t{42})},
      {"pi", tmpl::Value(3.14159)},
      {"yes", tmpl::Value(true)},
      {"items",
       tmpl::Value(tmpl::List{tmpl::Value(int64_t{1}), tmpl::Value("two"), tmpl::Value(3.5)})},
      {"post", tmpl::Value(tmpl::Map{{"slug", tmpl::Value("a-b")},
                                     {"tags", tmpl::Value(tmpl::List{tmpl::Value("x")})}})},
  };
  Result<tmpl::Template> tpl = tmpl::Compile(fuzz::AsText(data, size), filters);
  if (!tpl.ok()) return 0;
  Result<std::string> out = tpl->Render(*kData);
  if (out.ok()) fuzz::Check(out->size() <= (size_t{32} << 20), "output limit");
  return 0;
}
