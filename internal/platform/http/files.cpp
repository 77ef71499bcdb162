#include "internal/platform/http/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/mime.h"
#include "internal/platform/http/pipeline.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::http {

namespace {

// Compressed answers up to this size are built in memory.
constexpr uint64_t kBufferedLimit = 64 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
// Smaller files are not worth compressing.
constexpr uint64_t kGzipMinSize = 256;

bool ReadAt(int fd, uint64_t offset, std::size_t n, std::string* out) {
  out->resize(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out->data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> ParseNonNegative(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

struct ByteRange {
  uint64_t start;
  uint64_t length;
};

enum class RangeParse { kOk, kInvalid, kNoOverlap };

// "bytes=a-b, c-, -n" against a file of `size` bytes.
RangeParse ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  if (header.substr(0, 6) != "bytes=") return RangeParse::kInvalid;
  bool no_overlap = false;
  std::string_view rest = header.substr(6);
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view item = Trim(rest.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeParse::kInvalid;
      std::string_view a = Trim(item.substr(0, dash)), b = Trim(item.substr(dash + 1));
      if (a.empty()) {
        // The last n bytes.
        if (b.empty() || b[0] == '-') return RangeParse::kInvalid;
        std::optional<int64_t> n = ParseNonNegative(b);
        if (!n) return RangeParse::kInvalid;
        uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(*n), size);
        if (len == 0) {
          no_overlap = true;
        } else {
          out->push_back({size - len, len});
        }
      } else {
        std::optional<int64_t> start = ParseNonNegative(a);
        if (!start) return RangeParse::kInvalid;
        uint64_t s = static_cast<uint64_t>(*start);
        if (s >= size) {
          no_overlap = true;
        } else {
          std::optional<int64_t> end;
          if (!b.empty()) {
            end = ParseNonNegative(b);
            if (!end || static_cast<uint64_t>(*end) < s) return RangeParse::kInvalid;
          }
          uint64_t e = end ? std::min<uint64_t>(static_cast<uint64_t>(*end), size - 1) : size - 1;
          out->push_back({s, e - s + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (out->empty()) return no_overlap ? RangeParse::kNoOverlap : RangeParse::kInvalid;
  return RangeParse::kOk;
}

enum class Cond { kNone, kTrue, kFalse };

std::optional<int64_t> HeaderTime(const Context& ctx, std::string_view name) {
  std::string_view v = ctx.header(name);
  if (v.empty()) return std::nullopt;
  Result<timefmt::Time> t = timefmt::ParseHTTPDate(v);
  if (!t.ok()) return std::nullopt;
  return t->Unix();
}

bool IsGetOrHead(const Context& ctx) { return ctx.method() == "GET" || ctx.method() == "HEAD"; }

// 0 to go on, else the status to answer (304, 412). No entity tags exist, so
// a tag list never matches; "*" matches any file.
int CheckPreconditions(const Context& ctx, int64_t mtime) {
  Cond match = Cond::kNone;
  if (ctx.has_header("If-Match")) {
    match = Trim(ctx.header("If-Match")) == "*" ? Cond::kTrue : Cond::kFalse;
  } else if (std::optional<int64_t> t = HeaderTime(ctx, "If-Unmodified-Since"); t && mtime > 0) {
    match = mtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (match == Cond::kFalse) return 412;

  if (ctx.has_header("If-None-Match")) {
    std::string_view inm = ctx.header("If-None-Match");
    if (Trim(inm) == "*") return IsGetOrHead(ctx) ? 304 : 412;
    return 0;
  }
  if (IsGetOrHead(ctx) && mtime > 0) {
    if (std::optional<int64_t> t = HeaderTime(ctx, "If-Modified-Since"); t && mtime <= *t) {
      return 304;
    }
  }
  return 0;
}

// Whether a Range request may be answered with ranges.
bool RangeAllowed(const Context& ctx, int64_t mtime) {
  if (!IsGetOrHead(ctx)) return false;
  std::string_view ir = ctx.header("If-Range");
  if (ir.empty()) return true;
  if (ir[0] == '"' || ir.rfind("W/", 0) == 0) return false;  // an entity tag: none match
  if (mtime <= 0) return false;
  Result<timefmt::Time> t = timefmt::ParseHTTPDate(ir);
  return t.ok() && t->Unix() == mtime;
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  std::optional<bool> gzip, star;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = Trim(header.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    std::string_view coding = Trim(item.substr(0, item.find(';')));
    bool allowed = true;
    if (std::size_t q = item.find(";"); q != std::string_view::npos) {
      std::string_view params = Trim(item.substr(q + 1));
      if (params.rfind("q=", 0) == 0 || params.rfind("Q=", 0) == 0) {
        std::string_view v = Trim(params.substr(2));
        allowed = !(v == "0" || v == "0." || v == "0.0" || v == "0.00" || v == "0.000");
      }
    }
    std::string lower;
    for (char c : coding)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "gzip" || lower == "x-gzip") gzip = allowed;
    if (lower == "*") star = allowed;
  }
  if (gzip) return *gzip;
  return star.value_or(false);
}

namespace {

std::string RandomBoundary() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

// Writes an answer body of `total` bytes: text pieces and ranges of the
// file, after a head that announces the total. The file's bytes go out by
// the kernel where the transport can (sendfile), never through a string.
class BodyWriter {
 public:
  BodyWriter(Context& ctx, std::shared_ptr<const text::OpenedFile> file, uint64_t total)
      : ctx_(ctx), file_(std::move(file)) {
    failed_ = static_cast<bool>(ctx_.commit_with_length(total));
  }

  bool text(std::string_view bytes) {
    if (failed_) return false;
    if (ctx_.send_body(bytes)) {
      failed_ = true;
      return false;
    }
    sent_ += bytes.size();
    return true;
  }

  bool file(uint64_t offset, uint64_t length) {
    if (failed_) return false;
    if (ctx_.send_file(file_, file_->fd(), offset, length)) {
      failed_ = true;
      return false;
    }
    sent_ += length;
    return true;
  }

  uint64_t sent() const { return sent_; }
  bool failed() const { return failed_; }

 private:
  Context& ctx_;
  std::shared_ptr<const text::OpenedFile> file_;
  bool failed_ = false;
  uint64_t sent_ = 0;
};

SendResult NotFound(Context& ctx) {
  ctx.set_status(404);
  return SendResult{404, 0, false};
}

SendResult SendGzip(Context& ctx, int fd, uint64_t size) {
  SendResult res{200, 0, false};
  ctx.set_header("Content-Encoding", "gzip");
  ctx.del_header("Accept-Ranges");
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ctx.del_header("Content-Encoding");
    ctx.set_status(500);
    return SendResult{500, 0, false};
  }
  bool buffered = size <= kBufferedLimit;
  if (!buffered) {
    if (ctx.stream()) res.interrupted = true;
    if (res.interrupted || ctx.method() == "HEAD") {
      deflateEnd(&zs);
      return res;
    }
  }
  std::string in, out(kPiece, '\0');
  uint64_t offset = 0;
  bool ok = !res.interrupted;
  while (ok) {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size - offset, kPiece));
    if (n > 0 && !ReadAt(fd, offset, n, &in)) {
      ok = false;
      res.interrupted = true;
      if (!buffered) ctx.abort_answer();
      break;
    }
    offset += n;
    bool last = offset >= size;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      std::size_t have = out.size() - zs.avail_out;
      if (have > 0) {
        std::string_view bytes(out.data(), have);
        if (buffered) {
          ctx.write(bytes);
        } else if (!ctx.write_chunk(bytes)) {
          ok = false;
          res.interrupted = true;
          break;
        }
        res.bytes_sent += have;
      }
    } while (zs.avail_out == 0);
    if (last || rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  if (ok && !buffered && !ctx.flush()) res.interrupted = true;
  return res;
}

}  // namespace

std::string ContentDisposition(std::string_view name) {
  std::string fallback, encoded;
  for (unsigned char c : name) {
    bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    fallback.push_back(plain ? static_cast<char>(c) : '_');
    bool attr_char =
        std::isalnum(c) ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr_char) {
      encoded.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

namespace {

// The Last-Modified text; most answers repeat the last file's time.
const std::string& LastModified(int64_t mtime) {
  thread_local int64_t cached_time = -1;
  thread_local std::string cached;
  if (mtime != cached_time) {
    cached = detail::HTTPDate(mtime);
    cached_time = mtime;
  }
  return cached;
}

// The rest of SendFile, for a file already open; `st` is its metadata and
// `name` gives the extension.
SendResult SendOpened(Context& ctx, std::shared_ptr<const text::OpenedFile> file,
                      const struct stat& st, std::string_view name,
                      const SendFileOptions& options) {
  if (!S_ISREG(st.st_mode)) return NotFound(ctx);
  const int fd = file->fd();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);

  std::string type = options.content_type;
  if (type.empty()) type = ctx.content_type();
  if (type.empty()) type = TypeByExtension(PathExtension(name));
  if (type.empty()) {
    std::string head;
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, 512));
    if (n > 0 && !ReadAt(fd, 0, n, &head)) return NotFound(ctx);
    type = DetectContentType(head);
  }

  if (mtime > 0) ctx.set_header("Last-Modified", LastModified(mtime));
  bool compressible = options.gzip && CompressibleType(type);
  if (compressible) ctx.set_header("Vary", "Accept-Encoding");

  if (int cond = CheckPreconditions(ctx, mtime); cond != 0) {
    ctx.del_header("Content-Type");
    ctx.del_header("Content-Length");
    ctx.del_header("Content-Encoding");
    ctx.clear_body();
    ctx.set_status(cond);
    return SendResult{cond, 0, false};
  }

  ctx.set_header("Content-Type", type);
  if (!options.attachment_name.empty()) {
    ctx.set_header("Content-Disposition", ContentDisposition(options.attachment_name));
  }
  if (options.decorate) options.decorate(ctx, type);
  ctx.clear_body();

  std::string_view range = ctx.header("Range");
  if (!range.empty() && !RangeAllowed(ctx, mtime)) range = {};

  if (compressible && range.empty() && size >= kGzipMinSize &&
      AcceptsGzip(ctx.header("Accept-Encoding"))) {
    ctx.set_status(200);
    return SendGzip(ctx, fd, size);
  }
  ctx.set_header("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    RangeParse parsed = ParseRanges(range, size, &ranges);
    if (parsed == RangeParse::kNoOverlap) {
      ctx.set_header("Content-Range", "bytes */" + std::to_string(size));
      ctx.text(416, "invalid range: failed to overlap\n");
      return SendResult{416, 0, false};
    }
    if (parsed == RangeParse::kInvalid) {
      ctx.text(416, "invalid range\n");
      return SendResult{416, 0, false};
    }
    uint64_t sum = 0;
    for (const ByteRange& r : ranges) sum += r.length;
    if (sum > size) ranges.clear();  // overlapping ranges: the whole file is cheaper
  }

  SendResult res;
  if (ranges.empty()) {
    ctx.set_status(200);
    BodyWriter w(ctx, file, size);
    w.file(0, size);
    res = {200, w.sent(), w.failed()};
  } else if (ranges.size() == 1) {
    const ByteRange& r = ranges[0];
    ctx.set_status(206);
    ctx.set_header("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                        std::to_string(r.start + r.length - 1) + "/" +
                                        std::to_string(size));
    BodyWriter w(ctx, file, r.length);
    w.file(r.start, r.length);
    res = {206, w.sent(), w.failed()};
  } else {
    std::string boundary = RandomBoundary();
    std::vector<std::string> heads;
    uint64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const ByteRange& r = ranges[i];
      std::string h = (i == 0 ? "" : "\r\n");
      h += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
           std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
           "\r\nContent-Type: " + type + "\r\n\r\n";
      total += h.size() + r.length;
      heads.push_back(std::move(h));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    total += tail.size();
    ctx.set_status(206);
    ctx.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
    BodyWriter w(ctx, file, total);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!w.text(heads[i]) || !w.file(ranges[i].start, ranges[i].length)) break;
    }
    w.text(tail);
    res = {206, w.sent(), w.failed()};
  }
  return res;
}

// A serve_dir root: opened once, at registration, or at the first request
// when the folder did not exist yet.
class DirRoot {
 public:
  explicit DirRoot(std::string path) : path_(std::move(path)) { get(); }

  // Tells this root's files apart in the per-thread caches.
  uint64_t id() const { return id_; }
  // A descriptor of the folder at the root's resolved path, for looking
  // names up again (the cache checks what they lead to); -1 when it could
  // not be opened. Set before get() first returns a root.
  int lookup_fd() const { return lookup_fd_; }

  ~DirRoot() {
    if (lookup_fd_ >= 0) ::close(lookup_fd_);
  }

  const text::RootDir* get() {
    if (const text::RootDir* r = ready_.load(std::memory_order_acquire)) return r;
    std::lock_guard<std::mutex> lock(mu_);  // guards root_; only until it opened once
    if (!root_) {
      Result<text::RootDir> opened = text::RootDir::Open(path_);
      if (!opened.ok()) return nullptr;
      root_ = std::make_unique<text::RootDir>(std::move(*opened));
      lookup_fd_ = ::open(root_->path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ready_.store(root_.get(), std::memory_order_release);
    }
    return root_.get();
  }

 private:
  static inline std::atomic<uint64_t> next_id_{1};
  const uint64_t id_ = next_id_.fetch_add(1);
  std::string path_;
  int lookup_fd_ = -1;
  std::mutex mu_;
  std::unique_ptr<text::RootDir> root_;
  std::atomic<const text::RootDir*> ready_{nullptr};
};

// A file found for a request, kept from the inline check to the handler.
struct FoundFile {
  std::shared_ptr<const text::OpenedFile> file;
  struct stat info {};  // taken for this request
  std::string name;     // below the root; gives the extension
};

// Files found by the I/O threads' lookups stay open in a small cache per
// thread, so a hot file costs one stat of its name instead of an open, a
// stat and a close. An entry answers only while its name, looked up again,
// leads to the same file with the same change time: a write, rename, link,
// chmod or replacement of the file makes it open the name afresh, through
// the root's confinement, and the answer always takes the metadata of that
// look-up. The bytes are read from the file as it is when sent, as for a
// file opened for the request. Kept small and short-lived, since an entry
// holds a removed file's space until it goes.
class OpenFileCache {
 public:
  static OpenFileCache& Local() {
    thread_local OpenFileCache cache;
    return cache;
  }

  std::optional<FoundFile> find(const DirRoot& root, const std::string& rel) {
    Clock::time_point now = Clock::now();
    sweep(now);
    auto it = entries_.find(Key(root, rel));
    if (it == entries_.end()) return std::nullopt;
    Entry& e = it->second;
    struct stat st {};
    if (::fstatat(root.lookup_fd(), e.found.name.c_str(), &st, 0) != 0 ||
        st.st_dev != e.found.info.st_dev || st.st_ino != e.found.info.st_ino ||
        st.st_ctim.tv_sec != e.found.info.st_ctim.tv_sec ||
        st.st_ctim.tv_nsec != e.found.info.st_ctim.tv_nsec || !S_ISREG(st.st_mode)) {
      entries_.erase(it);
      return std::nullopt;
    }
    e.used = now;
    FoundFile found = e.found;
    found.info = st;
    return found;
  }

  void add(const DirRoot& root, const std::string& rel, const FoundFile& found) {
    if (root.lookup_fd() < 0 || static_cast<uint64_t>(found.info.st_size) > kMaxSize ||
        !Plain(rel)) {
      return;
    }
    if (entries_.size() >= kMaxEntries) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(Key(root, rel), Entry{found, Clock::now()});
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr uint64_t kMaxSize = 1 << 20;
  static constexpr auto kIdle = std::chrono::seconds(10);
  static constexpr auto kSweepEvery = std::chrono::seconds(1);

  struct Entry {
    FoundFile found;
    Clock::time_point used;
  };

  // A name the kernel resolves as the confinement reads it: no empty, "."
  // or ".." elements.
  static bool Plain(std::string_view rel) {
    if (rel.empty()) return false;
    for (;;) {
      std::size_t slash = rel.find('/');
      std::string_view e = rel.substr(0, slash);
      if (e.empty() || e == "." || e == "..") return false;
      if (slash == std::string_view::npos) return true;
      rel.remove_prefix(slash + 1);
    }
  }

  const std::string& Key(const DirRoot& root, const std::string& rel) {
    uint64_t id = root.id();
    key_.assign(reinterpret_cast<const char*>(&id), sizeof(id));
    key_.append(rel);
    return key_;
  }

  void sweep(Clock::time_point now) {
    if (now - swept_ < kSweepEvery) return;
    swept_ = now;
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.used > kIdle; });
  }

  std::unordered_map<std::string, Entry> entries_;
  std::string key_;  // reused for look-ups
  Clock::time_point swept_{};
};

constexpr Key<FoundFile> kFoundFileKey{"http.found_file"};

// The regular file a request names below the root: the path itself, or a
// folder's index; nullopt when there is none (the answer is 404).
std::optional<FoundFile> FindFile(DirRoot& root, const std::string& rel, const DirOptions& options,
                                  OpenFileCache* cache) {
  const text::RootDir* dir = root.get();
  if (dir == nullptr) return std::nullopt;
  if (cache != nullptr) {
    if (std::optional<FoundFile> hit = cache->find(root, rel)) return hit;
  }
  Result<text::OpenedFile> opened = text::OpenBeneath(*dir, rel);
  if (!opened.ok()) return std::nullopt;
  std::string name = rel;
  if (S_ISDIR(opened->info().st_mode)) {
    // The index goes through the same confinement: it may be a link too.
    name = rel + "/" + options.index;
    opened = text::OpenBeneath(*dir, name);
    if (!opened.ok()) return std::nullopt;
  }
  if (!S_ISREG(opened->info().st_mode)) return std::nullopt;
  struct stat info = opened->info();
  FoundFile found{std::make_shared<const text::OpenedFile>(std::move(*opened)), info,
                  std::move(name)};
  if (cache != nullptr) cache->add(root, rel, found);
  return found;
}

// Reports one answer's end to options.sent: at once when nothing is
// waiting to go out, else when the transport says the bytes left; a notice
// the transport drops uncalled reports an interruption.
class SentNotice {
 public:
  SentNotice(std::function<void(const SendResult&)> fn, SendResult res)
      : fn_(std::move(fn)), res_(res) {}
  SentNotice(const SentNotice&) = delete;
  SentNotice& operator=(const SentNotice&) = delete;
  ~SentNotice() { Call(false); }

  void Call(bool ok) {
    if (called_.exchange(true)) return;
    if (!ok) res_.interrupted = true;
    fn_(res_);
  }

 private:
  std::function<void(const SendResult&)> fn_;
  SendResult res_;
  std::atomic<bool> called_{false};
};

SendResult Notify(Context& ctx, SendResult res, const SendFileOptions& options) {
  if (!options.sent) return res;
  if (res.interrupted || !ctx.committed()) {
    options.sent(res);
    return res;
  }
  auto notice = std::make_shared<SentNotice>(options.sent, res);
  ctx.on_sent([notice](bool ok) { notice->Call(ok); });
  return res;
}

}  // namespace

SendResult SendFile(Context& ctx, const std::string& path, const SendFileOptions& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Notify(ctx, NotFound(ctx), options);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Notify(ctx, NotFound(ctx), options);
  }
  return Notify(
      ctx, SendOpened(ctx, std::make_shared<const text::OpenedFile>(fd, st), st, path, options),
      options);
}

void Routes::serve_dir(std::string_view path, std::string root) {
  serve_dir(path, std::move(root), DirOptions());
}

void Routes::serve_dir(std::string_view path, std::string root, const DirOptions& options) {
  auto dir = std::make_shared<DirRoot>(std::move(root));
  Handler h = [dir, options](Context& ctx) {
    const FoundFile* found = ctx.value(kFoundFileKey);
    std::optional<FoundFile> looked_up;
    if (found == nullptr) {
      looked_up = FindFile(*dir, ctx.param("file"), options, nullptr);
      if (!looked_up) {
        ctx.set_status(404);
        return;
      }
      found = &*looked_up;
    }
    Notify(ctx, SendOpened(ctx, found->file, found->info, found->name, options.file), options.file);
  };
  // On the I/O thread when the file is there and will not be compressed
  // whole in memory; a miss goes to a worker, where the 404 handler may
  // block.
  auto found_inline = [dir, options](Context& ctx) {
    if (!IsGetOrHead(ctx)) return false;
    std::optional<FoundFile> found =
        FindFile(*dir, ctx.param("file"), options, &OpenFileCache::Local());
    if (!found) return false;
    if (options.file.gzip && static_cast<uint64_t>(found->info.st_size) > kBufferedLimit &&
        ctx.header("Range").empty() && AcceptsGzip(ctx.header("Accept-Encoding"))) {
      return false;
    }
    ctx.set_value(kFoundFileKey, std::move(*found));
    return true;
  };
  std::string base(path);
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (Method m : {Method::kGet, Method::kHead}) {
    handle(m, base.empty() ? "/" : base, {}, h).inline_when(found_inline);
    if (!base.empty()) handle(m, base + "/", {}, h).inline_when(found_inline);
    handle(m, base + "/{file:path}", {}, h).inline_when(found_inline);
  }
}

}  // namespace nabix::http
