/*
 * Sends commands to the cluster node that owns their slot and follows redirections while the slot
 * map is out of date. Exec loads the current map, asks Owner for a node, lets the node pick a
 * connection, and reads the reply to decide whether to stop or go on elsewhere. Refresh builds a
 * complete new map before storing it, so a command under way keeps the one it loaded. Nodes live
 * in a list under mu_, apart from the maps, and are found again by host and port, so their
 * connections outlast a refresh.
 */
#include "platform/redis/cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace qv::redis::detail {
namespace {

namespace asio = boost::asio;

// Redirections one command follows before its last answer is returned.
constexpr int kMaxHops = 5;
// How long a command that found its node gone waits for another task's
// refresh of the map, in steps.
constexpr auto kRefreshWaitStep = std::chrono::milliseconds(20);
// 250 steps of 20 ms: a command waits about 5 seconds at most.
constexpr int kRefreshWaitSteps = 250;

// Resets the refresh flag however the refresh ends, cancellation included.
struct RefreshFlag {
  std::atomic<bool>& flag;
  ~RefreshFlag() { flag.store(false, std::memory_order_release); }
};

// "host:port", the host possibly holding colons itself (IPv6).
bool SplitAddress(std::string_view addr, const std::string& from_host, std::string& host, std::string& port) {
  // The last colon divides host from port, so "::1:7001" gives "::1" and "7001".
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  // An empty host, as in ":7001", stands for the node that sent the text.
  host = colon == 0 ? from_host : std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

}  // namespace

Node::Node(const asio::any_io_executor& ex, Endpoint ep, int connections, std::chrono::milliseconds dial_timeout)
    : host_(ep.host), port_(ep.port), conns_([&] {
        std::vector<std::shared_ptr<Connection>> c;
        // A count of zero or less still gives one connection, because Pick divides by the size of
        // this list.
        for (int i = 0; i < std::max(1, connections); ++i) c.push_back(Connection::Start(ex, ep, dial_timeout));
        return c;
      }()) {}

// Starts at a rotating position and takes the connection with the fewest outstanding commands,
// stopping early at an idle one. With loads 0, 5, 2, 4 and start 1 it moves to index 2, skips 3
// and ends at 0. Ties stay with the connection met first, so the rotation spreads equal loads.
Connection& Node::Pick() {
  const std::size_t n = conns_.size();
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t best = start;
  std::size_t load = conns_[start]->Outstanding();
  for (std::size_t i = 1; i < n && load > 0; ++i) {
    const std::size_t j = (start + i) % n;
    const std::size_t l = conns_[j]->Outstanding();
    if (l < load) {
      best = j;
      load = l;
    }
  }
  return *conns_[best];
}

void Node::Close() {
  for (auto& c : conns_) c->Close();
}

// Nothing means the error is no redirection, and Exec then hands it to the caller as it is. The
// slot number is skipped: "MOVED 42 b:7001" gives b and 7001.
std::optional<Redirect> ParseRedirect(std::string_view error, const std::string& from_host) {
  Redirect r;
  if (error.starts_with("MOVED ")) {
    error.remove_prefix(6);
  } else if (error.starts_with("ASK ")) {
    error.remove_prefix(4);
    r.ask = true;
  } else {
    return std::nullopt;
  }
  const auto space = error.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!SplitAddress(error.substr(space + 1), from_host, r.host, r.port)) return std::nullopt;
  return r;
}

