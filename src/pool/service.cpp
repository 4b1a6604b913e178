// The pool's relay: candidates, their order, and the attempts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "catalog/service/service.hpp"
#include "core/cancel.hpp"
#include "core/text.hpp"
#include "pool/internal.hpp"
#include "pool/pool.hpp"
#include "wire/images.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::pool {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kMaxAttempts = 3;
constexpr std::string_view kCredentialRejected = "kredensial akun gateway ditolak oleh upstream";
constexpr std::string_view kKeyUnreadable = "kredensial tidak dapat didekripsi";
// How long a circuit write may take once the caller's task is gone.
constexpr std::chrono::seconds kDetachedTimeout{5};

// A candidate row from the database, made into what the snapshot holds.
std::shared_ptr<const catalog::SnapshotRoute> fromRow(sqlcgen::ListPoolCandidatesRow&& row) {
  auto r = std::make_shared<catalog::SnapshotRoute>();
  r->Wire = &wire::ResolveWireFormat(row.WireFormat);
  r->Headers = catalog::MergeRouteHeaders(row.MappingHeaders, row.AccountHeaders);
  r->StripBodyKeys = wire::StringListFrom(row.StripBodyKeys);
  r->StripHeaders = wire::StringListFrom(row.StripHeaders);
  r->Rates.In = row.MappingRateIn.value_or(row.ModelRateIn);
  r->Rates.Out = row.MappingRateOut.value_or(row.ModelRateOut);
  r->Rates.PerImage = row.MappingRatePerImage.value_or(row.ModelRatePerImage);
  r->Row = std::move(row);
  return r;
}

// Positions 0..n-1 with the selection script's 1-based answer moved to the
// front; in order when the answer is not a position.
std::vector<std::size_t> chosenFirst(std::size_t n, const Result<std::int64_t>& won) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  if (!won || *won < 1 || *won > static_cast<std::int64_t>(n)) return out;
  const auto first = static_cast<std::ptrdiff_t>(*won - 1);
  std::rotate(out.begin(), out.begin() + first, out.begin() + first + 1);
  return out;
}

Task<Result<void>> asResult(Task<void> t) {
  co_await std::move(t);
  co_return Ok();
}

}  // namespace

const wire::UpstreamError* UnavailableError::Upstream() const noexcept {
  return Err ? Err->As<wire::UpstreamError>() : nullptr;
}

Error MakeUnavailableError(int attempts, std::optional<Error> last, std::string account_id) {
  std::string text = "pool: model tidak tersedia setelah " + std::to_string(attempts) + " percobaan";
  if (last) text += ": " + last->message();
  return Error::WithPayload(UnavailableError{attempts, std::move(last), std::move(account_id)}, std::move(text),
                            Error(ErrModelUnavailable));
}

Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                 std::shared_ptr<catalog::Service> cat, std::optional<httpx::Client> client,
                 std::shared_ptr<logger::Logger> log, std::string circuit_script, Options opts)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      cat_(std::move(cat)),
      client_(std::move(client)),
      log_(logger::OrDefault(std::move(log))),
      circuit_script_(std::move(circuit_script)),
      opts_(std::move(opts)) {}

Result<std::shared_ptr<Service>> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                     std::shared_ptr<catalog::Service> cat, std::optional<httpx::Client> client,
                                     std::shared_ptr<logger::Logger> log, Options opts) {
  auto circuit = redis::LuaScript("pool_circuit.lua");
  if (!circuit) return Fail(circuit.error());
  return std::make_shared<Service>(std::move(store), std::move(rdb), std::move(cat), std::move(client),
                                   std::move(log), std::move(*circuit), std::move(opts));
}

httpx::Transport UpstreamTransport(std::chrono::nanoseconds answer, std::chrono::nanoseconds idle) {
  httpx::Transport t = httpx::NewTransport();
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(d));
  };
  t.response_header_timeout = ms(answer);
  t.first_body_timeout = ms(answer);
  t.body_idle_timeout = ms(idle);
  return t;
}

