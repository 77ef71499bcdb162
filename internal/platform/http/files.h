// Sending files from disk: one file (SendFile) and whole folders
// (Routes::serve_dir), for GET and HEAD.
//
// SendFile follows the standard file-serving rules: Last-Modified from the
// file time (whole seconds, no ETag); If-Match, If-Unmodified-Since (412),
// If-None-Match "*" and If-Modified-Since (304 when the file is not newer);
// Range "bytes=a-b", "a-", "-n" and several ranges (multipart/byteranges),
// honoured only when If-Range, if given, equals the file time; an
// unsatisfiable range answers 416 with "Content-Range: bytes */<size>";
// Accept-Ranges; Content-Length. Ranges whose sizes add up to more than the
// file are ignored (the whole file is sent).
//
// The body is never read into memory: the answer is committed with its
// length and the file's bytes go out by sendfile(2) from the I/O thread
// (several ranges as one multipart body), so middleware after next() sees
// the status and size but no recorded body. Compressed answers are made in
// memory up to 64 KiB and streamed beyond. A file that cannot be opened, or
// is not a regular file, is answered with status 404 and no body, so the
// application's 404 handler answers.
//
// serve_dir keeps the files its I/O-thread lookups found open, in a small
// cache per thread (up to 64 files of at most 1 MiB; one unused for 10 s
// is closed at that thread's next lookup). Each answer first stats the
// name again and takes the cached descriptor only when the name leads to
// the same file (device, inode) with the same change time, else opens the
// name afresh through the root's confinement; the answer's metadata is
// always that stat's, and its bytes are read as the file is when sent. So
// a file that is written, renamed, linked, removed or replaced is seen at
// once. The one difference from opening every time: a cached file whose
// folder is moved out of the root, unchanged itself, is still served
// through a symbolic link put in that folder's place. A cached file that
// is removed keeps its disk space until its entry goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/context.h"
#include "internal/platform/http/router.h"

namespace nabix::http {

struct SendResult {
  // The status answered (200, 206, 304, 404, 412, 416).
  int status = 0;
  // Body bytes handed to the connection.
  uint64_t bytes_sent = 0;
  // True when sending failed or the client left before the end, as far as
  // the handler can know: file bytes leave after SendFile returns, so a
  // client that leaves during them is not seen here.
  bool interrupted = false;
};

struct SendFileOptions {
  // The content type; when empty, a Content-Type the handler set already,
  // else the type of the extension, else a sniff of the first 512 bytes.
  std::string content_type;
  // When not empty, "Content-Disposition: attachment" with this download
  // name: a quoted ASCII fallback and filename*=UTF-8''<percent-encoded>
  // (RFC 6266; a space is %20).
  std::string attachment_name;
  // Compress with gzip when the client accepts it, no Range is asked and the
  // type is compressible (CompressibleType); adds Content-Encoding and
  // Vary: Accept-Encoding.
  bool gzip = false;
  // Called with the chosen content type just before the headers go out, to
  // add headers that depend on it (nosniff, a sandbox policy, ...).
  std::function<void(Context&, std::string_view content_type)> decorate;
  // Called once with how the answer ended: the result SendFile returns,
  // with `interrupted` also set when sending failed or the client left
  // while the file's bytes went out. On the I/O thread once those bytes
  // have left (or failed), or before SendFile returns when nothing was
  // left to send; it must not block.
  std::function<void(const SendResult&)> sent;
};

// Answers the request with the file at `path` (used as given: confine it
// first, see text::ConfinedJoinResolved).
SendResult SendFile(Context& ctx, const std::string& path, const SendFileOptions& options = {});

// Whether an Accept-Encoding value allows gzip (q-values honoured; "*"
// counts).
bool AcceptsGzip(std::string_view accept_encoding);

// The header value for an attachment named `name` (see attachment_name).
std::string ContentDisposition(std::string_view name);

struct DirOptions {
  // The file a folder answers with; a folder without it answers 404.
  std::string index = "index.html";
  SendFileOptions file;  // gzip, decorate, ...
};

}  // namespace nabix::http
