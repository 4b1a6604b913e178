#include "platform/postgres/pool.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <atomic>
#include <stdexcept>

#include "support/async.hpp"
#include "support/proxy.hpp"
#include "support/services.hpp"
#include "support/slow_resolver.hpp"

// g++ 12 refuses a braced list that makes a temporary array inside a
// co_await expression, so statement arguments are named first there.

namespace qv::postgres {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first field of the first row, or the statement's error.
Task<Result<std::string>> One(DBTX& db, std::string_view sql, std::vector<Param> params = {}) {
  auto r = co_await db.Query(sql, params);
  if (!r) co_return Fail(r.error());
  if (r->Rows() == 0) co_return Fail(ErrNoRows);
  co_return std::string(r->Value(0, 0));
}

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

[[noreturn]] void Boom() { throw std::runtime_error("boom"); }

// A TCP port on loopback that nothing listens on.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The test database's URL with another host and port.
std::string WithHostPort(std::string url, const std::string& host, int port) {
  const auto at = url.find('@') + 1;
  const auto slash = url.find('/', at);
  return url.replace(at, slash - at, host + ":" + std::to_string(port));
}

int PortOf(const std::string& url) {
  const auto at = url.find('@') + 1;
  const auto colon = url.find(':', at);
  return std::stoi(url.substr(colon + 1, url.find('/', at) - colon - 1));
}

class PoolTest : public ::testing::Test {
protected:
  template <class T>
  T Run(Task<T> t) {
    return testing::RunAsync(io_, std::move(t));
  }

  // A pool on the test's own database; fails the test when it cannot open.
  std::shared_ptr<Pool> Open(std::int32_t max, std::int32_t min = 0, std::string url_suffix = "") {
    auto p = Run(NewWithOptions(db_.url() + url_suffix, max, min, {}, {}, {}));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : nullptr;
  }

  // Client sessions open on the test database, as the server counts them.
  int Sessions() {
    auto admin = Run(New(testing::PostgresAdminURL(), 1));
    if (!admin) return -1;
    auto n = Run(One(**admin, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                     {db_.name()}));
    return n ? std::stoi(*n) : -1;
  }

  // Ends every session on the test database (as a restart or an
  // administrator would).
  void KillSessions() {
    auto admin = Run(New(testing::PostgresAdminURL(), 1));
    ASSERT_TRUE(admin.has_value()) << admin.error().message();
    auto n = Run(One(**admin, "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                              "WHERE datname = $1 AND pid <> pg_backend_pid()",
                     {db_.name()}));
    ASSERT_TRUE(n.has_value()) << n.error().message();
  }

  // Sessions() once it reaches `want`, or its last reading after 3 s: the
  // server counts a session opened or closed a moment later.
  int SessionsReach(int want) {
    int seen = Sessions();
    for (int i = 0; i < 60 && seen != want; ++i) {
      Run(Sleep(50ms));
      seen = Sessions();
    }
    return seen;
  }