std::string Service::CircuitKey(std::string_view account) const { return rdb_->Tagged(account, "circuit"); }
std::string Service::ProbeKey(std::string_view account) const { return rdb_->Tagged(account, "probe"); }

std::chrono::system_clock::time_point Service::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

httpx::Client Service::upstream(const asio::any_io_executor& ex) const {
  if (client_) return *client_;
  return httpx::New(ex);
}

Task<Result<Call>> Service::Chat(std::string slug, const wire::ChatPayload& payload) {
  return CancelAsResult(relay(std::move(slug), Payload{&payload, nullptr}));
}

Task<Result<Call>> Service::GenerateImage(std::string slug, const wire::ImagePayload& payload) {
  return CancelAsResult(relay(std::move(slug), Payload{nullptr, &payload}));
}

Task<Result<std::vector<sqlcgen::ListServableModelsRow>>> Service::ServableModels() {
  co_return co_await store_->Q().ListServableModels();
}

Task<Result<Call>> Service::relay(std::string slug, Payload payload) {
  std::vector<RoutePtr> rows;
  if (!snapshotRoutes(slug, rows)) {
    auto listed = co_await routes(slug);
    if (!listed) co_return Fail(std::move(listed.error()));
    rows = std::move(*listed);
  }
  if (rows.empty()) co_return Fail(ErrModelUnavailable);
  // A caller already gone has nothing tried, no circuit touched and no
  // account's counter raised.
  if (IsCanceled(co_await asio::this_coro::cancellation_state)) co_return Fail(MakeUnavailableError(0, std::nullopt));
  // A chat call counts live on each account it is tried on; the count goes
  // with the Call, or out again on every other way out of here.
  const bool live = opts_.Live != nullptr && payload.chat != nullptr;
  Picked chosen;
  bool looked = false;
  if (!pickPlain(slug, rows, chosen)) {
    chosen = co_await pick(slug, std::move(rows), live);
    looked = true;
  }
  if (chosen.cands.empty()) co_return Fail(ErrModelUnavailable);
  if (looked && IsCanceled(co_await asio::this_coro::cancellation_state)) {
    co_return Fail(MakeUnavailableError(0, std::nullopt));
  }

  // tried counts the accounts a request was sent to (or meant to be): an
  // account whose format cannot express the request sends nothing and
  // takes no turn from one that can. turn counts every candidate taken up.
  int tried = 0;
  int turn = 0;
  std::optional<Error> last;
  std::string last_account;
  // A request this account's format cannot express is the caller's to
  // change: when no other account serves it, that refusal is the answer,
  // not a model that seems down (which callers would only retry).
  std::optional<Error> refused;
  // The count of the account being tried; it goes out again on every way
  // out of here but the Call that carries it.
  monitor::LiveCall counted;
  // The call an attempt made: set only when it succeeded.
  std::optional<Call> made;
  for (std::size_t i : chosen.order) {
    if (tried >= kMaxAttempts) break;
    // Asked before every attempt but the first, which the checks above
    // cover: nothing suspended since.
    if (turn > 0 && IsCanceled(co_await asio::this_coro::cancellation_state)) break;
    ++tried;
    ++turn;
    const Candidate& c = chosen.cands[i];
    if (live) counted = opts_.Live->Count(c.route->Row.ModelSlug, c.route->Row.AccountID);
    auto call = co_await attempt(c, payload, made);
    if (call && IsCanceled(co_await asio::this_coro::cancellation_state)) {
      // The caller went after the answer's head had arrived but before it
      // was handed over: nothing is relayed, the count goes out again and
      // the account is not blamed (the answer closes with the call).
      made.reset();
      counted.Done();
      break;
    }
    if (call) {
      made->Attempts = tried;
      made->Live = std::move(counted);
      made->clean_ = chosen.unrecorded && turn == 1 && cleanMirror(*c.route);
      co_return std::move(*made);
    }
    // The failed account's count goes now, before the next one's.
    counted.Done();
    if (call.error().Is(ErrBadRequest)) co_return Fail(std::move(call.error()));
    if (call.error().As<wire::UntranslatableError>() != nullptr) {
      --tried;
      if (!refused) refused = std::move(call.error());
      continue;
    }
    // An answer that did not begin within the client's limit: the caller
    // has waited that long already, and another account would make it
    // wait as long again.
    const bool waited_out = call.error().Is(httpx::ErrAnswerTimeout);
    last = std::move(call.error());
    last_account = c.route->Row.AccountID;
    if (waited_out) break;
  }
  if (refused) co_return Fail(std::move(*refused));
  co_return Fail(MakeUnavailableError(tried, std::move(last), std::move(last_account)));
}

