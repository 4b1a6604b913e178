#include "cron/gateway.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "cron/fakes.hpp"
#include "platform/redis/client.hpp"
#include "support/async.hpp"
#include "support/services.hpp"

namespace qv::cron {
namespace {

using namespace std::chrono_literals;

TEST(GatewayJobs, RunOnlyTheGatewaysJobsAndStopWithTheServer) {
  boost::asio::io_context io;
  auto rdb = qv::testing::RunAsync(io, redis::Client::New(qv::testing::RedisURL(),
                                                           qv::testing::UniqueNamespace("crongw")));
  ASSERT_TRUE(rdb.has_value());
  testing::LogCapture logs;
  int sweeps = 0, expires = 0, decays = 0;
  Deps deps;
  deps.Ledger = [&]() -> Task<qv::Result<std::int64_t>> {
    ++sweeps;
    co_return 0;
  };
  deps.Payment = [&](int) -> Task<qv::Result<std::int64_t>> {
    ++expires;
    co_return 0;
  };
  deps.Rate = [&](int) -> Task<qv::Result<std::int64_t>> {  // not a gateway job
    ++decays;
    co_return 0;
  };
  deps.Log = logs.log;
  config::Config cfg;
  cfg.CronLeaderTTL = 5min;
  cfg.CronSweeperSpec = "@every 30ms";
  cfg.CronExpireSpec = "tiap menit";  // refused; the sweeper still runs
  cfg.CronDecaySpec = "@every 30ms";

  auto jobs = StartGatewayJobs(io.get_executor(), *rdb, cfg, deps);
  ASSERT_NE(jobs, nullptr);
  // Runs until the sweeper has come round three times (a loaded machine may
  // take longer than the schedule says, so the wait is bounded, not fixed).
  for (auto until = std::chrono::steady_clock::now() + 10s; sweeps < 3 && std::chrono::steady_clock::now() < until;) {
    io.run_for(20ms);
  }
  EXPECT_GE(sweeps, 3);
  EXPECT_EQ(expires, 0);
  EXPECT_EQ(decays, 0);
  EXPECT_TRUE(logs.Has("level=ERROR msg=\"job gateway tidak valid\" job=expire err=\"cron: jadwal job expire"))
      << logs.Text();
  ASSERT_EQ(jobs->Jobs().size(), 1u);

  qv::testing::RunAsync(io, StopGatewayJobs(jobs, logs.log));
  const int after_stop = sweeps;
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(sweeps, after_stop);
  EXPECT_FALSE(logs.Has("tidak berhenti bersih"));

  // Without a Redis client there is no lock, and so no jobs.
  EXPECT_EQ(StartGatewayJobs(io.get_executor(), nullptr, cfg, deps), nullptr);
  EXPECT_TRUE(logs.Has("level=ERROR msg=\"job terjadwal gateway tidak aktif\" err=\"cron: store lock nil\""))
      << logs.Text();
  (*rdb)->Close();
}

}  // namespace
}  // namespace qv::cron
