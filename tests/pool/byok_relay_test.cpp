// Calls with a user's own provider key, and the guard on where they may go.
#include "byok/base_url.hpp"
#include "pool/fixture.hpp"
#include "wire/images.hpp"

namespace qv::pool {
namespace {

using testing::ChatRequest;
using testing::PoolTest;
using testing::UpstreamOf;

class BYOKRelayTest : public PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();
    payload_ = ChatRequest();
  }

  BYOKRequest Request(std::string base_url, std::string wire = "openai-compatible") {
    BYOKRequest r;
    r.ModelID = "model-1";
    r.ModelSlug = "m";
    r.RemoteModelID = "m";
    r.Chat = &payload_;
    r.WireFormat = std::move(wire);
    r.APIKey = "user-secret-key-123456";
    r.BaseURL = std::move(base_url);
    r.Rates.In = decimal::Decimal::FromInt(3);
    r.KeyID = "upk-1";
    r.PeriodMonth = "2026-01";
    r.QuotaLimit = 100;
    r.FeePercent = decimal::Decimal::FromInt(5);
    return r;
  }

  // A pool that lets own keys reach loopback, where the fakes live.
  std::shared_ptr<Service> LocalPool() {
    Options o;
    o.AllowPrivateBaseURL = true;
    return MakePool(std::move(o));
  }

  wire::ChatPayload payload_;
};

TEST_F(BYOKRelayTest, SuccessIsAnOwnKeyCallWithNoAccount) {
  fakes::FakeUpstream up;
  auto pool = LocalPool();
  auto call = Run(pool->ChatBYOK(Request(up.URL() + "/v1", "no-such-format")));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_TRUE(call->BYOK);
  EXPECT_EQ(call->Attempts, 0);
  EXPECT_EQ(call->AccountID, "");
  EXPECT_EQ(call->AccountName, "");
  EXPECT_EQ(call->MappingID, "");
  EXPECT_EQ(call->Architecture, "openai-compatible");
  EXPECT_EQ(call->Wire->Name, "openai-compatible");
  EXPECT_EQ(call->BYOKKeyID, "upk-1");
  EXPECT_EQ(call->BYOKPeriodMonth, "2026-01");
  EXPECT_EQ(call->BYOKQuotaLimit, 100);
  EXPECT_EQ(call->BYOKFeePercent, decimal::Decimal::FromInt(5));
  EXPECT_EQ(call->Rates.In, decimal::Decimal::FromInt(3));
  const auto req = up.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Authorization"), "Bearer user-secret-key-123456");

  // Finish ignores an own-key call: nothing is written anywhere.
  Run(pool->Finish(*call, Fail("gagal")));
  EXPECT_EQ(Run(rdb_->ScanKeys(ns_ + ":circuit:*", 10)).value().size(), 0u);
}

TEST_F(BYOKRelayTest, ErrorAnswersAreUpstreamErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"key user-secret-key-123456 revoked"}})", "kredensial BYOK ditolak oleh upstream"},
      {403, "no", "kredensial BYOK ditolak oleh upstream"},
      {400, R"({"error":{"message":"bad temperature"}})", "bad temperature"},
      {500, "oops user-secret-key-123456", "oops [redacted]"},
  };
  fakes::FakeUpstream up;
  auto pool = LocalPool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    up.Enqueue({.status = c.status, .body = c.body});
    auto call = Run(pool->ChatBYOK(Request(up.URL())));
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(UpstreamOf(call.error()), std::make_pair(c.status, c.message));
    EXPECT_FALSE(call.error().Is(ErrBadRequest));
  }
  // Nothing is tried again.
  EXPECT_EQ(up.RequestCount(), 4u);
}

TEST_F(BYOKRelayTest, ImageThroughAnAnthropicKeyUsesTheOpenAIImageRequest) {
  fakes::FakeUpstream up;
  up.SetDefault({.status = 200, .body = R"({"created":1,"data":[]})"});
  auto pool = LocalPool();
  auto img = wire::ParseImagePayload(json::Document::Parse(R"({"model":"m","prompt":"a cat"})").value());
  ASSERT_TRUE(img.has_value());
  auto req = Request(up.URL(), "anthropic");
  req.Chat = nullptr;
  req.Image = &*img;
  auto call = Run(pool->ImageBYOK(std::move(req)));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(up.Requests().at(0).target, "/images/generations");
  EXPECT_EQ(call->Architecture, "anthropic");
}

// Own keys may only reach public addresses: refused before anything is
// sent, or on the address actually connected to for a name.
TEST_F(BYOKRelayTest, BaseURLGuard) {
  fakes::FakeUpstream up;
  const std::string port = std::to_string(up.Port());
  auto pool = MakePool();  // the default: no private addresses
  struct Case {
    std::string base;
    std::string error_start;
  };
  const Case cases[] = {
      {up.URL(), "pool: susun request BYOK: byok: base URL tidak diizinkan"},
      {"http://[::1]:" + port, "pool: susun request BYOK: byok: base URL tidak diizinkan"},
      {"http://10.0.0.1:" + port, "pool: susun request BYOK: byok: base URL tidak diizinkan"},
      {"http://169.254.169.254", "pool: susun request BYOK: byok: base URL tidak diizinkan"},
      {"ftp://example.com", "pool: susun request BYOK: byok: base URL tidak diizinkan"},
      {"http://user:pw@example.com", "pool: susun request BYOK: byok: base URL tidak diizinkan"},
      // A name is judged by the address it leads to.
      {"http://localhost:" + port, "pool: kirim request BYOK: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto call = Run(pool->ChatBYOK(Request(c.base)));
    ASSERT_FALSE(call.has_value());
    EXPECT_TRUE(call.error().message().starts_with(c.error_start)) << call.error().message();
    EXPECT_TRUE(call.error().Is(byok::ErrBaseURLNotAllowed) || call.error().Is(httpx::ErrAddressNotAllowed))
        << call.error().message();
  }
  EXPECT_EQ(up.RequestCount(), 0u);

  // An operator who allows private addresses reaches them.
  auto local = LocalPool();
  auto call = Run(local->ChatBYOK(Request("http://localhost:" + port)));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(up.RequestCount(), 1u);
}

}  // namespace
}  // namespace qv::pool
