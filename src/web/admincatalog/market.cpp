// The market price console: the page, fetching the source list, manual
// links, per-model markups and applying market prices to one model or to
// every changed one. Every action answers with a redirect to the page.
#include <boost/json.hpp>

#include "billing/money/money.hpp"
#include "config/config.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/admincatalog/common.hpp"
#include "web/admincatalog/market.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/admincatalog/admincatalog.hpp"
#include "httpapi/session.hpp"
#include "web/kit/settings_registry.hpp"
#include "market/market.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::web::admincatalog {
namespace c = qv::constants;
namespace {

constexpr std::string_view kPage = "/admin/market";

// A form field from the body, else from the query; trimmed.
std::string field(const Request& req, std::string_view name) {
  // The body is parsed anew on each call. A field that is present but blank in the body gives ""
  // without a look at the query, and of repeated fields the first one counts.
  const QueryValues body = ParseQuery(req.Body());
  if (auto it = body.find(name); it != body.end() && !it->second.empty()) {
    return std::string(TrimSpace(it->second.front()));
  }
  return std::string(TrimSpace(req.Query(name)));
}

// A markup as typed: a non-negative amount; nothing when it does not read.
std::optional<decimal::Decimal> readMarkup(std::string_view text) {
  // Zero is accepted, while "-5" and "abc" both give nothing. There is no upper limit here; the
  // form handlers test that themselves.
  auto d = money::Parse(text);
  if (!d || d->Sign() < 0) return std::nullopt;
  return *d;
}

// Serves audit values and the markup input. It does not swap the decimal mark as rateUSDText does,
// nor does it convert credits to dollars.
std::string plainDecimal(const decimal::Decimal& d) { return money::TrimZeros(d.String()); }

// A model's market choice as an entry's "before": its link's market and
// markup, each null while unset (a model never linked has neither).
std::string linkSnapshot(const std::optional<sqlcgen::ModelMarketLink>& link) {
  boost::json::object o;
  // Both keys are set to null first, so the entry has the same shape whether or not a link or a
  // markup exists.
  o["market_id"] = nullptr;
  o["markup_percent"] = nullptr;
  if (link && link->MarketID) o["market_id"] = *link->MarketID;
  if (link && link->MarkupPercent) o["markup_percent"] = plainDecimal(*link->MarkupPercent);
  return boost::json::serialize(o);
}

// The model's market link as it stands; nothing when it has none.
Task<Result<std::optional<sqlcgen::ModelMarketLink>>> storedLink(const db::Store& store, const std::string& model) {
  // A missing row is a normal state for a model, so it becomes an empty success. Other errors are
  // passed on, which lets the callers stop before they change something whose earlier state they
  // could not read.
  auto link = co_await store.Q().GetModelMarketLink(model);
  if (link) co_return std::optional<sqlcgen::ModelMarketLink>(std::move(*link));
  if (db::IsNoRows(link.error())) co_return std::optional<sqlcgen::ModelMarketLink>();
  co_return Fail(link.error());
}

}  // namespace

std::pair<std::string, std::string> deltaText(const decimal::Decimal& diff) {
  // Zero is settled first, because the last line would otherwise label it "up" with a plus sign.
  if (diff.IsZero()) return {"±0", "same"};
  // A negative amount brings its own minus sign; only an increase needs its sign added. A
  // difference of 100 credits reads as "+0,10".
  if (diff.Sign() < 0) return {rateUSDText(diff), "down"};
  return {"+" + rateUSDText(diff), "up"};
}

std::string marketRateText(std::string_view price) {
  // Read as a plain decimal, not by money::Parse, since this is the source's text and not a typed
  // amount. MarketRateCredit turns the price per token into credits and rateUSDText turns those
  // into dollars, so 0.000003 per token comes out as three dollars per million.
  auto d = decimal::Decimal::Parse(TrimSpace(price));
  if (!d) return "—";
  return rateUSDText(market::MarketRateCredit(*d));
}

std::string trimZerosText(std::string_view text) {
  // Whole numbers leave here untouched, so the zeros of 100 never reach the trimming.
  if (text.find('.') == std::string_view::npos) return std::string(text);
  return money::TrimZeros(text);
}

