// Webhook processing: every delivery is verified by its adapter and
// recorded once per (provider, event id); a verified one settles its
// transaction at most once.
//
// A verified delivery is claimed, its transaction found and locked, settled
// and its outcome stored in one database transaction. The claim is what
// makes a repeated delivery a DUPLICATE; taken inside that transaction, it
// lasts only when the delivery's outcome does. A failure (a lost
// connection, a deadlock, a crash) rolls it back with the rest, and the
// gateway's retry is processed as if it were the first. A racing copy of
// the same event waits on the claim's unique key and then finds it.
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

// What the log keeps of a body it could not verify.
constexpr std::size_t kRejectedExcerpt = 4096;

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at text[i].
int escapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size()) return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A number PostgreSQL's numeric can hold: a modest count of digits and an
// exponent far inside its range.
bool storableNumber(std::string_view n) {
  if (n.size() > 200) return false;
  const auto e = n.find_first_of("eE");
  if (e == std::string_view::npos) return true;
  std::string_view exp = n.substr(e + 1);
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return exp.size() <= 4;
}

// JSON that the jsonb column takes as it stands: valid UTF-8 and valid
// JSON, no \u0000 and no unpaired surrogate escape (in strings or names),
// and no number past numeric's range. Everything else is refused by the
// column, which would fail the statement.
bool storableJSON(std::string_view text) {
  if (!IsValidUTF8(text) || !json::Document::Parse(text)) return false;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        if (text[i + 1] != 'u') {
          ++i;
          continue;
        }
        const int v = escapeAt(text, i);
        if (v == 0) return false;
        if (v >= 0xDC00 && v <= 0xDFFF) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (i + 7 >= text.size() || text[i + 6] != '\\' || text[i + 7] != 'u') return false;
          const int low = escapeAt(text, i + 6);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
        }
        i += 5;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && std::string_view("+-.eE0123456789").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      if (!storableNumber(text.substr(i, end - i))) return false;
      i = end - 1;
    }
  }
  return true;
}

// A text column takes UTF-8 without NUL bytes.
bool storableText(std::string_view s) { return IsValidUTF8(s) && s.find('\0') == std::string_view::npos; }

// Text a text column takes: NUL bytes become U+FFFD and bytes that are not
// UTF-8 are repaired as the JSON encoder repairs them.
std::string storableTextOf(std::string_view s) {
  if (storableText(s)) return std::string(s);
  std::string quoted;
  std::string noNul;
  noNul.reserve(s.size());
  for (char c : s) {
    if (c == '\0') {
      noNul += "\xEF\xBF\xBD";
    } else {
      noNul += c;
    }
  }
  json::AppendQuoted(quoted, noNul, false);
  auto doc = json::Document::Parse(quoted, json::Numbers::Exact, json::Utf8::Repair);
  if (!doc || !doc->Root().IsString()) return "";
  return std::string(doc->Root().GetString());
}

// A verified delivery is always recorded and settled: what the log cannot
// take as it came (\u0000, a lone surrogate, a stray byte, a number past
// numeric's range) is kept as the body's text in a JSON string, and ids
// are made storable text.
void makeStorable(Callback& cb) {
  cb.EventID = storableTextOf(cb.EventID);
  cb.Type = storableTextOf(cb.Type);
  cb.OrderID = storableTextOf(cb.OrderID);
  if (storableJSON(cb.Raw)) return;
  std::string out;
  json::AppendQuoted(out, storableTextOf(cb.Raw), false);
  cb.Raw = std::move(out);
}

