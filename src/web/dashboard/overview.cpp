// The dashboard overview at /dashboard with its live part
// (/api/system/dashboard/summary), and the quick key card's create and
// revoke actions.
#include <chrono>

#include "apikey/apikey.hpp"
#include "web/kit/credit.hpp"
#include "web/kit/money_text.hpp"
#include "billing/ledger.hpp"
#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "web/dashboard/rows.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/dashboard/dashboard.hpp"
#include "httpapi/session.hpp"
#include "views/dashboard/dashboard_overview.hpp"
#include "views/format.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"

namespace qv::web::dashboard {
namespace {

// The dashboard is gathered by one routine, dashboardData, which serves both the full page and the
// part htmx refreshes, with a flag to skip what only the full page needs. The quick key card has
// its own reader, quickKeyPage, and its actions answer through renderQuickKey with either the bare
// card or the whole page around it. After a key is created or revoked the card is read again, so
// rows and counts show the new state. Usage and key counts belong to the active workspace, while
// transactions belong to the user in all of them.
constexpr std::string_view kQuickKeyAction = "/api/system/dashboard/key";
constexpr std::string_view kQuickKeyDefaultName = "My API";
// Limits the rows drawn, not the counts, which go on past it.
constexpr int kQuickKeyRows = 5;


// htmx sends this header with its own requests. It tells a request that wants a fragment from one
// that loads a page.
bool IsHtmx(const Request& req) { return req.Header("HX-Request") == "true"; }

std::string KeyError(std::string_view code) {
  // The credit pages give "no-org" their own sentence in the shared table;
  // a key has its own.
  if (code == codes::NoOrg) return "Pilih workspace yang valid.";
  const auto text = lookupMessage(keyErrors(), code);
  // A code without a text in the table falls back to the general server message, so an error card
  // is never blank.
  return std::string(text.empty() ? lookupMessage(keyErrors(), codes::Server) : text);
}

}  // namespace

// Only pages is moved into the base class; the other fields of d are still whole when the members
// take them. The keys, ledger and byok services may be null, and the handlers test for them before
// use.
Handlers::Handlers(Deps d)
    : PageKit(std::move(d.pages)),
      keys_(std::move(d.keys)),
      ledger_(std::move(d.ledger)),
      byok_(std::move(d.byok)),
      catalog_(std::move(d.catalog)),
      pool_(std::move(d.pool)),
      auth_(d.auth) {}

// The routes are bound to this object by pointer, so it has to outlive the router.
void Handlers::Mount(RouteGroup& user) {
  user.Get("/dashboard/orgs", Bind(this, &Handlers::handleDashboardOrgs));
  user.Post("/dashboard/orgs", Bind(this, &Handlers::handleDashboardOrgCreate));
  user.Post("/dashboard/orgs/{id}/rename", Bind(this, &Handlers::handleDashboardOrgRename));
  user.Post("/dashboard/orgs/{id}/invite", Bind(this, &Handlers::handleDashboardOrgInvite));
  user.Post("/dashboard/orgs/{id}/invites/{inviteID}/revoke", Bind(this, &Handlers::handleDashboardOrgInviteRevoke));
  user.Post("/dashboard/orgs/{id}/members/{userID}/role", Bind(this, &Handlers::handleDashboardOrgMemberRole));
  user.Post("/dashboard/orgs/{id}/members/{userID}/remove", Bind(this, &Handlers::handleDashboardOrgMemberRemove));
  user.Post("/dashboard/orgs/{id}/transfer", Bind(this, &Handlers::handleDashboardOrgTransfer));
  user.Post("/org/switch", Bind(this, &Handlers::handleOrgSwitch));
  // API keys and own provider keys, each a sub-router.
  auto keys = std::make_shared<httpapi::Router>();
  // Paths in a sub-router are relative: "/{id}/revoke" here answers at
  // /dashboard/keys/{id}/revoke.
  keys->Get("/", Bind(this, &Handlers::handleDashboardKeys));
  keys->Post("/", Bind(this, &Handlers::handleDashboardKeyCreate));
  keys->Post("/{id}/revoke", Bind(this, &Handlers::handleDashboardKeyRevoke));
  keys->Post("/{id}/rename", Bind(this, &Handlers::handleDashboardKeyRename));
  keys->Post("/{id}/delete", Bind(this, &Handlers::handleDashboardKeyDelete));
  user.Mount("/dashboard/keys", std::move(keys));
  auto byok = std::make_shared<httpapi::Router>();
  byok->Get("/", Bind(this, &Handlers::handleDashboardByok));
  byok->Post("/", Bind(this, &Handlers::handleDashboardByokCreate));
  byok->Post("/{id}", Bind(this, &Handlers::handleDashboardByokUpdate));
  byok->Post("/{id}/rotate", Bind(this, &Handlers::handleDashboardByokRotate));
  byok->Post("/{id}/toggle", Bind(this, &Handlers::handleDashboardByokToggle));
  byok->Post("/{id}/delete", Bind(this, &Handlers::handleDashboardByokDelete));
  user.Mount("/dashboard/byok", std::move(byok));
  user.Get("/dashboard", Bind(this, &Handlers::handleDashboard));
  user.Get("/dashboard/usage", Bind(this, &Handlers::handleDashboardUsage));
  user.Get("/dashboard/quickstart", Bind(this, &Handlers::handleDashboardQuickstart));
  user.Get("/api/system/dashboard/summary", Bind(this, &Handlers::handleDashboardSummaryLive));
  // A second address for the same live part; both give the same answer.
  user.Get("/api/system/dashboard/overview", Bind(this, &Handlers::handleDashboardSummaryLive));
  user.Get("/api/system/dashboard/usage", Bind(this, &Handlers::handleDashboardUsageLive));
  // This path is also written out in kQuickKeyAction, which the card's form posts to. Change the
  // two together.
  user.Post("/api/system/dashboard/key", Bind(this, &Handlers::handleDashboardQuickKeyCreate));
  user.Post("/api/system/dashboard/key/{id}/revoke", Bind(this, &Handlers::handleDashboardQuickKeyRevoke));
}



// A rolling span back from the given moment, not a calendar month: noon on the 31st gives noon on
// the 1st. The text shown beside the figures is the separate kDashboardWindowLabel, which has to
// agree with it.
sqlcgen::Time dashboardWindowStart(sqlcgen::Time now) { return now - std::chrono::days(30); }

// An absent summary or key count means it could not be read, and its cards are left out rather
// than shown as zero. A summary of zeros is a real answer and is shown. The balance card depends
// on the summary too, so all four cards come or go together.
std::vector<views::StatView> overviewStats(const BalanceFigure& balance,
                                           const std::optional<sqlcgen::UsageSummaryRow>& summary,
                                           std::optional<std::int64_t> activeKeys) {
  std::vector<views::StatView> out;
  const std::string window(kDashboardWindowLabel);
  if (summary) {
    const auto& s = *summary;
    out.push_back({.Label = "Saldo credit",
                   .Value = balance.Short,
                   .Hint = balance.USD.empty() ? std::string("siap dipakai") : balance.USD + " · siap dipakai",
                   .Tone = "accent",
                   .ValueFull = balance.Full});
    out.push_back({.Label = "Request",
                   .Value = intText(s.Requests),
                   .Hint = window,
                   .Number = static_cast<double>(s.Requests)});
    // In credit like the balance beside it; the dollars under it.
    const BalanceFigure spent = balanceFigure(s.CreditsCharged);
    out.push_back({.Label = "Credit terpakai",
                   .Value = spent.Short,
                   .Hint = usdText(s.CreditsCharged) + " · " + window,
                   .ValueFull = spent.Full});
    // Input and output are added into one figure, as the hint on the card says.
    const std::int64_t tokens = s.TokensIn + s.TokensOut;
    views::StatView t{.Label = "Token", .Value = intText(tokens), .Hint = "in/out digabung satu angka"};
    // Ten digits no longer fit the card: the short form, the digits on click.
    if (tokens > 999'999'999) {
      t.Value = views::CompactTokens(tokens);
      t.ValueFull = intText(tokens);
    } else {
      t.Number = static_cast<double>(tokens);
    }
    out.push_back(std::move(t));
  }
  if (activeKeys) {
    out.push_back({.Label = "API key aktif",
                   .Value = intText(*activeKeys),
                   .Hint = "siap dipakai",
                   .Number = static_cast<double>(*activeKeys)});
  }
  return out;
}

// Fills the data for the page, or with live set for the refreshed part alone. Without a user it
// returns early, almost empty. Each read stands alone: one that fails leaves its part empty or
// without a card, and the others go on.
Task<views::DashboardData> Handlers::dashboardData(const Request& req, bool live) {
  views::DashboardData d;
  d.DevBypass = devBypassOn();
  const auto* user = UserFrom(req);
  if (user == nullptr) co_return d;
  d.Email = user->Email;
  // A missing or blank name shows as a dash, so the heading does not collapse.
  d.Name = user->Name && !TrimSpace(*user->Name).empty() ? *user->Name : "—";
  d.Role = std::string(sqlcgen::ToString(user->Role));
  const auto* active = OrgFrom(req);
  d.OrgName = active != nullptr ? active->Name : "—";
  d.OrgSlug = active != nullptr ? active->Slug : "";
  d.WindowLabel = kDashboardWindowLabel;
  // The live part shows the cards and tables alone: the workspace list of
  // the frame and the refresh period are the page's, not read for it.
  // The workspace list names the workspace a transaction credited, in the
  // live part too.
  auto [orgs, activeID] = co_await orgOptions(req, user->ID);
  d.Orgs = std::move(orgs);
  d.ActiveOrgID = std::move(activeID);
  // The refresh period is set once by the page, so the live part saves the read.
  if (!live) d.RefreshSeconds = co_await dashboardRefreshSeconds();

  const std::optional<std::string> orgID = orgIDFromRequest(req);
  // Fixed once, so the cards and the model table cover exactly the same span.
  const sqlcgen::Time since = dashboardWindowStart(Now());

  BalanceFigure balance;
  if (ledger_) {
    auto b = co_await ledger_->Balance(user->ID, orgID);
    // If the balance cannot be read, the figure keeps its default value and the page still
    // appears.
    if (b) balance = balanceFigure(b->Balance);
  }

  // Without a workspace nothing is read: unscoped, these queries would sum
  // every workspace's usage.
  std::optional<sqlcgen::UsageSummaryRow> summary;
  if (!orgID) {
    // A row of zeros, not an absent one: without a workspace the usage is known to be nothing, so
    // the cards are shown. Only a failed query leaves summary unset and hides them.
    summary = sqlcgen::UsageSummaryRow{};
  } else {
    const sqlcgen::UsageSummaryParams p{.Since = since, .OrganizationID = orgID};
    auto s = co_await store_->Q().UsageSummary(p);
    if (s) {
      summary = std::move(*s);
    } else {
      log_->Error("dashboard: ringkasan gagal", {{"err", s.error()}, {"user_id", user->ID}});
    }
  }
  std::optional<std::int64_t> activeKeys;
  // The same distinction as above: no workspace means zero keys, while a missing service or a
  // failed count leaves the card out.
  if (!orgID) {
    activeKeys = 0;
  } else if (keys_) {
    auto n = co_await keys_->CountActive(orgID);
    if (n) activeKeys = *n;
  }
  d.Stats = overviewStats(balance, summary, activeKeys);

  if (orgID) {
    const sqlcgen::UsageByModelParams p{.Since = since, .Limit = 5, .OrganizationID = orgID};
    auto rows = co_await store_->Q().UsageByModel(p);
    if (rows) d.Models = usageModelRows(*rows);

    // The latest eight calls whatever their age; unlike the model table, this list is not bound to
    // the window.
    const sqlcgen::ListUsageByOrgDetailedParams lp{.OrganizationID = orgID, .Limit = 8, .Offset = 0};
    auto recent = co_await store_->Q().ListUsageByOrgDetailed(lp);
    if (recent) {
      d.Recent = usageRowsView(*recent);
    } else {
      log_->Error("dashboard: aktivitas gagal", {{"err", recent.error()}, {"org_id", *orgID}});
    }
  }
  // The user's five newest transactions, in every workspace; one that
  // credits another workspace than this one names it.
  const sqlcgen::ListTransactionsByUserParams tp{.UserID = user->ID, .Limit = 5, .Offset = 0};
  auto txs = co_await store_->Q().ListTransactionsByUser(tp);
  if (txs) {
    for (const auto& t : *txs) {
      // The title is worked out from the sum before the discount, while the amount column shows
      // what was charged. With an amount of 80 and a discount of 20, the title goes by 100 and the
      // row shows 80.
      views::TransactionRow r{.ID = t.ID,
                              .PackageTitle = transactionTitle(t.PackageID.has_value(), t.PackageTitle, t.Currency,
                                                               t.Amount + t.DiscountApplied),
                              .Currency = t.Currency,
                              .Amount = formatAmount(t.Amount, t.Currency),
                              .Status = std::string(sqlcgen::ToString(t.Status)),
                              .CreatedAt = formatClock(t.CreatedAt)};
      // Only a foreign workspace is named; a transaction without one, or in the current one,
      // leaves the field empty. The loaded list is passed along for the lookup, so it must be
      // filled before this loop.
      if (t.OrganizationID && t.OrganizationID != orgID) r.Workspace = co_await workspaceName(d.Orgs, *t.OrganizationID);
      d.Transactions.push_back(std::move(r));
    }
  } else {
    log_->Error("dashboard: transaksi gagal", {{"err", txs.error()}, {"user_id", user->ID}});
  }

  // The top-up and quick key cards hold forms. The live part leaves them out, so a refresh does
  // not need their data.
  if (!live) {
    d.Topup = co_await topupCardData(d.Orgs, d.ActiveOrgID, true, "/dashboard");
    d.QuickKey = co_await quickKeyPage(req);
  }
  // Redirects from other actions arrive here with a code in the address, which is only looked up
  // and not shown itself.
  d.Error = std::string(lookupMessage(keyErrors(), TrimSpace(req.Query("err"))));
  d.Notice = std::string(lookupMessage(keyNotices(), TrimSpace(req.Query("notice"))));
  co_return d;
}

Task<void> Handlers::handleDashboard(Request& req, ResponseWriter& w) {
  const views::DashboardData d = co_await dashboardData(req);
  render(req, w, [&](std::string& out) { views::DashboardIndex(views::Html(out), d); });
}

Task<void> Handlers::handleDashboardSummaryLive(Request& req, ResponseWriter& w) {
  // Set before the branch, so it covers the redirect too. The same address answers differently
  // with and without the htmx header, and a stored copy could be handed to the wrong kind of
  // request.
  w.Header().set(http::field::cache_control, "no-store");
  // Opened directly, the fragment would be a page without frame or styles, so the browser is sent
  // to the full dashboard.
  if (!IsHtmx(req)) {
    w.Header().set(http::field::location, "/dashboard");
    w.WriteHeader(303);
    co_return;
  }
  const views::DashboardData d = co_await dashboardData(req, true);
  render(req, w, [&](std::string& out) { views::DashboardLive(views::Html(out), d); });
}

// Builds the card as it stands now, with no new key and no notice. Create and revoke call it
// before acting, to have a card for errors, and again afterwards. On a missing user, service or
// list the card carries the error and no rows.
Task<views::QuickKeyCardData> Handlers::quickKeyPage(const Request& req) {
  views::QuickKeyCardData c;
  c.Action = kQuickKeyAction;
  c.DefaultName = kQuickKeyDefaultName;
  c.MaxActive = static_cast<int>(apikey::kMaxActiveKeys);
  const auto* user = UserFrom(req);
  if (!keys_ || user == nullptr) {
    c.Error = KeyError(codes::Server);
    co_return c;
  }
  auto list = co_await keys_->List(user->ID);
  if (!list) {
    log_->Error("dashboard: daftar kunci cepat gagal", {{"err", list.error()}, {"user_id", user->ID}});
    c.Error = KeyError(codes::Server);
    co_return c;
  }
  // The limit counts the user's keys in every workspace; the rows are the
  // active workspace's, the keys whose calls it pays for.
  const std::optional<std::string> orgID = orgIDFromRequest(req);
  // Example: a user with eight active keys, six of them in this workspace, gets ActiveCount 8,
  // WorkspaceCount 6, five rows and HasMore true. Keys past the fifth row must still be counted,
  // so the loop does not stop early.
  for (const auto& k : *list) {
    if (k.RevokedAt) continue;
    ++c.ActiveCount;
    if (k.OrganizationID != orgID) continue;
    ++c.WorkspaceCount;
    if (c.Keys.size() < kQuickKeyRows) {
      c.Keys.push_back({k.ID, k.Name, apikey::Masked(k.Prefix), views::TimeAgo(k.LastUsedAt)});
    }
  }
  c.HasMore = c.WorkspaceCount > static_cast<int>(c.Keys.size());
  co_return c;
}

views::QuickKeyCardData Handlers::quickKeyError(views::QuickKeyCardData c, std::string_view code) const {
  c.Error = KeyError(code);
  return c;
}

// Sends the card alone to htmx, which puts it in place of the old one, and otherwise the whole
// dashboard with this card in it. The no-store header has to be set before render in both cases.
Task<void> Handlers::renderQuickKey(ResponseWriter& w, Request& req, views::QuickKeyCardData card) {
  // A new key travels in this answer only; nothing on the way may keep it.
  if (IsHtmx(req) || !card.NewKey.empty()) w.Header().set(http::field::cache_control, "no-store");
  if (IsHtmx(req)) {
    render(req, w, [&](std::string& out) { views::QuickKeyCard(views::Html(out), card); });
    co_return;
  }
  views::DashboardData d = co_await dashboardData(req);
  // dashboardData takes messages from the address, which may be left from an earlier action. They
  // are cleared so that only the card's own message shows.
  d.Error.clear();
  d.Notice.clear();
  // Replaces the card dashboardData has just read, since that one knows neither the error nor the
  // new key.
  d.QuickKey = std::move(card);
  render(req, w, [&](std::string& out) { views::DashboardIndex(views::Html(out), d); });
}

// Unlike the create form on the keys page, this one asks only for a name. Each refusal returns the
// card read at the start with an error in it, and success returns one read afresh.
Task<void> Handlers::handleDashboardQuickKeyCreate(Request& req, ResponseWriter& w) {
  views::QuickKeyCardData card = co_await quickKeyPage(req);
  // A failure while reading the card must not pass for the result of the creation, which sets its
  // own message.
  card.Notice.clear();
  card.Error.clear();
  const QueryValues form = ParseQuery(req.Body());
  std::string name;
  if (const auto it = form.find("name"); it != form.end() && !it->second.empty()) {
    name = std::string(TrimSpace(it->second.front()));
  }
  // An empty or blank name is accepted and takes the default, so one click is enough to get a key.
  if (name.empty()) name = kQuickKeyDefaultName;
  // Puts the typed name back in the field if the request is refused. The fresh card after a
  // success returns to the default.
  card.DefaultName = name;
  if (!apikey::NormalizeName(name)) {
    co_await renderQuickKey(w, req, quickKeyError(std::move(card), codes::KeyName));
    co_return;
  }
  const auto* user = UserFrom(req);
  if (user == nullptr || !keys_) {
    co_await renderQuickKey(w, req, quickKeyError(std::move(card), codes::Server));
    co_return;
  }
  std::optional<std::string> orgID = co_await orgIDForUser(req, user->ID);
  if (!orgID) {
    co_await renderQuickKey(w, req, quickKeyError(std::move(card), codes::NoOrg));
    co_return;
  }

  auto created = co_await keys_->Create(user->ID, orgID, name, "AUTO", "PLATFORM", std::nullopt);
  if (!created) {
    // Server is the starting assumption. The limit and a bad name replace it and are not logged,
    // being the user's to resolve; other failures keep it and are logged.
    std::string_view code = codes::Server;
    if (created.error().Is(apikey::ErrKeyLimit)) {
      code = codes::KeyLimit;
    } else if (apikey::AsValidationError(created.error()) != nullptr) {
      code = codes::KeyName;
    } else {
      log_->Error("dashboard: buat kunci cepat gagal", {{"err", created.error()}, {"user_id", user->ID}});
    }
    {
    co_await renderQuickKey(w, req, quickKeyError(std::move(card), code));
    co_return;
  }
  }
  // Read after the creation, so the counts include the new key. The card from before would still
  // show the old number against the limit.
  views::QuickKeyCardData fresh = co_await quickKeyPage(req);
  fresh.DefaultName = kQuickKeyDefaultName;
  // Moved from the creation's result, the only place here that holds the full key; the rows carry
  // just the masked prefix.
  fresh.NewKey = std::move(created->Key);
  fresh.Notice = std::string(lookupMessage(keyNotices(), codes::KeyCreated));
  co_await renderQuickKey(w, req, std::move(fresh));
}

// Revokes only through the user's own ID. There is no second try as workspace manager as on the
// keys page, because this card lists the user's own keys alone.
Task<void> Handlers::handleDashboardQuickKeyRevoke(Request& req, ResponseWriter& w) {
  views::QuickKeyCardData card = co_await quickKeyPage(req);
  card.NewKey.clear();
  const auto* user = UserFrom(req);
  if (user == nullptr || !keys_) {
    co_await renderQuickKey(w, req, quickKeyError(std::move(card), codes::Server));
    co_return;
  }
  const std::string keyID(chiURLParam(req, "id"));
  // Revoke clears this when the key is not yet refused everywhere, and the notice then says so
  // instead of promising an immediate stop.
  bool everywhere = true;
  auto revoked = co_await keys_->Revoke(keyID, user->ID, &everywhere);
  if (!revoked) {
    log_->Warn("dashboard: cabut kunci cepat gagal",
               {{"err", revoked.error()}, {"key_id", keyID}, {"user_id", user->ID}});
    {
    // Whatever the cause, the user sees not found, and the real error goes to the log. The card
    // from before the attempt is used, so the key keeps its row.
    co_await renderQuickKey(w, req, quickKeyError(std::move(card), codes::NotFound));
    co_return;
  }
  }
  // Read again so the revoked key is gone from the rows, and a key hidden by the row limit can
  // move up into its place.
  views::QuickKeyCardData fresh = co_await quickKeyPage(req);
  fresh.Notice = std::string(lookupMessage(keyNotices(), everywhere ? codes::KeyRevoked : codes::KeyRevokedPending));
  co_await renderQuickKey(w, req, std::move(fresh));
}

}  // namespace qv::web::dashboard