views::MarketRow marketRowView(const decimal::Decimal& global_markup, const market::Row& r) {
  views::MarketRow v;
  v.ModelID = r.ModelID;
  v.Slug = r.Slug;
  v.DisplayName = r.DisplayName;
  v.Vendor = r.Vendor;
  v.Active = r.Active;
  v.MarketID = r.MarketID;
  v.CurrentIn = rateUSDText(r.CurrentIn);
  v.CurrentOut = rateUSDText(r.CurrentOut);
  v.StateLabel = std::string(market::StateLabel(r.State));
  v.StateTone = std::string(market::StateTone(r.State));
  v.HasMarket = r.Matched();
  // The input is filled only from a markup of the model's own. A model without one keeps a blank
  // field, although its target below is worked out with the global markup passed in.
  if (r.MarkupPercent) v.MarkupValue = trimZerosText(plainDecimal(*r.MarkupPercent));
  // A row without a market price has no target, so its market and delta texts stay empty instead
  // of showing a misleading zero.
  if (v.HasMarket) {
    const auto t = r.Target(global_markup);
    v.MarketIn = rateUSDText(t.In);
    v.MarketOut = rateUSDText(t.Out);
    // Target less current: a plus means that applying the market price would raise the rate. Going
    // from 300 to 360 credits gives "+0,06" with the tone "up".
    std::tie(v.DeltaIn, v.DeltaInTone) = deltaText(t.In - r.CurrentIn);
    std::tie(v.DeltaOut, v.DeltaOutTone) = deltaText(t.Out - r.CurrentOut);
  }
  return v;
}

Task<std::string> Handlers::marketBaseURL() {
  // The fallback is settled first: the configured address, then the default of the setting, then
  // the built-in constant. It is handed to systemConfig as the value to use when nothing is
  // stored.
  std::string def = cfg_->MarketBaseURL;
  if (def.empty()) def = std::string(c::SystemConfigDefault(c::KeyMarketBaseURL).value_or(config::DefaultMarketBaseURL));
  const std::string v(TrimSpace(co_await systemConfig(c::KeyMarketBaseURL, def)));
  // A stored value of nothing but blanks counts as unset, so the fallback is used for it as well.
  co_return v.empty() ? def : v;
}

Task<std::string> Handlers::marketMarkupText() {
  const std::string def(c::SystemConfigDefault(c::KeyMarketMarkupPercent).value_or("0"));
  co_return std::string(TrimSpace(co_await systemConfig(c::KeyMarketMarkupPercent, def)));
}

Task<decimal::Decimal> Handlers::marketMarkup() {
  const std::string text = co_await marketMarkupText();
  // A stored text that does not read, or is negative, counts as zero for the page. The apply
  // actions do not come through here: marketMarkupFromForm refuses such a text instead of pricing
  // with it.
  co_return readMarkup(text).value_or(decimal::Decimal());
}

Task<std::optional<decimal::Decimal>> Handlers::marketMarkupFromForm(const Request& req) {
  std::string text = field(req, "markup");
  // A blank field means the stored global markup, which then has to pass the same checks as a
  // typed one.
  if (text.empty()) text = co_await marketMarkupText();
  // A markup that does not read, is negative or lies past 1000 percent
  // would price every model wrongly: nothing is applied with it.
  auto markup = readMarkup(text);
  if (!markup || !market::ValidMarkup(*markup)) co_return std::nullopt;
  co_return markup;
}

Task<views::AdminMarketPage> Handlers::marketPage(const Request& req) {
  views::AdminMarketPage p;
  // The number prices the rows, while the text fills the input further down. They are read
  // separately, so the field still shows the stored text when that text does not read as a number.
  const decimal::Decimal global = co_await marketMarkup();
  p.Tail = adminTail(req);
  p.SourceURL = co_await marketBaseURL();
  p.GlobalMarkup = co_await marketMarkupText();
  p.Search = std::string(TrimSpace(searchText(req)));
  market::PageQuery q;
  q.Search = p.Search;
  q.Page = pageParams(req).first;
  q.GlobalMarkup = global;
  auto page = co_await market_.Page(std::move(q));
  // A failed read still yields a page: the tail, source address, markup and search are already
  // filled, and the error is shown in the tail, so callers render it like any other.
  if (!page) {
    log_->Error("market: susun halaman gagal", {{"err", page.error()}});
    p.Tail.Error = std::string(lookupMessage(adminErrors(), codes::Server));
    co_return p;
  }
  p.Matched = page->Matched;
  p.Unmatched = page->Models - page->Matched;
  p.DeltaCount = page->Changed;
  p.Pager = paginationFor(req, kPage, static_cast<int>(page->Page), static_cast<int>(market::kPageSize), page->Total);
  p.Rows.reserve(page->Rows.size());
  for (const auto& r : page->Rows) p.Rows.push_back(marketRowView(global, r));
  if (const auto& list = page->Source) {
    p.HasCache = true;
    p.TotalMarket = static_cast<std::int64_t>(list->Index.Entries().size());
    p.ListedMarket = static_cast<std::int64_t>(list->Listed);
    // A zero time means that no fetch time is known; formatting it would show the clock's epoch as
    // if it were a real fetch.
    if (list->FetchedAt.time_since_epoch().count() != 0) p.FetchedAt = formatClock(list->FetchedAt);
    p.Options.reserve(list->Options.size());
    for (const market::Model* o : list->Options) p.Options.push_back(views::MarketOption{o->ID, o->Name});
  }
  // The unlinked entries that the search names, the first page of them.
  const std::string needle = ToLowerASCII(p.Search);
  for (const market::Model* e : page->Unmapped) {
    // An empty search lets every entry through. Otherwise a match in either the id or the name is
    // enough, with ASCII case ignored on both sides.
    if (!needle.empty() && ToLowerASCII(e->ID).find(needle) == std::string::npos &&
        ToLowerASCII(e->Name).find(needle) == std::string::npos) {
      continue;
    }
    // Counted before the limit is tested, so the total covers every match while the list stops at
    // the page size. Were the size 50, 120 matches would give a total of 120 and 50 listed
    // entries.
    if (++p.UnmappedTotal > market::kPageSize) continue;
    p.Unmapped.push_back(views::MarketUnmapped{e->ID, e->Name, marketRateText(e->Pricing.Prompt),
                                               marketRateText(e->Pricing.Completion)});
  }
  co_return p;
}