  asio::io_context io_;
  testing::TempDatabase db_;
};

TEST_F(PoolTest, StatementsRoundTripTextAndNulls) {
  auto pool = Open(2);
  ASSERT_TRUE(pool);
  const Param values[] = {std::string("plain"), std::string(""), std::string("ünïcødé ✓ 🚀"),
                          std::string("quote ' and \\ backslash"), std::nullopt};
  for (const auto& v : values) {
    auto r = Run(pool->Query("SELECT $1::text, $1::text IS NULL", std::vector<Param>{v}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->Rows(), 1);
    EXPECT_EQ(r->IsNull(0, 0), !v.has_value());
    EXPECT_EQ(r->Value(0, 0), v.value_or(""));
    EXPECT_EQ(r->Value(0, 1), v ? "f" : "t");
  }

  struct Step {
    const char* sql;
    std::vector<Param> params;
    const char* tag;
    std::int64_t affected;
  };
  const Step steps[] = {
      {"CREATE TABLE t (id int PRIMARY KEY, name text)", {}, "CREATE TABLE", 0},
      {"INSERT INTO t VALUES ($1, $2), ($3, $4), (3, NULL)", {"1", "a", "2", "b"}, "INSERT 0 3", 3},
      {"UPDATE t SET name = $1 WHERE id >= $2", {"z", "2"}, "UPDATE 2", 2},
      {"DELETE FROM t WHERE id = $1", {"99"}, "DELETE 0", 0},
      {"SELECT id, name FROM t ORDER BY id", {}, "SELECT 3", 3},
  };
  ResultSet last;
  for (const auto& s : steps) {
    auto r = Run(pool->Query(s.sql, s.params));
    ASSERT_TRUE(r.has_value()) << s.sql << ": " << r.error().message();
    EXPECT_EQ(r->CommandTag(), s.tag) << s.sql;
    EXPECT_EQ(r->RowsAffected(), s.affected) << s.sql;
    last = *r;
  }
  ASSERT_EQ(last.Columns(), 2);
  EXPECT_EQ(last.ColumnName(1), "name");
  EXPECT_EQ(last.Value(0, 1), "a");
  EXPECT_EQ(last.Value(2, 1), "z");
  EXPECT_FALSE(last.IsNull(0, 1));
  EXPECT_TRUE(ResultSet().Rows() == 0 && ResultSet().RowsAffected() == 0);
}

TEST_F(PoolTest, SessionsRunInUTC) {
  // Even when the URL asks for another zone.
  auto pool = Open(1, 0, "&options=-c%20TimeZone%3DAsia%2FJakarta%20-c%20application_name%3Dqvtest");
  ASSERT_TRUE(pool);
  auto tz = Run(One(*pool, "SELECT current_setting('TimeZone') || ' ' || current_setting('application_name')"));
  ASSERT_TRUE(tz.has_value()) << tz.error().message();
  EXPECT_EQ(*tz, "UTC qvtest");
  auto ts = Run(One(*pool, "SELECT $1::timestamptz::text", {"2024-01-01 01:30:00+07"}));
  ASSERT_TRUE(ts.has_value()) << ts.error().message();
  EXPECT_EQ(*ts, "2023-12-31 18:30:00+00");
}

TEST_F(PoolTest, ServerErrorsKeepTheirCodeAndLeaveThePoolUsable) {
  auto pool = Open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(Run(pool->Query("CREATE TABLE u (email text CONSTRAINT u_email_key UNIQUE)", {})).has_value());
  ASSERT_TRUE(Run(pool->Query("INSERT INTO u VALUES ($1)", std::vector<Param>{"a@x"})).has_value());

  struct Case {
    const char* sql;
    std::vector<Param> params;
    const char* sqlstate;  // nullptr: refused before reaching the server
    const char* constraint;
    const char* text;
  };
  const Case cases[] = {
      {"INSERT INTO u VALUES ($1)", {"a@x"}, "23505", "u_email_key",
       "ERROR: duplicate key value violates unique constraint \"u_email_key\" (SQLSTATE 23505)"},
      {"SELEC 1", {}, "42601", "", "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"SELECT $1::int", {"x"}, "22P02", "", "ERROR: invalid input syntax for type integer: \"x\" (SQLSTATE 22P02)"},
      {"SELECT $1::text, $2::text", {"one"}, "08P01", "", nullptr},
      // Text values end at a NUL byte; sending the rest silently cut would
      // store something else than asked.
      {"INSERT INTO u VALUES ($1)", {std::string("b@x\0evil", 8)}, nullptr, "", "parameter $1 contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = Run(pool->Query(c.sql, c.params));
    ASSERT_FALSE(r.has_value()) << c.sql;
    const auto* se = r.error().As<ServerError>();
    if (c.sqlstate == nullptr) {
      EXPECT_EQ(se, nullptr) << c.sql;
    } else {
      ASSERT_NE(se, nullptr) << c.sql << ": " << r.error().message();
      EXPECT_EQ(se->sqlstate, c.sqlstate) << c.sql;
      EXPECT_EQ(se->constraint, c.constraint) << c.sql;
    }
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().message(), c.text) << c.sql;
    }
    // The one connection is still good for the next statement.
    auto n = Run(One(*pool, "SELECT count(*) FROM u"));
    ASSERT_TRUE(n.has_value()) << c.sql << ": " << n.error().message();
    EXPECT_EQ(*n, "1") << c.sql;
  }
}

TEST_F(PoolTest, PreparedStatementSurvivesATableChange) {
  auto pool = Open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(Run(pool->Query("CREATE TABLE s (a int)", {})).has_value());
  ASSERT_TRUE(Run(pool->Query("SELECT * FROM s", {})).has_value());
  ASSERT_TRUE(Run(pool->Query("ALTER TABLE s ADD COLUMN b int", {})).has_value());
  // The server may refuse the stale plan once; it must not keep doing so.
  auto r = Run(pool->Query("SELECT * FROM s", {}));
  if (!r) r = Run(pool->Query("SELECT * FROM s", {}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Columns(), 2);
}

// A connection finds its prepared statements again by where their text
// lies; a text rewritten in place (same address, same length) is another
// statement, and so is the old one met again after a stale plan dropped it.
TEST_F(PoolTest, StatementTextAtAKnownAddressIsComparedNotTrusted) {
  auto pool = Open(1);
  ASSERT_TRUE(pool);
  std::string sql = "SELECT 1::int AS v";
  const char* const at = sql.data();
  for (const char* want : {"1", "2", "3", "1"}) {
    sql[7] = *want;
    ASSERT_EQ(sql.data(), at);
    auto r = Run(One(*pool, sql));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    EXPECT_EQ(*r, want) << sql;
  }
  ASSERT_TRUE(Run(pool->Query("CREATE TABLE u (a int)", {})).has_value());
  std::string select = "SELECT * FROM u";
  ASSERT_TRUE(Run(pool->Query(select, {})).has_value());
  ASSERT_TRUE(Run(pool->Query("ALTER TABLE u ADD COLUMN b int", {})).has_value());
  auto stale = Run(pool->Query(select, {}));
  if (!stale) stale = Run(pool->Query(select, {}));
  ASSERT_TRUE(stale.has_value()) << stale.error().message();
  EXPECT_EQ(stale->Columns(), 2);
  sql[7] = '4';
  auto after = Run(One(*pool, sql));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, "4");
}

TEST_F(PoolTest, TxCommitsOrRollsBack) {
  auto pool = Open(2);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(Run(pool->Query("CREATE TABLE k (v text)", {})).has_value());

  enum class Ends { Ok, NoRows, Throws, SwallowedError };
  struct Case {
    const char* name;
    Ends ends;
    bool committed;
  };
  const Case cases[] = {
      {"success commits", Ends::Ok, true},
      {"no-rows error rolls back and comes back unchanged", Ends::NoRows, false},
      {"exception rolls back and propagates", Ends::Throws, false},
      {"ignored statement error cannot commit", Ends::SwallowedError, false},
  };
  for (const auto& c : cases) {
    auto fn = [&c](DBTX& tx) -> Task<Result<void>> {
      const Param v[] = {c.name};
      auto ins = co_await tx.Query("INSERT INTO k VALUES ($1)", v);
      if (!ins) co_return Fail(ins.error());
      switch (c.ends) {
        case Ends::Ok:
          break;
        case Ends::NoRows:
          co_return Fail(ErrNoRows);
        case Ends::Throws:
          Boom();
        case Ends::SwallowedError:
          (void)co_await tx.Query("SELECT 1/0", {});
          break;
      }
      co_return Ok();
    };
    std::string thrown;
    auto r = Run([&]() -> Task<Result<void>> {
      try {
        co_return co_await pool->Tx(fn);
      } catch (const std::runtime_error& e) {
        thrown = e.what();
      }
      co_return Ok();
    }());
    switch (c.ends) {
      case Ends::Ok:
        EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        break;
      case Ends::NoRows:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().Is(ErrNoRows)) << c.name;
        EXPECT_EQ(r.error().message(), "no rows in result set") << c.name;
        break;
      case Ends::Throws:
        EXPECT_EQ(thrown, "boom") << c.name;
        break;
      case Ends::SwallowedError:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().Is(ErrTxCommitRollback)) << c.name << ": " << r.error().message();
        break;
    }
    auto n = Run(One(*pool, "SELECT count(*) FROM k WHERE v = $1", {c.name}));
    ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.committed ? "1" : "0") << c.name;
  }
  // No connection was left inside a transaction.
  auto status = Run(One(*pool, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                               "AND state LIKE 'idle in transaction%'"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "0");
}

