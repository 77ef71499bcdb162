// Images named by URL: an upload of this site, or a remote image fetched
// with every connection's address checked.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "internal/media/detail.h"
#include "internal/media/files.h"
#include "internal/media/optimizer.h"
#include "internal/platform/context/context.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/platform/uuid/uuid.h"

namespace nabix::media {
namespace {

constexpr size_t kMaxRemoteBytes = 52428800;  // 50 MiB
constexpr std::string_view kUploadsPrefix = "/uploads/";

// What a URL names, decided once for every step.
struct Target {
  std::string trimmed;
  bool remote = false;
  // Local: the path below the upload folder ("/" separators) and the text
  // that names it back to the caller (the decoded path of a full URL).
  std::string relative;
  std::string shown;
};

bool HasHTTPScheme(std::string_view s) {
  const std::string lower = text::ToLower(s.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string StripUploads(std::string_view path) {
  if (path.size() > kUploadsPrefix.size() - 1 && path.size() > 8 &&
      path.starts_with(kUploadsPrefix)) {
    path.remove_prefix(kUploadsPrefix.size());
  }
  return std::string(path);
}

Target Classify(std::string_view url) {
  Target t;
  t.trimmed = text::TrimSpace(url);
  if (!HasHTTPScheme(t.trimmed)) {
    t.relative = StripUploads(t.trimmed);
    t.shown = t.trimmed;
    return t;
  }
  Result<text::URL> parsed = text::ParseURL(t.trimmed);
  if (parsed.ok() && parsed->path.size() > 8 && parsed->path.starts_with(kUploadsPrefix)) {
    t.relative = StripUploads(parsed->path);
    t.shown = parsed->path;
    return t;
  }
  t.remote = true;
  return t;
}

// The file a local target names, confined to the upload folder (no "..",
// no link out); outside is a file that does not exist.
struct Local {
  std::string path;     // resolved, to open
  std::string display;  // the folder and the relative part, for messages
};

Result<Local> Resolve(const Target& t, const std::string& upload_dir) {
  Local l;
  l.display = text::CleanPath(upload_dir + "/" + t.relative);
  Result<std::string> resolved = text::ConfinedJoinResolved(upload_dir, t.relative);
  if (!resolved.ok()) {
    return errors::Wrapf(resolved.error(), "local image not found at {}: %w", l.display);
  }
  l.path = *resolved;
  return l;
}

// Read through a descriptor opened beneath the upload folder, so that a
// link swapped in after Resolve cannot lead the read outside it.
Result<std::string> ReadLocal(const Target& t, const std::string& upload_dir, const Local& l) {
  auto not_found = [&](const Error& err) {
    return errors::Wrapf(err, "local image not found at {}: %w", l.display);
  };
  Result<text::RootDir> root = text::RootDir::Open(upload_dir);
  if (!root.ok()) return not_found(root.error());
  Result<text::OpenedFile> f = text::OpenBeneath(*root, t.relative);
  if (!f.ok()) return not_found(f.error());
  if (!S_ISREG(f->info().st_mode)) return not_found(errors::New("not a regular file"));
  Result<std::string> bytes = files::ReadFD(f->fd(), l.display);
  if (!bytes.ok()) return not_found(bytes.error());
  return bytes;
}

struct Fetched {
  int status = 0;
  std::string body;
  Error read_error;  // the body broke off after the headers
};

// GET under `timeout`, the body cut at 50 MiB; fails only when no answer
// came at all. With `only_ok`, an answer other than 200 is not read.
Result<Fetched> Fetch(const std::string& url, timefmt::Duration timeout, const FetchPolicy& policy,
                      bool only_ok) {
  httpclient::Options o;
  o.timeout = timeout;
  o.max_redirects = 10;
  o.public_addresses_only = true;
  o.allowed_networks = policy.allowed_networks;
  httpclient::Client client(std::move(o));
  Result<httpclient::Request> req = httpclient::NewRequest("GET", url);
  if (!req.ok()) return req.error();
  Fetched f;
  bool answered = false;
  httpclient::StreamHandlers h;
  h.on_response = [&](const httpclient::Response& r) {
    answered = true;
    f.status = r.status;
    if (only_ok && r.status != 200) return false;
    // Room for the announced length up front, within the cut: a body of
    // many megabytes is then not copied each time it outgrows its buffer.
    const std::string length = httpclient::HeaderValue(r.headers, "Content-Length");
    uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (ec == std::errc() && end == length.data() + length.size()) {
      f.body.reserve(static_cast<size_t>(std::min<uint64_t>(announced, kMaxRemoteBytes)));
    }
    return true;
  };
  h.on_data = [&](std::string_view chunk) {
    const size_t room = kMaxRemoteBytes - f.body.size();
    f.body.append(chunk.substr(0, room));
    return f.body.size() < kMaxRemoteBytes;
  };
  Result<httpclient::Response> r = client.Stream(ctx::Background(), *req, h);
  if (!r.ok()) {
    if (!answered) return r.error();
    f.read_error = r.error();
  }
  return f;
}

// "data:image/<label>;base64," and the bytes, written once into one buffer.
std::string DataURL(std::string_view label, std::string_view bytes) {
  std::string out = "data:image/";
  out += label;
  out += ";base64,";
  const size_t head = out.size();
  out.resize(head + 4 * ((bytes.size() + 2) / 3));
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + head),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(head + static_cast<size_t>(n));
  return out;
}

// InspectURL on a URL classified already, so that both steps of
// OptimizeURL read the URL the same way.
Result<URLInspectResult> InspectTarget(const Target& t, const std::string& upload_dir,
                                       const FetchPolicy& policy) {
  if (t.trimmed.empty()) return errors::New("empty image url");
  std::string bytes;
  if (t.remote) {
    Result<Fetched> f = Fetch(t.trimmed, std::chrono::seconds(10), policy, true);
    if (!f.ok()) return errors::Wrap("failed to fetch remote image: %w", f.error());
    if (f->status != 200) return errors::Errorf("remote image responded with HTTP {}", f->status);
    if (f->read_error) return errors::Wrap("failed to read remote image: %w", f->read_error);
    bytes = std::move(f->body);
  } else {
    Result<Local> l = Resolve(t, upload_dir);
    if (!l.ok()) return l.error();
    Result<std::string> read = ReadLocal(t, upload_dir, *l);
    if (!read.ok()) return read.error();
    bytes = std::move(*read);
  }
  Result<ImageInfo> info = InspectImageBytes(bytes);
  if (!info.ok())
    return errors::Wrap("failed to inspect image format/dimensions: %w", info.error());
  URLInspectResult r;
  r.url = t.trimmed;
  r.width = info->width;
  r.height = info->height;
  r.file_size = static_cast<int64_t>(bytes.size());
  r.format = info->format;
  r.preview_url = t.remote ? DataURL(info->format, bytes) : t.trimmed;
  return r;
}

}  // namespace

Result<URLInspectResult> InspectURL(std::string_view url, const std::string& upload_dir,
                                    const FetchPolicy& policy) {
  return InspectTarget(Classify(url), upload_dir, policy);
}

Result<URLOptimizeResult> OptimizeURL(std::string_view url, const std::string& upload_dir,
                                      bool save_as_new, bool overwrite,
                                      const OptimizerOptions& opts, const FetchPolicy& policy) {
  const auto start = std::chrono::steady_clock::now();
  const Target t = Classify(url);
  Result<URLInspectResult> inspected = InspectTarget(t, upload_dir, policy);
  if (!inspected.ok()) return inspected.error();
  std::string original;
  Local local;
  if (t.remote) {
    if (overwrite) return errors::New(std::string(kOverwriteRemoteRefusal));
    Result<Fetched> f = Fetch(t.trimmed, std::chrono::seconds(15), policy, false);
    if (!f.ok()) return errors::Wrap("failed to fetch remote image: %w", f.error());
    original = std::move(f->body);  // whatever arrived, whatever the status
  } else {
    Result<Local> l = Resolve(t, upload_dir);
    if (!l.ok()) return l.error();
    local = std::move(*l);
    Result<std::string> read = ReadLocal(t, upload_dir, local);
    if (!read.ok()) return read.error();
    original = std::move(*read);
  }

  URLOptimizeResult out;
  const std::string ext = files::Extension(local.path);
  if (overwrite && text::ToLower(ext) == ".gif") {
    // An animation would be replaced by its first frame as JPEG bytes.
    OptimizeResult& r = out.result;
    r.original_size = r.optimized_size = static_cast<int64_t>(original.size());
    r.skipped = true;
    r.skip_reason = "Format .gif does not require lossy resize";
    r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return out;
  }

  // A file replaced in place keeps its name, and with it the type it is
  // recorded and served as ("nosniff"): a PNG stays PNG then, whatever
  // convert_to_webp says.
  const bool png_as_jpeg = inspected->format == "png" && opts.convert_to_webp && !overwrite;
  Result<OptimizedBuffer> optimized = detail::OptimizeBufferTo(original, opts, png_as_jpeg);
  if (!optimized.ok()) return optimized.error();
  out.result = optimized->result;
  const std::string_view label = optimized->png ? "png" : "jpeg";
  out.preview_data_url = DataURL(label, optimized->bytes);

  if (overwrite) {
    if (Error err = files::ReplaceWithBackup(local.path, original, optimized->bytes, opts, ext)) {
      return err;
    }
    out.saved_url = t.shown;
    out.overwritten = true;
    return out;
  }
  if (save_as_new) {
    const timefmt::Time now = timefmt::NowUTC();
    const std::string month = fmt::format("{:04d}/{:02d}", now.Year(), now.Month());
    const std::string dir = upload_dir + "/images/" + month;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows in the write
    const std::string name = uuid::New() + (label == "png" ? ".png" : ".jpg");
    if (!files::WriteNew(dir + "/" + name, optimized->bytes)) {
      out.saved_url = "/uploads/images/" + month + "/" + name;
    }
  }
  return out;
}

}  // namespace nabix::media
