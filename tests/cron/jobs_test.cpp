/*
 * Checks the job table that Definitions builds from Deps and Specs, then runs the close-inactive
 * job against a test database. The JobTable tests fill Deps with coroutine stubs, so they see
 * which jobs appear, which schedule each carries and how a service's count or error comes out of
 * Run. The CloseInactiveTest fixture joins store, audit and log in one Deps and fixes the time, so
 * its tests insert rows, call Close and read the outcome back with SQL. Changes to deps_ have to
 * come before Close, which hands deps_ to the job.
 */
#include "cron/jobs.hpp"

#include <gtest/gtest.h>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "cron/fakes.hpp"
#include "db/store.hpp"
#include "db/testdb.hpp"

namespace qv::cron {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::UTC;

// The generic parameter pack lets one stub fit service functions of different signatures, such as
// Ledger without arguments and Payment with a limit. The coroutine reads v through the closure, so
// the closure must outlive the task it returns.
template <class T>
auto Gives(qv::Result<T> v) {
  return [v](auto...) -> Task<qv::Result<T>> { co_return v; };
}

// Keeps the order of the table, so comparing the result checks the order of the jobs as well as
// their presence.
std::vector<std::string> Names(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.Name);
  return out;
}

TEST(JobTable, HoldsTheJobsWhoseServiceIsPresent) {
  qv::testing::TestDatabase db(false);
  const auto store = db::New(db.SharedPool());
  // Each spec has its own minute, so a schedule handed to the wrong job shows up in the comparison
  // below.
  const Specs specs{"1 * * * *", "2 * * * *", "3 * * * *", "4 * * * *", "5 * * * *"};

  // With no service set there is nothing a job could call, and the table comes out empty rather
  // than holding jobs that cannot run.
  Deps none;
  EXPECT_TRUE(Definitions(none, specs).empty());

  // What a gateway process gives the table.
  Deps gateway;
  gateway.Ledger = Gives<std::int64_t>(0);
  gateway.Payment = Gives<std::int64_t>(0);
  auto g = Definitions(gateway, specs);
  EXPECT_EQ(Names(g), (std::vector<std::string>{"sweeper", "expire"}));
  for (const auto& j : g) EXPECT_TRUE(j.InGateway) << j.Name;

  // Starts from the gateway's two services and adds the other three, so the jobs marked InGateway
  // must still be exactly sweeper and expire.
  Deps all = gateway;
  all.Store = store;
  all.Rate = Gives<std::int64_t>(0);
  all.Monitor = Gives<ReconcileReport>(ReconcileReport{});
  const auto jobs = Definitions(all, specs);
  // Expected rows in table order; the loop below pairs them with the jobs by index.
  struct Want {
    std::string name, spec;
    bool gateway;
    std::string desc;
  } want[] = {
      {"sweeper", "1 * * * *", true, "Lepas hold yatim & catat usage ABORTED (idempotent by request_id)"},
      {"expire", "2 * * * *", true, "Tutup transaksi lewat window + grace, lepas slot reserved"},
      {"decay", "3 * * * *", false, "Rapikan cooldown/tier rate limit yang sudah basi"},
      {"reconcile", "4 * * * *", false, "Selaraskan counter live monitor (global = jumlah counter akun)"},
      {"close-inactive", "5 * * * *", false,
       "Tutup akun tanpa aktivitas 24 bulan; credit hangus (RAZOVURAV \xC2\xA7" "10)"},
  };
  // Has to stop the test on a mismatch, because the loop runs to jobs.size() and would index past
  // the end of want if the table were longer.
  ASSERT_EQ(jobs.size(), std::size(want));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].Name, want[i].name);
    EXPECT_EQ(jobs[i].Spec, want[i].spec) << want[i].name;
    EXPECT_EQ(jobs[i].InGateway, want[i].gateway) << want[i].name;
    EXPECT_EQ(jobs[i].Desc, want[i].desc) << want[i].name;
    // Only checks that a function is set; no job is run in this test.
    EXPECT_TRUE(jobs[i].Run) << want[i].name;
  }

  // Store alone brings in close-inactive; Audit, Log and ForgetOwner are left unset and do not
  // keep the job out of the table.
  Deps only_store;
  only_store.Store = store;
  EXPECT_EQ(Names(Definitions(only_store, specs)), (std::vector<std::string>{"close-inactive"}));
}

