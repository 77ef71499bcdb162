/*
 * Unpacks the theme tree held in the executable into a folder on disk. A theme.toml in the target
 * ends the work at once; otherwise each file passes the skip check, has its parent folders made
 * and is written. An Error that tests true is a failure and goes straight back to the caller,
 * leaving the files written so far in place.
 */
#include "themes/embed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/log/log.h"
#include "nabix_default_theme_tree.h"

namespace nabix::themes {

namespace {

namespace fs = std::filesystem;

// EEXIST is also what mkdir reports for a plain file of that name, hence the stat.
Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::New("mkdir " + path + ": not a directory");
  }
  return errors::New("mkdir " + path + ": " + std::strerror(errno));
}

Error WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::New("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which could change errno.
      Error err = errors::New("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errors::New("close " + path + ": " + std::strerror(errno));
  return {};
}

// Creates every folder on the way to `rel`'s parent that is not made yet.
Error MakeParents(const std::string& target, std::string_view rel) {
  // For "views/a/post.html" this makes "views", then "views/a"; `target` itself must exist.
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    if (Error err = MakeDir(target + "/" + std::string(rel.substr(0, slash)))) return err;
  }
  return {};
}

// Tests the start of each path component: "x/.snapshots-1/y" is skipped, "x.snapshots" is not.
bool Skipped(std::string_view rel) {
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start).starts_with(".snapshots")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

const http::EmbeddedTree& DefaultTheme() { return DefaultThemeTree(); }

Error EnsureDefaultTheme(const std::string& target,
                         const std::function<void(std::string_view rel)>& written) {
  struct stat st;
  if (::stat((target + "/theme.toml").c_str(), &st) == 0) return {};
  if (Error err = MakeDir(target)) return err;
  const http::EmbeddedFile* manifest = nullptr;
  int count = 0;
  // The tree is sorted by path, which is the depth-first walk in name order.
  for (const http::EmbeddedFile& f : DefaultTheme().files()) {
    if (Skipped(f.path)) continue;
    if (f.path == "theme.toml") {
      manifest = &f;  // written last: its presence marks a finished extraction
      continue;
    }
    if (Error err = MakeParents(target, f.path)) return err;
    if (Error err = WriteFile(target + "/" + std::string(f.path), f.data)) return err;
    if (written) written(f.path);
    ++count;
  }
  if (manifest != nullptr) {
    if (Error err = WriteFile(target + "/theme.toml", manifest->data)) return err;
    if (written) written(manifest->path);
    ++count;
  }
  log::Printf("[Theme] Extracted embedded default theme ({} files) to {}\n", count, target);
  return {};
}

}  // namespace nabix::themes
