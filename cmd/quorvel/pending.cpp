// A command whose machinery has not landed yet: it loads the configuration
// like every command, then reports plainly instead of pretending to succeed.
#include "cmd/quorvel/commands.hpp"
#include "config/config.hpp"

namespace qv::cmd {

Result<void> RunSeed() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  return Fail("seed belum tersedia");
}

}  // namespace qv::cmd