TEST_F(PoolTest, CancelledCallerRollsBackAndStopsTheStatement) {
  auto pool = Open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(Run(pool->Query("CREATE TABLE c (v text)", {})).has_value());
  auto pid = Run(One(*pool, "SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid.has_value());

  struct Case {
    const char* name;
    bool in_statement;  // cancelled while the server runs a statement, or between statements
  };
  for (const auto& c : {Case{"during a statement", true}, Case{"between statements", false}}) {
    const auto start = Clock::now();
    auto r = Run(WithTimeout(300ms, pool->Tx([&](DBTX& tx) -> Task<Result<void>> {
      const Param v[] = {c.name};
      auto ins = co_await tx.Query("INSERT INTO c VALUES ($1)", v);
      if (!ins) co_return Fail(ins.error());
      if (c.in_statement) {
        auto slow = co_await tx.Query("SELECT pg_sleep(30)", {});
        if (!slow) co_return Fail(slow.error());
      } else {
        co_await Sleep(30s);
      }
      co_return Ok();
    })));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << c.name << ": " << r.error().message();
    EXPECT_LT(Clock::now() - start, 3s) << c.name;

    auto n = Run(One(*pool, "SELECT count(*) FROM c"));
    ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, "0") << c.name;
    // The session was cleaned up and kept, not closed and opened anew.
    EXPECT_EQ(Run(One(*pool, "SELECT pg_backend_pid()")).value_or("?"), *pid) << c.name;
  }
  // A statement cut short outside a transaction: stopped, session kept.
  auto cut = Run(WithTimeout(200ms, pool->Query("SELECT pg_sleep(30)", {})));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(ErrDeadlineExceeded)) << cut.error().message();
  EXPECT_EQ(Run(One(*pool, "SELECT pg_backend_pid()")).value_or("?"), *pid);
  // The server was told to stop the sleeping statement, not left to run it.
  std::string running = "?";
  for (int i = 0; i < 50 && running != "0"; ++i) {
    auto n = Run(One(*pool, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                            "AND state = 'active'"));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    running = *n;
    if (running != "0") Run(Sleep(100ms));
  }
  EXPECT_EQ(running, "0");
}

