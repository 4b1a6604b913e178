// A streamed pool call whose client goes away: the request's task is
// cancelled while it waits for the next piece of the upstream body.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "monitor/monitor.hpp"
#include "pool/fixture.hpp"

namespace qv::pool {
namespace {

using namespace std::chrono_literals;
using testing::ChatRequest;
using testing::PoolTest;
using testing::Sleep;

// The call is counted in by the request after the pool returned, or by the
// pool itself with its choice of account (the call then carries the count).
TEST_F(PoolTest, ClientGoingAwayMidStreamLeavesLiveCountersAsTheyWere) {
  for (bool pool_counts : {false, true}) {
    SCOPED_TRACE(pool_counts ? "counted by the pool" : "counted by the request");
    TearDown();
    SetUp();
    fakes::FakeUpstream up;
    up.SetDefault({.status = 200,
                   .headers = {{"Content-Type", "text/event-stream"}},
                   .chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"},
                   .hold_open = true});
    const auto model = CreateModel("m");
    const auto acct = CreateAccount("acct-0", up.URL());
    CreateRoute(acct.ID, model.ID);
    auto monitor = monitor::New(rdb_).value();
    Options opts;
    if (pool_counts) opts.Live = monitor;
    auto pool = MakePool(std::move(opts));

    // Two calls of the account are running elsewhere.
    Run(monitor->Enter("m", acct.ID));
    const auto before = Run(monitor->Enter("m", acct.ID)).value();
    ASSERT_EQ(before, (monitor::Counts{2, 2, 2}));

    const auto payload = ChatRequest(true);
    bool first_piece = false, finished = false;
    std::int64_t live_during = 0;
    boost::asio::cancellation_signal client_gone;
    Run([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The request's task, as the gateway runs it.
      auto request = [&]() -> Task<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto call = co_await pool->Chat("m", payload);
        if (!call) co_return;
        std::optional<monitor::LiveCall> live;
        // The request counts on its own monitor when the pool's count is
        // another worker board's.
        if (!pool_counts) live.emplace(co_await monitor->Track("m", call->AccountID));
        live_during = (co_await monitor->Global()).value_or(-1);
        auto piece = co_await call->Response.Read();
        first_piece = piece.has_value() && !piece->empty();
        // Waits for a piece that never comes, until the client leaves.
        auto next = co_await call->Response.Read();
        Result<void> end = Ok();
        if (!next) end = Fail(next.error());
        co_await pool->Finish(*call, std::move(end));
        finished = true;
      };
      boost::asio::co_spawn(ex, request(),
                            boost::asio::bind_cancellation_slot(client_gone.slot(), boost::asio::detached));
      for (int i = 0; i < 1000 && !first_piece; ++i) co_await Sleep(5ms);
      co_await Sleep(20ms);
      client_gone.emit(boost::asio::cancellation_type::terminal);
      for (int i = 0; i < 1000 && !finished; ++i) co_await Sleep(5ms);
      // The counting out runs on its own.
      co_await Sleep(100ms);
    }());

    EXPECT_TRUE(first_piece);
    EXPECT_TRUE(finished);
    EXPECT_EQ(live_during, 3);
    const auto global = Run(monitor->Global()).value();
    EXPECT_EQ(global, 2);
    EXPECT_EQ(monitor->Live().Account(acct.ID), 2);
    EXPECT_EQ(monitor->Live().Model("m"), 2);
    // And the account is not blamed for the client's leaving.
    EXPECT_FALSE(Record(acct.ID).has_value());
    EXPECT_EQ(Column(acct.ID, "failure_count"), "0");
  }
}

}  // namespace
}  // namespace qv::pool
