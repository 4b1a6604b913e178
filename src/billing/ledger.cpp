#include "billing/ledger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "billing/output.hpp"
#include "billing/usage_row.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/id/id.hpp"
#include "platform/json/json.hpp"
#include "platform/postgres/error.hpp"

namespace qv::billing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::milliseconds;

Task<void> MarkCommitted(std::shared_ptr<redis::Client> rdb, std::string key, std::string row_id) {
  (void)co_await rdb->SetString(key, row_id, kCommittedMarkTTL);
}

bool Present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// A row named by the usage row (key, account, own key) was deleted while
// the call ran.
bool IsForeignKeyViolation(const Error& err) {
  const auto* se = err.As<postgres::ServerError>();
  return se != nullptr && se->sqlstate == "23503";
}

// Credits as the scripts take them: whole micro-credits in decimal text.
std::string MicroText(const Decimal& credits) { return std::to_string(money::Micro(credits)); }

// A script step's keys or arguments, each moved in (a braced list copies
// every string) into a vector with room for the ones added later.
template <class... S>
std::vector<std::string> MovedList(std::size_t room, S&&... parts) {
  std::vector<std::string> list;
  list.reserve(room);
  (list.emplace_back(std::forward<S>(parts)), ...);
  return list;
}

// A released amount as the release script replies it: decimal text of
// micro-credits (an integer reply is read too).
Result<Decimal> MicroReply(const redis::Reply& r) {
  if (r.IsInteger()) return money::FromMicro(r.integer);
  if (!r.IsText()) return Fail("billing: balasan release tidak dikenal");
  auto d = Decimal::Parse(r.str);
  if (!d) return Fail(d.error());
  return d->Div(money::Million);
}

// Every statement that writes a usage row takes the same columns; each
// one's parameters (and the row read back) get them from one place.
template <class To, class From>
To UsageColumns(From&& p) {
  To t{};
  if constexpr (requires { t.ID; }) t.ID = std::move(p.ID);
  t.RequestID = std::move(p.RequestID);
  t.UserID = std::move(p.UserID);
  t.OrganizationID = std::move(p.OrganizationID);
  t.ApiKeyID = std::move(p.ApiKeyID);
  t.ModelID = std::move(p.ModelID);
  t.AiAccountID = std::move(p.AiAccountID);
  t.UserProviderKeyID = std::move(p.UserProviderKeyID);
  t.Streamed = p.Streamed;
  t.Outcome = p.Outcome;
  t.UsageSource = p.UsageSource;
  t.CommitTrigger = p.CommitTrigger;
  t.BillingMode = p.BillingMode;
  t.TokensIn = p.TokensIn;
  t.TokensOut = p.TokensOut;
  t.CacheReadTokens = p.CacheReadTokens;
  t.CacheWriteTokens = p.CacheWriteTokens;
  t.Images = p.Images;
  t.CreditsCharged = std::move(p.CreditsCharged);
  t.FailoverAttempts = p.FailoverAttempts;
  t.TtfbMs = p.TtfbMs;
  t.DurationMs = p.DurationMs;
  t.ErrorMessage = std::move(p.ErrorMessage);
  if constexpr (requires { t.CreatedAt; }) t.CreatedAt = p.CreatedAt;
  return t;
}

sqlcgen::InsertUsageLogParams UsageParams(const CommitInput& in) {
  auto p = UsageColumns<sqlcgen::InsertUsageLogParams>(UsageRowOf(in));
  p.ID = id::New();
  return p;
}

// The placeholder row the sweeper writes for a call it gave up on with
// nothing recorded of it. A sweeper row that charged what a cut stream had
// delivered is the call's charge: the call's own commit, should it come
// after all, must not charge it a second time.
bool IsSweeperRow(const sqlcgen::UsageLog& row) {
  return row.CommitTrigger == sqlcgen::CommitTrigger::SWEEPER && row.UsageSource == sqlcgen::UsageSource::MINIMUM;
}

const json::string* StringMember(const json::object& o, std::string_view key, bool& ok) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_string()) ok = false;
  return v->if_string();
}

// One charged commit waiting for its organisation's next group write.
// The writer may run on another worker's thread: `written` and `done` are
// touched only under the queue's lock, and `done`, a channel of the
// waiter's own loop, lives exactly as long as the waiter waits, so a
// writer never reaches the loop of a worker that is gone.
struct PendingCharge {
  // As it is to be written; once written, with what the database set or
  // rounded (its charge and creation time).
  sqlcgen::UsageLog row;
  std::string entry;  // row as the group write reads it: a JSON object of its columns
  // Set before done fires: whether row was written (not when the call must
  // be settled on its own: already logged, or the group write failed); and
  // the balance's total consumed after the group's debit.
  bool written = false;
  std::optional<Decimal> consumed;
  std::optional<asio::experimental::concurrent_channel<void(boost::system::error_code)>> done;
};

// Most rows one statement writes.
constexpr std::size_t kMaxGroup = 256;

