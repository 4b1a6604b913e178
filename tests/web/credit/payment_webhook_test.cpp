// The payment webhook endpoint through the whole middleware chain: unknown
// providers, a provider without configuration, a forged delivery and a
// paid one that credits the workspace.
#include <gtest/gtest.h>

#include "payment/payment.hpp"

#include <boost/json.hpp>

#include "server/storage.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/keyring.hpp"

namespace qv::web::credit {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

class PaymentWebhook : public Storage {
protected:
  // The rows made here would keep the next test's users from being deleted.
  void TearDown() override {
    Sql("DELETE FROM webhook_events");
    Sql("DELETE FROM transactions");
    Sql("DELETE FROM payment_gateway_configs");
    Sql("DELETE FROM user_credit_balances WHERE organization_id = 'wo1'");
    Sql("DELETE FROM organizations WHERE id = 'wo1'");
    Storage::TearDown();
  }

  struct Answer {
    int status = 0;
    boost::json::object body;
  };

  Answer Post(const std::string& provider, const std::string& body, const std::string& secret) {
    auto req = httpapi::testing::MakeRequest(
        http::verb::post, "/api/system/webhook/" + provider,
        {{"Content-Type", "application/json"},
         {"X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(secret, body))}},
        "203.0.113.7:40000", body);
    ResponseWriter w;
    auto handler = server_->Router();
    Run(handler(req, w));
    Answer a{w.Status(), {}};
    auto v = boost::json::parse(w.Body());
    if (v.is_object()) a.body = v.as_object();
    return a;
  }

  static std::string Text(const boost::json::object& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? "" : std::string(it->value().as_string());
  }
};

TEST_F(PaymentWebhook, AnswersByOutcome) {
  auto cfg = httpapi::testing::TestConfig();
  auto keyring = crypto::ParseKeyring(cfg.EncryptionKeys, cfg.EncryptionActiveKey).value();

  auto unknown = Post("paypal", "{}", "x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Text(unknown.body, "error"), "UNKNOWN_PROVIDER");
  auto unconfigured = Post("pakasir", "{}", "x");
  EXPECT_EQ(unconfigured.status, 404);

  Sql("DELETE FROM transactions");
  Sql("DELETE FROM payment_gateway_configs");
  Sql("INSERT INTO users (id, email) VALUES ('wu1', 'wu1@x.io')");
  Sql("INSERT INTO organizations (id, name, slug, owner_id) VALUES ('wo1', 'W', 'wo1', 'wu1')");
  Sql("INSERT INTO payment_gateway_configs (id, category, provider, display_name, is_active, config, "
      "webhook_secret_encrypted) VALUES ('g1', 'DOMESTIC', 'pakasir', 'Pakasir', true, '{\"project\":\"demo\"}', $1)",
      {keyring.Encrypt("hook").value()});
  // Made through the gateway above: a delivery settles only its own
  // gateway's transactions.
  Sql("INSERT INTO transactions (id, user_id, organization_id, category, currency, amount, due_at, auto_fail_at, "
      "credit_amount, gateway_config_id) VALUES ('wt1', 'wu1', 'wo1', 'DOMESTIC', 'IDR', 50000, "
      "now() + interval '1 hour', now() + interval '2 hours', 500, 'g1')");
  // The configuration cache may hold the empty table from the calls above.
  Run(rdb_->Del({rdb_->Key("payment", "configs")}));

  const std::string paid = R"({"order_id":"wt1","status":"completed","amount":50000})";
  auto forged = Post("pakasir", paid, "not-hook");
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(Text(forged.body, "status"), "INVALID_SIGNATURE");
  EXPECT_TRUE(Text(forged.body, "eventId").starts_with("unverified:"));

  // Signed with a secret whose key this server no longer holds: the
  // gateway is told to come back (503), and nothing is recorded or paid.
  const std::string sealed(Sql("SELECT webhook_secret_encrypted FROM payment_gateway_configs").Value(0, 0));
  Sql("UPDATE payment_gateway_configs SET webhook_secret_encrypted = 'enc:v9:' || split_part($1, ':', 3) || ':' || "
      "split_part($1, ':', 4) || ':' || split_part($1, ':', 5)",
      {sealed});
  Run(rdb_->Del({rdb_->Key("payment", "configs")}));
  auto keyless = Post("pakasir", paid, "hook");
  EXPECT_EQ(keyless.status, 503);
  EXPECT_EQ(Text(keyless.body, "error"), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(Sql("SELECT count(*) FROM webhook_events").Value(0, 0), "1");  // the forged one
  Sql("UPDATE payment_gateway_configs SET webhook_secret_encrypted = $1", {sealed});
  Run(rdb_->Del({rdb_->Key("payment", "configs")}));

  auto ok = Post("pakasir", paid, "hook");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Text(ok.body, "status"), "PROCESSED");
  EXPECT_EQ(Text(ok.body, "transactionId"), "wt1");
  EXPECT_FALSE(ok.body.contains("message"));
  auto again = Post("pakasir", paid, "hook");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Text(again.body, "status"), "DUPLICATE");

  auto balance = Sql("SELECT balance::text FROM user_credit_balances WHERE organization_id = 'wo1'");
  ASSERT_EQ(balance.Rows(), 1);
  EXPECT_EQ(balance.Value(0, 0), "500.000000");

  // A failure of the server tells the anonymous caller no more than that.
  Sql("INSERT INTO transactions (id, user_id, category, currency, amount, due_at, auto_fail_at, credit_amount, "
      "gateway_config_id) VALUES ('wt2', 'wu1', 'DOMESTIC', 'IDR', 50000, now() + interval '1 hour', "
      "now() + interval '2 hours', 500, 'g1')");
  auto failed = Post("pakasir", R"({"order_id":"wt2","status":"completed","amount":50000})", "hook");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Text(failed.body, "message"), "server gagal memproses webhook");

  // An address that keeps sending unsigned deliveries is turned away.
  int refused = 0, limited = 0;
  for (int i = 0; i < payment::kUnverifiedPerWindow + 2; ++i) {
    const auto a = Post("pakasir", R"({"order_id":"x)" + std::to_string(i) + R"("})", "guess");
    if (a.status == 401) ++refused;
    if (a.status == 429) ++limited;
  }
  EXPECT_EQ(refused, payment::kUnverifiedPerWindow - 1);  // one was sent above
  EXPECT_EQ(limited, 3);
}

}  // namespace
}  // namespace qv::web::credit
