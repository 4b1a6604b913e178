/*
 * Checks that an Error keeps its identity while context is added around it. Wrap puts its text and
 * a colon before the message, and Is and As look through the wraps for a sentinel or a payload
 * type.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Sentinel ErrA{"a happened"};
const Sentinel ErrB{"b happened"};

struct Payload {
  int status;
};

TEST(Error, SentinelIsFoundThroughWraps) {
  Error e = Wrap("outer", Wrap("inner", ErrA));
  EXPECT_EQ(e.message(), "outer: inner: a happened");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrB));
  // Identity, not text: a plain error with the same text is not the sentinel.
  EXPECT_FALSE(Error::New("a happened").Is(ErrA));
}

TEST(Error, PayloadIsFoundByTypeThroughWraps) {
  Error e = Wrap("pool", Error::WithPayload(Payload{429}, "rate limited"));
  ASSERT_NE(e.As<Payload>(), nullptr);
  EXPECT_EQ(e.As<Payload>()->status, 429);
  EXPECT_EQ(e.As<int>(), nullptr);
  EXPECT_EQ(e.message(), "pool: rate limited");
}

TEST(Error, TaggedWrapCarriesBothIdentities) {
  // ErrB is the tag on the outside and ErrA the cause beneath it, so Is finds both, and the chain
  // of causes ends after one step.
  Error e = Error::Tagged(ErrB, "b because a", ErrA);
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_TRUE(e.Is(ErrB));
  ASSERT_TRUE(e.Cause().has_value());
  EXPECT_EQ(e.Cause()->message(), "a happened");
  EXPECT_FALSE(e.Cause()->Cause().has_value());
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrA);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Is(ErrA));
}

}  // namespace
}  // namespace qv
