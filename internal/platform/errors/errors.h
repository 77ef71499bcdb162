// Error values. A function that can fail returns an `Error` (or a `Result<T>`
// holding a value or an error); nothing is reported through exceptions.
//
// An `Error` is either empty (no error) or holds a message and an optional
// cause. `Wrap` builds an error whose message is a format with "%w" replaced
// by the cause's message, keeping the cause for `Is`. Sentinel errors are
// compared by identity: every copy of a sentinel is the same error.
//
// An error may carry a kind (not found, invalid, ...), which says what the
// failure means to a caller rather than where it happened; the HTTP layer
// maps kinds to statuses in one place (internal/web/reply.h). A wrapping
// error keeps the kind of its cause unless it sets its own.
//
// Error and Result are immutable values, cheap to copy and safe to share
// between threads.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace nabix::errors {

// What a failure means to the caller. kNone: no kind was given, which callers
// treat as an internal fault.
enum class Kind { kNone, kNotFound, kInvalid, kConflict, kForbidden, kUnavailable, kInternal };

class Error;
namespace detail {
Error WrapFormatted(std::string text, const Error& cause);
}  // namespace detail

class Error {
 public:
  // No error.
  Error() = default;

  // True when this holds an error, as in `if (err) return err;`.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message ("" when there is no error).
  const std::string& message() const;

  // The wrapped cause; an empty Error when there is none.
  Error cause() const;

  // The first kind set along the chain from this error to its innermost
  // cause; Kind::kNone when none is set (or there is no error).
  Kind kind() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    Kind kind = Kind::kNone;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error New(std::string message);
  friend Error New(Kind kind, std::string message);
  friend Error WithKind(Kind kind, const Error& err);
  friend Error Wrap(std::string_view format, const Error& cause);
  friend bool Is(const Error& err, const Error& target);
  friend Error detail::WrapFormatted(std::string text, const Error& cause);

  std::shared_ptr<const Node> node_;
};

// A new error with the given message and no cause.
Error New(std::string message);
// A new error of `kind` with the given message and no cause.
Error New(Kind kind, std::string message);
// An error with `err`'s message and kind `kind`, wrapping `err` (so Is sees
// through it); an empty Error stays empty.
Error WithKind(Kind kind, const Error& err);

// A new error whose message is `format` with every "%w" replaced by the
// cause's message; the cause is kept. With an empty cause, "%w" becomes
// "<nil>", as the text of a missing error. The format must be code's own
// text: use Wrapf when it carries outside text.
Error Wrap(std::string_view format, const Error& cause);

// As Wrap, for a format that also takes outside text: "%w" in `format` is
// replaced by the cause's message first, then "{}" fields are filled from
// `args` (fmt syntax), so a "%w" inside an argument stays as it is.
//   Wrapf(err, "invalid cron schedule '{}' for job '{}': %w", spec, id)
template <typename... Args>
Error Wrapf(const Error& cause, std::string_view format, Args&&... args);

// True when `err` is `target` or wraps it, at any depth. Identity, not text,
// decides, so two errors with the same message are different errors.
bool Is(const Error& err, const Error& target);

// Shorthand for New(fmt::format(...)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}
// As Errorf, with a kind.
template <typename... Args>
Error Errorf(Kind kind, fmt::format_string<Args...> format, Args&&... args) {
  return New(kind, fmt::format(format, std::forward<Args>(args)...));
}

namespace detail {
// `format` with every "%w" replaced by `cause_text`, braces in it doubled.
std::string SubstituteCause(std::string_view format, std::string_view cause_text);
Error WrapFormatted(std::string text, const Error& cause);
}  // namespace detail

template <typename... Args>
Error Wrapf(const Error& cause, std::string_view format, Args&&... args) {
  const std::string pattern =
      detail::SubstituteCause(format, cause ? std::string_view(cause.message()) : "<nil>");
  return detail::WrapFormatted(fmt::vformat(pattern, fmt::make_format_args(args...)), cause);
}

// The value of a successful call, or the error of a failed one.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {  // NOLINT: implicit by design
    if (!std::get<Error>(state_)) std::abort();     // a failed result needs an error
  }

  bool ok() const { return std::holds_alternative<T>(state_); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(state_); }

  // The value. Calling these on a failed result is a programming error and aborts.
  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }

  // The value, or `fallback` when failed.
  T value_or(T fallback) const { return ok() ? std::get<T>(state_) : std::move(fallback); }

 private:
  T& checked() {
    if (!ok()) std::abort();
    return std::get<T>(state_);
  }
  std::variant<T, Error> state_;
};

}  // namespace nabix::errors

namespace nabix {
using errors::Error;
using errors::Result;
}  // namespace nabix

// Errors format as their message, "<nil>" when empty (Go's %v of a nil error).
// Only "{}" is accepted: fmt/core.h alone does not define the string
// formatter's format specifications.
template <>
struct fmt::formatter<nabix::errors::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const nabix::errors::Error& err, FormatContext& ctx) const {
    const std::string_view text = err ? std::string_view(err.message()) : std::string_view("<nil>");
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
