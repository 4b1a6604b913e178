// A ledger on a migrated database and a private Redis namespace, with one
// user, organisation, model, account, API key and own provider key, and a
// clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "billing/ledger.hpp"
#include "billing/usage_row.hpp"
#include "platform/json/json.hpp"
#include "support/async.hpp"
#include "support/engine.hpp"

namespace qv::billing {

inline Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// The information an earlier release kept as JSON beside a hold's bare
// amount, in that release's own shape: a streamed call of u1 with key k1
// on model m1, with what the stream delivered when given.
inline std::string EarlierHoldInfo(std::string_view req, std::string_view estimate, std::string_view delivered = "") {
  boost::json::object o{{"request_id", req}, {"user_id", "u1"},    {"org_id", "o1"},        {"api_key_id", "k1"},
                        {"model_id", "m1"},  {"streamed", true},   {"estimate", estimate}};
  if (!delivered.empty()) o["delivered"] = delivered;
  return boost::json::serialize(o);
}

inline Task<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

using qv::testing::All;

// A usage row with every column a writer gives set apart from its default,
// each reference naming a row of the fixture: whatever drops or mixes up a
// column shows in the row read back.
inline sqlcgen::UsageLog EveryColumn(std::string request_id) {
  sqlcgen::UsageLog row;
  std::int32_t n = 7;
  sqlcgen::ForEachWrittenColumn(row, [&](std::string_view column, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<T, bool>) {
      field = true;
    } else if constexpr (std::is_same_v<T, std::int32_t> ||
                         std::is_same_v<T, std::optional<std::int32_t>>) {
      field = n++;
    } else if constexpr (std::is_enum_v<T>) {
      field = static_cast<T>(1);
    } else if constexpr (std::is_same_v<T, Decimal>) {
      field = D("0.123456");
    } else {
      field = "v-" + std::string(column);
    }
  });
  row.RequestID = std::move(request_id);
  row.UserID = "u1";
  row.OrganizationID = "o1";
  row.ApiKeyID = "k1";
  row.ModelID = "m1";
  row.AiAccountID = "a1";
  row.UserProviderKeyID = "pk1";
  return row;
}

// The columns a writer gives of a row, as the JSON writers put them.
inline boost::json::object Columns(const sqlcgen::UsageLog& row) {
  std::string text;
  qv::json::Writer w(text);
  w.BeginObject();
  WriteUsageColumns(row, w, {"id", "credits_charged"});
  w.EndObject();
  return boost::json::parse(text).as_object();
}

// Each column whose value differs, with both values.
inline std::string Differences(const boost::json::object& want, const boost::json::object& got) {
  std::string out;
  for (const auto& [column, value] : want) {
    const auto* g = got.if_contains(column);
    if (g == nullptr || *g != value) {
      out += std::string(column) + ": want " + boost::json::serialize(value) + ", got " +
             (g == nullptr ? std::string("nothing") : boost::json::serialize(*g)) + "\n";
    }
  }
  return out;
}

