// Webhook processing: every delivery is verified by its adapter, recorded
// once per (provider, event id) before the transaction is touched, and
// settles the transaction at most once.
#include <chrono>

#include "core/text.hpp"
#include "payment/helpers.hpp"
#include "payment/payment.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/id/id.hpp"
#include "platform/json/json.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/query.hpp"

namespace qv::payment {

namespace {

using Status = sqlcgen::WebhookEventStatus;

// At most max characters: longer text keeps max-1 characters and "…".
std::string shorten(std::string_view s, std::size_t max) {
  std::size_t chars = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max - 1) cut = i;
    ++chars;
  }
  if (chars <= max) return std::string(s);
  return std::string(s.substr(0, cut)) + "\xE2\x80\xA6";
}

// What the payload column can hold of a rejected body: the body when it is
// JSON, else the body as a JSON string, else nothing.
std::string payloadOf(std::string_view body) {
  if (json::Document::Parse(body)) return std::string(body);
  if (!IsValidUTF8(body)) return "";
  std::string out;
  json::AppendQuoted(out, body, false);
  return out;
}

}  // namespace

struct Service::claimed {
  bool Inserted = false;
  sqlcgen::WebhookEvent Row;
};

std::string unverifiedEventID(std::string_view provider, std::string_view body, const Query& query) {
  views::QueryParams params;
  for (const auto& [k, vs] : query) {
    for (const auto& v : vs) params.emplace_back(k, v);
  }
  std::string material(provider);
  material += "|";
  material += body;
  material += views::EncodeQuery(std::move(params));
  return "unverified:" + crypto::SHA256Hex(material).substr(0, 32);
}

bool amountMatches(const Decimal& transaction_amount, const Decimal& event_amount) {
  return transaction_amount.Round(2) == event_amount.Round(2);
}

Task<Result<Service::claimed>> Service::claimEvent(std::string provider, std::string event_id, std::string type,
                                                   sqlcgen::WebhookEventStatus status, std::string payload) const {
  const std::string eid = shorten(event_id, 190);
  const sqlcgen::InsertWebhookEventParams p{id::New(), provider, eid, shorten(type, 80), status, std::nullopt,
                                            std::move(payload)};
  auto row = co_await store_->Q().InsertWebhookEvent(p);
  if (row) co_return claimed{true, std::move(*row)};
  if (!db::IsNoRows(row.error())) co_return Fail(row.error());
  const sqlcgen::GetWebhookEventByProviderEventParams gp{provider, eid};
  auto existing = co_await store_->Q().GetWebhookEventByProviderEvent(gp);
  if (!existing) co_return Fail(existing.error());
  co_return claimed{false, std::move(*existing)};
}

Task<void> Service::finishEventAt(std::string row_id, sqlcgen::WebhookEventStatus status,
                                  std::optional<std::string> transaction_id, std::string message,
                                  std::chrono::system_clock::time_point start) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start).count();
  if (ms < 0) ms = 0;
  std::optional<std::string> msg;
  if (auto t = TrimSpace(message); !t.empty()) msg = std::string(t);
  const sqlcgen::FinishWebhookEventParams p{row_id, status, std::move(transaction_id), std::move(msg),
                                            safeconv::Int32FromInt64(ms)};
  if (auto r = co_await store_->Q().FinishWebhookEvent(p); !r) {
    log_->Error("payment: simpan hasil webhook gagal", {{"err", r.error()}, {"event", row_id}});
  }
}

Task<Result<sqlcgen::Transaction>> Service::findTransaction(const std::string& order_id) const {
  auto t = co_await store_->Q().GetTransactionByID(order_id);
  if (t) co_return std::move(*t);
  if (!db::IsNoRows(t.error())) co_return Fail(t.error());
  auto byRef = co_await store_->Q().GetTransactionByProviderReference(order_id);
  if (byRef) co_return std::move(*byRef);
  if (!db::IsNoRows(byRef.error())) co_return Fail(byRef.error());
  co_return Fail(wrapf(ErrNotFound, "transaksi " + order_id));
}