Task<void> Handlers::handleAdminMarket(Request& req, ResponseWriter& w) {
  views::AdminMarketPage p = co_await marketPage(req);
  render(req, w, [&](std::string& out) { views::AdminMarket(views::Html(out), p); });
}

Task<void> Handlers::handleAdminMarketFetch(Request& req, ResponseWriter& w) {
  std::string source = field(req, "source");
  // Copied before the fallback fills in source, so a form sent with a blank address comes back
  // blank when it is refused.
  const std::string typed_source = source;
  if (source.empty()) source = co_await marketBaseURL();
  const std::string markup = field(req, "markup");
  // A refused form comes back with what was typed in it.
  auto refuse = [&](std::string_view code) -> Task<void> {
    // The page is built from the stored state first and the typed values are laid over it
    // afterwards; the other way round they would be lost.
    views::AdminMarketPage p = co_await marketPage(req);
    p.Tail.Error = std::string(lookupMessage(adminErrors(), code));
    p.TypedSource = typed_source;
    p.TypedMarkup = markup;
    w.WriteHeader(422);
    render(req, w, [&](std::string& out) { views::AdminMarket(views::Html(out), p); });
  };
  // Both checks come ahead of the fetch, so a form with a bad address or markup causes no outgoing
  // request and stores nothing.
  if (!validHTTPURL(source)) {
    co_await refuse(codes::admin::MarketSource);
    co_return;
  }
  // A blank markup is allowed: it removes the stored setting further down, which brings the
  // default back.
  if (!markup.empty() && !validMarkup(markup)) {
    co_await refuse(codes::admin::MarketBadmarkup);
    co_return;
  }
  auto n = co_await market_.Fetch(source);
  if (!n) {
    log_->Error("market: fetch gagal", {{"err", n.error()}, {"source", source}});
    redirectError(w, req, kPage, codes::admin::MarketFetch);
    co_return;
  }
  // The source and markup the fetch used are kept only now that it worked:
  // each as a settings change with its own entry, and the fetch's entry,
  // in one transaction.
  struct Change {
    // One setting to be kept. The value is what was submitted, with empty meaning "back to the
    // default", and before is the value in effect until now.
    std::string key, value, before;
    // True when the value in effect will differ; only then does the setting get an entry.
    bool changed = false;
  };
  std::vector<Change> changes;
  using Setting = std::pair<std::string_view, std::string>;
  for (const auto& [key, value] : {Setting{c::KeyMarketMarkupPercent, markup}, Setting{c::KeyMarketBaseURL, source}}) {
    const std::string def(c::SystemConfigDefault(key).value_or(""));
    const std::string before = co_await systemConfig(key, def);
    // Values in effect are compared, not stored texts. If the default is 0 and 0 is in effect, a
    // blank field gives 0 on both sides, which is no change.
    const std::string after = value.empty() ? def : value;
    changes.push_back({std::string(key), value, before, before != after});
  }
  // An error returned from this callable fails the whole transaction, so a setting is not stored
  // without its entry, nor an entry without its setting.
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    for (const auto& ch : changes) {
      const auto spec = configSpecByKey(ch.key);
      // A key without a spec is passed over, since the spec supplies the value type that the
      // stored row needs.
      if (!spec) continue;
      // A submitted value is written even when it is unchanged. An empty one deletes the row, so
      // that later reads fall back to the default.
      if (!ch.value.empty()) {
        sqlcgen::UpsertSystemConfigParams p;
        p.Key = ch.key;
        p.Value = ch.value;
        p.ValueType = spec->ValueType;
        p.Source = "admin";
        if (!spec->Unit.empty()) p.Unit = spec->Unit;
        if (!spec->Description.empty()) p.Description = spec->Description;
        if (auto r = co_await q.UpsertSystemConfig(p); !r) co_return Fail(r.error());
      } else if (auto r = co_await q.DeleteSystemConfig(ch.key); !r) {
        co_return Fail(r.error());
      }
      // The row has been dealt with by now; an unchanged value is only spared its entry.
      if (!ch.changed) continue;
      // A cleared setting is recorded as its default with a mark. With a default of 0 the entry
      // would read "0 (default)", which sets it apart from a 0 that was typed.
      const std::string shown_after =
          ch.value.empty() ? std::string(c::SystemConfigDefault(ch.key).value_or("")) + " (default)" : ch.value;
      boost::json::object before_json, after_json;
      before_json["value"] = ch.before;
      after_json["value"] = shown_after;
      std::string before_text = boost::json::serialize(before_json), after_text = boost::json::serialize(after_json);
      auto a = co_await auditIn(q, req, "config.update", "config", ch.key, std::move(before_text),
                                std::move(after_text), "market.fetch");
      if (!a) co_return a;
    }
    boost::json::object after;
    after["entries"] = *n;
    std::string after_text = boost::json::serialize(after);
    co_return co_await auditIn(q, req, "market.fetch", "market", source, std::nullopt, std::move(after_text), "");
  });
  if (!done) {
    redirectFailure(w, req, kPage, done.error(), codes::Server, "market: simpan konfigurasi gagal", {{"err", done.error()}});
    co_return;
  }
  // Cached values are dropped only after the transaction has succeeded. Done earlier, another
  // request could load the old value into the cache again before the commit.
  for (const auto& ch : changes) co_await invalidateSystemConfig(ch.key);
  redirectNotice(w, req, kPage, codes::admin::MarketFetched, false);
}

