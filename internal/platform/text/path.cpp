// Path cleaning, confined joins and HTML escaping.
#include <deque>
#include <filesystem>
#include <system_error>

#include "internal/platform/text/text.h"

namespace nabix::text {

namespace fs = std::filesystem;

const Error kErrPathEscapesBase = errors::New("path escapes base directory");
const Error kErrInvalidPath = errors::New("invalid path");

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
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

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

Result<std::string> ConfinedJoin(std::string_view base, std::string_view relative) {
  if (base.empty() || base.find('\0') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    return kErrInvalidPath;
  }
  std::vector<std::string_view> elements;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view element = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.empty()) return kErrPathEscapesBase;
      elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::string out = CleanPath(base);
  if (elements.empty()) return out;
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
  std::deque<fs::path> pending(elements.begin(), elements.end());
  fs::path current = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    fs::path element = std::move(pending.front());
    pending.pop_front();
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / element;
    const fs::file_status st = fs::symlink_status(next, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return errors::Wrap("resolve path: %w", errors::New(ec.message()));
    }
    if (!ec && fs::is_symlink(st)) {
      if (++links > 40) {
        return errors::Wrap("resolve path: %w", errors::New("too many levels of symbolic links"));
      }
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return errors::Wrap("resolve path: %w", errors::New(ec.message()));
      if (target.is_absolute()) current = target.root_path();
      const fs::path rel = target.relative_path();
      pending.insert(pending.begin(), rel.begin(), rel.end());
      continue;
    }
    current = std::move(next);
  }
  return current;
}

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
  Result<fs::path> resolved_base = Resolve(fs::path(CleanPath(base)));
  if (!resolved_base.ok()) return resolved_base.error();
  Result<fs::path> resolved = Resolve(fs::path(*joined));
  if (!resolved.ok()) return resolved.error();
  if (!Within(*resolved, *resolved_base)) return kErrPathEscapesBase;
  return resolved->string();
}

}  // namespace nabix::text