class LedgerTest : public ::testing::Test {
protected:
  void SetUp() override {
    e.db.Exec(R"(
      INSERT INTO users (id, email) VALUES ('u1', 'u1@x'), ('u2', 'u2@x');
      INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1'), ('o2', 'O2', 'o2', 'u2');
      INSERT INTO models (id, slug, display_name) VALUES ('m1', 'm1', 'M1');
      INSERT INTO ai_accounts (id, name, api_key) VALUES ('a1', 'A1', 'sealed');
      INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext) VALUES ('pk1', 'o1', 'L', 'sealed');
      INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix)
        VALUES ('k1', 'u1', 'o1', 'K', 'hash1', 'sk-qv-aaaaaaaa');
      INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b1', 'u1', 'o1', 100);
    )");
    auto l = Ledger::New(e.store, e.rdb, logger::Logger::New(logger::Level::Debug, false, [this](std::string_view s) {
      logged += s;
    }));
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ledger = *l;
    ledger->SetClock([this] { return now; });
  }

  // A billing key of o1: Key("held") and the other keys of the
  // organisation itself, Key("hold", request) and the other keys of one
  // request; Key("held", org) for another organisation's counters.
  std::string Key(std::string_view a, std::string_view b = "") {
    if (a == "held" || a == "consumed") return e.rdb->Tagged(b.empty() ? "o1" : b, "billing", a);
    return b.empty() ? e.rdb->Tagged("o1", "billing", a) : e.rdb->Tagged("o1", "billing", a, b);
  }
  std::string Held(std::string_view org = "o1") { return e.Get(Key("held", org)); }
  // A hold's value in the organisation's hash of open holds ("" when it
  // has none), and a value put there.
  std::string Open(std::string_view req, std::string_view org = "o1") {
    const std::vector<std::string> keys{e.rdb->Tagged(org, "billing", "open")};
    const std::vector<std::string> args{std::string(req)};
    auto r = e.Run(e.rdb->Eval("return redis.call('HGET', KEYS[1], ARGV[1]) or ''", keys, args));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->str : "";
  }
  // Moves an open hold of o1 to where an earlier release kept it: its
  // value, without the expiry, under a key of its own living life, and its
  // member "o1|<req>" in the sorted set of holds, scored with the expiry.
  void MoveToEarlierLayout(std::string_view req, Duration life = kHoldKeep) {
    const std::vector<std::string> keys{Key("open"), Key("hold", req), Key("holds")};
    const std::vector<std::string> args{
        std::string(req), "o1|" + std::string(req),
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(life).count())};
    auto r = e.Run(e.rdb->EvalInt(R"(
      local v = redis.call('HGET', KEYS[1], ARGV[1])
      local amount, expiry, rest = string.match(v, '^(%d+)|(%d+)(|.*)$')
      redis.call('HDEL', KEYS[1], ARGV[1])
      redis.call('SET', KEYS[2], amount .. rest, 'PX', ARGV[3])
      return redis.call('ZADD', KEYS[3], expiry, ARGV[2]))",
                                  keys, args));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void SetOpen(std::string_view req, std::string_view value, std::string_view org = "o1") {
    const std::vector<std::string> keys{e.rdb->Tagged(org, "billing", "open")};
    const std::vector<std::string> args{std::string(req), std::string(value)};
    auto r = e.Run(e.rdb->Eval("return redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])", keys, args));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::string Balance(std::string_view org = "o1") {
    return e.db.Scalar("SELECT balance FROM user_credit_balances WHERE organization_id = '" + std::string(org) + "'");
  }
  std::string Usage(std::string_view req, std::string_view column) {
    return e.db.Scalar("SELECT " + std::string(column) + " FROM usage_logs WHERE request_id = '" + std::string(req) +
                       "'");
  }

  HoldInfo Info(std::string req, std::string estimate, std::string org = "o1") {
    return HoldInfo{.RequestID = std::move(req), .UserID = "u1", .OrgID = std::move(org), .APIKeyID = "k1",
                    .ModelID = "m1", .Streamed = true, .Estimate = std::move(estimate)};
  }
  bool Hold(const std::string& req, std::string_view estimate, std::string_view balance = "100") {
    auto r = e.Run(ledger->Reserve(D(balance), D(estimate), Info(req, std::string(estimate))));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(false);
  }

  // A whole chat answer of 1000 input and 500 output tokens at 150 and 600
  // credits per million: 0.45 credits.
  CommitInput Chat(std::string req) {
    CommitInput in;
    in.RequestID = std::move(req);
    in.UserID = "u1";
    in.OrgID = "o1";
    in.APIKeyID = "k1";
    in.ModelID = "m1";
    in.AiAccountID = "a1";
    in.TokensIn = 1000;
    in.TokensOut = 500;
    in.Rates = Rates{.In = D("150"), .Out = D("600"), .PerImage = D("0")};
    in.FailoverAttempts = 1;
    in.TtfbMs = 120;
    in.DurationMs = 900;
    return in;
  }
  CommitResult Commit(CommitInput in) {
    auto r = e.Run(ledger->Commit(std::move(in)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(CommitResult{});
  }

  testing::Engine e;
  std::shared_ptr<Ledger> ledger;
  std::string logged;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

}  // namespace qv::billing
