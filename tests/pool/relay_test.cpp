// The pool against fake upstreams: attempts, refusals, order, and a Call
// read after the pool returned.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "pool/fixture.hpp"

namespace qv::pool {
namespace {

using namespace std::chrono_literals;
using testing::ChatRequest;
using testing::PoolTest;
using testing::UpstreamOf;

std::size_t TotalRequests(const std::vector<std::unique_ptr<fakes::FakeUpstream>>& ups) {
  std::size_t n = 0;
  for (const auto& u : ups) n += u->RequestCount();
  return n;
}

TEST_F(PoolTest, FiveFailingCandidatesGiveExactlyThreeRequests) {
  auto ups = Fakes(5);
  for (std::size_t i = 0; i < ups.size(); ++i) {
    ups[i]->SetDefault({.status = 503, .body = R"({"error":{"message":"down )" + std::to_string(i) + R"("}})"});
  }
  ServeModel("m", ups);
  auto pool = MakePool();

  const auto payload = ChatRequest();
  auto call = Run(pool->Chat("m", payload));
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(TotalRequests(ups), 3u);
  EXPECT_TRUE(call.error().Is(ErrModelUnavailable));
  const auto* u = call.error().As<UnavailableError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Attempts, 3);
  // The third attempt's failure, whichever account was put first.
  ASSERT_NE(u->Upstream(), nullptr);
  EXPECT_EQ(u->Upstream()->Status, 503);
  EXPECT_TRUE(u->Upstream()->Message.starts_with("down ")) << u->Upstream()->Message;
  EXPECT_TRUE(call.error().message().starts_with("pool: model tidak tersedia setelah 3 percobaan: "))
      << call.error().message();
  // The last error is kept beside the chain, not in it.
  EXPECT_EQ(call.error().As<wire::UpstreamError>(), nullptr);
}

TEST_F(PoolTest, RefusedRequestEndsAtOnceAndRecordsNothing) {
  for (int status : {400, 422}) {
    SCOPED_TRACE(status);
    TearDown();
    SetUp();
    auto ups = Fakes(2);
    ups[0]->SetDefault({.status = status, .body = R"({"error":{"message":"bad field"}})"});
    const auto ids = ServeModel("m", ups);
    auto pool = MakePool();

    const auto payload = ChatRequest();
    auto call = Run(pool->Chat("m", payload));
    ASSERT_FALSE(call.has_value());
    EXPECT_TRUE(call.error().Is(ErrBadRequest)) << call.error().message();
    EXPECT_FALSE(call.error().Is(ErrModelUnavailable));
    EXPECT_EQ(UpstreamOf(call.error()), std::make_pair(status, std::string("bad field")));
    EXPECT_EQ(ups[0]->RequestCount(), 1u);
    EXPECT_EQ(ups[1]->RequestCount(), 0u);
    EXPECT_FALSE(Record(ids[0]).has_value());
    EXPECT_EQ(Column(ids[0], "failure_count"), "0");
    EXPECT_EQ(Column(ids[0], "last_error_at"), "NULL");
  }
}

// A request whose one-call-per-turn limit a Google account cannot express.
wire::ChatPayload SingleCallRequest() {
  wire::ChatPayload p = ChatRequest();
  p.Raw = json::Document::Parse(
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],)"
              R"("tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false})")
              .value();
  return p;
}

