// Template sets, the confined directory loader and standalone templates.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include <errno.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/platform/template/ast.h"
#include "internal/platform/template/lexer.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl {

namespace {

// ---- the directory loader ----

bool NameRefused(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return true;
  if (name.front() == '/' || name.front() == '\\') return true;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

inline void CPURelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The kernel's file notifications over the entries of stamp sets. Any event
// (or a lost one) moves the epoch on, so a set stamped at an epoch that has
// not moved since is unchanged, as far as this machine's writes go.
//
// A check must see every event queued before it began. Mostly the queue is
// empty and no thread is reading it: the check then only asks the kernel how
// much is queued (FIONREAD), writing no shared memory. Otherwise renders on
// many threads share the reads of the queue: a check waits for a read that
// began after it arrived, its own or another thread's, so that an event some
// other thread has read is counted before the check looks at the epoch.
class Watch {
 public:
  Watch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The epoch to stamp at: take it before the first watch is added, so that a
  // change made while the set is stamped moves it on. 0 when watching is off.
  uint64_t Begin() {
    if (fd_ < 0 || !Sync()) return 0;
    return epoch_.load(std::memory_order_acquire);
  }
  // Watches `path` (before it is stat'ed); false when the kernel refuses
  // (out of watches, say): the set then relies on stat alone.
  bool Add(const std::string& path) {
    constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DONT_FOLLOW;
    return fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), kEvents) >= 0;
  }
  // True when nothing was reported since `epoch`; false also when it cannot
  // tell in time (the caller then compares the files' stamps).
  bool QuietSince(uint64_t epoch) {
    if (fd_ < 0 || epoch == 0) return false;
    if (std::optional<bool> quiet = QuietWithoutReading(epoch)) return *quiet;
    if (!Sync()) return false;
    return epoch_.load(std::memory_order_acquire) == epoch;
  }

 private:
  // QuietSince when nothing is queued and no read ran while the kernel was
  // asked: an event queued before the check is then either still queued or
  // was read, and counted, by a read that ended before `seq_` was first
  // loaded. nullopt when that cannot be told this way.
  std::optional<bool> QuietWithoutReading(uint64_t epoch) const {
    const uint64_t s = seq_.load(std::memory_order_acquire);
    if ((s & 1) != 0) return std::nullopt;
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued != 0) return std::nullopt;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool quiet = epoch_.load(std::memory_order_acquire) == epoch;
    if (seq_.load(std::memory_order_acquire) != s) return std::nullopt;
    return quiet;
  }

  // Waits until a read of the whole queue that began after this call has
  // ended. `seq_` is even while no read runs and odd during one; each read
  // adds 2. False when a reader was held up past a short wait.
  bool Sync() {
    uint64_t s = seq_.load(std::memory_order_acquire);
    // A read under way (odd) may have begun before this call: wait for the
    // next one.
    const uint64_t done = s + ((s & 1) != 0 ? 3 : 2);
    for (int spins = 0; s < done; ++spins) {
      if ((s & 1) == 0 && seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) {
        Drain();
        seq_.store(s + 2, std::memory_order_release);
        return true;
      }
      if (spins >= kMaxSpins) return false;
      CPURelax();
      s = seq_.load(std::memory_order_acquire);
    }
    return true;
  }

  void Drain() {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        epoch_.fetch_add(1, std::memory_order_release);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Cannot tell: assume a change.
      if (n < 0 && errno != EAGAIN) epoch_.fetch_add(1, std::memory_order_release);
      break;
    }
  }

  // A read takes a microsecond or two; past some tens of them the reader was
  // preempted.
  static constexpr int kMaxSpins = 4096;

  int fd_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> epoch_{1};
};

class DirLoader final : public Loader {
 public:
  explicit DirLoader(std::filesystem::path root) : root_(std::move(root)) {}

  Result<std::vector<std::string>> ListViews() const override {
    std::error_code ec;
    // Messages leave out the absolute path: they may reach a public error page.
    if (!std::filesystem::is_directory(root_, ec)) {
      return errors::New("the views folder cannot be read");
    }
    std::vector<std::string> views;
    auto it = std::filesystem::recursive_directory_iterator(root_, ec);
    if (ec) return errors::Errorf("the views folder cannot be read: {}", ec.message());
    for (auto end = std::filesystem::recursive_directory_iterator(); it != end; it.increment(ec)) {
      if (ec) {
        return errors::Errorf("the views folder cannot be read: {}", ec.message());
      }
      const auto& entry = *it;
      std::error_code fec;
      if (!entry.is_regular_file(fec)) continue;
      std::string rel = entry.path().lexically_relative(root_).generic_string();
      if (rel.size() >= 5 && rel.ends_with(".html")) views.push_back(std::move(rel));
    }
    std::sort(views.begin(), views.end());
    return views;
  }

