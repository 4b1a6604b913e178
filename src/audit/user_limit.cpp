/*
 * Counts a user's audited actions with a Lua script in Redis and compares the count with the
 * limit. New loads the script once, and each Admit that has a client and a user runs it.
 */
#include "audit/user_limit.hpp"

namespace qv::audit {

Result<std::shared_ptr<UserLimit>> UserLimit::New(std::shared_ptr<redis::Client> rdb,
                                                  std::shared_ptr<logger::Logger> log, UserLimits limits) {
  // The fixed-window counter the payment webhooks use: one rise, and the
  // window's expiry set with the first.
  auto script = redis::LuaScript("webhook_window.lua");
  if (!script) return Fail(Wrap("audit: skrip batas aksi pengguna", script.error()));
  std::shared_ptr<UserLimit> l(new UserLimit());
  l->rdb_ = std::move(rdb);
  l->log_ = log ? std::move(log) : logger::Default();
  l->limits_ = limits;
  l->script_ = std::move(*script);
  return l;
}

Task<bool> UserLimit::Admit(std::string_view user_id) const {
  // Without a client or a user id there is nothing to count by, so the action passes.
  if (!rdb_ || user_id.empty()) co_return true;
  const std::vector<std::string> keys{rdb_->Key("audit", "user-actions", user_id)};
  const std::vector<std::string> args{std::to_string(limits_.Window.count())};
  auto n = co_await rdb_->EvalInt(script_, keys, args);
  if (!n) {
    log_->Warn("audit: batas aksi pengguna tidak terbaca, dilewatkan", {{"err", n.error()}});
    co_return true;
  }
  // With the default PerWindow, a count of 20 passes and 21 is refused.
  co_return *n <= limits_.PerWindow;
}

}  // namespace qv::audit
