// Text helpers whose results must match the Go standard library byte for
// byte, because stored data, peers and the behaviour of the system follow it:
// UTF-8 runes, Unicode white space and case, number and boolean reading,
// float text, URL escapes and parsing, path cleaning, HTML escaping and the
// one confined path join that every file access under a base folder uses.
//
// UTF-8 is decoded as Go decodes it: a byte that does not start a valid,
// shortest-form sequence of a code point up to U+10FFFF (surrogates
// excluded) counts as one rune U+FFFD of one byte. Nothing here splits a
// valid multi-byte character.
//
// All functions are pure (ConfinedJoinResolved, RootDir and OpenBeneath read
// the file system) and safe to call from any thread. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "internal/platform/errors/errors.h"

namespace nabix::text {

// ---- Runes ----

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1..4, or 0 for empty input
};

// The first rune of `s` (Go's utf8.DecodeRuneInString).
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 bytes of `r`; a surrogate or a value beyond U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Number of runes, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// True when `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// `s` with each invalid byte written as U+FFFD, one for each byte (Go's
// string([]rune(s))): "a\xFF\xFEb" becomes "a\uFFFD\uFFFDb". A valid text
// comes back as it is.
std::string ReplaceInvalidUTF8(std::string s);

// `s` itself when it has at most `max_runes` runes; otherwise its first
// `max_runes` runes, each invalid byte among them written as U+FFFD (the
// result of Go's string([]rune(s)[:max_runes])).
std::string TruncateRunes(std::string_view s, size_t max_runes);

// ---- Unicode classes (Unicode 15, as Go's unicode package) ----

// White space: \t \n \v \f \r, space, U+0085, U+00A0 and the other
// White_Space characters (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Not U+200B or U+FEFF.
bool IsSpace(char32_t r);
bool IsLetter(char32_t r);  // general category L
bool IsNumber(char32_t r);  // general category N (Nd, Nl, No)
bool IsDigit(char32_t r);   // general category Nd

// Whether `s` holds a CR, LF or NUL byte: what a header value must not.
bool HasLineBreakOrNUL(std::string_view s);

// Where `needle` first occurs in `s`, npos when it does not (Go's
// strings.Index); an empty needle is found at 0. Pages search whole bodies
// with it, so it skips ahead 32 bytes at a time where the processor can.
size_t Index(std::string_view s, std::string_view needle);

// `s` without leading and trailing white space (Go's strings.TrimSpace).
std::string TrimSpace(std::string_view s);

// The pieces of `s` between runs of white space; none for a blank text
// (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view s);

// `s` with each run of ASCII white space (space, \t, \n, \v, \f, \r) as
// one blank, at either end too: "\ta \n b " is " a b ". Other white space,
// such as U+00A0, stays.
std::string CollapseASCIISpace(std::string_view s);

// ---- Case ----

// Simple per-character lower and upper casing (Go's strings.ToLower and
// ToUpper: no special casing, so "ß" stays and "İ" lowers to "i"). A text
// that is not pure ASCII has its invalid bytes written as U+FFFD, as Go does.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equality under simple Unicode case folding (Go's strings.EqualFold):
// "POST.Published" equals "post.published", "K" equals the Kelvin sign.
bool EqualFold(std::string_view a, std::string_view b);

// ---- Numbers and booleans ----

// Go's strconv.Atoi: an optional "+" or "-", then one or more ASCII digits,
// within the range of int64. No white space, no underscores, no base prefix.
std::optional<int64_t> Atoi(std::string_view s);

// Go's strconv.ParseBool: exactly "1", "t", "T", "TRUE", "true", "True" are
// true and "0", "f", "F", "FALSE", "false", "False" are false.
std::optional<bool> ParseBool(std::string_view s);

// Go's strconv.FormatFloat(v, fmt, -1, 64): the shortest digits that read
// back as `v`, in format 'e' ("1.5e+06"), 'f' ("1500000", never an exponent)
// or 'g' (exponent form when the decimal exponent is below -4 or at least
// 6: "1e+06", "123456", "0.0001", "1e-05"). Exponents have at least two
// digits. NaN is "NaN", infinities "+Inf" and "-Inf". Any other `fmt` is
// taken as 'g'.
std::string FormatFloat(double v, char fmt = 'g');

// A double in its plain text form (Go's %v): FormatFloat(v, 'g').
std::string FormatFloatValue(double v);

// `s` in double quotes with special characters escaped (Go's strconv.Quote,
// the %q form): '"' and '\' get a backslash; \a \b \f \n \r \t \v; other
// control bytes and invalid bytes as \xhh; other non-printable characters
// (such as U+00A0) as \uhhhh or \Uhhhhhhhh; printable characters as they are.
std::string Quote(std::string_view s);

// ---- URL escapes (Go's net/url) ----

