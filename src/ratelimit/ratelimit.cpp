/*
 * Decides whether a user's call may go ahead by running one Redis script, and looks after the
 * state that script leaves behind. Check is Ask, the script, then Decide: Ask fixes the limit, the
 * keys and the time, and Decide turns the reply into a Decision and starts the database record of
 * a new violation. Decay walks the cooldown keys and runs a second script on each user found.
 * Reset and State go through the tags from TagsOf, because a user has separate state under each
 * one.
 */
#include "ratelimit/ratelimit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/id/id.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::ratelimit {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The window names the counters' keys and the quiet time bounds the
// tidying; the decision script keeps the same two (lua/lib/rate.lua) with
// the cooldowns and escalation, which never change per call.
constexpr std::int64_t kWindowMs = 60000;
constexpr std::int64_t kQuietMs = 1800000;
constexpr int kDefaultBatch = 500;

// Whole units of D since the epoch, the fraction dropped.
template <class D>
std::int64_t Since(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<D>(t.time_since_epoch()).count();
}

// Runs apart from the call that found the violation: the caller has
// answered already, and its cancellation must not lose the record.
Task<void> RecordViolation(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log,
                           sqlcgen::InsertRateLimitViolationParams p) {
  // Store, logger and row are parameters by value, so the coroutine's own frame keeps them alive
  // until the insert ends. A failed insert is only logged, as nobody awaits the result.
  if (auto r = co_await store->Q().InsertRateLimitViolation(p); !r) {
    log->Warn("ratelimit: catat pelanggaran gagal", {{"user_id", p.UserID}, {"err", r.error()}});
  }
}

// The five keys of one decision, in the script's order (see
// lua/ratelimit.lua), for the window now falls in.
std::vector<std::string> DecisionKeys(const redis::Client& rdb, std::string_view tag, std::string_view user,
                                      std::int64_t now_ms) {
  // Windows are numbered by whole minutes since the epoch: now_ms = 125000 gives n = 2, so the
  // first key ends in window 2 and the last in window 1, the minute before. All five share the tag
  // and hence one cluster slot.
  const std::int64_t n = now_ms / kWindowMs;
  return {rdb.Tagged(tag, "rate", user, "window", std::to_string(n)), rdb.Tagged(tag, "rate", user, "cooldown"),
          rdb.Tagged(tag, "rate", user, "tier"), rdb.Tagged(tag, "rate", user, "violations"),
          rdb.Tagged(tag, "rate", user, "window", std::to_string(n - 1))};
}

}  // namespace

Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                 std::shared_ptr<logger::Logger> log, std::string script, std::string decay_script)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      log_(logger::OrDefault(std::move(log))),
      script_(std::move(script)),
      decayScript_(std::move(decay_script)) {}

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                              std::shared_ptr<logger::Logger> log) {
  auto script = redis::LuaScript("ratelimit.lua");
  if (!script) return Fail(script.error());
  auto decay = redis::LuaScript("ratelimit_decay.lua");
  if (!decay) return Fail(decay.error());
  // The constructor is private, so make_shared cannot reach it. Both scripts are loaded by now, so
  // a Service is not built without them.
  return std::shared_ptr<Service>(
      new Service(std::move(store), std::move(rdb), std::move(log), std::move(*script), std::move(*decay)));
}

std::chrono::system_clock::time_point Service::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

Question Service::Ask(CheckInput in) const {
  Question q;
  // An override of 0 or below counts as not set: override 0 with a global limit of 120 gives 120,
  // and with a global limit of 0 the default of 75 applies.
  q.Limit = in.Override && *in.Override > 0 ? *in.Override : in.Limit;
  if (q.Limit <= 0) q.Limit = kDefaultLimit;
  // Read once and kept in the question, so the window keys, the script's arguments and the
  // cooldown end in Decide all rest on the same instant.
  q.Now = Now();
  const std::int64_t now_ms = Since<milliseconds>(q.Now);
  const std::string& tag = in.OrgID.empty() ? in.UserID : in.OrgID;
  q.Step.Keys = DecisionKeys(*rdb_, tag, in.UserID, now_ms);
  // The window, cooldowns and escalation are the script's own fixed terms.
  q.Step.Args = {
      std::to_string(now_ms),
      std::to_string(q.Limit),
      in.RequestID + ":" + std::to_string(Since<nanoseconds>(q.Now)),
  };
  // Has to stay last: tag is a reference into in, and the keys and arguments above read from it
  // too.
  q.In = std::move(in);
  return q;
}

