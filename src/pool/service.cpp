// The pool's relay: candidates, their order, and the attempts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "catalog/service/service.hpp"
#include "catalog/wire_images.hpp"
#include "core/text.hpp"
#include "pool/internal.hpp"
#include "pool/pool.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::pool {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kMaxAttempts = 3;
constexpr std::size_t kErrorBodyLimit = 65'536;
// An error answer whose body stalls must not hold the attempt for ever.
constexpr std::chrono::seconds kErrorBodyTimeout{10};
constexpr std::string_view kCredentialRejected = "kredensial akun gateway ditolak oleh upstream";
constexpr std::string_view kKeyUnreadable = "kredensial tidak dapat didekripsi";
// How long a circuit write may take once the caller's task is gone.
constexpr std::chrono::seconds kDetachedTimeout{5};

// A candidate row from the database, made into what the snapshot holds.
std::shared_ptr<const catalog::SnapshotRoute> fromRow(sqlcgen::ListPoolCandidatesRow&& row) {
  auto r = std::make_shared<catalog::SnapshotRoute>();
  r->Wire = &catalog::ResolveWireFormat(row.WireFormat);
  r->Headers = catalog::MergeRouteHeaders(row.MappingHeaders, row.AccountHeaders);
  r->StripBodyKeys = catalog::StringListFrom(row.StripBodyKeys);
  r->StripHeaders = catalog::StringListFrom(row.StripHeaders);
  r->Rates.In = row.MappingRateIn.value_or(row.ModelRateIn);
  r->Rates.Out = row.MappingRateOut.value_or(row.ModelRateOut);
  r->Rates.PerImage = row.MappingRatePerImage.value_or(row.ModelRatePerImage);
  r->Row = std::move(row);
  return r;
}

Task<Result<void>> asResult(Task<void> t) {
  co_await std::move(t);
  co_return Ok();
}

}  // namespace

const catalog::UpstreamError* UnavailableError::Upstream() const noexcept {
  return Err ? Err->As<catalog::UpstreamError>() : nullptr;
}

Error MakeUnavailableError(int attempts, std::optional<Error> last) {
  std::string text = "pool: model tidak tersedia setelah " + std::to_string(attempts) + " percobaan";
  if (last) text += ": " + last->message();
  return Error::WithPayload(UnavailableError{attempts, std::move(last)}, std::move(text), Error(ErrModelUnavailable));
}

Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                 std::shared_ptr<catalog::Service> cat, std::optional<httpx::Client> client,
                 std::shared_ptr<logger::Logger> log, std::string select_script, Options opts)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      cat_(std::move(cat)),
      client_(std::move(client)),
      log_(logger::OrDefault(std::move(log))),
      select_script_(std::move(select_script)),
      opts_(std::move(opts)) {}

Result<std::shared_ptr<Service>> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                     std::shared_ptr<catalog::Service> cat, std::optional<httpx::Client> client,
                                     std::shared_ptr<logger::Logger> log, Options opts) {
  auto script = redis::LuaScript("pool_select.lua");
  if (!script) return Fail(script.error());
  return std::make_shared<Service>(std::move(store), std::move(rdb), std::move(cat), std::move(client),
                                   std::move(log), std::move(*script), std::move(opts));
}

std::string Service::UsageKey(std::string_view slug, std::string_view account) const {
  return rdb_->Key("pool", "usage", slug, account);
}
std::string Service::CircuitKey(std::string_view account) const { return rdb_->Key("circuit", account); }
std::string Service::ProbeKey(std::string_view account) const { return rdb_->Key("circuit", "probe", account); }

std::chrono::system_clock::time_point Service::now() const {
  return opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
}

httpx::Client Service::upstream(const asio::any_io_executor& ex) const {
  if (client_) return *client_;
  return httpx::New(ex);
}

Task<Result<Call>> Service::Chat(std::string slug, const catalog::ChatPayload& payload) {
  return detail::Quietly(relay(std::move(slug), Payload{&payload, nullptr}));
}

Task<Result<Call>> Service::GenerateImage(std::string slug, const catalog::ImagePayload& payload) {
  return detail::Quietly(relay(std::move(slug), Payload{nullptr, &payload}));
}

Task<Result<std::vector<sqlcgen::ListServableModelsRow>>> Service::ServableModels() {
  co_return co_await store_->Q().ListServableModels();
}