  std::optional<StampSet> Stamps() const override {
    StampSet out;
    uint64_t epoch = watch_.Begin();
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // File times advance in clock ticks, so two saves within one tick can
    // leave equal stamps: an entry changed within the last second is
    // compared by its bytes instead (no stamps at all).
    const int64_t recent = static_cast<int64_t>(now.tv_sec - 1) * 1000000000 + now.tv_nsec;
    auto stamp = [&](const std::filesystem::path& p) -> bool {
      std::string path = p.string();
      if (epoch != 0 && !watch_.Add(path)) epoch = 0;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
      out.entries.push_back(Make(std::move(path), st));
      return out.entries.back().mtime_ns < recent && out.entries.back().ctime_ns < recent;
    };
    if (!stamp(root_)) return std::nullopt;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(root_, ec);
    if (ec) return std::nullopt;
    for (auto end = std::filesystem::recursive_directory_iterator(); it != end; it.increment(ec)) {
      if (ec || !stamp(it->path())) return std::nullopt;
    }
    out.token = epoch;
    return out;
  }

  bool Unchanged(const StampSet& stamps) const override {
    const int64_t now = MonotonicNs();
    if (watch_.QuietSince(stamps.token)) {
      // Quiet, yet a file system may change without telling (a network
      // mount): once a second one check compares every stamp.
      int64_t last = last_stat_ns_.load(std::memory_order_relaxed);
      if (now - last < kStatEveryNs ||
          !last_stat_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return true;
      }
    }
    for (const Stamp& s : stamps.entries) {
      struct stat st;
      if (::lstat(s.path.c_str(), &st) != 0 || !(Make(s.path, st) == s)) return false;
    }
    last_stat_ns_.store(now, std::memory_order_relaxed);
    return true;
  }

  Result<std::optional<File>> Load(std::string_view name, std::string_view from) const override {
    if (NameRefused(name)) {
      return errors::Errorf("template name '{}' is not allowed", name);
    }
    auto first = Read(text::CleanPath(name), name);
    if (!first.ok() || first->has_value() || from.empty()) return first;
    size_t slash = from.rfind('/');
    if (slash == std::string_view::npos) return first;
    std::string beside =
        text::CleanPath(std::string(from.substr(0, slash)) + "/" + std::string(name));
    return Read(beside, name);
  }