// The group's entries as one JSON array.
std::string GroupRows(const std::vector<std::shared_ptr<PendingCharge>>& group) {
  std::size_t size = 2;
  for (const auto& c : group) size += c->entry.size() + 1;
  std::string rows;
  rows.reserve(size);
  rows.push_back('[');
  for (const auto& c : group) {
    if (rows.size() > 1) rows.push_back(',');
    rows.append(c->entry);
  }
  rows.push_back(']');
  return rows;
}

}  // namespace

// The charged commits of each organisation waiting for a group write, and
// which organisations have a writer running.
struct ChargeQueue {
  std::optional<ChargeWriter> writer;  // fixed at creation
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PendingCharge>>> waiting;
  std::unordered_set<std::string> writing;
  // The settlements under way, and whether the process stops.
  std::atomic<std::size_t> unsettled{0};
  std::atomic<bool> draining{false};
  // Commits neither written nor kept (see Unkept), by request, and the
  // requests whose commits are kept (see KeptHere).
  mutable std::mutex unkeptMu;
  std::map<std::string, std::string> unkept;
  std::set<std::string> kept;
};

std::shared_ptr<ChargeQueue> NewChargeQueue(std::optional<ChargeWriter> writer) {
  auto q = std::make_shared<ChargeQueue>();
  q->writer = std::move(writer);
  return q;
}

void BeginDrain(ChargeQueue& queue) { queue.draining.store(true); }

std::size_t Unsettled(const ChargeQueue& queue) { return queue.unsettled.load(); }

std::shared_ptr<void> Ledger::Settling() const {
  charges_->unsettled.fetch_add(1);
  // The token keeps the queue: it may outlive this ledger.
  return std::shared_ptr<void>(nullptr, [q = charges_](void*) { q->unsettled.fetch_sub(1); });
}

bool Ledger::Draining() const { return charges_->draining.load(); }

std::vector<std::string> Unkept(const ChargeQueue& queue) {
  std::lock_guard lock(queue.unkeptMu);
  std::vector<std::string> out;
  out.reserve(queue.unkept.size());
  for (const auto& [req, commit] : queue.unkept) out.push_back(commit);
  return out;
}

std::vector<std::string> KeptHere(const ChargeQueue& queue) {
  std::lock_guard lock(queue.unkeptMu);
  return {queue.kept.begin(), queue.kept.end()};
}

void Ledger::noteUnkept(const std::string& request_id, std::string commit) const {
  std::lock_guard lock(charges_->unkeptMu);
  charges_->unkept.insert_or_assign(request_id, std::move(commit));
}

void Ledger::noteKept(const std::string& request_id) const {
  std::lock_guard lock(charges_->unkeptMu);
  charges_->kept.insert(request_id);
}

void Ledger::Written(const std::string& request_id) const {
  std::lock_guard lock(charges_->unkeptMu);
  charges_->unkept.erase(request_id);
  charges_->kept.erase(request_id);
}

