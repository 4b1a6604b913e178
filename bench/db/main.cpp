// The named queries of the admin consoles, sign-in, webhooks and API-key
// deletion on a database the size of a busy gateway, timed through the
// query layer (prepared statements, as the server runs them) before and
// after the tenth migration in the same run; then the cost of logging one
// request with and without it; then the choice of index for usage_logs
// (created_at): B-tree against BRIN, on the freshly filled log and again
// after a key deletion and a week of new usage.
//
//   QV_TEST_DATABASE_URL=postgres://... bench_db [--days N] [--runs N] [--print-fill]
//
// The fill: 20k users with their personal workspaces, 10k invitations,
// 30k API keys, 50 models, 10 upstream accounts, 1M usage rows spread
// evenly over the last --days days (365) in time order, one workspace, user
// and key holding 200k of them, 200k request-log rows, 50k rate-limit
// violations, 200k audit rows, 100k purchases and 100k webhook events.
// --print-fill prints it as SQL, to look at plans on a database of one's
// own.
//
// A query's figure is the median of --runs runs (11) after one warm-up, so
// the server's switch to a generic plan after five runs is included; the
// fastest run is shown beside it, for a machine busy with other work. The
// insert cost moves with the machine's load far more than with an index or
// two, so the schema states take turns four times over and each figure is
// the median of the turns; the write-ahead log written per insert, which
// load does not move, is shown beside the times.
#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/migrate/migrate.hpp"
#include "db/sqlc/queries.hpp"
#include "platform/postgres/pool.hpp"
#include "support/services.hpp"