TEST_F(PoolTest, ExhaustedPoolTimesOutAndRecovers) {
  auto pool = Open(1);
  ASSERT_TRUE(pool);
  auto r = Run([&]() -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> done = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          auto s = co_await pool->Query("SELECT pg_sleep(2)", {});
          EXPECT_TRUE(s.has_value()) << s.error().message();
          done = true;
        },
        asio::detached);
    co_await Sleep(100ms);
    const auto start = Clock::now();
    auto late = co_await WithTimeout(150ms, pool->Query("SELECT 1", {}));
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().message();
    }
    // Well before the busy connection is free again (1.9 s from here), with
    // room for a loaded machine.
    EXPECT_LT(Clock::now() - start, 1s);
    // The waiter that gave up holds no place: the one connection goes to
    // the next waiter as soon as it is free.
    auto next = co_await WithTimeout(5s, One(*pool, "SELECT 'served'"));
    EXPECT_TRUE(done);
    co_return next;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "served");
  EXPECT_EQ(Sessions(), 1);
}

TEST_F(PoolTest, CloseFailsWaitersAndLetsTheLoopFinish) {
  asio::io_context io;
  std::optional<Result<ResultSet>> busy, waiting, after;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto opened = co_await New(db_.url(), 1);
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return;
        std::shared_ptr<Pool> pool = *opened;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&, pool]() -> Task<void> { busy = co_await pool->Query("SELECT pg_sleep(0.3)", {}); },
                       asio::detached);
        asio::co_spawn(ex, [&, pool]() -> Task<void> { waiting = co_await pool->Query("SELECT 1", {}); },
                       asio::detached);
        co_await Sleep(100ms);
        pool->Close();
        after = co_await pool->Query("SELECT 1", {});
      },
      asio::detached);
  // run() returns once no work is left: the pool's background task must
  // not keep it going after the close.
  const auto start = Clock::now();
  io.run();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(busy && waiting && after);
  EXPECT_TRUE(busy->has_value()) << busy->error().message();  // a statement under way finishes
  for (const auto* r : {&*waiting, &*after}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), "closed pool");
  }
  EXPECT_EQ(SessionsReach(0), 0);
}

