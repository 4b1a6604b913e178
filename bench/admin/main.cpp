// The statements behind each page of the admin operations console, timed
// at one connection on the year of data that gen.sql writes: each page's
// statements in the order its handler runs them, as prepared statements
// (the server prepares every query once per connection, so the server's
// switch to a generic plan after five runs is part of the figure), then
// one EXPLAIN (ANALYZE, BUFFERS) of each statement as last run.
//
//   bench_admin --db URL --queries catalog.cpp --variant ref|branch
//               [--rounds N] [--explain DIR] [--page NAME]
//   bench_admin --db URL --queries catalog.cpp --roll-up
//
// Before timing, the closed days not yet summed into the daily tables are
// summed, as the first view of a day does; --roll-up does only that.
//
// The query texts come from a generated catalog.cpp (tools/sqlgen), so the
// same program times the tree it was built in and the tree it is compared
// with: run.sh generates both catalogs. --variant picks the statements a
// page runs in that tree ("ref" for the compared tree, "branch" for this
// one). Output: one line per page with the number of statements, the
// median and the 95th percentile in ms; every statement's plan goes to
// DIR/<variant>/<page>.txt, and a sequential scan of a large table is
// reported on standard error.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A statement of a page: a query of the catalog and its arguments. An
// argument "@name" is a value worked out at start (Values); "~" is NULL.
struct Step {
  std::string query;
  std::vector<std::string> args;
};

struct Page {
  std::string name;
  std::vector<Step> ref;     // what the compared tree's handler runs
  std::vector<Step> branch;  // what this tree's handler runs
};

const std::vector<std::string> kLargeTables = {"usage_logs", "transactions", "rate_limit_violations",
                                               "admin_audit_logs"};