namespace {

namespace asio = boost::asio;
using namespace qv;
using Clock = std::chrono::steady_clock;
using sqlcgen::Queries;

const Sentinel ErrRollback{"rolled back on purpose"};

struct Options {
  int days = 365;
  int runs = 11;
  bool print_fill = false;
};

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The fill, one statement at a time. Times are spread evenly over the last
// `days` days in insert order, as a log grows.
std::vector<std::string> FillStatements(int days) {
  const std::string span = std::to_string(days);
  auto at = [&](const std::string& i, const std::string& n) {
    return "now() - interval '1 day' * " + span + " * (" + n + " - " + i + ")::float8 / " + n;
  };
  return {
      "INSERT INTO users (id, email, name, role, created_at, updated_at, last_activity_at)"
      " SELECT 'u' || i, 'user' || i || '@contoh.id', 'Pengguna ' || i,"
      "        (CASE WHEN i <= 10 THEN 'ADMIN' ELSE 'USER' END)::role, " + at("i", "20000") + ", now(), now()"
      "   FROM generate_series(1, 20000) i",
      "INSERT INTO organizations (id, name, slug, type, owner_id, created_at)"
      " SELECT 'o' || i, 'Ruang ' || i, 'ruang-' || i, 'PERSONAL', 'u' || i, " + at("i", "20000") +
      "   FROM generate_series(1, 20000) i",
      "INSERT INTO organization_members (id, organization_id, user_id, role)"
      " SELECT 'om' || i, 'o' || i, 'u' || i, 'OWNER' FROM generate_series(1, 20000) i",
      "INSERT INTO organization_invites (id, organization_id, email, role, invited_by_id)"
      " SELECT 'oi' || i, 'o' || (i % 20000 + 1), 'tamu' || i || '@contoh.id', 'MEMBER', 'u' || (i % 20000 + 1)"
      "   FROM generate_series(1, 10000) i",
      "INSERT INTO user_credit_balances (id, user_id, organization_id, balance)"
      " SELECT 'b' || i, 'u' || i, 'o' || i, 1000 FROM generate_series(1, 20000) i",
      "INSERT INTO models (id, slug, display_name, rate_in, rate_out)"
      " SELECT 'm' || i, 'model-' || i, 'Model ' || i, 1.5, 6 FROM generate_series(1, 50) i",
      "INSERT INTO model_details (id, model_id, icon)"
      " SELECT 'md' || i, 'm' || i, 'asset:model.svg' FROM generate_series(1, 40) i",
      "INSERT INTO ai_accounts (id, name, api_key)"
      " SELECT 'a' || i, 'Akun ' || i, 'enc:1:00:00:00' FROM generate_series(1, 10) i",
      "INSERT INTO packages (id, title, price_idr, credit_amount)"
      " SELECT 'p' || i, 'Paket ' || i, 100000 * i, 1000 * i FROM generate_series(1, 5) i",
      // k1 and k2 are revoked: the heavy and a lightly used key to delete.
      "INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, revoked_at, created_at)"
      " SELECT 'k' || i, 'u' || ((i - 1) % 20000 + 1), 'o' || ((i - 1) % 20000 + 1), 'Kunci ' || i,"
      "        md5('k' || i) || md5('h' || i), 'sk-qv-' || left(md5('k' || i), 8),"
      "        CASE WHEN i <= 2 THEN now() END, " + at("i", "30000") +
      "   FROM generate_series(1, 30000) i",
      // Every fifth row is the heavy key's (k1, user u1, workspace o1); the
      // rest spread over k2..k30000 and their owners.
      "INSERT INTO usage_logs (id, request_id, user_id, organization_id, api_key_id, model_id, ai_account_id,"
      "                        streamed, outcome, usage_source, commit_trigger, tokens_in, tokens_out,"
      "                        credits_charged, failover_attempts, ttfb_ms, duration_ms, created_at)"
      " SELECT 'l' || i, 'req-' || i, 'u' || ((k - 1) % 20000 + 1), 'o' || ((k - 1) % 20000 + 1), 'k' || k,"
      "        'm' || (1 + i % 50), CASE WHEN i % 20 <> 0 THEN 'a' || (1 + i % 10) END, i % 3 = 0,"
      "        (CASE WHEN i % 50 = 0 THEN 'ERROR' WHEN i % 97 = 0 THEN 'ABORTED' ELSE 'SUCCESS' END)::usage_outcome,"
      "        'PROVIDER', 'ON_FINISH', 100 + i % 900, 50 + i % 400, (i % 1000) / 1000.0 + 0.000123,"
      "        (i % 50 = 0)::int, 200 + i % 300, 800 + i % 5000, " + at("i", "1000000") +
      "   FROM generate_series(1, 1000000) i,"
      "        LATERAL (SELECT CASE WHEN i % 5 = 0 THEN 1 ELSE 2 + (i::bigint * 7919) % 29999 END AS k) s",
      "INSERT INTO api_request_logs (id, request_id, user_id, api_key_id, model_slug, organization_id, status, ok,"
      "                              error_code, error_type, duration_ms, created_at)"
      " SELECT 'r' || i, 'req-' || i, 'u' || ((k - 1) % 20000 + 1), 'k' || k, 'model-' || (1 + i % 50),"
      "        'o' || ((k - 1) % 20000 + 1), CASE WHEN i % 20 = 0 THEN 502 ELSE 200 END, i % 20 <> 0,"
      "        CASE WHEN i % 20 = 0 THEN 'UPSTREAM_ERROR' END, CASE WHEN i % 20 = 0 THEN 'upstream' END, 900,"
      "        " + at("i", "200000") +
      "   FROM generate_series(1, 200000) i,"
      "        LATERAL (SELECT CASE WHEN i % 5 = 0 THEN 1 ELSE 2 + (i::bigint * 7919) % 29999 END AS k) s",
      "INSERT INTO rate_limit_violations (id, user_id, api_key_id, tier, limit_per_minute, window_count,"
      "                                   cooldown_seconds, cooldown_until, origin, created_at)"
      " SELECT 'v' || i, 'u' || ((k - 1) % 20000 + 1), 'k' || k, 1 + i % 3, 60, 61, 60, now(), 'API', " +
      at("i", "50000") +
      "   FROM generate_series(1, 50000) i,"
      "        LATERAL (SELECT CASE WHEN i % 5 = 0 THEN 1 ELSE 2 + (i::bigint * 7919) % 29999 END AS k) s",
      "INSERT INTO admin_audit_logs (id, admin_id, action, target_type, target_id, reason, before, after,"
      "                              ip_address, user_agent, created_at)"
      " SELECT 'al' || i, 'u' || (1 + i % 10),"
      "        (ARRAY['model.create', 'model.update', 'account.update', 'user.role', 'user.disable',"
      "               'credit.grant', 'gateway.update', 'transaction.bypass', 'setting.update',"
      "               'route.update', 'package.update', 'user.close'])[1 + i % 12],"
      "        (ARRAY['model', 'account', 'user', 'gateway', 'transaction', 'setting'])[1 + i % 6],"
      "        'id' || i, 'alasan ' || i, '{\"a\": 1}', '{\"a\": 2}', '10.0.0.1', 'Mozilla/5.0', " +
      at("i", "200000") + "   FROM generate_series(1, 200000) i",
      "INSERT INTO transactions (id, user_id, organization_id, package_id, category, currency, amount, status,"
      "                          due_at, auto_fail_at, paid_at, activated_at, provider_reference, created_at,"
      "                          credit_amount, title)"
      " SELECT 't' || i, 'u' || (i % 20000 + 1), 'o' || (i % 20000 + 1), CASE WHEN i % 4 <> 0 THEN 'p' || (1 + i % 5) END,"
      "        'DOMESTIC', 'IDR', 100000,"
      "        (CASE WHEN i % 10 < 7 THEN 'SUCCESS' WHEN i % 10 < 9 THEN 'FAILED' WHEN i % 20 = 9 THEN 'PENDING'"
      "              ELSE 'ADMIN_REVIEW' END)::transaction_status,"
      "        c + interval '1 hour', c + interval '1 day',"
      "        CASE WHEN i % 10 < 7 THEN c END, CASE WHEN i % 10 < 7 THEN c END,"
      "        CASE WHEN i % 20 <> 9 THEN 'PKS-' || i END, c, 1000, 'Isi ulang'"
      "   FROM generate_series(1, 100000) i, LATERAL (SELECT " + at("i", "100000") + " AS c) s",
      "INSERT INTO webhook_events (id, provider, event_id, type, status, transaction_id, payload, received_at,"
      "                            processed_at, duration_ms)"
      " SELECT 'w' || i, 'pakasir', 'evt-' || i, 'payment.paid', 'PROCESSED', 't' || i, '{\"amount\": 100000}',"
      "        " + at("i", "100000") + ", now(), 12"
      "   FROM generate_series(1, 100000) i",
  };
}

using Step = std::function<Task<Result<void>>(const Queries&)>;

template <class T>
Result<void> Done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

struct Probe {
  std::string name;
  double target_ms;  // 0: no target, shown for what else the indexes serve
  bool uses_created_at;  // reads usage_logs by time: measured again with BRIN
  Step step;
};

sqlcgen::Time Ago(std::chrono::hours h) {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() - h);
}