TEST_F(PoolTest, ManyTasksOnManyThreads) {
  // The pool on an io_context run by several threads, with every task on a
  // strand of its own: how a context shared by threads is used safely.
  asio::io_context io;
  constexpr int kTasks = 64, kEach = 40;
  std::atomic<int> wrong = 0;
  auto r = testing::RunAsyncThreads(io, 4, [&]() -> Task<Result<std::string>> {
    auto pool = co_await New(db_.url(), 8);
    if (!pool) co_return Fail(pool.error());
    auto made = co_await (*pool)->Query("CREATE TABLE n (id int PRIMARY KEY, v bigint)", {});
    if (!made) co_return Fail(made.error());
    (void)co_await (*pool)->Query("INSERT INTO n VALUES (1, 0)", {});

    // Each task on a strand of its own: the tasks run in parallel, each
    // one's steps one at a time.
    co_await testing::ManyTasks(kTasks, [&](int t) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        const int x = t * 1000 + i;
        if (i % 10 == 0) {
          auto tx = co_await (*pool)->Tx([](DBTX& db) -> Task<Result<void>> {
            auto u = co_await db.Query("UPDATE n SET v = v + 1 WHERE id = 1", {});
            if (!u) co_return Fail(u.error());
            co_return Ok();
          });
          if (!tx) ++wrong;
          continue;
        }
        std::vector<Param> arg{std::to_string(x)};
        auto got = co_await One(**pool, "SELECT $1::int + 1", std::move(arg));
        if (!got || *got != std::to_string(x + 1)) ++wrong;
      }
    });
    co_return co_await One(**pool, "SELECT v FROM n WHERE id = 1");
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(*r, std::to_string(kTasks * (kEach / 10)));
  EXPECT_LE(Sessions(), 8);
}

// Deadlines on many threads at once: tasks on an io_context shared by four
// threads without strands, sending 2 MB parameters (so a deadline often
// falls while a statement is still being written) under deadlines shorter
// than a round trip. Every call ends with its answer or its deadline, the
// pool stays within its maximum and keeps serving.
TEST_F(PoolTest, DeadlinesOnManyThreads) {
  asio::io_context io(4);
  constexpr int kTasks = 16, kEach = 5;
  const std::string big(2 << 20, 'x');
  std::atomic<int> answered = 0, late = 0;
  std::vector<std::string> wrong;
  std::mutex mu;
  auto r = testing::RunAsyncThreads(io, 4, [&]() -> Task<Result<std::string>> {
    const asio::any_io_executor bare = io.get_executor();
    auto opened = co_await asio::co_spawn(bare, New(db_.url(), 4), asio::use_awaitable);
    if (!opened) co_return Fail(opened.error());
    std::shared_ptr<Pool> pool = *opened;
    std::atomic<int> left = kTasks;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          bare,
          [&, t]() -> Task<void> {
            for (int i = 0; i < kEach; ++i) {
              std::vector<Param> arg{big};
              const auto limit = std::chrono::milliseconds(1 + (t * 7 + i * 13) % 30);
              auto got = co_await WithTimeout(limit, One(*pool, "SELECT length($1)", std::move(arg)));
              if (got && *got == std::to_string(big.size())) {
                ++answered;
              } else if (!got && got.error().Is(ErrDeadlineExceeded)) {
                ++late;
              } else {
                std::lock_guard lock(mu);
                wrong.push_back(got ? *got : got.error().message());
              }
            }
            --left;
          },
          asio::detached);
    }
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (left > 0) {
      tick.expires_after(5ms);
      co_await tick.async_wait(use_nothrow);
    }
    auto after = co_await WithTimeout(10s, One(*pool, "SELECT 'still serving'"));
    pool->Close();
    // Sessions still being cleaned up are closed once that is done.
    auto admin = co_await New(testing::PostgresAdminURL(), 1);
    if (!admin) co_return Fail(admin.error());
    for (int i = 0; i < 100; ++i) {
      std::vector<Param> arg{db_.name()};
      auto n = co_await One(**admin, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", std::move(arg));
      if (n && *n == "0") break;
      tick.expires_after(50ms);
      co_await tick.async_wait(use_nothrow);
    }
    co_return after;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "still serving");
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_EQ(answered + late, kTasks * kEach);
  EXPECT_EQ(Sessions(), 0);
}