Result<std::vector<SlotRange>> ParseSlots(const Reply& r, const std::string& from_host) {
  const auto bad = [] { return Fail("redis: jawaban CLUSTER SLOTS tidak dikenal"); };
  if (!r.IsArray()) return bad();
  std::vector<SlotRange> out;
  for (const Reply& e : r.elements) {
    // An entry holds the first slot, the last slot, the primary and then any replicas, which are
    // ignored. One malformed entry rejects the whole answer.
    if (!e.IsArray() || e.elements.size() < 3 || !e.elements[0].IsInteger() || !e.elements[1].IsInteger()) {
      return bad();
    }
    const Reply& primary = e.elements[2];
    if (!primary.IsArray() || primary.elements.size() < 2 || !primary.elements[1].IsInteger()) return bad();
    SlotRange range;
    range.first = static_cast<int>(e.elements[0].integer);
    range.last = static_cast<int>(e.elements[1].integer);
    // Refresh uses these bounds to index the owner table unchecked, so a bad range must stop here.
    if (range.first < 0 || range.last >= kClusterSlots || range.first > range.last) return bad();
    const Reply& host = primary.elements[0];
    // No host to connect to: the range is left out and its slots stay without an owner.
    if (host.IsText() && host.str == "?") continue;
    if (!host.IsNil() && !host.IsText()) return bad();
    range.host = host.IsNil() || host.str.empty() ? from_host : host.str;
    range.port = std::to_string(primary.elements[1].integer);
    out.push_back(std::move(range));
  }
  return out;
}

Cluster::Cluster(asio::any_io_executor ex, Endpoint seed, int connections, std::chrono::milliseconds dial_timeout)
    : ex_(std::move(ex)),
      seed_(std::move(seed)),
      connections_(connections),
      dial_timeout_(dial_timeout),
      map_(std::make_shared<const Map>()) {}

Task<Result<std::shared_ptr<Cluster>>> Cluster::Start(asio::any_io_executor ex, Endpoint seed, int connections,
                                                      std::chrono::milliseconds dial_timeout) {
  auto c = std::make_shared<Cluster>(std::move(ex), std::move(seed), connections, dial_timeout);
  // The first map is read before anyone gets the cluster; on failure the connections opened so far
  // are closed.
  if (auto r = co_await c->Refresh(); !r) {
    c->Close();
    co_return Fail(r.error());
  }
  co_return c;
}

std::vector<std::shared_ptr<Node>> Cluster::Primaries() const { return Load()->primaries; }

void Cluster::Close() {
  std::vector<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the copy, so a node is either in the copy or sees closed_ in
    // NodeAt. The nodes are closed after the lock is released.
    closed_ = true;
    nodes = nodes_;
  }
  for (auto& n : nodes) n->Close();
}

std::shared_ptr<Node> Cluster::NodeAt(const std::string& host, const std::string& port) {
  // Held over both search and insertion, so two callers cannot create two nodes for one address.
  std::lock_guard lk(mu_);
  for (auto& n : nodes_) {
    if (n->Host() == host && n->Port() == port) return n;
  }
  Endpoint ep = seed_;
  ep.host = host;
  ep.port = port;
  auto n = std::make_shared<Node>(ex_, std::move(ep), connections_, dial_timeout_);
  // After Close, a new node only answers ErrClosed.
  if (closed_) n->Close();
  nodes_.push_back(n);
  return n;
}

std::shared_ptr<Node> Cluster::Owner(const Map& m, int slot) {
  // A negative slot means the command may go to any primary, taken in turn.
  if (slot < 0) {
    if (m.primaries.empty()) return nullptr;
    return m.primaries[next_.fetch_add(1, std::memory_order_relaxed) % m.primaries.size()];
  }
  const auto i = m.owner[static_cast<std::size_t>(slot)];
  return i == kNoOwner ? nullptr : m.primaries[i];
}

