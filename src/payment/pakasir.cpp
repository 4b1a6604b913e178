// The Pakasir gateway: a hosted pay page addressed by project, amount and
// order id, or (with a create endpoint) a payment created through its API;
// webhooks signed by HMAC or carrying a shared secret.
#include <string>

#include "core/text.hpp"
#include "payment/helpers.hpp"
#include "payment/http.hpp"
#include "payment/provider.hpp"
#include "platform/crypto/compare.hpp"
#include "platform/json/json.hpp"
#include "views/query.hpp"

namespace qv::payment {

namespace {

constexpr std::string_view kPakasirBase = "https://app.pakasir.com";

std::string trimRightSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

class Pakasir final : public Provider {
public:
  sqlcgen::PaymentCategory Category() const override { return sqlcgen::PaymentCategory::DOMESTIC; }
  std::string Name() const override { return "pakasir"; }

  Task<Result<Intent>> Create(const httpx::Client& http, const Config& cfg, IntentInput in) const override {
    const std::string project = cfg.Setting("project");
    if (project.empty()) co_return Fail(wrapf(ErrGatewayNotConfigured, "pakasir butuh `project`"));
    const std::string base = trimRightSlash(cfg.SettingOr("base_url", kPakasirBase));
    const std::string amount = formatMinor(in.Amount, in.Currency);
    const std::string methodSetting = cfg.Setting("method");
    const std::string method = firstNonEmpty({in.Method, methodSetting, "qris"});

    Intent out;
    out.ProviderReference = in.TransactionID;
    if (const std::string endpoint = cfg.Setting("create_endpoint"); !endpoint.empty()) {
      std::string body;
      json::Writer w(body, json::WriteOptions{.escape_html = false});
      w.BeginObject();
      w.Key("project");
      w.String(project);
      w.Key("amount");
      w.RawValue(amount);
      w.Key("order_id");
      w.String(in.TransactionID);
      if (!cfg.Secret.empty()) {
        w.Key("api_key");
        w.String(cfg.Secret);
      }
      if (!in.ReturnURL.empty()) {
        w.Key("redirect_url");
        w.String(in.ReturnURL);
      }
      w.EndObject();
      httpx::Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
      const std::string secrets[] = {cfg.Secret, cfg.WebhookSecret};
      auto answer = co_await postGateway(http, "pakasir", base + endpoint, std::move(h), std::move(body), secrets);
      if (!answer) co_return Fail(answer.error());
      auto doc = json::Document::Parse(*answer, json::Numbers::Exact, json::Utf8::Repair);
      if (!doc) co_return Fail(wrapf(ErrGatewayNotConfigured, "balasan pakasir bukan JSON"));
      auto root = doc->Root();
      auto str = [&](std::string_view k) {
        auto v = root.Find(k);
        return v.IsString() ? std::string(v.GetString()) : std::string();
      };
      // An address that is not a plain web address counts as none, and the
      // buyer goes to the pay page instead.
      out.CheckoutURL = firstNonEmpty({checkoutAddress(str("checkout_url")), checkoutAddress(str("url"))});
      out.ProviderReference = firstNonEmpty({str("payment_number"), str("order_id"), in.TransactionID});
      out.Raw = std::move(*answer);
    }
    if (out.CheckoutURL.empty()) {
      views::QueryParams q{{"order_id", in.TransactionID},
                           {"qris_only", method == "qris" ? "1" : "0"},
                           {"method", method}};
      if (!in.ReturnURL.empty()) q.emplace_back("redirect_url", in.ReturnURL);
      out.CheckoutURL = base + "/pay/" + project + "/" + amount + "?" + views::EncodeQuery(std::move(q));
    }
    co_return out;
  }

