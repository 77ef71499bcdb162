/*
 * Reads a multipart body as it arrives and turns it into text values in memory and uploads in
 * temporary files. ReadMultipart() checks the Content-Type, lets one MultipartParser fill a new
 * form, and hands that form to the Context for later calls. The parser works on a sliding buffer:
 * run() walks the boundary lines, part() reads a part's headers and picks its destination, and
 * body() passes bytes to emit() until the next delimiter.
 */
#include "internal/platform/http/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace nabix::http {

namespace {

constexpr std::size_t kReadStep = 64 * 1024;
constexpr std::size_t kMaxPartHeader = 16 * 1024;
constexpr Key<MultipartForm*> kFormKey{"http.multipart_form"};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerCopy(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(Lower(c));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A media type's parameters ("form-data; name=\"f\"; filename=\"a b\""):
// names lower-cased, quoted values unescaped. The type itself goes to `type`.
std::vector<std::pair<std::string, std::string>> MediaParams(std::string_view value,
                                                             std::string* type) {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a ';' this is npos: substr() then takes the whole value as the type, and the loop
  // below does not run.
  std::size_t i = value.find(';');
  *type = LowerCopy(Trim(value.substr(0, i)));
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
    // A piece with no '=' of its own is skipped. In "form-data; x; name=f" the first '=' after x
    // lies beyond the next ';', so i moves to that ';' instead of taking "x; name" as a name.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = LowerCopy(Trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    // Inside quotes a ';' belongs to the value, so the closing quote is looked for first: "a;b"
    // gives a;b. Anything between that quote and the next ';' is ignored.
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash escapes only a special character; before anything else
        // it is a literal one, as in the unescaped Windows paths some
        // browsers send ("C:\dir\a.txt").
        if (value[j] == '\\' && j + 1 < value.size() &&
            std::string_view("()<>@,;:\\\"/[]?=").find(value[j + 1]) != std::string_view::npos) {
          ++j;
        }
        v.push_back(value[j]);
        ++j;
      }
      if (j < value.size()) ++j;  // closing quote
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      v = std::string(Trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// The first match wins, and "" stands for both absent and empty. `name` must be lower case, since
// MediaParams() lower-cased the keys and the comparison is exact.
std::string Param(const std::vector<std::pair<std::string, std::string>>& params,
                  std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// One parser serves one run() over one body. Bytes of buf_ before pos_ are consumed, and pos_
// never passes buf_.size(), so the unread count is buf_.size() - pos_. The context, options and
// form must outlive the parser.
class MultipartParser {
 public:
  MultipartParser(Context& ctx, const MultipartOptions& options, std::string boundary,
                  MultipartForm* form)
      : ctx_(ctx),
        options_(options),
        dash_("--" + boundary),
        delim_("\r\n--" + boundary),
        form_(form) {}

  Error run() {
    // Skip the preamble up to the first boundary line.
    for (;;) {
      std::size_t at = buf_.find(dash_, pos_);
      if (at != std::string::npos && (at == 0 || buf_[at - 1] == '\n')) {
        pos_ = at + dash_.size();
        break;
      }
      if (at != std::string::npos) {
        pos_ = at + 1;
        continue;
      }
      if (eof_) return errors::New("multipart: NextPart: EOF");
      // Keeps the last dash_.size() bytes for the next search. A boundary cut off by the end of
      // the buffer has at most one byte less, and the extra byte lets the check for the newline
      // before it still work.
      if (buf_.size() - pos_ > dash_.size()) pos_ = buf_.size() - dash_.size();
      if (Error err = fill()) return err;
    }
    for (std::size_t parts = 0;; ++parts) {
      // After a boundary: "--" ends the form, else the line ends.
      if (Error err = need(2)) return err;
      if (buf_.compare(pos_, 2, "--") == 0) return Error();
      while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) {
        ++pos_;
        if (Error err = need(2)) return err;
      }
      if (buf_.compare(pos_, 2, "\r\n") != 0)
        return errors::New("multipart: malformed boundary line");
      pos_ += 2;
      // Tested after the closing "--" has been ruled out, so a form of exactly max_parts parts
      // passes and one more part fails.
      if (parts >= options_.max_parts) return errors::New("multipart: too many parts");
      if (Error err = part()) return err;
    }
  }

 private:
  // Appends up to kReadStep bytes. A read of zero bytes sets eof_ and still succeeds, so callers
  // look at the buffer once more; the next call is the one that fails. Offsets into buf_ taken
  // before a call may be stale after it, because the consumed front may be erased.
  Error fill() {
    if (eof_) return errors::New("multipart: unexpected EOF");
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kReadStep);
    Result<std::size_t> n = ctx_.read_body(buf_.data() + old, kReadStep);
    if (!n.ok()) {
      buf_.resize(old);
      return n.error();
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return Error();
  }

  // At least `n` unread bytes, or an error at the end.
  Error need(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      if (eof_) return errors::New("multipart: unexpected EOF");
      if (Error err = fill()) return err;
    }
    return Error();
  }

  Error part() {
    // Headers up to the empty line.
    std::string head;
    for (;;) {
      if (buf_.compare(pos_, 2, "\r\n") == 0 && buf_.size() - pos_ >= 2) {
        pos_ += 2;  // no headers at all
        break;
      }
      std::size_t end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        // `head` keeps the CRLF of its last header line, so each find("\r\n") in the loop below
        // succeeds.
        head = buf_.substr(pos_, end + 2 - pos_);
        pos_ = end + 4;
        break;
      }
      if (buf_.size() - pos_ > kMaxPartHeader)
        return errors::New("multipart: part header too large");
      if (Error err = fill()) return err;
    }
    std::string disposition, content_type;
    std::size_t p = 0;
    while (p < head.size()) {
      std::size_t e = head.find("\r\n", p);
      std::string_view line = std::string_view(head).substr(p, e - p);
      p = e + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = LowerCopy(Trim(line.substr(0, colon)));
      std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-disposition" && disposition.empty()) disposition = value;
      if (name == "content-type" && content_type.empty()) content_type = value;
    }
    std::string type;
    auto params = MediaParams(disposition, &type);
    std::string field = Param(params, "name");
    std::string filename = Param(params, "filename");
    if (std::size_t slash = filename.find_last_of("/\\"); slash != std::string::npos) {
      filename = filename.substr(slash + 1);
    }

    if (field.empty()) return body(nullptr, nullptr);  // not a form field: skipped
    // This also takes parts with filename="" and names that end in a slash: both leave an empty
    // file name and are stored as text.
    if (filename.empty()) {
      std::string text;
      if (Error err = body(&text, nullptr)) return err;
      form_->values_.emplace_back(std::move(field), std::move(text));
      return Error();
    }
    UploadedFile file;
    file.field = std::move(field);
    file.filename = std::move(filename);
    file.content_type = std::move(content_type);
    std::string dir = options_.temp_dir;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec || dir.empty()) dir = "/tmp";
    }
    std::string tmpl = dir + "/nabix-upload-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errors::Errorf("multipart: create temporary file: {}", std::strerror(errno));
    file.temp_path = tmpl;
    // Listed before a byte is written, and in step with saved_ under the same index: if body()
    // fails, the form's destructor finds the file and unlinks it. `file` is copied here, so the
    // size and digest are set later on files_.back().
    form_->files_.push_back(file);
    form_->saved_.push_back(false);
    Sink sink{fd, EVP_MD_CTX_new(), 0};
    EVP_DigestInit_ex(sink.md, EVP_sha256(), nullptr);
    // An error waits until the digest context is freed and the descriptor closed, so both are
    // released on either path. A close() failure is reported when nothing failed earlier.
    Error err = body(nullptr, &sink);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sink.md, digest, &len);
    EVP_MD_CTX_free(sink.md);
    if (::close(fd) != 0 && !err)
      err = errors::Errorf("multipart: write: {}", std::strerror(errno));
    if (err) return err;
    form_->files_.back().size = sink.size;
    form_->files_.back().sha256 = Hex(digest, len);
    return Error();
  }

  struct Sink {
    int fd;
    EVP_MD_CTX* md;
    uint64_t size;
  };

  // With neither target the bytes are dropped, which is how unnamed parts are skipped. The text
  // limit counts all fields together, so two fields of 6 MiB break a limit of 10 MiB.
  Error emit(std::string_view bytes, std::string* text, Sink* sink) {
    if (bytes.empty()) return Error();
    if (text != nullptr) {
      text_bytes_ += bytes.size();
      if (text_bytes_ > options_.max_text_bytes) return errors::New("multipart: message too large");
      text->append(bytes);
    }
    if (sink != nullptr) {
      EVP_DigestUpdate(sink->md, bytes.data(), bytes.size());
      if (!WriteAll(sink->fd, bytes.data(), bytes.size())) {
        return errors::Errorf("multipart: write: {}", std::strerror(errno));
      }
      sink->size += bytes.size();
    }
    return Error();
  }

  // The part's bytes up to the next delimiter, which is consumed.
  Error body(std::string* text, Sink* sink) {
    for (;;) {
      std::size_t at = buf_.find(delim_, pos_);
      if (at != std::string::npos) {
        Error err = emit(std::string_view(buf_).substr(pos_, at - pos_), text, sink);
        pos_ = at + delim_.size();
        return err;
      }
      // Everything but a possible start of the delimiter can go.
      std::size_t keep = std::min(buf_.size() - pos_, delim_.size() - 1);
      // With the 5-byte delimiter "\r\n--X" and 100 unread bytes, 4 stay and 96 go out, so memory
      // does not grow with the size of a file.
      std::size_t safe = buf_.size() - keep;
      if (safe > pos_) {
        if (Error err = emit(std::string_view(buf_).substr(pos_, safe - pos_), text, sink)) {
          return err;
        }
        pos_ = safe;
      }
      if (Error err = fill()) return err;
    }
  }

  Context& ctx_;
  const MultipartOptions& options_;
  std::string dash_;
  std::string delim_;
  MultipartForm* form_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::size_t text_bytes_ = 0;
};

