/*
 * Keeps one worker's count of running calls on an in-memory board and shares it with the other
 * workers through Redis. Counting in and out touches the board alone and waits on no network; a
 * LiveCall holds the service and takes its call off the board once. The loop that Start spawns
 * alternates Publish, which writes the board out and lists its key in a registry, with Refresh,
 * which collects the other listed publications and hands them to the board. Read does the same
 * collection on demand before it reports. One Lua script serves these Redis steps, told apart by
 * its arguments.
 */
#include "monitor/monitor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/async.hpp"
#include "platform/id/id.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::monitor {
namespace {

namespace asio = boost::asio;

constexpr int kDefaultReadLimit = 200;
// How long a worker stays in the registry without publishing.
const std::string kRegistryLife = "60000";
// One publication's write or read may take this long.
constexpr std::chrono::seconds kRoundTimeout{2};

// Taken by value so that the keys can be moved out. The key breaks ties, which keeps the order the
// same from one read to the next: {b,2}, {a,2}, {c,5} comes out as c, a, b.
std::vector<Bucket> sorted(std::vector<std::pair<std::string, std::int64_t>> in) {
  std::vector<Bucket> out;
  out.reserve(in.size());
  for (auto& [k, v] : in) out.push_back(Bucket{std::move(k), v});
  std::sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  });
  return out;
}

}  // namespace

// The rdb parameter is moved from first, so both keys are built through the rdb_ member; this
// works because rdb_ is declared, and so initialised, before key_ and registry_. life_arg_ becomes
// "3000", the three seconds in milliseconds.
Service::Service(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log, std::string script)
    : rdb_(std::move(rdb)),
      log_(logger::OrDefault(std::move(log))),
      script_(std::move(script)),
      // Unique per worker and per start: a restarted process never
      // overwrites, nor counts twice, what its predecessor published.
      key_(rdb_->Tagged(id::New(), "live")),
      registry_(rdb_->Tagged("live", "workers")),
      life_arg_(std::to_string(std::chrono::milliseconds(kPublicationLife).count())) {}

Result<std::shared_ptr<Service>> New(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log) {
  auto script = redis::LuaScript("live_publish.lua");
  if (!script) return Fail(script.error());
  return std::make_shared<Service>(std::move(rdb), std::move(log), std::move(*script));
}

Counts Service::counts(std::string_view slug, std::string_view account) const {
  if (slug.empty() || account.empty()) return Counts{};
  return Counts{board_.Global(), board_.Account(account), board_.Model(slug)};
}

Task<Result<Counts>> Service::Enter(std::string slug, std::string account) {
  board_.Enter(slug, account);
  co_return counts(slug, account);
}

Task<Result<Counts>> Service::Leave(std::string slug, std::string account) {
  board_.Leave(slug, account);
  co_return counts(slug, account);
}

LiveCall Service::Count(std::string slug, std::string account) {
  if (slug.empty() || account.empty()) return LiveCall{};
  board_.Enter(slug, account);
  // shared_from_this needs a Service owned by a shared_ptr, as New makes it. The guard's share
  // keeps the service alive until the call is counted out.
  return LiveCall(shared_from_this(), {}, std::move(slug), std::move(account));
}

Task<LiveCall> Service::Track(std::string slug, std::string account) {
  co_return Count(std::move(slug), std::move(account));
}

LiveCall Service::Adopt(asio::any_io_executor ex, std::string slug, std::string account) {
  if (slug.empty() || account.empty()) return LiveCall{};
  // No Enter here: the caller must already have counted in this same slug and account, or the
  // guard's Leave has no counterpart.
  return LiveCall(shared_from_this(), std::move(ex), std::move(slug), std::move(account));
}

Task<Result<void>> Service::Publish() {
  const Board::Fields fields = board_.Publication(Board::Clock::now());
  const std::vector<std::string> keys{key_};
  std::vector<std::string> args;
  args.reserve(1 + 2 * fields.size());
  // The life goes first, then each field followed by its value, so two fields make five arguments.
  args.push_back(life_arg_);
  for (const auto& [k, v] : fields) {
    args.push_back(k);
    args.push_back(v);
  }
  auto r = co_await rdb_->Eval(script_, keys, args);
  if (!r) co_return Fail(std::move(r.error()));
  // Listed for the readers; a member a minute without a writing goes.
  const std::vector<std::string> registry{registry_};
  // Sent only once the figures are written, and again with every publication, which renews the
  // entry's minute.
  const std::vector<std::string> entry{"register", key_, kRegistryLife};
  auto listed = co_await rdb_->Eval(script_, registry, entry);
  if (!listed) co_return Fail(std::move(listed.error()));
  co_return Ok();
}

