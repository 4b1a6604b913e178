// The gateway API's read-only answers: the model list in the three shapes,
// the token counts of the Anthropic and Google endpoints, and the caller's
// usage. None relays, holds or writes anything.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/text.hpp"
#include "db/sqlc/convert.hpp"
#include "gateway/convert.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"
#include "platform/json/json.hpp"

namespace qv::web::api {
namespace {

constexpr json::WriteOptions kAnswer{.escape_html = false, .sort_keys = true};

// RFC 3339 in UTC: whole seconds, or with the fraction (trailing zeros
// removed) when it is not zero.
std::string TimeText(sqlcgen::Time t, bool whole_seconds) {
  if (whole_seconds) t = std::chrono::floor<std::chrono::seconds>(t);
  std::string s = sqlcgen::FormatTime(t);  // ...T12:34:56.789Z
  auto dot = s.rfind('.');
  if (dot == std::string::npos) return s;
  std::size_t end = s.size() - 1;  // the 'Z'
  std::size_t last = end;
  while (last > dot + 1 && s[last - 1] == '0') --last;
  if (last == dot + 1) return s.substr(0, dot) + "Z";
  return s.substr(0, last) + "Z";
}

std::int64_t UnixSeconds(sqlcgen::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

namespace {

bool HasCapability(const std::vector<sqlcgen::ModelCapability>& caps, sqlcgen::ModelCapability c) {
  return std::ranges::find(caps, c) != caps.end();
}

// One model in the caller's shape. A Google caller is told the methods the
// model serves: an image model (image generation and no text) only has its
// prompt counted.
void ModelEntry(json::Writer& j, gateway::Protocol proto, const sqlcgen::ListServableModelsRow& m) {
  j.BeginObject();
  switch (proto) {
    case gateway::Protocol::Google:
      j.Key("displayName");
      j.String(m.DisplayName);
      j.Key("name");
      j.String("models/" + m.Slug);
      j.Key("supportedGenerationMethods");
      j.BeginArray();
      if (!HasCapability(m.Capabilities, sqlcgen::ModelCapability::IMAGE_GEN) ||
          HasCapability(m.Capabilities, sqlcgen::ModelCapability::TEXT)) {
        j.String("generateContent");
        j.String("streamGenerateContent");
      }
      j.String("countTokens");
      j.EndArray();
      break;
    case gateway::Protocol::Anthropic:
      j.Key("created_at");
      j.String(TimeText(m.CreatedAt, true));
      j.Key("display_name");
      j.String(m.DisplayName);
      j.Key("id");
      j.String(m.Slug);
      j.Key("type");
      j.String("model");
      break;
    case gateway::Protocol::OpenAI:
      j.Key("created");
      j.Int(UnixSeconds(m.CreatedAt));
      j.Key("id");
      j.String(m.Slug);
      j.Key("object");
      j.String("model");
      j.Key("owned_by");
      j.String(m.Vendor);
      break;
  }
  j.EndObject();
}

// The models the list shows; none when the answer (an error) is written.
Task<std::optional<std::vector<sqlcgen::ListServableModelsRow>>> ServableModels(db::Store* store,
                                                                               const std::shared_ptr<logger::Logger>& log,
                                                                               ResponseWriter& w,
                                                                               gateway::Protocol proto) {
  if (store == nullptr) {
    writeAPIError(w, proto, 503, "INTERNAL_ERROR", "Katalog model belum siap.");
    co_return std::nullopt;
  }
  auto rows = co_await store->Q().ListServableModels();
  if (!rows) {
    log->Error("v1: daftar model gagal", {{"err", rows.error()}});
    writeAPIError(w, proto, 500, "INTERNAL_ERROR", "Gagal membaca daftar model.");
    co_return std::nullopt;
  }
  co_return std::move(*rows);
}

}  // namespace

namespace {

// One page of the Anthropic list, as that API pages: at most limit models
// (default 20, 1 to 1000) after after_id or, with before_id, the ones just
// before it; has_more says whether more lie beyond the page in the same
// direction. Fails with the message for a 400.
struct ModelPage {
  std::size_t begin = 0, end = 0;
  bool more = false;
};

Result<ModelPage> AnthropicPage(const Request& req, const std::vector<sqlcgen::ListServableModelsRow>& rows) {
  std::int64_t limit = 20;
  if (req.HasQuery("limit")) {
    const std::string text = req.Query("limit");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > 1000) {
      return Fail("limit harus bilangan bulat 1 sampai 1000.");
    }
  }
  const bool before = req.HasQuery("before_id"), after = req.HasQuery("after_id");
  if (before && after) return Fail("before_id dan after_id tidak boleh dipakai bersamaan.");
  auto position = [&](std::string_view name) -> Result<std::size_t> {
    const std::string id = req.Query(name);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].Slug == id) return i;
    }
    return Fail(std::string(name) + " `" + id + "` tidak ditemukan.");
  };
  const auto n = static_cast<std::size_t>(limit);
  ModelPage page;
  if (before) {
    auto at = position("before_id");
    if (!at) return Fail(std::move(at.error()));
    page.end = *at;
    page.begin = page.end > n ? page.end - n : 0;
    page.more = page.begin > 0;
    return page;
  }
  if (after) {
    auto at = position("after_id");
    if (!at) return Fail(std::move(at.error()));
    page.begin = *at + 1;
  }
  page.end = std::min(rows.size(), page.begin + n);
  page.more = page.end < rows.size();
  return page;
}

}  // namespace

