// The cron command as operators meet it: its listing, its single runs, its
// exit codes and its stop on a signal, through the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/testdb.hpp"
#include "platform/redis/client.hpp"
#include "support/async.hpp"
#include "support/services.hpp"

// Starts the compiled cron binary as a child process and judges it by its exit code, its captured
// output and the rows it leaves in job_runs. A Cron object owns one child and its temporary
// directory: the constructor spawns it, Wait reaps it, and the destructor kills it if nobody
// waited and then removes the files. RunCron wraps that for runs that end by themselves, while the
// scheduling test holds the object itself because it must send a signal. The fixture supplies an
// environment that loads, and single tests override parts of it.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Compared byte for byte with standard error, so the mix of spaces and tabs matters.
constexpr std::string_view kUsage =
    "Pemakaian cron:\n"
    "  -list\n"
    "    \ttampilkan daftar job terjadwal lalu keluar\n"
    "  -once string\n"
    "    \tjalankan satu job sekarang lalu keluar (mis. sweeper)\n";

// A file that does not exist reads as an empty string, which lets WaitForOutput poll before the
// shell has created it.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One cron process in an empty working directory (so no .env is read),
// with only the given environment.
class Cron {
public:
  Cron(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    char dir[] = "/tmp/qv_cron_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // exec replaces the shell, so pid_ is cron itself: signals reach it directly and its exit code
    // is not the shell's. Arguments are put in single quotes, so they must not contain one.
    std::string script = "cd '" + dir_ + "' && exec '" CRON_BIN "'";
    for (const auto& a : args) script += " '" + a + "'";
    script += " >" + dir_ + "/out 2>" + dir_ + "/err";
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
    envs.insert(envs.end(), env.begin(), env.end());
    // envp only points into the strings of envs, so envs must be complete before this loop and
    // outlive the spawn.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", c = "-c";
    char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
    // posix_spawn returns an error number. With pid_ at -1, Wait reports -1 and the destructor
    // kills nothing.
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Cron() {
    // Below -1 means not yet reaped. After Wait the code is -1 or an exit status, and the pid must
    // not be signalled again because the system may have reused it.
    if (pid_ > 0 && code_ < -1) {
      kill(pid_, SIGKILL);
      Wait();
    }
    // rmdir removes only an empty directory, so both files go first.
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }

  // Blocks without a limit until the child ends; death by a signal gives -1. Call it once per
  // child, as it reaps the process.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  // Waits until standard output holds text, at most limit.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Out() const { return ReadFile(dir_ + "/out"); }
  std::string Err() const { return ReadFile(dir_ + "/err"); }

private:
  std::string dir_;
  pid_t pid_ = -1;
  int code_ = -2;
};

struct Outcome {
  int code;
  std::string out, err;
};

// Waits before reading, so both files are complete, and copies them out before the destructor
// deletes them.
Outcome RunCron(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Cron c(args, env);
  const int code = c.Wait();
  return {code, c.Out(), c.Err()};
}

class CronCommand : public ::testing::Test {
protected:
  void SetUp() override { profile_ = qv::testing::UniqueNamespace("croncli"); }

  // A configuration that loads, on the test servers.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "DATABASE_URL=" + db_.url(),
        "REDIS_URL=" + qv::testing::RedisURL(),
        "REDIS_PROFILE=" + profile_,
        "ENCRYPTION_KEYS=v1:" + std::string(64, 'a'),
        "ENCRYPTION_ACTIVE_KEY=v1",
    };
    // Extras come last, so an override such as REDIS_URL appears twice, and the tests count on the
    // later entry winning.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  qv::testing::TestDatabase db_;
  std::string profile_;
};