std::vector<Probe> Probes() {
  using std::chrono::hours;
  std::vector<Probe> out;
  out.push_back({"GetUserByEmail", 20, false, [](const Queries& q) -> Task<Result<void>> {
                   co_return Done(co_await q.GetUserByEmail("USER12345@Contoh.ID"));
                 }});
  out.push_back({"ListInvitesByEmail", 20, false, [](const Queries& q) -> Task<Result<void>> {
                   co_return Done(co_await q.ListInvitesByEmail("Tamu777@contoh.id"));
                 }});
  out.push_back({"GetTransactionByProviderReference", 20, false, [](const Queries& q) -> Task<Result<void>> {
                   co_return Done(co_await q.GetTransactionByProviderReference("PKS-54321"));
                 }});
  out.push_back({"ListAdminAuditLogsFiltered (no filter)", 20, false, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::ListAdminAuditLogsFilteredParams p{50, 0, std::nullopt, std::nullopt, std::nullopt};
                   co_return Done(co_await q.ListAdminAuditLogsFiltered(p));
                 }});
  out.push_back({"ListTransactions (no filter)", 20, false, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::ListTransactionsParams p{50, 0, std::nullopt};
                   co_return Done(co_await q.ListTransactions(p));
                 }});
  out.push_back({"ListWebhookEvents", 20, false, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::ListWebhookEventsParams p{50, 0};
                   co_return Done(co_await q.ListWebhookEvents(p));
                 }});
  out.push_back({"UsageSummary (7 days, all)", 20, true, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::UsageSummaryParams p{Ago(hours(24 * 7)), std::nullopt};
                   co_return Done(co_await q.UsageSummary(p));
                 }});
  out.push_back({"TopUsersByUsage (1 day)", 20, true, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::TopUsersByUsageParams p{Ago(hours(24)), 10};
                   co_return Done(co_await q.TopUsersByUsage(p));
                 }});
  out.push_back({"ListUsageByOrgDetailed (offset 100k)", 20, false, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::ListUsageByOrgDetailedParams p{"o1", 50, 100000};
                   co_return Done(co_await q.ListUsageByOrgDetailed(p));
                 }});
  // The rest of the admin metrics that read usage by time over every
  // workspace, and the lists beside them: no target of their own.
  out.push_back({"UsageByModel (7 days, all)", 0, true, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::UsageByModelParams p{Ago(hours(24 * 7)), 20, std::nullopt};
                   co_return Done(co_await q.UsageByModel(p));
                 }});
  out.push_back({"UsageByAccount (7 days)", 0, true, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::UsageByAccountParams p{Ago(hours(24 * 7)), 20};
                   co_return Done(co_await q.UsageByAccount(p));
                 }});
  out.push_back({"UsageDailySeries (30 days, all)", 0, true, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::UsageDailySeriesParams p{Ago(hours(24 * 30)), 30, std::nullopt};
                   co_return Done(co_await q.UsageDailySeries(p));
                 }});
  out.push_back({"ModelIncidents (1 day)", 0, true, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::ModelIncidentsParams p{Ago(hours(24)), 20};
                   co_return Done(co_await q.ModelIncidents(p));
                 }});
  out.push_back({"UsageSummary (7 days, big workspace)", 0, false, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::UsageSummaryParams p{Ago(hours(24 * 7)), std::string("o1")};
                   co_return Done(co_await q.UsageSummary(p));
                 }});
  out.push_back({"ListRecentViolations", 0, false, [](const Queries& q) -> Task<Result<void>> {
                   co_return Done(co_await q.ListRecentViolations(50));
                 }});
  out.push_back({"CountViolationsSince (1 day)", 0, false, [](const Queries& q) -> Task<Result<void>> {
                   co_return Done(co_await q.CountViolationsSince(Ago(hours(24))));
                 }});
  out.push_back({"SalesByStatusCurrency (30 days)", 0, false, [](const Queries& q) -> Task<Result<void>> {
                   co_return Done(co_await q.SalesByStatusCurrency(Ago(hours(24 * 30))));
                 }});
  out.push_back({"ListUsersFiltered (no search)", 0, false, [](const Queries& q) -> Task<Result<void>> {
                   const sqlcgen::ListUsersFilteredParams p{50, 0, std::nullopt};
                   co_return Done(co_await q.ListUsersFiltered(p));
                 }});
  return out;
}