Task<void> Handlers::handleV1Models(Request& req, ResponseWriter& w) {
  const gateway::Protocol proto = protocolFor(req);
  auto rows = co_await ServableModels(store_.get(), log_, w, proto);
  if (!rows) co_return;
  ModelPage page{0, rows->size(), false};
  if (proto == gateway::Protocol::Anthropic) {
    auto paged = AnthropicPage(req, *rows);
    if (!paged) {
      writeAPIError(w, proto, 400, "INVALID_REQUEST", paged.error().message());
      co_return;
    }
    page = *paged;
  }
  setRequestID(req, w, req.request_id);
  std::string out;
  out.reserve(128 + rows->size() * 160);
  json::Writer j(out, kAnswer);
  j.BeginObject();
  switch (proto) {
    case gateway::Protocol::Google:
      j.Key("models");
      j.BeginArray();
      for (const auto& m : *rows) ModelEntry(j, proto, m);
      j.EndArray();
      break;
    case gateway::Protocol::Anthropic:
      j.Key("data");
      j.BeginArray();
      for (std::size_t i = page.begin; i < page.end; ++i) ModelEntry(j, proto, (*rows)[i]);
      j.EndArray();
      if (page.begin < page.end) {
        j.Key("first_id");
        j.String((*rows)[page.begin].Slug);
      }
      j.Key("has_more");
      j.Bool(page.more);
      if (page.begin < page.end) {
        j.Key("last_id");
        j.String((*rows)[page.end - 1].Slug);
      }
      break;
    case gateway::Protocol::OpenAI:
      j.Key("data");
      j.BeginArray();
      for (const auto& m : *rows) ModelEntry(j, proto, m);
      j.EndArray();
      j.Key("object");
      j.String("list");
      break;
  }
  j.EndObject();
  out.push_back('\n');
  writeAPIJSON(w, 200, out);
}

Task<void> Handlers::handleV1Model(Request& req, ResponseWriter& w) {
  const gateway::Protocol proto = protocolFor(req);
  std::string_view id = req.Param("*");
  // A Google caller names the model as the list does ("models/<id>") or
  // by its id alone; a method after a colon is no model.
  if (proto == gateway::Protocol::Google) {
    if (id.find(':') != std::string_view::npos) {
      co_await handleV1BetaReserved(req, w);
      co_return;
    }
    if (id.starts_with("models/")) id.remove_prefix(std::string_view("models/").size());
  }
  auto rows = co_await ServableModels(store_.get(), log_, w, proto);
  if (!rows) co_return;
  setRequestID(req, w, req.request_id);
  for (const auto& m : *rows) {
    if (m.Slug != id) continue;
    std::string out;
    json::Writer j(out, kAnswer);
    ModelEntry(j, proto, m);
    out.push_back('\n');
    writeAPIJSON(w, 200, out);
    co_return;
  }
  writeAPIError(w, proto, 404, "MODEL_NOT_FOUND", "Model `" + std::string(id) + "` tidak ditemukan.");
}

// The count of a prompt for a model the caller may use: by the estimate
// the credit hold takes, so a caller sizing its prompt sees what it will be
// held for. An unknown or inactive model is a 404, as the call would be.
Task<void> Handlers::handleV1CountTokens(Request& req, ResponseWriter& w) {
  constexpr auto proto = gateway::Protocol::Anthropic;
  auto body = gateway::decodeJSONObject(req.Body());
  if (!body) {
    writeAPIError(w, proto, 400, "INVALID_REQUEST", body.error().message());
    co_return;
  }
  const std::string model = gateway::asString(body->Root().Find("model"));
  if (model.empty()) {
    writeAPIError(w, proto, 400, "INVALID_REQUEST", "field `model` wajib diisi");
    co_return;
  }
  if (!co_await countedModel(w, proto, model)) co_return;
  const std::int64_t n = gateway::estimatePromptTokens(gateway::anthropicCountPayload(body->Root()));
  writeAPIJSON(w, 200, "{\"input_tokens\":" + std::to_string(n) + "}\n");
}