bool Service::snapshotRoutes(const std::string& slug, std::vector<RoutePtr>& rows) const {
  std::shared_ptr<const catalog::Snapshot> snap = opts_.Snapshot ? opts_.Snapshot->Current() : nullptr;
  if (!snap) return false;
  if (const catalog::ModelEntry* e = snap->Find(slug)) {
    rows.reserve(e->Routes.size());
    // Each keeps the snapshot alive for as long as a Call needs its row.
    for (const auto& r : e->Routes) rows.emplace_back(snap, &r);
  }
  return true;
}

Task<Result<std::vector<Service::RoutePtr>>> Service::routes(const std::string& slug) {
  std::vector<RoutePtr> rows;
  if (snapshotRoutes(slug, rows)) co_return rows;
  auto listed = co_await store_->Q().ListPoolCandidates(slug);
  if (!listed) co_return Fail(Wrap("pool: baca kandidat", listed.error()));
  rows.reserve(listed->size());
  for (auto& row : *listed) rows.push_back(fromRow(std::move(row)));
  co_return rows;
}

bool Service::plainlyClosed(const catalog::SnapshotRoute& r) {
  return mirrorClosed(r) && !board().Suspected(r.Row.AccountID);
}

std::size_t Service::choose(const std::string& slug, const std::vector<Candidate>& cands) {
  monitor::Board& b = board();
  const auto at = monitor::Board::Clock::now();
  std::size_t best = 0;
  std::int64_t least = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const std::int64_t n = b.Picks(slug, cands[i].route->Row.AccountID, at);
    if (i == 0 || n < least) {
      best = i;
      least = n;
    }
  }
  b.Pick(slug, cands[best].route->Row.AccountID, at);
  return best + 1;
}

bool Service::pickPlain(const std::string& slug, std::vector<RoutePtr>& rows, Picked& out) {
  if (rows.empty()) return true;
  for (const auto& r : rows) {
    if (!plainlyClosed(*r)) return false;
  }
  // The common case: no circuit to read, nothing sent to Redis.
  out.cands.reserve(rows.size());
  for (auto& r : rows) out.cands.push_back(Candidate{std::move(r), false});
  out.unrecorded = true;
  const auto first = static_cast<std::int64_t>(choose(slug, out.cands));
  out.order = chosenFirst(out.cands.size(), first);
  return true;
}

Task<Service::Picked> Service::pick(const std::string& slug, std::vector<RoutePtr> rows, bool) {
  Picked out;
  if (pickPlain(slug, rows, out)) co_return out;
  if (IsCanceled(co_await asio::this_coro::cancellation_state)) {
    // The caller is gone and the relay tries nothing: no circuit is touched.
    for (auto& r : rows) out.cands.push_back(Candidate{std::move(r), false});
    out.order = chosenFirst(out.cands.size(), std::int64_t{0});
    co_return out;
  }
  out.cands = co_await admit(std::move(rows));
  if (out.cands.empty()) co_return out;
  const auto first = static_cast<std::int64_t>(choose(slug, out.cands));
  out.order = chosenFirst(out.cands.size(), first);
  co_return out;
}