TEST_F(CronCommand, ListingMatchesTheGoldenFile) {
  const std::string golden = ReadFile(TESTDATA "/list_default.golden");
  // ReadFile gives "" for a missing file, which would otherwise match a command that printed
  // nothing.
  ASSERT_FALSE(golden.empty());
  // An empty schedule variable keeps the default; -list wins over -once.
  for (std::vector<std::string> args : {std::vector<std::string>{"-list"}, {"--list"}, {"-list=true", "-once", "nope"}}) {
    // If -once won, the unknown job "nope" would end with exit code 1.
    auto o = RunCron(args, Env({"CRON_SWEEPER_SPEC="}));
    EXPECT_EQ(o.code, 0) << args[0] << ": " << o.err;
    EXPECT_EQ(o.out, golden) << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }
}

TEST_F(CronCommand, FlagErrorsAndHelpNeedNoConfiguration) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // before the usage
  } cases[] = {
      {{"-x"}, 2, "flag tidak dikenal: -x\n"},
      {{"-list", "--verbose"}, 2, "flag tidak dikenal: -verbose\n"},
      {{"-once"}, 2, "flag butuh nilai: -once\n"},
      {{"-list=perhaps"}, 2, "nilai boolean tidak sah \"perhaps\" untuk -list\n"},
      {{"---list"}, 2, "sintaks flag salah: ---list\n"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help", "-x"}, 0, ""},
  };
  for (const auto& c : cases) {
    // The environment is empty, so reading the configuration first would give exit code 1 and a
    // configuration error instead.
    auto o = RunCron(c.args, {});
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    EXPECT_EQ(o.err, c.err + std::string(kUsage)) << c.args[0];
  }
}

TEST_F(CronCommand, OnceRunsOneJobThroughItsLockAndRecordsIt) {
  auto ok = RunCron({"-once", "close-inactive"}, Env());
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("job=close-inactive berubah=0 catatan=\n"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.err, "");
  // This must run while job_runs holds only the first run's row. The IS NULL tests keep concat_ws
  // from silently dropping a null column.
  EXPECT_EQ(db_.Scalar("SELECT concat_ws('|', job_name, status, affected, note IS NULL, error IS NULL, "
                       "leader ~ '^[^:]+:[0-9]+:[a-z0-9]{24}$') FROM job_runs"),
            "close-inactive|SUCCESS|0|t|t|t");

  auto live = RunCron({"-once", "reconcile"}, Env());
  EXPECT_EQ(live.code, 0) << live.err;
  EXPECT_NE(live.out.find("job=reconcile berubah=0 catatan=akun=0 global=0\n"), std::string::npos) << live.out;

  auto unknown = RunCron({"-once=nope"}, Env());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.out.find("job=nope berubah=0 catatan=\n"), std::string::npos) << unknown.out;
  EXPECT_EQ(unknown.err, "cron: cron: job \"nope\" tidak dikenal\n");

  // Another process holds the job's lock: the run is skipped, not failed.
  boost::asio::io_context io;
  auto rdb = qv::testing::RunAsync(io, qv::redis::Client::New(qv::testing::RedisURL(), profile_));
  ASSERT_TRUE(rdb.has_value());
  // Built by a client with the same profile as the child, so both address the same lock key.
  const std::string key = (*rdb)->Key("job", "lock", "close-inactive");
  // The expiry outlasts the run below, yet clears the key if the test stops before deleting it.
  ASSERT_TRUE(qv::testing::RunAsync(io, (*rdb)->SetString(key, "other-host:1:x", 1min)).has_value());
  auto skipped = RunCron({"-once", "close-inactive"}, Env());
  EXPECT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_NE(skipped.out.find("job=close-inactive berubah=0 catatan=\n"), std::string::npos) << skipped.out;
  // Standard output looks the same as after a successful run; only the recorded row tells a skip
  // apart.
  EXPECT_EQ(db_.Scalar("SELECT note FROM job_runs WHERE status = 'SKIPPED'"), "sedang dijalankan instance lain");
  // A skipped run must leave the other holder's lock in place. A failed read and a missing key
  // both become nullopt and fail the comparison.
  EXPECT_EQ(qv::testing::RunAsync(io, (*rdb)->GetString(key)).value_or(std::nullopt), "other-host:1:x");
  const std::vector<std::string> keys = {key};
  qv::testing::RunAsync(io, (*rdb)->Del(keys));
  (*rdb)->Close();
}

