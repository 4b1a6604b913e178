#include "monitor/monitor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/cancel.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::monitor {
namespace {

namespace asio = boost::asio;

constexpr int kDefaultReadLimit = 200;
constexpr int kDefaultReconcileLimit = 2000;

// A key prefix as a SCAN pattern that matches it literally: the namespace
// is the operator's text and may hold glob characters.
std::string GlobLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string_view After(std::string_view key, std::string_view marker, bool& found) {
  const auto at = key.rfind(marker);
  found = at != std::string_view::npos;
  return found ? key.substr(at + marker.size()) : key;
}

}  // namespace

std::string shortKey(std::string_view key) {
  bool found = false;
  std::string_view rest = After(key, ":model:", found);
  if (found) return std::string(rest);
  rest = After(key, ":account:", found);
  return std::string(rest);
}

Service::Service(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log, std::string script)
    : rdb_(std::move(rdb)),
      log_(logger::OrDefault(std::move(log))),
      script_(std::move(script)),
      ttl_(std::chrono::duration_cast<std::chrono::milliseconds>(kCounterLife)) {}

Result<std::shared_ptr<Service>> New(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log) {
  auto script = redis::LuaScript("live.lua");
  if (!script) return Fail(script.error());
  return std::make_shared<Service>(std::move(rdb), std::move(log), std::move(*script));
}

std::string Service::GlobalKey() const { return rdb_->Key("live", "global"); }
std::string Service::AccountKey(std::string_view account) const { return rdb_->Key("live", "account", account); }
std::string Service::ModelKey(std::string_view slug) const { return rdb_->Key("live", "model", slug); }

Task<Result<Counts>> Service::bump(int delta, std::string slug, std::string account) {
  if (slug.empty() || account.empty()) co_return Counts{};
  const std::vector<std::string> keys{GlobalKey(), AccountKey(account), ModelKey(slug)};
  const std::vector<std::string> args{std::to_string(delta), std::to_string(ttl_.count())};
  auto r = co_await rdb_->EvalIntSlice(script_, keys, args);
  if (!r) co_return Fail(std::move(r.error()));
  if (r->size() < 3) co_return Counts{};
  co_return Counts{(*r)[0], (*r)[1], (*r)[2]};
}

Task<Result<Counts>> Service::Enter(std::string slug, std::string account) {
  return bump(1, std::move(slug), std::move(account));
}

Task<Result<Counts>> Service::Leave(std::string slug, std::string account) {
  return bump(-1, std::move(slug), std::move(account));
}

Task<LiveCall> Service::Track(std::string slug, std::string account) {
  auto ex = co_await asio::this_coro::executor;
  // A request whose client has just gone gets a guard (or none), never an
  // exception from the Redis round trip.
  auto entered = co_await CancelAsResult(Uncancellable(Enter(slug, account)));
  if (!entered) {
    log_->Debug("monitor: enter gagal", {{"err", entered.error()}, {"model", slug}, {"account_id", account}});
    co_return LiveCall{};
  }
  co_return LiveCall(shared_from_this(), std::move(ex), std::move(slug), std::move(account));
}

LiveCall Service::Adopt(asio::any_io_executor ex, std::string slug, std::string account) {
  if (slug.empty() || account.empty()) return LiveCall{};
  return LiveCall(shared_from_this(), std::move(ex), std::move(slug), std::move(account));
}

Task<Result<std::int64_t>> Service::Global() {
  auto v = co_await rdb_->GetInt(GlobalKey());
  if (!v) co_return Fail(std::move(v.error()));
  co_return v->value_or(0);
}

Task<Result<std::vector<Bucket>>> Service::readCounters(std::string pattern, int limit) {
  auto keys = co_await rdb_->ScanKeys(pattern, limit);
  if (!keys) co_return Fail(std::move(keys.error()));
  std::vector<Bucket> out;
  if (keys->empty()) co_return out;
  // SCAN may name a key twice.
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  auto values = co_await rdb_->MGetInts(*keys);
  if (!values) co_return Fail(std::move(values.error()));
  for (std::size_t i = 0; i < keys->size() && i < values->size(); ++i) {
    if ((*values)[i] > 0) out.push_back(Bucket{shortKey((*keys)[i]), (*values)[i]});
  }
  std::sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  });
  co_return out;
}

Task<Result<Reading>> Service::Read(int limit) {
  Reading out;
  auto global = co_await Global();
  if (!global) co_return Fail(std::move(global.error()));
  out.Global = *global;
  if (limit <= 0) limit = kDefaultReadLimit;
  auto models = co_await readCounters(GlobLiteral(ModelKey("")) + "*", limit);
  if (!models) co_return Fail(std::move(models.error()));
  out.Models = std::move(*models);
  auto accounts = co_await readCounters(GlobLiteral(AccountKey("")) + "*", limit);
  if (!accounts) co_return Fail(std::move(accounts.error()));
  out.Accounts = std::move(*accounts);
  co_return out;
}