Task<Result<WebhookResult>> Service::HandleWebhook(std::string provider, WebhookRequest req) const {
  const auto start = now_();
  auto adapter = reg_->Get(provider);
  if (!adapter) co_return Fail(wrapf(ErrUnknownProvider, provider));
  auto configs = co_await configs_->ByProvider(provider);
  if (!configs) co_return Fail(configs.error());
  // The first configuration with a webhook secret, else the first.
  const Config* cfg = &configs->front();
  for (const auto& c : *configs) {
    if (!c.WebhookSecret.empty()) {
      cfg = &c;
      break;
    }
  }

  auto cb = adapter->Parse(*cfg, req);
  if (!cb) {
    const Status outcome = cb.error().Is(ErrUnsupportedEvent) ? Status::IGNORED : Status::INVALID_SIGNATURE;
    const std::string eid = unverifiedEventID(provider, req.Body, req.Query);
    auto claim = co_await claimEvent(provider, eid, "unverified", outcome, payloadOf(req.Body));
    if (!claim) co_return Fail(claim.error());
    std::string message = cb.error().message();
    if (claim->Inserted) {
      co_await finishEventAt(claim->Row.ID, outcome, std::nullopt, message, start);
    } else {
      message += " (percobaan ulang, tidak dicatat)";
    }
    log_->Warn("payment: webhook ditolak",
               {{"provider", provider}, {"err", cb.error()}, {"status", sqlcgen::ToString(outcome)}});
    co_return WebhookResult{outcome, eid, std::nullopt, message};
  }

  auto claim = co_await claimEvent(provider, cb->EventID, cb->Type, Status::IGNORED, cb->Raw);
  if (!claim) co_return Fail(claim.error());
  if (!claim->Inserted) {
    co_return WebhookResult{Status::DUPLICATE, cb->EventID, claim->Row.TransactionID, "event sudah pernah diterima"};
  }
  const std::string rowID = claim->Row.ID;

  auto t = co_await findTransaction(cb->OrderID);
  if (!t) {
    if (t.error().Is(ErrNotFound)) {
      const std::string msg = "transaksi tidak ditemukan untuk order_id tersebut";
      co_await finishEventAt(rowID, Status::IGNORED, std::nullopt, msg, start);
      co_return WebhookResult{Status::IGNORED, cb->EventID, std::nullopt, msg};
    }
    co_await finishEventAt(rowID, Status::IGNORED, std::nullopt, t.error().message(), start);
    co_return Fail(t.error());
  }
  const std::string txID = t->ID;

  Status outcome = Status::IGNORED;
  std::string message;
  if (cb->Amount.Sign() > 0 && !amountMatches(t->Amount, cb->Amount)) {
    message = "nominal webhook " + cb->Amount.String() + " tidak cocok dengan transaksi " + t->Amount.String() +
              " \xE2\x80\x94 diabaikan";
  } else if (cb->Status == StatusPaid) {
    activateInput in;
    in.TransactionID = txID;
    in.Source = sqlcgen::SuccessSource::GATEWAY;
    in.PaidAt = cb->PaidAt;
    auto a = co_await activate(std::move(in));
    if (a) {
      outcome = Status::PROCESSED;
    } else if (a.error().Is(ErrAlreadyActive)) {
      co_await markLateArrival(txID);
      outcome = Status::LATE_PAID;
      message = "transaksi sudah aktif sebelum webhook ini \xE2\x80\x94 credit tidak digandakan";
    } else if (a.error().Is(ErrNeedsReview)) {
      if (auto r = co_await store_->Q().MarkTransactionAdminReview(txID); !r) {
        log_->Error("payment: tandai admin_review gagal", {{"err", r.error()}, {"transaction", txID}});
      }
      outcome = Status::LATE_PAID;
      message = "cap pembeli unik penuh dan oversell dimatikan \xE2\x80\x94 masuk antrian review admin";
    } else {
      co_await finishEventAt(rowID, Status::IGNORED, txID, a.error().message(), start);
      co_return Fail(a.error());
    }
  } else if (cb->Status == StatusFailed) {
    auto changed = co_await failPending(txID);
    if (!changed) co_return Fail(changed.error());
    if (*changed) {
      outcome = Status::PROCESSED;
      message = "pembayaran gagal \xE2\x80\x94 slot dilepas";
    } else {
      message = "pembayaran gagal diabaikan karena transaksi sudah tidak pending";
    }
  } else {
    message = "status " + cb->Status + " tidak mengubah transaksi";
  }
  co_await finishEventAt(rowID, outcome, txID, message, start);
  co_return WebhookResult{outcome, cb->EventID, txID, message};
}

}  // namespace qv::payment