Task<Result<Call>> Service::relay(std::string slug, Payload payload) {
  auto cands = co_await candidates(slug);
  if (!cands) co_return Fail(std::move(cands.error()));
  if (cands->empty()) co_return Fail(ErrModelUnavailable);
  // A caller already gone has nothing tried and no account's counter raised.
  if (co_await detail::Cancelled()) co_return Fail(MakeUnavailableError(0, std::nullopt));
  const std::vector<std::size_t> ord = co_await order(slug, *cands);

  int attempts = 0;
  std::optional<Error> last;
  for (std::size_t i : ord) {
    if (attempts >= kMaxAttempts) break;
    if (co_await detail::Cancelled()) break;
    ++attempts;
    auto call = co_await attempt((*cands)[i], payload);
    if (call) {
      call->Attempts = attempts;
      co_return std::move(*call);
    }
    if (call.error().Is(ErrBadRequest)) co_return Fail(std::move(call.error()));
    last = std::move(call.error());
  }
  co_return Fail(MakeUnavailableError(attempts, std::move(last)));
}

Task<Result<std::vector<Service::Candidate>>> Service::candidates(const std::string& slug) {
  std::vector<RoutePtr> rows;
  std::shared_ptr<const catalog::Snapshot> snap = opts_.Snapshot ? opts_.Snapshot->Current() : nullptr;
  if (snap) {
    if (const catalog::ModelEntry* e = snap->Find(slug)) {
      rows.reserve(e->Routes.size());
      // Each keeps the snapshot alive for as long as a Call needs its row.
      for (const auto& r : e->Routes) rows.emplace_back(snap, &r);
    }
  } else {
    auto listed = co_await store_->Q().ListPoolCandidates(slug);
    if (!listed) co_return Fail(Wrap("pool: baca kandidat", listed.error()));
    rows.reserve(listed->size());
    for (auto& row : *listed) rows.push_back(fromRow(std::move(row)));
  }

  // Every candidate's circuit is examined now, at once: the probe marker of
  // each account due for one is taken even when another account serves the
  // call.
  std::vector<Admission> admitted(rows.size());
  if (co_await detail::Cancelled()) {
    // The caller is gone and nothing will be tried: no circuit is touched.
    for (auto& a : admitted) a.allowed = true;
  } else if (rows.size() == 1) {
    admitted[0] = co_await acquire(*rows.front());
  } else if (!rows.empty()) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, acquire(*rows.front()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(rows.size());
    for (const auto& r : rows) ops.push_back(asio::co_spawn(ex, acquire(*r), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    try {
      auto [completion, errors, results] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (!errors[i]) admitted[i] = results[i];
      }
    } catch (const boost::system::system_error&) {
      // Cancelled while waiting: nothing will be tried.
      for (auto& a : admitted) a = Admission{true, false};
    }
  }

  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (admitted[i].allowed) out.push_back(Candidate{std::move(rows[i]), admitted[i].probe});
  }
  co_return out;
}

Task<std::vector<std::size_t>> Service::order(const std::string& slug, const std::vector<Candidate>& cands) {
  std::vector<std::size_t> out(cands.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  std::vector<std::string> keys;
  keys.reserve(cands.size());
  for (const auto& c : cands) keys.push_back(UsageKey(slug, c.route->Row.AccountID));
  const std::vector<std::string> args{std::to_string(usage_window_.count())};
  auto won = co_await rdb_->EvalInt(select_script_, keys, args);
  // Without an answer the candidates keep their order.
  if (!won || *won < 1 || *won > static_cast<std::int64_t>(cands.size())) co_return out;
  const auto first = static_cast<std::size_t>(*won - 1);
  std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first),
              out.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  co_return out;
}

