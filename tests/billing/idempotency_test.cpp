#include <gtest/gtest.h>

#include "billing/ledger_fixture.hpp"

namespace qv::billing {
namespace {

class IdempotencyTest : public LedgerTest {
protected:
  // A claim through a key of the user's own organisation (u1's o1, u2's
  // o2), or of the organisation given.
  IdempotencyClaim Claim(const std::string& user, const std::string& key, const std::string& req,
                         std::string org = "") {
    if (org.empty()) org = user == "u2" ? "o2" : "o1";
    auto c = e.Run(ledger->ClaimIdempotency(org, user, key, req));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(IdempotencyClaim{});
  }
  static std::string Describe(const IdempotencyClaim& c) {
    return c.RequestID + (c.InFlight ? " in flight" : "") + (c.Stored ? " stored" : "");
  }
};

TEST_F(IdempotencyTest, AStoredAnswerIsReplayedToItsOwnUserOnly) {
  EXPECT_EQ(Describe(Claim("u1", "", "r0")), "r0");
  EXPECT_EQ(e.Get(Key("inflight", "r0")), "") << "no key, nothing written";

  EXPECT_EQ(Describe(Claim("u1", "K", "r1")), "r1");
  EXPECT_EQ(Describe(Claim("u1", "K", "r2")), "r1 in flight");
  EXPECT_EQ(Describe(Claim("u2", "K", "r3")), "r3") << "another user's key of the same text is another key";

  const std::string body("{\"ok\":true}\n\x00\xff", 14);
  e.Run(ledger->StoreResponse("o1", "r1", 201, "application/json", body));
  const IdempotencyClaim replay = Claim("u1", "K", "r4");
  EXPECT_EQ(Describe(replay), "r1 stored");
  ASSERT_TRUE(replay.Stored.has_value());
  EXPECT_EQ(*replay.Stored, (StoredResponse{201, "application/json", body}));
  EXPECT_EQ(Describe(Claim("u2", "K", "r5")), "r3 in flight");
  EXPECT_EQ(Describe(Claim("u1", "K", "r7", "o2")), "r7") << "the user's key of another organisation binds apart";

  // An answer that does not decode is no answer: the call runs again under
  // its id, which was never settled.
  ASSERT_TRUE(
      e.Run(e.rdb->SetString(e.rdb->Tagged("o2", "billing", "idemresp", "r3"), "not json", std::chrono::hours(1)))
          .has_value());
  e.Run(ledger->ClearInflight("o2", "r3"));
  EXPECT_EQ(Describe(Claim("u2", "K", "r6")), "r3");
}

TEST_F(IdempotencyTest, ARepeatOfASettledCallIsChargedAsANewCall) {
  // A stream is settled but never stored.
  EXPECT_EQ(Describe(Claim("u1", "K", "s1")), "s1");
  ASSERT_TRUE(Commit(Chat("s1")).Committed);
  e.Run(ledger->ClearInflight("o1", "s1"));

  EXPECT_EQ(Describe(Claim("u1", "K", "s2")), "s2") << "runs under its own id";
  EXPECT_EQ(Describe(Claim("u1", "K", "s3")), "s2 in flight");
  ASSERT_TRUE(Commit(Chat("s2")).Committed);
  EXPECT_EQ(Balance(), "99.100000") << "both calls are charged";
  e.Run(ledger->StoreResponse("o1", "s2", 200, "text/plain", "hi"));
  EXPECT_EQ(Describe(Claim("u1", "K", "s4")), "s2 stored");

  // A call refused before anything was relayed has no usage row: its
  // repeat runs under the same id, which the usage log still accepts once.
  EXPECT_EQ(Describe(Claim("u1", "K2", "f1")), "f1");
  e.Run(ledger->ClearInflight("o1", "f1"));
  EXPECT_EQ(Describe(Claim("u1", "K2", "f2")), "f1");
}

TEST_F(IdempotencyTest, OfClaimsArrivingTogetherExactlyOneRuns) {
  auto race = [&](const std::string& key, const std::string& prefix) {
    std::vector<Task<Result<IdempotencyClaim>>> claims;
    for (int i = 0; i < 20; ++i) claims.push_back(ledger->ClaimIdempotency("o1", "u1", key, prefix + std::to_string(i)));
    auto results = e.Run(All(std::move(claims)));
    std::vector<std::string> running;
    for (auto& r : results) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (r && !r->InFlight && !r->Stored) running.push_back(r->RequestID);
    }
    EXPECT_EQ(running.size(), 1u) << key;
    return running.empty() ? std::string() : running[0];
  };

  const std::string first = race("N", "n");
  EXPECT_EQ(e.Get(Key("idem", "u1:N")), first);

  // The same after the first call was settled: one repeat takes the key.
  ASSERT_TRUE(Commit(Chat(first)).Committed);
  e.Run(ledger->ClearInflight("o1", first));
  const std::string second = race("N", "m");
  EXPECT_NE(second, first);
  EXPECT_EQ(e.Get(Key("idem", "u1:N")), second);
}

}  // namespace
}  // namespace qv::billing
