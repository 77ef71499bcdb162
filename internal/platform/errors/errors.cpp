/*
 * Builds errors as constant nodes, each holding its finished text and a shared pointer to the node
 * of its cause; a handle without a node means no error. Wrapping adds a node in front and leaves
 * the cause untouched. Reading a message therefore needs one node, while the kind and identity
 * checks walk the chain from the newest node inwards.
 */
#include "internal/platform/errors/errors.h"

namespace nabix::errors {

const std::string& Error::message() const {
  // Static because a reference is returned, which must stay valid when there is no node.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Kind Error::kind() const {
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    // The outermost kind set wins, so WithKind overrides a kind further down the chain.
    if (node->kind != Kind::kNone) return node->kind;
  }
  return Kind::kNone;
}

Error New(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr}));
}

Error New(Kind kind, std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr, kind}));
}

// A new node over `err` rather than a changed copy, so Is(result, err) holds
// and sentinels shared by identity are never altered.
Error WithKind(Kind kind, const Error& err) {
  if (!err) return err;
  return Error(
      std::make_shared<const Error::Node>(Error::Node{err.node_->message, err.node_, kind}));
}

// Replaces every "%w": "open: %w" over "denied" gives "open: denied". An empty cause prints as
// "<nil>" and the result is still an error.
Error Wrap(std::string_view format, const Error& cause) {
  const std::string_view cause_text = cause ? std::string_view(cause.message()) : "<nil>";
  std::string text;
  text.reserve(format.size() + cause_text.size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      text.append(cause_text);
      ++i;
    } else {
      text.push_back(format[i]);
    }
  }
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), cause.node_}));
}

namespace detail {

// Doubles braces in the cause text so that later fmt-style formatting prints them literally: "bad
// {x}" goes in as "bad {{x}}".
std::string SubstituteCause(std::string_view format, std::string_view cause_text) {
  std::string escaped;
  for (char ch : cause_text) {
    escaped.push_back(ch);
    if (ch == '{' || ch == '}') escaped.push_back(ch);
  }
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      out.append(escaped);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

Error WrapFormatted(std::string text, const Error& cause) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), cause.node_}));
}

}  // namespace detail

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (auto node = err.node_; node; node = node->cause) {
    // Compares nodes, not text: two separate New calls with the same message do not match.
    if (node == target.node_) return true;
  }
  return false;
}

}  // namespace nabix::errors