TEST_F(PoolTest, RequestNoAccountCanExpressIsTheCallersRefusal) {
  struct Case {
    std::string name;
    std::vector<std::string> wires;  // one account per fake
    bool served;
  } cases[] = {
      {"only an account that cannot express it", {"google"}, false},
      {"another format serves it", {"google", "openai-compatible"}, true},
      // Accounts that send nothing take no turn from one that can serve it.
      {"more refusing accounts than attempts", {"google", "google", "google", "openai-compatible"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto ups = Fakes(c.wires.size());
    const auto model = CreateModel("m");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < ups.size(); ++i) {
      ups[i]->SetDefault({.status = 200, .body = R"({"ok":true})"});
      const auto acct = CreateAccount("acct-" + std::to_string(i), ups[i]->URL(), c.wires[i]);
      CreateRoute(acct.ID, model.ID);
      ids.push_back(acct.ID);
    }
    auto pool = MakePool();

    const auto payload = SingleCallRequest();
    auto call = Run(pool->Chat("m", payload));
    // The refusing account is never sent anything nor blamed.
    EXPECT_EQ(ups[0]->RequestCount(), 0u);
    EXPECT_FALSE(Record(ids[0]).has_value());
    if (c.served) {
      ASSERT_TRUE(call.has_value()) << call.error().message();
      EXPECT_EQ(call->AccountID, ids.back());
      EXPECT_EQ(call->Attempts, 1);
      for (std::size_t i = 0; i + 1 < ups.size(); ++i) EXPECT_EQ(ups[i]->RequestCount(), 0u) << i;
      continue;
    }
    ASSERT_FALSE(call.has_value());
    EXPECT_FALSE(call.error().Is(ErrModelUnavailable)) << call.error().message();
    const auto* u = call.error().As<wire::UntranslatableError>();
    ASSERT_NE(u, nullptr) << call.error().message();
    EXPECT_EQ(u->Message, "pembatasan satu panggilan tool per giliran tidak didukung oleh model ini");
  }
}

TEST_F(PoolTest, RejectedCredentialsDisableTheAccountAndTheNextOneServes) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    TearDown();
    SetUp();
    auto ups = Fakes(2);
    ups[0]->SetDefault({.status = status, .body = R"({"error":{"message":"invalid key sk-test-secret-0123456789"}})"});
    ups[1]->SetDefault({.status = 200, .body = R"({"ok":true})"});
    const auto ids = ServeModel("m", ups);
    auto pool = MakePool();
    const auto version = Run(rdb_->GetInt(catalog::VersionKey(*rdb_))).value().value_or(0);

    const auto payload = ChatRequest();
    auto call = Run(pool->Chat("m", payload));
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->AccountID, ids[1]);
    EXPECT_EQ(call->Attempts, 2);

    const auto rec = Record(ids[0]);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "OPEN");
    EXPECT_NEAR(static_cast<double>(rec->CooldownUntilMs - NowMs()), 24 * 3600 * 1000.0, 60'000);
    EXPECT_EQ(rec->LastError, "kredensial akun gateway ditolak oleh upstream");
    EXPECT_EQ(Column(ids[0], "status"), "DISABLED");
    EXPECT_EQ(Column(ids[0], "last_error"), "kredensial akun gateway ditolak oleh upstream");
    // The snapshots are told to drop the account.
    EXPECT_GT(Run(rdb_->GetInt(catalog::VersionKey(*rdb_))).value().value_or(0), version);
  }
}

// A key the process's own keyring cannot open (its version was taken out
// of ENCRYPTION_KEYS) says nothing about the account: nothing is sent, the
// account is neither disabled nor blamed, and it serves again once the key
// is back.
TEST_F(PoolTest, AnAccountKeyTheKeyringCannotOpenLeavesTheAccountAlone) {
  auto ups = Fakes(2);
  const auto ids = ServeModel("m", ups);
  const std::string sealed = Column(ids[0], "api_key");
  db_->Exec("UPDATE ai_accounts SET api_key = 'enc:v9:00:00:00' WHERE id = '" + ids[0] + "'");
  auto pool = MakePool();
  const auto payload = ChatRequest();

  auto call = Run(pool->Chat("m", payload));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->AccountID, ids[1]);
  EXPECT_EQ(ups[0]->RequestCount(), 0u);

  // Alone, the call is unserved, which callers are answered 503.
  db_->Exec("UPDATE ai_accounts SET status = 'DISABLED' WHERE id = '" + ids[1] + "'");
  pool = MakePool();
  auto alone = Run(pool->Chat("m", payload));
  ASSERT_FALSE(alone.has_value());
  EXPECT_TRUE(alone.error().Is(ErrModelUnavailable)) << alone.error().message();
  EXPECT_EQ(ups[0]->RequestCount(), 0u);
  EXPECT_EQ(Column(ids[0], "status"), "ACTIVE");
  EXPECT_EQ(Column(ids[0], "circuit_state"), "CLOSED");
  EXPECT_FALSE(Record(ids[0]).has_value());

  db_->Exec("UPDATE ai_accounts SET api_key = '" + sealed + "' WHERE id = '" + ids[0] + "'");
  pool = MakePool();
  auto back = Run(pool->Chat("m", payload));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->AccountID, ids[0]);
}

