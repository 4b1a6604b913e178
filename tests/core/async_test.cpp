#include "core/async.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"

namespace qv {
namespace {

Task<Result<int>> SleepThen(std::chrono::milliseconds d, int v) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  if (ec) co_return Fail(ErrCanceled);
  co_return v;
}

TEST(WithTimeout, ReturnsResultOrDeadline) {
  using namespace std::chrono_literals;
  auto fast = testing::RunAsync(WithTimeout(1s, SleepThen(1ms, 7)));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);

  auto slow = testing::RunAsync(WithTimeout(5ms, SleepThen(10s, 7)));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace qv