class Bench {
public:
  Bench(postgres::Pool& pool, Options opt) : pool_(pool), q_(pool), opt_(opt) {}

  struct Timing {
    double median_ms = 0;
    double best_ms = 0;  // what the query costs when the machine lets it run
  };

  // One step's milliseconds over the runs, after a warm-up run.
  Task<Result<Timing>> Time(const Step& step) {
    std::vector<double> ms;
    for (int run = 0; run <= opt_.runs; ++run) {
      const auto start = Clock::now();
      if (auto r = co_await step(q_); !r) co_return Fail(r.error());
      if (run > 0) ms.push_back(Ms(Clock::now() - start));
    }
    const double best = *std::min_element(ms.begin(), ms.end());
    co_return Timing{Median(std::move(ms)), best};
  }

  // Median milliseconds of DeleteApiKey on one revoked key, each run in a
  // transaction rolled back afterwards so the key and its rows stay.
  Task<Result<double>> TimeDelete(std::string key, int runs) {
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
      double took = 0;
      auto r = co_await pool_.Tx([&](postgres::DBTX& tx) { return DeleteAndRollBack(tx, key, took); });
      if (!r && !r.error().Is(ErrRollback)) co_return Fail(r.error());
      ms.push_back(took);
    }
    // The rolled-back updates leave dead rows that the next phase should
    // not pay for; autovacuum would remove them on a live server.
    if (auto r = co_await pool_.Query("VACUUM usage_logs, api_request_logs, rate_limit_violations", {}); !r) {
      co_return Fail(r.error());
    }
    co_return Median(std::move(ms));
  }

  struct InsertCost {
    double wall_us = 0;    // per insert, as the caller waits for it
    double cpu_us = 0;     // per insert, of the server's sessions: less moved by other load
    double wal_bytes = 0;  // per insert: the row and its index entries, not moved by load at all
  };

  // The cost of InsertUsageLog through the query layer (one round trip and
  // commit each), the median of three rounds of `count`.
  Task<Result<InsertCost>> TimeInserts(int count) {
    std::vector<double> wall, cpu, wal;
    for (int round = 0; round < 3; ++round) {
      auto wal_before = co_await WalBytes();
      if (!wal_before) co_return Fail(wal_before.error());
      auto cpu_before = co_await ServerCpuNs();
      if (!cpu_before) co_return Fail(cpu_before.error());
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        sqlcgen::InsertUsageLogParams p = NextInsert();
        if (auto r = co_await q_.InsertUsageLog(p); !r) co_return Fail(r.error());
      }
      wall.push_back(Ms(Clock::now() - start) * 1000 / count);
      auto cpu_after = co_await ServerCpuNs();
      if (!cpu_after) co_return Fail(cpu_after.error());
      cpu.push_back((*cpu_after - *cpu_before) / 1000.0 / count);
      auto wal_after = co_await WalBytes();
      if (!wal_after) co_return Fail(wal_after.error());
      wal.push_back((*wal_after - *wal_before) / count);
    }
    co_return InsertCost{Median(std::move(wall)), Median(std::move(cpu)), Median(std::move(wal))};
  }

  // The server's CPU microseconds per row of one INSERT ... SELECT of
  // `count` usage rows: a row and its index entries, without round trips.
  Task<Result<double>> TimeBulkInsert(int count) {
    std::vector<double> per_row;
    for (int round = 0; round < 3; ++round) {
      const std::string first = std::to_string(next_ + 1), last = std::to_string(next_ + count);
      next_ += count;
      const std::string sql =
          "INSERT INTO usage_logs (id, request_id, user_id, organization_id, api_key_id, model_id, ai_account_id,"
          "                        usage_source, commit_trigger, tokens_in, tokens_out, credits_charged)"
          " SELECT 'bench' || i, 'bench-req-' || i, 'u' || ((k - 1) % 20000 + 1), 'o' || ((k - 1) % 20000 + 1),"
          "        'k' || k, 'm' || (1 + i % 50), 'a' || (1 + i % 10), 'PROVIDER', 'ON_FINISH', 100, 50, 0.25"
          "   FROM generate_series(" + first + ", " + last + ") i,"
          "        LATERAL (SELECT 2 + (i::bigint * 7919) % 29999 AS k) s";
      auto cpu_before = co_await ServerCpuNs();
      if (!cpu_before) co_return Fail(cpu_before.error());
      if (auto r = co_await pool_.Query(sql, {}); !r) co_return Fail(r.error());
      auto cpu_after = co_await ServerCpuNs();
      if (!cpu_after) co_return Fail(cpu_after.error());
      per_row.push_back((*cpu_after - *cpu_before) / 1000.0 / count);
    }
    co_return Median(std::move(per_row));
  }

  // Takes the rows the insert measurements wrote out again, so the next
  // phase reads the same log: they are all of the last minutes and would
  // swell every time window.
  Task<Result<void>> RemoveInserted() {
    if (auto r = co_await pool_.Query("DELETE FROM usage_logs WHERE request_id LIKE 'bench-req-%'", {}); !r) {
      co_return Fail(r.error());
    }
    if (auto r = co_await pool_.Query("VACUUM usage_logs", {}); !r) co_return Fail(r.error());
    co_return Ok();
  }