// The pages. A step list that is the same in both trees is written once.
std::vector<Page> Pages() {
  const std::vector<Step> base = {
      {"CountUsers", {}},          {"CountActiveUsers", {}},       {"CountModels", {}},
      {"CountActiveModels", {}},   {"CountAiAccounts", {}},        {"CountActiveAiAccounts", {}},
  };
  auto cat = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Step> overview = cat(base, {
      {"UsageSummary", {"@since1d", "~"}},
      {"UsageDailySeries", {"@since14d", "14", "~"}},
      {"ModelIncidents", {"@since1d", "8"}},
      {"ListRecentViolations", {"10"}},
      {"SalesByStatusCurrency", {"@since1d"}},
  });
  // Here the platform figures take whole days from the daily tables, after
  // the check for a closed day to roll up that each view starts with (the
  // roll-up itself runs on the first view of a day only).
  const std::vector<Step> overview_branch = cat(base, {
      {"UsageDaysDue", {}},
      {"PlatformUsageSummary", {"@since1d"}},
      {"PlatformUsageDailySeries", {"14", "@zone"}},
      {"ModelIncidents", {"@since1d", "8"}},
      {"ListRecentViolations", {"10"}},
      {"SalesByStatusCurrency", {"@since1d"}},
  });
  auto metrics = [](const std::string& since) {
    return std::vector<Step>{
        {"UsageSummary", {since, "~"}},
        {"UsageDailySeries", {since, "14", "~"}},
        {"UsageByModel", {since, "12", "~"}},
        {"UsageByAccount", {since, "30"}},
        {"TopUsersByUsage", {since, "10"}},
        {"ModelIncidents", {since, "12"}},
        {"ApiErrorsByModel", {since, "12"}},
        {"ViolationsByTier", {since}},
        {"ListRecentViolations", {"20"}},
        {"CountViolationsSince", {since}},
        {"SalesByStatusCurrency", {since}},
        {"SalesDailySeries", {since, "14"}},
    };
  };
  auto metrics_branch = [](const std::string& since) {
    return std::vector<Step>{
        {"UsageDaysDue", {}},
        {"PlatformUsageSummary", {since}},
        {"PlatformUsageDailySeries", {"14", "@zone"}},
        {"PlatformUsageByModel", {since, "12"}},
        {"UsageByAccount", {since, "30"}},
        {"TopUsersByUsage", {since, "10"}},
        {"ModelIncidents", {since, "12"}},
        {"ApiErrorsByModel", {since, "12"}},
        {"ViolationsByTier", {since}},
        {"ListRecentViolations", {"20"}},
        {"CountViolationsSince", {since}},
        {"SalesByStatusCurrency", {since}},
        {"SalesDailySeries", {"@since15d", "14", "@zone"}},
    };
  };
  // A live figure grid reads only what its cards show.
  const std::vector<Step> overview_live =
      cat(base, {{"UsageDaysDue", {}}, {"PlatformUsageSummary", {"@since1d"}}});
  auto metrics_live = [](const std::string& since) {
    return std::vector<Step>{
        {"UsageDaysDue", {}},
        {"PlatformUsageSummary", {since}},
        {"CountViolationsSince", {since}},
        {"SalesByStatusCurrency", {since}},
    };
  };
  const std::vector<Step> users_search = {
      {"CountUsers", {}},
      {"CountActiveUsers", {}},
      {"CountUsersFiltered", {"@userSearch"}},
      {"ListUsersFiltered", {"25", "0", "@userSearch"}},
  };
  const std::vector<Step> user = {
      {"GetUserByID", {"u1"}},
      {"GetPrimaryOrganizationForUser", {"u1"}},
      {"GetCreditBalanceByOrg", {"o1"}},
      {"SumUsageByUser", {"u1"}},
      {"ListRateLimitViolationsByUser", {"u1", "20"}},
      {"ListApiKeysByUser", {"u1"}},
  };
  const std::vector<Step> user_branch = cat(user, {{"ListTransactionsByUser", {"u1", "10", "0"}}});
  auto audit = [](const std::string& offset, const std::string& search) {
    return std::vector<Step>{
        {"ListAuditActionCounts", {}},
        {"ListAuditTargetTypes", {}},
        {"CountAdminAuditLogsFiltered", {"~", "~", search}},
        {"ListAdminAuditLogsFiltered", {"25", offset, "~", "~", search}},
    };
  };
  // Here the option lists come from the counts the log's triggers keep
  // ("audit-options" is what they cost alone); page 1 and a search read the
  // newest entries and the last page the oldest ones.
  auto audit_branch = [](const std::string& query, const std::string& limit, const std::string& search) {
    return std::vector<Step>{
        {"ListAuditActionCounts", {}},
        {"ListAuditTargetTypes", {}},
        {"CountAdminAuditLogsFiltered", {"~", "~", search, "101"}},
        {query, {limit, "0", "~", "~", search, "~", "~"}},
    };
  };
  const std::vector<Step> audit_options = {{"ListAuditActionCounts", {}}, {"ListAuditTargetTypes", {}}};
  return {
      {"overview", overview, overview_branch},
      {"overview-live", overview, overview_live},
      {"metrics-24h", metrics("@since1d"), metrics_branch("@since1d")},
      {"metrics-24h-live", metrics("@since1d"), metrics_live("@since1d")},
      {"metrics-7d", metrics("@since7d"), metrics_branch("@since7d")},
      {"metrics-30d", metrics("@since30d"), metrics_branch("@since30d")},
      {"metrics-30d-live", metrics("@since30d"), metrics_live("@since30d")},
      {"monitor", {{"ListAiAccounts", {}}}, {{"ListAiAccounts", {}}}},
      {"users-search", users_search, users_search},
      {"user-100k", user, user_branch},
      {"audit-first", audit("0", "~"), audit_branch("ListAdminAuditLogsBefore", "25", "~")},
      {"audit-last", audit("@auditLastOffset", "~"),
       audit_branch("ListAdminAuditLogsAfter", "@auditLastRows", "~")},
      {"audit-search-ip", audit("0", "@auditIP"), audit_branch("ListAdminAuditLogsBefore", "25", "@auditIP")},
      {"audit-search-word", audit("0", "@auditWord"), audit_branch("ListAdminAuditLogsBefore", "25", "@auditWord")},
      {"audit-options", audit_options, audit_options},
  };
}

