#include "market/market.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "catalog/service/service.hpp"
#include "core/text.hpp"
#include "db/sqlc/convert.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::market {
namespace {

namespace json = boost::json;

constexpr std::chrono::seconds kCacheTTL{600};
const Decimal kHundred = Decimal::FromInt(100);
const Decimal kBillion = Decimal::FromInt(1000000000);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The length of a version suffix at the end of s ("-20240806",
// "-2024-08-06", "-0125"); 0 when there is none. The longest form is tried
// first, as the leftmost match of the pattern would be.
std::size_t versionSuffix(std::string_view s) {
  const std::size_t n = s.size();
  if (n >= 11 && s[n - 11] == '-' && digitsAt(s, n - 10, 4) && s[n - 6] == '-' && digitsAt(s, n - 5, 2) &&
      s[n - 3] == '-' && digitsAt(s, n - 2, 2)) {
    return 11;
  }
  if (n >= 9 && s[n - 9] == '-' && digitsAt(s, n - 8, 8)) return 9;
  if (n >= 5 && s[n - 5] == '-' && digitsAt(s, n - 4, 4)) return 5;
  return 0;
}

bool linkable(std::string_view id) { return !id.empty() && id.find(':') == std::string_view::npos && id[0] != '~'; }

// A member that must be a string when present; null counts as absent.
Result<std::string> stringMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(Error::New("anggota \"" + std::string(key) + "\" bukan teks"));
  return std::string(v->as_string());
}

Result<std::vector<Model>> decodeModels(const json::value& root) {
  std::vector<Model> out;
  if (root.is_null()) return out;
  if (!root.is_object()) return Fail(Error::New("jawaban bukan objek JSON"));
  const auto* data = root.as_object().if_contains("data");
  if (data == nullptr || data->is_null()) return out;
  if (!data->is_array()) return Fail(Error::New("anggota \"data\" bukan larik"));
  for (const auto& e : data->as_array()) {
    Model m;
    if (e.is_null()) {
      out.push_back(std::move(m));
      continue;
    }
    if (!e.is_object()) return Fail(Error::New("entri \"data\" bukan objek"));
    const auto& o = e.as_object();
    auto id = stringMember(o, "id");
    auto name = stringMember(o, "name");
    auto slug = stringMember(o, "canonical_slug");
    if (!id) return Fail(id.error());
    if (!name) return Fail(name.error());
    if (!slug) return Fail(slug.error());
    m.ID = std::move(*id);
    m.Name = std::move(*name);
    m.CanonicalSlug = std::move(*slug);
    if (const auto* p = o.if_contains("pricing"); p != nullptr && !p->is_null()) {
      if (!p->is_object()) return Fail(Error::New("anggota \"pricing\" bukan objek"));
      auto prompt = stringMember(p->as_object(), "prompt");
      auto completion = stringMember(p->as_object(), "completion");
      if (!prompt) return Fail(prompt.error());
      if (!completion) return Fail(completion.error());
      m.Pricing.Prompt = std::move(*prompt);
      m.Pricing.Completion = std::move(*completion);
    }
    out.push_back(std::move(m));
  }
  return out;
}

json::array encodeModels(const std::vector<Model>& entries) {
  json::array a;
  a.reserve(entries.size());
  for (const auto& m : entries) {
    a.push_back(json::object{{"id", m.ID},
                             {"name", m.Name},
                             {"canonical_slug", m.CanonicalSlug},
                             {"pricing", json::object{{"prompt", m.Pricing.Prompt},
                                                      {"completion", m.Pricing.Completion}}}});
  }
  return a;
}

sqlcgen::Time now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

// "2026-03-05T14:07:09Z".
std::string rfc3339(sqlcgen::Time t) {
  const auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

Row rowOf(const sqlcgen::ListModelsForMarketRow& m) {
  Row r;
  r.ModelID = m.ID;
  r.Slug = m.Slug;
  r.DisplayName = m.DisplayName;
  r.Vendor = m.Vendor;
  r.Active = m.Active;
  r.CurrentIn = m.RateIn;
  r.CurrentOut = m.RateOut;
  r.CurrentPerImage = m.RatePerImage;
  r.State = std::string(kUnmatched);
  return r;
}

std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::string_view StateLabel(std::string_view state) noexcept {
  if (state == kManual) return "Dipilih manual";
  if (state == kMatched) return "Cocok otomatis";
  if (state == kAmbiguous) return "Ambigu";
  return "Tidak cocok";
}

std::string_view StateTone(std::string_view state) noexcept {
  if (state == kManual || state == kMatched) return "success";
  if (state == kAmbiguous) return "warn";
  return "danger";
}

Decimal MarketRateCredit(const Decimal& usd_per_token) { return (usd_per_token * kBillion).Round(6); }

Decimal WithMarkup(const Decimal& rate, const std::optional<Decimal>& markup_percent) {
  if (!markup_percent || markup_percent->IsZero()) return rate.Round(6);
  return (rate * (Decimal::FromInt(1) + markup_percent->Div(kHundred))).Round(6);
}

Rates pricingRates(std::string_view prompt, std::string_view completion) {
  auto read = [](std::string_view text) -> std::optional<Decimal> {
    auto d = Decimal::Parse(TrimSpace(text));
    if (!d) return std::nullopt;
    return MarketRateCredit(*d);
  };
  return Rates{read(prompt), read(completion), std::nullopt};
}

std::string vendorToken(std::string_view vendor) {
  std::string out;
  for (char c : lower(vendor)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::vector<std::string> vendorPrefixes(std::string_view vendor) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> aliases{
      {"meta", {"meta-llama"}},
      {"xai", {"x-ai"}},
      {"zhipu", {"z-ai", "zhipuai"}},
      {"alibaba", {"qwen"}},
      {"moonshotai", {"moonshotai", "moonshot-ai"}},
      {"stabilityai", {"stability-ai"}},
      {"bfl", {"black-forest-labs"}},
  };
  const std::string token = vendorToken(vendor);
  if (token.empty()) return {};
  std::vector<std::string> out{token};
  if (auto it = aliases.find(token); it != aliases.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string NormalizeKey(std::string_view id) {
  std::string s = lower(TrimSpace(id));
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  if (auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
  constexpr std::string_view latest = "-latest";
  if (s.ends_with(latest)) s.resize(s.size() - latest.size());
  s.resize(s.size() - versionSuffix(s));
  return s;
}

Index Index::Build(std::vector<Model> entries) {
  Index ix;
  ix.models_ = std::move(entries);
  for (std::size_t i = 0; i < ix.models_.size(); ++i) {
    const std::string id(TrimSpace(ix.models_[i].ID));
    if (!linkable(id)) continue;
    ix.byID_.try_emplace(id, i);
    ix.byNorm_[NormalizeKey(id)].push_back(i);
  }
  return ix;
}

const Model* Index::Find(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &models_[it->second];
}

std::pair<std::string, std::string_view> Index::Match(std::string_view slug, std::string_view vendor) const {
  const std::string_view s = TrimSpace(slug);
  if (const auto* m = Find(s)) return {m->ID, kMatched};
  for (const auto& prefix : vendorPrefixes(vendor)) {
    if (const auto* m = Find(prefix + "/" + std::string(s))) return {m->ID, kMatched};
  }
  auto it = byNorm_.find(NormalizeKey(s));
  if (it == byNorm_.end() || it->second.empty()) return {"", kUnmatched};
  if (it->second.size() > 1) return {"", kAmbiguous};
  return {models_[it->second.front()].ID, kMatched};
}

Row::Targets Row::Target(const Decimal& global_markup) const {
  const std::optional<Decimal> markup = MarkupPercent ? MarkupPercent : std::optional<Decimal>(global_markup);
  Targets t;
  t.In = WithMarkup(MarketIn.value_or(Decimal()), markup);
  t.Out = WithMarkup(MarketOut.value_or(Decimal()), markup);
  t.PerImage = MarketPerImage ? WithMarkup(*MarketPerImage, markup) : CurrentPerImage;
  return t;
}

bool Row::HasDelta(const Decimal& global_markup) const {
  if (!Matched()) return false;
  const auto t = Target(global_markup);
  return t.In != CurrentIn || t.Out != CurrentOut || t.PerImage != CurrentPerImage;
}

Task<Result<std::vector<Model>>> Client::FetchModels(std::string base_url) const {
  std::string_view base = TrimSpace(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) co_return Fail(Error::New("market: base URL kosong"));
  httpx::Request req;
  req.url = std::string(base) + "/api/v1/models";
  req.headers.Add("Accept", "application/json");
  auto res = co_await http_.Send(std::move(req));
  if (!res) co_return Fail(Error::Wrapped("market: hubungi sumber: " + res.error().message(), res.error()));
  // Leaving this function drops the response, which ends its transfer.
  if (res->status != 200) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res->status));
    co_return Fail(Error::New("market: sumber membalas " + std::to_string(res->status) + " " + std::string(reason)));
  }
  auto body = co_await res->ReadAll(kMaxBody + 1);
  if (!body) co_return Fail(Error::Wrapped("market: baca respons: " + body.error().message(), body.error()));
  if (body->size() > kMaxBody) co_return Fail(Error::New("market: baca respons: jawaban melebihi 64 MiB"));
  boost::system::error_code ec;
  const json::value root = json::parse(*body, ec);
  if (ec) co_return Fail(Error::New("market: baca respons: " + ec.message()));
  auto entries = decodeModels(root);
  if (!entries) co_return Fail(Error::Wrapped("market: baca respons: " + entries.error().message(), entries.error()));
  if (entries->empty()) co_return Fail(Error::New("market: sumber tidak mengembalikan model"));
  co_return std::move(*entries);
}

Client NewClient(boost::asio::any_io_executor ex) {
  return Client(httpx::NewWithTimeout(std::move(ex), std::chrono::seconds(20)));
}

Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, Client client,
                 std::shared_ptr<catalog::Service> catalog, std::shared_ptr<logger::Logger> log)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      client_(std::move(client)),
      catalog_(std::move(catalog)),
      log_(log ? std::move(log) : logger::Default()) {}

std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, Client client,
                             std::shared_ptr<catalog::Service> catalog, std::shared_ptr<logger::Logger> log) {
  return std::make_shared<Service>(std::move(store), std::move(rdb), std::move(client), std::move(catalog),
                                   std::move(log));
}

Task<Result<std::int64_t>> Service::Fetch(std::string base_url) const {
  auto entries = co_await client_.FetchModels(std::move(base_url));
  if (!entries) co_return Fail(entries.error());
  const sqlcgen::Time at = now();
  if (auto c = co_await cache(*entries, at); !c) {
    log_->Warn("market: gagal menulis cache", {{"err", c.error()}});
  }
  const auto count = static_cast<std::int64_t>(entries->size());
  if (auto r = co_await refreshLinks(std::move(*entries), at); !r) co_return Fail(r.error());
  co_return count;
}

Task<Result<void>> Service::cache(const std::vector<Model>& entries, sqlcgen::Time at) const {
  if (!rdb_) co_return Ok();
  const std::string models_key = rdb_->Key("market", "models");
  const std::string at_key = rdb_->Key("market", "fetched-at");
  const std::string encoded = json::serialize(encodeModels(entries));
  if (auto r = co_await rdb_->SetString(models_key, encoded, kCacheTTL); !r) co_return Fail(r.error());
  const std::string stamp = rfc3339(at);
  co_return co_await rdb_->SetString(at_key, stamp, kCacheTTL);
}

Task<std::optional<Service::Cached>> Service::CachedModels() const {
  if (!rdb_) co_return std::nullopt;
  const std::string models_key = rdb_->Key("market", "models");
  auto raw = co_await rdb_->GetString(models_key);
  if (!raw || !*raw) co_return std::nullopt;
  boost::system::error_code ec;
  const json::value v = json::parse(**raw, ec);
  if (ec || !v.is_array() || v.as_array().empty()) co_return std::nullopt;
  const json::value wrapped = json::object{{"data", v}};
  auto entries = decodeModels(wrapped);
  if (!entries || entries->empty()) co_return std::nullopt;
  Cached c;
  c.Entries = std::move(*entries);
  const std::string at_key = rdb_->Key("market", "fetched-at");
  if (auto at = co_await rdb_->GetString(at_key); at && *at) {
    sqlcgen::Time t{};
    if (sqlcgen::ParseTime(**at, t)) c.FetchedAt = t;
  }
  co_return c;
}

Task<Result<void>> Service::refreshLinks(std::vector<Model> entries, sqlcgen::Time at) const {
  const Index ix = Index::Build(std::move(entries));
  auto models = co_await store_->Q().ListModelsForMarket();
  if (!models) co_return Fail(models.error());
  auto links = co_await store_->Q().ListModelMarketLinks();
  if (!links) co_return Fail(links.error());
  std::map<std::string, sqlcgen::ModelMarketLink, std::less<>> byModel;
  for (auto& l : *links) byModel.emplace(l.ModelID, std::move(l));

  co_return co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    for (const auto& m : *models) {
      auto [market_id, state] = ix.Match(m.Slug, m.Vendor);
      std::string st(state);
      // A manual choice outlives every fetch while it names an entry.
      if (auto it = byModel.find(m.ID); it != byModel.end() && it->second.MatchState == kManual &&
                                        it->second.MarketID && !it->second.MarketID->empty()) {
        market_id = *it->second.MarketID;
        st = std::string(kManual);
      }
      Rates rates;
      if (!market_id.empty()) {
        if (const auto* e = ix.Find(market_id)) rates = pricingRates(e->Pricing.Prompt, e->Pricing.Completion);
      }
      sqlcgen::UpsertModelMarketLinkParams p;
      p.ModelID = m.ID;
      p.MarketID = nonEmpty(TrimSpace(market_id));
      p.MatchState = st;
      p.MarketRateIn = rates.In;
      p.MarketRateOut = rates.Out;
      p.MarketRatePerImage = std::nullopt;
      p.FetchedAt = at;
      if (auto r = co_await q.UpsertModelMarketLink(p); !r) co_return Fail(r.error());
    }
    co_return Ok();
  });
}