namespace {

// Wakes the waiter of c, if it still waits. Called with the queue locked.
void Wake(PendingCharge& c) {
  if (c.done) c.done->try_send(boost::system::error_code());
}

// Writes the organisation's waiting commits, a group at a time, until none
// is left. It runs apart from every caller, so a caller that stops waiting
// (its time limit) cannot leave the others without an answer.
//
// It starts on the loop of the commit that found no write under way and
// writes its first group there: a call that comes alone is not sent to
// another thread and back, which costs more than the write's own round
// trip on a quiet machine. When more calls have come meanwhile and the
// queue has a writer's loop, that loop goes on with them: a busy worker's
// loop would take up each write's answer only after its own calls.
Task<void> WriteCharges(std::shared_ptr<ChargeQueue> queue, std::shared_ptr<db::Store> store,
                        std::shared_ptr<logger::Logger> log, std::string org, bool on_writer) {
  std::vector<std::shared_ptr<PendingCharge>> group;
  // Should this task end before its work is done (its worker's loop is torn
  // down while another worker still waits for it), the calls of its group
  // and those waiting behind it are woken to be settled each on its own,
  // and the next commit of the organisation starts a writer again.
  struct Abandon {
    ChargeQueue& queue;
    const std::string& org;
    std::vector<std::shared_ptr<PendingCharge>>& group;
    bool finished = false;
    ~Abandon() {
      if (finished) return;
      std::lock_guard lock(queue.mu);
      for (auto& c : group) Wake(*c);
      queue.writing.erase(org);
      if (auto it = queue.waiting.find(org); it != queue.waiting.end()) {
        for (auto& c : it->second) Wake(*c);
        queue.waiting.erase(it);
      }
    }
  } abandon{*queue, org, group};

  for (bool first = true;; first = false) {
    {
      std::lock_guard lock(queue->mu);
      group.clear();
      auto it = queue->waiting.find(org);
      if (it == queue->waiting.end() || it->second.empty()) {
        if (it != queue->waiting.end()) queue->waiting.erase(it);
        queue->writing.erase(org);
        abandon.finished = true;
        co_return;
      }
      if (!first && !on_writer && queue->writer) {
        // Handed over: the organisation stays marked as being written.
        abandon.finished = true;
        break;
      }
      auto& w = it->second;
      const std::size_t n = std::min(w.size(), kMaxGroup);
      group.assign(std::make_move_iterator(w.begin()), std::make_move_iterator(w.begin() + static_cast<std::ptrdiff_t>(n)));
      w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const sqlcgen::InsertUsageLogsAndDebitParams p{.UsageRows = GroupRows(group), .DebitOrganizationID = org};
    auto rows = co_await store->Q().InsertUsageLogsAndDebit(p);
    if (!rows) {
      // Each call is then settled on its own, which reports its own error;
      // a group that keeps failing costs every call a second transaction.
      log->Warn("billing: commit bersama gagal", {{"err", rows.error()}, {"calls", group.size()}});
    }
    std::unordered_map<std::string, sqlcgen::InsertUsageLogsAndDebitRow*> by_request;
    if (rows) {
      for (auto& r : *rows) by_request.emplace(r.RequestID, &r);
    }
    std::lock_guard lock(queue->mu);
    for (auto& c : group) {
      // The first of two commits of one request takes the row; the other
      // finds it when it settles on its own.
      if (auto it = by_request.find(c->row.RequestID); it != by_request.end() && it->second != nullptr) {
        // The row comes back as sent, but for what the database set or
        // rounded.
        c->consumed = std::move(it->second->Consumed);
        c->row.CreditsCharged = std::move(it->second->CreditsCharged);
        c->row.CreatedAt = it->second->CreatedAt;
        c->written = true;
        it->second = nullptr;
      }
      Wake(*c);
    }
  }
  asio::co_spawn(queue->writer->Executor, WriteCharges(queue, queue->writer->Store, log, std::move(org), true),
                 asio::detached);
}

}  // namespace

std::string holdMember(std::string_view org_id, std::string_view request_id) {
  std::string m;
  m.reserve(org_id.size() + 1 + request_id.size());
  m.append(org_id).append("|").append(request_id);
  return m;
}

SplitMember splitMember(std::string_view member) {
  const auto bar = member.find('|');
  if (bar == std::string_view::npos) return SplitMember{};
  return SplitMember{std::string(member.substr(0, bar)), std::string(member.substr(bar + 1)), true};
}

std::string HoldFields(const HoldInfo& info, std::int64_t expires_at) {
  std::string out;
  out.reserve(28 + info.UserID.size() + info.APIKeyID.size() + info.ModelID.size());
  out.push_back('|');
  out.append(std::to_string(expires_at)).push_back('|');
  if (info.Streamed) out.push_back('s');
  if (info.Withdrawal) out.push_back('w');
  out.append("|").append(info.UserID).append("|").append(info.APIKeyID).append("|").append(info.ModelID);
  return out;
}

std::optional<HoldValue> DecodeHoldValue(std::string_view value) {
  const auto next = [&value](char sep) -> std::optional<std::string_view> {
    const auto at = value.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view part = value.substr(0, at);
    value.remove_prefix(at + 1);
    return part;
  };
  // Digits only, the whole part.
  const auto number = [](std::string_view part, std::int64_t& n) {
    if (part.empty() || part.front() < '0' || part.front() > '9') return false;
    const char* end = part.data() + part.size();
    auto [at, ec] = std::from_chars(part.data(), end, n);
    return ec == std::errc() && at == end;
  };
  const auto amount = next('|');
  HoldValue out;
  if (!amount || !number(*amount, out.Micro)) return std::nullopt;
  auto flags = next('|');
  // An expiry is digits, flags never are: a value without one is an
  // earlier release's.
  if (std::int64_t expiry = 0; flags && number(*flags, expiry)) {
    out.ExpiresAt = expiry;
    flags = next('|');
  }
  const auto user = flags ? next('|') : std::nullopt;
  const auto key = user ? next('|') : std::nullopt;
  if (!key) return std::nullopt;
  for (char c : *flags) {
    if (c == 's') out.Info.Streamed = true;
    else if (c == 'w') out.Info.Withdrawal = true;
    else return std::nullopt;
  }
  out.Info.UserID = std::string(*user);
  out.Info.APIKeyID = std::string(*key);
  // The model runs to the end of the line; the delivered record follows it.
  const auto line = value.find('\n');
  out.Info.ModelID = std::string(value.substr(0, line));
  if (line != std::string_view::npos) out.Info.Delivered = std::string(value.substr(line + 1));
  out.Info.Estimate = money::FromMicro(out.Micro).String();
  return out;
}

std::optional<HoldInfo> DecodeHoldInfo(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  bool ok = true;
  HoldInfo info;
  const auto text_of = [&](std::string_view key, std::string& out) {
    if (const auto* s = StringMember(o, key, ok)) out = std::string(*s);
  };
  text_of("request_id", info.RequestID);
  text_of("user_id", info.UserID);
  text_of("org_id", info.OrgID);
  text_of("api_key_id", info.APIKeyID);
  text_of("model_id", info.ModelID);
  text_of("estimate", info.Estimate);
  text_of("delivered", info.Delivered);
  for (auto [key, flag] : {std::pair{"streamed", &info.Streamed}, std::pair{"withdrawal", &info.Withdrawal}}) {
    if (const json::value* s = o.if_contains(key); s != nullptr && !s->is_null()) {
      if (!s->is_bool()) return std::nullopt;
      *flag = s->get_bool();
    }
  }
  if (!ok) return std::nullopt;
  return info;
}

std::string EncodeStoredResponse(const StoredResponse& r) {
  json::object o;
  o["status"] = r.Status;
  o["content_type"] = r.ContentType;
  o["body"] = crypto::EncodeBase64(r.Body);
  return json::serialize(o);
}

std::optional<StoredResponse> DecodeStoredResponse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  StoredResponse r;
  if (const json::value* s = o.if_contains("status"); s != nullptr && !s->is_null()) {
    if (s->is_int64() && s->get_int64() >= INT32_MIN && s->get_int64() <= INT32_MAX) {
      r.Status = static_cast<int>(s->get_int64());
    } else if (s->is_uint64() && s->get_uint64() <= INT32_MAX) {
      r.Status = static_cast<int>(s->get_uint64());
    } else {
      return std::nullopt;
    }
  }
  bool ok = true;
  if (const auto* s = StringMember(o, "content_type", ok)) r.ContentType = std::string(*s);
  if (const auto* s = StringMember(o, "body", ok)) {
    auto body = crypto::DecodeBase64(*s);
    if (!body) return std::nullopt;
    r.Body = std::move(*body);
  }
  if (!ok) return std::nullopt;
  return r;
}

