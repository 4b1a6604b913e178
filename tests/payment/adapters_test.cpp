/*
 * Checks how the payment adapters turn an IntentInput into a checkout address and a webhook
 * delivery into a payment event or a refusal. Create runs on a local io_context through RunAsync;
 * where it should reach a gateway, a FakeUpstream hands out answers queued beforehand and keeps
 * the requests for inspection. Parse is called directly on hand-built requests that Signed has
 * stamped with an HMAC of the body, except where a test builds the signature itself. Queued
 * answers are used up in order, so they must be enqueued before the Create call that is to receive
 * them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/upstream.hpp"
#include "payment/helpers.hpp"
#include "payment/payment.hpp"
#include "platform/crypto/hash.hpp"
#include "support/async.hpp"

namespace qv::payment {
namespace {

using decimal::Decimal;

// Builds an adapter config with a fixed ID. The settings text must be valid JSON, because the
// parse result is unwrapped without a check.
Config MakeConfig(std::string provider, std::string settings, std::string secret, std::string hook) {
  Config c;
  c.ID = "cfg1";
  c.Provider = std::move(provider);
  c.Settings = json::Document::Parse(settings).value();
  c.Secret = std::move(secret);
  c.WebhookSecret = std::move(hook);
  return c;
}

// Makes a delivery whose given header carries the hex HMAC-SHA256 of the body. Passing a secret
// other than the config's is how tests get a well-formed signature that must not match.
WebhookRequest Signed(std::string body, std::string_view header, std::string_view secret) {
  WebhookRequest r;
  // The HMAC has to be taken before the next line moves the body away; afterwards the string's
  // content is unspecified.
  r.Header.Add(std::string(header), crypto::EncodeHex(crypto::HMACSHA256(secret, body)));
  r.Body = std::move(body);
  return r;
}


// With no create_endpoint in the settings, the pay page address is put together from the settings
// and the input, and the order ID doubles as the provider reference. The trailing slash of
// base_url must not be doubled in the path.
TEST(Pakasir, PayPageAddress) {
  boost::asio::io_context io;
  // The client is built on the executor of io, so io is declared first and therefore destroyed
  // last.
  auto http = NewHTTPClient(io.get_executor());
  auto cfg = MakeConfig("pakasir", R"({"project":"demo","base_url":"https://pay.example/"})", "", "");
  // The amount in the path is in the currency's smallest charged unit: IDR 150000 stays 150000,
  // while USD 12.5 becomes 1250. The expected address is compared as a whole, so the order of the
  // query parameters and the escaping of redirect_url count too.
  struct Case {
    const char* amount;
    const char* currency;
    const char* method;
    const char* want;
  } cases[] = {
      {"150000", "IDR", "",
       "https://pay.example/pay/demo/150000?method=qris&order_id=t1&qris_only=1&redirect_url=https%3A%2F%2Fq.io%2Fback"},
      {"12.5", "USD", "QRIS",
       "https://pay.example/pay/demo/1250?method=QRIS&order_id=t1&qris_only=0&redirect_url=https%3A%2F%2Fq.io%2Fback"},
  };
  for (const auto& c : cases) {
    IntentInput in{"t1", "Paket", Decimal::Parse(c.amount).value(), c.currency, "", "https://q.io/back", c.method};
    // The adapter is a temporary that lives until the end of this full expression. RunAsync has to
    // sit in the same expression, so that Create's work finishes while the adapter still exists.
    auto got = qv::testing::RunAsync(io, NewPakasir()->Create(http, cfg, in));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->CheckoutURL, c.want);
    EXPECT_EQ(got->ProviderReference, "t1");
  }
  // The input is blank as well as the settings, so this also shows that the configuration error is
  // the one reported.
  auto missing = qv::testing::RunAsync(io, NewPakasir()->Create(http, MakeConfig("pakasir", "{}", "", ""), {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrGatewayNotConfigured));
}

// With create_endpoint set, Create posts the order to the gateway and takes the reference from
// payment_number. The first call uses up the 200 answer and the second the 502.
TEST(Pakasir, CreateEndpointThroughTheAPI) {
  fakes::FakeUpstream up;
  up.Enqueue({.status = 200, .body = R"({"payment_number":"PN-9"})"});
  up.Enqueue({.status = 502, .body = "down"});
  boost::asio::io_context io;
  auto http = NewHTTPClient(io.get_executor());
  auto cfg = MakeConfig("pakasir", R"({"project":"demo","create_endpoint":"/api/create","base_url":")" + up.URL() + R"("})",
                        "api-key-1", "");
  IntentInput in{"t1", "Paket", Decimal::Parse("150000").value(), "IDR", "", "", ""};
  auto got = qv::testing::RunAsync(io, NewPakasir()->Create(http, cfg, in));
  ASSERT_TRUE(got) << got.error().message();
  // No checkout address in the answer: the pay page, with the gateway's reference.
  EXPECT_EQ(got->ProviderReference, "PN-9");
  // Only the start is compared, up to the question mark; the query string is pinned by the pay
  // page test.
  EXPECT_TRUE(got->CheckoutURL.starts_with(up.URL() + "/pay/demo/150000?")) << got->CheckoutURL;
  // This must stop the test when it fails, because the next line reads the first request.
  ASSERT_EQ(up.RequestCount(), 1u);
  const auto req = up.Requests().at(0);
  EXPECT_EQ(req.target, "/api/create");
  // Compared as text, so the member order matters, and so does the amount being a JSON number
  // rather than a string.
  EXPECT_EQ(req.body, R"({"project":"demo","amount":150000,"order_id":"t1","api_key":"api-key-1"})");

  auto failed = qv::testing::RunAsync(io, NewPakasir()->Create(http, cfg, in));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pakasir: status 502: down");

  // A checkout address that is not a plain web address counts as none:
  // the buyer goes to the pay page, never to a script or a forged header.
  for (const char* url : {"javascript:alert(1)", "https://pay.example/c\\r\\nSet-Cookie: sid=1", "/relative"}) {
    // The doubled backslashes leave \r\n as JSON escapes in the body, which decode to a real line
    // break inside the address. The second member, url, is also unusable, so falling through to it
    // must not yield a checkout either.
    up.Enqueue({.status = 200, .body = std::string(R"({"checkout_url":")") + url + R"(","url":"data:text/html,x"})"});
    auto odd = qv::testing::RunAsync(io, NewPakasir()->Create(http, cfg, in));
    ASSERT_TRUE(odd) << url << ": " << odd.error().message();
    EXPECT_TRUE(odd->CheckoutURL.starts_with(up.URL() + "/pay/demo/150000?")) << url << ": " << odd->CheckoutURL;
  }
}

// A gateway that echoes the request back in its error must not put the
// key into the error text, which is logged.
TEST(Pakasir, GatewayErrorsNeverCarryTheKey) {
  fakes::FakeUpstream up;
  const std::string key = "pk_live_5f3c9a0e77d24b1c";
  // The echo holds two secrets: the configured key, and a token that appears nowhere in the
  // config. Removing just the configured key from the text would therefore not be enough to pass.
  up.Enqueue({.status = 400, .body = R"({"error":"bad request","echo":{"api_key":")" + key +
                                         R"(","note":"token sk-abcdefghijklmnop"}})"});
  boost::asio::io_context io;
  auto http = NewHTTPClient(io.get_executor());
  auto cfg = MakeConfig("pakasir", R"({"project":"demo","create_endpoint":"/api/create","base_url":")" + up.URL() + R"("})",
                        key, "");
  IntentInput in{"t1", "Paket", Decimal::Parse("150000").value(), "IDR", "", "", ""};
  auto failed = qv::testing::RunAsync(io, NewPakasir()->Create(http, cfg, in));
  ASSERT_FALSE(failed);
  const std::string& text = failed.error().message();
  // The adapter name and status must survive the removal, so that the error still tells what
  // happened.
  EXPECT_TRUE(text.starts_with("pakasir: status 400: ")) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-abcdefghijklmnop"), std::string::npos) << text;
}

// Runs deliveries through the default signature mode, then through query_secret mode. The event ID
// is payment_number if the body has one, otherwise order_id, followed by a colon and the
// lower-cased status: SETTLED for t1 gives "t1:settled", and a missing status gives "t1:".
TEST(Pakasir, ParseWebhooks) {
  const auto cfg = MakeConfig("pakasir", R"({"project":"demo"})", "", "hook-secret");
  const auto pak = NewPakasir();
  // One delivery and its expected outcome. When err is set, the fields after it are not compared,
  // because the loop moves on after checking the error.
  struct Case {
    const char* name;
    std::string body;
    bool sign;
    const Sentinel* err;  // nullptr: parsed
    std::string_view status;
    const char* eventID;
    // The dot is a decimal point, so "15.000" is 15 and not fifteen thousand. An amount that
    // cannot be read counts as none, and the event is still accepted with its status.
    const char* amount;  // nullptr: none
    Query query = {};
  } cases[] = {
      {"settled", R"({"order_id":"t1","status":"SETTLED","amount":"15.000","project":"demo"})", true, nullptr,
       StatusPaid, "t1:settled", "15"},
      {"expired", R"({"order_id":"t1","status":"expired","payment_number":"P1"})", true, nullptr, StatusFailed,
       "P1:expired", nullptr},
      {"no status", R"({"order_id":"t1"})", true, nullptr, StatusOther, "t1:", nullptr},
      {"unreadable amount", R"({"order_id":"t1","status":"paid","amount":"lots"})", true, nullptr, StatusPaid,
       "t1:paid", nullptr},
      // The signature covers the body alone: the query cannot add or
      // change a field.
      {"query beside the body", R"({"order_id":"t1","status":"pending"})", true, nullptr, StatusOther, "t1:pending",
       nullptr, {{"status", {"completed"}}, {"amount", {"150000"}}, {"payment_number", {"P9"}}}},
      {"fields only in the query", "", true, &ErrUnsupportedEvent, "", "", nullptr,
       {{"order_id", {"t1"}}, {"status", {"completed"}}}},
      {"unsigned", R"({"order_id":"t1","status":"paid"})", false, &ErrInvalidSignature, "", "", ""},
      {"other project", R"({"order_id":"t1","status":"paid","project":"evil"})", true, &ErrInvalidSignature, "", "",
       ""},
      {"no order", R"({"status":"paid"})", true, &ErrUnsupportedEvent, "", "", ""},
      {"array body", R"([1])", true, &ErrUnsupportedEvent, "", "", ""},
  };
  for (const auto& c : cases) {
    WebhookRequest req = c.sign ? Signed(c.body, "X-Pakasir-Signature", "hook-secret") : WebhookRequest{{}, c.body, {}, ""};
    // Set after signing, since the HMAC does not cover the query. In the "query beside the body"
    // row the query claims completed, 150000 and P9, yet the result must stay "t1:pending" with no
    // amount.
    req.Query = c.query;
    auto got = pak->Parse(cfg, req);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Status, c.status) << c.name;
    EXPECT_EQ(got->EventID, c.eventID) << c.name;
    if (c.amount == nullptr) {
      EXPECT_FALSE(got->Amount) << c.name;
    } else {
      EXPECT_EQ(got->Amount, Decimal::Parse(c.amount).value()) << c.name;
    }
    // None of these bodies names a currency, so IDR is the adapter's own default, and the flag
    // must tell callers that the payload did not state it.
    EXPECT_FALSE(got->CurrencyFromPayload) << c.name;
    EXPECT_EQ(got->Currency, "IDR") << c.name;
  }

  // Shared-secret mode: the secret in the query, compared in full.
  const auto qcfg = MakeConfig("pakasir", R"({"signature_mode":"query_secret"})", "", "hook-secret");
  WebhookRequest q{{}, "", {{"order_id", {"t9"}}, {"status", {"paid"}}, {"secret", {"hook-secret"}}}, ""};
  auto ok = pak->Parse(qcfg, q);
  ASSERT_TRUE(ok) << ok.error().message();
  // The secret is not kept in what the webhook log stores.
  EXPECT_EQ(ok->Raw, R"({"order_id":"t9","status":"paid"})");
  // One character short of the configured secret, so a comparison that accepts a matching prefix
  // would let it through.
  q.Query["secret"] = {"hook-secre"};
  EXPECT_FALSE(pak->Parse(qcfg, q));
  EXPECT_FALSE(pak->Parse(MakeConfig("pakasir", R"({"signature_mode":"query_secret"})", "", ""),
                          WebhookRequest{{}, "", {{"order_id", {"t9"}}, {"secret", {""}}}, ""}));
}

// The event name and the order status together decide the outcome. The signature is accepted under
// X-Signature as well as X-Signature-256.
TEST(LemonSqueezy, ParseWebhooks) {
  const auto cfg = MakeConfig("lemonsqueezy", "{}", "", "ls-secret");
  const auto ls = NewLemonSqueezy();
  // Subtotal, tax and total differ on purpose: 1999 + 400 = 2399, so the expected 19.99 can only
  // come from the subtotal, in cents. The extra text lands inside meta, right after custom_data,
  // and so has to begin with a comma.
  auto body = [](std::string event, std::string status, std::string extra = "") {
    return R"({"meta":{"event_name":")" + event + R"(","custom_data":{"transaction_id":" t1 "})" + extra +
           R"(},"data":{"type":"orders","id":"42","attributes":{"status":")" + status +
           R"(","subtotal":"1999","tax":"400","total":"2399","currency":"usd"}}})";
  };
  // The same event can end differently by status: order_created is paid, other or failed. A refund
  // event wins over the status, so order_refunded with "paid" is still failed.
  struct Case {
    std::string event;
    std::string status;
    std::string_view want;
  } cases[] = {
      {"order_created", "paid", StatusPaid},     {"order_created", "pending", StatusOther},
      {"order_created", "refunded", StatusFailed}, {"order_refunded", "paid", StatusFailed},
      {"subscription_cancelled", "", StatusFailed}, {"subscription_created", "active", StatusOther},
  };
  for (const auto& c : cases) {
    auto got = ls->Parse(cfg, Signed(body(c.event, c.status), "X-Signature", "ls-secret"));
    ASSERT_TRUE(got) << c.event << ": " << got.error().message();
    EXPECT_EQ(got->Status, c.want) << c.event << "/" << c.status;
    // Without an event_id the ID is built from the data type, the data id and the event name, as
    // in "orders:42:order_created". Different events on one order thus get different IDs.
    EXPECT_EQ(got->EventID, "orders:42:" + c.event);
    EXPECT_EQ(got->OrderID, " t1 ");  // passed on as sent
    EXPECT_EQ(got->Amount, Decimal::Parse("19.99").value());
    EXPECT_EQ(got->Currency, "USD");
  }
  auto withID = ls->Parse(cfg, Signed(body("order_created", "paid", R"(,"event_id":"evt-7")"), "X-Signature-256",
                                      "ls-secret"));
  ASSERT_TRUE(withID) << withID.error().message();
  // An event_id in meta replaces the built ID.
  EXPECT_EQ(withID->EventID, "evt-7");

  // The body is the same as an accepted one and only the signing key differs, so the signature
  // alone causes the refusal.
  auto forged = ls->Parse(cfg, Signed(body("order_created", "paid"), "X-Signature", "wrong"));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().Is(ErrInvalidSignature));
  auto noSecret = ls->Parse(MakeConfig("lemonsqueezy", "{}", "", ""), Signed(body("order_created", "paid"), "X-Signature", ""));
  ASSERT_FALSE(noSecret);
  EXPECT_TRUE(noSecret.error().Is(ErrGatewayNotConfigured));
}

// A file that cannot be opened gives an empty string rather than an error, so callers have to
// check what they read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// JSON with its members in one order, for comparing documents.
std::string Canonical(json::Value v) { return json::Encode(v, {.escape_html = false, .sort_keys = true}); }

// The requests that the provider's own client sends for the same input
// (sdk/lemonsqueezy.test.mjs checks the file against it).
TEST(LemonSqueezy, CheckoutRequestIsTheProviderClients) {
  // QV_PAYMENT_TESTDATA must be a macro for a string literal, because it is joined with the
  // literal next to it at compile time.
  const std::string text = ReadFile(QV_PAYMENT_TESTDATA "/lemonsqueezy_checkout.json");
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc) << "testdata";
  for (auto c : doc->Root().Find("cases").Elements()) {
    const std::string name(c.Find("name").GetString());
    auto in = c.Find("input");
    auto want = c.Find("request");
    // A new upstream for every case keeps the request count at one and makes the first request the
    // one that belongs to this case.
    fakes::FakeUpstream up;
    up.Enqueue({.status = 201, .body = R"({"data":{"id":"1","attributes":{"url":"https://shop.example/checkout/1"}}})"});
    boost::asio::io_context io;
    auto http = NewHTTPClient(io.get_executor());
    std::string settings;
    // Settings go through the writer rather than string pasting, so values from the test data are
    // escaped properly.
    json::Writer w(settings);
    w.BeginObject();
    w.Key("store_id");
    w.String(in.Find("store_id").GetString());
    w.Key("variant_id");
    w.String(in.Find("variant_id").GetString());
    w.Key("test_mode");
    w.Bool(in.Find("test_mode").GetBool());
    w.Key("api_base");
    w.String(up.URL());
    w.EndObject();
    auto cfg = MakeConfig("lemonsqueezy", settings, std::string(in.Find("api_key").GetString()), "");
    // The file gives the price in cents, while Create takes it in whole currency units and
    // converts it back. A custom_price of 500 goes in as 5 and must be sent as 500 again.
    const Decimal price = Decimal::Parse(in.Find("custom_price").NumberText()).value().Div(Decimal::FromInt(100));
    IntentInput intent{std::string(in.Find("transaction_id").GetString()), "Paket", price, "USD", std::string(in.Find("email").GetString()), std::string(in.Find("return_url").GetString()),
                       ""};
    auto got = qv::testing::RunAsync(io, NewLemonSqueezy()->Create(http, cfg, intent));
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    ASSERT_EQ(up.RequestCount(), 1u) << name;
    const auto req = up.Requests().at(0);
    EXPECT_EQ(req.target, want.Find("path").GetString()) << name;
    // Only the headers listed in the file are compared; further headers on the request do not fail
    // the test.
    for (auto h : want.Find("headers").Members()) {
      EXPECT_EQ(req.Header(h.key), h.value.GetString()) << name << ": " << h.key;
    }
    auto body = json::Document::Parse(req.body);
    ASSERT_TRUE(body) << name << ": " << req.body;
    // Sorting the keys on both sides makes member order irrelevant, but an extra, missing or
    // changed member still fails.
    EXPECT_EQ(Canonical(body->Root()), Canonical(want.Find("body"))) << name;
  }
}

// Covers a successful checkout and then the refusals. The api_base ends in a slash here, and the
// target must still be "/v1/checkouts" with a single one.
TEST(LemonSqueezy, CreateCheckout) {
  fakes::FakeUpstream up;
  up.Enqueue({.status = 201, .body = R"({"data":{"attributes":{"url":"https://shop/checkout/abc"}}})"});
  boost::asio::io_context io;
  auto http = NewHTTPClient(io.get_executor());
  auto cfg = MakeConfig("lemonsqueezy", R"({"store_id":"11","variant_id":"22","api_base":")" + up.URL() + R"(/"})",
                        "ls-api-key", "");
  IntentInput in{"t1", "Paket", Decimal::Parse("5").value(), "USD", "a@b.c", "", ""};
  auto got = qv::testing::RunAsync(io, NewLemonSqueezy()->Create(http, cfg, in));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CheckoutURL, "https://shop/checkout/abc");
  // The reference is our own transaction ID, which is also sent as custom data and comes back in
  // webhooks as the order ID.
  EXPECT_EQ(got->ProviderReference, "t1");
  const auto req = up.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/checkouts");
  EXPECT_EQ(req.Header("Authorization"), "Bearer ls-api-key");
  EXPECT_NE(req.body.find(R"("custom":{"transaction_id":"t1"})"), std::string::npos) << req.body;
  EXPECT_NE(req.body.find(R"("variant":{"data":{"type":"variants","id":"22"}})"), std::string::npos) << req.body;
  // The price 5 is sent as 500 cents. The closing comma is part of the match, so 5000 would not
  // pass.
  EXPECT_NE(req.body.find(R"("custom_price":500,)"), std::string::npos) << req.body;
  // The price is in cents of dollars: any other currency is refused.
  IntentInput rupiah = in;
  rupiah.Currency = "IDR";
  auto other = qv::testing::RunAsync(io, NewLemonSqueezy()->Create(http, cfg, rupiah));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrUnsupportedCurrency)) << other.error().message();

  auto incomplete = qv::testing::RunAsync(io, NewLemonSqueezy()->Create(http, MakeConfig("lemonsqueezy", "{}", "", ""), in));
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(incomplete.error().Is(ErrGatewayNotConfigured));

  // An answer whose address is not a plain web address has no checkout.
  for (const char* url : {"javascript:alert(1)", "https://shop/c\\r\\nSet-Cookie: sid=1", "//shop/c"}) {
    up.Enqueue({.status = 201, .body = std::string(R"({"data":{"attributes":{"url":")") + url + R"("}}})"});
    auto odd = qv::testing::RunAsync(io, NewLemonSqueezy()->Create(http, cfg, in));
    ASSERT_FALSE(odd) << url;
    // Unlike Pakasir, which falls back to its pay page, this adapter has no other address to
    // offer, so an unusable one makes Create fail.
    EXPECT_TRUE(odd.error().Is(ErrGatewayNotConfigured)) << url << ": " << odd.error().message();
  }
}

// With a timestamp header configured, the signature covers the time as
// well as the body, and the time must be recent.
TEST(Webhooks, TimestampIsSigned) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string fresh = std::to_string(now.count());
  // An hour back, which has to lie outside the accepted window. The fresh stamp is taken once at
  // the start, so the whole test has to run within that window.
  const std::string stale = std::to_string(now.count() - 3600);
  // Keeps the time in the header apart from the time that was signed, so the two can disagree. The
  // last row signs its old time correctly, which leaves age as the sole reason to refuse it and
  // explains the different error.
  struct Case {
    const char* name;
    std::string stamp;              // the header's value
    std::optional<std::string> signedStamp;  // the time the sender signed with the body; none: the body alone
    const Sentinel* want;           // nullptr: accepted
  } cases[] = {
      {"time and body signed", fresh, fresh, nullptr},
      {"body alone signed", fresh, std::nullopt, &ErrInvalidSignature},
      {"another time signed", fresh, stale, &ErrInvalidSignature},
      {"no time sent", "", "", &ErrInvalidSignature},
      {"an old time signed", stale, stale, &ErrStaleTimestamp},
  };
  // Both adapters run through the same rows, so the timestamp rule has to hold alike for each. The
  // bodies are ones the adapter accepts when the signature is good.
  const std::pair<std::shared_ptr<const Provider>, std::string> adapters[] = {
      {NewPakasir(), R"({"order_id":"t1","status":"completed","amount":1000})"},
      {NewLemonSqueezy(), R"({"meta":{"event_name":"order_created","custom_data":{"transaction_id":"t1"}},"data":{}})"},
  };
  for (const auto& [adapter, body] : adapters) {
    // The signature_header setting replaces the adapter's own header name, which lets one header
    // serve both adapters.
    const auto cfg =
        MakeConfig(adapter->Name(), R"({"timestamp_header":"X-Timestamp","signature_header":"X-Sig"})", "", "hook");
    for (const auto& c : cases) {
      // The signed text is the time, a dot and the raw body, for example 1000.{"order_id":"t1"}.
      // Signing the body alone must fail once a timestamp header is configured.
      const std::string material = c.signedStamp ? *c.signedStamp + "." + body : body;
      WebhookRequest req;
      req.Header.Add("X-Sig", crypto::EncodeHex(crypto::HMACSHA256("hook", material)));
      // An empty stamp leaves the header out altogether instead of sending it blank.
      if (!c.stamp.empty()) req.Header.Add("X-Timestamp", c.stamp);
      req.Body = body;
      auto got = adapter->Parse(cfg, req);
      const std::string name = adapter->Name() + " " + c.name;
      if (c.want == nullptr) {
        EXPECT_TRUE(got) << name << ": " << got.error().message();
      } else {
        ASSERT_FALSE(got) << name;
        EXPECT_TRUE(got.error().Is(*c.want)) << name << ": " << got.error().message();
      }
    }
  }
}

// Nothing of an unsigned delivery is read: a broken body is refused as
// unsigned, not as a body the adapter does not take.
TEST(Webhooks, SignatureBeforeBody) {
  // Two bodies are cut off and the third is valid JSON, but all are signed with "x" while the
  // config holds "hook". The same error for all three shows that the signature check comes first.
  for (const char* body : {R"({"order_id":)", "[1,2", "{}"}) {
    auto pk = NewPakasir()->Parse(MakeConfig("pakasir", "{}", "", "hook"), Signed(body, "X-Pakasir-Signature", "x"));
    ASSERT_FALSE(pk) << body;
    EXPECT_TRUE(pk.error().Is(ErrInvalidSignature)) << body << ": " << pk.error().message();
    auto ls = NewLemonSqueezy()->Parse(MakeConfig("lemonsqueezy", "{}", "", "hook"), Signed(body, "X-Signature", "x"));
    ASSERT_FALSE(ls) << body;
    EXPECT_TRUE(ls.error().Is(ErrInvalidSignature)) << body << ": " << ls.error().message();
  }
}

// The manual adapter has no webhook format, so even a body naming an order is refused as an
// unsupported event.
TEST(Manual, NeverTakesWebhooks) {
  const auto m = NewManual();
  auto got = m->Parse(MakeConfig("manual", "{}", "", ""), WebhookRequest{{}, R"({"order_id":"t1"})", {}, ""});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrUnsupportedEvent));
}

}  // namespace
}  // namespace qv::payment