TEST_F(PoolTest, NoCandidateOrNoAttemptAreUnavailable) {
  auto ups = Fakes(1);
  const auto ids = ServeModel("m", ups);
  auto pool = MakePool();
  const auto payload = ChatRequest();

  // An unknown model.
  auto unknown = Run(pool->Chat("nope", payload));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "pool: model tidak tersedia");

  // The only account cooling down: nothing is sent.
  PutRecord(ids[0], {"OPEN", NowMs() + 60'000, 5, "x"});
  auto cooling = Run(pool->Chat("m", payload));
  ASSERT_FALSE(cooling.has_value());
  EXPECT_TRUE(cooling.error().Is(ErrModelUnavailable));
  EXPECT_EQ(cooling.error().As<UnavailableError>(), nullptr);
  EXPECT_EQ(ups[0]->RequestCount(), 0u);

  // A caller already gone: no attempt at all.
  Run(rdb_->Del({pool->CircuitKey(ids[0])}));
  auto gone = Run([&]() -> Task<Result<Call>> {
    boost::asio::cancellation_signal cancel;
    auto ex = co_await boost::asio::this_coro::executor;
    auto inner = [&]() -> Task<Result<Call>> {
      // A request task that handles its own end, as the server's do.
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      cancel.emit(boost::asio::cancellation_type::terminal);
      co_return co_await pool->Chat("m", payload);
    };
    co_return co_await boost::asio::co_spawn(ex, inner(),
                                             boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_awaitable));
  }());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "pool: model tidak tersedia setelah 0 percobaan");
  EXPECT_EQ(ups[0]->RequestCount(), 0u);
}