// Escapes every byte except letters, digits and "-._~$&+:=@" as %XX with
// upper-case hex (Go's url.PathEscape; one path segment, so "/" is escaped).
std::string PathEscape(std::string_view s);

// Escapes every byte except letters, digits and "-._~" as %XX with
// upper-case hex; a space becomes "+" (Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);

// `s` with every byte that may not stand in a URI as %XX with upper-case hex:
// controls, space, `"<>\^`{|}`, DEL and bytes from 0x80. Everything else,
// "%" and the reserved characters included, stays, so an encoded URL comes
// back unchanged ("/a b/图?q=%41" gives "/a%20b/%E5%9B%BE?q=%41").
std::string EscapeNonURIBytes(std::string_view s);

// Reverse of PathEscape: "%XX" (either case of hex) becomes its byte, "+"
// stays. A "%" not followed by two hex digits gives nullopt.
std::optional<std::string> PathUnescape(std::string_view s);

// As PathUnescape, and "+" becomes a space (Go's url.QueryUnescape).
std::optional<std::string> QueryUnescape(std::string_view s);

// ---- Base64 ----

// `bytes` in URL-safe base64 without padding (Go's
// base64.RawURLEncoding), as the segments of a signed token: "\xfb\xff"
// gives "-_8".
std::string Base64URLEncode(std::string_view bytes);

// ---- URLs ----

// A URL reference split as Go's url.Parse splits it.
struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  std::string opaque;  // "x" of "mailto:x": a scheme and no "/" after it
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;      // decoded
  std::string host;          // host and optional ":port", as written
  std::string path;          // decoded
  std::string escaped_path;  // the path as written
  std::string raw_query;     // after "?", not decoded or checked
  bool force_query = false;  // a "?" with nothing after it
  bool omit_host = false;    // a scheme and "/" without "//" ("http:/x")
  std::string fragment;      // after "#", decoded
  std::string raw_fragment;  // after "#", as written

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port digits after the host; empty when there are none.
  std::string port() const;
  // The URL written out as Go's URL.String writes it: user-info and host
  // escaped again, the path as written when that is a valid encoding of
  // `path` (else `path` escaped, so clearing `escaped_path` gives the
  // standard encoding), the query as written, the fragment as `raw_fragment`
  // on the same terms. "http://h/a%20b?q#f" comes back unchanged.
  std::string String() const;
};

// Parses `raw` as Go's url.Parse does, with one hardening: a control byte
// (below 0x20, or 0x7F) anywhere, fragment included, is refused. Failures,
// with Go's texts after "parse \"<url>\": ":
//   - "net/url: invalid control character in URL";
//   - "missing protocol scheme" (a leading ":");
//   - "first path segment in URL cannot contain colon" (a relative
//     reference such as "a:b/c" is refused; "./a:b" is fine);
//   - in an authority ("//host"): "missing ']' in host", "invalid port
//     \":x\" after host" (the port must be digits), "invalid character \" \"
//     in host name" (ASCII host bytes other than letters, digits and
//     "-._~!$&'()*+,;=:[]<>\"" are refused; bytes from 0x80 pass),
//     "net/url: invalid userinfo";
//   - "invalid URL escape \"%zz\"" for a bad escape in path, host, userinfo
//     or fragment (a host may escape only bytes from 0x80, and "%25").
// The query and an opaque part are not checked. The scheme is lower-cased;
// the host is kept as written.
Result<URL> ParseURL(std::string_view raw);

// True when ParseURL succeeds.
bool URLParses(std::string_view raw);

// ---- Paths ----

// Go's path.Clean: the shortest equivalent slash-separated path. Repeated
// slashes collapse, "." elements go, ".." removes the element before it
// ("/.." is "/"; a relative path keeps leading ".."), no trailing slash
// except for "/"; an empty result is ".".
std::string CleanPath(std::string_view path);

// HTML escaping of the five characters & ' < > " as "&amp;", "&#39;",
// "&lt;", "&gt;", "&#34;" (Go's html.EscapeString). Nothing else changes.
std::string EscapeHTML(std::string_view s);

// The errors of ConfinedJoin and ConfinedJoinResolved, for errors::Is.
extern const Error kErrPathEscapesBase;  // "path escapes base directory"
extern const Error kErrInvalidPath;      // "invalid path"

// Joins `relative` (slash-separated) under `base`, lexically, and guarantees
// the result lies inside `base` or is `base` itself:
//   - empty and "." elements are skipped and repeated slashes collapse;
//   - a leading "/" does not make `relative` absolute: it is taken relative
//     to `base` (as a URL path is), so "/a" under "/srv" is "/srv/a";
//   - ".." removes the element before it; a ".." that would climb above
//     `base` fails with kErrPathEscapesBase ("a/../b" is fine, "../b" and
//     "a/../../b" are not);
//   - a NUL byte in either argument, or an empty `base`, fails with
//     kErrInvalidPath.
// The result is CleanPath(base) followed by "/" and the remaining elements.
// Containment is by elements, never by string prefix, so "/srv/ab" is not
// inside "/srv/a". Symbolic links are not looked at; see below.
Result<std::string> ConfinedJoin(std::string_view base, std::string_view relative);

