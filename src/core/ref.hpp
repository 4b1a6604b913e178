// A shared owner that is never empty.
//
// A struct of services holds what its users cannot work without as a Ref:
// it has no default and no empty state, so a struct that leaves one out
// does not compile, and the code that uses it needs no null check. It is
// made once, where the service is built, from a pointer that must hold
// one; after that it only copies. Shared ownership stays, so a detached
// task may keep the service alive past its owner.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qv {

template <class T>
class Ref {
public:
  // p must hold a service: an empty one is a wiring fault, refused here
  // rather than found later by a caller.
  explicit Ref(std::shared_ptr<T> p) : p_(std::move(p)) {
    if (!p_) throw std::invalid_argument("Ref: layanan wajib kosong");
  }
  Ref(std::nullptr_t) = delete;
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& other) noexcept : p_(other.shared()) {}

  // Copies only: a moved-from Ref would be the empty state it promises
  // never to have.
  Ref(const Ref&) = default;
  Ref& operator=(const Ref&) = default;

  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_.get(); }
  T* get() const noexcept { return p_.get(); }
  const std::shared_ptr<T>& shared() const noexcept { return p_; }
  // For callees that take the owner (a detached task keeping it alive).
  operator const std::shared_ptr<T>&() const noexcept { return p_; }
  template <class U>
    requires(std::is_convertible_v<T*, U*> && !std::is_same_v<T, U>)
  operator std::shared_ptr<U>() const noexcept {
    return p_;
  }

private:
  std::shared_ptr<T> p_;
};

// Builds the service in place; never empty.
template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

}  // namespace qv
