// The manual gateway: the buyer pays outside the system and an
// administrator confirms the payment by hand. No checkout, no webhooks.
#include "payment/provider.hpp"
#include "platform/json/json.hpp"

namespace qv::payment {

namespace {

class Manual final : public Provider {
public:
  sqlcgen::PaymentCategory Category() const override { return sqlcgen::PaymentCategory::MANUAL; }
  std::string Name() const override { return "manual"; }

  Task<Result<Intent>> Create(const httpx::Client&, const Config&, IntentInput in) const override {
    Intent out;
    out.ProviderReference = in.TransactionID;
    json::Writer w(out.Raw, json::WriteOptions{.escape_html = false});
    w.BeginObject();
    w.Key("instruction");
    w.String("Menunggu konfirmasi admin. Sertakan ID transaksi saat menghubungi admin.");
    w.Key("transaction");
    w.String(in.TransactionID);
    w.EndObject();
    co_return out;
  }

  Result<Callback> Parse(const Config&, const WebhookRequest&) const override {
    return Fail(wrapf(ErrUnsupportedEvent, "gateway manual tidak menerima webhook"));
  }
};

}  // namespace

std::shared_ptr<const Provider> NewManual() { return std::make_shared<Manual>(); }

}  // namespace qv::payment
