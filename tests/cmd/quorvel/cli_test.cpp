// The command line as users meet it: exit codes and where the text goes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs quorvel with the given arguments and a clean environment, in an empty
// working directory (so no .env is picked up).
Outcome RunQuorvel(std::vector<std::string> args, std::vector<std::string> env = {}) {
  char dir[] = "/tmp/qv_cli_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::string script = "cd '" + std::string(dir) + "' && exec '" QUORVEL_BIN "'";
  for (const auto& a : args) script += " '" + a + "'";
  script += " >" + out + " 2>" + err;
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", c = "-c";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp.data()) != 0) return o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir);
  return o;
}

TEST(CommandLine, VersionAndUsage) {
  for (const char* v : {"version", "-v", "--version"}) {
    auto o = RunQuorvel({v});
    EXPECT_EQ(o.code, 0) << v;
    EXPECT_EQ(o.out, "quorvel 0.1.0\n") << v;
    EXPECT_EQ(o.err, "") << v;
  }
  // No command, wrong case or an unknown word: usage on stderr, exit 2, and
  // the environment is not even read (it is empty here).
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"VERSION"}, {"Serve"}, {"help"}}) {
    auto o = RunQuorvel(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("quorvel \xE2\x80\x94 AI API Aggregator gateway\n\nUsage:\n")) << o.err;
    EXPECT_TRUE(o.err.ends_with("  quorvel version    Cetak versi\n")) << o.err;
  }
}

TEST(CommandLine, ConfigurationErrorsEndTheCommand) {
  auto missing = RunQuorvel({"serve", "extra-word-ignored"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "error: DATABASE_URL wajib diisi; REDIS_URL wajib diisi; ENCRYPTION_KEYS wajib diisi; "
            "ENCRYPTION_ACTIVE_KEY wajib diisi\n");

  auto port = RunQuorvel({"migrate"}, {"DATABASE_URL=postgres://x", "REDIS_URL=redis://x", "PORT=65536",
                                "ENCRYPTION_KEYS=v1:" + std::string(64, 'a'), "ENCRYPTION_ACTIVE_KEY=v1"});
  EXPECT_EQ(port.code, 1);
  EXPECT_EQ(port.err, "error: PORT tidak valid: 65536\n");
}

}  // namespace
