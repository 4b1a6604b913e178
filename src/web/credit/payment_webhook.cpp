// The payment gateways' webhook endpoint: POST /api/system/webhook/{provider}.
// Open to anyone; the adapter of the provider verifies each delivery.
#include <boost/json.hpp>

#include "httpapi/client_ip.hpp"
#include "web/kit/page_helpers.hpp"
#include "payment/payment.hpp"
#include "platform/logger/logger.hpp"
#include "views/query.hpp"
#include "web/credit/credit.hpp"

namespace qv::web::credit {

namespace {

// The part of a delivery's body a gateway may send.
constexpr std::size_t kPaymentWebhookBodyLimit = 512 * 1024;

payment::WebhookRequest webhookRequest(const Request& req) {
  payment::WebhookRequest out;
  for (const auto& f : req.Msg()) out.Header.Add(std::string(f.name_string()), std::string(f.value()));
  const std::string& body = req.Body();
  out.Body = body.substr(0, std::min(body.size(), kPaymentWebhookBodyLimit));
  if (auto q = views::ParseQuery(req.RawQuery())) {
    for (auto& [k, v] : *q) out.Query[std::move(k)].push_back(std::move(v));
  }
  if (auto ip = httpapi::peerIP(req.remote_addr)) out.RemoteAddress = ip->to_string();
  return out;
}

}  // namespace

Task<void> Handlers::handlePaymentWebhook(Request& req, ResponseWriter& w) {
  const std::string provider(req.Param("provider"));
  auto res = co_await payment_->HandleWebhook(provider, webhookRequest(req));
  if (!res) {
    if (res.error().Is(payment::ErrUnknownProvider)) {
      writeJSON(w, 404, boost::json::object{{"error", "UNKNOWN_PROVIDER"}, {"message", res.error().message()}});
      co_return;
    }
    if (res.error().Is(payment::ErrGatewaySecretUnreadable)) {
      // The gateway retries a 503; the cause (a key version missing from
      // ENCRYPTION_KEYS) is the operator's to mend.
      log_->Error("webhook: rahasia gateway tidak dapat dibuka", {{"err", res.error()}, {"provider", provider}});
      writeJSON(w, 503, boost::json::object{{"error", "SERVICE_UNAVAILABLE"},
                                            {"message", "konfigurasi gateway tidak dapat dibuka, kirim ulang nanti"}});
      co_return;
    }
    log_->Error("webhook: pemrosesan gagal", {{"err", res.error()}, {"provider", provider}});
    // The caller is anonymous: the cause stays in the log.
    writeJSON(w, 500, boost::json::object{{"error", "SERVER_ERROR"}, {"message", "server gagal memproses webhook"}});
    co_return;
  }
  if (res->Throttled) {
    w.Header().set(http::field::retry_after, std::to_string(payment::kUnverifiedWindow.count()));
    writeJSON(w, 429, boost::json::object{{"error", "TOO_MANY_REQUESTS"}, {"message", res->Message}});
    co_return;
  }
  boost::json::object out;
  out["status"] = sqlcgen::ToString(res->Status);
  out["eventId"] = res->EventID;
  if (res->TransactionID) out["transactionId"] = *res->TransactionID;
  if (!res->Message.empty()) out["message"] = res->Message;
  writeJSON(w, res->Status == sqlcgen::WebhookEventStatus::INVALID_SIGNATURE ? 401 : 200, out);
}

}  // namespace qv::web::credit
