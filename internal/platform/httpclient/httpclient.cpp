/*
 * Performs HTTP requests over libcurl and words its errors in the style of Go's net/http. Do,
 * HeadersOnly and Stream all go through Perform, which validates the request, sets up a fresh
 * transfer and drives it on the calling thread until it ends, fails or its context is done. A
 * Transfer on Perform's stack links that loop to the libcurl callbacks: they collect the answer,
 * vet redirects and addresses, and record why they stopped. Perform then uses those records to
 * tell a deliberate stop from a refusal or a real failure.
 */
#include "internal/platform/httpclient/httpclient.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <curl/curl.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "internal/platform/text/text.h"

namespace nabix::httpclient {
namespace {

using Clock = ctx::Clock;

std::mutex g_ca_mu;
std::string g_extra_ca_file;  // guarded by g_ca_mu

// Returns a copy made under the lock, so a request keeps its own path even if another is set
// meanwhile.
std::string ExtraCAFile() {
  std::lock_guard lock(g_ca_mu);
  return g_extra_ca_file;
}

void EnsureCurlInitialized() {
  static std::once_flag once;
  // Never cleaned up: requests may run until the process ends.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Independent of the locale, unlike std::tolower, and leaves bytes outside A-Z alone.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// RFC 7230 token characters.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Go's url.Error operation: "Post" for "POST".
std::string Op(std::string_view method) {
  // Only the letters after the first are lowered: "DELETE" becomes "Delete", while "post" stays as
  // it is. An empty method gives an empty string.
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = AsciiLower(op[i]);
  return op;
}

// The URL as error texts show it: quoted, without user-info. A "%w" in it is
// written "%25w" so that it cannot be taken for the wrapped cause.
std::string ShownURL(std::string_view url) {
  // User-info is removed before quoting, so that a password never reaches an error text.
  std::string shown = text::Quote(RedactURL(url));
  // Stepping by 4 moves past the "%25w" just written: "a%wb" becomes "a%25wb" and the search
  // resumes at "b".
  for (size_t pos = 0; (pos = shown.find("%w", pos)) != std::string::npos; pos += 4) {
    shown.replace(pos, 2, "%25w");
  }
  return shown;
}

// The method and URL that error texts name.
struct Target {
  // Both are views, so the strings behind them must outlive the Target; Perform keeps them for its
  // whole call.
  std::string_view method;
  std::string_view url;
};

Error URLError(const Target& r, std::string_view reason) {
  return errors::Errorf("{} {}: {}", Op(r.method), ShownURL(r.url), reason);
}

Error URLErrorWrap(const Target& r, const Error& cause, std::string_view suffix = "") {
  // The URL is part of the format string here, which is why ShownURL has to rewrite its "%w".
  std::string format = Op(r.method) + " " + ShownURL(r.url) + ": %w";
  // The suffix is ours and holds no "%w".
  format.append(suffix);
  return errors::Wrap(format, cause);
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  bool follow = true;
  bool headers_only = false;
  const StreamHandlers* handlers = nullptr;

  // The answer being read; reset at every status line.
  int status = 0;
  Headers headers;
  // Kept apart from `location` so that a Location header with an empty value still counts as
  // present.
  bool saw_location = false;
  std::string location;  // the Location header's value

  // Besides marking the answer, this ends the header deadline, makes later header lines count as
  // trailers and selects the wording of a timeout error.
  bool final_headers = false;  // the final answer's headers are complete
  // A callback that returns 0 makes libcurl report a write error; this flag lets Perform turn that
  // into success.
  bool stopped_by_us = false;  // we ended the transfer on purpose
  Response response;
  std::string effective_url;
  CURL* easy = nullptr;

  const Options* options = nullptr;
  std::string refused;  // why the address check refused a connection
};

// `location` resolved against the URL that answered with it; "" when it
// does not resolve.
std::string RedirectTarget(CURL* easy, const std::string& location) {
  // Points into memory owned by the easy handle, so it is not freed here, unlike `joined` below.
  char* current = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) {
    return {};
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Setting a relative URL on a handle that already holds one resolves it against the first: "c"
  // on a page at "/a/b" gives "/a/c". An absolute location replaces the whole URL.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* joined = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK) return {};
  std::string out = joined;
  curl_free(joined);
  return out;
}

// libcurl calls this once per header line, status line and closing blank line included. Returning
// anything but `n` aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->final_headers) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // A status line opens a new header block. Clearing here keeps headers of an interim answer or a
  // followed redirect out of the final response.
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->headers.clear();
    t->saw_location = false;
    t->location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 302 Found" has its first space at index 8, so the three characters from index 9
      // give 302. A code that does not parse leaves the status 0.
      std::string_view code = line.substr(sp + 1, 3);
      t->status = static_cast<int>(text::Atoi(code).value_or(0));
    }
    return n;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;  // folded or malformed: ignored
    // Split at the first colon only, so a value may contain more of them.
    Header h{std::string(line.substr(0, colon)), text::TrimSpace(line.substr(colon + 1))};
    if (EqualFoldASCII(h.name, "Location")) {
      t->saw_location = true;
      t->location = h.value;
    }
    t->headers.push_back(std::move(h));
    return n;
  }