TEST_F(CronCommand, StartupErrorsEndEveryMode) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string err;  // the whole error line, or its start when it ends with "…"
  } cases[] = {
      {"invalid schedule", Env({"CRON_CLOSE_INACTIVE_SPEC=0 3 1 * * *"}),
       "cron: cron: jadwal job close-inactive (\"0 3 1 * * *\") tidak valid: butuh 5 kolom (menit jam tanggal bulan "
       "hari), ada 6\n"},
      {"invalid port", Env({"PORT=70000"}), "cron: konfigurasi: …"},
      {"invalid keyring", Env({"ENCRYPTION_ACTIVE_KEY=v9"}), "cron: konfigurasi: …"},
      {"no database url", {"REDIS_URL=" + qv::testing::RedisURL(), "ENCRYPTION_KEYS=v1:" + std::string(64, 'a'),
                           "ENCRYPTION_ACTIVE_KEY=v1"},
       "cron: konfigurasi: …"},
      {"database unreachable", Env({"DATABASE_URL=postgres://u:p@127.0.0.1:1/x?sslmode=disable&connect_timeout=2"}),
       "cron: postgres: …"},
      {"redis unreachable", Env({"REDIS_URL=redis://127.0.0.1:1/0"}), "cron: redis: …"},
  };
  // Each case runs in all three modes, the empty list being the scheduler, so even -list must fail
  // when a server is unreachable.
  const std::vector<std::string> modes[] = {{"-list"}, {"-once", "close-inactive"}, {}};
  for (const auto& c : cases) {
    for (const auto& mode : modes) {
      const std::string name = c.name + " / " + (mode.empty() ? "schedule" : mode[0]);
      auto o = RunCron(mode, c.env);
      EXPECT_EQ(o.code, 1) << name << ": " << o.out << o.err;
      EXPECT_EQ(o.out.find("job="), std::string::npos) << name;
      if (c.err.ends_with("…")) {
        // The ellipsis takes several bytes, three in UTF-8: "cron: redis: …" has 16, leaving a
        // head of 13.
        const std::string head = c.err.substr(0, c.err.size() - std::string("…").size());
        EXPECT_TRUE(o.err.starts_with(head)) << name << ": " << o.err;
        // Exactly one newline means a single error line, with no usage text after it.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << name << ": " << o.err;
      } else {
        EXPECT_EQ(o.err, c.err) << name;
      }
    }
  }
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM job_runs"), "0");
}

TEST_F(CronCommand, SchedulesUntilAStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Rows from the SIGTERM pass would otherwise satisfy the tick check of the SIGINT pass.
    db_.Exec("DELETE FROM job_runs");
    Cron c({}, Env({"CRON_CLOSE_INACTIVE_SPEC=@every 100ms"}));
    ASSERT_TRUE(c.WaitForOutput("cron: scheduler jalan", 20s)) << c.Out() << c.Err();
    // Polls up to 100 times, 50 ms apart, so a first tick has about five seconds to be recorded.
    for (int i = 0; i < 100 && db_.Scalar("SELECT count(*) FROM job_runs") == "0"; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(db_.Scalar("SELECT count(*) FROM job_runs"), "0") << "no tick was recorded";
    c.Signal(sig);
    // Zero shows the signal was handled; a process killed by it would give -1.
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    const std::string out = c.Out();
    EXPECT_NE(out.find("msg=\"sinyal berhenti diterima, menunggu job yang sedang jalan selesai\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("msg=\"cron berhenti\""), std::string::npos) << out;
    EXPECT_EQ(c.Err(), "");
  }
}

}  // namespace