Task<Result<MarketOverview>> Service::Overview() const {
  auto models = co_await store_->Q().ListModelsForMarket();
  if (!models) co_return Fail(models.error());
  auto links = co_await store_->Q().ListModelMarketLinks();
  if (!links) co_return Fail(links.error());
  std::map<std::string, const sqlcgen::ModelMarketLink*, std::less<>> byModel;
  for (const auto& l : *links) byModel.emplace(l.ModelID, &l);

  MarketOverview ov;
  std::set<std::string, std::less<>> linked;
  for (const auto& m : *models) {
    Row r = rowOf(m);
    if (auto it = byModel.find(m.ID); it != byModel.end()) {
      const auto& l = *it->second;
      r.State = l.MatchState;
      r.MarkupPercent = l.MarkupPercent;
      r.MarketIn = l.MarketRateIn;
      r.MarketOut = l.MarketRateOut;
      r.MarketPerImage = l.MarketRatePerImage;
      if (l.MarketID) {
        r.MarketID = *l.MarketID;
        linked.insert(*l.MarketID);
      }
    }
    ov.Rows.push_back(std::move(r));
  }
  if (auto cached = co_await CachedModels()) {
    ov.HasCache = true;
    ov.FetchedAt = cached->FetchedAt;
    ov.TotalMarket = static_cast<std::int64_t>(cached->Entries.size());
    for (auto& e : cached->Entries) {
      if (!linkable(e.ID)) continue;
      ov.Options.push_back(MarketOption{e.ID, e.Name});
      if (!linked.contains(e.ID)) ov.Unmapped.push_back(std::move(e));
    }
    std::ranges::sort(ov.Options, {}, &MarketOption::ID);
    std::ranges::sort(ov.Unmapped, {}, &Model::ID);
  }
  co_return ov;
}

