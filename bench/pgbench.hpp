// Runs pgbench against a database URL, for the benchmarks that measure
// themselves against it in the same run. Header-only: each benchmark is
// one program.
#pragma once

#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace qv::bench {

struct PgbenchRun {
  std::string output;  // standard output and error together
  pid_t pid = 0;       // names the files of its per-transaction log (-l)
  double tps = 0;      // 0 when pgbench gave no figure
};

// pgbench with the given options (after "pgbench"), the script's text run
// as a file, and the connection taken from url; the password travels in
// the environment rather than on the command line.
inline PgbenchRun Pgbench(const std::string& url, std::vector<std::string> options, const std::string& script) {
  PgbenchRun run;
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> opts(PQconninfoParse(url.c_str(), &err),
                                                                      PQconninfoFree);
  if (!opts) {
    std::fprintf(stderr, "parse url: %s\n", err != nullptr ? err : "?");
    return run;
  }
  std::vector<std::string> args = {"pgbench"};
  args.insert(args.end(), options.begin(), options.end());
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
  char file[] = "/tmp/qv_bench_script_XXXXXX";
  const int fd = mkstemp(file);
  if (fd < 0 || write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    std::perror("script");
    return run;
  }
  close(fd);
  args.insert(args.end(), {"-f", file, dbname});

  int out[2];
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&run.pid, "pgbench", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, n);
  close(out[0]);
  if (rc == 0) waitpid(run.pid, nullptr, 0);
  unlink(file);
  const auto at = run.output.find("tps = ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench gave no figure:\n%s\n", run.output.c_str());
  } else {
    run.tps = std::strtod(run.output.c_str() + at + 6, nullptr);
  }
  return run;
}

}  // namespace qv::bench