// What the payload column keeps of a rejected body: the body itself when it
// is small JSON the column takes, else a JSON string of at most 4 KiB of
// stored bytes holding its start (a character is never split, NUL bytes
// become U+FFFD and stray bytes are repaired by the encoder).
std::string payloadOf(std::string_view body) {
  if (body.size() <= kRejectedExcerpt && storableJSON(body)) return std::string(body);
  std::size_t cut = std::min(body.size(), kRejectedExcerpt);
  std::string out;
  while (true) {
    while (cut > 0 && cut < body.size() && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    std::string text;
    text.reserve(cut);
    for (char c : body.substr(0, cut)) {
      if (c == '\0') {
        text += "\xEF\xBF\xBD";
      } else {
        text += c;
      }
    }
    out.clear();
    json::AppendQuoted(out, text, false);
    if (out.size() <= kRejectedExcerpt || cut == 0) break;
    // Escapes take up to six bytes per input byte: shorten by what is over.
    cut -= std::min(cut, std::max<std::size_t>(1, (out.size() - kRejectedExcerpt + 5) / 6));
  }
  return out;
}

// The first enabled configuration whose secret verifies the delivery gives
// the callback, marked with that configuration. A refusal other than a bad
// signature (a stale time, a payload the adapter does not take) is the
// answer: the signature held. Without any enabled configuration holding a
// secret, the first enabled one answers; without any, nobody can have
// signed it.
Result<Callback> verify(const Provider& adapter, const std::vector<Config>& configs, const WebhookRequest& req) {
  std::optional<Result<Callback>> refused;
  const Config* first = nullptr;
  for (const auto& c : configs) {
    if (!c.Enabled) continue;
    if (!first) first = &c;
    if (c.WebhookSecret.empty()) continue;
    auto cb = adapter.Parse(c, req);
    if (cb) cb->ConfigID = c.ID;
    if (cb || !cb.error().Is(ErrInvalidSignature)) return cb;
    if (!refused) refused = std::move(cb);
  }
  if (refused) return std::move(*refused);
  if (!first) return Fail(wrapf(ErrInvalidSignature, "tidak ada konfigurasi aktif"));
  auto cb = adapter.Parse(*first, req);
  if (cb) cb->ConfigID = first->ID;
  return cb;
}

// An amount given in the unit the checkout asked the gateway for, in major
// units of the transaction's currency.
Decimal majorUnits(const Decimal& amount, bool minor, std::string_view currency) {
  if (!minor || EqualFoldASCII(currency, "IDR")) return amount;
  return amount.Div(Decimal::FromInt(100));
}

std::string plainNumber(const Decimal& d) { return d.String(); }

}  // namespace

struct Service::claimed {
  bool Inserted = false;
  sqlcgen::WebhookEvent Row;
};

struct Service::settled {
  WebhookResult Result;
  // A paid event counted a package past its full cap (oversell allowed).
  std::optional<std::string> OversoldPackage;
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

Task<Result<Service::claimed>> Service::claimEvent(const sqlcgen::Queries& q, const std::string& provider,
                                                   const std::string& event_id, const std::string& type,
                                                   sqlcgen::WebhookEventStatus status, std::string payload) const {
  const std::string eid = shorten(event_id, 190);
  const sqlcgen::InsertWebhookEventParams p{id::New(), provider, eid, shorten(type, 80), status, std::nullopt,
                                            std::move(payload)};
  auto row = co_await q.InsertWebhookEvent(p);
  if (row) co_return claimed{true, std::move(*row)};
  if (!db::IsNoRows(row.error())) co_return Fail(row.error());
  const sqlcgen::GetWebhookEventByProviderEventParams gp{provider, eid};
  auto existing = co_await q.GetWebhookEventByProviderEvent(gp);
  if (!existing) co_return Fail(existing.error());
  co_return claimed{false, std::move(*existing)};
}

Task<Result<void>> Service::finishEvent(const sqlcgen::Queries& q, const std::string& row_id,
                                        sqlcgen::WebhookEventStatus status, std::optional<std::string> transaction_id,
                                        std::string_view message, std::chrono::system_clock::time_point start) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start).count();
  if (ms < 0) ms = 0;
  std::optional<std::string> msg;
  if (auto t = TrimSpace(message); !t.empty()) msg = std::string(t);
  const sqlcgen::FinishWebhookEventParams p{row_id, status, std::move(transaction_id), std::move(msg),
                                            safeconv::Int32FromInt64(ms)};
  co_return co_await q.FinishWebhookEvent(p);
}

Task<bool> Service::admitUnverified(const std::string& address) const {
  if (!rdb_ || address.empty()) co_return true;
  auto script = redis::LuaScript("webhook_window.lua");
  if (!script) {
    log_->Error("payment: skrip batas webhook tidak ada", {{"err", script.error()}});
    co_return true;
  }
  const std::vector<std::string> keys{rdb_->Key("payment", "webhook-unverified", address)};
  const std::vector<std::string> args{
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kUnverifiedWindow).count())};
  auto n = co_await rdb_->EvalInt(*script, keys, args);
  if (!n) {
    log_->Warn("payment: batas webhook tidak terbaca, dilewatkan", {{"err", n.error()}});
    co_return true;
  }
  co_return *n <= kUnverifiedPerWindow;
}

