// The admin console's reads against a real database. Several are written
// for speed (totals per group before the join, one day at a time, counts
// kept by trigger, pages from a cursor); each must give what the plain
// statement beside it gives on a fixture that has the awkward rows: calls
// of a deleted account, days without calls, sales in two currencies,
// entries that share a timestamp, fields that are missing.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "db/sqlc/convert.hpp"
#include "db/store.hpp"
#include "db/testdb.hpp"
#include "db/usage_days.hpp"

namespace qv::db {
namespace {

using sqlcgen::Queries;
using sqlcgen::Time;

template <class T>
std::string Joined(const Result<std::vector<T>>& rows, const std::function<std::string(const T&)>& row) {
  EXPECT_TRUE(rows) << rows.error().message();
  std::string out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    if (!out.empty()) out += ",";
    out += row(r);
  }
  return out;
}

std::string Opt(const std::optional<std::string>& s) { return s.value_or("-"); }

// A list of top users, each row's fields joined as Plain joins them.
template <class Row>
std::string UserList(const Result<std::vector<Row>>& rows) {
  return Joined<Row>(rows, [](const Row& r) {
    return r.ID + "|" + r.Email + "|" + Opt(r.Name) + "|" + std::string(sqlcgen::ToString(r.Role)) + "|" +
           std::to_string(r.Requests) + "|" + std::to_string(r.TokensIn) + "|" + std::to_string(r.TokensOut) + "|" +
           r.CreditsCharged.String();
  });
}

class AdminQueries : public ::testing::Test {
protected:
  template <class T>
  T Run(Task<T> t) {
    return db_.Run(std::move(t));
  }
  // The rows of a plain statement, each row's fields joined by "|" (NULL as
  // "-"), rows by "," in the statement's order.
  std::string Plain(const std::string& select) const {
    return db_.Scalar("SELECT COALESCE(string_agg(concat_ws('|', VARIADIC (SELECT array_agg(COALESCE(v, '-')) "
                      "FROM json_each_text(to_json(p.r)) j(k, v))), ',' ORDER BY n), '') "
                      "FROM (SELECT s AS r, row_number() OVER () AS n FROM (" +
                      select + ") s) p");
  }
  // The top users since `since` as the logs alone give them.
  std::string TopUsersFromLogs(Time since, std::int32_t limit) const {
    return Plain("SELECT u.id, u.email, u.name, u.role, count(*), sum(l.tokens_in), sum(l.tokens_out),"
                 " sum(l.credits_charged) AS c FROM usage_logs l JOIN users u ON u.id = l.user_id"
                 " WHERE l.created_at >= '" + sqlcgen::FormatTime(since) + "'::timestamptz"
                 " GROUP BY u.id ORDER BY c DESC, u.id LIMIT " + std::to_string(limit));
  }
  Time Now() const {
    Time t{};
    EXPECT_TRUE(sqlcgen::ParseTime(db_.Scalar("SELECT to_char(now() AT TIME ZONE 'UTC', "
                                              "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"),
                                   t));
    return t;
  }

  testing::TestDatabase db_;
  std::shared_ptr<Store> store_ = New(db_.SharedPool());
  const Queries& q_ = store_->Q();
};

// ---- usage and sales figures ----

class UsageFigures : public AdminQueries {
protected:
  void SetUp() override {
    // 200 calls, one every 5 hours back from now (41 days, every UTC day
    // holds some), over three users, three models and two accounts; every
    // fourth call's account was deleted (its id set to NULL), a third of
    // the calls belong to a workspace. The calls are written into days
    // long closed, so the daily roll-up starts as never run.
    db_.Exec(
        "UPDATE usage_rollup SET rolled_through = DATE '1970-01-01';"
        "INSERT INTO users (id, email, name, role) VALUES ('u1', 'one@x', 'Satu', 'ADMIN'), ('u2', 'two@x', NULL, "
        "'USER'), ('u3', 'three@x', 'Tiga', 'USER');"
        "INSERT INTO organizations (id, name, slug, type, owner_id) VALUES ('o1', 'Tim', 'tim', 'ORG', 'u1');"
        "INSERT INTO models (id, slug, display_name) VALUES ('m1', 'gpt', 'GPT'), ('m2', 'claude', 'Claude'),"
        " ('m3', 'gemini', 'Gemini');"
        "INSERT INTO model_details (id, model_id, icon) VALUES ('d3', 'm3', 'lucide:bot');"
        "INSERT INTO ai_accounts (id, name, api_key, icon) VALUES ('a1', 'Utama', 'enc:1:x:y:z', NULL),"
        " ('a2', 'Cadangan', 'enc:1:x:y:z', 'asset:x.svg');"
        "INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, ai_account_id, streamed,"
        "                        outcome, usage_source, commit_trigger, tokens_in, tokens_out, cache_read_tokens,"
        "                        images, credits_charged, failover_attempts, duration_ms, created_at)"
        " SELECT 'l' || i, 'r' || i, 'u' || (1 + i % 3), CASE WHEN i % 3 = 0 THEN 'o1' END, 'm' || (1 + i * 7 % 3),"
        "        CASE WHEN i % 4 = 3 THEN NULL ELSE 'a' || (1 + i % 2) END, i % 2 = 0,"
        "        (CASE WHEN i % 7 = 0 THEN 'ERROR' WHEN i % 11 = 0 THEN 'ABORTED' ELSE 'SUCCESS' END)::usage_outcome,"
        "        'PROVIDER', 'ON_FINISH', 100 + i, 10 + i % 50, i % 5, i % 9 / 8, 1.25 * i + 0.000001 * i * i,"
        "        i % 3, 100 + 7 * i, now() - i * interval '5 hours'"
        "   FROM generate_series(0, 199) i;");
  }