Ledger::Ledger(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
               std::shared_ptr<logger::Logger> log, std::string hold_script, std::string release_script,
               std::string keep_script, std::string kept_done_script, std::shared_ptr<ChargeQueue> charges)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      log_(logger::OrDefault(std::move(log))),
      holdScript_(std::move(hold_script)),
      releaseScript_(std::move(release_script)),
      keepScript_(std::move(keep_script)),
      keptDoneScript_(std::move(kept_done_script)),
      charges_(charges ? std::move(charges) : NewChargeQueue()) {}

Result<std::shared_ptr<Ledger>> Ledger::New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                            std::shared_ptr<logger::Logger> log,
                                            std::shared_ptr<ChargeQueue> charges) {
  auto hold = redis::LuaScript("billing_hold.lua");
  if (!hold) return Fail(hold.error());
  auto release = redis::LuaScript("billing_release_any.lua");
  if (!release) return Fail(release.error());
  auto keep = redis::LuaScript("billing_keep.lua");
  if (!keep) return Fail(keep.error());
  auto kept_done = redis::LuaScript("billing_kept_done.lua");
  if (!kept_done) return Fail(kept_done.error());
  auto stay = redis::LuaScript("billing_hold_stay.lua");
  if (!stay) return Fail(stay.error());
  auto refused = redis::LuaScript("billing_kept_refused.lua");
  if (!refused) return Fail(refused.error());
  auto delivered = redis::LuaScript("billing_delivered.lua");
  if (!delivered) return Fail(delivered.error());
  auto hold_read = redis::LuaScript("billing_hold_read.lua");
  if (!hold_read) return Fail(hold_read.error());
  auto l = std::shared_ptr<Ledger>(new Ledger(std::move(store), std::move(rdb), std::move(log), std::move(*hold),
                                              std::move(*release), std::move(*keep), std::move(*kept_done),
                                              std::move(charges)));
  l->holdStayScript_ = std::move(*stay);
  l->keptRefusedScript_ = std::move(*refused);
  l->deliveredScript_ = std::move(*delivered);
  l->holdReadScript_ = std::move(*hold_read);
  return l;
}

std::string_view OwnerTag(std::string_view user_id, const std::optional<std::string>& org_id) {
  if (org_id && !org_id->empty()) return *org_id;
  return user_id;
}

std::string BillingKeys::owned(std::string_view what) const {
  return legacy_ ? rdb_->Key("billing", what, owner_) : rdb_->Tagged(owner_, "billing", what);
}

std::string BillingKeys::listed(std::string_view what) const {
  return legacy_ ? rdb_->Key("billing", what) : rdb_->Tagged(owner_, "billing", what);
}

std::string BillingKeys::of(std::string_view what, std::string_view req) const {
  return legacy_ ? rdb_->Key("billing", what, req) : rdb_->Tagged(owner_, "billing", what, req);
}

std::string BillingKeys::Idem(std::string_view user, std::string_view key) const {
  return legacy_ ? rdb_->Key("billing", "idem", user, key) : rdb_->Tagged(owner_, "billing", "idem", user, key);
}

std::int64_t Ledger::NowMillis() const {
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
}

Task<Result<BalanceResult>> Ledger::Balance(std::string user_id, std::optional<std::string> org_id) const {
  if (!Present(org_id)) co_return BalanceResult{};
  auto read = co_await ReadBalance(org_id);
  if (!read) co_return Fail(read.error());
  if (*read) co_return std::move(**read);
  const sqlcgen::EnsureCreditBalanceParams p{.ID = id::New(), .UserID = user_id, .OrganizationID = org_id};
  auto made = co_await store_->Q().EnsureCreditBalance(p);
  if (!made) co_return Fail(made.error());
  co_return BalanceResult{made->Balance, std::move(*made)};
}

