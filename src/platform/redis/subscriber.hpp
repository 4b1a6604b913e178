// One connection that listens on one channel, for state a process keeps in
// memory and drops when another process says so.
//
// Redis delivers a channel's messages at most once: a message sent while
// the connection is down is lost. So the subscriber tells its owner when a
// subscription starts afresh (everything kept so far may be stale), and
// pings the server all the time: an answered ping proves that every message
// published before it was sent has been handed over. Vouched() is the send
// time of the latest answered ping; state older than what the owner may
// serve is not to be trusted once Vouched() falls behind.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::redis {

class Connection;

class Subscriber {
public:
  using Clock = std::chrono::steady_clock;

  struct Handlers {
    // Each message, in order, on the connection's executor.
    std::function<void(std::string_view message)> message;
    // After every subscription made, the first one included.
    std::function<void()> subscribed;
  };

  // Connects to the server of url (the forms Client::New takes) and
  // subscribes to channel, a whole key (the caller adds its namespace).
  // Dialling goes on in the background: until the first ping is answered,
  // Vouched() is the epoch.
  static Result<std::shared_ptr<Subscriber>> Start(const boost::asio::any_io_executor& ex, std::string_view url,
                                                   std::string channel, Handlers handlers,
                                                   std::chrono::milliseconds ping_every = std::chrono::milliseconds(200));

  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Every message published before this time has been handed to the
  // message handler.
  Clock::time_point Vouched() const noexcept;

  // Stops listening and pinging; no handler starts after it returns.
  void Close();

  // What the subscriber and its pinging task share.
  struct State;

private:
  explicit Subscriber(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace qv::redis
