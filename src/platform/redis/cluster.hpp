// The client's two ways to the data: one server, or a Redis Cluster whose
// slot map is learnt from one node and kept current from its answers.
//
// A cluster command goes to the primary that owns its key's slot. A MOVED
// answer sends it to the named node and has the map learnt anew in the
// background; an ASK answer sends it there once, after ASKING. A command
// that never left the client because its node could not be reached waits
// for a fresh map and goes to the slot's owner then (a failover or a lost
// node); one that was written when its connection broke is not sent again.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/redis/connection.hpp"
#include "platform/redis/slot.hpp"

namespace qv::redis::detail {

// The connections to one server.
class Node {
public:
  // The connections dial when their first command is queued.
  Node(const boost::asio::any_io_executor& ex, Endpoint ep, int connections, std::chrono::milliseconds dial_timeout);

  // The connection with the fewest commands waiting, starting the search at
  // a rotating place so equal loads take turns.
  Connection& Pick();
  void Close();

  const std::string& Host() const noexcept { return host_; }
  const std::string& Port() const noexcept { return port_; }
  const std::vector<std::shared_ptr<Connection>>& Connections() const noexcept { return conns_; }

private:
  const std::string host_;
  const std::string port_;
  const std::vector<std::shared_ptr<Connection>> conns_;
  std::atomic<std::size_t> next_{0};
};

// Where a MOVED or ASK answer sends a command.
struct Redirect {
  bool ask = false;
  std::string host;
  std::string port;
};

// Nothing when the error reply is not a redirection. An empty host in the
// answer means the host of the node that answered (from_host).
std::optional<Redirect> ParseRedirect(std::string_view error, const std::string& from_host);

// One primary's range of slots, from CLUSTER SLOTS.
struct SlotRange {
  int first = 0;
  int last = 0;
  std::string host;
  std::string port;
};

// The primaries of a CLUSTER SLOTS answer. An empty or nil host means the
// host of the node that answered; a range whose node is unknown ("?") is
// left out.
Result<std::vector<SlotRange>> ParseSlots(const Reply& r, const std::string& from_host);

class Cluster : public std::enable_shared_from_this<Cluster> {
public:
  // Learns the map from the node of seed; fails when it cannot.
  static Task<Result<std::shared_ptr<Cluster>>> Start(boost::asio::any_io_executor ex, Endpoint seed, int connections,
                                                      std::chrono::milliseconds dial_timeout);

  Cluster(boost::asio::any_io_executor ex, Endpoint seed, int connections, std::chrono::milliseconds dial_timeout);

  // Sends req to the owner of slot, or to any primary when slot < 0, and
  // returns the reply as Connection::Exec does. req must stay alive until
  // the task has finished.
  Task<Result<Reply>> Exec(const Request& req, int slot);

  // The primaries of the current map.
  std::vector<std::shared_ptr<Node>> Primaries() const;

  void Close();

private:
  static constexpr std::uint16_t kNoOwner = 0xffff;

  struct Map {
    std::uint64_t version = 0;
    std::vector<std::shared_ptr<Node>> primaries;
    std::array<std::uint16_t, kClusterSlots> owner{};
  };

  std::shared_ptr<const Map> Load() const { return map_.load(std::memory_order_acquire); }
  std::shared_ptr<Node> Owner(const Map& m, int slot);
  std::shared_ptr<Node> NodeAt(const std::string& host, const std::string& port);
  Task<Result<void>> Refresh();
  // Learns the map anew unless it changed since version seen, or waits a
  // while for a refresh under way.
  Task<void> RefreshAfter(std::uint64_t seen);
  void RefreshSoon();
  static Task<void> RefreshInBackground(std::shared_ptr<Cluster> self);

  const boost::asio::any_io_executor ex_;
  const Endpoint seed_;
  const int connections_;
  const std::chrono::milliseconds dial_timeout_;

  std::atomic<std::shared_ptr<const Map>> map_;
  std::atomic<bool> refreshing_{false};
  std::atomic<std::size_t> next_{0};

  // Every node seen so far, kept until Close: a node may leave the map
  // while commands are still on its connections.
  std::mutex mu_;
  std::vector<std::shared_ptr<Node>> nodes_;
  bool closed_ = false;
};

}  // namespace qv::redis::detail