Task<void> Handlers::handleAdminMarketSelect(Request& req, ResponseWriter& w) {
  const std::string model = field(req, "model_id");
  if (model.empty()) {
    redirectError(w, req, kPage, codes::admin::MarketBadmodel);
    co_return;
  }
  const std::string market_id = field(req, "market_id");
  // Read ahead of the change because it supplies the entry's before value. If it cannot be read,
  // nothing is changed.
  auto link = co_await storedLink(*store_, model);
  if (!link) {
    redirectFailure(w, req, kPage, link.error(), codes::Server, "market: baca pemetaan gagal",
                    {{"err", link.error()}, {"model", model}});
    co_return;
  }
  // The submitted id is known already, so the after value is fixed here and the hook needs no
  // second read. An empty id is not refused here but handed to the service as it is.
  const boost::json::object after{{"market_id", market_id}};
  if (auto r = co_await market_.Select(
          model, market_id,
          auditHook(req, "market.map", "model", linkSnapshot(*link), fixedAfter(boost::json::serialize(after)), ""));
      !r) {
    redirectFailure(w, req, kPage, r.error(), codes::admin::MarketSelect, "market: simpan pemetaan gagal",
                    {{"err", r.error()}, {"model", model}});
    co_return;
  }
  redirectNotice(w, req, kPage, codes::admin::MarketMapped, false);
}

Task<void> Handlers::handleAdminMarketMarkup(Request& req, ResponseWriter& w) {
  const std::string model = field(req, "model_id");
  if (model.empty()) {
    redirectError(w, req, kPage, codes::admin::MarketBadmodel);
    co_return;
  }
  const std::string text = field(req, "markup_percent");
  // Stays unset for a blank field, which asks the service to take away the model's own markup. A
  // typed 0 is something else: a markup of its own, of zero percent.
  std::optional<decimal::Decimal> markup;
  if (!text.empty()) {
    markup = readMarkup(text);
    // The limit itself is still accepted; only a markup above it is refused.
    if (!markup || *markup > maxMarkupPercent) {
      redirectError(w, req, kPage, codes::admin::MarketBadmarkup);
      co_return;
    }
  }
  auto link = co_await storedLink(*store_, model);
  if (!link) {
    redirectFailure(w, req, kPage, link.error(), codes::Server, "market: baca pemetaan gagal",
                    {{"err", link.error()}, {"model", model}});
    co_return;
  }
  // The entry holds the text as typed, so a removed markup appears as "" here, whereas
  // linkSnapshot writes null for one that was unset.
  const boost::json::object after{{"markup_percent", text}};
  if (auto r = co_await market_.SetMarkup(
          model, markup,
          auditHook(req, "market.markup", "model", linkSnapshot(*link), fixedAfter(boost::json::serialize(after)),
                    ""));
      !r) {
    redirectFailure(w, req, kPage, r.error(), codes::admin::MarketSelect, "market: simpan markup gagal",
                    {{"err", r.error()}, {"model", model}});
    co_return;
  }
  redirectNotice(w, req, kPage, codes::admin::MarketMarkup, false);
}