  Result<Callback> Parse(const Config& cfg, const WebhookRequest& req) const override {
    // Authentication comes before anything of the payload is read, so an
    // unsigned delivery is refused whatever its body. An HMAC signs the
    // body alone, so in that mode every field is read from the body: the
    // query is anyone's to write. The shared secret travels in the query
    // and vouches for it.
    const bool querySecret = cfg.SettingOr("signature_mode", "hmac") == "query_secret";
    if (querySecret) {
      const std::string presented =
          firstNonEmpty({queryValue(req.Query, "secret"), std::string(req.Header.Get("X-Webhook-Secret"))});
      if (!crypto::ConstantTimeEqual(cfg.WebhookSecret, presented)) return Fail(ErrInvalidSignature);
    } else {
      std::string sig(req.Header.Get(cfg.SettingOr("signature_header", "X-Pakasir-Signature")));
      if (sig.empty()) sig = queryValue(req.Query, "signature");
      if (cfg.WebhookSecret.empty()) return Fail(wrapf(ErrGatewayNotConfigured, "webhook secret belum diisi"));
      if (auto ok = VerifyDeliverySignature(cfg, req, sig); !ok) return Fail(ok.error());
    }

    const std::string_view trimmed = TrimSpace(req.Body);
    json::Document doc;
    bool jsonBody = false;
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      auto parsed = json::Document::Parse(trimmed, json::Numbers::Exact, json::Utf8::Repair);
      if (!parsed || !parsed->Root().IsObject()) return Fail(wrapf(ErrUnsupportedEvent, "body bukan JSON"));
      doc = std::move(*parsed);
      jsonBody = true;
    }
    const json::Value body = jsonBody ? doc.Root() : json::Value();
    static const Query kNoQuery;
    const Query& query = querySecret ? req.Query : kNoQuery;

    auto field = [&](std::string_view k) { return firstNonEmpty({stringField(body, k), queryValue(query, k)}); };
    const std::string orderID = field("order_id");
    if (orderID.empty()) return Fail(wrapf(ErrUnsupportedEvent, "order_id kosong"));
    if (const std::string project = cfg.Setting("project"); !project.empty()) {
      const std::string presented = field("project");
      if (!presented.empty() && presented != project) return Fail(ErrInvalidSignature);
    }
    const std::string status = ToLowerASCII(field("status"));
    const std::string reference =
        firstNonEmpty({stringField(body, "payment_number"), queryValue(query, "payment_number"), orderID});

    Callback cb;
    cb.EventID = reference + ":" + status;
    cb.Type = "pakasir." + (status.empty() ? std::string("unknown") : status);
    cb.Status = classifyStatus(status, cfg.Setting("paid_statuses"),
                               {"completed", "success", "paid", "settled", "berhasil"});
    cb.OrderID = orderID;
    cb.Currency = inferCurrency(cfg.Setting("currency"));
    if (cb.Currency.empty()) cb.Currency = "IDR";
    // The gateway reports the figure the checkout asked for, which is in
    // hundredths for any currency but rupiah.
    cb.MinorUnits = true;
    if (auto a = body.Find("amount"); a && !a.IsNull()) {
      if (auto v = parseAmount(a)) cb.Amount = *v;
    } else if (const std::string qa = queryValue(query, "amount"); !qa.empty()) {
      if (auto v = decimal::Decimal::Parse(qa)) cb.Amount = *v;
    }
    if (const std::string at = firstNonEmpty({stringField(body, "completed_at"), stringField(body, "paid_at")});
        !at.empty()) {
      if (auto t = parseTimeLoose(at)) cb.PaidAt = *t;
    }
    if (jsonBody) {
      cb.Raw = std::string(trimmed);
    } else {
      // The shared secret travels in the query; the webhook log keeps the
      // rest of it.
      Query shown = req.Query;
      shown.erase("secret");
      cb.Raw = queryMap(shown);
    }
    return cb;
  }
};

}  // namespace

std::shared_ptr<const Provider> NewPakasir() { return std::make_shared<Pakasir>(); }

}  // namespace qv::payment
