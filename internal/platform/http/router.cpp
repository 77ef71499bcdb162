/*
 * Turns route templates into a tree with one level per path segment, and looks request paths up in
 * it. Registration runs from Routes::handle through ParsePattern to RouteTree::add; lookup runs
 * from RouteTree::find to the recursive Walk, and both sides cut paths at "/" the same way. The
 * tree holds plain pointers, while AppState::endpoints owns the endpoints. RouteRef edits those
 * same objects after they are in the tree, so its settings need no second registration.
 */
#include "internal/platform/http/router.h"

#include <array>
#include <charconv>
#include <map>

#include "internal/platform/http/pipeline.h"
#include "internal/platform/log/log.h"

namespace nabix::http {

namespace {

// Must stay in the order of the Method enum: MethodName indexes it by the enum value, and
// ParseMethod casts the index found back to a Method.
constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};

enum class SegmentKind { kStatic, kUint, kString, kPath };

struct Segment {
  SegmentKind kind;
  std::string text;  // static text, or the parameter name
};

bool ValidParamName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "/posts/{id:uint}" gives static "posts", then uint "id". A trailing slash leaves an empty static
// segment: "/feed/" gives "feed" and "", which is what keeps it apart from "/feed"; "/" alone
// gives one empty segment.
std::vector<Segment> ParsePattern(const std::string& pattern) {
  if (pattern.empty() || pattern[0] != '/') {
    log::Fatalf("Fatal: route template \"{}\" must begin with \"/\"", pattern);
  }
  std::vector<Segment> out;
  std::string_view rest = std::string_view(pattern).substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (!seg.empty() && seg.front() == '{' && seg.back() == '}') {
      // The length cannot underflow: a one-character segment cannot be both "{" and "}", so it has
      // at least two characters here. "{}" leaves an empty name, which ValidParamName refuses.
      std::string_view inner = seg.substr(1, seg.size() - 2);
      std::string_view name = inner, type = "string";
      if (auto colon = inner.find(':'); colon != std::string_view::npos) {
        name = inner.substr(0, colon);
        type = inner.substr(colon + 1);
      }
      if (!ValidParamName(name)) {
        log::Fatalf("Fatal: route template \"{}\" has a bad parameter name", pattern);
      }
      SegmentKind kind;
      if (type == "string") {
        kind = SegmentKind::kString;
      } else if (type == "uint") {
        kind = SegmentKind::kUint;
      } else if (type == "path") {
        kind = SegmentKind::kPath;
        // Walk gives a path parameter the whole remainder and does not descend below its node, so
        // later segments could never match.
        if (!last) log::Fatalf("Fatal: route template \"{}\": {{:path}} must come last", pattern);
      } else {
        log::Fatalf("Fatal: route template \"{}\" has an unknown parameter type", pattern);
      }
      out.push_back({kind, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        log::Fatalf("Fatal: route template \"{}\" has a malformed parameter", pattern);
      }
      out.push_back({SegmentKind::kStatic, std::string(seg)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

bool IsUintSegment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  // Catches values too large for 64 bits: 18446744073709551615 passes, one more does not, and Walk
  // then tries the string child. Leading zeros are accepted.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  if (path.empty()) return prefix.empty() ? "/" : std::string(prefix);
  if (path[0] != '/') return std::string(prefix) + "/" + std::string(path);
  return std::string(prefix) + std::string(path);
}

// Brings a prefix to the form that can be appended directly: "api/" becomes "/api", and "/"
// becomes "", so joining never doubles a slash.
std::string NormalizePrefix(std::string_view prefix) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p[0] != '/') p.insert(p.begin(), '/');
  return p;
}

}  // namespace

std::string_view MethodName(Method m) { return kMethodNames[static_cast<std::size_t>(m)]; }

std::optional<Method> ParseMethod(std::string_view name) {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  }
  return std::nullopt;
}

namespace detail {

// There is one child per parameter kind, whatever the parameter's name: "/a/{id}" and "/a/{slug}"
// end at the same node, and for the same method the later replaces the earlier. std::less<> lets
// Walk search with a string_view without building a string.
struct RouteTree::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> uint_child;
  std::unique_ptr<Node> string_child;
  std::unique_ptr<Node> path_child;
  std::array<Endpoint*, kMethodCount> endpoints{};