Task<Decision> Service::Check(CheckInput in) const {
  const Question q = Ask(std::move(in));
  // An error is not returned here but handed on, since Decide is where it becomes an allowed call.
  auto reply = co_await rdb_->EvalIntSlice(script_, q.Step.Keys, q.Step.Args);
  co_return co_await Decide(q, reply);
}

Task<Decision> Service::Decide(const Question& q, const Result<std::vector<std::int64_t>>& reply) const {
  // The answer when the script gave none: allowed, with tier 0 to tell it from a real decision,
  // whose tier is 1 or 2.
  const Decision open{
      .Allowed = true, .RetryAfterSeconds = 0, .Tier = 0, .Count = 0, .Limit = q.Limit, .NewViolation = false};
  if (!reply) {
    log_->Error("ratelimit: redis gagal, fail-open", {{"user_id", q.In.UserID}, {"err", reply.error()}});
    co_return open;
  }
  const std::vector<std::int64_t>& r = *reply;
  // All five positions are read below, so a shorter reply is treated like a failed one, though
  // without a log line.
  if (r.size() < 5) co_return open;
  const Decision d{
      .Allowed = r[0] == 1,
      .RetryAfterSeconds = r[1],
      .Tier = r[2],
      .Count = r[3],
      .Limit = q.Limit,
      .NewViolation = r[4] == 1,
  };
  // Only a reply flagged as a new violation adds a row; other refusals do not.
  if (d.NewViolation) {
    // The cooldown end is worked out from the question's time, not from a new clock reading: asked
    // at 12:00:00.250 with a wait of 60 s, it is 12:01:00.250.
    sqlcgen::InsertRateLimitViolationParams p{
        .ID = id::New(),
        .UserID = q.In.UserID,
        .ApiKeyID = q.In.APIKeyID,
        .Tier = safeconv::Int16(d.Tier),
        .LimitPerMinute = safeconv::Int32(d.Limit),
        .WindowCount = safeconv::Int32(d.Count),
        .CooldownSeconds = safeconv::Int32(d.RetryAfterSeconds),
        .CooldownUntil =
            std::chrono::time_point_cast<milliseconds>(q.Now) + std::chrono::seconds(d.RetryAfterSeconds),
        .Origin = "API",
    };
    auto ex = co_await asio::this_coro::executor;
    // Passes copies of the shared pointers, so the task does not depend on this Service still
    // being there.
    asio::co_spawn(ex, RecordViolation(store_, log_, std::move(p)), asio::detached);
  }
  co_return d;
}