Task<Result<std::optional<BalanceResult>>> Ledger::ReadBalance(std::optional<std::string> org_id) const {
  if (!Present(org_id)) co_return std::optional<BalanceResult>();
  auto row = co_await store_->Q().GetCreditBalanceByOrg(*org_id);
  if (row) co_return std::optional<BalanceResult>(BalanceResult{row->Balance, std::move(*row)});
  if (db::IsNoRows(row.error())) co_return std::optional<BalanceResult>();
  co_return Fail(row.error());
}

std::optional<redis::ScriptStep> Ledger::HoldStep(const Decimal& balance, const Decimal& estimate,
                                                  const HoldInfo& info, const std::optional<Decimal>& consumed,
                                                  std::optional<std::chrono::system_clock::time_point> read_at,
                                                  const std::optional<Decimal>& least) const {
  return holdStep(balance, estimate, info, consumed, kHoldTTL, read_at, least);
}

std::optional<redis::ScriptStep> Ledger::holdStep(const Decimal& balance, const Decimal& estimate,
                                                  const HoldInfo& info, const std::optional<Decimal>& consumed,
                                                  Duration expires_in,
                                                  std::optional<std::chrono::system_clock::time_point> read_at,
                                                  const std::optional<Decimal>& least) const {
  if (estimate.Sign() <= 0) return std::nullopt;
  const std::int64_t expiry = NowMillis() + std::chrono::duration_cast<milliseconds>(expires_in).count();
  const BillingKeys k = keys(info.OrgID);
  redis::ScriptStep step{
      .Keys = MovedList(3, k.Held(), k.Open()),
      .Args = MovedList(7, MicroText(balance), MicroText(estimate), info.RequestID, HoldFields(info, expiry)),
  };
  if (consumed) {
    step.Keys.push_back(k.Consumed());
    step.Args.push_back(MicroText(*consumed));
    if (read_at) {
      const auto since = *read_at - kConsumedMarkClockMargin;
      step.Args.push_back(std::to_string(std::chrono::duration_cast<milliseconds>(since.time_since_epoch()).count()));
    }
  }
  if (least && *least < estimate) {
    // The least goes seventh: the consumed arguments before it may be empty.
    step.Args.resize(6);
    step.Args.push_back(MicroText(least->Sign() > 0 ? *least : Decimal()));
  }
  return step;
}

std::optional<Decimal> HoldGranted(const redis::Reply& reply) {
  if (!reply.IsText()) return std::nullopt;
  return HoldGranted(std::string_view(reply.str));
}

std::optional<Decimal> HoldGranted(std::string_view micro_text) {
  auto micro = Decimal::Parse(micro_text);
  if (!micro || micro->Sign() < 0) return std::nullopt;
  return micro->Div(money::Million);
}

Task<Result<bool>> Ledger::Reserve(Decimal balance, Decimal estimate, HoldInfo info, std::optional<Decimal> consumed,
                                   std::optional<std::chrono::system_clock::time_point> read_at) const {
  auto held = co_await ReserveUpTo(balance, estimate, estimate, std::move(info), std::move(consumed), read_at);
  if (!held) co_return Fail(held.error());
  co_return held->has_value();
}

Task<Result<std::optional<Decimal>>> Ledger::ReserveUpTo(
    Decimal balance, Decimal most, Decimal least, HoldInfo info, std::optional<Decimal> consumed,
    std::optional<std::chrono::system_clock::time_point> read_at) const {
  const auto step = HoldStep(balance, most, info, consumed, read_at, least);
  if (!step) co_return std::optional<Decimal>(Decimal());
  auto reply = co_await rdb_->Eval(holdScript_, step->Keys, step->Args);
  if (!reply) co_return Fail(Wrap("billing: reserve", reply.error()));
  if (!reply->IsText() && !reply->IsInteger()) co_return Fail("billing: reserve: balasan hold tidak dikenal");
  co_return HoldGranted(*reply);
}

Task<Result<Decimal>> Ledger::Release(std::string org_id, std::string request_id) const {
  co_return co_await release(keys(org_id), org_id, request_id, nullptr);
}

Task<Result<bool>> Ledger::HoldWithdrawal(std::string org_id, std::string withdrawal_id, Decimal balance,
                                          Decimal amount, Decimal consumed, std::string user_id) const {
  HoldInfo info{.RequestID = std::move(withdrawal_id), .UserID = std::move(user_id), .OrgID = std::move(org_id),
                .Estimate = amount.String(), .Withdrawal = true};
  // The balance was read under the row's lock, so the consumed mark can only
  // tell of charges the read saw already; it is passed all the same, as
  // every hold passes it.
  const auto step = holdStep(balance, amount, info, consumed, kWithdrawalTTL, std::nullopt, std::nullopt);
  if (!step) co_return true;
  auto reply = co_await rdb_->Eval(holdScript_, step->Keys, step->Args);
  if (!reply) co_return Fail(Wrap("billing: tahan penarikan", reply.error()));
  co_return HoldGranted(*reply).has_value();
}