Task<Result<std::vector<Board::Fields>>> Service::collect(int limit) {
  if (limit <= 0) limit = kDefaultReadLimit;
  // The publications written within their life, from the registry: no
  // scan of the keyspace, whose size grows with the traffic.
  const std::vector<std::string> registry{registry_};
  const std::vector<std::string> recent{"list", life_arg_};
  auto listed = co_await rdb_->Eval(script_, registry, recent);
  if (!listed) co_return Fail(std::move(listed.error()));
  std::vector<std::string> keys;
  for (const auto& e : listed->elements) {
    // This worker's own key uses up a place too, though it is skipped below: if it is among the
    // first 200 listed, a limit of 200 reads 199 others at most.
    if (static_cast<int>(keys.size()) >= limit) break;
    if (e.IsText()) keys.push_back(e.str);
  }
  std::vector<Board::Fields> out;
  out.reserve(keys.size());
  const std::vector<std::string> args{"read"};
  for (const auto& key : keys) {
    // This worker's own figures are on its board, newer than its
    // publication.
    if (key == key_) continue;
    // One key per call: each publication carries its worker's own hash tag, and a script on a
    // Redis Cluster may only touch keys of one slot.
    const std::vector<std::string> one{key};
    auto got = co_await rdb_->Eval(script_, one, args);
    // One failed read gives up the whole collection, so the callers never hand a partial set to
    // the board.
    if (!got) co_return Fail(std::move(got.error()));
    Board::Fields fields;
    const auto& el = got->elements;
    fields.reserve(el.size() / 2);
    // The reply alternates field and value. The bound on i + 1 leaves out a last field without a
    // value, so five elements give two pairs.
    for (std::size_t i = 0; i + 1 < el.size(); i += 2) fields.emplace_back(el[i].str, el[i + 1].str);
    out.push_back(std::move(fields));
  }
  co_return out;
}

Task<Result<void>> Service::Refresh() {
  auto others = co_await collect(kDefaultReadLimit);
  if (!others) co_return Fail(std::move(others.error()));
  board_.SetOthers(*others);
  co_return Ok();
}

Task<Result<Reading>> Service::Read(int limit) {
  auto others = co_await collect(limit);
  if (!others) co_return Fail(std::move(others.error()));
  // The board is shared, so this also freshens what Enter and Leave report. Nothing suspends from
  // here to the return, so the three figures belong to one moment.
  board_.SetOthers(*others);
  Reading out;
  out.Global = board_.Global();
  out.Models = sorted(board_.Models());
  out.Accounts = sorted(board_.Accounts());
  co_return out;
}

Task<Result<std::int64_t>> Service::Global() {
  auto r = co_await Read(0);
  if (!r) co_return Fail(std::move(r.error()));
  co_return r->Global;
}

Task<Result<ReconcileResult>> Service::Reconcile(int limit) {
  auto r = co_await Read(limit);
  if (!r) co_return Fail(std::move(r.error()));
  ReconcileResult out;
  out.Global = r->Global;
  for (const auto& b : r->Accounts) out.AccountSum += b.Count;
  co_return out;
}

std::optional<std::int64_t> Figures::Account(std::string_view key) const {
  if (!Known) return std::nullopt;
  for (const auto& b : Counts.Accounts) {
    if (b.Key == key) return b.Count;
  }
  // Read lists positive counts alone, so a key missing from a known reading has a count of zero.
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

void Service::Start(asio::any_io_executor ex, std::stop_token stop, std::function<Task<void>()> tick) {
  asio::co_spawn(ex, loop(weak_from_this(), std::move(stop), std::move(tick)), asio::detached);
}

Task<void> Service::loop(std::weak_ptr<Service> weak, std::stop_token stop, std::function<Task<void>()> tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.stop_requested()) {
    auto self = weak.lock();
    if (!self) co_return;
    if (tick) co_await tick();
    auto published = co_await WithTimeout(kRoundTimeout, self->Publish());
    if (!published) self->log_->Debug("monitor: publikasi gagal", {{"err", published.error()}});
    auto read = co_await WithTimeout(kRoundTimeout, self->Refresh());
    if (!read) self->log_->Debug("monitor: publikasi gagal", {{"err", read.error()}});
    // Dropped before the wait, so that the service can be destroyed during the pause; the next
    // lock then fails and the loop ends.
    self.reset();
    // Set after the work, so a pass lasts a second plus the time of tick, write and read. A stop
    // request is noticed at the next loop check.
    timer.expires_after(kPublishEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---- LiveCall ----

LiveCall::LiveCall(LiveCall&& o) noexcept
    : svc_(std::move(o.svc_)), ex_(std::move(o.ex_)), slug_(std::move(o.slug_)), account_(std::move(o.account_)) {
  // The source must end up empty, or its destructor would count the same call out again.
  o.svc_.reset();
}

LiveCall& LiveCall::operator=(LiveCall&& o) noexcept {
  if (this != &o) {
    // The call held so far is counted out before its slug and account are overwritten.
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
  Done();
  return std::nullopt;
}

void LiveCall::Done() {
  if (!svc_) return;
  // Emptying svc_ first makes a second Done return at once; the local share keeps the service
  // alive through Leave.
  auto svc = std::move(svc_);
  svc_.reset();
  svc->board_.Leave(slug_, account_);
}

}  // namespace qv::monitor