// Callers whose deadlines are shorter than opening a session (here a slow
// name lookup makes opening take 300 ms) once the last session is gone:
// the session one of them asked for is opened all the same and serves
// those after it, instead of each caller starting an opening of its own
// that its deadline then throws away.
TEST_F(PoolTest, CallersThatGiveUpStillGetTheSessionOpened) {
  const std::string host = testing::SlowHost(300ms, "pool-refill");
  auto slow = Run(NewWithOptions(WithHostPort(db_.url(), host, PortOf(db_.url())), 2, 1, {}, {}, {}));
  ASSERT_TRUE(slow.has_value()) << slow.error().message();
  EXPECT_EQ(testing::LookupsOf(host), 1);

  KillSessions();
  Run(Sleep(1100ms));  // idle long enough to be checked before use
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = Run(WithTimeout(100ms, One(**slow, "SELECT 1")));
    if (r) {
      ++served;
    } else {
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
    }
  }
  // Before, none was: every caller's opening was cut short by its deadline.
  EXPECT_GE(served, 5);
  // One opening after the loss, not one per caller.
  EXPECT_LE(testing::LookupsOf(host), 3);
}

// An opening's name lookup counts against connect_timeout: a lookup of 5 s
// cannot hold the pool past its 2 s limit.
TEST_F(PoolTest, NameLookupCountsAgainstTheConnectTimeout) {
  const std::string host = testing::SlowHost(5000ms, "pool-lookup");
  const auto start = Clock::now();
  auto p = Run(New(WithHostPort(db_.url(), host, PortOf(db_.url())) + "&connect_timeout=2", 1));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(ErrDeadlineExceeded)) << p.error().message();
  EXPECT_LT(Clock::now() - start, 3500ms);
}

// The health check pings idle sessions one at a time and leaves the others
// free: with the two oldest sessions hanging (their pings wait 5 s), a
// caller still gets the third at once.
TEST_F(PoolTest, HealthCheckLeavesTheOtherSessionsFree) {
  // Two sessions: one that hangs, and the one the caller must be given.
  // With more, the caller could be handed another hung session that the
  // pool has no way to know about.
  testing::Proxy proxy("127.0.0.1", static_cast<std::uint16_t>(PortOf(db_.url())));
  auto pool = Run(NewWithOptions(WithHostPort(db_.url(), "127.0.0.1", proxy.port()), 2, 2, {}, {}, 300ms));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  ASSERT_EQ(SessionsReach(2), 2);
  auto marked = Run(One(**pool, "SELECT 'freshest session'"));
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  const int freshest = proxy.ConnectionThatSent("freshest session");
  ASSERT_GE(freshest, 0);
  const int stalled = freshest == 0 ? 1 : 0;
  const std::size_t before = proxy.BytesSentBy(stalled);
  proxy.StallAllBut(freshest);

  // Wait until a check has sent its ping on the hung session and is stuck
  // there (on a busy machine the check's timer may come late).
  for (int i = 0; i < 200 && proxy.BytesSentBy(stalled) == before; ++i) Run(Sleep(20ms));
  ASSERT_GT(proxy.BytesSentBy(stalled), before) << "no health check reached the hung session";
  const auto start = Clock::now();
  auto r = Run(WithTimeout(2s, One(**pool, "SELECT 'free'")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(Clock::now() - start, 500ms);
  (*pool)->Close();
}

TEST_F(PoolTest, EnumArraysReadAndWriteAsText) {
  // Before the type exists (a fresh database) and after.
  for (bool with_type : {false, true}) {
    if (with_type) {
      db_.Exec("CREATE TYPE model_capability AS ENUM ('chat', 'image', 'embedding')");
      db_.Exec("CREATE TABLE m (caps model_capability[] NOT NULL)");
    }
    auto pool = Open(1);
    ASSERT_TRUE(pool) << "with type: " << with_type;
    if (!with_type) continue;
    ASSERT_TRUE(Run(pool->Query("INSERT INTO m VALUES ($1)", std::vector<Param>{"{chat,image}"})).has_value());
    auto caps = Run(One(*pool, "SELECT caps FROM m WHERE $1 = ANY(caps)", {"image"}));
    ASSERT_TRUE(caps.has_value()) << caps.error().message();
    EXPECT_EQ(*caps, "{chat,image}");
  }
}

TEST_F(PoolTest, OpeningFailsWithItsStepAndNoPassword) {
  std::string wrong_password = db_.url();
  const auto colon = wrong_password.find(':', std::string_view("postgres://").size());
  wrong_password.replace(colon, wrong_password.find('@') - colon, ":Secr3tPw");
  struct Case {
    const char* name;
    std::string url;
    std::int32_t max, min;
    const char* prefix;
  };
  const Case cases[] = {
      {"unparsable url", "postgres://u:Secr3tPw%zz@127.0.0.1/db", 2, 0, "parse database url: "},
      {"minimum above maximum", db_.url(), 2, 3, "buat pool: "},
      {"nothing listens",
       "postgres://u:Secr3tPw@127.0.0.1:" + std::to_string(ClosedPort()) + "/db?sslmode=disable", 2, 0,
       "ping postgres: "},
      {"wrong password", wrong_password, 2, 0, "ping postgres: "},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto p = Run(NewWithOptions(c.url, c.max, c.min, {}, {}, {}));
    ASSERT_FALSE(p.has_value()) << c.name;
    const std::string& msg = p.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << c.name << ": " << msg;
    EXPECT_EQ(msg.find("Secr3tPw"), std::string::npos) << c.name << ": " << msg;
    EXPECT_LT(Clock::now() - start, 6s) << c.name;
  }
}

TEST_F(PoolTest, ConnectsByHostName) {
  // Names are resolved by the pool and handed to libpq as addresses
  // ("localhost" has two here, of which only one listens).
  struct Case {
    const char* host;
    const char* error;  // nullptr: opens
  };
  for (const auto& c : {Case{"localhost", nullptr},
                        Case{"nosuchhost.invalid", "ping postgres: could not translate host name \"nosuchhost.invalid\""}}) {
    std::string url = db_.url();
    url.replace(url.find("127.0.0.1"), 9, c.host);
    auto p = Run(New(url, 1));
    if (c.error == nullptr) {
      ASSERT_TRUE(p.has_value()) << c.host << ": " << p.error().message();
      auto one = Run(One(**p, "SELECT 1"));
      EXPECT_TRUE(one.has_value()) << c.host;
    } else {
      ASSERT_FALSE(p.has_value()) << c.host;
      EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
    }
  }
}

TEST_F(PoolTest, ArgumentsWinOverPoolOptionsInTheURL) {
  auto pool = Open(2, 2, "&pool_max_conns=9&pool_min_conns=5&pool_max_conn_lifetime=1h&pool_health_check_period=1s");
  ASSERT_TRUE(pool);
  // The minimum is reached in the background.
  EXPECT_EQ(SessionsReach(2), 2);
  // Six statements at once still share the two connections.
  Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done = 0;
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            auto r = co_await pool->Query("SELECT pg_sleep(0.05)", {});
            EXPECT_TRUE(r.has_value());
            ++done;
          },
          asio::detached);
    }
    while (done < 6) co_await Sleep(5ms);
  }());
  EXPECT_EQ(Sessions(), 2);
}

