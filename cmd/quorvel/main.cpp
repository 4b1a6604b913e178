// quorvel: the gateway server and its command-line tool.
#include <cstdio>
#include <string_view>

#include "cmd/quorvel/commands.hpp"

namespace {

constexpr std::string_view kUsage =
    "quorvel \xE2\x80\x94 AI API Aggregator gateway\n"
    "\n"
    "Usage:\n"
    "  quorvel serve      Jalankan HTTP gateway\n"
    "  quorvel migrate    Terapkan migrasi database\n"
    "  quorvel seed       Seed data awal\n"
    "  quorvel version    Cetak versi\n";

int Usage() {
  // Goes to stderr and yields status 2, which sets a wrong command line apart from a command that
  // failed with 1.
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

int Finish(const qv::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view cmd = argv[1];
  // The first argument alone picks the command; anything after it is ignored, so serve x runs like
  // serve.
  if (cmd == "serve") return Finish(qv::cmd::RunServe());
  if (cmd == "migrate") return Finish(qv::cmd::RunMigrate());
  if (cmd == "seed") return Finish(qv::cmd::RunSeed());
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::printf("quorvel %s\n", qv::kVersion);
    return 0;
  }
  // Reached by a first argument that matches no command.
  return Usage();
}