private:
  // Where the server's write-ahead log has got to, in bytes.
  Task<Result<double>> WalBytes() {
    auto rs = co_await pool_.Query("SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '0/0')", {});
    if (!rs) co_return Fail(rs.error());
    co_return std::stod(std::string(rs->Value(0, 0)));
  }

  // Nanoseconds on CPU so far of every session of the pool, from the
  // kernel's scheduler statistics (server and bench share the machine).
  Task<Result<double>> ServerCpuNs() {
    auto rs = co_await pool_.Query(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND backend_type = 'client backend'",
        {});
    if (!rs) co_return Fail(rs.error());
    double ns = 0;
    for (int row = 0; row < rs->Rows(); ++row) {
      std::ifstream f("/proc/" + std::string(rs->Value(row, 0)) + "/schedstat");
      double on_cpu = 0;
      if (!(f >> on_cpu)) co_return Fail("cannot read the scheduler statistics of the server's sessions");
      ns += on_cpu;
    }
    co_return ns;
  }

  static Task<Result<void>> DeleteAndRollBack(postgres::DBTX& tx, const std::string& key, double& took) {
    const Queries q(tx);
    const auto start = Clock::now();
    auto r = co_await q.DeleteApiKey(key);
    took = Ms(Clock::now() - start);
    if (!r) co_return r;
    co_return Fail(ErrRollback);
  }

  sqlcgen::InsertUsageLogParams NextInsert() {
    const long i = ++next_;
    const long k = 2 + (i * 7919) % 29999;
    const std::string owner = std::to_string((k - 1) % 20000 + 1);
    sqlcgen::InsertUsageLogParams p;
    p.ID = "bench" + std::to_string(i);
    p.RequestID = "bench-req-" + std::to_string(i);
    p.UserID = "u" + owner;
    p.OrganizationID = "o" + owner;
    p.ApiKeyID = "k" + std::to_string(k);
    p.ModelID = "m" + std::to_string(1 + i % 50);
    p.AiAccountID = "a" + std::to_string(1 + i % 10);
    p.UsageSource = sqlcgen::UsageSource::PROVIDER;
    p.CommitTrigger = sqlcgen::CommitTrigger::ON_FINISH;
    p.TokensIn = 120;
    p.TokensOut = 80;
    p.CreditsCharged = decimal::Decimal::Parse("0.250000").value();
    p.TtfbMs = 300;
    p.DurationMs = 1200;
    return p;
  }

  postgres::Pool& pool_;
  Queries q_;
  Options opt_;
  long next_ = 0;
};

// Query figures of one state of the schema.
struct QueryFigures {
  std::vector<double> ms;       // median, by probe; 0 where not measured
  std::vector<double> best_ms;  // the fastest run, by probe
  double delete_heavy_ms = 0, delete_light_ms = 0;
  std::string load;
};

