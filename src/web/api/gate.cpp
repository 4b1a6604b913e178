// The gateway API's routes and its gate: which protocol a caller speaks,
// where its key travels, key verification and the per-user rate limit.
// Paths the API does not serve are answered in unserved.cpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/string.hpp>

#include "apikey/apikey.hpp"
#include "billing/ledger.hpp"
#include "core/text.hpp"
#include "httpapi/gateway_roots.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"
#include "web/kit/settings.hpp"
#include "web/api/relay.hpp"
#include "ratelimit/ratelimit.hpp"

namespace qv::web::api {

namespace asio = boost::asio;

void writeAPIJSON(ResponseWriter& w, int status, std::string_view body) {
  w.Header().set(http::field::content_type, "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

void writeAPIError(ResponseWriter& w, gateway::Protocol p, int status, std::string_view code,
                   std::string_view message) {
  writeAPIJSON(w, status, gateway::APIErrorBody(p, status, code, message));
}

void setRequestID(const Request& req, ResponseWriter& w, std::string_view id) {
  if (req.caller_request_id.empty()) {
    w.Header().set("X-Request-Id", id);
  } else {
    w.Header().set("X-Request-Id", req.caller_request_id);
  }
}

void writeStoreUnavailable(ResponseWriter& w, gateway::Protocol proto, std::string_view message) {
  writeAPIError(w, proto, 503, "INTERNAL_ERROR", message);
}

gateway::Protocol protocolFor(const Request& req) {
  const std::string& path = req.Path();
  // Anthropic's text completions live at "/v1/complete"; the OpenAI legacy
  // route "/v1/completions" shares its first bytes but not its path.
  if (path.starts_with("/v1/messages") || path == "/v1/complete" || path.starts_with("/v1/complete/")) {
    return gateway::Protocol::Anthropic;
  }
  if (path.starts_with("/v1beta")) return gateway::Protocol::Google;
  if (!req.Header("anthropic-version").empty()) return gateway::Protocol::Anthropic;
  if (!req.Header("x-api-key").empty() && req.Header("authorization").empty()) return gateway::Protocol::Anthropic;
  return gateway::Protocol::OpenAI;
}

std::string bearerToken(const Request& req) {
  std::string_view auth = req.Header("authorization");
  if (auth.size() > 7 && boost::beast::iequals(auth.substr(0, 7), "Bearer ")) {
    return std::string(TrimSpace(auth.substr(7)));
  }
  if (auto k = req.Header("x-api-key"); !k.empty()) return std::string(TrimSpace(k));
  if (auto k = req.Header("x-goog-api-key"); !k.empty()) return std::string(TrimSpace(k));
  std::string q = req.Query("key");
  if (!q.empty()) return std::string(TrimSpace(q));
  return {};
}

namespace {

// A free coroutine, so its frame owns the service it stamps with.
Task<void> TouchKey(std::shared_ptr<apikey::Service> keys, std::string key_id) { co_await keys->Touch(key_id); }

// Routes that hold credit before they call upstream.
bool holdsCredit(const Request& req) {
  if (req.Verb() != Method::POST) return false;
  const std::string& path = req.Path();
  if (path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/messages" ||
      path == "/v1/images/generations") {
    return true;
  }
  if (!path.starts_with("/v1beta/models/")) return false;
  const std::string_view method = gateway::googleMethod(path);
  return method == ":generateContent" || method == ":streamGenerateContent";
}

}  // namespace

const apikey::Principal& principalOf(const Request& req) {
  static const apikey::Principal kNone;
  const apikey::Principal* p = req.Find<apikey::Principal>();
  return p != nullptr ? *p : kNone;
}

Handler Handlers::v1Auth(Handler next) {
  return [this, next = std::move(next)](Request& req, ResponseWriter& w) -> Task<void> {
    const gateway::Protocol proto = protocolFor(req);
    if (!keys_) {
      writeAPIError(w, proto, 503, "INTERNAL_ERROR", "Gateway belum siap: layanan kunci tidak tersedia.");
      co_return;
    }
    std::string token = bearerToken(req);
    if (token.empty()) {
      writeAPIError(w, proto, 401, "INVALID_API_KEY", "Header Authorization: Bearer <API_KEY> wajib diisi.");
      co_return;
    }
    // A key check the stores cannot answer is an outage, not a bad key: the
    // caller is told to come back (503), never that its key is unknown.
    auto principal = co_await keys_->Verify(std::move(token));
    if (!principal) {
      const Error& e = principal.error();
      if (e.Is(apikey::ErrUnknownKey)) {
        writeAPIError(w, proto, 401, "INVALID_API_KEY", "API key tidak dikenali.");
      } else if (e.Is(apikey::ErrKeyRevoked)) {
        writeAPIError(w, proto, 401, "INVALID_API_KEY", "API key sudah dicabut.");
      } else if (e.Is(apikey::ErrOwnerDisabled)) {
        writeAPIError(w, proto, 403, "INVALID_API_KEY", "Akun pemilik kunci sedang dinonaktifkan.");
      } else if (e.Is(apikey::ErrOwnerNotMember)) {
        writeAPIError(w, proto, 403, "INVALID_API_KEY", "Pemilik kunci bukan lagi anggota organisasinya.");
      } else if (e.Is(apikey::ErrOwnerClosed)) {
        writeAPIError(w, proto, 403, "INVALID_API_KEY", "Akun pemilik kunci sudah ditutup.");
      } else {
        log_->Error("v1: pemeriksaan API key gagal", {{"request_id", req.request_id}, {"err", e}});
        writeStoreUnavailable(w, proto, "API key tidak dapat diperiksa saat ini. Coba lagi sebentar lagi.");
      }
      co_return;
    }
    if ((principal->KeyType == sqlcgen::ApiKeyType::BYOK || principal->BillingMode == sqlcgen::BillingMode::BYOK) &&
        !isBYOKKey(*principal)) {
      // An own-key API key whose provider key is gone has nothing to relay
      // with; the platform's accounts must not serve it in its place.
      writeAPIError(w, proto, 403, "INVALID_API_KEY", "Kredensial BYOK tidak ditemukan untuk kunci ini.");
      co_return;
    }
    if (rate_ && admission_ && holdsCredit(req)) {
      // A call that holds credit asks its rate limit in the one script that
      // admits it; until then nothing refuses it, and a refusal the handler
      // finds first asks the rate limit before it answers (rateRefused), so
      // the rate limit still wins. The key's use is stamped once the rate
      // limit let the call through.
      pendingRate pending;
      pending.In.UserID = principal->UserID;
      pending.In.OrgID = principal->OrgID.value_or("");
      pending.In.APIKeyID = principal->KeyID;
      pending.In.RequestID = req.request_id;
      pending.In.Limit = co_await settings_->rateLimitPerMinute();
      pending.In.Override = principal->RateLimitOverride;
      req.Put(std::move(pending));
      req.Put<apikey::Principal>(std::move(*principal));
      co_await next(req, w);
      co_return;
    }
    if (rate_) {
      ratelimit::CheckInput in;
      in.UserID = principal->UserID;
      in.OrgID = principal->OrgID.value_or("");
      in.APIKeyID = principal->KeyID;
      in.RequestID = req.request_id;
      in.Limit = co_await settings_->rateLimitPerMinute();
      in.Override = principal->RateLimitOverride;
      ratelimit::Decision d;
      const apikey::Principal& p = *principal;
      const bool platform_credit = p.BillingMode != sqlcgen::BillingMode::BYOK && !isBYOKKey(p);
      if (ledger_ && platform_credit && p.OrgID && !p.OrgID->empty() && holdsCredit(req)) {
        // The balance the call's hold is checked against does not depend on
        // the rate limit's answer, so both are read at once. The read only
        // reads: a refused call writes nothing, and when it fails or finds
        // no row the hold step reads again and reports as before.
        auto check = rate_->Check(std::move(in));
        const auto read_at = std::chrono::system_clock::now();
        auto read =
            WithTimeout<std::optional<billing::BalanceResult>>(kBalanceReadTimeout, ledger_->ReadBalance(p.OrgID));
        auto [decision, balance] = co_await BothOf(std::move(check), std::move(read));
        d = std::move(decision);
        if (balance && *balance) {
          req.Put(balanceReadEarly{(*balance)->Balance, (*balance)->Row.TotalConsumed, read_at});
        }
        if (d.Allowed && !balance) {
          log_->Error("v1: baca saldo gagal", {{"request_id", req.request_id}, {"err", balance.error()}});
          writeRefusal(w, proto, refusal::balanceUnreadable);
          co_return;
        }
      } else {
        d = co_await rate_->Check(std::move(in));
      }
      if (!d.Allowed) {
        writeRateLimited(w, proto, d);
        co_return;
      }
    }
    co_await keys_->Touch(principal->KeyID);
    req.Put<apikey::Principal>(std::move(*principal));
    co_await next(req, w);
  };
}

void writeRateLimited(ResponseWriter& w, gateway::Protocol proto, const ratelimit::Decision& d) {
  if (d.RetryAfterSeconds > 0) w.Header().set(http::field::retry_after, std::to_string(d.RetryAfterSeconds));
  writeAPIError(w, proto, 429, "RATE_LIMITED",
                "Terlalu banyak permintaan. Coba lagi dalam " + std::to_string(d.RetryAfterSeconds) + " detik.");
}

bool Handlers::rateDecided(Request& req, ResponseWriter& w, gateway::Protocol proto, const ratelimit::Decision& d,
                           const asio::any_io_executor& ex) {
  pendingRate asked;
  asked.Asked = true;
  req.Put(std::move(asked));
  if (!d.Allowed) {
    writeRateLimited(w, proto, d);
    return true;
  }
  // The once-a-minute stamp of the key's use, on the side: it never holds
  // the call.
  asio::co_spawn(ex, TouchKey(keys_, principalOf(req).KeyID), asio::detached);
  return false;
}

Task<bool> Handlers::rateRefused(Request& req, ResponseWriter& w, gateway::Protocol proto) {
  const pendingRate* pending = req.Find<pendingRate>();
  if (pending == nullptr || pending->Asked) co_return false;
  // The call made first, then awaited: the question is copied into the
  // check's own frame.
  auto check = rate_->Check(pending->In);
  const ratelimit::Decision d = co_await std::move(check);
  auto ex = co_await asio::this_coro::executor;
  co_return rateDecided(req, w, proto, d, ex);
}

Handlers::Handlers(Deps d)
    : log_(std::move(d.log)),
      store_(std::move(d.store)),
      keys_(std::move(d.keys)),
      rate_(std::move(d.rate)),
      admission_(std::move(d.admission)),
      ledger_(std::move(d.ledger)),
      pool_(std::move(d.pool)),
      catalog_(std::move(d.catalog)),
      snapshot_(std::move(d.snapshot)),
      monitor_(std::move(d.monitor)),
      byok_(std::move(d.byok)),
      settings_(std::move(d.settings)),
      activity_(std::move(d.activity)) {}

void Handlers::Mount(Router& r) {
  // Every path and method under both prefixes runs behind the gate and
  // ends at a handler of the API: the sub-routers' fallbacks answer what
  // no route takes, so the router's own 404 and 405 never appear here.
  Middleware gate = [this](Handler next) { return v1Auth(std::move(next)); };

  auto v1 = std::make_shared<httpapi::Router>();
  v1->Use(gate);
  v1->Get("/models", Bind(this, &Handlers::handleV1Models));
  v1->Get("/models/*", Bind(this, &Handlers::handleV1Model));
  v1->Post("/chat/completions", Bind(this, &Handlers::handleV1ChatCompletions));
  v1->Post("/completions", Bind(this, &Handlers::handleV1Completions));
  v1->Post("/messages", Bind(this, &Handlers::handleV1Messages));
  v1->Post("/messages/count_tokens", Bind(this, &Handlers::handleV1CountTokens));
  v1->Post("/images/generations", Bind(this, &Handlers::handleV1ImagesGenerations));
  v1->Get("/usage", Bind(this, &Handlers::handleV1Usage));
  v1->NotFound(Bind(this, &Handlers::handleV1Reserved));
  v1->MethodNotAllowed(Bind(this, &Handlers::handleV1Reserved));
  r.Mount(kAPIRoot, std::move(v1));

  auto beta = std::make_shared<httpapi::Router>();
  beta->Use(gate);
  beta->Get("/models", Bind(this, &Handlers::handleV1Models));
  beta->Get("/models/*", Bind(this, &Handlers::handleV1Model));
  beta->Post("/models/*", Bind(this, &Handlers::handleV1BetaGenerate));
  beta->NotFound(Bind(this, &Handlers::handleV1BetaReserved));
  beta->MethodNotAllowed(Bind(this, &Handlers::handleV1BetaReserved));
  r.Mount(kGoogleAPIRoot, std::move(beta));
}

}  // namespace qv::web::api