// ConfinedJoin, then resolves symbolic links, "." and ".." of both the base
// and the joined path on the file system (missing trailing parts are taken
// as they are), and checks by elements that the resolved path stays under
// the resolved base. Returns the resolved absolute path, which is what the
// caller should open. A link inside `base` that points outside it fails with
// kErrPathEscapesBase; a file-system error while resolving is returned
// wrapped as "resolve path: %w".
Result<std::string> ConfinedJoinResolved(std::string_view base, std::string_view relative);

// ---- Files opened below a root folder ----
//
// The descriptor form of ConfinedJoinResolved, for serving files: open the
// root once at start-up, then each request costs one open and one fstat.
//
//   Result<text::RootDir> root = text::RootDir::Open(folder);   // once
//   Result<text::OpenedFile> f = text::OpenBeneath(*root, rel);  // per request
//   if (!f.ok()) -> 404 (kErrPathEscapesBase, kErrInvalidPath, kErrNotExist
//                  or another error wrapped as "resolve path: %w" / "open: %w")
//   S_ISREG(f->info().st_mode) -> send f->fd() with sendfile; the
//                  OpenedFile closes it when it goes out of scope.
//   S_ISDIR(...)   -> the caller may open rel + "/" + index the same way.
//
// OpenBeneath accepts and refuses exactly what ConfinedJoinResolved(root's
// path, relative) accepts and refuses, and opens the file that path names:
// the same lexical rules for `relative`, symbolic links followed (also
// absolute ones, and links that leave the root and come back), and the
// resolved place checked by elements to lie under the root. It differs in
// two ways: the root is resolved once, at RootDir::Open; and the file is
// opened through descriptors, so a symbolic link swapped in after a path
// was checked cannot redirect the open (openat2 also refuses any escape
// from renames racing it; the walk does not catch a folder moved out of
// the root while it runs).

// ENOENT or ENOTDIR from OpenBeneath: the resolved place does not exist.
extern const Error kErrNotExist;  // "file does not exist"

class OpenedFile;

// A folder opened for OpenBeneath: its path with symbolic links resolved as
// ConfinedJoinResolved resolves a base, and a directory descriptor of it.
// The folder must exist at Open; later renames or relinks of the path do
// not change which folder it is. Move-only; closes its descriptor when
// destroyed. Immutable after Open, so one RootDir may be shared by any
// number of threads without a lock.
class RootDir {
 public:
  // `path` resolved and opened. Fails with kErrInvalidPath for an empty
  // path or one holding NUL, or with "open root: %w" when it is not an
  // existing folder.
  static Result<RootDir> Open(std::string_view path);

  RootDir() = default;  // holds no folder; OpenBeneath fails on it
  ~RootDir();
  RootDir(RootDir&& other) noexcept;
  RootDir& operator=(RootDir&& other) noexcept;
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  // The resolved absolute path ("" for an empty RootDir).
  const std::string& path() const { return path_; }

 private:
  friend Result<OpenedFile> OpenBeneath(const RootDir& root, std::string_view relative);

  int fd_ = -1;                        // O_PATH descriptor of the folder
  std::string path_;                   // resolved, absolute
  std::vector<std::string> elements_;  // path_ split at "/"
  bool openat2_ = false;               // the kernel answers openat2 here
};

// A file or folder opened by OpenBeneath: an owned read-only descriptor
// (close-on-exec, and non-blocking so that a FIFO cannot stall the open; a
// regular file reads the same either way) and its fstat metadata taken on
// that descriptor. Move-only; closes the descriptor when destroyed unless
// release() handed it on.
class OpenedFile {
 public:
  OpenedFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int fd() const { return fd_; }
  const struct stat& info() const { return info_; }
  // The descriptor, now owned by the caller; this object then holds none.
  int release();

 private:
  int fd_;
  struct stat info_;
};

// Opens `relative` below `root` (see above). With openat2 it is one
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) call; a path that meets a
// symbolic link, or a kernel without openat2, takes a walk one element at a
// time from the root descriptor with O_NOFOLLOW, reading each link and
// following it by hand. Errors: kErrInvalidPath, kErrPathEscapesBase (as
// ConfinedJoin, or a link leading out of the root), kErrNotExist, "resolve
// path: %w" (a loop of links, a folder that may not be searched) and
// "open: %w" (the final open failed, such as for lack of permission).
Result<OpenedFile> OpenBeneath(const RootDir& root, std::string_view relative);

}  // namespace nabix::text