TEST(JobTable, ScheduleComesFromTheConfigurationWhereSet) {
  const Specs d = DefaultSpecs();
  EXPECT_EQ(d.Sweeper, "* * * * *");
  EXPECT_EQ(d.Expire, "*/5 * * * *");
  EXPECT_EQ(d.Decay, "*/10 * * * *");
  EXPECT_EQ(d.Reconcile, "*/5 * * * *");
  EXPECT_EQ(d.CloseInactive, "0 3 1 * *");

  // Only two of the specs are set, so the other three must fall back to the values of DefaultSpecs
  // one by one, not as a block.
  config::Config cfg;
  cfg.CronDecaySpec = "*/7 * * * *";
  cfg.CronCloseSpec = "bukan jadwal";  // passed on as it is; Add refuses it later
  const Specs s = SpecsFromConfig(cfg);
  EXPECT_EQ(s.Sweeper, d.Sweeper);
  EXPECT_EQ(s.Expire, d.Expire);
  EXPECT_EQ(s.Decay, "*/7 * * * *");
  EXPECT_EQ(s.Reconcile, d.Reconcile);
  EXPECT_EQ(s.CloseInactive, "bukan jadwal");
}

// The root cause that the failing stubs wrap; the test looks for it with Is, which would fail if a
// job rebuilt the error from its text.
const Sentinel kServiceDown{"layanan mati"};

TEST(JobTable, ServiceJobsReportTheCountAndPassErrorsOnUnchanged) {
  // Record the argument each job passes to its service. They start at 0, so a stub that was not
  // called is told apart from one called with the right limit.
  int expire_limit = 0, decay_batch = 0, reconcile_scan = 0;
  ReconcileReport report{.Global = 5, .AccountSum = 5, .Deleted = 3, .Corrected = false};
  bool fail = false;
  // Reads fail when it is called, not when the stub is made, so the same Deps serves the
  // succeeding round and the failing round.
  auto count = [&](std::int64_t n) -> qv::Result<std::int64_t> {
    if (fail) return Fail(Error::Wrapped("billing: sapu hold: layanan mati", Error(kServiceDown)));
    return n;
  };
  Deps deps;
  deps.Ledger = [&]() -> Task<qv::Result<std::int64_t>> { co_return count(4); };
  deps.Payment = [&](int limit) -> Task<qv::Result<std::int64_t>> {
    expire_limit = limit;
    co_return count(2);
  };
  deps.Rate = [&](int batch) -> Task<qv::Result<std::int64_t>> {
    decay_batch = batch;
    co_return count(0);
  };
  deps.Monitor = [&](int scan) -> Task<qv::Result<ReconcileReport>> {
    reconcile_scan = scan;
    if (fail) co_return Fail(Error::Wrapped("monitor: layanan mati", Error(kServiceDown)));
    co_return report;
  };
  // Builds the table afresh and runs the named job to its end before returning, so the task is
  // finished before the Job it came from is destroyed. An unknown name gives an error, which the
  // callers report as a failed expectation.
  auto run = [&](const std::string& name) {
    for (auto& j : Definitions(deps, DefaultSpecs())) {
      if (j.Name == name) return qv::testing::RunAsync(j.Run());
    }
    return qv::Result<Result>(Fail("tidak ada"));
  };
  // The count from the service becomes Affected: 4 from Ledger gives sweeper 4. For reconcile it
  // is Deleted, here 3, while the two sums go into the note.
  struct Case {
    std::string job;
    std::int64_t affected;
    std::string note;
  } cases[] = {
      {"sweeper", 4, "hold yatim dilepas"},
      {"expire", 2, "transaksi kedaluwarsa ditutup"},
      {"decay", 0, "state rate limit dirapikan"},
      {"reconcile", 3, "akun=5 global=5"},
  };
  for (const auto& c : cases) {
    auto r = run(c.job);
    ASSERT_TRUE(r.has_value()) << c.job << ": " << r.error().message();
    EXPECT_EQ(r->Affected, c.affected) << c.job;
    EXPECT_EQ(r->Note, c.note) << c.job;
  }
  // The batch sizes are chosen by the jobs themselves and are not part of Specs, so a change to
  // them must be made here as well.
  EXPECT_EQ(expire_limit, 200);
  EXPECT_EQ(decay_batch, 500);
  EXPECT_EQ(reconcile_scan, 2000);

  // The sums now differ, which shows that AccountSum goes to akun and Global to global; the equal
  // 5 and 5 above could not. Corrected adds the suffix in brackets.
  report = {.Global = 9, .AccountSum = 7, .Deleted = 0, .Corrected = true};
  EXPECT_EQ(run("reconcile")->Note, "akun=7 global=9 (diselaraskan)");

  // The stubs see this through their reference, so every job now gets an error from its service.
  fail = true;
  for (const auto& c : cases) {
    auto r = run(c.job);
    ASSERT_FALSE(r.has_value()) << c.job;
    EXPECT_TRUE(r.error().Is(kServiceDown)) << c.job;
    EXPECT_TRUE(r.error().message().ends_with(": layanan mati")) << c.job << ": " << r.error().message();
    // The service's message already says where it failed, so the job must not put a prefix of its
    // own in front of it.
    EXPECT_EQ(r.error().message().find("cron"), std::string::npos) << c.job;
  }
}