std::string Text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// name -> SQL text, from the query table of a generated catalog.cpp.
std::map<std::string, std::string> Catalog(const std::string& path) {
  const std::string text = Text(path);
  std::map<std::string, std::string> out;
  static const std::regex entry(R"re(\{"(\w+)", ":\w+", R"__sql__\()re");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    const std::size_t from = it->position() + it->length();
    const std::size_t to = text.find(")__sql__\"", from);
    if (to == std::string::npos) break;
    out[(*it)[1]] = text.substr(from, to - from);
  }
  return out;
}

// A UTC time as PostgreSQL reads it.
std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
  return buf;
}

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Res = std::unique_ptr<PGresult, void (*)(PGresult*)>;

Res Must(PGconn* c, PGresult* r, const std::string& what) {
  Res res(r, PQclear);
  const auto st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  return res;
}

std::string Scalar(PGconn* c, const std::string& sql) {
  Res r = Must(c, PQexec(c, sql.c_str()), sql);
  return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

// Sums the closed days due into the daily tables, with the tree's own
// statements (a tree without daily tables has nothing to sum).
void RollUp(PGconn* c, const std::map<std::string, std::string>& sql) {
  const auto due = sql.find("UsageDaysDue");
  const auto roll = sql.find("RollUpUsageDays");
  if (due == sql.end() || roll == sql.end() || Scalar(c, due->second) != "t") return;
  const auto start = Clock::now();
  Must(c, PQexec(c, roll->second.c_str()), "RollUpUsageDays");
  std::fprintf(stderr, "rolled up the closed days in %.0f ms\n",
               std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// The values the pages' arguments name, worked out once.
std::map<std::string, std::string> Values(PGconn* c) {
  const auto now = std::chrono::system_clock::now();
  const auto days = [&](int n) { return TimeText(now - std::chrono::hours(24 * n)); };
  std::map<std::string, std::string> v = {
      {"@since1d", days(1)},   {"@since7d", days(7)},   {"@since14d", days(14)},
      {"@since15d", days(15)}, {"@since30d", days(30)}, {"@userSearch", "ayu"},
      {"@auditWord", "pelanggan"},
      // The display zone the pages' day series are cut in: the default one.
      {"@zone", "Asia/Jakarta"},
  };
  // An address the log holds, as an administrator would paste it.
  v["@auditIP"] = Scalar(c, "SELECT split_part(ip_address, ':', 1) FROM admin_audit_logs ORDER BY created_at DESC, id "
                            "LIMIT 1 OFFSET 1000");
  const long total = std::stol(Scalar(c, "SELECT count(*) FROM admin_audit_logs"));
  const long last = std::max(0L, (total - 1) / 25 * 25);
  v["@auditLastOffset"] = std::to_string(last);
  v["@auditLastRows"] = std::to_string(total - last);
  return v;
}

struct Prepared {
  std::string name;
  std::vector<std::optional<std::string>> args;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void Run(PGconn* c, const Prepared& p) {
  std::vector<const char*> values;
  for (const auto& a : p.args) values.push_back(a ? a->c_str() : nullptr);
  Must(c, PQexecPrepared(c, p.name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0),
       p.name);
}

std::string Explain(PGconn* c, const Prepared& p) {
  std::string sql = "EXPLAIN (ANALYZE, BUFFERS) EXECUTE " + p.name;
  if (!p.args.empty()) {
    sql += "(";
    for (std::size_t i = 0; i < p.args.size(); ++i) {
      if (i > 0) sql += ", ";
      if (!p.args[i]) {
        sql += "NULL";
        continue;
      }
      char* lit = PQescapeLiteral(c, p.args[i]->c_str(), p.args[i]->size());
      sql += lit;
      PQfreemem(lit);
    }
    sql += ")";
  }
  Res r = Must(c, PQexec(c, sql.c_str()), sql);
  std::string out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out += std::string(PQgetvalue(r.get(), i, 0)) + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db, queries, variant = "branch", explain_dir, only;
  int rounds = 15;
  bool roll_up_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--roll-up") {
      roll_up_only = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string val = argv[++i];
    if (k == "--db") db = val;
    else if (k == "--queries") queries = val;
    else if (k == "--variant") variant = val;
    else if (k == "--rounds") rounds = std::max(1, std::atoi(val.c_str()));
    else if (k == "--explain") explain_dir = val;
    else if (k == "--page") only = val;
  }
  if (db.empty() || queries.empty() || (variant != "ref" && variant != "branch")) {
    std::fprintf(stderr, "usage: bench_admin --db URL --queries catalog.cpp --variant ref|branch [--rounds N] "
                         "[--explain DIR] [--page NAME] | --roll-up\n");
    return 2;
  }
  const auto sql = Catalog(queries);
  Conn conn(PQconnectdb(db.c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s\n", PQerrorMessage(conn.get()));
    return 1;
  }
  PGconn* c = conn.get();
  Must(c, PQexec(c, "SET TIME ZONE 'UTC'"), "time zone");
  RollUp(c, sql);
  if (roll_up_only) return 0;
  const auto values = Values(c);

  struct Timed {
    std::string name;
    std::vector<Prepared> steps;
    std::vector<std::string> queries;
    std::vector<double> ms;
  };
  std::vector<Timed> pages;
  int next = 0;
  for (const auto& page : Pages()) {
    if (!only.empty() && page.name != only) continue;
    Timed t{page.name, {}, {}, {}};
    for (const auto& step : variant == "ref" ? page.ref : page.branch) {
      const auto it = sql.find(step.query);
      if (it == sql.end()) {
        std::fprintf(stderr, "%s: no query %s in %s\n", page.name.c_str(), step.query.c_str(), queries.c_str());
        return 1;
      }
      Prepared p{"b" + std::to_string(++next), {}};
      for (const auto& a : step.args) {
        if (a == "~") p.args.emplace_back(std::nullopt);
        else if (a.starts_with("@")) p.args.emplace_back(values.at(a));
        else p.args.emplace_back(a);
      }
      Must(c, PQprepare(c, p.name.c_str(), it->second.c_str(), 0, nullptr), step.query);
      t.steps.push_back(std::move(p));
      t.queries.push_back(step.query);
    }
    pages.push_back(std::move(t));
  }

  // Six warm-up rounds settle each statement's plan (custom or generic),
  // then the pages take turns round by round.
  for (int r = -6; r < rounds; ++r) {
    for (auto& page : pages) {
      const auto start = Clock::now();
      for (const auto& s : page.steps) Run(c, s);
      if (r >= 0) page.ms.push_back(Ms(Clock::now() - start));
    }
  }
  for (const auto& page : pages) {
    std::printf("%-20s %3zu statements  p50 %8.2f ms  p95 %8.2f ms\n", page.name.c_str(), page.steps.size(),
                Quantile(page.ms, 0.5), Quantile(page.ms, 0.95));
  }

  if (!explain_dir.empty()) {
    const std::filesystem::path dir = std::filesystem::path(explain_dir) / variant;
    std::filesystem::create_directories(dir);
    for (const auto& page : pages) {
      std::ofstream f(dir / (page.name + ".txt"));
      for (std::size_t i = 0; i < page.steps.size(); ++i) {
        const std::string plan = Explain(c, page.steps[i]);
        f << "== " << page.queries[i] << "\n" << plan << "\n";
        for (const auto& table : kLargeTables) {
          if (plan.find("Seq Scan on " + table + " ") != std::string::npos) {
            std::fprintf(stderr, "%s %s: %s reads %s whole\n", variant.c_str(), page.name.c_str(),
                         page.queries[i].c_str(), table.c_str());
          }
        }
      }
    }
  }
  return 0;
}