// Asks one node after another until one gives a usable slot list; if none does, the old map stays
// in place.
Task<Result<void>> Cluster::Refresh() {
  // The nodes of the current map first, then the one the settings name.
  auto ask = Primaries();
  auto seed = NodeAt(seed_.host, seed_.port);
  if (std::find(ask.begin(), ask.end(), seed) == ask.end()) ask.push_back(seed);
  Request req;
  req.Push({"CLUSTER", "SLOTS"});
  std::optional<Error> last;
  for (const auto& node : ask) {
    auto r = co_await node->Pick().Exec(req);
    if (!r) {
      if (r.error().Is(ErrClosed)) co_return Fail(r.error());
      last = r.error();
      continue;
    }
    if (r->IsError()) {
      last = Error::New("redis: CLUSTER SLOTS: " + r->str);
      continue;
    }
    auto ranges = ParseSlots(*r, node->Host());
    if (!ranges) {
      last = ranges.error();
      continue;
    }
    auto m = std::make_shared<Map>();
    m->owner.fill(kNoOwner);
    for (const auto& range : *ranges) {
      auto owner = NodeAt(range.host, range.port);
      auto it = std::find(m->primaries.begin(), m->primaries.end(), owner);
      // Taken before push_back, which may invalidate the iterator; for a new node it equals the
      // position the node is about to get.
      const auto index = static_cast<std::uint16_t>(it - m->primaries.begin());
      if (it == m->primaries.end()) m->primaries.push_back(std::move(owner));
      // The last slot is inclusive: 0 to 99 fills 100 entries.
      std::fill(m->owner.begin() + range.first, m->owner.begin() + range.last + 1, index);
    }
    // RefreshAfter compares versions to tell whether the map a command used has been replaced.
    m->version = Load()->version + 1;
    map_.store(std::move(m), std::memory_order_release);
    co_return Ok();
  }
  co_return Fail(Wrap("redis: peta slot cluster tidak bisa dibaca", last ? *last : Error::New("tidak ada node")));
}

void Cluster::RefreshSoon() {
  if (refreshing_.exchange(true, std::memory_order_acq_rel)) return;
  asio::co_spawn(ex_, RefreshInBackground(shared_from_this()), asio::detached);
}

Task<void> Cluster::RefreshInBackground(std::shared_ptr<Cluster> self) {
  // Destroyed before the parameter self, so the flag still exists when it is reset.
  RefreshFlag reset{self->refreshing_};
  co_await self->Refresh();
}

Task<void> Cluster::RefreshAfter(std::uint64_t seen) {
  // Another task has already replaced the map the caller used, so reloading it is enough.
  if (Load()->version != seen) co_return;
  if (!refreshing_.exchange(true, std::memory_order_acq_rel)) {
    RefreshFlag reset{refreshing_};
    co_await Refresh();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < kRefreshWaitSteps && refreshing_.load(std::memory_order_acquire) && Load()->version == seen;
       ++i) {
    timer.expires_after(kRefreshWaitStep);
    if (auto [ec] = co_await timer.async_wait(use_nothrow); ec) co_return;
  }
}

// The request is held by reference and may be sent several times, so it must outlive the call.
Task<Result<Reply>> Cluster::Exec(const Request& req, int slot) {
  auto map = Load();
  auto node = Owner(*map, slot);
  Request asking;
  for (int hop = 0;; ++hop) {
    if (!node) {
      co_await RefreshAfter(map->version);
      map = Load();
      node = Owner(*map, slot);
      if (!node) co_return Fail("redis: slot " + std::to_string(slot) + " tidak dimiliki node cluster mana pun");
    }
    Result<Reply> r;
    if (asking.commands() > 0) {
      r = co_await node->Pick().Exec(asking);
      asking.Clear();
    } else {
      r = co_await node->Pick().Exec(req);
    }
    // Hops run from 0 to 5, so the sixth answer is returned whatever it is.
    if (hop == kMaxHops) co_return r;
    if (!r) {
      // Only a command that never went out is repeated, since one already written may have run.
      if (!r.error().Is(ErrNotSent)) {
        // Written, then the connection broke: not sent again, but the
        // node may have failed over.
        if (!r.error().Is(ErrClosed) && !r.error().Is(ErrCanceled)) RefreshSoon();
        co_return r;
      }
      co_await RefreshAfter(map->version);
      map = Load();
      node = Owner(*map, slot);
      continue;
    }
    if (!r->IsError()) co_return r;
    auto redirect = ParseRedirect(r->str, node->Host());
    if (!redirect) co_return r;
    node = NodeAt(redirect->host, redirect->port);
    if (redirect->ask) {
      // ASK covers this one command, so ASKING goes ahead of it in the same request and the map is
      // left alone.
      asking.Push({"ASKING"});
      asking.Append(req);
    } else {
      // MOVED means the map is stale; the command goes straight to the named node without waiting
      // for the refresh.
      RefreshSoon();
    }
  }
}

}  // namespace qv::redis::detail
