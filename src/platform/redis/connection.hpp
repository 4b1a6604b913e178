// One connection to the server and everything about its life: dialling,
// TLS, AUTH and SELECT, the read and write loops, health checks and
// re-dialling after a break. It runs as a single task whose handlers never
// run at once (on the given executor when that runs serially, on a strand
// of it otherwise); callers on any thread only queue a command and wait
// for its reply.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/redis/errors.hpp"
#include "platform/redis/reply.hpp"
#include "platform/redis/resp.hpp"

namespace qv::redis {

// Where the server is and how to sign in, as given by a redis:// or
// rediss:// URL.
struct Endpoint {
  std::string host;
  std::string port;
  bool tls = false;
  std::string user;
  std::string password;
  std::int64_t db = 0;
};

Result<Endpoint> ParseURL(std::string_view url);

// A connection that listens on one channel besides sending commands: it is
// subscribed in every handshake, after each re-dial too. The channel's
// messages go to on_message on the connection's executor, in the order the
// server sent them and each before the reply of any command written after
// it was published. Only commands the server allows a subscribed
// connection (PING) may be sent on it.
struct Subscription {
  std::string channel;
  std::function<void(std::string_view message)> on_message;
  // After every subscription made, the first one included: messages sent
  // while the connection was down are lost, and whoever keeps state by them
  // starts afresh here.
  std::function<void()> on_subscribed;
};

class Connection {
public:
  // Starts the connection's task; the server is dialled when the first
  // command is queued. Dialling (name lookup included) that takes longer
  // than dial_timeout fails the commands queued for it.
  static std::shared_ptr<Connection> Start(const boost::asio::any_io_executor& ex, Endpoint ep,
                                           std::chrono::milliseconds dial_timeout = std::chrono::seconds(5),
                                           std::shared_ptr<const Subscription> sub = nullptr);

  virtual ~Connection() = default;

  // Sends the commands in req back to back and returns the server's reply
  // to the last one (an error reply comes back as a Reply of type Error);
  // nothing else is written between them. Commands from all callers are
  // written in batches and answered in order. The caller's wait can be
  // cancelled; the replies are then read and dropped. A command whose
  // connection breaks after it was written fails and is not sent again;
  // commands not yet written go out on the next connection, and those that
  // fail because no connection could be made carry ErrNotSent.
  // req must stay alive until the returned task has finished.
  virtual Task<Result<Reply>> Exec(const Request& req) = 0;
  // The same, but the caller's cancellation does not end the wait: the
  // reply comes back whatever becomes of the caller's task meanwhile.
  virtual Task<Result<Reply>> ExecToEnd(const Request& req) = 0;

  // Commands queued and not yet answered; used to spread load.
  virtual std::size_t Outstanding() const noexcept = 0;

  // Fails every queued and waiting command with ErrClosed and ends the task.
  virtual void Close() = 0;
};

}  // namespace qv::redis