std::optional<std::int64_t> Figures::Account(std::string_view key) const {
  if (!Known) return std::nullopt;
  for (const auto& b : Counts.Accounts) {
    if (b.Key == key) return b.Count;
  }
  return 0;
}

Task<Figures> ReadFigures(std::shared_ptr<Service> svc, int limit) {
  Figures out;
  if (!svc) co_return out;
  auto r = co_await svc->Read(limit);
  if (!r) {
    out.Err = std::move(r.error());
    co_return out;
  }
  out.Known = true;
  out.Counts = std::move(*r);
  co_return out;
}

Task<Result<void>> Service::sweepFamily(const std::vector<std::string>& keys, std::int64_t& sum,
                                        std::int64_t& deleted) {
  for (const auto& key : keys) {
    auto v = co_await rdb_->GetInt(key);
    if (!v) co_return Fail(std::move(v.error()));
    if (!v->has_value()) continue;  // gone meanwhile
    if (**v > 0) {
      sum += **v;
      continue;
    }
    const std::vector<std::string> one{key};
    auto del = co_await rdb_->Del(one);
    if (!del) co_return Fail(std::move(del.error()));
    ++deleted;
  }
  co_return Ok();
}

Task<Result<ReconcileResult>> Service::Reconcile(int limit) {
  if (limit < 1) limit = kDefaultReconcileLimit;
  auto models = co_await rdb_->ScanKeys(GlobLiteral(ModelKey("")) + "*", limit);
  if (!models) co_return Fail(std::move(models.error()));
  auto accounts = co_await rdb_->ScanKeys(GlobLiteral(AccountKey("")) + "*", limit);
  if (!accounts) co_return Fail(std::move(accounts.error()));
  for (auto* keys : {&*models, &*accounts}) {
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  }

  ReconcileResult out;
  if (auto r = co_await sweepFamily(*accounts, out.AccountSum, out.Deleted); !r) co_return Fail(std::move(r.error()));
  std::int64_t model_sum = 0;
  if (auto r = co_await sweepFamily(*models, model_sum, out.Deleted); !r) co_return Fail(std::move(r.error()));

  auto global = co_await Global();
  if (!global) co_return Fail(std::move(global.error()));
  out.Global = *global;
  if (*global != out.AccountSum) {
    auto set = co_await rdb_->SetString(GlobalKey(), std::to_string(out.AccountSum), kCounterLife);
    if (!set) co_return Fail(std::move(set.error()));
    out.Global = out.AccountSum;
    out.Corrected = true;
  }
  co_return out;
}

Task<void> Service::leaveDetached(std::shared_ptr<Service> self, std::string slug, std::string account) {
  auto leave = self->Leave(slug, account);
  auto r = co_await WithTimeout(kLeaveTimeout, std::move(leave));
  if (!r) self->log_->Debug("monitor: leave gagal", {{"err", r.error()}, {"model", slug}, {"account_id", account}});
}

// ---- LiveCall ----

LiveCall::LiveCall(LiveCall&& o) noexcept
    : svc_(std::move(o.svc_)), ex_(std::move(o.ex_)), slug_(std::move(o.slug_)), account_(std::move(o.account_)) {
  o.svc_.reset();
}

LiveCall& LiveCall::operator=(LiveCall&& o) noexcept {
  if (this != &o) {
    Done();
    svc_ = std::move(o.svc_);
    o.svc_.reset();
    ex_ = std::move(o.ex_);
    slug_ = std::move(o.slug_);
    account_ = std::move(o.account_);
  }
  return *this;
}

LiveCall::~LiveCall() { Done(); }

std::optional<redis::ScriptStep> LiveCall::TakeLeave() {
  if (!svc_) return std::nullopt;
  auto svc = std::move(svc_);
  svc_.reset();
  return redis::ScriptStep{
      .Keys = {svc->GlobalKey(), svc->AccountKey(account_), svc->ModelKey(slug_)},
      .Args = {"-1", std::to_string(svc->ttl_.count())},
  };
}

void LiveCall::Done() {
  if (!svc_) return;
  auto svc = std::move(svc_);
  svc_.reset();
  // A task of its own: the request's task may be cancelled (the client
  // went away) or ending right now.
  asio::co_spawn(ex_, Service::leaveDetached(std::move(svc), std::move(slug_), std::move(account_)), asio::detached);
}

}  // namespace qv::monitor
