// Image generation in the OpenAI images format: one upstream call per
// image, one commit for the request.
#include <chrono>

#include "billing/ledger.hpp"
#include "billing/output.hpp"
#include "wire/images.hpp"
#include "gateway/convert.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"
#include "web/kit/activity.hpp"
#include "web/api/relay.hpp"
#include "pool/pool.hpp"

namespace qv::web::api {

namespace {

// Turns one validated request into a run of upstream calls made one after another, gathers their
// images and answers with a single JSON body. The handler prices the request, lets admission or
// the long way place the hold, and runs executeImage, which settles or releases that hold.
// collectImage reads and finishes each call; writeImagePoolError answers for a call that never
// came through. An answer must be in the ResponseWriter before the handler ends an idempotency
// claim, because its status and body decide how the claim ends.
constexpr auto kProto = gateway::Protocol::OpenAI;

// The request for one image: every member of the client's body with "n" 1.
wire::ImagePayload SingleImagePayload(const wire::ImagePayload& p) {
  wire::ImagePayload one;
  std::string text;
  json::Writer w(text, {.escape_html = false});
  w.BeginObject();
  for (const json::Member& m : p.Raw.Root().Members()) {
    // The client's own count is dropped here and written once after the loop, so the object never
    // carries "n" twice.
    if (m.key == "n") continue;
    w.Key(m.key);
    // Copied as source text, not decoded and encoded again, so numbers and nested values reach the
    // upstream as the client wrote them.
    w.RawValue(m.value.Raw());
  }
  w.Key("n");
  w.Int(1);
  w.EndObject();
  if (auto d = json::Document::Parse(std::move(text))) one.Raw = std::move(*d);
  one.Model = p.Model;
  one.Prompt = p.Prompt;
  one.N = 1;
  one.Size = p.Size;
  one.Quality = p.Quality;
  one.Style = p.Style;
  one.ResponseFormat = p.ResponseFormat;
  return one;
}

}  // namespace

Task<void> Handlers::handleV1ImagesGenerations(Request& req, ResponseWriter& w) {
  auto body = gateway::decodeJSONObject(req.Body());
  if (!body) {
    // Each early refusal asks the rate limit first; when that refuses, its answer stands and no
    // other is written. The long way asks further down, while the other roads are not asked again
    // here.
    if (co_await rateRefused(req, w, kProto)) co_return;
    writeAPIError(w, kProto, 400, "INVALID_REQUEST", body.error().message());
    co_return;
  }
  auto payload = wire::ParseImagePayload(std::move(*body));
  if (!payload) {
    if (co_await rateRefused(req, w, kProto)) co_return;
    writeAPIError(w, kProto, 400, "INVALID_REQUEST", payload.error().message());
    co_return;
  }
  // Idempotency lives in the ledger: without it the request is refused
  // before a key could be claimed.
  if (!pool_ || !catalog_ || !ledger_) {
    if (co_await rateRefused(req, w, kProto)) co_return;
    setRequestID(req, w, req.request_id);
    writeAPIError(w, kProto, 503, "INTERNAL_ERROR", "Gateway belum siap menerima permintaan.");
    co_return;
  }
  // The gateway reads whole answers only: a streamed one would be paid
  // upstream and never delivered.
  if (gateway::asBool(payload->Raw.Root().Find("stream"))) {
    if (co_await rateRefused(req, w, kProto)) co_return;
    writeAPIError(w, kProto, 400, "INVALID_REQUEST",
                  "field `stream` tidak didukung untuk gambar: gateway mengirim gambar utuh");
    co_return;
  }
  // One upstream call per image, each billed its prompt and its image's
  // output tokens, which grow with the image's size and quality.
  const std::int64_t images = payload->N;
  const std::int64_t prompt = billing::EstimateTokens(payload->Prompt);
  const std::int64_t image_out = billing::ImageOutputTokens(payload->Size, payload->Quality);
  // The hold callback captures the token counts by reference. That holds because admit and
  // executeImage are both awaited inside this frame; an ask kept beyond it would dangle.
  const admissionAsk ask{
      .proto = kProto,
      .model = payload->Model,
      .streamed = false,
      .chat = false,
      .what = "gambar",
      .hold =
          [&](const modelTerms& t, const std::optional<decimal::Decimal>& fee) {
            // For 3 images with a 100-token prompt and 1000 output tokens each, this prices 300
            // input tokens, 3000 output tokens and 3 images.
            decimal::Decimal cost = t.rates.Cost(prompt * images, image_out * images, images);
            // With a fee percent, the provider cost is replaced by the platform's share of it, so
            // only that share is held.
            if (fee) cost = billing::PlatformFee(cost, *fee);
            return holdRange{cost, cost};
          },
  };
  admitted a = co_await admit(req, w, ask);
  std::string request_id = req.request_id;
  std::string key = a.key;
  switch (a.road) {
    case admitted::Road::Answered:
      // A refusal written after the key was claimed still falls through to the end of the handler,
      // where the claim is ended.
      if (!a.claimed) co_return;
      break;
    case admitted::Road::Admitted:
      co_await executeImage(req, w, *payload, request_id, ask, &a);
      if (!a.claimed) co_return;
      break;
    // The order matters: a rate-limited call must not claim a key, and the claim decides the id
    // under which the hold, the commit and the stored answer are filed.
    case admitted::Road::Long: {
      if (co_await rateRefused(req, w, kProto)) co_return;
      idempotencyClaim claim = co_await claimIdempotency(req, w, kProto);
      if (!claim.proceed) co_return;
      request_id = claim.requestID;
      key = claim.key;
      co_await executeImage(req, w, *payload, request_id, ask, nullptr);
      // Without a key nothing was claimed, so there is no mark to end.
      if (key.empty()) co_return;
      break;
    }
  }
  // Answers below 500, refusals such as 400 or 402 included, are stored for replay under the key.
  // A 5xx clears the mark instead, so the same key can be tried again.
  if (w.Status() < 500) {
    std::string content_type(w.Header()[http::field::content_type]);
    co_await ledger_->StoreResponse(billingOwner(principalOf(req)), request_id, w.Status(), std::move(content_type), w.Body());
  } else {
    co_await ledger_->ClearInflight(billingOwner(principalOf(req)), request_id);
  }
}

// Runs under request_id, which may differ from the request's own id on the long way. A null pre
// means nothing was placed yet, so the model is looked up and the hold taken here. With pre set,
// its model and run are moved out and must not be read by the caller afterwards; claimed stays
// usable.
Task<void> Handlers::executeImage(Request& req, ResponseWriter& w, const wire::ImagePayload& payload,
                                  const std::string& request_id, const admissionAsk& ask, admitted* pre) {
  const apikey::Principal& p = principalOf(req);
  setRequestID(req, w, request_id);
  // Stands in for an input count the upstream does not report. With an estimate of 12, two calls
  // reporting 10 and 0 add up to 22 input tokens.
  const std::int64_t prompt = billing::EstimateTokens(payload.Prompt);
  const bool byok_billing = p.BillingMode == sqlcgen::BillingMode::BYOK;
  const std::string org_id = p.OrgID.value_or("");
  std::optional<sqlcgen::Model> model;
  std::optional<byokRun> run;
  bool release_on_failure = false;
  std::optional<decimal::Decimal> held;
  if (pre != nullptr) {
    // Admitted: the model was found, the key's own provider key resolved
    // and the credit held by the admission.
    model = std::move(pre->model);
    run = std::move(pre->run);
    release_on_failure = pre->held;
    held = pre->granted;
  } else {
    model = co_await lookupModel(w, kProto, payload.Model, "v1: baca model gambar gagal");
    if (!model) co_return;
    auto placed = co_await holdLongWay(req, w, ask, *model, request_id);
    if (!placed) co_return;
    run = std::move(placed->run);
    release_on_failure = placed->held;
    held = placed->granted;
  }

  std::vector<wire::ImageDatum> data;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::int64_t created = 0;
  std::optional<pool::Call> last;
  const wire::ImagePayload one = SingleImagePayload(payload);
  // All or nothing: a failure on any image ends the request, drops the images gathered so far and
  // skips the commit.
  for (std::int64_t i = 0; i < payload.N; ++i) {
    Result<pool::Call> call = Fail("v1: tidak ada relay");
    if (run) {
      call = co_await byokImage(*run, one, *model);
    } else {
      call = co_await pool_->GenerateImage(payload.Model, one);
    }
    if (!call) {
      if (release_on_failure) {
        auto released = co_await ledger_->Release(org_id, request_id);
        (void)released;
      }
      // Must come before recordUnserved, which takes the status just written to w.
      writeImagePoolError(w, payload.Model, call.error());
      co_await recordUnserved(req, request_id, payload.Model, call.error(), w.Status(), false);
      co_return;
    }
    auto result = co_await collectImage(w, *call);
    // collectImage has already written the error and finished the call, so only the hold is left
    // to release.
    if (!result) {
      if (release_on_failure) {
        auto released = co_await ledger_->Release(org_id, request_id);
        (void)released;
      }
      co_return;
    }
    for (auto& d : result->Data) data.push_back(std::move(d));
    // Every call sends the prompt again, and is billed its input again.
    tokens_in += result->Usage.Input > 0 ? result->Usage.Input : prompt;
    tokens_out += result->Usage.Output;
    if (result->Created >= 1) created = result->Created;
    // Kept past the loop because the commit takes its account, rates, attempts and timings from
    // the final call, while tokens and images are sums over the calls.
    last = std::move(*call);
  }

  billing::CommitInput in;
  in.RequestID = request_id;
  in.UserID = p.UserID;
  in.OrgID = p.OrgID;
  if (!p.KeyID.empty()) in.APIKeyID = p.KeyID;
  in.ModelID = model->ID;
  if (last) {
    if (!last->BYOK && !last->AccountID.empty()) in.AiAccountID = last->AccountID;
    in.ProviderKeyID = providerKeyOf(*last);
    in.BillingMode = billingModeFor(p, *last);
    in.BYOK = byokFromCall(*last);
    in.Rates = ratesOf(*last);
    in.FailoverAttempts = last->Attempts;
    in.TtfbMs = last->TTFBMs;
    in.DurationMs = sinceMillis(last->StartedAt);
  } else {
    in.BillingMode = p.BillingMode;
  }
  in.Streamed = false;
  in.Outcome = sqlcgen::UsageOutcome::SUCCESS;
  in.UsageSource = sqlcgen::UsageSource::PROVIDER;
  in.CommitTrigger = sqlcgen::CommitTrigger::ON_FINISH;
  in.TokensIn = tokens_in;
  in.TokensOut = tokens_out;
  // Counts the images actually received, not the number asked for.
  in.Images = static_cast<std::int64_t>(data.size());
  in.NoCharge = byok_billing;
  // Has to read the commit before the next statement moves it away.
  noteOverrun(held, in);
  co_await settle(std::make_shared<const billing::CommitInput>(std::move(in)), "v1: commit billing gambar gagal");
  activity_->TouchAsync(p.UserID);

  // No upstream call gave a creation time of 1 or later, so the current clock stands in.
  if (created <= 0) {
    created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  std::string out;
  json::Writer j(out, {.escape_html = false});
  j.BeginObject();
  j.Key("created");
  j.Int(created);
  j.Key("data");
  j.BeginArray();
  for (const auto& d : data) {
    j.BeginObject();
    if (!d.B64JSON.empty()) {
      j.Key("b64_json");
      j.String(d.B64JSON);
    }
    if (!d.RevisedPrompt.empty()) {
      j.Key("revised_prompt");
      j.String(d.RevisedPrompt);
    }
    if (!d.URL.empty()) {
      j.Key("url");
      j.String(d.URL);
    }
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  out.push_back('\n');
  writeAPIJSON(w, 200, out);
}

// Finishes the pool call on every path, as failed or as served, so callers must not finish it
// again. An empty result means the error answer is already written. call.Wire must be set, since
// it is dereferenced to parse the body.
Task<std::optional<wire::ImageResult>> Handlers::collectImage(ResponseWriter& w, pool::Call& call) {
  auto body = co_await call.Response.ReadAll(kMaxUpstreamBody);
  call.Response = httpx::Response();
  if (!body) {
    co_await finishPoolCall(call, Fail(Error::Wrapped("gagal membaca respons gambar upstream", body.error())));
    writeAPIError(w, kProto, 502, "UPSTREAM_ERROR", "Respons upstream terpotong.");
    co_return std::nullopt;
  }
  auto parsed = wire::ParseImageResult(*body, *call.Wire);
  if (!parsed) {
    co_await finishPoolCall(call, Fail("respons gambar upstream tidak dapat dibaca"));
    writeAPIError(w, kProto, 502, "UPSTREAM_ERROR", "Respons upstream tidak sesuai format.");
    co_return std::nullopt;
  }
  co_await finishPoolCall(call, Ok());
  co_return std::move(*parsed);
}

// Only an upstream 400 or 422 is passed on as the caller's mistake, with the upstream's message.
// Other failures become 503 or 502; the 502 hides the details from the client and puts them in the
// log.
void Handlers::writeImagePoolError(ResponseWriter& w, std::string_view model, const Error& err) {
  if (const auto* up = err.As<wire::UpstreamError>(); up != nullptr && (up->Status == 400 || up->Status == 422)) {
    writeAPIError(w, kProto, 400, "INVALID_REQUEST", "Permintaan ditolak upstream: " + up->Message);
    return;
  }
  if (err.Is(pool::ErrModelUnavailable)) {
    writeAPIError(w, kProto, 503, "MODEL_UNAVAILABLE",
                  "Model `" + std::string(model) + "` sedang tidak tersedia. Coba lagi beberapa saat lagi.");
    return;
  }
  log_->Error("v1: pemanggilan upstream gambar gagal", {{"err", err}, {"model", model}});
  writeAPIError(w, kProto, 502, "UPSTREAM_ERROR", "Upstream gagal dihubungi.");
}

}  // namespace qv::web::api
