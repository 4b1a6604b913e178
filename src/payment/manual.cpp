// The manual gateway: the buyer pays outside the system (a bank transfer to
// the account its configuration names) and an administrator confirms the
// payment by hand. No checkout, no webhooks.
#include "core/text.hpp"
#include "payment/provider.hpp"
#include "platform/json/json.hpp"

namespace qv::payment {

namespace {

class Manual final : public Provider {
public:
  sqlcgen::PaymentCategory Category() const override { return sqlcgen::PaymentCategory::MANUAL; }
  std::string Name() const override { return "manual"; }

  // Nothing is awaited and no gateway is called, so the transaction id itself serves as the
  // provider reference.
  Task<Result<Intent>> Create(const httpx::Client&, const Config& cfg, IntentInput in) const override {
    const ManualInstructions how = ManualInstructionsOf(cfg);
    Intent out;
    out.ProviderReference = in.TransactionID;
    // Writes straight into out.Raw, so the object must be closed before out is returned.
    json::Writer w(out.Raw, json::WriteOptions{.escape_html = false});
    w.BeginObject();
    w.Key("instruction");
    w.String("Menunggu konfirmasi admin. Sertakan ID transaksi saat menghubungi admin.");
    w.Key("transaction");
    w.String(in.TransactionID);
    for (auto [key, value] : {std::pair{"bank", &how.Bank}, std::pair{"account_number", &how.AccountNumber},
                              std::pair{"account_holder", &how.AccountHolder}, std::pair{"reference", &how.Reference}}) {
      // A blank field is left out entirely: with only bank filled in, the JSON holds instruction,
      // transaction and bank.
      if (value->empty()) continue;
      w.Key(key);
      w.String(*value);
    }
    w.EndObject();
    co_return out;
  }

  // Refuses without reading the configuration or the request, so no delivery can produce a
  // Callback here.
  Result<Callback> Parse(const Config&, const WebhookRequest&) const override {
    return Fail(wrapf(ErrUnsupportedEvent, "gateway manual tidak menerima webhook"));
  }
};

}  // namespace

ManualInstructions ManualInstructionsOf(const Config& cfg) {
  ManualInstructions out;
  // Another gateway's configuration yields four empty fields, so its settings never pass for
  // transfer details.
  if (cfg.Provider != "manual") return out;
  // Trimming turns a setting of spaces alone into an empty string, which Create then skips.
  out.Bank = TrimSpace(cfg.Setting("bank"));
  out.AccountNumber = TrimSpace(cfg.Setting("account_number"));
  out.AccountHolder = TrimSpace(cfg.Setting("account_holder"));
  out.Reference = TrimSpace(cfg.Setting("reference"));
  return out;
}

std::shared_ptr<const Provider> NewManual() { return std::make_shared<Manual>(); }

}  // namespace qv::payment