TEST(CloseInactive, CutoffIsTwentyFourCalendarMonthsInLocalTime) {
  {
    testing::ScopedTZ tz("UTC");
    EXPECT_EQ(UTC(InactiveCutoff(At("2026-06-15T12:00:00Z"))), "2024-06-15T12:00:00Z");
    // The fraction of a second survives the calendar arithmetic: 12:00:00.123 gives a cut-off 123
    // ms after 12:00:00.
    EXPECT_EQ(InactiveCutoff(At("2026-06-15T12:00:00.123Z")) - At("2024-06-15T12:00:00Z"), 123ms);
    // 24 months before 29 February 2024 would be 29 February 2022, which does not exist. The day
    // rolls over to 1 March instead of being cut back to 28 February.
    EXPECT_EQ(UTC(InactiveCutoff(At("2024-02-29T10:00:00Z"))), "2022-03-01T10:00:00Z");
    EXPECT_EQ(UTC(InactiveCutoff(At("2026-01-31T00:00:00Z"))), "2024-01-31T00:00:00Z");
  }
  {
    testing::ScopedTZ tz("Asia/Jakarta");
    // 1 January 07:30 in Jakarta is still 31 December in UTC.
    EXPECT_EQ(UTC(InactiveCutoff(At("2026-01-01T00:30:00Z"))), "2024-01-01T00:30:00Z");
  }
}

// Runs the job at a fixed time on a database of its own, so ages relative to the cut-off do not
// depend on the day the tests run.
class CloseInactiveTest : public ::testing::Test {
protected:
  // The store comes first because the audit writer is built on it; both it and the job share the
  // same captured log.
  void SetUp() override {
    store_ = db::New(db_.SharedPool());
    deps_.Store = store_;
    deps_.Audit = audit::New(store_, logs_.log);
    deps_.Log = logs_.log;
  }
  // Can be called several times in a test. now_ stays the same, so a second run differs from the
  // first only by what the first left in the database.
  qv::Result<Result> Close() { return db_.Run(closeInactiveAt(deps_, now_)); }
  // Inserts a user whose last activity is last. A non-empty extra becomes closed_at; otherwise
  // that column is left out of the statement. The values are pasted into the SQL, so they must not
  // contain quotes.
  void User(const std::string& id, const std::string& last, const std::string& extra = "") {
    db_.Exec("INSERT INTO users (id, email, last_activity_at" + std::string(extra.empty() ? "" : ", closed_at") +
             ") VALUES ('" + id + "', '" + id + "@contoh.id', '" + last + "'" +
             (extra.empty() ? "" : ", '" + extra + "'") + ")");
  }

