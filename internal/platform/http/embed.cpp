#include "internal/platform/http/embed.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "internal/platform/http/files.h"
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

// Smaller files gain too little from compression to pay for it.
constexpr std::size_t kGzipMinSize = 256;

// The gzip form of `data` at the best ratio (made once per file); empty
// when zlib fails.
std::string GzipBytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// The served tree and, per file, its gzip form, made on the first request
// that accepts it. The table is fixed after construction; each gzip form is
// written once under its once_flag and read after `ready` is seen true.
struct ServedTree {
  struct Packed {
    bool compressible = false;
    std::once_flag once;
    std::atomic<bool> ready{false};
    std::string gzip;  // empty: send the bytes as they are
  };

  explicit ServedTree(const EmbeddedTree& t) : tree(t), packed(new Packed[t.files().size()]) {
    for (std::size_t i = 0; i < tree.files().size(); ++i) {
      const EmbeddedFile& f = tree.files()[i];
      packed[i].compressible = f.data.size() >= kGzipMinSize && CompressibleType(TypeOf(f));
    }
  }

  static std::string_view TypeOf(const EmbeddedFile& f) {
    std::string_view type = TypeByExtension(PathExtension(f.path));
    return type.empty() ? DetectContentType(f.data) : type;
  }

  Packed& PackedOf(const EmbeddedFile* f) const {
    return packed[static_cast<std::size_t>(f - tree.files().data())];
  }

  // The gzip form of `f`, made now when it is not made yet; empty when it
  // does not pay.
  const std::string& Gzip(const EmbeddedFile* f) const {
    Packed& p = PackedOf(f);
    std::call_once(p.once, [&] {
      std::string gz = GzipBytes(f->data);
      if (gz.size() < f->data.size()) p.gzip = std::move(gz);
      p.ready.store(true, std::memory_order_release);
    });
    return p.gzip;
  }

  EmbeddedTree tree;
  std::unique_ptr<Packed[]> packed;
};

}  // namespace

void Routes::serve_embedded(std::string_view path, const EmbeddedTree& tree) {
  serve_embedded(path, tree, EmbeddedOptions());
}

void Routes::serve_embedded(std::string_view path, const EmbeddedTree& tree,
                            const EmbeddedOptions& options) {
  // The tree is shared by every route registered here (and its table is
  // fixed), so lookups from any thread need no lock.
  auto shared = std::make_shared<const ServedTree>(tree);
  Handler h = [shared, options](Context& ctx) {
    bool is_index = false;
    const EmbeddedFile* file = Lookup(shared->tree, ctx.param("file"), options, &is_index);
    if (file == nullptr) {
      ctx.set_status(404);
      return;
    }
    std::string_view name = file->path;
    is_index = is_index || name == options.index ||
               (name.size() > options.index.size() &&
                name.substr(name.size() - options.index.size() - 1) == "/" + options.index);
    ctx.set_header("Content-Type", ServedTree::TypeOf(*file));
    if (is_index) {
      ctx.set_header("Cache-Control", "no-cache");
    } else if (!options.immutable_dir.empty() &&
               name.substr(0, options.immutable_dir.size()) == options.immutable_dir) {
      ctx.set_header("Cache-Control", "public, max-age=31536000, immutable");
    }
    std::string_view body = file->data;
    if (shared->PackedOf(file).compressible) {
      ctx.set_header("Vary", "Accept-Encoding");
      if (AcceptsGzip(ctx.header("Accept-Encoding"))) {
        const std::string& gz = shared->Gzip(file);
        if (!gz.empty()) {
          ctx.set_header("Content-Encoding", "gzip");
          body = gz;
        }
      }
    }
    ctx.set_status(200);
    ctx.clear_body();
    ctx.write(body);
  };
  std::string base(path);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // In memory: answered on the I/O thread unless it is a miss, which the
  // application's 404 handler (that may block) answers on a worker, or the
  // first gzip answer of a file, whose compression would stall the thread.
  auto found = [shared, options](Context& ctx) {
    bool is_index = false;
    const EmbeddedFile* file = Lookup(shared->tree, ctx.param("file"), options, &is_index);
    if (file == nullptr) return false;
    const ServedTree::Packed& p = shared->PackedOf(file);
    return !p.compressible || p.ready.load(std::memory_order_acquire) ||
           !AcceptsGzip(ctx.header("Accept-Encoding"));
  };
  for (Method m : {Method::kGet, Method::kHead}) {
    handle(m, base.empty() ? "/" : base, {}, h).inline_when(found);
    if (!base.empty()) handle(m, base + "/", {}, h).inline_when(found);
    handle(m, base + "/{file:path}", {}, h).inline_when(found);
  }
}

}  // namespace nabix::http