  // The window starts: 1, 7 and 30 days back.
  std::vector<std::pair<std::string, Time>> Windows() const {
    const Time now = Now();
    return {{"24h", now - std::chrono::days(1)}, {"7d", now - std::chrono::days(7)},
            {"30d", now - std::chrono::days(30)}};
  }
  static std::string At(Time t) { return "'" + sqlcgen::FormatTime(t) + "'::timestamptz"; }
};

// Before the daily roll-up (every figure from the logs) and after it (the
// closed days from the daily tables).
TEST_F(UsageFigures, TablesMatchTheirPlainJoins) {
  for (const std::string state : {"logs", "rolled up"}) {
    if (state == "rolled up") {
      auto r = Run(RollUpUsageDays(*store_));
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_NE(db_.Scalar("SELECT count(*) FROM usage_user_days"), "0");
    }
    for (const auto& [name, since] : Windows()) {
      for (const std::int32_t limit : {2, 30}) {
        const std::string label = state + " " + name + " limit " + std::to_string(limit);
        const std::string lim = std::to_string(limit);
        const sqlcgen::TopUsersByUsageParams tp{since, limit};
        EXPECT_EQ(UserList(Run(q_.TopUsersByUsage(tp))), TopUsersFromLogs(since, limit)) << "users " << label;

        const sqlcgen::UsageByAccountParams ap{since, limit};
        EXPECT_EQ(Joined<sqlcgen::UsageByAccountRow>(
                      Run(q_.UsageByAccount(ap)),
                      [](const auto& r) {
                        return r.ID + "|" + r.Name + "|" + r.WireFormat + "|" + std::string(sqlcgen::ToString(r.Status)) +
                               "|" + Opt(r.Icon) + "|" + std::to_string(r.Requests) + "|" + std::to_string(r.TokensIn) +
                               "|" + std::to_string(r.TokensOut) + "|" + r.CreditsCharged.String() + "|" +
                               std::to_string(r.Failures) + "|" + std::to_string(r.ByokRequests) + "|" +
                               r.AvgDurationMs.String();
                      }),
                  Plain("SELECT a.id, a.name, a.wire_format, a.status, a.icon, count(*), sum(l.tokens_in),"
                        " sum(l.tokens_out), sum(l.credits_charged) AS c, count(*) FILTER (WHERE l.outcome <> 'SUCCESS'),"
                        " count(*) FILTER (WHERE l.user_provider_key_id IS NOT NULL), avg(l.duration_ms)"
                        " FROM usage_logs l JOIN ai_accounts a ON a.id = l.ai_account_id"
                        " WHERE l.created_at >= " + At(since) + " GROUP BY a.id ORDER BY c DESC, a.id LIMIT " + lim))
            << "accounts " << label;

        for (const std::optional<std::string>& org : {std::optional<std::string>(), std::optional<std::string>("o1")}) {
          const sqlcgen::UsageByModelParams mp{since, limit, org};
          EXPECT_EQ(Joined<sqlcgen::UsageByModelRow>(Run(q_.UsageByModel(mp)),
                                                     [](const auto& r) {
                                                       return r.ID + "|" + r.Slug + "|" + r.DisplayName + "|" +
                                                              Opt(r.Icon) + "|" + std::to_string(r.Requests) + "|" +
                                                              std::to_string(r.TokensIn) + "|" +
                                                              std::to_string(r.TokensOut) + "|" +
                                                              r.CreditsCharged.String() + "|" +
                                                              std::to_string(r.Failures);
                                                     }),
                    Plain("SELECT m.id, m.slug, m.display_name, d.icon, count(*), sum(l.tokens_in), sum(l.tokens_out),"
                          " sum(l.credits_charged) AS c, count(*) FILTER (WHERE l.outcome <> 'SUCCESS')"
                          " FROM usage_logs l JOIN models m ON m.id = l.model_id"
                          " LEFT JOIN model_details d ON d.model_id = m.id WHERE l.created_at >= " + At(since) +
                          (org ? " AND l.organization_id = '" + *org + "'" : std::string()) +
                          " GROUP BY m.id, d.icon ORDER BY c DESC, m.id LIMIT " + lim))
              << "models " << label << " " << org.value_or("all");
        }

        const sqlcgen::ModelIncidentsParams ip{since, limit};
        EXPECT_EQ(Joined<sqlcgen::ModelIncidentsRow>(Run(q_.ModelIncidents(ip)),
                                                     [](const auto& r) {
                                                       return r.ModelSlug + "|" + r.DisplayName + "|" +
                                                              std::string(sqlcgen::ToString(r.Outcome)) + "|" +
                                                              std::to_string(r.Count) + "|" +
                                                              std::to_string(r.Failovers) + "|" +
                                                              sqlcgen::FormatTime(r.LastSeen);
                                                     }),
                  Plain("SELECT m.slug, m.display_name, l.outcome, count(*) AS n, sum(l.failover_attempts),"
                        " to_char(max(l.created_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
                        " FROM usage_logs l JOIN models m ON m.id = l.model_id"
                        " WHERE l.created_at >= " + At(since) + " AND l.outcome <> 'SUCCESS'"
                        " GROUP BY m.id, l.outcome ORDER BY n DESC, m.id, l.outcome LIMIT " + lim))
            << "incidents " << label;
      }
    }
  }
}

// ---- the top users from the window sums ----

// 1,200 users with one call each on a whole day of every window (today - 5,
// UTC), worth 1000 + k/2 credits for user k: two users share each amount,
// the 1,000 heaviest lead the kept windows and the 1,001st charged 1100.
// Calls outside the whole days (today, and each window's part of its first
// day) reorder the list: w0005, far from leading, is lifted to the top by
// today's calls; w0006 is lifted, not far enough; w1201 has no whole-day
// call at all; a leader gains a little.
class TopUsersWindows : public AdminQueries {
protected:
  void SetUp() override {
    db_.Exec(
        "UPDATE usage_rollup SET rolled_through = DATE '1970-01-01';"
        "INSERT INTO models (id, slug, display_name) VALUES ('m1', 'gpt', 'GPT');"
        "INSERT INTO users (id, email, name)"
        " SELECT 'w' || lpad(k::text, 4, '0'), 'w' || k || '@x.test', CASE WHEN k % 3 = 0 THEN 'Nama ' || k END"
        "   FROM generate_series(1, 1201) k;"
        "INSERT INTO usage_logs (id, request_id, user_id, model_id, usage_source, commit_trigger, tokens_in,"
        "                        tokens_out, credits_charged, created_at)"
        " SELECT 'd' || k, 'd' || k, 'w' || lpad(k::text, 4, '0'), 'm1', 'PROVIDER', 'ON_FINISH', k, 2 * k,"
        "        1000 + k / 2, ((now() AT TIME ZONE 'UTC')::date - 5)::timestamp AT TIME ZONE 'UTC' + k * interval '1 s'"
        "   FROM generate_series(1, 1200) k;");
    Call("w0005", 700, "now() - interval '1 hour'");
    Call("w0006", 560, "now() - interval '1 hour'");
    Call("w1201", 1650, "now() - interval '1 hour'");
    Call("w1190", 10, "now() - interval '1 hour'");
  }
  void Call(const std::string& user, int credits, const std::string& at) {
    const std::string id = "t" + std::to_string(++calls_);
    db_.Exec("INSERT INTO usage_logs (id, request_id, user_id, model_id, usage_source, commit_trigger, tokens_in,"
             " tokens_out, credits_charged, created_at) VALUES ('" + id + "', '" + id + "', '" + user +
             "', 'm1', 'PROVIDER', 'ON_FINISH', 7, 9, " + std::to_string(credits) + ", " + at + ")");
  }
  // Halfway between since and the end of its UTC day.
  static std::string InFirstDay(Time since) {
    const std::string t = "'" + sqlcgen::FormatTime(since) + "'::timestamptz";
    return t + " + (date_trunc('day', " + t + ", 'UTC') + interval '1 day' - " + t + ") / 2";
  }
  std::string Top(Time since, std::int32_t limit) {
    const sqlcgen::TopUsersByUsageParams p{since, limit};
    return UserList(Run(q_.TopUsersByUsage(p)));
  }
  void RollUp() {
    auto r = Run(RollUpUsageDays(*store_));
    ASSERT_TRUE(r) << r.error().message();
  }
  int calls_ = 0;
};

// Whatever the roll-up has kept for the windows, the lists equal the logs'
// own. Once kept, a window settles the lists that stay within its leaders
// without the leaders' days: those are removed at the end, and only a list
// longer than the leaders (which adds up every user's days) then misses
// them.
TEST_F(TopUsersWindows, ListsEqualTheLogsWhateverTheWindowsHold) {
  const Time now = Now();
  std::vector<std::pair<int, Time>> windows;
  for (const int days : {7, 14, 30}) windows.emplace_back(days, now - std::chrono::days(days));
  Call("w0950", 5, InFirstDay(windows[0].second));
  Call("w0009", 30, InFirstDay(windows[1].second));
  Call("w0008", 650, InFirstDay(windows[2].second));
  const std::int32_t limits[] = {1, 10, 40, 1000, 1100};
  const auto check = [&](const std::string& state) {
    for (const auto& [days, since] : windows) {
      for (const std::int32_t limit : limits) {
        EXPECT_EQ(Top(since, limit), TopUsersFromLogs(since, limit))
            << state << ", " << days << " days, limit " << limit;
      }
    }
  };
  const std::string top30 = TopUsersFromLogs(windows[2].second, 4);
  EXPECT_TRUE(top30.starts_with("w0005|")) << top30;
  EXPECT_NE(top30.find(",w1201|"), std::string::npos) << top30;
  EXPECT_NE(top30.find(",w0008|"), std::string::npos) << top30;
  check("never rolled up");

  // A window kept for another last day goes with the next roll-up.
  db_.Exec("INSERT INTO usage_user_windows VALUES (DATE '2001-01-01', DATE '2001-01-30', 0);"
           "INSERT INTO usage_user_window_leaders VALUES (DATE '2001-01-01', DATE '2001-01-30', 'w0001', 1, 1, 1, 1)");
  RollUp();
  ASSERT_EQ(db_.Scalar("SELECT (rolled_through = (now() AT TIME ZONE 'UTC')::date - 2)::text FROM usage_rollup"),
            "true");
  check("rolled up");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM usage_user_windows WHERE last_day < DATE '2002-01-01'"), "0");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM usage_user_window_leaders WHERE last_day < DATE '2002-01-01'"), "0");

  // The marker set back by hand: the kept windows no longer match it.
  db_.Exec("UPDATE usage_rollup SET rolled_through = (now() AT TIME ZONE 'UTC')::date - 10");
  check("set back");

  // Days summed again after calls on them changed: the same windows are
  // summed anew, w1100 rising to the top and w1199 falling behind.
  db_.Exec("UPDATE usage_logs SET credits_charged = 1 WHERE id = 'd1199'");
  Call("w1100", 900, "((now() AT TIME ZONE 'UTC')::date - 4)::timestamp AT TIME ZONE 'UTC'");
  RollUp();
  check("summed again");
  EXPECT_TRUE(TopUsersFromLogs(windows[0].second, 1).starts_with("w1100|"));

  db_.Exec("DELETE FROM usage_user_days WHERE user_id IN (SELECT user_id FROM usage_user_window_leaders)");
  for (const auto& [days, since] : windows) {
    for (const std::int32_t limit : {1, 10, 40}) {
      EXPECT_EQ(Top(since, limit), TopUsersFromLogs(since, limit)) << "settled, " << days << " days, limit " << limit;
    }
    EXPECT_TRUE(Top(since, 1100) != TopUsersFromLogs(since, 1100)) << "every user's days, " << days << " days";
  }
}