// Least put first lately goes first, over the selection counts of this
// worker and of the others as last published; the earliest account by
// name on a tie.
TEST_F(PoolTest, LeastUsedAccountGoesFirstAndTiesGoToTheEarliest) {
  // Circuits beside the counts: none, a closed one that has counted
  // failures (the circuit must then be read before the choice), an open
  // one that keeps the less used account out and its count as it was, or
  // one cooled down whose probe this call takes, or another worker holds.
  enum class Circuit { None, ClosedWithFailuresOn0, OpenOn1, CooledOn0, CooledOn0ProbeHeld };
  struct Case {
    std::int64_t a, b;  // counts of acct-0 and acct-1 on this worker
    std::int64_t peer_b;  // acct-1's count published by another worker
    int first;          // which is put first
    Circuit circuit = Circuit::None;
  };
  const Case cases[] = {{3, 3, 0, 0},
                        {4, 2, 0, 1},
                        {2, 0, 0, 1},
                        {0, 0, 0, 0},
                        {2, 0, 3, 0},
                        {4, 2, 1, 1},
                        {4, 2, 0, 1, Circuit::ClosedWithFailuresOn0},
                        {2, 4, 0, 0, Circuit::ClosedWithFailuresOn0},
                        {4, 2, 0, 0, Circuit::OpenOn1},
                        {2, 4, 0, 0, Circuit::CooledOn0},
                        {2, 4, 0, 1, Circuit::CooledOn0ProbeHeld}};
  auto ups = Fakes(2);
  const auto ids = ServeModel("m", ups);
  const auto payload = ChatRequest();
  const auto now = monitor::Board::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << "+0 vs " << c.b << "+" << c.peer_b << ", circuit "
                                      << static_cast<int>(c.circuit));
    auto pool = MakePool();
    for (const auto& id : ids) Run(rdb_->Del({pool->CircuitKey(id), pool->ProbeKey(id)}));
    auto peer = monitor::New(rdb_).value();
    for (int i = 0; i < c.peer_b; ++i) peer->Live().Pick("m", ids[1], now);
    ASSERT_TRUE(Run(peer->Publish()).has_value());
    ASSERT_TRUE(Run(poolLive_->Refresh()).has_value());
    const std::int64_t counts[] = {c.a, c.b};
    for (int i = 0; i < 2; ++i) {
      for (int n = 0; n < counts[i]; ++n) poolLive_->Live().Pick("m", ids[i], now);
    }
    if (c.circuit == Circuit::ClosedWithFailuresOn0) PutRecord(ids[0], {"CLOSED", 0, 2, "timeout"});
    if (c.circuit == Circuit::OpenOn1) PutRecord(ids[1], {"OPEN", NowMs() + 60'000, 5, "down"});
    if (c.circuit == Circuit::CooledOn0 || c.circuit == Circuit::CooledOn0ProbeHeld) {
      PutRecord(ids[0], {"OPEN", NowMs() - 1'000, 5, "down"});
    }
    if (c.circuit == Circuit::CooledOn0ProbeHeld) {
      Run(rdb_->SetString(pool->ProbeKey(ids[0]), std::to_string(NowMs() + 10'000), 70s));
    }
    const std::size_t before[] = {ups[0]->RequestCount(), ups[1]->RequestCount()};
    auto call = Run(pool->Chat("m", payload));
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->AccountID, ids[c.first]);
    EXPECT_EQ(ups[c.first]->RequestCount(), before[c.first] + 1);
    const std::int64_t peers[] = {0, c.peer_b};
    const int other = 1 - c.first;
    EXPECT_EQ(poolLive_->Live().Picks("m", ids[c.first], now), counts[c.first] + peers[c.first] + 1);
    EXPECT_EQ(poolLive_->Live().Picks("m", ids[other], now), counts[other] + peers[other]);
    ASSERT_TRUE(Run(rdb_->Del({peer->PublicationKey()})).has_value());
  }

  // The common case needs no Redis at all: with the client closed, the
  // choice is still made and the call relayed.
  auto pool = MakePool();
  rdb_->Close();
  for (int first : {0, 1, 0}) {
    auto call = Run(pool->Chat("m", payload));
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->AccountID, ids[first]);
    Run(pool->Finish(*call, Ok()));
  }
}

// The request as it goes out: the account's wire format (or the
// compatible one for an unknown name), headers merged with the account's
// winning, the account's strip lists applied to what the builder set.
TEST_F(PoolTest, RequestCarriesTheAccountsFormatHeadersAndStripLists) {
  fakes::FakeUpstream up;
  const auto model = CreateModel("m");
  catalog::AccountInput extra;
  extra.CustomHeaders = {{"X-Both", "account"}, {"x-account", "a"}};
  extra.StripHeaders = {" authorization "};
  extra.StripBodyKeys = {"stream"};
  const auto acct = CreateAccount("acct-0", up.URL() + "/v1/", "openai", extra);
  CreateRoute(acct.ID, model.ID, {{"X-Both", "route"}, {"X-Route", "r"}});
  db_->Exec("UPDATE ai_accounts SET wire_format = 'my-own-gateway' WHERE id = '" + acct.ID + "'");
  auto pool = MakePool();

  const auto payload = ChatRequest(true);
  auto call = Run(pool->Chat("m", payload));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->Architecture, "my-own-gateway");
  EXPECT_EQ(call->Wire->Name, "openai-compatible");
  EXPECT_EQ(call->RemoteModelID, "remote-model");
  EXPECT_EQ(call->Rates.In, decimal::Decimal::FromInt(1));

  const auto req = up.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.Header("X-Both"), "account");
  EXPECT_EQ(req.Header("X-Route"), "r");
  EXPECT_EQ(req.Header("X-Account"), "a");
  EXPECT_EQ(req.Header("Authorization"), "");
  auto body = json::Document::Parse(req.body).value();
  EXPECT_FALSE(body.Root().Find("stream"));
  EXPECT_EQ(body.Root().Find("model").GetString(), "remote-model");
}

// An Anthropic caller's protocol version and betas reach an Anthropic
// account as sent, under the account's own headers (any letter case); and
// the model's REASONING capability reaches the request builder, from the
// snapshot and from the database alike.
TEST_F(PoolTest, AnthropicAccountGetsTheCallersHeadersUnderItsOwnAndTheModelsReasoning) {
  fakes::FakeUpstream plain_up, own_up;
  const auto create = [&](std::string slug, bool reasoning) {
    catalog::ModelBundle b;
    b.Model.Slug = std::move(slug);
    b.Model.DisplayName = b.Model.Slug;
    b.Model.Active = true;
    b.Model.RateIn = decimal::Decimal::FromInt(1);
    b.Model.RateOut = decimal::Decimal::FromInt(2);
    b.Detail = catalog::ModelDetailInput{};
    b.Detail->Capabilities = {sqlcgen::ModelCapability::TEXT};
    if (reasoning) b.Detail->Capabilities.push_back(sqlcgen::ModelCapability::REASONING);
    auto r = Run(cat_->CreateModelBundle("admin-1", std::move(b)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(sqlcgen::Model{});
  };
  const auto thinker = create("thinker", true);
  const auto plain = create("plain", false);
  const auto plain_acct = CreateAccount("acct-plain", plain_up.URL(), "anthropic");
  CreateRoute(plain_acct.ID, thinker.ID);
  CreateRoute(plain_acct.ID, plain.ID);
  catalog::AccountInput own;
  own.CustomHeaders = {{"Anthropic-Version", "2024-10-22"}, {"anthropic-beta", "account-beta"}};
  const auto own_model = create("own", false);
  CreateRoute(CreateAccount("acct-own", own_up.URL(), "anthropic", own).ID, own_model.ID);

  wire::ChatPayload anthropic = ChatRequest();
  anthropic.Protocol = wire::ClientProtocol::Anthropic;
  anthropic.Raw = json::Document::Parse(R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})").value();
  anthropic.AnthropicVersion = "2023-06-01";
  anthropic.AnthropicBeta = "context-management-2025-06-27,interleaved-thinking-2025-05-14";
  wire::ChatPayload effort = ChatRequest();
  effort.Raw = json::Document::Parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"high"})")
                   .value();

  for (const bool from_database : {false, true}) {
    SCOPED_TRACE(from_database ? "from the database" : "from the snapshot");
    auto pool = MakePool({}, from_database);
    const std::size_t seen = plain_up.Requests().size(), own_seen = own_up.Requests().size();
    ASSERT_TRUE(Run(pool->Chat("plain", anthropic)).has_value());
    ASSERT_TRUE(Run(pool->Chat("own", anthropic)).has_value());
    ASSERT_TRUE(Run(pool->Chat("thinker", effort)).has_value());
    ASSERT_TRUE(Run(pool->Chat("plain", effort)).has_value());

    const auto reqs = plain_up.Requests();
    ASSERT_EQ(reqs.size(), seen + 3);
    EXPECT_EQ(reqs[seen].Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(reqs[seen].Header("anthropic-beta"), "context-management-2025-06-27,interleaved-thinking-2025-05-14");
    const auto own_req = own_up.Requests().at(own_seen);
    EXPECT_EQ(own_req.Header("anthropic-version"), "2024-10-22");
    EXPECT_EQ(own_req.Header("anthropic-beta"), "account-beta");
    // An effort becomes the model's own thinking at that effort where the
    // model reasons, and nothing where it does not.
    auto thought = json::Document::Parse(reqs[seen + 1].body).value();
    EXPECT_EQ(json::Encode(thought.Root().Find("thinking")), R"({"type":"adaptive"})");
    EXPECT_EQ(thought.Root().Find("output_config").Find("effort").GetString(), "high");
    auto unthought = json::Document::Parse(reqs[seen + 2].body).value();
    EXPECT_FALSE(unthought.Root().Find("thinking"));
    EXPECT_FALSE(unthought.Root().Find("output_config"));
  }
}

// Without a loaded snapshot the candidates come from the database, with
// the same result.
TEST_F(PoolTest, CandidatesFromTheDatabaseWithoutASnapshot) {
  auto ups = Fakes(2);
  const auto ids = ServeModel("m", ups);
  auto pool = MakePool({}, /*from_database=*/true);
  const auto payload = ChatRequest();
  auto call = Run(pool->Chat("m", payload));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->AccountID, ids[0]);
  EXPECT_EQ(call->AccountName, "acct-0");
  EXPECT_FALSE(call->MappingID.empty());

  // A disabled account is no candidate.
  db_->Exec("UPDATE ai_accounts SET status = 'DISABLED'");
  auto none = Run(pool->Chat("m", payload));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "pool: model tidak tersedia");
}