TEST_F(PoolTest, KilledBackendFailsItsStatementAndThePoolRecovers) {
  auto pool = Open(1);
  ASSERT_TRUE(pool);
  auto admin = Run(New(testing::PostgresAdminURL(), 1));
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  auto kill = [&](const std::string& pid) {
    auto k = Run(One(**admin, "SELECT pg_terminate_backend($1::int, 5000)", {pid}));
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(*k, "t");
  };

  // While idle: the dead connection is noticed before use.
  auto pid = Run(One(*pool, "SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid.has_value());
  kill(*pid);
  Run(Sleep(1100ms));  // idle long enough to be checked
  auto after_idle = Run(One(*pool, "SELECT pg_backend_pid()"));
  ASSERT_TRUE(after_idle.has_value()) << after_idle.error().message();
  EXPECT_NE(*after_idle, *pid);

  // While running: that statement fails with the server's reason.
  auto r = Run([&]() -> Task<Result<ResultSet>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await Sleep(200ms);
          std::vector<Param> arg{*after_idle};
          auto k = co_await One(**admin, "SELECT pg_terminate_backend($1::int, 5000)", std::move(arg));
          EXPECT_TRUE(k.has_value());
        },
        asio::detached);
    co_return co_await pool->Query("SELECT pg_sleep(10)", {});
  }());
  ASSERT_FALSE(r.has_value());
  const auto* se = r.error().As<ServerError>();
  ASSERT_NE(se, nullptr) << r.error().message();
  EXPECT_EQ(se->sqlstate, "57P01");

  auto again = Run(One(*pool, "SELECT 'alive'"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, "alive");
}

}  // namespace
}  // namespace qv::postgres