// An account's calls of the last day are its usage rows and the calls that
// failed on it before any usage row was written; a request log row of no
// account, one that succeeded, or one older than the window counts nowhere.
TEST_F(UsageFigures, AccountCallCountsAddTheCallsThatFailedOnTheAccount) {
  db_.Exec(
      "INSERT INTO ai_accounts (id, name, api_key) VALUES ('a3', 'Sepi', 'enc:1:x:y:z');"
      "INSERT INTO api_request_logs (id, request_id, status, ok, ai_account_id, created_at) VALUES"
      " ('e1', 'x1', 503, false, 'a1', now() - interval '1 hour'),"
      " ('e2', 'x2', 503, false, 'a3', now() - interval '2 hours'),"
      " ('e3', 'x3', 502, false, 'a3', now() - interval '3 hours'),"
      " ('e4', 'x4', 503, false, 'a2', now() - interval '3 days'),"
      " ('e5', 'x5', 503, false, NULL, now()),"
      " ('e6', 'x6', 200, true, 'a2', now());");
  const Time since = Now() - std::chrono::days(1);
  const auto usage = [&](const std::string& account, int extra) {
    return Plain("SELECT count(*) + " + std::to_string(extra) + ", count(*) FILTER (WHERE outcome <> 'SUCCESS') + " +
                 std::to_string(extra) + " FROM usage_logs WHERE ai_account_id = '" + account +
                 "' AND created_at >= " + At(since));
  };
  auto rows = Run(q_.AccountCallCounts(since));
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<std::string, std::string> got;
  for (const auto& r : *rows) got[Opt(r.AiAccountID)] = std::to_string(r.Requests) + "|" + std::to_string(r.Failures);
  const std::map<std::string, std::string> want{{"a1", usage("a1", 1)}, {"a2", usage("a2", 0)}, {"a3", "2|2"}};
  EXPECT_EQ(got, want);
  for (const auto& r : *rows) {
    if (r.AiAccountID != "a3") continue;
    EXPECT_EQ(sqlcgen::FormatTime(r.LastAt),
              db_.Scalar("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
                         " FROM api_request_logs WHERE id = 'e2'"));
  }
}

