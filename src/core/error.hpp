// Errors as values.
//
// An Error is an immutable chain: each link carries the full message text at
// that level, optionally a sentinel identity and optionally a typed payload,
// and points at its cause. Sentinels are compared by address and found
// through any number of wraps; payloads are found by type.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace qv {

// A fixed error identity. Declare at namespace scope and compare by address:
//   inline const qv::Sentinel ErrNoRows{"no rows in result set"};
class Sentinel {
public:
  explicit constexpr Sentinel(std::string_view text) noexcept : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const noexcept { return text_; }

private:
  std::string_view text_;
};

class Error {
public:
  // The sentinel itself, as an error.
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor)

  // A plain error with a fixed text.
  static Error New(std::string text);

  // An error whose text is given in full (it normally embeds the cause's
  // text, as "context: cause"), with the cause still reachable.
  static Error Wrapped(std::string text, Error cause);

  // A wrap that carries a sentinel identity of its own.
  static Error Tagged(const Sentinel& s, std::string text, Error cause);

  // An error carrying a typed payload, found later with As<P>().
  template <class P>
  static Error WithPayload(P payload, std::string text) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->payload = std::make_shared<const P>(std::move(payload));
    n->payload_type = &typeid(P);
    return Error(std::move(n));
  }

  // The same, with a cause behind it.
  template <class P>
  static Error WithPayload(P payload, std::string text, Error cause) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->payload = std::make_shared<const P>(std::move(payload));
    n->payload_type = &typeid(P);
    n->cause = std::move(cause.node_);
    return Error(std::move(n));
  }

  // The full message.
  const std::string& message() const noexcept { return node_->text; }

  // True when this error or any cause carries the sentinel.
  bool Is(const Sentinel& s) const noexcept;

  // The first payload of type P along the chain, or nullptr.
  template <class P>
  const P* As() const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload_type != nullptr && *n->payload_type == typeid(P)) {
        return static_cast<const P*>(n->payload.get());
      }
    }
    return nullptr;
  }

  // The next link, or nothing at the end of the chain.
  std::optional<Error> Cause() const;

private:
  struct Node {
    std::string text;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping the cause reachable.
Error Wrap(std::string_view context, const Error& cause);

template <class T>
using Result = std::expected<T, Error>;

// For returning an error from a function that yields Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error::New(std::move(text)));
}

// A successful Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace qv
