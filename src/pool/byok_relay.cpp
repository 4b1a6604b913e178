// Calls with a user's own provider key: one attempt, straight to the
// user's provider, with the user's key. No circuit, no selection counter,
// no fallback to the platform's accounts; nothing is recorded when it
// fails.
//
// The base URL is the user's own text, so before anything is sent it must
// be http(s) to a public address, and every connection the request uses is
// judged again by its actual peer address (see byok/base_url.hpp).
#include <boost/asio/this_coro.hpp>

#include "byok/base_url.hpp"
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

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeyRejected = "kredensial BYOK ditolak oleh upstream";

}  // namespace

Task<Result<Call>> Service::ChatBYOK(BYOKRequest req) {
  const Payload payload{req.Chat, nullptr};
  return CancelAsResult(byokRelay(std::move(req), payload));
}

Task<Result<Call>> Service::ImageBYOK(BYOKRequest req) {
  const Payload payload{nullptr, req.Image};
  return CancelAsResult(byokRelay(std::move(req), payload));
}

Task<Result<Call>> Service::byokRelay(BYOKRequest req, Payload payload) {
  const bool image = payload.image != nullptr;
  const std::string_view build_ctx = image ? "pool: susun request image BYOK" : "pool: susun request BYOK";
  const std::string_view send_ctx = image ? "pool: kirim request image BYOK" : "pool: kirim request BYOK";

  const wire::WireFormat& wf = wire::ResolveWireFormat(req.WireFormat);
  std::string base(TrimSpace(req.BaseURL));
  if (base.empty()) base = std::string(TrimSpace(wf.DefaultBaseURL));
  std::string remote(TrimSpace(req.RemoteModelID));
  if (remote.empty()) remote = req.ModelSlug;

  wire::WireFormatInput in;
  in.BaseURL = base;
  in.APIKey = req.APIKey;
  in.RemoteModelID = remote;
  in.Reasoning = req.Reasoning;
  in.ExtraHeaders = wf.DefaultExtraHeaders;

  Result<wire::UpstreamRequest> built = Fail(std::string("pool: permintaan BYOK tanpa isi"));
  if (image) {
    built = wire::BuildImageRequest(wf, in, *payload.image);
  } else if (payload.chat != nullptr && wf.BuildChat != nullptr) {
    built = wf.BuildChat(in, *payload.chat);
  }
  if (!built) co_return Fail(std::move(built.error()));

  // Before anything leaves: the form of the user's base URL, and a literal
  // address at once (a name is judged by the address it resolves to).
  if (auto target = byok::ParseBaseURL(base); !target) {
    co_return Fail(Wrap(build_ctx, target.error()));
  } else if (target->literal && !opts_.AllowPrivateBaseURL) {
    auto check = co_await byok::CheckBaseURL(base, false);
    if (!check) co_return Fail(Wrap(build_ctx, check.error()));
  }

  httpx::Request hreq;
  hreq.method = std::move(built->Method);
  hreq.url = std::move(built->URL);
  hreq.headers = detail::canonicalHeaders(std::move(built->Headers));
  hreq.body = std::move(built->Body);
  if (!opts_.AllowPrivateBaseURL) {
    hreq.allow_address = [](const boost::asio::ip::address& a) { return byok::IsPublicAddress(a); };
  }

  auto ex = co_await boost::asio::this_coro::executor;
  const auto started_at = now();
  const auto started = Clock::now();
  auto sent = co_await upstream(ex).Send(std::move(hreq));
  const auto ttfb = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!sent) {
    if (sent.error().Is(ErrCanceled) || IsCanceled(co_await boost::asio::this_coro::cancellation_state)) co_return Fail(std::move(sent.error()));
    co_return Fail(Wrap(send_ctx, sent.error()));
  }

  if (sent->status >= 400) {
    std::string body;
    auto read = sent->ReadAll(detail::kErrorBodyLimit);
    if (auto got = co_await WithTimeout(detail::kErrorBodyTimeout, std::move(read))) body = std::move(*got);
    httpx::Response closing = std::move(*sent);
    std::string message;
    if (closing.status == 401 || closing.status == 403) {
      // Never the provider's own words about the user's key.
      message = std::string(kKeyRejected);
    } else {
      message = detail::cleanText(detail::upstreamMessage(body), req.APIKey, detail::kErrorTextBytes);
    }
    co_return Fail(wire::MakeUpstreamError(wire::UpstreamError{closing.status, "", std::move(message)}));
  }

  Call call;
  call.Response = std::move(*sent);
  call.Wire = &wf;
  call.RemoteModelID = std::move(remote);
  call.Architecture = wf.Name;
  call.ModelID = std::move(req.ModelID);
  call.ModelSlug = std::move(req.ModelSlug);
  call.Rates = std::move(req.Rates);
  call.TTFBMs = ttfb;
  call.StartedAt = started_at;
  call.BYOK = true;
  call.BYOKKeyID = std::move(req.KeyID);
  call.BYOKPeriodMonth = std::move(req.PeriodMonth);
  call.BYOKQuotaLimit = req.QuotaLimit;
  call.BYOKFeePercent = std::move(req.FeePercent);
  co_return call;
}

}  // namespace qv::pool