// The charts have 14 daily points ending today in the display zone,
// whatever the window: a day is never lost to the number of rows per day,
// nor read from before the chart, and each day starts at the zone's
// midnight.
TEST_F(UsageFigures, DailySeriesCoverTheLastFourteenDaysOfTheZone) {
  db_.Exec(
      "INSERT INTO transactions (id, user_id, category, currency, amount, status, due_at, auto_fail_at, activated_at,"
      "                          created_at)"
      " SELECT 't' || i || c, 'u1', 'DOMESTIC', c, 10 * i, CASE WHEN i % 5 = 4 THEN 'FAILED' ELSE 'SUCCESS' END::"
      "        transaction_status, now(), now(), CASE WHEN i % 5 <> 4 THEN now() - i * interval '9 hours' END,"
      "        now() - i * interval '9 hours'"
      "   FROM generate_series(0, 80) i, (VALUES ('IDR'), ('USD')) cur(c);");
  for (const std::string zone : {"UTC", "Asia/Jayapura"}) {
    for (const auto& [name, since] : Windows()) {
      const std::string from =
          "GREATEST(" + At(since) + ", date_trunc('day', now(), '" + zone + "') - interval '13 days')";
      for (const std::optional<std::string>& org : {std::optional<std::string>(), std::optional<std::string>("o1")}) {
        const sqlcgen::UsageDailySeriesParams up{since, 14, org, zone};
        EXPECT_EQ(Joined<sqlcgen::UsageDailySeriesRow>(Run(q_.UsageDailySeries(up)),
                                                       [](const auto& r) {
                                                         return sqlcgen::FormatTime(r.Day) + "|" +
                                                                std::to_string(r.Requests) + "|" +
                                                                r.CreditsCharged.String() + "|" +
                                                                std::to_string(r.Tokens);
                                                       }),
                  Plain("SELECT to_char(date_trunc('day', created_at, '" + zone + "') AT TIME ZONE 'UTC',"
                        " 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS d, count(*), sum(credits_charged),"
                        " sum(tokens_in + tokens_out) FROM usage_logs WHERE created_at >= " + from +
                        (org ? " AND organization_id = '" + *org + "'" : std::string()) + " GROUP BY 1 ORDER BY 1 DESC"))
            << "usage " << zone << " " << name << " " << org.value_or("all");
      }

      const sqlcgen::SalesDailySeriesParams sp{since, 14, zone};
      auto sales = Run(q_.SalesDailySeries(sp));
      EXPECT_EQ(Joined<sqlcgen::SalesDailySeriesRow>(sales,
                                                     [](const auto& r) {
                                                       return sqlcgen::FormatTime(r.Day) + "|" + r.Currency + "|" +
                                                              std::to_string(r.Count) + "|" + r.Net.String();
                                                     }),
                Plain("SELECT to_char(date_trunc('day', activated_at, '" + zone + "') AT TIME ZONE 'UTC',"
                      " 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS d, currency, count(*), sum(amount)"
                      " FROM transactions WHERE status = 'SUCCESS' AND activated_at >= " + from +
                      " GROUP BY 1, 2 ORDER BY 1 DESC, 2"))
          << "sales " << zone << " " << name;
      if (name == "30d") {
        // Two currencies a day: 28 rows, all 14 days.
        std::set<Time> days;
        for (const auto& r : sales ? *sales : std::vector<sqlcgen::SalesDailySeriesRow>{}) days.insert(r.Day);
        EXPECT_EQ(days.size(), 14u) << zone;
      }
    }
  }
}