  // Declared first, so the zone is in force before the other members are built and until they are
  // gone.
  testing::ScopedTZ tz_{"UTC"};
  qv::testing::TestDatabase db_;
  testing::LogCapture logs_;
  std::shared_ptr<db::Store> store_;
  Deps deps_;
  const TimePoint now_ = At("2026-06-15T12:00:00Z");  // cut-off 2024-06-15T12:00:00Z
};

TEST_F(CloseInactiveTest, ClosesInactiveUsersAndForfeitsOnlyTheirPersonalCredit) {
  User("old", "2023-01-10T08:00:00Z");
  User("bare", "2024-06-15T11:59:59.999Z");    // just before the cut-off, nothing attached
  User("edge", "2024-06-15T12:00:00Z");        // exactly at the cut-off: not inactive
  User("fresh", "2026-06-01T00:00:00Z");
  User("gone", "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z");  // closed long ago
  // The user old has credit in a personal and in a shared workspace, one live key and one revoked
  // in 2022. This separates what closing must change from what it must leave alone.
  db_.Exec(R"(
    INSERT INTO organizations (id, name, slug, type, owner_id) VALUES
      ('p_old', 'Pribadi', 'p-old', 'PERSONAL', 'old'),
      ('team', 'Tim', 'tim', 'ORG', 'old'),
      ('p_fresh', 'Pribadi', 'p-fresh', 'PERSONAL', 'fresh');
    INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES
      ('b1', 'old', 'p_old', 100), ('b2', 'old', 'team', 50), ('b3', 'fresh', 'p_fresh', 70);
    INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, revoked_at) VALUES
      ('k1', 'old', 'p_old', 'a', 'h1', 'sk-qv-aaaaaaaa', NULL),
      ('k2', 'old', 'team', 'b', 'h2', 'sk-qv-bbbbbbbb', '2022-02-02T00:00:00Z'),
      ('k3', 'fresh', 'p_fresh', 'c', 'h3', 'sk-qv-cccccccc', NULL);
  )");
  // The cached credentials of each closed user's keys are dropped.
  std::vector<std::string> forgotten;
  // Must be set before Close. The recorded names also show the order in which users are closed.
  deps_.ForgetOwner = [&forgotten](std::string user) -> Task<qv::Result<void>> {
    forgotten.push_back(std::move(user));
    co_return Ok();
  };

  auto r = Close();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Only old and bare count: edge lies exactly on the cut-off, fresh is recent and gone is already
  // closed.
  EXPECT_EQ(r->Affected, 2);
  EXPECT_EQ(r->Note, "kandidat=2");
  // Longest inactive first: old was last seen in January 2023, bare in June 2024.
  EXPECT_EQ(forgotten, (std::vector<std::string>{"old", "bare"}));

  EXPECT_EQ(db_.Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM users WHERE closed_at IS NOT NULL"),
            "bare,gone,old");
  // A user closed earlier keeps the original closing time.
  EXPECT_EQ(db_.Scalar("SELECT closed_at = '2021-01-01T00:00:00Z' FROM users WHERE id = 'gone'"), "t");
  EXPECT_EQ(db_.Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM api_keys WHERE revoked_at IS NOT NULL"), "k1,k2");
  // Only keys that are still live get a new time; k2 keeps the one from 2022.
  EXPECT_EQ(db_.Scalar("SELECT revoked_at = '2022-02-02T00:00:00Z' FROM api_keys WHERE id = 'k2'"), "t");
  // The personal workspace's credit is forfeited; the shared workspace the
  // user created keeps its credit, which belongs to its members as well.
  EXPECT_EQ(db_.Scalar("SELECT string_agg(id || '=' || balance::int, ',' ORDER BY id) FROM user_credit_balances"),
            "b1=0,b2=50,b3=70");
  // What was taken is a movement of that workspace's balance, so its
  // history still adds up to the balance.
  EXPECT_EQ(db_.Scalar("SELECT string_agg(concat_ws('|', organization_id, kind, amount, counterpart_org_id IS NULL, "
                       "actor_id IS NULL), ',') FROM credit_movements"),
            "p_old|FORFEIT|-100.000000|t|t");

  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM admin_audit_logs"), "2");
  // concat_ws skips NULL arguments, so columns expected to be NULL are tested with IS NULL and
  // show up as t. Comparing closedAt with a JSON null also requires the key to be present in
  // before. The join checks that the closing time in the entry equals the one stored on the user.
  EXPECT_EQ(db_.Scalar("SELECT concat_ws('|', admin_id IS NULL, action, target_type, target_id, reason, "
                       "before->'closedAt' = 'null'::jsonb, before->>'lastActivityAt', before->>'credit', "
                       "after->>'credit', after->>'forfeitedCredit', after->'workspaces', "
                       "(after->>'closedAt')::timestamptz = u.closed_at, ip_address IS NULL, user_agent IS NULL) "
                       "FROM admin_audit_logs a JOIN users u ON u.id = a.target_id WHERE target_id = 'old'"),
            "t|user.close_inactive|user|old|tanpa aktivitas lebih dari 24 bulan (terakhir 2023-01-10); credit "
            "hangus 100.000000|t|2023-01-10T08:00:00.000Z|100.000000|0|100.000000|[\"p_old\"]|t|t|t");
  // Without credit the reason ends after the date and the workspace list is an empty array, not a
  // missing key.
  EXPECT_EQ(db_.Scalar("SELECT concat_ws('|', reason, after->>'forfeitedCredit', after->'workspaces') "
                       "FROM admin_audit_logs WHERE target_id = 'bare'"),
            "tanpa aktivitas lebih dari 24 bulan (terakhir 2024-06-15)|0|[]");
  EXPECT_TRUE(logs_.Has("level=INFO msg=\"cron: akun inaktif ditutup\" user_id=old email=old@contoh.id "
                        "aktivitas_terakhir=2023-01-10T08:00:00.000Z credit_hangus=100.000000"))
      << logs_.Text();

  // Nothing left to close: no count and no note, so no completion line.
  auto again = Close();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Affected, 0);
  EXPECT_EQ(again->Note, "");
}

