// Content types: by file extension, and by sniffing the first bytes of a body
// the way Go's http.DetectContentType does. Pure functions, thread-safe; the
// types returned are views of static text.
#pragma once

#include <string>
#include <string_view>

namespace nabix::http {

// The type for a file extension with its dot (".css"), compared without
// regard to ASCII case; "" when the table has none. Text types carry
// "; charset=utf-8"; ".js" and ".mjs" are "text/javascript; charset=utf-8".
std::string_view TypeByExtension(std::string_view ext);

// The extension of the last element of a slash-separated path, dot included
// (".gz" for "a.tar.gz"); "" when it has none.
std::string_view PathExtension(std::string_view path);

// The type of `data` from its first 512 bytes: HTML, XML, PDF, PostScript,
// text with a byte-order mark, images (ICO, BMP, GIF, WebP, PNG, JPEG),
// audio and video (AIFF, MP3, Ogg, MIDI, AVI, WAVE, MP4, WebM), fonts, gzip,
// ZIP, RAR and WebAssembly; "text/plain; charset=utf-8" when no byte looks
// binary; "application/octet-stream" otherwise.
std::string_view DetectContentType(std::string_view data);

// False for types whose bytes are compressed already (images other than SVG
// and BMP, audio, video, archives, WOFF fonts), for the optional gzip of
// static files. Parameters (";...") are ignored.
bool CompressibleType(std::string_view content_type);

}  // namespace nabix::http