// ---- the audit log ----

class AuditLog : public AdminQueries {
protected:
  std::string Counted() {
    return Joined<sqlcgen::ListAuditActionCountsRow>(Run(q_.ListAuditActionCounts()), [](const auto& r) {
             return r.Action + "|" + std::to_string(r.Count);
           }) +
           " / " + Joined<std::string>(Run(q_.ListAuditTargetTypes()), [](const auto& t) { return t; });
  }
  std::string Plainly() const {
    return Plain("SELECT action, count(*) AS n FROM admin_audit_logs GROUP BY action ORDER BY n DESC, action") +
           " / " + Plain("SELECT DISTINCT target_type FROM admin_audit_logs ORDER BY 1");
  }
  std::int64_t Count(std::optional<std::string> action, std::optional<std::string> type,
                     std::optional<std::string> search, std::optional<std::int32_t> cap = std::nullopt) {
    const sqlcgen::CountAdminAuditLogsFilteredParams p{std::move(action), std::move(type), std::move(search), cap};
    auto n = Run(q_.CountAdminAuditLogsFiltered(p));
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
};

// The entry counts are kept by the log's triggers; whoever writes the log,
// the lists and counts read from them must equal counting the log.
TEST_F(AuditLog, CountsFollowEveryWriteToTheLog) {
  const struct {
    std::string name, sql;
  } steps[] = {
      {"one entry", "INSERT INTO admin_audit_logs (id, action, target_type) VALUES ('e0', 'user.role', 'user')"},
      {"many at once",
       "INSERT INTO admin_audit_logs (id, action, target_type)"
       " SELECT 'e' || i, (ARRAY['user.role', 'model.update', 'config.reset'])[1 + i % 3],"
       "        (ARRAY['user', 'model', 'config'])[1 + i % 3] FROM generate_series(1, 30) i"},
      {"same action, another target type",
       "INSERT INTO admin_audit_logs (id, action, target_type) VALUES ('x1', 'user.role', 'api_key')"},
      {"a change of action", "UPDATE admin_audit_logs SET action = 'user.enable' WHERE id IN ('e1', 'e4')"},
      {"a change that leaves the keys", "UPDATE admin_audit_logs SET reason = 'r' WHERE id = 'e2'"},
      {"some deleted", "DELETE FROM admin_audit_logs WHERE id IN ('e3', 'e6', 'x1')"},
      {"every entry of a type deleted", "DELETE FROM admin_audit_logs WHERE target_type = 'config'"},
      {"emptied", "TRUNCATE admin_audit_logs"},
      {"written again", "INSERT INTO admin_audit_logs (id, action, target_type) VALUES ('y', 'user.role', 'user')"},
  };
  for (const auto& s : steps) {
    db_.Exec(s.sql);
    EXPECT_EQ(Counted(), Plainly()) << s.name;
    EXPECT_EQ(Count(std::nullopt, std::nullopt, std::nullopt),
              std::stoll(db_.Scalar("SELECT count(*) FROM admin_audit_logs")))
        << s.name;
    EXPECT_EQ(Count("user.role", std::nullopt, ""),
              std::stoll(db_.Scalar("SELECT count(*) FROM admin_audit_logs WHERE action = 'user.role'")))
        << s.name;
    EXPECT_EQ(Count(std::nullopt, "user", std::nullopt),
              std::stoll(db_.Scalar("SELECT count(*) FROM admin_audit_logs WHERE target_type = 'user'")))
        << s.name;
    EXPECT_EQ(Count("user.role", "user", std::nullopt),
              std::stoll(db_.Scalar("SELECT count(*) FROM admin_audit_logs"
                                    " WHERE action = 'user.role' AND target_type = 'user'")))
        << s.name;
  }
}

TEST_F(AuditLog, SearchLooksInEveryFieldItNames) {
  db_.Exec(
      "INSERT INTO admin_audit_logs (id, action, target_type, target_id, reason, ip_address, created_at) VALUES"
      " ('a', 'model.create', 'model', 'm-17', NULL, '203.0.113.7', now()),"
      " ('b', 'user.role', 'user', NULL, 'abc naik', '198.51.7.2', now() - interval '1 minute'),"
      " ('c', 'config.reset', 'config', 'rateLimitPerMinute', 'Audit 100%', NULL, now() - interval '2 minutes'),"
      " ('d', 'user.enable', 'user', 'u-9', NULL, NULL, now() - interval '3 minutes')");
  const struct {
    std::string search, want;  // ids, newest first
  } cases[] = {
      {"203.0.113", "a"},  // the client address
      {"MODEL", "a"},      // letter case
      {"u-9", "d"},        // the target id
      {"naik", "b"},       // the reason
      {"a_c", "b"},        // "_" is any one character
      {"%", "a,b,c,d"},    // matches every entry, missing fields or not
      {"100%", "c"},
      {"tidak ada", ""},
  };
  for (const auto& c : cases) {
    const sqlcgen::ListAdminAuditLogsBeforeParams p{25, 0, std::nullopt, std::nullopt, c.search, std::nullopt,
                                                    std::nullopt};
    const std::string got =
        Joined<sqlcgen::AdminAuditLog>(Run(q_.ListAdminAuditLogsBefore(p)), [](const auto& r) { return r.ID; });
    EXPECT_EQ(got, c.want) << c.search;
    EXPECT_EQ(Count(std::nullopt, std::nullopt, c.search),
              c.want.empty() ? 0 : static_cast<std::int64_t>(std::count(c.want.begin(), c.want.end(), ',') + 1))
        << c.search;
  }
  // A search counts up to its cap; the entry counts, read without one,
  // know no cap.
  EXPECT_EQ(Count(std::nullopt, std::nullopt, "%", 2), 2);
  EXPECT_EQ(Count(std::nullopt, std::nullopt, "%", 9), 4);
  EXPECT_EQ(Count(std::nullopt, std::nullopt, std::nullopt, 2), 4);
}

// Walking the pages from either end, each from the cursor of the page next
// to it, meets every entry once, in the order of the log, also where
// entries share a timestamp; a page asked for by its position gives the
// same entries from either end.
TEST_F(AuditLog, PagesFromACursorWalkTheWholeLog) {
  db_.Exec(
      "INSERT INTO admin_audit_logs (id, action, target_type, created_at)"
      " SELECT 'e' || lpad(i::text, 2, '0'), CASE WHEN i % 3 = 0 THEN 'user.role' ELSE 'model.update' END, 'user',"
      "        timestamptz '2025-03-01 10:00' + (i / 4) * interval '1 second'"  // four entries a second
      "   FROM generate_series(1, 23) i");
  for (const std::optional<std::string>& action :
       {std::optional<std::string>(), std::optional<std::string>("model.update")}) {
    const std::string where = action ? " WHERE action = '" + *action + "'" : "";
    const std::string want = Plain("SELECT id FROM admin_audit_logs" + where + " ORDER BY created_at DESC, id DESC");
    const int total = static_cast<int>(std::count(want.begin(), want.end(), ',') + 1);
    constexpr int kPer = 4;

    std::string forward;
    std::optional<sqlcgen::AdminAuditLog> last;
    for (int page = 0; page < 20; ++page) {
      const sqlcgen::ListAdminAuditLogsBeforeParams p{
          kPer,        0, action, std::nullopt, std::nullopt, last ? std::optional<Time>(last->CreatedAt) : std::nullopt,
          last ? std::optional<std::string>(last->ID) : std::nullopt};
      auto rows = Run(q_.ListAdminAuditLogsBefore(p));
      ASSERT_TRUE(rows) << rows.error().message();
      if (rows->empty()) break;
      for (const auto& r : *rows) forward += (forward.empty() ? "" : ",") + r.ID;
      last = rows->back();
    }
    EXPECT_EQ(forward, want) << "newest first, " << action.value_or("all");

    std::vector<std::string> backward;
    std::optional<sqlcgen::AdminAuditLog> first;
    for (int page = 0; page < 20; ++page) {
      const sqlcgen::ListAdminAuditLogsAfterParams p{
          kPer,        0, action, std::nullopt, std::nullopt, first ? std::optional<Time>(first->CreatedAt) : std::nullopt,
          first ? std::optional<std::string>(first->ID) : std::nullopt};
      auto rows = Run(q_.ListAdminAuditLogsAfter(p));
      ASSERT_TRUE(rows) << rows.error().message();
      if (rows->empty()) break;
      for (const auto& r : *rows) backward.insert(backward.begin(), r.ID);
      first = rows->back();
    }
    std::string joined;
    for (const auto& id : backward) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(joined, want) << "oldest first, " << action.value_or("all");

    // Page 3 by position, from the newest end and from the oldest end.
    const sqlcgen::ListAdminAuditLogsBeforeParams newest{kPer,         2 * kPer,     action, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt};
    const sqlcgen::ListAdminAuditLogsAfterParams oldest{
        std::min(kPer, total - 2 * kPer), std::max(0, total - 3 * kPer), action, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt};
    const auto before = Run(q_.ListAdminAuditLogsBefore(newest));
    const auto after = Run(q_.ListAdminAuditLogsAfter(oldest));
    ASSERT_TRUE(before && after);
    std::vector<std::string> ids;
    for (const auto& r : *after) ids.insert(ids.begin(), r.ID);
    std::vector<std::string> want_ids;
    for (const auto& r : *before) want_ids.push_back(r.ID);
    EXPECT_EQ(ids, want_ids) << "page 3 from both ends, " << action.value_or("all");
  }
}

// ---- users ----

TEST_F(AdminQueries, UserSearchFindsEMailOrNameAndMissingNamesMatchNothingExtra) {
  db_.Exec(
      "INSERT INTO users (id, email, name, created_at) VALUES"
      " ('u1', 'alice@x.test', NULL, now() - interval '3 days'),"
      " ('u2', 'bob@x.test', 'Kali Linux', now() - interval '2 days'),"
      " ('u3', 'carol@x.test', NULL, now() - interval '1 day'),"
      " ('u4', 'dave_1@x.test', 'Dave', now())");
  const struct {
    std::optional<std::string> search;
    std::string want;  // ids, newest account first
  } cases[] = {
      {"ALI", "u2,u1"}, {"%", "u4,u3,u2,u1"}, {"", "u4,u3,u2,u1"}, {std::nullopt, "u4,u3,u2,u1"},
      {"e_1", "u4"},    {"kali l", "u2"},     {"zzz", ""},
  };
  for (const auto& c : cases) {
    const sqlcgen::ListUsersFilteredParams p{25, 0, c.search};
    EXPECT_EQ(Joined<sqlcgen::User>(Run(q_.ListUsersFiltered(p)), [](const auto& u) { return u.ID; }), c.want)
        << c.search.value_or("(none)");
    const std::optional<std::string_view> s = c.search ? std::optional<std::string_view>(*c.search) : std::nullopt;
    auto n = Run(q_.CountUsersFiltered(s));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.want.empty() ? 0 : std::count(c.want.begin(), c.want.end(), ',') + 1)
        << c.search.value_or("(none)");
  }
}