// The closing, its movement and its audit entry stand or fall together: an
// entry that cannot be written leaves the account open with its credit.
TEST_F(CloseInactiveTest, AnAuditEntryThatCannotBeWrittenUndoesTheClosing) {
  User("old", "2023-01-10T08:00:00Z");
  // The trigger refuses each audit row, while the user, the balance and the key can still be
  // changed, so only the rollback can explain their being untouched.
  db_.Exec(R"(
    INSERT INTO organizations (id, name, slug, type, owner_id) VALUES ('p_old', 'Pribadi', 'p-old', 'PERSONAL', 'old');
    INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b1', 'old', 'p_old', 5000);
    INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix) VALUES
      ('k1', 'old', 'p_old', 'a', 'h1', 'sk-qv-aaaaaaaa');
    CREATE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN RAISE EXCEPTION 'audit penuh'; END $$;
    CREATE TRIGGER refuse_audit BEFORE INSERT ON admin_audit_logs FOR EACH ROW EXECUTE FUNCTION refuse_audit();
  )");
  auto r = Close();
  // A user who cannot be closed does not fail the run: the result is a success with nothing
  // affected, and the cause goes to the log.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Affected, 0);
  // The tables are joined without a condition, which gives a single row because each of them holds
  // just one.
  EXPECT_EQ(db_.Scalar("SELECT concat_ws('|', u.closed_at IS NULL, b.balance::int, k.revoked_at IS NULL, "
                       "(SELECT count(*) FROM credit_movements)) FROM users u, user_credit_balances b, api_keys k"),
            "t|5000|t|0");
  EXPECT_TRUE(logs_.Has("audit penuh")) << logs_.Text();

  // With the trigger gone the next run finds the same user again and takes the full 5000, so the
  // failed attempt left nothing half done.
  db_.Exec("DROP TRIGGER refuse_audit ON admin_audit_logs");
  r = Close();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Affected, 1);
  EXPECT_EQ(db_.Scalar("SELECT concat_ws('|', b.balance::int, m.kind, m.amount::int, a.after->>'forfeitedCredit') "
                       "FROM user_credit_balances b, credit_movements m, admin_audit_logs a"),
            "0|FORFEIT|-5000|5000.000000");
}