  // The HEAD fallback is decided at this node, so a GET route on a more specific branch wins over
  // a HEAD route on a branch tried later.
  const Endpoint* endpoint_for(std::size_t method) const {
    const Endpoint* e = endpoints[method];
    if (e == nullptr && method == static_cast<std::size_t>(Method::kHead)) {
      e = endpoints[static_cast<std::size_t>(Method::kGet)];
    }
    return e;
  }
};

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
RouteTree::~RouteTree() = default;

Endpoint* RouteTree::add(Endpoint* endpoint) {
  std::vector<Segment> segments = ParsePattern(endpoint->pattern);
  endpoint->param_names.clear();
  Node* node = root_.get();
  for (const Segment& seg : segments) {
    std::unique_ptr<Node>* slot = nullptr;
    switch (seg.kind) {
      case SegmentKind::kStatic: {
        auto it = node->statics.find(seg.text);
        if (it == node->statics.end()) {
          it = node->statics.emplace(seg.text, std::make_unique<Node>()).first;
        }
        node = it->second.get();
        // Continues the segment loop, skipping the slot code below: static text adds no parameter
        // name.
        continue;
      }
      case SegmentKind::kUint:
        slot = &node->uint_child;
        break;
      case SegmentKind::kString:
        slot = &node->string_child;
        break;
      case SegmentKind::kPath:
        slot = &node->path_child;
        break;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    node = slot->get();
    // Names are kept on the endpoint because routes sharing a node may name the parameter
    // differently. Their order must match the order in which Walk pushes values.
    endpoint->param_names.push_back(seg.text);
  }
  Endpoint*& cell = node->endpoints[static_cast<std::size_t>(endpoint->method)];
  Endpoint* replaced = cell;
  cell = endpoint;
  return replaced;
}

namespace {

struct Search {
  std::string_view path;
  // Offsets rather than views, so that a path parameter can take everything from its segment to
  // the end of the path.
  std::vector<std::pair<std::size_t, std::size_t>> segments;  // offset, length
  std::size_t method;
  std::vector<std::string>* values;
};

// A template because RouteTree::Node is private and cannot be named here. Each failed branch pops
// the value it pushed. With "/a/{id:uint}/x" and "/a/{name}/y", the path "/a/7/y" pushes "7" as
// uint, fails at "y", pops it, then matches through the string child.
template <typename NodeT>
const Endpoint* Walk(const NodeT* node, Search& s, std::size_t i) {
  // Null when the node has no handler for the method, which sends the caller on to its next
  // alternative.
  if (i == s.segments.size()) return node->endpoint_for(s.method);
  auto [off, len] = s.segments[i];
  std::string_view seg = s.path.substr(off, len);
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    if (const Endpoint* e = Walk(it->second.get(), s, i + 1)) return e;
  }
  if (node->uint_child && IsUintSegment(seg)) {
    s.values->emplace_back(seg);
    if (const Endpoint* e = Walk(node->uint_child.get(), s, i + 1)) return e;
    s.values->pop_back();
  }
  if (node->string_child && !seg.empty()) {
    s.values->emplace_back(seg);
    if (const Endpoint* e = Walk(node->string_child.get(), s, i + 1)) return e;
    s.values->pop_back();
  }
  if (node->path_child) {
    // For "/uploads/{file:path}", "/uploads/a/b" yields "a/b", while "/uploads/" leaves nothing
    // and does not match.
    std::string_view rest = s.path.substr(off);
    if (!rest.empty()) {
      if (const Endpoint* e = node->path_child->endpoint_for(s.method)) {
        s.values->emplace_back(rest);
        return e;
      }
    }
  }
  return nullptr;
}

}  // namespace

// `values` is cleared first and is empty again whenever null is returned. "/a/b" is cut into (1,1)
// and (3,1) as offset and length; "/" gives (1,0), the empty segment that ParsePattern also
// produces.
const Endpoint* RouteTree::find(std::string_view method, std::string_view path,
                                std::vector<std::string>* values) const {
  values->clear();
  std::optional<Method> m = ParseMethod(method);
  if (!m || path.empty() || path[0] != '/') return nullptr;
  Search s{path, {}, static_cast<std::size_t>(*m), values};
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      s.segments.emplace_back(start, path.size() - start);
      break;
    }
    s.segments.emplace_back(start, slash - start);
    start = slash + 1;
  }
  return Walk(root_.get(), s, 0);
}

}  // namespace detail

