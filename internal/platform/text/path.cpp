// Path cleaning, confined joins, files opened below a root, HTML escaping.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <system_error>

#include "internal/platform/text/text.h"

namespace nabix::text {

namespace fs = std::filesystem;

// The three errors here are returned as they are, without a wrapping text, while failures of
// system calls come back wrapped with the step that failed.
const Error kErrPathEscapesBase = errors::New("path escapes base directory");
const Error kErrInvalidPath = errors::New("invalid path");
const Error kErrNotExist = errors::New("file does not exist");

// Works on the text alone, in one pass, and never looks at the file system. For example
// "a/../../b" gives "../b", while "/a/../../b" gives "/b" because nothing lies above the root.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // read position; end of the part ".." cannot remove
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element and the slash before it, so "a/bc" becomes "a". The bound dotdot
      // keeps the root slash and any leading ".." from being removed: after "../b", another ".."
      // leaves "..", and the next one gives "../..".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element of a rooted path, so "/a" does not
      // become "//a".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Reached when every element cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// Each input byte is looked at once, so the ampersands written here are not escaped again. Text
// that is already escaped is escaped a second time: "&lt;" becomes "&amp;lt;". Both quote
// characters are covered, so the result also fits inside a quoted attribute.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// The elements of `relative` that remain after ConfinedJoin's lexical rules,
// or its error.
Error LexicalElements(std::string_view relative, std::vector<std::string_view>& elements) {
  // Later system calls take C strings, which would end at an embedded zero byte and name a
  // different file.
  if (relative.find('\0') != std::string_view::npos) return kErrInvalidPath;
  size_t pos = 0;
  // The bound includes the end position, so an empty path still takes one turn, which yields an
  // empty element and adds nothing.
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view element = relative.substr(pos, slash - pos);
    pos = slash + 1;
    // Skipping empty elements also drops a leading slash: "/etc/x" is read as "etc/x" below the
    // base.
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // The depth may not go below the base even for a moment. "a/../b" leaves "b", but
      // "a/../../base/b" fails at the second "..", although it might lead back inside.
      if (elements.empty()) return kErrPathEscapesBase;
      elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  return Error();
}

}  // namespace

// Applies lexical rules only, so a link inside the base may still lead elsewhere;
// ConfinedJoinResolved checks that as well.
Result<std::string> ConfinedJoin(std::string_view base, std::string_view relative) {
  if (base.empty() || base.find('\0') != std::string_view::npos) return kErrInvalidPath;
  std::vector<std::string_view> elements;
  if (Error err = LexicalElements(relative, elements)) return err;
  std::string out = CleanPath(base);
  if (elements.empty()) return out;
  // A base of "." is dropped so that the result is "a/b" and not "./a/b".
  if (out == ".") out.clear();
  for (std::string_view element : elements) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(element);
  }
  return out;
}

namespace {

// The absolute path `p` with every symbolic link, "." and ".." resolved on
// the file system, following links one element at a time (a dangling link
// is followed through its text, so it cannot point outside unnoticed).
// Elements that do not exist are taken as written.
Result<fs::path> Resolve(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return errors::Wrap("resolve path: %w", errors::New(ec.message()));
  const fs::path elements = absolute.relative_path();
  // A queue, because the elements of a link's target are put in front of those still waiting.
  std::deque<fs::path> pending(elements.begin(), elements.end());
  fs::path current = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    fs::path element = std::move(pending.front());
    pending.pop_front();
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // All links in the current path are already resolved, so its textual parent is the real one.
      // The parent of the root is the root itself.
      current = current.parent_path();
      continue;
    }
    fs::path next = current / element;
    const fs::file_status st = fs::symlink_status(next, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return errors::Wrap("resolve path: %w", errors::New(ec.message()));
    }
    if (!ec && fs::is_symlink(st)) {
      // Forty links are followed and the next one fails, which also ends a cycle of links.
      if (++links > 40) {
        return errors::Wrap("resolve path: %w", errors::New("too many levels of symbolic links"));
      }
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return errors::Wrap("resolve path: %w", errors::New(ec.message()));
      // An absolute target starts again from the root. A relative one continues from the current
      // path, which is still the folder holding the link because the link's own name was not
      // added.
      if (target.is_absolute()) current = target.root_path();
      const fs::path rel = target.relative_path();
      pending.insert(pending.begin(), rel.begin(), rel.end());
      continue;
    }
    current = std::move(next);
  }
  return current;
}

// Compares whole elements, so "/srv/data2" is not within "/srv/data" although the text begins the
// same. A path equal to the base counts as within.
bool Within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ConfinedJoinResolved(std::string_view base, std::string_view relative) {
  Result<std::string> joined = ConfinedJoin(base, relative);
  if (!joined.ok()) return joined.error();
  // The base is resolved too: if it is itself reached through a link, the two paths can only be
  // compared after both have been followed.
  Result<fs::path> resolved_base = Resolve(fs::path(CleanPath(base)));
  if (!resolved_base.ok()) return resolved_base.error();
  Result<fs::path> resolved = Resolve(fs::path(*joined));
  if (!resolved.ok()) return resolved.error();
  if (!Within(*resolved, *resolved_base)) return kErrPathEscapesBase;
  return resolved->string();
}

