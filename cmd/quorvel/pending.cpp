// Commands whose machinery has not landed yet: they report it plainly
// instead of pretending to succeed.
#include "cmd/quorvel/commands.hpp"

namespace qv::cmd {

Result<void> RunServe() { return Fail("serve belum tersedia"); }
Result<void> RunMigrate() { return Fail("migrate belum tersedia"); }
Result<void> RunSeed() { return Fail("seed belum tersedia"); }

}  // namespace qv::cmd