RouteRef& RouteRef::body_limit_answer(int status, std::string content_type, std::string body) {
  for (detail::Endpoint* e : endpoints_) {
    e->too_large = detail::TooLargeAnswer{status, content_type, body};
  }
  return *this;
}

RouteRef& RouteRef::body_limit(std::size_t bytes) {
  for (detail::Endpoint* e : endpoints_) e->body_limit = bytes;
  return *this;
}

RouteRef& RouteRef::non_blocking() {
  for (detail::Endpoint* e : endpoints_) e->non_blocking = true;
  return *this;
}

RouteRef& RouteRef::compute() {
  for (detail::Endpoint* e : endpoints_) e->compute = true;
  return *this;
}

// Marks add up over repeated calls, whereas the other setters overwrite the earlier setting.
RouteRef& RouteRef::mark(const RouteMark& mark) {
  for (detail::Endpoint* e : endpoints_) e->marks.push_back(&mark);
  return *this;
}

RouteRef& RouteRef::inline_when(std::function<bool(Context&)> predicate) {
  for (detail::Endpoint* e : endpoints_) e->inline_when = predicate;
  return *this;
}

Routes::Routes(std::shared_ptr<detail::AppState> state, std::string prefix,
               std::vector<Middleware> middleware)
    : state_(std::move(state)), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

RouteRef Routes::handle(Method method, std::string_view path, std::vector<Middleware> mw,
                        Handler h) {
  std::vector<std::string> patterns;
  // In a group at "/api", "/" registers both "/api" and "/api/", so the returned RouteRef adjusts
  // two endpoints. An empty path registers just "/api".
  if (path == "/" && !prefix_.empty()) {
    patterns = {prefix_, prefix_ + "/"};
  } else {
    patterns = {JoinPath(prefix_, path)};
  }
  RouteRef ref;
  for (const std::string& pattern : patterns) {
    auto ep = std::make_unique<detail::Endpoint>();
    ep->pattern = pattern;
    ep->method = method;
    // Copied at registration, outer middleware before the route's own, so each endpoint carries
    // its complete list and lookup needs no knowledge of groups.
    ep->middleware = middleware_;
    ep->middleware.insert(ep->middleware.end(), mw.begin(), mw.end());
    ep->handler = h;
    if (state_->tree.add(ep.get()) != nullptr) {
      log::Printf("[HTTP] Warning: route {} {} registered twice; the later one is used",
                  MethodName(method), pattern);
    }
    ref.endpoints_.push_back(ep.get());
    // Moving the unique_ptr leaves the endpoint at the same address, so the pointers in the tree
    // and in `ref` stay valid. A replaced endpoint also stays owned here, so an older RouteRef to
    // it does not dangle, though its changes no longer affect matching.
    state_->endpoints.push_back(std::move(ep));
  }
  return ref;
}

RouteRef Routes::any(std::string_view path, std::vector<Middleware> mw, Handler h) {
  RouteRef all;
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    // `mw` and `h` are copied on each pass because the next method needs them again.
    RouteRef one = handle(static_cast<Method>(i), path, mw, h);
    all.endpoints_.insert(all.endpoints_.end(), one.endpoints_.begin(), one.endpoints_.end());
  }
  return all;
}

Group Routes::group(std::string_view prefix, std::vector<Middleware> middleware) {
  std::vector<Middleware> chain = middleware_;
  chain.insert(chain.end(), middleware.begin(), middleware.end());
  // Shares the state, so the group registers into the same tree. From "/api", group("admin/") gets
  // the prefix "/api/admin"; group("/") keeps the prefix and just adds middleware.
  return Group(state_, prefix_ + NormalizePrefix(prefix), std::move(chain));
}

}  // namespace nabix::http