Task<Result<void>> Service::Select(std::string model_id, std::string market_id) const {
  const std::string id(TrimSpace(market_id));
  std::string state(kUnmatched);
  Rates rates;
  if (!id.empty()) {
    state = std::string(kManual);
    if (auto cached = co_await CachedModels()) {
      // Only an exact id that the index would offer carries prices.
      const Index ix = Index::Build(std::move(cached->Entries));
      if (const auto* e = ix.Find(id)) rates = pricingRates(e->Pricing.Prompt, e->Pricing.Completion);
    }
  }
  const sqlcgen::Time at = now();
  // The new link or the changed one: both statements take the same values.
  auto fill = [&](auto& p) {
    p.ModelID = model_id;
    p.MarketID = nonEmpty(id);
    p.MatchState = state;
    p.MarketRateIn = rates.In;
    p.MarketRateOut = rates.Out;
    p.FetchedAt = at;
  };
  auto link = co_await store_->Q().GetModelMarketLink(model_id);
  if (!link) {
    if (!db::IsNoRows(link.error())) co_return Fail(link.error());
    sqlcgen::UpsertModelMarketLinkParams p;
    fill(p);
    auto r = co_await store_->Q().UpsertModelMarketLink(p);
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }
  sqlcgen::UpdateModelMarketSelectionParams p;
  fill(p);
  auto r = co_await store_->Q().UpdateModelMarketSelection(p);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<Result<void>> Service::SetMarkup(std::string model_id, std::optional<Decimal> markup_percent) const {
  auto link = co_await store_->Q().GetModelMarketLink(model_id);
  if (!link) {
    if (!db::IsNoRows(link.error())) co_return Fail(link.error());
    sqlcgen::UpsertModelMarketLinkParams p;
    p.ModelID = model_id;
    p.MatchState = std::string(kUnmatched);
    p.MarkupPercent = markup_percent;
    auto r = co_await store_->Q().UpsertModelMarketLink(p);
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }
  sqlcgen::SetModelMarketMarkupParams p;
  p.ModelID = model_id;
  p.MarkupPercent = markup_percent;
  auto r = co_await store_->Q().SetModelMarketMarkup(p);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<Result<Row>> Service::Apply(std::string model_id, Decimal global_markup, std::string admin_id) const {
  auto ov = co_await Overview();
  if (!ov) co_return Fail(ov.error());
  auto it = std::ranges::find(ov->Rows, model_id, &Row::ModelID);
  if (it == ov->Rows.end()) co_return Fail(ErrModelNotFound);
  if (!it->Matched()) co_return Fail(ErrNoMarketPrice);
  const auto t = it->Target(global_markup);
  auto saved = co_await catalog_->ApplyMarketRate(model_id, t.In, t.Out, t.PerImage, admin_id);
  if (!saved) co_return Fail(saved.error());
  co_return std::move(*it);
}

Task<std::pair<Service::Counts, std::optional<Error>>> Service::ApplyAll(Decimal global_markup,
                                                                       std::string admin_id) const {
  Counts c;
  auto ov = co_await Overview();
  if (!ov) co_return std::pair<Counts, std::optional<Error>>{c, ov.error()};
  for (const auto& r : ov->Rows) {
    if (!r.Matched() || !r.HasDelta(global_markup)) {
      ++c.Skipped;
      continue;
    }
    const auto t = r.Target(global_markup);
    auto saved = co_await catalog_->ApplyMarketRate(r.ModelID, t.In, t.Out, t.PerImage, admin_id);
    if (!saved) co_return std::pair<Counts, std::optional<Error>>{c, saved.error()};
    ++c.Applied;
  }
  co_return std::pair<Counts, std::optional<Error>>{c, std::nullopt};
}

}  // namespace qv::market
