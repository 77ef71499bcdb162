// Multipart form data (file uploads), parsed while the body arrives: file
// parts go straight to temporary files, with their size and SHA-256 counted
// on the way; text fields are kept in memory. The route's body limit bounds
// the whole upload (beyond it the answer becomes 413).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/context.h"

namespace nabix::http {

struct MultipartOptions {
  // Folder for the temporary files; "" is the system's (TMPDIR or /tmp).
  std::string temp_dir;
  // All text fields together, in bytes.
  std::size_t max_text_bytes = 10 * 1024 * 1024;
  // Parts of the form, files and fields together.
  std::size_t max_parts = 1000;
};

struct UploadedFile {
  std::string field;         // the part's form name
  std::string filename;      // its file name, last path element ("/" or "\")
  std::string content_type;  // the part's Content-Type; "" when it has none
  std::string temp_path;     // where the bytes are now (mode 0600)
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// A parsed form. Owned by the request's Context: its temporary files are
// removed when the request ends, unless save() moved them.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // The first value of a text field; "" when absent.
  std::string value(std::string_view field) const;
  bool has_value(std::string_view field) const;
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

  // The first file part of `field`; null when absent.
  const UploadedFile* file(std::string_view field) const;
  const std::vector<UploadedFile>& files() const { return files_; }

  // Moves the upload to `dest` (a rename, or a copy across file systems) and
  // gives it `mode`. The file is then the caller's and is no longer removed.
  Error save(const UploadedFile& file, const std::string& dest, unsigned mode = 0644);

 private:
  friend class MultipartParser;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<UploadedFile> files_;
  std::vector<bool> saved_;
};

// Reads the request body as multipart/form-data. The form lives until the
// request ends. Fails when the Content-Type is not multipart/form-data with a
// boundary, on malformed input, on the limits above, when the body is larger
// than the route allows (ErrBodyTooLarge) or the client stops sending; the
// temporary files of a failed parse are removed at once. A second call
// returns the same form.
Result<MultipartForm*> ReadMultipart(Context& ctx, const MultipartOptions& options = {});

}  // namespace nabix::http