Task<std::vector<Service::Candidate>> Service::admit(std::vector<RoutePtr> rows) {
  // The circuits that need a look are read now, one account at a time: the
  // probe of each account due for one is handed to this call even when
  // another account serves it (the probe then goes when its turn comes, or
  // its marker's short life frees the account for the next caller).
  std::vector<RoutePtr> looked;
  for (const auto& r : rows) {
    if (!plainlyClosed(*r)) looked.push_back(r);
  }
  const std::vector<Admission> said = co_await admitCircuits(looked);
  std::vector<Candidate> out;
  out.reserve(rows.size());
  std::size_t j = 0;
  for (auto& r : rows) {
    if (j < looked.size() && looked[j] == r) {
      if (said[j].allowed) out.push_back(Candidate{std::move(r), said[j].probe});
      ++j;
    } else {
      out.push_back(Candidate{std::move(r), false});
    }
  }
  co_return out;
}

Task<Result<void>> Service::attempt(const Candidate& c, Payload payload, std::optional<Call>& out) {
  const catalog::SnapshotRoute& r = *c.route;
  const wire::WireFormat& wf = r.Wire != nullptr ? *r.Wire : wire::ResolveWireFormat(r.Row.WireFormat);

  std::string base(TrimSpace(r.Row.BaseUrl.value_or("")));
  if (base.empty()) base = std::string(TrimSpace(wf.DefaultBaseURL));

  // Opened once per catalog snapshot where the snapshot could; else here.
  std::optional<Result<std::string>> fresh;
  const Result<std::string>& plain = r.OpenedKey ? *r.OpenedKey : fresh.emplace(cat_->Keys().Decrypt(r.Row.ApiKey));
  if (!plain) {
    // Our keyring, not the provider, refused the key (its version left
    // ENCRYPTION_KEYS, say): the account stays as it is, to work again
    // once the key is back, and the call ends unserved (503).
    log_->Error("pool: kredensial akun tidak dapat dibuka",
                {{"account_id", r.Row.AccountID}, {"name", r.Row.AccountName}, {"err", plain.error()}});
    co_return Fail("pool: kredensial akun " + Quote(r.Row.AccountName) + " " + std::string(kKeyUnreadable));
  }

  wire::WireFormatInput in;
  in.BaseURL = std::move(base);
  in.APIKey = *plain;
  in.RemoteModelID = r.Row.RemoteModelID;
  in.Reasoning = r.Row.ModelReasoning;
  // The route's headers with the account's over them (the snapshot merged
  // them), then the format's own defaults over both.
  in.ExtraHeaders = wire::WithExtraHeaders(r.Headers, wf.DefaultExtraHeaders);

  auto built = [&]() -> Result<wire::UpstreamRequest> {
    if (payload.image != nullptr) return wire::BuildImageRequest(wf, in, *payload.image);
    if (wf.BuildChat != nullptr) return wf.BuildChat(in, *payload.chat);
    return Fail(std::string("pool: format tidak punya permintaan chat"));
  }();
  if (!built) co_return Fail(std::move(built.error()));
  // A listed header or member goes even when the builder set it.
  built->Headers = wire::StripHeaders(std::move(built->Headers), r.StripHeaders);
  if (!r.StripBodyKeys.empty()) built->Body = wire::StripBodyKeys(built->Body, r.StripBodyKeys);

  // Sent from this same coroutine: the attempt is one layer, not two.
  const std::string& plain_key = *plain;
  httpx::Request req;
  req.method = std::move(built->Method);
  req.url = std::move(built->URL);
  req.headers = detail::canonicalHeaders(std::move(built->Headers));
  req.body = std::move(built->Body);

  auto ex = co_await asio::this_coro::executor;
  const auto started_at = now();
  const auto started = Clock::now();
  auto sent = co_await upstream(ex).Send(std::move(req));
  const auto ttfb = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  if (!sent) {
    // The caller's own end says nothing about the account.
    if (sent.error().Is(ErrCanceled) || IsCanceled(co_await asio::this_coro::cancellation_state)) {
      if (c.probe) co_await Uncancellable(releaseProbe(r.Row.AccountID));
      co_return Fail(std::move(sent.error()));
    }
    co_await recordFailure(c.probe, detail::FailKind::Other,
                           detail::cleanText(sent.error().message(), plain_key, detail::kErrorTextBytes),
                           std::chrono::milliseconds{0}, r, started_at);
    co_return Fail(std::move(sent.error()));
  }

  if (sent->status >= 400) {
    std::string body;
    auto read = sent->ReadAll(detail::kErrorBodyLimit);
    if (auto got = co_await WithTimeout(detail::kErrorBodyTimeout, std::move(read))) body = std::move(*got);
    httpx::Response closing = std::move(*sent);
    std::string message = detail::cleanText(detail::upstreamMessage(body), plain_key, detail::kErrorTextBytes);
    const auto cls = detail::classifyStatus(closing.status, closing.headers, body, now());
    if (cls.client_fault || cls.not_counted) {
      // The request's own fault says nothing about the account: a probe
      // that met one lets the next caller probe.
      if (c.probe) co_await releaseProbe(r.Row.AccountID);
      wire::UpstreamError ue{closing.status, "", message};
      if (!cls.client_fault) co_return Fail(wire::MakeUpstreamError(std::move(ue)));
      co_return Fail(Error::Tagged(ErrBadRequest, std::string(ErrBadRequest.text()) + ": " + ue.Error(),
                                   wire::MakeUpstreamError(std::move(ue))));
    }
    if (cls.kind == detail::FailKind::Credential) message = std::string(kCredentialRejected);
    co_await recordFailure(c.probe, cls.kind, message, cls.cooldown, r, started_at);
    co_return Fail(wire::MakeUpstreamError(wire::UpstreamError{closing.status, "", std::move(message)}));
  }

  Call& call = out.emplace();
  call.Response = std::move(*sent);
  call.Wire = r.Wire != nullptr ? r.Wire : &wire::ResolveWireFormat(r.Row.WireFormat);
  call.AccountID = r.Row.AccountID;
  call.AccountName = r.Row.AccountName;
  call.MappingID = r.Row.MappingID;
  call.RemoteModelID = r.Row.RemoteModelID;
  call.Architecture = r.Row.WireFormat;
  call.ModelID = r.Row.ModelID;
  call.ModelSlug = r.Row.ModelSlug;
  call.Rates = r.Rates;
  call.TTFBMs = ttfb;
  call.StartedAt = started_at;
  call.route_ = c.route;
  call.probe_ = c.probe;
  co_return Ok();
}