Task<void> EndWithdrawal(std::shared_ptr<const Ledger> ledger, std::string org_id, std::string withdrawal_id,
                         bool taken) {
  if (taken) {
    asio::steady_timer t(co_await asio::this_coro::executor, kWithdrawalGrace);
    co_await t.async_wait(use_nothrow);
  }
  // A failure leaves the hold to the sweeper, at its expiry score.
  (void)co_await ledger->Release(std::move(org_id), std::move(withdrawal_id));
}

redis::ScriptStep Ledger::ReleaseStep(const std::string& org_id, const std::string& request_id,
                                      const CommitResult& committed) const {
  const BillingKeys k = keys(org_id);
  redis::ScriptStep step{
      .Keys = MovedList(3, k.Held(), k.Open()),
      .Args = MovedList(3, request_id),
  };
  if (committed.Consumed) raiseConsumed(step, k, *committed.Consumed);
  return step;
}

void Ledger::raiseConsumed(redis::ScriptStep& step, const BillingKeys& k, const Decimal& consumed) const {
  // The mark's life is the script's own fixed term. Its time is taken now,
  // once the commit is written: a balance read that began after it (less
  // the clocks' margin) saw the commit, however late a retry of the step
  // runs.
  step.Keys.push_back(k.Consumed());
  std::string mark = MicroText(consumed);
  mark += '@';
  mark += std::to_string(NowMillis());
  step.Args.push_back(std::move(mark));
}

Task<Result<Decimal>> Ledger::release(const BillingKeys& k, const std::string& org_id, const std::string& request_id,
                                      const CommitResult* committed) const {
  if (org_id.empty()) co_return Decimal();
  // Any hold, of this release or an earlier one: the hold of a call this
  // process admitted ends with ReleaseStep instead.
  redis::ScriptStep step{
      .Keys = MovedList(5, k.Held(), k.Open(), k.Hold(request_id), k.Holds()),
      .Args = MovedList(4, request_id, holdMember(org_id, request_id)),
  };
  if (committed != nullptr && committed->Consumed && !k.Legacy()) raiseConsumed(step, k, *committed->Consumed);
  auto reply = co_await rdb_->Eval(releaseScript_, step.Keys, step.Args);
  if (!reply) co_return Fail(Wrap("billing: release", reply.error()));
  auto released = MicroReply(*reply);
  if (!released) co_return Fail(Wrap("billing: release", released.error()));
  co_return std::move(*released);
}

Task<Result<CommitResult>> Ledger::Commit(CommitInput in, HoldRelease release_by) const {
  std::optional<Result<CommitResult>> out;
  co_await commit(std::make_shared<const CommitInput>(std::move(in)), release_by, out);
  co_return std::move(*out);
}

Task<void> Ledger::commit(std::shared_ptr<const CommitInput> held, HoldRelease release_by,
                          std::optional<Result<CommitResult>>& out) const {
  const CommitInput& in = *held;
  // A foreign-key violation means a row the call names was deleted while it
  // ran; the commit is tried again with such references left empty, so the
  // call is still recorded and charged.
  const bool byok = in.BYOK.has_value() && !in.BYOK->ProviderKeyID.empty();
  const Decimal cost = in.UsageCost();
  if (!byok && !in.NoCharge && cost.Sign() > 0 && in.OrgID && !in.OrgID->empty()) {
    co_await CommitCharged(in, cost, out);
  }
  if (!out) out = co_await CommitOnce(in, false);
  Result<CommitResult>& done = *out;
  for (int retry = 0; !done && retry < 2 && IsForeignKeyViolation(done.error()); ++retry) {
    done = co_await CommitOnce(in, true);
  }
  if (!done) {
    Error failed = Wrap("billing: commit", done.error());
    done = Fail(std::move(failed));
    co_return;
  }

  // The consumed mark goes out with the release, in one step; without an
  // organisation there is no hold, and a committed mark goes alone. Its
  // failure is ignored: nothing reads it on a call's way. A request written
  // before (a first commit whose answer was lost) still has its hold to end.
  if (in.OrgID && !in.OrgID->empty()) {
    if (release_by == HoldRelease::ByCaller) co_return;
    if (auto rel = co_await release(keys(*in.OrgID), *in.OrgID, in.RequestID, &*done); !rel) {
      log_->Warn("billing: release hold setelah commit gagal", {{"request_id", in.RequestID}, {"err", rel.error()}});
    }
  } else if (done->Committed) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, MarkCommitted(rdb_, keys(in.UserID).Committed(in.RequestID), done->Row.ID), asio::detached);
  }
}