// ---- Files opened below a root folder ----

namespace {

constexpr int kMaxLinks = 40;  // as Resolve, and the kernel's own limit
// O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY keeps
// a terminal from becoming the process's controlling one.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source gives up its descriptor, so that just one object closes it.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

long OpenAt2(int dir_fd, const char* path, int flags, uint64_t resolve) {
  // Zeroed first, since the kernel rejects values it does not expect in the unused fields.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
}

Error SystemError(std::string_view format, int err) {
  return errors::Wrap(format, errors::New(std::error_code(err, std::generic_category()).message()));
}

Error OpenError(int err) {
  // ENOTDIR means that a plain file stands where a folder is needed, as in "file.txt/x", so
  // nothing can exist at that path.
  if (err == ENOENT || err == ENOTDIR) return kErrNotExist;
  return SystemError("open: %w", err);
}

Result<OpenedFile> Opened(Fd fd) {
  struct stat st {};
  // Asks the descriptor and not the name, so the info describes the file that was opened even if
  // the name now leads elsewhere. On failure fd still owns the descriptor and closes it.
  if (::fstat(fd.get(), &st) != 0) return SystemError("open: %w", errno);
  return OpenedFile(fd.release(), st);
}

// Expects an absolute path and starts after its first slash: "/srv/data" gives "srv" and "data",
// and "/" gives no elements.
std::vector<std::string> SplitAbsolute(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Resolve's walk, done on descriptors: the place reached so far is
// `names` (absolute elements, no links among them); `dirs[i]` is an O_PATH
// descriptor of the folder at depth i, empty where it was not needed yet or
// where the place does not exist; the first `existing` names exist.
class Walk {
 public:
  Walk(int root_fd, const std::vector<std::string>& root_elements)
      : names_(root_elements), existing_(root_elements.size()) {
    // There is one slot more than names, as slot 0 stands for "/". For "/srv/data" there are three
    // slots and only the last is filled; Up fills the others when a link climbs above the root
    // folder.
    dirs_.resize(names_.size() + 1);
    // A duplicate, so the walk can close its descriptors while the RootDir keeps its own.
    dirs_.back() = Fd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  }

  Error Run(std::deque<std::string> pending) {
    // The constructor cannot return an error, so a failed duplication is reported here.
    if (dirs_.back().get() < 0) return SystemError("resolve path: %w", errno);
    int links = 0;
    while (!pending.empty()) {
      std::string element = std::move(pending.front());
      pending.pop_front();
      if (element.empty() || element == ".") continue;
      if (element == "..") {
        if (Error err = Up()) return err;
        continue;
      }
      if (existing_ < names_.size()) {  // below a missing element: taken as written
        names_.push_back(std::move(element));
        continue;
      }
      // With O_PATH and O_NOFOLLOW a link is opened itself instead of its target, so the type
      // check and the reading below concern the same object.
      Fd next(::openat(dirs_.back().get(), element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        if (errno != ENOENT && errno != ENOTDIR) return SystemError("resolve path: %w", errno);
        // The name is added without raising existing_, which marks this element and those after it
        // as missing.
        names_.push_back(std::move(element));
        continue;
      }
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return SystemError("resolve path: %w", errno);
      if (!S_ISLNK(st.st_mode)) {
        // Names, descriptors and the count grow together, which keeps dirs_ one longer than
        // existing_.
        names_.push_back(std::move(element));
        dirs_.push_back(std::move(next));
        ++existing_;
        continue;
      }
      if (++links > kMaxLinks) {
        return errors::Wrap("resolve path: %w", errors::New("too many levels of symbolic links"));
      }
      // readlinkat cuts a long text without an error, so only a result shorter than the buffer is
      // known to be complete. A 10-byte target gets 11 bytes and fits at once; where the reported
      // size is 0, the buffer doubles from 1 until the text fits.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      for (;;) {
        ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
        if (n < 0) return SystemError("resolve path: %w", errno);
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      // Everything reached so far is dropped and the walk restarts at "/". Whether it comes back
      // below the root folder is judged at the end by Within.
      if (!target.empty() && target[0] == '/') {
        names_.clear();
        dirs_.clear();
        dirs_.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dirs_.back().get() < 0) return SystemError("resolve path: %w", errno);
        existing_ = 0;
      }
      std::vector<std::string> parts;
      size_t pos = 0;
      while (pos <= target.size()) {
        size_t slash = target.find('/', pos);
        if (slash == std::string::npos) slash = target.size();
        // Keeps "." and ".." for the main loop, since ".." must apply to the folder really reached
        // once earlier links are followed.
        if (slash > pos) parts.emplace_back(target.substr(pos, slash - pos));
        pos = slash + 1;
      }
      pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return Error();
  }

  // Meaningful only after Run, as it judges the final place: a link may leave the root folder on
  // the way and return to it.
  bool Within(const std::vector<std::string>& base) const {
    if (names_.size() < base.size()) return false;
    for (size_t i = 0; i < base.size(); ++i) {
      if (names_[i] != base[i]) return false;
    }
    return true;
  }

  // Opens the place reached for reading.
  Result<OpenedFile> Open() {
    if (existing_ < names_.size()) return kErrNotExist;
    const int here = dirs_.back().get();
    struct stat st {};
    if (::fstat(here, &st) != 0) return SystemError("open: %w", errno);
    Fd fd;
    // A folder is reopened through its own descriptor, with no name looked up. "/" must take this
    // branch because it has no parent slot.
    if (S_ISDIR(st.st_mode) || names_.empty()) {
      fd = Fd(::openat(here, ".", kOpenFlags | O_DIRECTORY));
    } else {
      // Reopened by name from its folder: O_NOFOLLOW refuses a link put in
      // its place since the walk looked.
      fd = Fd(
          ::openat(dirs_[dirs_.size() - 2].get(), names_.back().c_str(), kOpenFlags | O_NOFOLLOW));
    }
    if (fd.get() < 0) return OpenError(errno);
    return Opened(std::move(fd));
  }

 private:
  // Called only for ".." in link targets, as OpenBeneath passes elements already free of it. A
  // missing last element just loses its name, having no descriptor to drop.
  Error Up() {
    if (names_.empty()) return Error();  // "/.." is "/"
    if (existing_ == names_.size()) {
      Fd& parent = dirs_[dirs_.size() - 2];
      if (parent.get() < 0) {
        parent = Fd(::openat(dirs_.back().get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return SystemError("resolve path: %w", errno);
      }
      dirs_.pop_back();
      --existing_;
    }
    names_.pop_back();
    return Error();
  }

  std::vector<std::string> names_;
  std::vector<Fd> dirs_;
  size_t existing_;
};

}  // namespace

RootDir::~RootDir() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object holds -1, which OpenBeneath answers with kErrInvalidPath.
RootDir::RootDir(RootDir&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      elements_(std::move(other.elements_)),
      openat2_(other.openat2_) {
  other.fd_ = -1;
}

RootDir& RootDir::operator=(RootDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    path_ = std::move(other.path_);
    elements_ = std::move(other.elements_);
    openat2_ = other.openat2_;
  }
  return *this;
}

Result<RootDir> RootDir::Open(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return kErrInvalidPath;
  // Links are resolved once here, so elements_ holds none; Walk::Within depends on that when it
  // compares names.
  Result<fs::path> resolved = Resolve(fs::path(CleanPath(path)));
  if (!resolved.ok()) return resolved.error();
  RootDir root;
  root.path_ = resolved->string();
  // O_PATH gives a handle for lookups only, and O_DIRECTORY makes the open fail for anything but a
  // folder.
  root.fd_ = ::open(root.path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root.fd_ < 0) return SystemError("open root: %w", errno);
  root.elements_ = SplitAbsolute(root.path_);
  // Containers may filter the call out (ENOSYS or EPERM): the walk serves then.
  long probe = OpenAt2(root.fd_, ".", O_PATH | O_CLOEXEC, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (probe >= 0) {
    ::close(static_cast<int>(probe));
    root.openat2_ = true;
  }
  return root;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_), info_(other.info_) {
  other.fd_ = -1;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    info_ = other.info_;
    other.fd_ = -1;
  }
  return *this;
}

// From here on the caller must close the descriptor.
int OpenedFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<OpenedFile> OpenBeneath(const RootDir& root, std::string_view relative) {
  if (root.fd_ < 0) return kErrInvalidPath;
  std::vector<std::string_view> elements;
  if (Error err = LexicalElements(relative, elements)) return err;
  std::string joined;
  // Rebuilt from the cleaned elements so that both ways of opening see the same path:
  // "a/./b//c/../d" becomes "a/b/d".
  for (std::string_view element : elements) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(element);
  }
  if (joined.empty()) joined = ".";

  if (root.openat2_) {
    for (;;) {
      // Refusing all links means that this quick way answers only for paths without any; even a
      // link that stays inside the root folder goes to the walk.
      long fd = OpenAt2(root.fd_, joined.c_str(), kOpenFlags,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
      if (fd >= 0) return Opened(Fd(static_cast<int>(fd)));
      if (errno == EINTR) continue;
      // A link on the way (ELOOP), or a rename racing the lookup (EAGAIN,
      // EXDEV): the walk decides. Anything else is the answer itself.
      if (errno != ELOOP && errno != EAGAIN && errno != EXDEV) return OpenError(errno);
      break;
    }
  }

  Walk walk(root.fd_, root.elements_);
  if (Error err = walk.Run(std::deque<std::string>(elements.begin(), elements.end()))) return err;
  // Checked before Open, so nothing outside is opened for reading, and a place outside gives the
  // same error whether or not it exists. With root "/srv/data", a link to "../data/x" passes and
  // one to "/etc" fails.
  if (!walk.Within(root.elements_)) return kErrPathEscapesBase;
  return walk.Open();
}

}  // namespace nabix::text
