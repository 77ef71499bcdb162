// File trees compiled into the executable, and serving them.
//
// The build turns a folder into a table of paths and bytes (cmake/embed.cmake:
// nabix_embed_tree); the generated function returns an EmbeddedTree over it.
// Paths are relative, "/"-separated, without a leading "/" ("assets/app.js").
// The bytes live in the executable's read-only data for the whole process,
// so trees and the views they hand out are valid forever and safe to share
// between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nabix::http {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

class EmbeddedTree {
 public:
  EmbeddedTree() = default;
  // The files, in any order; the tree keeps them sorted by path.
  explicit EmbeddedTree(std::vector<EmbeddedFile> files);

  // The file at `path`; null when there is none.
  const EmbeddedFile* find(std::string_view path) const;
  // True when `path` is a file or a folder holding at least one file.
  bool exists(std::string_view path) const;
  // The files under folder `dir`, with "dir/" removed from their paths; empty
  // when there are none.
  EmbeddedTree sub(std::string_view dir) const;
  // Every file, sorted by path (byte order).
  const std::vector<EmbeddedFile>& files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  std::vector<EmbeddedFile> files_;
};

struct EmbeddedOptions {
  // What the prefix itself, a folder, and (with spa_fallback) every path that
  // names no file answer, with status 200.
  std::string index = "index.html";
  bool spa_fallback = true;
  // Files under this folder have content-hashed names: they are sent with
  // "Cache-Control: public, max-age=31536000, immutable". The index file is
  // sent with "Cache-Control: no-cache". Empty: no Cache-Control for assets.
  std::string immutable_dir = "assets/";
};

}  // namespace nabix::http