// However long they were away, the last active administrator is kept:
// closing them would leave nobody to run the console.
TEST_F(CloseInactiveTest, TheLastActiveAdministratorStaysOpen) {
  User("admin_old", "2023-01-01T00:00:00Z");
  User("admin_older", "2022-01-01T00:00:00Z");
  User("admin_off", "2026-06-01T00:00:00Z");
  // The disabled administrator does not count as active. admin_older, away the longest, is closed
  // while admin_old still remains; after that admin_old is the last one and is kept.
  db_.Exec("UPDATE users SET role = 'ADMIN' WHERE id LIKE 'admin%';"
           "UPDATE users SET disabled_at = now() WHERE id = 'admin_off'");
  auto r = Close();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Affected, 1);
  EXPECT_EQ(db_.Scalar("SELECT string_agg(id, ',') FROM users WHERE closed_at IS NOT NULL"), "admin_older");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM admin_audit_logs"), "1");

  // admin_old is still past the cut-off and is met again on the next run, which must keep the
  // account open too.
  auto again = Close();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Affected, 0);
  EXPECT_EQ(db_.Scalar("SELECT closed_at IS NULL FROM users WHERE id = 'admin_old'"), "t");
}

TEST_F(CloseInactiveTest, ClosesAtMostTwoHundredOldestPerRun) {
  // The job also closes accounts when no audit writer is set.
  deps_.Audit = nullptr;
  // Each user is one minute younger than the one before, and all 250 lie well before the cut-off.
  // The zero padding makes the text order of the ids match their age, so min and max can name the
  // closed range.
  db_.Exec("INSERT INTO users (id, email, last_activity_at) "
           "SELECT 'u' || lpad(i::text, 3, '0'), 'u' || i || '@contoh.id', "
           "       '2023-01-01T00:00:00Z'::timestamptz + i * interval '1 minute' "
           "  FROM generate_series(1, 250) AS i");
  auto first = Close();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Affected, 200);
  EXPECT_EQ(first->Note, "kandidat=200");
  EXPECT_EQ(db_.Scalar("SELECT min(id) || '-' || max(id) FROM users WHERE closed_at IS NOT NULL"), "u001-u200");

  // The limit only puts work off: the 50 users left over are closed by the next run.
  auto second = Close();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Affected, 50);
  EXPECT_EQ(second->Note, "kandidat=50");
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM users WHERE closed_at IS NULL"), "0");
}

TEST_F(CloseInactiveTest, AFailedReadFailsTheRunAndAFailedUserIsSkipped) {
  // a has been away longer than b and is tried first, so closing b proves that the run goes on
  // after a failure.
  User("a", "2023-01-01T00:00:00Z");
  User("b", "2023-02-01T00:00:00Z");
  // Revoking the keys of user a fails, which rolls back its whole close.
  db_.Exec(R"(
    CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN RAISE EXCEPTION 'kunci terkunci'; END $$;
    INSERT INTO organizations (id, name, slug, type, owner_id) VALUES ('pa', 'P', 'pa', 'PERSONAL', 'a');
    INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix) VALUES
      ('ka', 'a', 'pa', 'k', 'ha', 'sk-qv-aaaaaaaa');
    CREATE TRIGGER refuse BEFORE UPDATE ON api_keys FOR EACH ROW EXECUTE FUNCTION refuse();
  )");
  auto r = Close();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Affected, 1);
  // The note counts the users found and Affected those closed, so 2 against 1 tells of one
  // failure.
  EXPECT_EQ(r->Note, "kandidat=2");
  EXPECT_EQ(db_.Scalar("SELECT string_agg(id, ',') FROM users WHERE closed_at IS NOT NULL"), "b");
  EXPECT_TRUE(logs_.Has("level=ERROR msg=\"cron: tutup akun inaktif gagal\" user_id=a err=")) << logs_.Text();
  EXPECT_TRUE(logs_.Has("kunci terkunci")) << logs_.Text();

  // With the pool closed the list of candidates cannot be read at all. Unlike the failure of one
  // user, this makes the whole run an error.
  db_.Pool().Close();
  auto failed = Close();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("cron: baca pengguna inaktif: ")) << failed.error().message();
}

}  // namespace
}  // namespace qv::cron