Task<void> Ledger::CommitCharged(const CommitInput& in, const Decimal& cost,
                                 std::optional<Result<CommitResult>>& out) const {
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingCharge>();
  pending->row = UsageRowOf(in);
  pending->row.ID = id::New();
  pending->row.CreditsCharged = cost;
  // The entry is written here, on the caller's own loop, not by the writer;
  // a row's text is some hundreds of bytes.
  pending->entry.reserve(1024);
  qv::json::Writer w(pending->entry, {.escape_html = false});
  w.BeginObject();
  WriteUsageColumns(pending->row, w);
  w.EndObject();
  pending->done.emplace(ex, 1);
  // However this wait ends (woken, cancelled, or its loop torn down), the
  // channel goes with it, under the lock the writer wakes it with.
  struct Leave {
    ChargeQueue& queue;
    PendingCharge& pending;
    ~Leave() {
      std::lock_guard lock(queue.mu);
      pending.done.reset();
    }
  } leave{*charges_, *pending};
  bool start = false;
  {
    std::lock_guard lock(charges_->mu);
    charges_->waiting[*in.OrgID].push_back(pending);
    start = charges_->writing.insert(*in.OrgID).second;
  }
  if (start) asio::co_spawn(ex, WriteCharges(charges_, store_, log_, *in.OrgID, false), asio::detached);
  auto [ec] = co_await pending->done->async_receive(use_nothrow);
  if (ec) {
    out = Fail(ErrCanceled);
    co_return;
  }
  bool written = false;
  {
    std::lock_guard lock(charges_->mu);
    written = pending->written;
  }
  if (!written) co_return;
  // The writer is done with the row: it is taken from where it lies.
  out.emplace(std::in_place, std::move(pending->row), true, std::move(pending->consumed));
}