// The administrator actions on a user, in turn on one set of accounts: the
// last active administrator can be neither demoted nor disabled, and a
// closed account is not enabled.
TEST_F(AdminQueries, UserActionsKeepAnActiveAdministratorAndLeaveClosedAccountsClosed) {
  db_.Exec(
      "INSERT INTO users (id, email, role, disabled_at, closed_at) VALUES"
      " ('a1', 'a1@x.test', 'ADMIN', NULL, NULL),"
      " ('a2', 'a2@x.test', 'ADMIN', now(), NULL),"
      " ('a3', 'a3@x.test', 'ADMIN', NULL, now()),"
      " ('u1', 'u1@x.test', 'USER', NULL, NULL),"
      " ('c1', 'c1@x.test', 'USER', now(), now())");
  enum class Act { Demote, Promote, Disable, Enable };
  const struct {
    Act act;
    std::string id;
    bool applied;
  } steps[] = {
      {Act::Demote, "a1", false},  // the only active administrator
      {Act::Disable, "a1", false},
      {Act::Promote, "a1", true},  // naming the role it has changes nothing that matters
      {Act::Enable, "c1", false},  // closed
      {Act::Enable, "a3", false},  // a closed administrator does not count either
      {Act::Enable, "a2", true},   // a second active administrator
      {Act::Disable, "a1", true},
      {Act::Demote, "a2", false},  // a2 is now the last one
      {Act::Disable, "u1", true},
      {Act::Enable, "u1", true},
      {Act::Demote, "nobody", false},
  };
  int n = 0;
  for (const auto& s : steps) {
    Result<sqlcgen::User> r = Fail("unset");
    switch (s.act) {
      case Act::Demote:
      case Act::Promote: {
        const sqlcgen::SetUserRoleKeepingAdminParams p{
            s.id, s.act == Act::Promote ? sqlcgen::Role::ADMIN : sqlcgen::Role::USER};
        r = Run(q_.SetUserRoleKeepingAdmin(p));
        break;
      }
      case Act::Disable: r = Run(q_.DisableUserKeepingAdmin(s.id)); break;
      case Act::Enable: r = Run(q_.EnableUser(s.id)); break;
    }
    ++n;
    if (s.applied) {
      EXPECT_TRUE(r) << "step " << n << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << "step " << n;
      EXPECT_TRUE(IsNoRows(r.error())) << "step " << n << ": " << r.error().message();
    }
  }
  EXPECT_EQ(Plain("SELECT id, role, disabled_at IS NOT NULL, closed_at IS NOT NULL FROM users ORDER BY id"),
            "a1|ADMIN|true|false,a2|ADMIN|false|false,a3|ADMIN|false|true,c1|USER|true|true,u1|USER|false|false");
}

}  // namespace
}  // namespace qv::db