Task<Result<WebhookResult>> Service::rejectDelivery(const std::string& provider, const WebhookRequest& req,
                                                    const Error& why,
                                                    std::chrono::system_clock::time_point start) const {
  const Status outcome = why.Is(ErrUnsupportedEvent) ? Status::IGNORED : Status::INVALID_SIGNATURE;
  const std::string eid = unverifiedEventID(provider, req.Body, req.Query);
  // Anyone can post here: an address that keeps sending what nobody signed
  // is turned away before anything is written.
  if (!co_await admitUnverified(req.RemoteAddress)) {
    WebhookResult out{outcome, eid, std::nullopt, "terlalu banyak webhook tanpa tanda tangan sah dari alamat ini"};
    out.Throttled = true;
    co_return out;
  }
  auto claim = co_await claimEvent(store_->Q(), provider, eid, "unverified", outcome, payloadOf(req.Body));
  if (!claim) co_return Fail(claim.error());
  std::string message = why.message();
  if (claim->Inserted) {
    if (auto r = co_await finishEvent(store_->Q(), claim->Row.ID, outcome, std::nullopt, message, start); !r) {
      log_->Error("payment: simpan hasil webhook gagal", {{"err", r.error()}, {"event", claim->Row.ID}});
    }
  } else {
    message += " (percobaan ulang, tidak dicatat)";
  }
  log_->Warn("payment: webhook ditolak",
             {{"provider", provider}, {"err", why}, {"status", sqlcgen::ToString(outcome)}});
  co_return WebhookResult{outcome, eid, std::nullopt, message};
}