Task<void> Handlers::handleAdminMarketApply(Request& req, ResponseWriter& w) {
  const std::string model = field(req, "model_id");
  if (model.empty()) {
    redirectError(w, req, kPage, codes::admin::MarketBadmodel);
    co_return;
  }
  const auto markup = co_await marketMarkupFromForm(req);
  if (!markup) {
    redirectError(w, req, kPage, codes::admin::MarketBadmarkup);
    co_return;
  }
  // Captures by reference, which holds because Apply is awaited within this handler and the hook
  // runs inside that call.
  const market::Service::ApplyHook entry = [&](const sqlcgen::Queries& q,
                                               const market::Row& row) -> Task<Result<void>> {
    // Worked out with the same markup that is handed to Apply, so the entry names the rates which
    // that markup gives for this row.
    const auto t = row.Target(*markup);
    const boost::json::object b{{"rate_in", plainDecimal(row.CurrentIn)}, {"rate_out", plainDecimal(row.CurrentOut)}};
    const boost::json::object a{{"rate_in", plainDecimal(t.In)}, {"rate_out", plainDecimal(t.Out)}};
    co_return co_await auditIn(q, req, "market.apply", "model", model, boost::json::serialize(b),
                               boost::json::serialize(a), "");
  };
  auto before = co_await market_.Apply(model, *markup, adminID(req), entry);
  if (!before) {
    // Two failures get messages of their own: a markup the service refuses and a model without a
    // market price. Anything else is reported as a general failure to apply.
    redirectFailure(w, req, kPage, before.error(), codes::admin::MarketApply, "market: terapkan harga gagal",
                    {{"err", before.error()}, {"model", model}},
                    {{market::ErrBadMarkup, codes::admin::MarketBadmarkup}, {market::ErrNoMarketPrice, codes::admin::MarketNomatch}});
    co_return;
  }
  redirectNotice(w, req, kPage, codes::admin::MarketApplied, false);
}

Task<void> Handlers::handleAdminMarketApplyAll(Request& req, ResponseWriter& w) {
  const auto markup = co_await marketMarkupFromForm(req);
  if (!markup) {
    redirectError(w, req, kPage, codes::admin::MarketBadmarkup);
    co_return;
  }
  // One entry for the whole run, naming each model with its rates before
  // and after.
  const market::Service::ApplyAllHook entry = [&](const sqlcgen::Queries& q,
                                                  const market::Service::Counts& counts) -> Task<Result<void>> {
    // Both objects are keyed by model id, so a model's rates before and after can be found under
    // the same key.
    boost::json::object before, changed;
    for (const auto& ch : counts.Changed) {
      before[ch.ModelID] = {{"rate_in", plainDecimal(ch.Before.In)}, {"rate_out", plainDecimal(ch.Before.Out)}};
      changed[ch.ModelID] = {{"rate_in", plainDecimal(ch.After.In)}, {"rate_out", plainDecimal(ch.After.Out)}};
    }
    const boost::json::object after{
        {"applied", counts.Applied}, {"skipped", counts.Skipped}, {"models", std::move(changed)}};
    const boost::json::object prior{{"models", std::move(before)}};
    // The target id is empty because the entry concerns the market as a whole and not a single
    // model.
    co_return co_await auditIn(q, req, "market.apply_all", "market", "", boost::json::serialize(prior),
                               boost::json::serialize(after), "");
  };
  // The counts come back beside the error instead of inside a Result. The entry has already used
  // them, so only the error matters here.
  auto [counts, err] = co_await market_.ApplyAll(*markup, adminID(req), entry);
  if (err) {
    redirectFailure(w, req, kPage, *err, codes::admin::MarketApply, "market: terapkan semua gagal", {{"err", *err}},
                    {{market::ErrBadMarkup, codes::admin::MarketBadmarkup}});
    co_return;
  }
  redirectNotice(w, req, kPage, codes::admin::MarketAppliedAll, false);
}

}  // namespace qv::web::admincatalog