// Redirects are answers: the 302 comes back as the Call.
TEST_F(PoolTest, RedirectIsHandedBackAsTheCall) {
  fakes::FakeUpstream up;
  up.SetDefault({.status = 302, .headers = {{"Location", "http://169.254.169.254/"}}});
  const auto model = CreateModel("m");
  const auto acct = CreateAccount("acct-0", up.URL());
  CreateRoute(acct.ID, model.ID);
  auto pool = MakePool();
  const auto payload = ChatRequest();
  auto call = Run(pool->Chat("m", payload));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->Response.status, 302);
  EXPECT_EQ(up.RequestCount(), 1u);
}

// The body is still open when Chat returns: the caller streams it to its
// end afterwards, then Finish closes the circuit.
TEST_F(PoolTest, StreamedCallIsReadToItsEndAfterThePoolReturned) {
  fakes::FakeUpstream up;
  const std::vector<std::string> events = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
      "data: [DONE]\n\n",
  };
  up.SetDefault({.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .chunks = events,
                 .chunk_delay = 20ms});
  const auto model = CreateModel("m");
  const auto acct = CreateAccount("acct-0", up.URL());
  CreateRoute(acct.ID, model.ID);
  auto pool = MakePool();
  PutRecord(acct.ID, {"CLOSED", 0, 3, "earlier"});

  const auto payload = ChatRequest(true);
  auto call = Run(pool->Chat("m", payload));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->Response.status, 200);
  EXPECT_GE(call->TTFBMs, 0);

  std::string got;
  int pieces = 0;
  for (;;) {
    auto piece = Run(call->Response.Read());
    ASSERT_TRUE(piece.has_value()) << piece.error().message();
    if (piece->empty()) break;
    got += *piece;
    ++pieces;
  }
  EXPECT_EQ(got, events[0] + events[1] + events[2]);
  EXPECT_GE(pieces, 2);  // it came as it was sent, not all at once

  Run(pool->Finish(*call, Ok()));
  EXPECT_EQ(Record(acct.ID), (detail::CircuitRecord{"CLOSED", 0, 0, ""}));
  EXPECT_EQ(Column(acct.ID, "failure_count"), "0");
  EXPECT_EQ(Column(acct.ID, "circuit_state"), "CLOSED");
}

}  // namespace
}  // namespace qv::pool
