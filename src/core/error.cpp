/*
 * Builds and walks the linked chain behind Error. Each new link is filled in first and then held
 * through a pointer to const, so errors that share a cause can share its nodes.
 */
#include "core/error.hpp"

namespace qv {

Error::Error(const Sentinel& s) {
  auto n = std::make_shared<Node>();
  n->text = std::string(s.text());
  // Only the address is kept, so the sentinel must outlive the errors made from it.
  n->sentinel = &s;
  node_ = std::move(n);
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrapped(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::Tagged(const Sentinel& s, std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->sentinel = &s;
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

bool Error::Is(const Sentinel& s) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &s) return true;
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

// The cause's message already includes its own causes, so one prefix is enough: wrapping "a: x"
// with "b" gives "b: a: x".
Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context);
  text.append(": ");
  text.append(cause.message());
  return Error::Wrapped(std::move(text), cause);
}

}  // namespace qv
