// cron: the runner of the scheduled maintenance jobs.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cron/flags.hpp"
#include "cmd/cron/run.hpp"

int main(int argc, char** argv) {
  namespace cmd = qv::cmd::cron;
  // Skips the program name; with argc 0 both ends are argv and the list is empty. The views borrow
  // argv's characters.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const cmd::Parsed parsed = cmd::ParseFlags(args);
  if (parsed.kind == cmd::Parsed::Kind::Help) {
    std::fputs(cmd::Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.kind == cmd::Parsed::Kind::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), cmd::Usage().c_str());
    // Status 2 marks a command line that could not be parsed, 1 a run that failed.
    return 2;
  }
  auto r = cmd::Run(parsed.flags.list, parsed.flags.once);
  if (!r) {
    std::fprintf(stderr, "cron: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
