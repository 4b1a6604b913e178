// The pool on the three-primary test cluster: the choice, a circuit that
// opens, its probe and the live publications, with no command refused for
// keys that span slots.
#include "monitor/monitor.hpp"
#include "pool/fixture.hpp"

namespace qv::pool {
namespace {

using namespace std::chrono_literals;
using testing::ChatRequest;
using testing::PoolTest;

class PoolClusterTest : public PoolTest {
protected:
  void TearDown() override {
    for (auto& c : clients_) {
      // One key at a time: on a cluster they lie in many slots.
      if (auto keys = Run(c->ScanKeys(c->Namespace() + ":*", 1 << 20))) {
        for (const auto& k : *keys) (void)Run(c->Del({k}));
      }
      c->Close();
    }
    clients_.clear();
    PoolTest::TearDown();
  }

  std::shared_ptr<redis::Client> ClusterClient() {
    redis::Options o;
    o.cluster = true;
    auto c = Run(redis::Client::New(qv::testing::RedisClusterURL(), ns_, o));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    clients_.push_back(c.value_or(nullptr));
    return clients_.back();
  }

  std::vector<std::shared_ptr<redis::Client>> clients_;
};

TEST_F(PoolClusterTest, ChoiceCircuitAndProbeRunOnACluster) {
  auto ups = Fakes(2);
  ups[0]->SetDefault({.status = 503, .body = R"({"error":{"message":"down"}})"});
  ups[1]->SetDefault({.status = 200, .body = R"({"ok":true})"});
  const auto ids = ServeModel("m", ups);
  ASSERT_TRUE(Run(snapshot_->Load()).has_value());

  auto crdb = ClusterClient();
  auto peer = monitor::New(ClusterClient()).value();
  Options opts;
  opts.Snapshot = snapshot_;
  opts.Live = monitor::New(crdb).value();
  opts.Now = [this] { return std::chrono::system_clock::now() + shift_; };
  auto ex = Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());
  auto pool = New(store_, crdb, cat_, httpx::New(ex), nullptr, opts).value();
  const auto payload = ChatRequest();

  // acct-0 fails every time it is put first, acct-1 serves: every call is
  // answered, and acct-0's fifth failure opens its circuit.
  auto record = [&]() -> std::optional<detail::CircuitRecord> {
    auto got = Run(crdb->GetString(pool->CircuitKey(ids[0])));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got || !*got) return std::nullopt;
    return detail::decodeCircuit(**got);
  };
  int calls = 0;
  while (calls < 30 && !(record() && record()->State == "OPEN")) {
    auto call = Run(pool->Chat("m", payload));
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->AccountID, ids[1]);
    Run(pool->Finish(*call, Ok()));
    ++calls;
  }
  ASSERT_TRUE(record().has_value());
  EXPECT_EQ(record()->State, "OPEN");
  EXPECT_EQ(ups[0]->RequestCount(), 5u);
  const std::size_t sent_while_open = ups[0]->RequestCount();
  for (int i = 0; i < 3; ++i) {
    auto call = Run(pool->Chat("m", payload));
    ASSERT_TRUE(call.has_value()) << call.error().message();
    Run(pool->Finish(*call, Ok()));
  }
  EXPECT_EQ(ups[0]->RequestCount(), sent_while_open) << "an open circuit is not tried";

  // Another worker learns of the open circuit and of the calls in flight
  // from this worker's publication, found by a SCAN over every primary.
  auto held = Run(pool->Chat("m", payload));
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(Run(opts.Live->Publish()).has_value());
  const auto seen = Run(peer->Read(0));
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_EQ(seen->Global, 1);
  EXPECT_TRUE(peer->Live().Suspected(ids[0]));
  EXPECT_GT(peer->Live().Picks("m", ids[1], monitor::Board::Clock::now()), 0);
  Run(pool->Finish(*held, Ok()));
  held = Fail("dropped");

  // Once cooled down, one call probes acct-0 and its success closes the
  // circuit; the worker then reads no circuit for the account again.
  ups[0]->SetDefault({.status = 200, .body = R"({"ok":true})"});
  shift_ = 61s;
  bool probed = false;
  for (int i = 0; i < 4 && !probed; ++i) {
    auto call = Run(pool->Chat("m", payload));
    ASSERT_TRUE(call.has_value()) << call.error().message();
    probed = call->AccountID == ids[0];
    auto body = Run(call->Response.ReadAll());
    Run(pool->Finish(*call, Ok()));
  }
  EXPECT_TRUE(probed);
  ASSERT_TRUE(record().has_value());
  EXPECT_EQ(record()->State, "CLOSED");
  EXPECT_EQ(record()->Failures, 0);
  EXPECT_FALSE(opts.Live->Live().Suspected(ids[0]));
  EXPECT_FALSE(Run(crdb->GetString(pool->ProbeKey(ids[0]))).value().has_value());
}

}  // namespace
}  // namespace qv::pool