Task<Result<int>> Service::Decay(int batch) const {
  if (batch <= 0) batch = kDefaultBatch;
  // ns:{tag}:rate:<user>:cooldown, whichever primary holds it.
  const std::string head = rdb_->Namespace() + ":{";
  const std::string middle = "}:rate:";
  const std::string suffix = ":cooldown";
  auto keys = co_await rdb_->ScanKeys(head + "*" + middle + "*" + suffix, batch);
  if (!keys) co_return Fail(keys.error());
  const std::string now = std::to_string(Since<milliseconds>(Now()));
  int changed = 0;
  for (const std::string& key : *keys) {
    // The length test comes first because the prefix and suffix could overlap in a short key, and
    // the subtraction in the next statement would then wrap around.
    if (key.size() < head.size() + suffix.size() || !key.starts_with(head) || !key.ends_with(suffix)) continue;
    // For ns:{org1}:rate:u7:cooldown this leaves org1}:rate:u7, which splits at the middle part
    // into the tag org1 and the user u7.
    const std::string_view rest = std::string_view(key).substr(head.size(), key.size() - head.size() - suffix.size());
    const std::size_t cut = rest.find(middle);
    if (cut == std::string_view::npos) continue;
    const std::string_view tag = rest.substr(0, cut);
    const std::string_view user = rest.substr(cut + middle.size());
    // Redis Cluster ends a hash tag at the first closing brace, so a tag containing one was split
    // in the wrong place. A colon in the user part means a key of another shape.
    if (tag.empty() || tag.find('}') != std::string_view::npos || user.empty() ||
        user.find(':') != std::string_view::npos) {
      continue;
    }
    // The other two keys are rebuilt under the same tag, which keeps the script within one slot.
    const std::vector<std::string> k{key, rdb_->Tagged(tag, "rate", user, "tier"),
                                     rdb_->Tagged(tag, "rate", user, "violations")};
    const std::vector<std::string> a{now, std::to_string(kQuietMs)};
    auto r = co_await rdb_->EvalInt(decayScript_, k, a);
    // The first failure ends the pass. Users handled before it keep their changes, but their count
    // is not returned.
    if (!r) co_return Fail(Wrap("ratelimit: decay " + std::string(user), r.error()));
    changed += static_cast<int>(*r);
  }
  if (changed > 0) log_->Debug("ratelimit: decay selesai", {{"diubah", changed}});
  co_return changed;
}

Task<Result<std::vector<std::string>>> Service::TagsOf(const std::string& user_id) const {
  auto orgs = co_await store_->Q().ListOrganizationsForUser(user_id);
  if (!orgs) co_return Fail(Wrap("ratelimit: organisasi pengguna", orgs.error()));
  std::vector<std::string> tags;
  tags.reserve(orgs->size() + 1);
  for (auto& o : *orgs) tags.push_back(std::move(o.ID));
  // The user's own id comes last and is there even with no organisations, so the list has at least
  // one tag.
  tags.push_back(user_id);
  co_return tags;
}

Task<Result<void>> Service::Reset(std::string user_id) const {
  auto tags = co_await TagsOf(user_id);
  if (!tags) co_return Fail(tags.error());
  // One time for all tags. The keys derived from it cover the current and the previous minute,
  // along with cooldown, tier and violations.
  const std::int64_t now_ms = Since<milliseconds>(Now());
  for (const std::string& tag : *tags) {
    // One organisation's keys at a time: each delete stays in one slot.
    const std::vector<std::string> keys = DecisionKeys(*rdb_, tag, user_id, now_ms);
    // On an error the tags before this one stay reset and the rest are left as they were.
    if (auto r = co_await rdb_->Del(keys); !r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<UserState>> Service::State(std::string user_id) const {
  auto tags = co_await TagsOf(user_id);
  if (!tags) co_return Fail(tags.error());
  UserState st;
  for (const std::string& tag : *tags) {
    auto tier = co_await rdb_->GetInt(rdb_->Tagged(tag, "rate", user_id, "tier"));
    if (!tier) co_return Fail(tier.error());
    // A missing tier key changes nothing, so a user without any state reports tier 1. Tiers 1 and
    // 2 under two tags give 2.
    if (*tier && **tier > st.Tier) st.Tier = static_cast<int>(**tier);
    auto cooldown = co_await rdb_->GetInt(rdb_->Tagged(tag, "rate", user_id, "cooldown"));
    if (!cooldown) co_return Fail(Wrap("ratelimit: baca cooldown", cooldown.error()));
    if (*cooldown && **cooldown > 0) {
      // The stored value is the end itself in epoch milliseconds, not a length of time.
      const auto until = std::chrono::system_clock::time_point(milliseconds(**cooldown));
      if (!st.CooldownUntil || until > *st.CooldownUntil) st.CooldownUntil = until;
    }
  }
  co_return st;
}

}  // namespace qv::ratelimit