Task<Result<QueryFigures>> MeasureQueries(Bench& bench, const std::vector<Probe>& probes, bool only_created_at,
                                          bool deletes) {
  QueryFigures f;
  f.load = LoadAverage();
  for (const auto& p : probes) {
    if (only_created_at && !p.uses_created_at) {
      f.ms.push_back(0);
      f.best_ms.push_back(0);
      continue;
    }
    auto t = co_await bench.Time(p.step);
    if (!t) co_return Fail(Wrap(p.name, t.error()));
    f.ms.push_back(t->median_ms);
    f.best_ms.push_back(t->best_ms);
    std::fprintf(stderr, "  %-40s %10.2f ms (best %.2f)\n", p.name.c_str(), t->median_ms, t->best_ms);
  }
  if (deletes) {
    auto light = co_await bench.TimeDelete("k2", 5);
    if (!light) co_return Fail(Wrap("delete light key", light.error()));
    f.delete_light_ms = *light;
    auto heavy = co_await bench.TimeDelete("k1", 3);
    if (!heavy) co_return Fail(Wrap("delete heavy key", heavy.error()));
    f.delete_heavy_ms = *heavy;
    std::fprintf(stderr, "  DeleteApiKey light %.1f ms, heavy %.1f ms\n", f.delete_light_ms, f.delete_heavy_ms);
  }
  f.load += " -> " + LoadAverage();
  co_return f;
}

// Insert figures of one state, each the median over the rounds.
struct InsertFigures {
  std::vector<double> wall_us, cpu_us, wal_bytes, bulk_cpu_us;
};

Task<Result<void>> MeasureInserts(Bench& bench, InsertFigures& into) {
  auto ins = co_await bench.TimeInserts(2000);
  if (!ins) co_return Fail(Wrap("InsertUsageLog", ins.error()));
  auto bulk = co_await bench.TimeBulkInsert(20000);
  if (!bulk) co_return Fail(Wrap("bulk insert", bulk.error()));
  into.wall_us.push_back(ins->wall_us);
  into.cpu_us.push_back(ins->cpu_us);
  into.wal_bytes.push_back(ins->wal_bytes);
  into.bulk_cpu_us.push_back(*bulk);
  std::fprintf(stderr, "  InsertUsageLog %.1f us (server CPU %.1f us, WAL %.0f bytes), bulk %.2f us/row\n",
               ins->wall_us, ins->cpu_us, ins->wal_bytes, *bulk);
  co_return co_await bench.RemoveInserted();
}

Task<Result<void>> Exec(postgres::Pool& pool, const std::string& sql) {
  auto r = co_await pool.Query(sql, {});
  if (!r) co_return Fail(Wrap(sql.substr(0, 60), r.error()));
  co_return Ok();
}

// The schema states compared: the nine files; the ten; the ten with a BRIN
// index on usage_logs (created_at) in place of the B-tree; and the ten with
// the provider-key index of the usage log kept whole instead of partial.
enum class State { kNine, kTen, kBrin, kWholeProviderIndex };

class Schema {
public:
  Schema(postgres::Pool& pool, std::span<const migrate::Migration> all) : pool_(pool), all_(all) {}

  // Every change goes through the ten files as written.
  Task<Result<void>> Set(State want) {
    if (want == state_) co_return Ok();
    if (state_ == State::kNine) {
      if (auto r = co_await migrate::Up(pool_, all_); !r) co_return Fail(r.error());
    } else if (state_ == State::kBrin) {
      if (auto r = co_await Replace("usage_logs_created_idx", "(created_at)"); !r) co_return r;
    } else if (state_ == State::kWholeProviderIndex) {
      if (auto r = co_await Replace("usage_logs_provider_key_created_idx", kProviderIndex + kPartial); !r) co_return r;
    }
    state_ = State::kTen;
    if (want == State::kNine) {
      if (auto r = co_await migrate::DownTo(pool_, all_, 9); !r) co_return Fail(r.error());
    } else if (want == State::kBrin) {
      if (auto r = co_await Replace("usage_logs_created_idx", "USING brin (created_at)"); !r) co_return r;
    } else if (want == State::kWholeProviderIndex) {
      if (auto r = co_await Replace("usage_logs_provider_key_created_idx", kProviderIndex); !r) co_return r;
    }
    state_ = want;
    co_return Ok();
  }

private:
  inline static const std::string kProviderIndex = "(user_provider_key_id, created_at)";
  inline static const std::string kPartial = " WHERE user_provider_key_id IS NOT NULL";

  Task<Result<void>> Replace(const std::string& name, const std::string& definition) {
    if (auto r = co_await Exec(pool_, "DROP INDEX " + name); !r) co_return r;
    co_return co_await Exec(pool_, "CREATE INDEX " + name + " ON usage_logs " + definition);
  }

  postgres::Pool& pool_;
  std::span<const migrate::Migration> all_;
  State state_ = State::kNine;
};

const char* StateName(State s) {
  switch (s) {
    case State::kNine: return "nine files";
    case State::kTen: return "ten files";
    case State::kBrin: return "ten, BRIN on created_at";
    case State::kWholeProviderIndex: return "ten, whole provider-key index";
  }
  return "";
}