Task<Result<Service::settled>> Service::settle(const sqlcgen::Queries& q, const std::string& provider,
                                               const Callback& cb, std::chrono::system_clock::time_point start) const {
  settled out;
  // An event is claimed under its configuration: the same event id seen
  // through another configuration (a sandbox project paid for a live
  // order, then the live project paid) is another delivery, not a repeat.
  // Events recorded before they were claimed per configuration are under
  // the bare id: a retry of one of those is still a repeat.
  if (!cb.ConfigID.empty()) {
    const sqlcgen::GetWebhookEventByProviderEventParams gp{provider, shorten(cb.EventID, 190)};
    auto earlier = co_await q.GetWebhookEventByProviderEvent(gp);
    if (earlier) {
      out.Result = WebhookResult{Status::DUPLICATE, cb.EventID, earlier->TransactionID, "event sudah pernah diterima"};
      co_return out;
    }
    if (!db::IsNoRows(earlier.error())) co_return Fail(earlier.error());
  }
  const std::string key = cb.ConfigID.empty() ? cb.EventID : cb.ConfigID + ":" + cb.EventID;
  auto claim = co_await claimEvent(q, provider, key, cb.Type, Status::IGNORED, cb.Raw);
  if (!claim) co_return Fail(claim.error());
  if (!claim->Inserted) {
    out.Result = WebhookResult{Status::DUPLICATE, cb.EventID, claim->Row.TransactionID, "event sudah pernah diterima"};
    co_return out;
  }
  const std::string rowID = claim->Row.ID;
  auto finish = [&](Status outcome, std::optional<std::string> txID, std::string message) -> Task<Result<settled>> {
    if (auto r = co_await finishEvent(q, rowID, outcome, txID, message, start); !r) co_return Fail(r.error());
    out.Result = WebhookResult{outcome, cb.EventID, std::move(txID), std::move(message)};
    co_return std::move(out);
  };

  if (!cb.Ignore.empty()) co_return co_await finish(Status::IGNORED, std::nullopt, cb.Ignore);

  // Only a transaction made through the configuration whose secret signed
  // the delivery is settled by it: another configuration's secret (a
  // sandbox project, a second account) settles none of its purchases.
  const sqlcgen::LockTransactionForConfigParams lp{cb.OrderID, cb.ConfigID};
  auto found = co_await q.LockTransactionForConfig(lp);
  if (!found) {
    if (!db::IsNoRows(found.error())) co_return Fail(found.error());
    co_return co_await finish(Status::IGNORED, std::nullopt,
                              "transaksi tidak ditemukan untuk order_id tersebut pada konfigurasi ini");
  }
  const sqlcgen::Transaction& t = *found;

  // A payment is held to the sum the transaction asked for (and to its
  // currency, when the gateway names one): nothing is credited on a payment
  // whose amount is missing, unreadable or different.
  const bool paid = cb.Status == StatusPaid;
  if (paid && t.Amount.Sign() > 0) {
    if (!cb.Amount) {
      co_return co_await finish(Status::IGNORED, t.ID, "nominal webhook tidak ada atau tidak terbaca \xE2\x80\x94 diabaikan");
    }
    if (cb.CurrencyFromPayload && cb.Currency != t.Currency) {
      co_return co_await finish(Status::IGNORED, t.ID,
                                "mata uang webhook " + cb.Currency + " tidak cocok dengan transaksi " + t.Currency +
                                    " \xE2\x80\x94 diabaikan");
    }
  }
  std::optional<Decimal> amount;
  if (cb.Amount) amount = majorUnits(*cb.Amount, cb.MinorUnits, t.Currency);
  if (amount && (paid || amount->Sign() > 0) && !amountMatches(t.Amount, *amount)) {
    co_return co_await finish(Status::IGNORED, t.ID,
                              "nominal webhook " + plainNumber(*amount) + " tidak cocok dengan transaksi " +
                                  plainNumber(t.Amount) + " \xE2\x80\x94 diabaikan");
  }

  if (paid) {
    activateInput in;
    in.TransactionID = t.ID;
    in.Source = sqlcgen::SuccessSource::GATEWAY;
    in.PaidAt = cb.PaidAt;
    auto a = co_await activateLocked(q, t, in);
    if (a) {
      if (a->PastCap) out.OversoldPackage = a->Package.ID;
      co_return co_await finish(Status::PROCESSED, t.ID, "");
    }
    if (a.error().Is(ErrAlreadyActive)) {
      if (auto r = co_await q.MarkTransactionLateArrival(t.ID); !r) co_return Fail(r.error());
      co_return co_await finish(Status::LATE_PAID, t.ID,
                                "transaksi sudah aktif sebelum webhook ini \xE2\x80\x94 credit tidak digandakan");
    }
    if (a.error().Is(ErrNeedsReview)) {
      if (auto r = co_await q.MarkTransactionAdminReview(t.ID); !r) co_return Fail(r.error());
      co_return co_await finish(Status::LATE_PAID, t.ID,
                                "cap pembeli unik penuh dan oversell dimatikan \xE2\x80\x94 masuk antrian review admin");
    }
    if (a.error().Is(ErrNotPurchasable)) {
      // Refunded by hand: the refund stands.
      co_return co_await finish(Status::IGNORED, t.ID, "transaksi sudah direfund manual \xE2\x80\x94 diabaikan");
    }
    co_return Fail(a.error());
  }
  if (cb.Status == StatusFailed) {
    auto changed = co_await failPendingIn(q, t.ID);
    if (!changed) co_return Fail(changed.error());
    if (*changed) co_return co_await finish(Status::PROCESSED, t.ID, "pembayaran gagal \xE2\x80\x94 slot dilepas");
    co_return co_await finish(Status::IGNORED, t.ID, "pembayaran gagal diabaikan karena transaksi sudah tidak pending");
  }
  co_return co_await finish(Status::IGNORED, t.ID, "status " + cb.Status + " tidak mengubah transaksi");
}

Task<Result<WebhookResult>> Service::HandleWebhook(std::string provider, WebhookRequest req) const {
  const auto start = now_();
  auto adapter = reg_->Get(provider);
  if (!adapter) co_return Fail(wrapf(ErrUnknownProvider, provider));
  auto configs = co_await configs_->ByProvider(provider);
  if (!configs) co_return Fail(configs.error());

  auto cb = verify(*adapter, configs->Usable, req);
  // The configuration that signed it may be the one whose secret cannot be
  // opened here: the delivery is refused as the server's fault, so that
  // the gateway sends it again once the key is back.
  if (!cb && cb.error().Is(ErrInvalidSignature) && configs->Unreadable) co_return Fail(*configs->Unreadable);
  if (!cb) co_return co_await rejectDelivery(provider, req, cb.error(), start);
  makeStorable(*cb);

  settled done;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto s = co_await settle(q, provider, *cb, start);
    if (!s) co_return Fail(s.error());
    done = std::move(*s);
    co_return Ok();
  });
  if (!tx) co_return Fail(tx.error());
  if (done.OversoldPackage) logOversell(*done.OversoldPackage, *done.Result.TransactionID);
  co_return std::move(done.Result);
}

}  // namespace qv::payment