Task<void> Service::Finish(const Call& call, Result<void> end) {
  return CancelAsResult(finish(call, std::move(end)));
}

Task<void> Service::finish(const Call& call, Result<void> end) {
  if (call.BYOK || !call.route_) co_return;
  const bool cancelled = IsCanceled(co_await asio::this_coro::cancellation_state);
  if (end) {
    // Nothing to reset: the pick saw the circuit plainly closed with no
    // failure counted, and the stored state reads clean. A failure of
    // another call meanwhile left a count that the next pick sees, and the
    // next success of a call picked after it resets it.
    if (call.clean_) co_return;
    if (!cancelled) {
      co_await recordSuccess(*call.route_, call.probe_, call.StartedAt);
      co_return;
    }
    // The answer was read to its end; the caller's task is being torn down,
    // so the record is written by a task of its own.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Service> self, RoutePtr route, bool probe,
           std::chrono::system_clock::time_point started) -> Task<void> {
          co_await WithTimeout(kDetachedTimeout, asResult(self->recordSuccess(*route, probe, started)));
        }(shared_from_this(), call.route_, call.probe_, call.StartedAt),
        asio::detached);
    co_return;
  }
  if (cancelled || end.error().Is(ErrCanceled)) {
    // The caller left: the probe learnt nothing, and the next caller may
    // probe at once.
    if (call.probe_) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](std::shared_ptr<Service> self, std::string account) -> Task<void> {
            co_await WithTimeout(kDetachedTimeout, asResult(self->releaseProbe(account)));
          }(shared_from_this(), call.route_->Row.AccountID),
          asio::detached);
    }
    co_return;
  }
  co_await recordFailure(call.probe_, detail::FailKind::Other,
                         detail::cleanText(end.error().message(), "", detail::kErrorTextBytes),
                         std::chrono::milliseconds{0}, *call.route_, call.StartedAt);
}

}  // namespace qv::pool