MultipartForm::~MultipartForm() {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!saved_[i]) ::unlink(files_[i].temp_path.c_str());
  }
}

std::string MultipartForm::value(std::string_view field) const {
  for (const auto& [k, v] : values_) {
    if (k == field) return v;
  }
  return "";
}

bool MultipartForm::has_value(std::string_view field) const {
  for (const auto& [k, v] : values_) {
    if (k == field) return true;
  }
  return false;
}

const UploadedFile* MultipartForm::file(std::string_view field) const {
  for (const UploadedFile& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Error MultipartForm::save(const UploadedFile& file, const std::string& dest, unsigned mode) {
  std::size_t index = static_cast<std::size_t>(&file - files_.data());
  if (index >= files_.size()) return errors::New("multipart: file of another form");
  if (saved_[index]) return errors::New("multipart: file already saved");
  // rename() cannot cross file systems and gives EXDEV; the contents are then copied and the
  // original unlinked. On other errors, or a failed copy, saved_ stays false and the temporary
  // file is still removed with the form.
  if (::rename(file.temp_path.c_str(), dest.c_str()) != 0) {
    if (errno != EXDEV) return errors::Errorf("multipart: save: {}", std::strerror(errno));
    std::error_code ec;
    std::filesystem::copy_file(file.temp_path, dest,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return errors::Errorf("multipart: save: {}", ec.message());
    ::unlink(file.temp_path.c_str());
  }
  // Set before chmod(): the upload has left temp_path by now, even if giving it the mode fails and
  // the call returns an error.
  saved_[index] = true;
  if (::chmod(dest.c_str(), static_cast<mode_t>(mode)) != 0) {
    return errors::Errorf("multipart: save: {}", std::strerror(errno));
  }
  return Error();
}

Result<MultipartForm*> ReadMultipart(Context& ctx, const MultipartOptions& options) {
  // A repeated call gets the stored form without touching the body again, and its options have no
  // effect.
  if (const auto* form = ctx.value(kFormKey)) return *form;
  std::string type;
  auto params = MediaParams(ctx.header("Content-Type"), &type);
  if (type != "multipart/form-data") {
    return errors::New("request Content-Type isn't multipart/form-data");
  }
  std::string boundary = Param(params, "boundary");
  if (boundary.empty()) return errors::New("no multipart boundary param in Content-Type");
  auto form = std::make_shared<MultipartForm>();
  MultipartParser parser(ctx, options, boundary, form.get());
  if (Error err = parser.run()) return err;  // `form` goes, and its files with it
  // Taken before the move empties `form`. The context gets the owner and the key after a
  // successful run(), so a failed parse leaves nothing stored.
  MultipartForm* raw = form.get();
  ctx.hold(std::move(form));
  ctx.set_value(kFormKey, raw);
  return raw;
}

}  // namespace nabix::http
