// Credit moved out of an organisation while its calls hold part of it: the
// transfer may take only what the holds leave, and a call that comes at the
// same moment and the transfer never both get the same credit.
#include "ledger_fixture.hpp"
#include "org/org.hpp"
#include "support/proxy.hpp"
#include "support/services.hpp"

namespace qv::billing {
namespace {

using namespace std::chrono_literals;

class TransferTest : public LedgerTest {
protected:
  void SetUp() override {
    LedgerTest::SetUp();
    e.db.Exec(R"(
      INSERT INTO organization_members (id, organization_id, user_id, role)
        VALUES ('m1', 'o1', 'u1', 'OWNER'), ('m2', 'o2', 'u1', 'MEMBER');
      INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b2', 'u2', 'o2', 0);
      UPDATE user_credit_balances SET balance = 10740 WHERE organization_id = 'o1';
    )");
    orgs = org::Service::New(e.store, nullptr);
    orgs->SetLedger(ledger);
  }

  // Ten running calls holding 1024 credits each.
  void HoldTen() {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Hold("call-" + std::to_string(i), "1024", "10740"));
  }

  Result<void> Transfer(std::string_view amount) {
    return e.Run(orgs->TransferCredit("o1", "u1", "o2", D(amount)));
  }

  // The request ids of o1's open holds.
  std::vector<std::string> Holds() {
    const std::vector<std::string> keys{Key("open")};
    auto r = e.Run(e.rdb->Eval("return redis.call('HKEYS', KEYS[1])", keys, {}));
    std::vector<std::string> out;
    if (r && r->IsArray()) {
      for (const auto& f : r->elements) out.push_back(f.str);
    }
    return out;
  }

  std::shared_ptr<org::Service> orgs;
};

TEST_F(TransferTest, MovesAtMostWhatTheHoldsLeave) {
  HoldTen();
  struct Case {
    std::string amount;
    bool moved;
  };
  const Case cases[] = {{"10000", false}, {"500.000001", false}, {"500", true}, {"0.000001", false}};
  std::string from = "10740.000000", to = "0.000000";
  for (const auto& c : cases) {
    auto r = Transfer(c.amount);
    EXPECT_EQ(r.has_value(), c.moved) << c.amount;
    if (!r) {
      EXPECT_TRUE(r.error().Is(org::ErrInsufficientBalance)) << c.amount << ": " << r.error().message();
    }
    if (c.moved) from = "10240.000000", to = "500.000000";
    EXPECT_EQ(Balance("o1"), from) << c.amount;
    EXPECT_EQ(Balance("o2"), to) << c.amount;
  }
  // The calls' holds are all still there, and the moved amount stays held
  // for a while beside them: a call that read the balance before the
  // transfer cannot spend it again.
  EXPECT_EQ(Held(), "10740000000");
  EXPECT_FALSE(Hold("late", "1", "10740"));

  // The sweeper ends a withdrawal's hold it finds expired and writes no
  // usage row for it.
  now += std::chrono::minutes(2);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(e.Run(ledger->Release("o1", "call-" + std::to_string(i))).has_value());
  auto swept = e.Run(ledger->Sweep());
  ASSERT_TRUE(swept.has_value()) << swept.error().message();
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(Held(), "0");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs"), "0");
}

// A refused transfer leaves no hold of its own behind.
// Redis stalls while a transfer holds both balance rows locked: the
// transfer gives up within its hold's limit and lets the rows go, instead
// of keeping every call of both organisations waiting on them.
TEST_F(TransferTest, AStalledRedisDoesNotKeepTheBalanceRowsLocked) {
  const std::string url = testing::RedisURL();
  const auto host = url.find("127.0.0.1:");
  ASSERT_NE(host, std::string::npos) << url;
  const auto from = host + 10;
  const auto to = url.find_first_not_of("0123456789", from);
  testing::Proxy proxy("127.0.0.1", static_cast<std::uint16_t>(std::stoi(url.substr(from, to - from))));
  std::string through = url;
  through.replace(from, (to == std::string::npos ? url.size() : to) - from, std::to_string(proxy.port()));
  auto rdb = e.Run(redis::Client::New(through, e.rdb->Namespace()));
  ASSERT_TRUE(rdb.has_value()) << rdb.error().message();
  auto stalled = Ledger::New(e.store, *rdb, nullptr);
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  orgs->SetLedger(*stalled);
  proxy.StallAllBut(-1);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Transfer("1").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Balance(), "10740.000000");
  e.db.Exec("BEGIN; SELECT 1 FROM user_credit_balances FOR UPDATE NOWAIT; COMMIT;");
  (*rdb)->Close();
  // The withdrawal's release, sent in the background through the stalled
  // Redis, ends with the closed client's error once the close has run on
  // the loop; left waiting, it would keep the client alive past the test.
  e.Run([]() -> Task<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 200ms);
    co_await t.async_wait(use_nothrow);
  }());
}

TEST_F(TransferTest, ARefusedTransferHoldsNothing) {
  HoldTen();
  ASSERT_FALSE(Transfer("600").has_value());
  EXPECT_EQ(Held(), "10240000000");
  EXPECT_EQ(Holds().size(), 10u);
}

// The last 500 credits free of holds, wanted at once by a transfer and a
// call that read the balance before it: exactly one gets them.
TEST_F(TransferTest, ATransferAndACallNeverShareTheLastCredit) {
  HoldTen();
  for (int round = 0; round < 20; ++round) {
    const std::string req = "race-" + std::to_string(round);
    auto transfer = [&]() -> Task<bool> { co_return (co_await orgs->TransferCredit("o1", "u1", "o2", D("500"))).has_value(); };
    auto call = [&]() -> Task<bool> {
      co_await Sleep(std::chrono::milliseconds(round % 3));
      auto r = co_await ledger->Reserve(D("10740"), D("500"), Info(req, "500"));
      co_return r.value_or(false);
    };
    auto [moved, held] = e.Run(BothOf(transfer(), call()));
    EXPECT_NE(moved, held) << "round " << round;
    // Back to the start: the call's hold and the transfer's (found among
    // the open holds) released, the credit moved back.
    for (const auto& req : Holds()) {
      if (!req.starts_with("call-")) {
        ASSERT_TRUE(e.Run(ledger->Release("o1", req)));
      }
    }
    e.db.Exec("UPDATE user_credit_balances SET balance = CASE organization_id WHEN 'o1' THEN 10740 ELSE 0 END");
    ASSERT_EQ(Held(), "10240000000") << "round " << round;
  }
}

}  // namespace
}  // namespace qv::billing
