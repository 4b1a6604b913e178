// The Lemon Squeezy gateway: a hosted checkout of one product variant with
// the transaction id as custom data; HMAC-signed JSON:API webhooks.
#include <string>

#include "core/text.hpp"
#include "payment/helpers.hpp"
#include "payment/http.hpp"
#include "payment/provider.hpp"
#include "platform/json/json.hpp"

namespace qv::payment {

namespace {

constexpr std::string_view kLemonSqueezyAPI = "https://api.lemonsqueezy.com";

// Digits only, short enough to be an exact JSON number anywhere.
bool isDecimalID(std::string_view s) {
  if (s.empty() || s.size() > 15 || (s.size() > 1 && s.front() == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

class LemonSqueezy final : public Provider {
public:
  sqlcgen::PaymentCategory Category() const override { return sqlcgen::PaymentCategory::INTERNATIONAL; }
  std::string Name() const override { return "lemonsqueezy"; }

  Task<Result<Intent>> Create(const httpx::Client& http, const Config& cfg, IntentInput in) const override {
    const std::string store = cfg.Setting("store_id");
    const std::string variant = cfg.Setting("variant_id");
    if (store.empty() || variant.empty() || cfg.Secret.empty()) {
      co_return Fail(wrapf(ErrGatewayNotConfigured, "lemonsqueezy butuh store_id, variant_id, dan API key"));
    }
    // The variant is only the vehicle: the buyer is charged the purchase's
    // own price, in cents of dollars, which is what the webhook is held to.
    if (!EqualFoldASCII(in.Currency, "USD")) co_return Fail(wrapf(ErrUnsupportedCurrency, "lemonsqueezy: " + in.Currency));
    const std::string cents = formatMinor(in.Amount, "USD");
    std::string api = cfg.SettingOr("api_base", kLemonSqueezyAPI);
    while (!api.empty() && api.back() == '/') api.pop_back();

    std::string body;
    json::Writer w(body, json::WriteOptions{.escape_html = false});
    w.BeginObject();
    w.Key("data");
    w.BeginObject();
    w.Key("type");
    w.String("checkouts");
    w.Key("attributes");
    w.BeginObject();
    w.Key("custom_price");
    w.RawValue(cents);
    w.Key("checkout_data");
    w.BeginObject();
    w.Key("custom");
    w.BeginObject();
    w.Key("transaction_id");
    w.String(in.TransactionID);
    w.EndObject();
    if (!in.UserEmail.empty()) {
      w.Key("email");
      w.String(in.UserEmail);
    }
    w.EndObject();
    w.Key("test_mode");
    w.Bool(cfg.SettingBool("test_mode"));
    w.Key("product_options");
    w.BeginObject();
    w.Key("enabled_variants");
    w.BeginArray();
    // The provider's own client types this list as numbers (the ids in the
    // relationships below stay strings).
    if (isDecimalID(variant)) {
      w.RawValue(variant);
    } else {
      w.String(variant);
    }
    w.EndArray();
    if (!in.ReturnURL.empty()) {
      w.Key("redirect_url");
      w.String(in.ReturnURL);
    }
    w.EndObject();
    w.EndObject();
    w.Key("relationships");
    w.BeginObject();
    for (auto [rel, type, id] : {std::tuple{"store", "stores", &store}, std::tuple{"variant", "variants", &variant}}) {
      w.Key(rel);
      w.BeginObject();
      w.Key("data");
      w.BeginObject();
      w.Key("type");
      w.String(type);
      w.Key("id");
      w.String(*id);
      w.EndObject();
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    w.EndObject();

    httpx::Headers h{{"Authorization", "Bearer " + cfg.Secret},
                     {"Accept", "application/vnd.api+json"},
                     {"Content-Type", "application/vnd.api+json"}};
    const std::string secrets[] = {cfg.Secret, cfg.WebhookSecret};
    auto answer =
        co_await postGateway(http, "lemonsqueezy", api + "/v1/checkouts", std::move(h), std::move(body), secrets);
    if (!answer) co_return Fail(answer.error());
    auto doc = json::Document::Parse(*answer, json::Numbers::Exact, json::Utf8::Repair);
    if (!doc) co_return Fail(wrapf(ErrGatewayNotConfigured, "balasan lemonsqueezy tidak terbaca"));
    auto data = doc->Root().Find("data");
    // An address that is not a plain web address is no checkout address.
    const std::string url = checkoutAddress(data.Find("attributes").Find("url").GetString());
    if (url.empty()) co_return Fail(wrapf(ErrGatewayNotConfigured, "lemonsqueezy tidak mengembalikan URL checkout"));
    Intent out;
    out.ProviderReference = firstNonEmpty({data.Find("id").GetString(), in.TransactionID});
    out.CheckoutURL = url;
    out.Raw = std::move(*answer);
    co_return out;
  }

  Result<Callback> Parse(const Config& cfg, const WebhookRequest& req) const override {
    if (cfg.WebhookSecret.empty()) {
      return Fail(wrapf(ErrGatewayNotConfigured, "signing secret lemonsqueezy belum diisi"));
    }
    const std::string sig =
        headerValue(req.Header, {cfg.SettingOr("signature_header", "X-Signature"), "X-Signature", "X-Signature-256"});
    if (auto ok = VerifyDeliverySignature(cfg, req, sig); !ok) return Fail(ok.error());
    auto doc = json::Document::Parse(req.Body, json::Numbers::Exact, json::Utf8::Repair);
    if (!doc || !doc->Root().IsObject()) return Fail(wrapf(ErrUnsupportedEvent, "body lemonsqueezy bukan JSON"));
    auto root = doc->Root();
    auto meta = root.Find("meta");
    auto data = root.Find("data");
    auto attrs = data.Find("attributes");
    // The signed name is the event; the unsigned header only stands in
    // when the body names none.
    const std::string event =
        firstNonEmpty({meta.Find("event_name").GetString(), req.Header.Get("X-Event-Name")});
    if (event.empty()) return Fail(wrapf(ErrUnsupportedEvent, "event_name kosong"));
    const std::string txID(meta.Find("custom_data").Find("transaction_id").GetString());
    if (TrimSpace(txID).empty()) return Fail(wrapf(ErrUnsupportedEvent, "custom_data.transaction_id kosong"));

    std::string status;
    if (event.starts_with("order_created") || event.starts_with("order_paid") ||
        event.starts_with("subscription_payment_success")) {
      const std::string s = ToLowerASCII(attrs.Find("status").GetString());
      if (s.empty() || s == "paid" || s == "ordered") {
        status = StatusPaid;
      } else {
        status = classifyStatus(s, cfg.Setting("paid_statuses"), {"paid"});
      }
    } else if (event.find("refund") != std::string::npos || event.find("cancel") != std::string::npos) {
      status = StatusFailed;
    } else {
      status = StatusOther;
    }

    Callback cb;
    const std::string eventID(TrimSpace(meta.Find("event_id").GetString()));
    const std::string dataType(data.Find("type").GetString());
    const std::string dataID = stringField(data, "id");
    if (!eventID.empty()) {
      cb.EventID = eventID;
    } else if (!dataType.empty() || !dataID.empty()) {
      cb.EventID = dataType + ":" + dataID + ":" + event;
    } else {
      cb.EventID = txID + ":" + event;
    }
    cb.Type = event;
    cb.Status = status;
    cb.OrderID = txID;
    // The purchase is held to its pre-tax price in dollars: the buyer's
    // currency and the tax added on top are Lemon Squeezy's affair.
    // subtotal_usd says it whatever the buyer paid in; subtotal only when
    // the order is in dollars.
    cb.Raw = req.Body;
    const std::string currency = inferCurrency(attrs.Find("currency").GetString());
    json::Value cents = attrs.Find("subtotal_usd");
    if (!cents || cents.IsNull()) cents = currency == "USD" ? attrs.Find("subtotal") : json::Value();
    if (cents && !cents.IsNull()) {
      if (auto v = parseAmount(cents)) cb.Amount = v->Div(decimal::Decimal::FromInt(100));
      cb.Currency = "USD";
      cb.CurrencyFromPayload = true;
    }
    // A test-mode event and a live configuration (or a live event and a
    // test configuration) never meet: test purchases are free.
    const bool testEvent = meta.Find("test_mode").IsBool() && meta.Find("test_mode").GetBool();
    if (testEvent != cfg.SettingBool("test_mode")) {
      cb.Ignore = testEvent ? "event test mode untuk konfigurasi live \xE2\x80\x94 diabaikan"
                            : "event live untuk konfigurasi test mode \xE2\x80\x94 diabaikan";
    }
    const std::string at = firstNonEmpty({attrs.Find("created_at").GetString(), attrs.Find("updated_at").GetString()});
    if (!at.empty()) {
      if (auto t = parseTimeLoose(at)) cb.PaidAt = *t;
    }
    return cb;
  }
};

}  // namespace

std::shared_ptr<const Provider> NewLemonSqueezy() { return std::make_shared<LemonSqueezy>(); }

}  // namespace qv::payment