  // The end of one header block: interim answers and redirects being
  // followed are not final.
  if (t->status / 100 == 1) return n;
  // A 3xx without a Location cannot be followed, so it falls through and becomes the final answer,
  // as does each 3xx when redirects are not followed.
  if (t->follow && t->status / 100 == 3 && t->saw_location) {
    if (!t->options->check_redirect) return n;
    // The check runs before libcurl contacts the new target. An error stops the transfer with
    // `stopped_by_us` still false, so Perform reports `refused` instead of returning a response.
    // The target passed in is empty when the location did not resolve.
    if (Error err = t->options->check_redirect(RedirectTarget(t->easy, t->location)); err) {
      t->refused = err.message();
      return 0;
    }
    return n;
  }

  t->final_headers = true;
  t->response.status = t->status;
  // Moving is fine because `t->headers` is not used again: with final_headers set, later lines
  // return at the top.
  t->response.headers = std::move(t->headers);
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    t->response.url = url;
  }
  if (t->headers_only) {
    t->stopped_by_us = true;
    return 0;  // ends the transfer; the body is never read
  }
  // The handler sees the status, headers and URL before any body byte. When it returns false the
  // transfer ends, and Perform still returns this response as a success.
  if (t->handlers != nullptr && t->handlers->on_response &&
      !t->handlers->on_response(t->response)) {
    t->stopped_by_us = true;
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // When streaming, the data goes to on_data and response.body stays empty; without an on_data the
  // bytes are read and dropped.
  if (t->handlers != nullptr) {
    if (t->handlers->on_data && !t->handlers->on_data(std::string_view(data, n))) {
      t->stopped_by_us = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

// Called for each connection libcurl opens, with the address it has already resolved. Checking
// here rather than on the host name covers redirects too, and a name that resolves to an internal
// address.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->public_addresses_only) {
    const auto a = netaddr::FromSockaddr(&addr->addr, addr->addrlen);
    const std::string_view range = a ? netaddr::SpecialRange(*a) : "unknown family";
    // An empty range means a public address. An address in a special range passes only if
    // allowed_networks contains it; one of unknown family has no value to look up and is refused.
    if (!range.empty() && !(a && t->options->allowed_networks.Contains(*a))) {
      t->refused =
          fmt::format("refused to connect to {} ({})", a ? netaddr::Format(*a) : "?", range);
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps the socket from leaking into child processes.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  const auto* files = static_cast<const std::vector<std::string>*>(user);
  // Added to the store libcurl has filled with the system's authorities.
  for (const std::string& file : *files) {
    // A file that cannot be loaded fails the transfer, rather than letting it go on without the
    // authority that was asked for.
    if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), file.c_str(), nullptr) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsHTTPScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

// The first match wins. A missing header and one with an empty value both give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

std::string RedactURL(std::string_view url) {
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  // Only "//" at the start or right after "scheme:" opens an authority.
  if (slashes > 0) {
    std::string_view scheme = url.substr(0, slashes);
    // For something like "x/y//z" the slashes are part of a path, so the text is returned
    // unchanged.
    if (scheme.back() != ':') return std::string(url);
    scheme.remove_suffix(1);
    bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      valid = valid &&
              (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (!valid) return std::string(url);
  }
  size_t start = slashes + 2;
  // The authority ends at the first of these, so an "@" in the path or query is left alone.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

// Affects requests that start later: Perform reads the path once while setting up.
void SetExtraCAFileForTesting(std::string path) {
  std::lock_guard lock(g_ca_mu);
  g_extra_ca_file = std::move(path);
}

Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return errors::Errorf("net/http: invalid method {}", text::Quote(method));
  // Parsed only to reject a malformed URL early; the request keeps the text as given. Scheme and
  // host are left for Perform to check.
  auto parsed = text::ParseURL(url);
  if (!parsed.ok()) return parsed.error();
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// libcurl must be initialised before the first handle is made, and a handle is only made through a
// Client.
Client::Client(Options options) : options_(std::move(options)) { EnsureCurlInitialized(); }

Result<Response> Client::Do(const ctx::Context& ctx, const Request& request) const {
  return Perform(ctx, request, Mode::kWholeBody, nullptr);
}

Result<Response> Client::HeadersOnly(const ctx::Context& ctx, const Request& request) const {
  return Perform(ctx, request, Mode::kHeadersOnly, nullptr);
}

// Blocks until the transfer ends and runs the handlers on the calling thread, so they need to live
// only as long as this call.
Result<Response> Client::Stream(const ctx::Context& ctx, const Request& request,
                                const StreamHandlers& handlers) const {
  return Perform(ctx, request, Mode::kStream, &handlers);
}

// Handles are made per call and nothing in the client changes, so calls do not share transfer
// state; a connection is not reused by the next request either.
Result<Response> Client::Perform(const ctx::Context& ctx, const Request& request, Mode mode,
                                 const StreamHandlers* handlers) const {
  // What Go's transport refuses before any byte is sent.
  const std::string method = request.method.empty() ? "GET" : request.method;
  const Target shown{method, request.url};
  // Repeated from NewRequest because a Request's fields can be set without it.
  if (!IsToken(method)) return errors::Errorf("net/http: invalid method {}", text::Quote(method));
  auto parsed = text::ParseURL(request.url);
  if (!parsed.ok()) return URLErrorWrap(shown, parsed.error());
  if (!IsHTTPScheme(parsed->scheme)) {
    return URLError(shown, "unsupported protocol scheme " + text::Quote(parsed->scheme));
  }
  if (parsed->host.empty()) return URLError(shown, "http: no Host in request URL");
  for (const Header& h : request.headers) {
    if (!IsToken(h.name)) {
      return URLError(shown, "net/http: invalid header field name " + text::Quote(h.name));
    }
    // A line break in a value would end the header early and let the rest pass as further headers.
    if (text::HasLineBreakOrNUL(h.value)) {
      return URLError(shown, "net/http: invalid header field value for " + text::Quote(h.name));
    }
  }
  if (Error err = ctx.Err()) return URLErrorWrap(shown, err);

  // Members of the cleanup run in reverse order: the multi handle goes first, then the easy
  // handle.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return URLError(shown, "cannot create a transfer");
  CURL* e = easy.get();

  Transfer t;
  t.follow = options_.follow_redirects;
  t.headers_only = mode == Mode::kHeadersOnly;
  t.handlers = mode == Mode::kStream ? handlers : nullptr;
  t.easy = e;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for timeouts, which is not workable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  // Applies the same limit to redirects, so with https_only a redirect to plain http fails instead
  // of being followed.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  t.options = &options_;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  if (options_.timeout > timefmt::Duration(0)) {
    // Rounded up because libcurl reads 0 as "no limit": 300 microseconds become 1 ms, where
    // truncation would switch the timeout off.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options_.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (options_.connect_timeout > timefmt::Duration(0)) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options_.connect_timeout).count();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  // libcurl keeps only a pointer to this vector and reads it when a TLS context is set up, so it
  // has to stay in scope until the loop below is done.
  std::vector<std::string> extra_ca;
  if (std::string hook = ExtraCAFile(); !hook.empty()) extra_ca.push_back(std::move(hook));
  if (!options_.ca_file.empty()) extra_ca.push_back(options_.ca_file);
  if (!extra_ca.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &extra_ca);
  }

  // These methods send a body even when it is empty, so that the request carries a Content-Length
  // of 0.
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Naming the method alone would not do: libcurl would then wait for a body that a HEAD answer
    // never has.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (body_method || !request.body.empty()) {
    // The explicit size lets the body contain NUL bytes. The data itself is not copied, so the
    // request must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // POST stays libcurl's own so that 301/302/303 turn it into a GET.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  bool has_accept = false, has_content_type = false;
  for (const Header& h : request.headers) {
    has_accept = has_accept || EqualFoldASCII(h.name, "Accept");
    has_content_type = has_content_type || EqualFoldASCII(h.name, "Content-Type");
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  // A name with nothing after the colon removes a header libcurl would add by itself. Without this
  // one, a larger body could wait for a "100 Continue" first.
  list = curl_slist_append(list, "Expect:");
  // The defaults are removed only when the caller set none; otherwise this line would compete with
  // the caller's own header.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  // libcurl does not copy the list, so it is owned here until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  curl_multi_add_handle(multi.get(), e);
  // Wake the poll at once when the context is done.
  CURLM* m = multi.get();
  // curl_multi_wakeup is the one multi call that may come from another thread, so the callback
  // does nothing else and leaves the context check to the loop.
  ctx::AfterDoneHandle wake = ctx.AfterDone([m] { curl_multi_wakeup(m); });

  std::optional<Clock::time_point> header_deadline;
  if (options_.header_timeout > timefmt::Duration(0)) {
    // One deadline for the whole way to the final headers: connecting, interim answers and
    // followed redirects all count against it.
    header_deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.header_timeout);
  }

  Error abort_error;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      abort_error = URLError(shown, curl_multi_strerror(mc));
      break;
    }
    // Looked at before the context, so a transfer that has just finished counts even if the
    // context ended at the same moment.
    if (running == 0) {
      int left = 0;
      code = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    if (Error err = ctx.Err()) {
      abort_error = URLErrorWrap(shown, err);
      break;
    }
    int wait_ms = 1000;
    if (header_deadline && !t.final_headers) {
      auto left = *header_deadline - Clock::now();
      if (left <= Clock::duration(0)) {
        abort_error = URLErrorWrap(shown, ctx::ErrDeadlineExceeded,
                                   " (Client.Timeout exceeded while awaiting headers)");
        break;
      }
      // Rounded up so the poll does not return just short of the deadline and spin: with 250.3 ms
      // left it waits 251 ms, with 5 s left the 1000 ms cap applies.
      wait_ms = static_cast<int>(
          std::min<int64_t>(wait_ms, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  // The callback uses the multi handle, which is freed on return, so it is unhooked first.
  wake.Stop();
  curl_multi_remove_handle(m, e);
  if (abort_error) return abort_error;

  // Both conditions are needed: a write error without the flag is a refused redirect or a real
  // failure.
  if (code == CURLE_WRITE_ERROR && t.stopped_by_us) code = CURLE_OK;
  // Looked at only on failure: when one address of a host is refused and libcurl connects to
  // another, the request still succeeds.
  if (code != CURLE_OK && !t.refused.empty()) return URLError(shown, t.refused);
  switch (code) {
    case CURLE_OK:
      break;
    // Covers the connect timeout as well as the overall one; whether the final headers had arrived
    // decides the wording.
    case CURLE_OPERATION_TIMEDOUT:
      return URLErrorWrap(shown, ctx::ErrDeadlineExceeded,
                          t.final_headers
                              ? " (Client.Timeout or context cancellation while reading body)"
                              : " (Client.Timeout exceeded while awaiting headers)");
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError(shown, fmt::format("stopped after {} redirects", options_.max_redirects));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError(shown, fmt::format("unsupported protocol scheme in redirect ({})",
                                         error_text[0] ? error_text : curl_easy_strerror(code)));
    default:
      // The error buffer has the more specific text, but libcurl does not fill it for each error,
      // hence the fallback.
      return URLError(
          shown, error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  }
  if (!t.final_headers) {
    // A transfer that ended without a final answer (should not happen).
    return URLError(shown, "malformed HTTP response");
  }
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(t.response);
}

}  // namespace nabix::httpclient