 private:
  Result<std::optional<File>> Read(const std::string& rel, std::string_view asked) const {
    auto resolved = text::ConfinedJoinResolved(root_.string(), rel);
    if (!resolved.ok()) {
      if (errors::Is(resolved.error(), text::kErrPathEscapesBase)) {
        return errors::Errorf("template '{}' is outside the views folder", asked);
      }
      return errors::Errorf("template '{}' cannot be read", asked);
    }
    std::error_code ec;
    auto status = std::filesystem::status(*resolved, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::optional<File>();
    std::ifstream in(*resolved, std::ios::binary);
    if (!in) return errors::Errorf("template '{}' cannot be read", asked);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return errors::Errorf("template '{}' cannot be read", asked);
    return std::optional<File>(File{rel, std::move(buf).str()});
  }

  static Stamp Make(std::string path, const struct stat& st) {
    return {std::move(path),
            static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
            static_cast<int64_t>(st.st_ino),
            static_cast<int64_t>(st.st_dev),
            static_cast<int64_t>(st.st_mode)};
  }

  static int64_t MonotonicNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  static constexpr int64_t kStatEveryNs = 1000000000;

  std::filesystem::path root_;
  mutable Watch watch_;
  mutable std::atomic<int64_t> last_stat_ns_{0};
};

Error CompileErrorToError(const internal::NamedCompileError& e) {
  return errors::New(internal::FormatError(e.view, e.error.where, e.error.line, e.error.col,
                                           e.error.near, e.error.message));
}

// True when every file `snap` was compiled from reads the same now.
bool Fresh(const internal::Snapshot& snap, const Loader& loader,
           const std::vector<std::string>& views) {
  if (snap.views != views) return false;
  for (const internal::Dependency& dep : snap.deps) {
    auto now = loader.Load(dep.name, dep.from);
    if (!now.ok()) return false;
    if (!now->has_value()) {
      if (dep.resolved) return false;
      continue;
    }
    if (!dep.resolved || (*now)->name != *dep.resolved || (*now)->content != dep.content) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<const Loader> NewDirLoader(std::filesystem::path root) {
  return std::make_shared<DirLoader>(std::move(root));
}

namespace internal {

std::shared_ptr<Snapshot> CompileSet(std::shared_ptr<const Loader> loader,
                                     std::shared_ptr<const FilterLibrary> filters,
                                     const std::vector<std::string>& views) {
  auto snap = std::make_shared<Snapshot>();
  snap->loader = std::move(loader);
  snap->filters = std::move(filters);
  snap->views = views;
  for (const std::string& view : views) {
    if (snap->templates.count(view)) continue;
    auto loaded = snap->loader->Load(view, "");
    if (!loaded.ok()) {
      snap->error = loaded.error();
      return snap;
    }
    Dependency dep{view, "", std::nullopt, ""};
    if (!loaded->has_value()) {
      snap->deps.push_back(std::move(dep));
      snap->error = errors::Errorf("template '{}' does not exist", view);
      return snap;
    }
    dep.resolved = (*loaded)->name;
    dep.content = (*loaded)->content;
    snap->deps.push_back(std::move(dep));
    if (snap->templates.count((*loaded)->name)) continue;
    try {
      CompileInto(*snap, (*loaded)->name, (*loaded)->content);
    } catch (NamedCompileError& e) {
      snap->error = CompileErrorToError(e);
      return snap;
    }
  }
  return snap;
}

}  // namespace internal

// ---- standalone templates ----

Result<std::string> Template::Render(const Map& data, const RenderOptions& options) const {
  return internal::RenderTemplate(*snap_, *tpl_, data, globals_.get(), options);
}

Result<Template> Compile(std::string_view source, std::shared_ptr<const FilterLibrary> filters) {
  auto snap = std::make_shared<internal::Snapshot>();
  snap->filters = filters ? std::move(filters) : std::make_shared<const FilterLibrary>();
  try {
    const internal::CompiledTemplate* tpl = internal::CompileInto(*snap, "", source);
    return Template(std::move(snap), tpl, nullptr);
  } catch (internal::NamedCompileError& e) {
    return CompileErrorToError(e);
  }
}

// ---- sets ----

TemplateSet::TemplateSet(std::string name, std::shared_ptr<const Loader> loader,
                         std::shared_ptr<const FilterLibrary> filters, SetOptions options)
    : name_(std::move(name)),
      loader_(std::move(loader)),
      filters_(filters ? std::move(filters) : std::make_shared<const FilterLibrary>()),
      options_(options),
      globals_(std::make_shared<const Map>()) {}

TemplateSet::~TemplateSet() = default;

Error TemplateSet::AddGlobal(std::string name, Value value) {
  std::lock_guard lock(mu_);
  if (used_.load()) {
    return errors::Errorf("template set '{}': globals are fixed once it is used", name_);
  }
  auto globals = std::make_shared<Map>(*globals_);
  (*globals)[std::move(name)] = std::move(value);
  globals_ = std::move(globals);
  return Error();
}

void TemplateSet::MarkUsed() const {
  if (used_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  used_.store(true, std::memory_order_release);
}

Error TemplateSet::LoadAll() {
  MarkUsed();
  auto stamps = loader_->Stamps();
  auto views = loader_->ListViews();
  if (!views.ok()) return views.error();
  auto snap = internal::CompileSet(loader_, filters_, *views);
  if (snap->error) return snap->error;
  snap->stamps = std::move(stamps);
  snap_.Store(std::move(snap));
  return Error();
}

Result<std::shared_ptr<const internal::Snapshot>> TemplateSet::Current() const {
  MarkUsed();
  std::shared_ptr<const internal::Snapshot> snap = snap_.Load();
  if (!snap || options_.reload) {
    // Unchanged stamps vouch for the snapshot; changed ones recompile.
    if (snap && snap->stamps && loader_->Unchanged(*snap->stamps)) {
      if (snap->error) return snap->error;
      return snap;
    }
    // Stamps come first: a change after them shows at the next render.
    auto stamps = loader_->Stamps();
    auto views = loader_->ListViews();
    if (!views.ok()) return views.error();
    if (!snap || stamps || snap->stamps || !Fresh(*snap, *loader_, *views)) {
      std::shared_ptr<internal::Snapshot> compiled =
          internal::CompileSet(loader_, filters_, *views);
      compiled->stamps = std::move(stamps);
      std::shared_ptr<const internal::Snapshot> built = std::move(compiled);
      // A snapshot built from the same files by another render meanwhile is
      // as good; keep whichever is stored so readers converge on one.
      snap_.CompareAndStore(snap, built);
      snap = std::move(built);
    }
  }
  if (snap->error) return snap->error;
  return snap;
}

namespace {

Result<const internal::CompiledTemplate*> FindView(const internal::Snapshot& snap,
                                                   std::string_view view,
                                                   const std::string& set_name) {
  auto it = snap.templates.find(view);
  if (it == snap.templates.end()) {
    return errors::Errorf("view '{}' does not exist in template set '{}'", view, set_name);
  }
  return it->second.get();
}

}  // namespace

// Globals are read without the lock: they are fixed once the set is used.
Result<std::string> TemplateSet::Render(std::string_view view, const Map& data,
                                        const RenderOptions& options) const {
  auto snap = Current();
  if (!snap.ok()) return snap.error();
  auto tpl = FindView(**snap, view, name_);
  if (!tpl.ok()) return tpl.error();
  return internal::RenderTemplate(**snap, **tpl, data, globals_.get(), options);
}

Result<Template> TemplateSet::Lookup(std::string_view view) const {
  auto snap = Current();
  if (!snap.ok()) return snap.error();
  auto tpl = FindView(**snap, view, name_);
  if (!tpl.ok()) return tpl.error();
  return Template(*snap, *tpl, globals_);
}

Error TemplateSet::Check(std::string_view view, std::string_view source) const {
  auto snap = std::make_shared<internal::Snapshot>();
  snap->loader = loader_;
  snap->filters = filters_;
  try {
    internal::CompileInto(*snap, view, source);
  } catch (internal::NamedCompileError& e) {
    return CompileErrorToError(e);
  }
  return Error();
}

}  // namespace nabix::tmpl
