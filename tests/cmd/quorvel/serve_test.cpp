// quorvel serve as operators meet it: it starts, answers, lets a running
// request finish when it is told to stop, refuses a port that is taken,
// and reports a lost Redis in its health answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/testdb.hpp"
#include "support/services.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A child process with its output in files of a private folder.
class Process {
public:
  // output: the shell's redirection of the command's standard output, run
  // in the private folder (after anything it needs set up there).
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& output = ">out") {
    char tmpl[] = "/tmp/qv_serve_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string script = "cd '" + dir_ + "' && ";
    if (output.starts_with(">pipe")) script += "mkfifo pipe && (head -c 1 pipe >out &) && ";
    script += "exec";
    for (const auto& a : argv) script += " '" + a + "'";
    script += " " + output + " 2>err";
    std::vector<std::string> envs = env;
    envs.push_back("PATH=/usr/bin:/bin:/usr/sbin");
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", c = "-c";
    char* args[] = {sh.data(), c.data(), script.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, args, envp.data()), 0);
  }
  ~Process() {
    if (pid_ > 0 && code_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::remove((dir_ + "/out").c_str());
    std::remove((dir_ + "/pipe").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }
  std::string Out() const { return ReadFile(dir_ + "/out"); }
  std::string Err() const { return ReadFile(dir_ + "/err"); }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit code, waiting at most the given time (-1 when still running).
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (code_ < 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return code_;
  }
  // Waits until standard output holds the text.
  bool OutHas(std::string_view text, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      if (Wait(0ms) >= 0) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

private:
  std::string dir_;
  pid_t pid_ = -1;
  int code_ = -1;
};

class Connection {
public:
  explicit Connection(std::uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{25, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view raw) { asio::write(sock_, asio::buffer(raw)); }
  // Everything until the server closes, or until a whole answer of the
  // given shape arrived.
  std::string Receive(std::string_view until = {}) {
    std::string got;
    for (;;) {
      char buf[4096];
      boost::system::error_code ec;
      const auto n = sock_.read_some(asio::buffer(buf), ec);
      if (ec) return got;
      got.append(buf, n);
      if (!until.empty() && got.find(until) != std::string::npos) return got;
    }
  }

private:
  asio::io_context io_;
  tcp::socket sock_;
};

// A request that waits until the server is ready, then answers in full.
std::string Get(std::uint16_t port, const std::string& path, std::chrono::milliseconds wait = 20s) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    try {
      Connection c(port);
      c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      return c.Receive();
    } catch (const boost::system::system_error&) {
      if (std::chrono::steady_clock::now() > end) return "";
      std::this_thread::sleep_for(50ms);
    }
  }
}

class Serve : public ::testing::Test {
protected:
  static void SetUpTestSuite() { db_ = new qv::testing::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  std::vector<std::string> Env(std::uint16_t port, std::string redis_url = qv::testing::RedisURL()) {
    return {"DATABASE_URL=" + db_->url(),
            "REDIS_URL=" + redis_url,
            "REDIS_PROFILE=" + qv::testing::UniqueNamespace("serve"),
            "ENCRYPTION_KEYS=v1:" + std::string(64, 'b'),
            "ENCRYPTION_ACTIVE_KEY=v1",
            "HOST=127.0.0.1",
            "PORT=" + std::to_string(port),
            "DB_MAX_CONNS=4",
            "SERVE_WORKERS=2"};
  }

  struct Started {
    std::unique_ptr<Process> proc;
    std::uint16_t port = 0;
    std::string health;  // the first answer of its health check
  };

  // Starts `quorvel serve` on a free port and returns once it has answered
  // its health check itself. The port is free when picked, yet a server of
  // another test program may take it before this one binds it; this one
  // then fails to start (and the health check reaches the other server),
  // so it is started again on another port.
  Started StartServe(std::string redis_url = qv::testing::RedisURL()) {
    for (int attempt = 1;; ++attempt) {
      Started s;
      s.port = FreePort();
      s.proc = std::make_unique<Process>(std::vector<std::string>{QUORVEL_BIN, "serve"}, Env(s.port, redis_url));
      s.health = Get(s.port, "/api/system/health");
      if (s.proc->OutHas("msg=http method=GET path=/api/system/health") || attempt == 3) return s;
      EXPECT_NE(s.proc->Err().find("Address already in use"), std::string::npos) << s.proc->Err();
    }
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
};

TEST_F(Serve, StopsCleanlyAfterTheRequestInFlight) {
  auto started = StartServe();
  Process& serve = *started.proc;
  const auto port = started.port;
  const std::string health = started.health;
  ASSERT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health << serve.Err();
  EXPECT_NE(serve.Out().find("msg=\"server mulai\" addr=127.0.0.1:" + std::to_string(port) + " env=development"),
            std::string::npos)
      << serve.Out();

  // A request whose body is still on its way, and an idle connection.
  Connection idle(port);
  idle.Send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(idle.Receive("404 not found\n").find("404 not found\n"), std::string::npos);
  Connection slow(port);
  slow.Send("POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345");
  std::this_thread::sleep_for(100ms);

  serve.Signal(SIGTERM);
  ASSERT_TRUE(serve.OutHas("msg=\"shutdown dimulai\""));
  // The idle connection is closed; the running request is still answered.
  EXPECT_EQ(idle.Receive(), "");
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(serve.Wait(0ms), 0) << "stopped before its request was answered";
  slow.Send("67890");
  const std::string answer = slow.Receive();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;

  EXPECT_EQ(serve.Wait(10s), 0) << serve.Err();
  const std::string out = serve.Out();
  EXPECT_LT(out.find("shutdown dimulai"), out.find("shutdown selesai")) << out;
  EXPECT_NE(out.find("msg=http method=POST path=/nope status=404"), std::string::npos) << out;
  EXPECT_EQ(serve.Err(), "");
}

TEST_F(Serve, ASecondInstanceOnATakenPortFails) {
  auto started = StartServe();
  Process& first = *started.proc;
  const auto port = started.port;
  ASSERT_TRUE(started.health.starts_with("HTTP/1.1 200")) << first.Err();

  Process second({QUORVEL_BIN, "serve"}, Env(port));
  EXPECT_EQ(second.Wait(20s), 1);
  EXPECT_EQ(second.Err(), "error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use\n");
  // It ends before it says it started, and before any job or check ran.
  EXPECT_EQ(second.Out(), "");
  // The first one keeps serving.
  EXPECT_TRUE(Get(port, "/api/system/health").starts_with("HTTP/1.1 200"));
  first.Signal(SIGINT);
  // Its log shows whether it was the one that answered both health checks.
  EXPECT_EQ(first.Wait(10s), 0) << first.Err() << first.Out();
}

TEST_F(Serve, HealthTurnsDegradedWhenRedisGoesAway) {
  const auto redis_port = FreePort();
  Process redis({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no"},
                {});
  const std::string redis_url = "redis://:s3cret-redis@127.0.0.1:" + std::to_string(redis_port) + "/0";
  ASSERT_TRUE(redis.OutHas("Ready to accept connections", 10s)) << redis.Out();
  // The private server has no password; give it one so the URL carries it.
  Process set({"/usr/bin/redis-cli", "-p", std::to_string(redis_port), "config", "set", "requirepass", "s3cret-redis"},
              {});
  ASSERT_EQ(set.Wait(5s), 0);

  auto started = StartServe(redis_url);
  Process& serve = *started.proc;
  const auto port = started.port;
  std::string before = started.health;
  ASSERT_TRUE(before.starts_with("HTTP/1.1 200")) << before << serve.Err();

  redis.Signal(SIGKILL);
  redis.Wait(5s);
  const std::string after = Get(port, "/api/system/health");
  EXPECT_TRUE(after.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << after;
  EXPECT_NE(after.find(R"("status":"degraded")"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("postgres":{"status":"ok")"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("redis":{"status":"down")"), std::string::npos) << after;
  // Neither password shows, nor where the servers are.
  EXPECT_EQ(after.find("s3cret-redis"), std::string::npos) << after;
  EXPECT_EQ(after.find("127.0.0.1"), std::string::npos) << after;
  EXPECT_EQ(after.find("postgres:quorvel@"), std::string::npos) << after;

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(10s), 0) << serve.Err();
}

// Its log goes to a reader that reads one byte and leaves, as when a log
// shipper or the terminal's pipe goes away: the records are lost, the
// server is not.
TEST_F(Serve, KeepsServingWhenItsLogReaderGoesAway) {
  const auto port = FreePort();
  Process serve({QUORVEL_BIN, "serve"}, Env(port), ">pipe");
  ASSERT_TRUE(Get(port, "/api/system/health").starts_with("HTTP/1.1 200")) << serve.Err();
  // Each request writes a record into the pipe nobody reads any more.
  for (int i = 0; i < 20; ++i) {
    const std::string answer = Get(port, "/api/system/health", 2s);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << "request " << i << ": " << answer << serve.Err();
  }
  EXPECT_LT(serve.Wait(0ms), 0);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(10s), 0) << serve.Err();
}

TEST_F(Serve, StartUpFailuresEndTheCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string err_prefix;
  };
  const auto closed = std::to_string(FreePort());
  auto env = Env(FreePort());
  auto with = [&](std::string kv) {
    auto e = env;
    const auto key = kv.substr(0, kv.find('=') + 1);
    for (auto& x : e) {
      if (x.starts_with(key)) x = kv;
    }
    if (std::find(e.begin(), e.end(), kv) == e.end()) e.push_back(kv);
    return e;
  };
  for (const auto& c : std::vector<Case>{
           {"database down", with("DATABASE_URL=postgres://u:pw@127.0.0.1:" + closed + "/x?connect_timeout=2"),
            "error: postgres: "},
           {"redis down", with("REDIS_URL=redis://127.0.0.1:" + closed + "/0"), "error: redis: "},
           {"bad worker count", with("SERVE_WORKERS=many"), "error: SERVE_WORKERS tidak valid: \"many\"\n"},
       }) {
    Process p({QUORVEL_BIN, "serve"}, c.env);
    EXPECT_EQ(p.Wait(20s), 1) << c.name;
    EXPECT_TRUE(p.Err().starts_with(c.err_prefix)) << c.name << ": " << p.Err();
  }
}

// A stop that runs out of time cuts what is left, says so, and is still
// the orderly stop it was asked for.
TEST_F(Serve, AShutdownThatOverrunsItsLimitCutsAndExitsCleanly) {
  auto started = StartServe();
  Process& serve = *started.proc;
  const auto port = started.port;
  ASSERT_TRUE(started.health.starts_with("HTTP/1.1 200")) << serve.Err();
  // A body that never completes keeps its request running.
  Connection stuck(port);
  stuck.Send("POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n123");
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(120s), 0) << serve.Err();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s) << "the running request had its time";
  EXPECT_EQ(serve.Err(), "");
  const std::string out = serve.Out();
  const auto cut = out.find("msg=\"shutdown: batas waktu habis, koneksi yang masih terbuka diputus\" connections=1");
  EXPECT_NE(cut, std::string::npos) << out;
  EXPECT_LT(cut, out.find("shutdown selesai")) << out;
  EXPECT_EQ(stuck.Receive(), "");
}

}  // namespace