Task<void> Handlers::handleV1BetaCountTokens(Request& req, ResponseWriter& w) {
  constexpr auto proto = gateway::Protocol::Google;
  auto body = gateway::decodeJSONObject(req.Body());
  if (!body) {
    writeAPIError(w, proto, 400, "INVALID_REQUEST", body.error().message());
    co_return;
  }
  std::string_view model = req.Path();
  if (model.starts_with("/v1beta/models/")) model.remove_prefix(std::string_view("/v1beta/models/").size());
  model = TrimSpace(model.substr(0, model.rfind(':')));
  if (!co_await countedModel(w, proto, std::string(model))) co_return;
  const std::int64_t n = gateway::estimatePromptTokens(gateway::googleCountPayload(body->Root()));
  writeAPIJSON(w, 200, "{\"totalTokens\":" + std::to_string(n) + "}\n");
}

Task<bool> Handlers::countedModel(ResponseWriter& w, gateway::Protocol proto, const std::string& model) {
  if (!catalog_) {
    writeAPIError(w, proto, 503, "INTERNAL_ERROR", "Katalog model belum siap.");
    co_return false;
  }
  auto found = co_await lookupModel(w, proto, model, "v1: baca model gagal");
  co_return found.has_value();
}

Task<void> Handlers::handleV1Usage(Request& req, ResponseWriter& w) {
  const apikey::Principal& p = principalOf(req);
  sqlcgen::ListUsageByUserParams params{p.UserID, 50, 0};
  auto rows = co_await store_->Q().ListUsageByUser(params);
  if (!rows) {
    log_->Error("v1: daftar usage gagal", {{"err", rows.error()}});
    writeAPIError(w, gateway::Protocol::OpenAI, 500, "INTERNAL_ERROR", "Gagal membaca pemakaian.");
    co_return;
  }
  // A failed totals read is answered like a failed list: a summary of
  // zeros beside a list of rows would contradict itself.
  auto sum = co_await store_->Q().SumUsageByUser(p.UserID);
  if (!sum) {
    log_->Error("v1: daftar usage gagal", {{"err", sum.error()}});
    writeAPIError(w, gateway::Protocol::OpenAI, 500, "INTERNAL_ERROR", "Gagal membaca pemakaian.");
    co_return;
  }
  std::string out;
  out.reserve(256 + rows->size() * 300);
  json::Writer j(out, kAnswer);
  j.BeginObject();
  j.Key("data");
  j.BeginArray();
  // Cache reads and writes are priced apart, so they are shown apart;
  // tokens_in leaves out both.
  for (const auto& r : *rows) {
    j.BeginObject();
    j.Key("cache_read_tokens");
    j.Int(r.CacheReadTokens);
    j.Key("cache_write_tokens");
    j.Int(r.CacheWriteTokens);
    j.Key("created_at");
    j.String(TimeText(r.CreatedAt, false));
    j.Key("credits_charged");
    j.String(r.CreditsCharged.StringFixed(6));
    j.Key("images");
    j.Int(r.Images);
    j.Key("model_id");
    j.String(r.ModelID);
    j.Key("outcome");
    j.String(sqlcgen::ToString(r.Outcome));
    j.Key("request_id");
    j.String(r.RequestID);
    j.Key("tokens_in");
    j.Int(r.TokensIn);
    j.Key("tokens_out");
    j.Int(r.TokensOut);
    j.Key("usage_source");
    j.String(sqlcgen::ToString(r.UsageSource));
    j.EndObject();
  }
  j.EndArray();
  j.Key("object");
  j.String("list");
  j.Key("summary");
  j.BeginObject();
  j.Key("cache_read_tokens");
  j.Int(sum->CacheReadTokens);
  j.Key("cache_write_tokens");
  j.Int(sum->CacheWriteTokens);
  j.Key("credits_charged");
  j.String(sum->CreditsCharged.StringFixed(6));
  j.Key("requests");
  j.Int(sum->Requests);
  j.Key("tokens_in");
  j.Int(sum->TokensIn);
  j.Key("tokens_out");
  j.Int(sum->TokensOut);
  j.EndObject();
  j.EndObject();
  out.push_back('\n');
  writeAPIJSON(w, 200, out);
}

}  // namespace qv::web::api
