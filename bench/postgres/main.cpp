// Round trips of "SELECT 1" through the pool from 32 tasks, against pgbench
// running the same statement from 32 clients, on the same server in the
// same run.
//
//   QV_TEST_DATABASE_URL=postgres://... bench_postgres [rounds]
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/postgres/pool.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kClients = 32;
const int kThreads = std::getenv("QV_BENCH_THREADS") ? std::atoi(std::getenv("QV_BENCH_THREADS")) : 4;

// The pool on an io_context run by kThreads threads, as the server runs
// it: kClients tasks run "SELECT 1" back to back while `go` is set.
class PoolLoad {
public:
  explicit PoolLoad(std::string url) : io_(kThreads) {
    asio::co_spawn(io_, Main(std::move(url)), asio::detached);
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    while (!ready_) std::this_thread::sleep_for(10ms);
  }
  ~PoolLoad() {
    quit_ = true;
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return pool_ != nullptr; }

  // Statements per second over one round.
  double Round(std::chrono::seconds d) {
    go_ = true;
    std::this_thread::sleep_for(200ms);  // all tasks under way
    const long before = count_;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    const long after = count_;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    go_ = false;
    std::this_thread::sleep_for(100ms);  // all tasks idle
    return (after - before) / secs;
  }

  int failures() const { return failures_; }

private:
  qv::Task<void> Main(std::string url) {
    auto pool = co_await qv::postgres::New(url, kClients);
    if (!pool) std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    if (pool) pool_ = *pool;
    ready_ = true;
    if (!pool_) co_return;
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> running = kClients;
    for (int i = 0; i < kClients; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> qv::Task<void> {
            asio::steady_timer idle(ex);
            while (!quit_) {
              if (!go_) {
                idle.expires_after(5ms);
                co_await idle.async_wait(qv::use_nothrow);
                continue;
              }
              auto r = co_await pool_->Query("SELECT 1", {});
              if (!r) ++failures_;
              ++count_;
            }
            --running;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    while (running > 0) {
      t.expires_after(5ms);
      co_await t.async_wait(qv::use_nothrow);
    }
    pool_.reset();
  }

  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<qv::postgres::Pool> pool_;
  std::atomic<bool> ready_ = false, go_ = false, quit_ = false;
  std::atomic<long> count_ = 0;
  std::atomic<int> failures_ = 0;
};

// pgbench's tps, its password passed in the environment rather than on
// the command line.
double PgbenchRate(const std::string& url, int seconds) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> opts(PQconninfoParse(url.c_str(), &err),
                                                                      PQconninfoFree);
  if (!opts) {
    std::fprintf(stderr, "parse url: %s", err != nullptr ? err : "?");
    return 0;
  }
  std::vector<std::string> args = {"pgbench", "-n", "-M", "prepared", "-c", std::to_string(kClients), "-j",
                                   std::to_string(kThreads), "-T", std::to_string(seconds)};
  std::string dbname = "postgres";
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string k = o->keyword;
    if (k == "host") args.insert(args.end(), {"-h", o->val});
    if (k == "port") args.insert(args.end(), {"-p", o->val});
    if (k == "user") args.insert(args.end(), {"-U", o->val});
    if (k == "dbname") dbname = o->val;
    if (k == "password") setenv("PGPASSWORD", o->val, 1);
    if (k == "sslmode") setenv("PGSSLMODE", o->val, 1);
  }
  char script[] = "/tmp/qv_bench_select1_XXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0 || write(fd, "SELECT 1;\n", 10) != 10) {
    std::perror("script");
    return 0;
  }
  close(fd);
  args.insert(args.end(), {"-f", script, dbname});

  int out[2];
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "pgbench", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  unlink(script);
  const auto at = output.find("tps = ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench gave no figure:\n%s\n", output.c_str());
    return 0;
  }
  return std::strtod(output.c_str() + at + 6, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("QV_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "QV_TEST_DATABASE_URL is not set (see scripts/services.sh test env)\n");
    return 2;
  }
  // Rounds of each alternate, so a change in the machine's load (it is
  // shared) falls on both figures alike.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr auto kRound = std::chrono::seconds(2);
  PoolLoad load(url);
  if (!load.ok()) return 1;
  double pool = 0, pgbench = 0;
  for (int i = 0; i < rounds; ++i) {
    const double p = load.Round(kRound);
    const double g = std::getenv("QV_BENCH_NOPG") ? 1 : PgbenchRate(url, static_cast<int>(kRound.count()));
    std::printf("round %d: pool %.0f/s, pgbench %.0f/s\n", i + 1, p, g);
    pool += p / rounds;
    pgbench += g / rounds;
  }
  if (load.failures() > 0) std::fprintf(stderr, "pool: %d statements failed\n", load.failures());
  std::printf("pool:    %.0f statements/s (SELECT 1, %d tasks on one io_context run by %d threads)\n", pool, kClients,
              kThreads);
  std::printf("pgbench: %.0f tps (-n -M prepared -c %d -j %d)\n", pgbench, kClients, kThreads);
  std::printf("ratio:   %.2f (target >= 0.80)\n", pgbench > 0 ? pool / pgbench : 0.0);
  return 0;
}
