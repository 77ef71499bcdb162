#include "internal/platform/http/embed.h"

#include <algorithm>
#include <memory>

#include "internal/platform/http/mime.h"
#include "internal/platform/http/router.h"

namespace nabix::http {

EmbeddedTree::EmbeddedTree(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
}

const EmbeddedFile* EmbeddedTree::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

bool EmbeddedTree::exists(std::string_view path) const {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return !files_.empty();
  if (find(path) != nullptr) return true;
  std::string dir = std::string(path) + "/";
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(dir),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.substr(0, dir.size()) == dir;
}

EmbeddedTree EmbeddedTree::sub(std::string_view dir) const {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string prefix = std::string(dir) + "/";
  std::vector<EmbeddedFile> out;
  for (const EmbeddedFile& f : files_) {
    if (f.path.size() > prefix.size() && f.path.substr(0, prefix.size()) == prefix) {
      out.push_back({f.path.substr(prefix.size()), f.data});
    }
  }
  return EmbeddedTree(std::move(out));
}

namespace {

// The file a request below the prefix names: the file itself, a folder's
// index, or (with spa_fallback, and for the prefix) the index.
const EmbeddedFile* Lookup(const EmbeddedTree& t, const std::string& rel,
                           const EmbeddedOptions& options, bool* is_index) {
  const EmbeddedFile* file = nullptr;
  if (!rel.empty() && rel.back() != '/') file = t.find(rel);
  if (file == nullptr && !rel.empty() && rel.back() == '/') file = t.find(rel + options.index);
  if (file == nullptr && (rel.empty() || options.spa_fallback)) {
    file = t.find(options.index);
    *is_index = true;
  }
  return file;
}

}  // namespace

void Routes::serve_embedded(std::string_view path, const EmbeddedTree& tree) {
  serve_embedded(path, tree, EmbeddedOptions());
}

void Routes::serve_embedded(std::string_view path, const EmbeddedTree& tree,
                            const EmbeddedOptions& options) {
  // The tree is shared by every route registered here (and its table is
  // fixed), so lookups from any thread need no lock.
  auto shared = std::make_shared<const EmbeddedTree>(tree);
  Handler h = [shared, options](Context& ctx) {
    bool is_index = false;
    const EmbeddedFile* file = Lookup(*shared, ctx.param("file"), options, &is_index);
    if (file == nullptr) {
      ctx.set_status(404);
      return;
    }
    std::string_view name = file->path;
    is_index = is_index || name == options.index ||
               (name.size() > options.index.size() &&
                name.substr(name.size() - options.index.size() - 1) == "/" + options.index);
    std::string_view type = TypeByExtension(PathExtension(name));
    if (type.empty()) type = DetectContentType(file->data);
    ctx.set_header("Content-Type", type);
    if (is_index) {
      ctx.set_header("Cache-Control", "no-cache");
    } else if (!options.immutable_dir.empty() &&
               name.substr(0, options.immutable_dir.size()) == options.immutable_dir) {
      ctx.set_header("Cache-Control", "public, max-age=31536000, immutable");
    }
    ctx.set_status(200);
    ctx.clear_body();
    ctx.write(file->data);
  };
  std::string base(path);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // In memory: answered on the I/O thread unless it is a miss, which the
  // application's 404 handler (that may block) answers on a worker.
  auto found = [shared, options](Context& ctx) {
    bool is_index = false;
    return Lookup(*shared, ctx.param("file"), options, &is_index) != nullptr;
  };
  for (Method m : {Method::kGet, Method::kHead}) {
    handle(m, base.empty() ? "/" : base, {}, h).inline_when(found);
    if (!base.empty()) handle(m, base + "/", {}, h).inline_when(found);
    handle(m, base + "/{file:path}", {}, h).inline_when(found);
  }
}

}  // namespace nabix::http