Task<Result<CommitResult>> Ledger::CommitOnce(const CommitInput& in, bool check_refs) const {
  const bool byok = in.BYOK.has_value() && !in.BYOK->ProviderKeyID.empty();
  const Decimal usage_cost = in.UsageCost();

  // With the own key deleted, its monthly count went with it. The call was
  // beyond the month's quota exactly when the gateway held its fee, so the
  // fee is charged when that hold is still open.
  bool fee_was_held = false;
  if (check_refs && byok && in.OrgID) {
    // A hold an earlier release placed may be under its untagged key; its
    // committed mark in the hold's place ("=<row>") holds nothing.
    auto held = co_await holdValue(keys(*in.OrgID), in.RequestID);
    fee_was_held = held && held->has_value() && !(*held)->starts_with('=');
    if (!fee_was_held) {
      auto before = co_await rdb_->GetString(keys(*in.OrgID, true).Hold(in.RequestID));
      fee_was_held = before && before->has_value();
    }
  }

  CommitResult out;
  auto work = [&](sqlcgen::Queries& q) -> Task<Result<void>> {
    sqlcgen::InsertUsageLogParams p = UsageParams(in);
    if (check_refs) {
      const sqlcgen::GetUsageRefsParams rp{.OrganizationID = in.OrgID,
                                           .ApiKeyID = in.APIKeyID,
                                           .AiAccountID = in.AiAccountID,
                                           .UserProviderKeyID = in.ProviderKeyID};
      auto refs = co_await q.GetUsageRefs(rp);
      if (!refs) co_return Fail(refs.error());
      p.OrganizationID = std::move(refs->OrganizationID);
      p.ApiKeyID = std::move(refs->ApiKeyID);
      p.AiAccountID = std::move(refs->AiAccountID);
      p.UserProviderKeyID = std::move(refs->UserProviderKeyID);
    }

    auto debit = [&](const Decimal& amount) -> Task<Result<void>> {
      auto locked = co_await q.LockCreditBalanceByOrg(p.OrganizationID);
      if (!locked) co_return Fail(locked.error());
      const sqlcgen::DeductCreditParams dp{.ID = locked->ID, .Amount = amount};
      auto deducted = co_await q.DeductCredit(dp);
      if (!deducted) co_return Fail(deducted.error());
      out.Consumed = deducted->TotalConsumed;
      co_return Ok();
    };

    // Writes the row: a new one, or the real settlement over the sweeper's
    // placeholder. Nothing (and no error) when another commit won.
    auto write = [&](bool over_placeholder) -> Task<Result<std::optional<sqlcgen::UsageLog>>> {
      if (over_placeholder) {
        const auto sp = UsageColumns<sqlcgen::SettleSweptUsageLogParams>(sqlcgen::InsertUsageLogParams(p));
        auto row = co_await q.SettleSweptUsageLog(sp);
        if (row) co_return std::optional<sqlcgen::UsageLog>(std::move(*row));
        if (db::IsNoRows(row.error())) co_return std::optional<sqlcgen::UsageLog>();
        co_return Fail(row.error());
      }
      auto row = co_await q.InsertUsageLog(p);
      if (row) co_return std::optional<sqlcgen::UsageLog>(std::move(*row));
      if (db::IsNoRows(row.error())) co_return std::optional<sqlcgen::UsageLog>();
      co_return Fail(row.error());
    };

    // The row already there for the request; nothing when there is none.
    auto existing = [&]() -> Task<Result<std::optional<sqlcgen::UsageLog>>> {
      auto row = co_await q.GetUsageLogByRequestID(in.RequestID);
      if (row) co_return std::optional<sqlcgen::UsageLog>(std::move(*row));
      if (db::IsNoRows(row.error())) co_return std::optional<sqlcgen::UsageLog>();
      co_return Fail(row.error());
    };

    // A request committed before: its release, which raises the consumed
    // mark, may have been lost with the first commit's answer, so the mark
    // gets what the balance row shows now.
    auto settled_before = [&](sqlcgen::UsageLog row) -> Task<Result<void>> {
      out = CommitResult{std::move(row), false};
      if (!p.OrganizationID) co_return Ok();
      auto bal = co_await q.GetCreditBalanceByOrg(p.OrganizationID);
      if (bal) {
        out.Consumed = bal->TotalConsumed;
      } else if (!db::IsNoRows(bal.error())) {
        co_return Fail(bal.error());
      }
      co_return Ok();
    };

    const bool supersedes = in.CommitTrigger != sqlcgen::CommitTrigger::SWEEPER;

    if (byok) {
      auto before = co_await existing();
      if (!before) co_return Fail(before.error());
      const bool placeholder = *before && supersedes && IsSweeperRow(**before);
      if (*before && !placeholder) {
        co_return co_await settled_before(std::move(**before));
      }
      const BYOK& b = *in.BYOK;
      Decimal fee;
      const bool key_present = !check_refs || p.UserProviderKeyID.has_value();
      if (key_present) {
        const sqlcgen::IncrementByokUsageParams ip{.ID = id::New(),
                                                   .UserProviderKeyID = b.ProviderKeyID,
                                                   .PeriodMonth = b.PeriodMonth,
                                                   .QuotaLimit = b.QuotaLimit};
        auto usage = co_await q.IncrementByokUsage(ip);
        if (!usage) co_return Fail(usage.error());
        if (b.QuotaLimit > 0 && usage->RequestCount > b.QuotaLimit) fee = PlatformFee(usage_cost, b.FeePercent);
      } else if (b.QuotaLimit > 0 && fee_was_held) {
        fee = PlatformFee(usage_cost, b.FeePercent);
      }
      p.CreditsCharged = fee;
      auto row = co_await write(placeholder);
      if (!row) co_return Fail(row.error());
      // A commit of the same request that ran at the same moment wrote its
      // row first; this one must not count the request a second time.
      if (!*row) co_return Fail(postgres::ErrNoRows);
      out = CommitResult{std::move(**row), true};
      if (fee.Sign() > 0 && p.OrganizationID) {
        if (auto d = co_await debit(fee); !d) co_return Fail(d.error());
        if (key_present) {
          const sqlcgen::AddByokPlatformFeeParams fp{
              .UserProviderKeyID = b.ProviderKeyID, .PeriodMonth = b.PeriodMonth, .Fee = fee};
          if (auto added = co_await q.AddByokPlatformFee(fp); !added) co_return Fail(added.error());
        }
      }
      co_return Ok();
    }

    const Decimal cost = in.NoCharge ? Decimal() : usage_cost;
    p.CreditsCharged = cost;
    const bool charge = cost.Sign() > 0 && !in.NoCharge && p.OrganizationID.has_value();
    // The usual case, a new request: the row and the debit in one statement.
    auto ip = UsageColumns<sqlcgen::InsertUsageLogAndDebitParams>(sqlcgen::InsertUsageLogParams(p));
    if (charge) ip.DebitOrganizationID = p.OrganizationID;
    auto inserted = co_await q.InsertUsageLogAndDebit(ip);
    if (inserted) {
      // A balance row that is missing fails the commit, as a lock on it would.
      if (charge && inserted->Debited == 0) co_return Fail(postgres::ErrNoRows);
      std::optional<Decimal> consumed = std::move(inserted->Consumed);
      out = CommitResult{UsageColumns<sqlcgen::UsageLog>(std::move(*inserted)), true, std::move(consumed)};
      co_return Ok();
    }
    if (!db::IsNoRows(inserted.error())) co_return Fail(inserted.error());

    auto before = co_await existing();
    if (!before) co_return Fail(before.error());
    if (!*before) co_return Fail(postgres::ErrNoRows);  // deleted in between: nothing to report
    if (!supersedes || !IsSweeperRow(**before)) {
      co_return co_await settled_before(std::move(**before));
    }
    auto row = co_await write(true);
    if (!row) co_return Fail(row.error());
    if (!*row) {
      // Another settlement replaced the placeholder first.
      auto now = co_await existing();
      if (!now) co_return Fail(now.error());
      if (!*now) co_return Fail(postgres::ErrNoRows);
      co_return co_await settled_before(std::move(**now));
    }
    out = CommitResult{std::move(**row), true};
    if (charge) {
      if (auto d = co_await debit(cost); !d) co_return Fail(d.error());
    }
    co_return Ok();
  };

  auto tx = store_->Tx(work);
  if (auto r = co_await std::move(tx); !r) co_return Fail(r.error());
  co_return out;
}

}  // namespace qv::billing
