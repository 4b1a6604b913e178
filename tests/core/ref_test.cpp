// A Ref is never empty: it cannot be made without a service, nor from an
// empty pointer, and a move leaves the source holding its service.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "core/ref.hpp"

namespace qv {
namespace {

struct Base {
  virtual ~Base() = default;
  int n = 1;
};
struct Derived : Base {};

// A struct of services that leaves a Ref out does not compile.
struct Uses {
  Ref<Base> required;
  std::shared_ptr<Base> optional;
};
template <class T>
concept BuildsWithoutRequired = requires { T{.optional = nullptr}; };

static_assert(!std::is_default_constructible_v<Ref<Base>>);
static_assert(!std::is_constructible_v<Ref<Base>, std::nullptr_t>);
static_assert(!std::is_convertible_v<std::shared_ptr<Base>, Ref<Base>>, "made only on purpose");
static_assert(!BuildsWithoutRequired<Uses>);
static_assert(!std::is_constructible_v<bool, Ref<Base>>, "no null check compiles on a Ref");

TEST(Ref, RefusesAnEmptyPointer) {
  EXPECT_THROW(Ref<Base>(std::shared_ptr<Base>()), std::invalid_argument);
  EXPECT_THROW(Ref<Base>(std::shared_ptr<Derived>()), std::invalid_argument);
}

TEST(Ref, StaysFullAfterAMoveAndSharesOwnership) {
  Ref<Derived> made = MakeRef<Derived>();
  Ref<Base> moved = std::move(made);
  ASSERT_NE(made.get(), nullptr);
  EXPECT_EQ(made.get(), moved.get());
  // A callee that keeps the owner (a detached task) keeps the service.
  std::weak_ptr<Base> watch = moved.shared();
  std::shared_ptr<Base> kept = moved;
  {
    Ref<Base> gone = moved;
    (void)gone;
  }
  EXPECT_EQ(kept.use_count(), 3);
  EXPECT_FALSE(watch.expired());
}

}  // namespace
}  // namespace qv
