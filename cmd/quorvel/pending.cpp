// Commands whose machinery has not landed yet: they load the configuration
// like every command, then report plainly instead of pretending to succeed.
#include "cmd/quorvel/commands.hpp"
#include "config/config.hpp"

namespace qv::cmd {

Result<void> RunServe() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  return Fail("serve belum tersedia");
}

Result<void> RunSeed() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  return Fail("seed belum tersedia");
}

}  // namespace qv::cmd