Task<Result<Call>> Service::attempt(const Candidate& c, Payload payload) {
  const catalog::SnapshotRoute& r = *c.route;
  const catalog::WireFormat& wf = r.Wire != nullptr ? *r.Wire : catalog::ResolveWireFormat(r.Row.WireFormat);

  std::string base(TrimSpace(r.Row.BaseUrl.value_or("")));
  if (base.empty()) base = std::string(TrimSpace(wf.DefaultBaseURL));

  auto plain = cat_->Keys().Decrypt(r.Row.ApiKey);
  if (!plain) {
    co_await recordFailure(c.probe, detail::FailKind::Credential, std::string(kKeyUnreadable),
                           std::chrono::milliseconds{0}, r);
    co_return Fail("pool: kredensial akun " + Quote(r.Row.AccountName) + " tidak terbaca");
  }

  catalog::WireFormatInput in;
  in.BaseURL = std::move(base);
  in.APIKey = *plain;
  in.RemoteModelID = r.Row.RemoteModelID;
  // The route's headers with the account's over them (the snapshot merged
  // them), then the format's own defaults over both.
  in.ExtraHeaders = catalog::WithExtraHeaders(r.Headers, wf.DefaultExtraHeaders);

  Result<catalog::UpstreamRequest> built = Fail(std::string("pool: format tidak punya permintaan chat"));
  if (payload.image != nullptr) {
    built = catalog::BuildImageRequest(wf, in, *payload.image);
  } else if (wf.BuildChat != nullptr) {
    built = wf.BuildChat(in, *payload.chat);
  }
  if (!built) co_return Fail(std::move(built.error()));
  // A listed header or member goes even when the builder set it.
  built->Headers = catalog::StripHeaders(std::move(built->Headers), r.StripHeaders);
  built->Body = catalog::StripBodyKeys(built->Body, r.StripBodyKeys);
  co_return co_await send(c, std::move(*built), *plain);
}

Task<Result<Call>> Service::send(const Candidate& c, catalog::UpstreamRequest built, const std::string& plain_key) {
  const catalog::SnapshotRoute& r = *c.route;
  httpx::Request req;
  req.method = std::move(built.Method);
  req.url = std::move(built.URL);
  req.headers = detail::canonicalHeaders(built.Headers);
  req.body = std::move(built.Body);

  auto ex = co_await asio::this_coro::executor;
  const auto started_at = now();
  const auto started = Clock::now();
  auto sent = co_await upstream(ex).Send(std::move(req));
  const auto ttfb = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  if (!sent) {
    // The caller's own end says nothing about the account.
    if (sent.error().Is(ErrCanceled) || co_await detail::Cancelled()) co_return Fail(std::move(sent.error()));
    co_await recordFailure(c.probe, detail::FailKind::Other,
                           detail::cleanText(sent.error().message(), plain_key, detail::kErrorTextBytes),
                           std::chrono::milliseconds{0}, r);
    co_return Fail(std::move(sent.error()));
  }

  if (sent->status >= 400) {
    std::string body;
    auto read = sent->ReadAll(kErrorBodyLimit);
    if (auto got = co_await WithTimeout(kErrorBodyTimeout, std::move(read))) body = std::move(*got);
    httpx::Response closing = std::move(*sent);
    std::string message = detail::cleanText(detail::upstreamMessage(body), plain_key, detail::kErrorTextBytes);
    const auto cls = detail::classifyStatus(closing.status, closing.headers, now());
    if (cls.client_fault) {
      catalog::UpstreamError ue{closing.status, "", message};
      co_return Fail(Error::Tagged(ErrBadRequest, std::string(ErrBadRequest.text()) + ": " + ue.Error(),
                                   catalog::MakeUpstreamError(std::move(ue))));
    }
    if (cls.kind == detail::FailKind::Credential) message = std::string(kCredentialRejected);
    co_await recordFailure(c.probe, cls.kind, message, cls.cooldown, r);
    co_return Fail(catalog::MakeUpstreamError(catalog::UpstreamError{closing.status, "", std::move(message)}));
  }

  Call call;
  call.Response = std::move(*sent);
  call.Wire = r.Wire != nullptr ? r.Wire : &catalog::ResolveWireFormat(r.Row.WireFormat);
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
  co_return call;
}

Task<void> Service::Finish(const Call& call, bool success, std::string reason) {
  return detail::Quietly(finish(call, success, std::move(reason)));
}

Task<void> Service::finish(const Call& call, bool success, std::string reason) {
  if (call.BYOK || !call.route_) co_return;
  const bool cancelled = co_await detail::Cancelled();
  if (success) {
    if (!cancelled) {
      co_await recordSuccess(call.route_->Row.AccountID);
      co_return;
    }
    // The answer was read to its end; the caller's task is being torn down,
    // so the record is written by a task of its own.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Service> self, std::string account) -> Task<void> {
          co_await WithTimeout(kDetachedTimeout, asResult(self->recordSuccess(account)));
        }(shared_from_this(), call.route_->Row.AccountID),
        asio::detached);
    co_return;
  }
  if (cancelled || reason.find(ErrCanceled.text()) != std::string::npos) co_return;
  co_await recordFailure(false, detail::FailKind::Other, detail::cleanText(reason, "", detail::kErrorTextBytes),
                         std::chrono::milliseconds{0}, *call.route_);
}

}  // namespace qv::pool
