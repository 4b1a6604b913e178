// A call's money scripts on the three-primary test cluster, through a client
// in cluster mode: calls of several organisations are admitted (claim and
// hold in the one admission script), committed and ended by the script
// that releases the hold, or released after a failed upstream. No script
// may be refused for keys in more than one slot, the organisations' keys
// must lie on more than one primary, and nothing may stay held.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <set>

#include "admission/admission.hpp"
#include "billing/ledger.hpp"
#include "pool/fixture.hpp"
#include "support/engine.hpp"

namespace qv::admission {
namespace {

using namespace std::chrono_literals;

// The port of the primary that serves key: a script runs where its keys are.
std::string PrimaryOf(testing::Engine& e, const std::string& key) {
  auto r = e.Run(e.rdb->Eval("return redis.call('INFO', 'server')", {key}, {}));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return "";
  const auto at = r->str.find("tcp_port:");
  if (at == std::string::npos) return "";
  return r->str.substr(at + 9, r->str.find_first_of("\r\n", at) - at - 9);
}

TEST(AdmissionOnCluster, EveryCallOfAnOrganisationStaysInItsSlot) {
  testing::Engine e(true);
  ASSERT_NE(e.rdb, nullptr);
  constexpr int kOrgs = 6;
  std::string rows;
  for (int i = 0; i < kOrgs; ++i) {
    const std::string n = std::to_string(i);
    rows += "INSERT INTO users (id, email) VALUES ('u" + n + "', 'u" + n + "@x');"
            "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o" + n + "', 'O', 'o" + n + "', 'u" + n +
            "');"
            "INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b" + n + "', 'u" + n +
            "', 'o" + n + "', 10);";
  }
  e.db.Exec(rows + "INSERT INTO models (id, slug, display_name) VALUES ('m1', 'm1', 'M1');");
  auto ledger = billing::Ledger::New(e.store, e.rdb, nullptr).value();
  auto admission = Service::New(e.rdb, nullptr, nullptr).value();
  auto ex = e.Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());

  std::set<std::string> primaries;
  for (int i = 0; i < kOrgs; ++i) {
    const std::string org = "o" + std::to_string(i), user = "u" + std::to_string(i);
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(org + " call " + std::to_string(call));
      const std::string req = org + "-r" + std::to_string(call);
      Ask ask;
      ask.Claim = ledger->FreshClaimStep(org, user, "K" + std::to_string(call), req);
      ask.Hold = ledger->HoldStep(billing::Decimal::FromInt(10), billing::Decimal::FromInt(2),
                                  billing::HoldInfo{req, user, org, "", "m1", false, "2"}, billing::Decimal(),
                                  std::chrono::system_clock::now(), billing::Decimal::FromInt(1));
      auto a = e.Run(admission->Admit(std::move(ask)));
      ASSERT_TRUE(a.has_value()) << a.error().message();
      ASSERT_EQ(a->Result, Outcome::Admitted);
      ASSERT_EQ(a->Granted, billing::Decimal::FromInt(2));
      if (call == 2) {
        // The upstream failed: the hold is released, nothing is written.
        auto released = e.Run(ledger->Release(org, req));
        ASSERT_TRUE(released.has_value()) << released.error().message();
        EXPECT_EQ(*released, billing::Decimal::FromInt(2));
        continue;
      }
      billing::CommitInput in;
      in.RequestID = req;
      in.UserID = user;
      in.OrgID = org;
      in.ModelID = "m1";
      in.TokensIn = 1000;
      in.Rates.In = billing::Decimal::FromInt(1000);
      auto committed = e.Run(ledger->Commit(in, billing::HoldRelease::ByCaller));
      ASSERT_TRUE(committed.has_value()) << committed.error().message();
      admission->Finish(ex, ledger->ReleaseStep(org, req, *committed));
    }
    primaries.insert(PrimaryOf(e, e.rdb->Tagged(org, "billing", "held")));
  }
  EXPECT_GE(primaries.size(), 2u) << "the organisations' keys spread over the primaries";

  for (int i = 0; i < kOrgs; ++i) {
    const std::string held = e.rdb->Tagged("o" + std::to_string(i), "billing", "held");
    for (int t = 0; t < 300 && e.Get(held) != "0"; ++t) e.Run(pool::testing::Sleep(10ms));
    EXPECT_EQ(e.Get(held), "0") << held;
    EXPECT_EQ(e.db.Scalar("SELECT balance FROM user_credit_balances WHERE id = 'b" + std::to_string(i) + "'"),
              "8.000000") << "two calls of one credit each";
  }
  for (const char* kind : {"open", "holds"}) {
    auto open = e.Run(ledger->Owners(kind));
    ASSERT_TRUE(open.has_value()) << open.error().message();
    EXPECT_EQ(*open, std::vector<std::string>{}) << "no organisation has an open hold: " << kind;
  }
}

}  // namespace
}  // namespace qv::admission
