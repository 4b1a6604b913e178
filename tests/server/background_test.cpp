// The in-process jobs of serve: started on the worker when GATEWAY_JOBS is
// on and Redis is there, nothing at all otherwise, and stopped by the stop
// signal without the caller waiting for them.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stop_token>

#include "server/storage.hpp"

namespace qv::server {
using namespace ::qv::server::testing;
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;
namespace {

namespace asio = boost::asio;

Task<int> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

class Background : public Storage {
protected:
  std::shared_ptr<Server> WithJobs(bool on, bool with_redis) {
    auto cfg = httpapi::testing::TestConfig();
    cfg.GatewayJobs = on;
    return Server::New(Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(), db::New(db_->SharedPool()),
                            with_redis ? rdb_ : nullptr, executor_, nullptr});
  }
};

TEST_F(Background, JobsRunOnlyWhenSwitchedOnWithRedis) {
  struct Case {
    const char* name;
    bool jobs;
    bool redis;
    bool runs;
  };
  for (const Case c : {Case{"on", true, true, true}, Case{"off", false, true, false},
                       Case{"no redis", true, false, false}}) {
    SCOPED_TRACE(c.name);
    logs_.lines.clear();
    auto s = WithJobs(c.jobs, c.redis);
    std::stop_source stop;
    s->StartBackground(stop.get_token());
    Run(Pause(std::chrono::milliseconds(200)));
    // The jobs start once held credit is repaired and kept commits are
    // written, which a busy machine may take a while over.
    for (int i = 0; c.runs && i < 150 && logs_.Matching("cron: scheduler jalan").empty(); ++i) {
      Run(Pause(std::chrono::milliseconds(200)));
    }
    const auto started = logs_.Matching("cron: scheduler jalan");
    if (!c.runs) {
      EXPECT_TRUE(started.empty());
      continue;
    }
    // With the ledger and the payment service the gateway runs the hold
    // sweeper and payment expiry.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("jumlah_job=2"), std::string::npos) << started[0];
    EXPECT_TRUE(logs_.Matching("job terjadwal gateway tidak berhenti bersih").empty());
    stop.request_stop();
    Run(Pause(std::chrono::milliseconds(200)));
    EXPECT_TRUE(logs_.Matching("job terjadwal gateway tidak berhenti bersih").empty());
  }
}

}  // namespace
}  // namespace qv::server