double Med(const std::vector<double>& v) { return Median(v); }

Task<Result<void>> Run(std::string url, Options opt) {
  auto opened = co_await postgres::New(url, 2);
  if (!opened) co_return Fail(opened.error());
  postgres::Pool& pool = **opened;
  auto all = migrate::Embedded();
  if (!all) co_return Fail(all.error());
  if (all->size() < 10 || all->back().version != 10) co_return Fail("the tenth migration is not built in");
  const std::span<const migrate::Migration> nine = std::span<const migrate::Migration>(*all).first(9);
  if (auto r = co_await migrate::Up(pool, nine); !r) co_return Fail(r.error());
  Schema schema(pool, *all);

  std::fprintf(stderr, "filling (load %s)\n", LoadAverage().c_str());
  auto start = Clock::now();
  for (const auto& s : FillStatements(opt.days)) {
    if (auto r = co_await Exec(pool, s); !r) co_return r;
  }
  if (auto r = co_await Exec(pool, "VACUUM ANALYZE"); !r) co_return r;
  const double fill_s = Ms(Clock::now() - start) / 1000;
  std::fprintf(stderr, "filled in %.1f s\n", fill_s);

  Bench bench(pool, opt);
  const auto probes = Probes();
  std::fprintf(stderr, "before\n");
  auto before = co_await MeasureQueries(bench, probes, false, true);
  if (!before) co_return Fail(before.error());

  start = Clock::now();
  if (auto r = co_await schema.Set(State::kTen); !r) co_return r;
  const double migrate_s = Ms(Clock::now() - start) / 1000;
  std::fprintf(stderr, "after (migration took %.1f s)\n", migrate_s);
  auto after = co_await MeasureQueries(bench, probes, false, true);
  if (!after) co_return Fail(after.error());

  if (auto r = co_await schema.Set(State::kBrin); !r) co_return r;
  std::fprintf(stderr, "with BRIN on usage_logs (created_at)\n");
  auto brin = co_await MeasureQueries(bench, probes, true, false);
  if (!brin) co_return Fail(brin.error());

  // Insert cost moves with the machine's load more than with an index or
  // two, so the three states take turns, three times over.
  InsertFigures ins_nine, ins_ten, ins_brin, ins_whole;
  const std::string ins_load = LoadAverage();
  const State states[] = {State::kNine, State::kTen, State::kBrin, State::kWholeProviderIndex};
  for (int turn = 0; turn < 4; ++turn) {
    for (int k = 0; k < 4; ++k) {
      const State s = states[(turn + k) % 4];  // each state first once
      if (auto r = co_await schema.Set(s); !r) co_return r;
      std::fprintf(stderr, "inserts, %s\n", StateName(s));
      InsertFigures& into = s == State::kNine  ? ins_nine
                            : s == State::kTen ? ins_ten
                            : s == State::kBrin ? ins_brin
                                                : ins_whole;
      if (auto r = co_await MeasureInserts(bench, into); !r) co_return r;
    }
  }
  const std::string ins_load_end = LoadAverage();

  // Deleting a key rewrites its usage rows (api_key_id becomes NULL); once
  // vacuumed, the space of the old versions all over the table takes new
  // rows, so recent rows no longer sit only at the table's end.
  std::fprintf(stderr, "deleting the key with 200k usage rows, then a week of new usage\n");
  const Queries on_pool(pool);
  if (auto r = co_await on_pool.DeleteApiKey("k1"); !r) co_return Fail(r.error());
  if (auto r = co_await Exec(pool, "VACUUM usage_logs"); !r) co_return r;
  const std::string week =
      "INSERT INTO usage_logs (id, request_id, user_id, organization_id, api_key_id, model_id, ai_account_id,"
      "                        usage_source, commit_trigger, tokens_in, tokens_out, credits_charged)"
      " SELECT 'new' || i, 'new-req-' || i, 'u' || ((k - 1) % 20000 + 1), 'o' || ((k - 1) % 20000 + 1),"
      "        'k' || k, 'm' || (1 + i % 50), 'a' || (1 + i % 10), 'PROVIDER', 'ON_FINISH', 100, 50, 0.25"
      "   FROM generate_series(1, " + std::to_string(1000000 * 7 / opt.days) + ") i,"
      "        LATERAL (SELECT 2 + (i::bigint * 7919) % 29999 AS k) s";
  if (auto r = co_await Exec(pool, week); !r) co_return r;
  if (auto r = co_await Exec(pool, "VACUUM ANALYZE usage_logs"); !r) co_return r;
  if (auto r = co_await schema.Set(State::kBrin); !r) co_return r;
  std::fprintf(stderr, "BRIN, after\n");
  auto brin_aged = co_await MeasureQueries(bench, probes, true, false);
  if (!brin_aged) co_return Fail(brin_aged.error());
  if (auto r = co_await schema.Set(State::kTen); !r) co_return r;
  std::fprintf(stderr, "B-tree, after\n");
  auto btree_aged = co_await MeasureQueries(bench, probes, true, false);
  if (!btree_aged) co_return Fail(btree_aged.error());

  std::printf("usage rows spread over %d days; each query figure the median of %d runs; load (1/5/15 min) as "
              "each phase began -> ended\n",
              opt.days, opt.runs);
  std::printf("before:          %s\nafter:           %s\nBRIN:            %s\ninserts:         %s -> %s\n"
              "BRIN, aged:      %s\nB-tree, aged:    %s\n\n",
              before->load.c_str(), after->load.c_str(), brin->load.c_str(), ins_load.c_str(),
              ins_load_end.c_str(), brin_aged->load.c_str(), btree_aged->load.c_str());
  std::printf("'aged': after deleting the key with 200k usage rows and a week of new usage rows\n\n");
  std::printf("%-40s %10s %10s %8s %7s %11s | %9s %11s %12s\n", "query (ms)", "before", "after", "speed-up",
              "target", "after best", "BRIN", "BRIN, aged", "B-tree, aged");
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto& p = probes[i];
    const double b = before->ms[i], a = after->ms[i];
    const std::string target = p.target_ms > 0 ? (a < p.target_ms ? "met" : "MISSED") : "-";
    std::printf("%-40s %10.2f %10.2f %7.0fx %7s %11.2f |", p.name.c_str(), b, a, b / a, target.c_str(),
                after->best_ms[i]);
    if (p.uses_created_at) {
      std::printf(" %9.2f %11.2f %12.2f\n", brin->ms[i], brin_aged->ms[i], btree_aged->ms[i]);
    } else {
      std::printf(" %9s %11s %12s\n", "-", "-", "-");
    }
  }
  const auto del = [&](const char* name, double b, double a) {
    std::printf("%-40s %10.1f %10.1f %7.0fx %7s %11s |\n", name, b, a, b / a, a < 100 ? "met" : "MISSED", "-");
  };
  del("DeleteApiKey (key with 200k usage rows)", before->delete_heavy_ms, after->delete_heavy_ms);
  del("DeleteApiKey (key with ~27 usage rows)", before->delete_light_ms, after->delete_light_ms);

  std::printf("\n%-40s %10s %10s %8s %7s | %9s %8s | %11s %8s\n", "insert cost (median of 4 turns)", "before",
              "after", "ratio", "target", "BRIN", "ratio", "whole pk idx", "ratio");
  const auto ins = [&](const char* name, auto field, auto reduce) {
    const double b = reduce(ins_nine.*field), a = reduce(ins_ten.*field), r = reduce(ins_brin.*field),
                 w = reduce(ins_whole.*field);
    std::printf("%-40s %10.2f %10.2f %8.3f %7s | %9.2f %8.3f | %11.2f %8.3f\n", name, b, a, a / b,
                a <= b * 1.2 ? "met" : "MISSED", r, r / b, w, w / b);
  };
  const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  ins("InsertUsageLog, wall us per call", &InsertFigures::wall_us, Med);
  ins("InsertUsageLog, server CPU us per call", &InsertFigures::cpu_us, Med);
  ins("  the same, best turn", &InsertFigures::cpu_us, best);
  ins("InsertUsageLog, WAL bytes per call", &InsertFigures::wal_bytes, Med);
  ins("INSERT ... SELECT, server CPU us per row", &InsertFigures::bulk_cpu_us, Med);
  ins("  the same, best turn", &InsertFigures::bulk_cpu_us, best);
  std::printf("\nfill %.1f s, tenth migration %.1f s\n", fill_s, migrate_s);
  pool.Close();
  co_return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--days") opt.days = std::atoi(argv[i + 1]);
    else if (flag == "--runs") opt.runs = std::atoi(argv[i + 1]);
  }
  opt.print_fill = argc > 1 && std::string(argv[argc - 1]) == "--print-fill";
  if (opt.print_fill) {
    // The fill as SQL, to look at plans on a database of one's own.
    for (const auto& s : FillStatements(opt.days)) std::printf("%s;\n", s.c_str());
    return 0;
  }
  if (opt.days < 1 || opt.runs < 1) {
    std::fprintf(stderr, "usage: bench_db [--days N] [--runs N] [--print-fill]\n");
    return 2;
  }
  qv::testing::TempDatabase db;
  if (db.url().empty()) return 1;
  asio::io_context io;
  auto done = asio::co_spawn(io, Run(db.url(), opt), asio::use_future);
  io.run();
  auto r = done.get();
  if (!r) {
    std::fprintf(stderr, "bench_db: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
