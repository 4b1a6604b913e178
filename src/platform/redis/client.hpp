// The system's only way to Redis: typed operations over a few pipelined
// connections, the key namespace, and the Lua scripts built into the
// program.
//
// Every operation copies its arguments before it first suspends, so
// temporaries may be passed. Cancellation and deadlines come from the
// caller (WithTimeout); a cancelled operation returns ErrCanceled and may
// still have run on the server. The client must be closed or destroyed
// before the io_context its connections run on.
//
// GCC 12 rejects a braced list inside a co_await expression ("array used as
// initializer"); make the call first, then await it:
//   auto call = rdb.EvalInt(script, {key}, {arg});
//   auto n = co_await std::move(call);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "platform/redis/errors.hpp"
#include "platform/redis/reply.hpp"

namespace qv::redis {

namespace detail {
struct ClientState;
struct Script;
}  // namespace detail


struct Options {
  // Connections the commands are spread over. Each one pipelines, so one
  // is enough for throughput; a few keep a slow reply from holding back
  // every command queued behind it.
  int connections = 4;
  // Name lookup, TCP connect, TLS, AUTH and SELECT of one connection.
  // Commands queued meanwhile fail when it runs out.
  std::chrono::milliseconds dial_timeout{5000};
  // The URL names one node of a Redis Cluster. The client learns the slot
  // map from it and sends each command, script call included, to the node
  // that owns its key; the keys of one command or script must share a slot
  // (ErrCrossSlot otherwise, before anything is sent). Connections is then
  // per node.
  bool cluster = false;
};

// The keys and arguments of one step of a script, for a caller that runs
// the steps of several services in one script of its own.
struct ScriptStep {
  std::vector<std::string> Keys;
  std::vector<std::string> Args;
};

// A script made ready once (Client::Prepare), for a caller that runs it on
// every call: Eval with it goes straight to the script, where Eval with the
// text finds it by comparing texts. It is good for the client that made it,
// as long as that client or an operation of it is alive.
class ScriptRef {
private:
  friend class Client;
  explicit ScriptRef(const detail::Script* s) noexcept : s_(s) {}
  const detail::Script* s_;
};

class Client {
public:
  // Parses the URL (redis:// or rediss://, optional user and password,
  // host, port, database number as the path) and connects every
  // connection at once, so an unreachable server or a refused login fails
  // here. The connections run on the calling coroutine's executor (on
  // strands of it where that may run handlers at once): a server's worker
  // makes its own client on its own context.
  static Task<Result<std::shared_ptr<Client>>> New(std::string url, std::string ns, Options opts = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails every waiting command and refuses new ones.
  void Close();

  // The namespace and the parts, joined by ':' without escaping.
  template <class... Parts>
  std::string Key(const Parts&... parts) const {
    return JoinKey({std::string_view(parts)...});
  }
  // The namespace, the tag in braces, then the parts, joined by ':': every
  // key made with one tag lives in one hash slot of a cluster (the tag is
  // the first braced text of the key).
  template <class... Parts>
  std::string Tagged(std::string_view tag, const Parts&... parts) const {
    return JoinTagged(tag, {std::string_view(parts)...});
  }
  const std::string& Namespace() const noexcept { return ns_; }

  // PING within 3 seconds.
  Task<Result<void>> Ping();

  // Nothing when the key has no value.
  Task<Result<std::optional<std::string>>> GetString(std::string_view key);
  // Nothing when the key has no value; a value that is not a base-10
  // 64-bit integer is an error.
  Task<Result<std::optional<std::int64_t>>> GetInt(std::string_view key);
  // A ttl above 0 is sent in whole milliseconds (truncated); otherwise the
  // key does not expire.
  Task<Result<void>> SetString(std::string_view key, std::string_view value, Duration ttl);
  // True when the key was set; false when it already existed.
  Task<Result<bool>> SetStringNX(std::string_view key, std::string_view value, Duration ttl);
  // No command is sent for no keys.
  Task<Result<void>> Del(const std::vector<std::string>& keys);
  Task<Result<std::int64_t>> Incr(std::string_view key);
  // One value per key; 0 where a key is missing or not an integer.
  Task<Result<std::vector<std::int64_t>>> MGetInts(const std::vector<std::string>& keys);
  // One value per key; nothing where a key has no value.
  Task<Result<std::vector<std::optional<std::string>>>> MGet(const std::vector<std::string>& keys);
  // Members with min <= score <= max, in score order; the bounds are
  // passed as given ("-inf", "(5", ...).
  Task<Result<std::vector<std::string>>> ZRangeByScore(std::string_view key, std::string_view min,
                                                       std::string_view max);
  // A hash's fields and values, each field followed by its value (none for
  // a missing key).
  Task<Result<std::vector<std::string>>> HGetAll(std::string_view key);
  // The number of members of a sorted set (0 for a missing key).
  Task<Result<std::int64_t>> ZCard(std::string_view key);
  // The remaining time to live; -1 ms for a key without expiry, -2 ms for
  // a missing key.
  Task<Result<Duration>> PTTL(std::string_view key);
  // Keys matching the pattern, at most limit (1000 when limit <= 0); a key
  // may appear twice.
  Task<Result<std::vector<std::string>>> ScanKeys(std::string_view pattern, int limit);

  // Runs a Lua script, as a function of a library named after its text's
  // SHA-1 (FCALL): the text goes out (FUNCTION LOAD, to every server that
  // holds keys) only when the server does not know it yet. The script sees
  // KEYS and ARGV as a plain script does. A nil result is ErrNil.
  Task<Result<Reply>> Eval(std::string_view script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args);
  // The same for keys and arguments held elsewhere (a script made of the
  // steps of several services): each is encoded straight into the command,
  // with no copy of its own first.
  Task<Result<Reply>> Eval(std::string_view script, std::span<const std::string_view> keys,
                           std::span<const std::string_view> args);
  // The same with a script made ready before.
  ScriptRef Prepare(std::string_view script);
  Task<Result<Reply>> Eval(ScriptRef script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args);
  Task<Result<Reply>> Eval(ScriptRef script, std::span<const std::string_view> keys,
                           std::span<const std::string_view> args);
  // Runs the script to its answer whatever becomes of the caller's task
  // meanwhile, as Uncancellable(Eval(...)) does (a caller already cancelled
  // that throws on it still throws before anything is sent), mostly without
  // a task of its own.
  Task<Result<Reply>> EvalToEnd(ScriptRef script, std::span<const std::string_view> keys,
                                std::span<const std::string_view> args);
  Task<Result<std::int64_t>> EvalInt(std::string_view script, const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args);
  Task<Result<std::vector<std::int64_t>>> EvalIntSlice(std::string_view script, const std::vector<std::string>& keys,
                                                       const std::vector<std::string>& args);

  // Deletes the key only while it still holds value.
  Task<Result<bool>> CompareAndDelete(std::string_view key, std::string_view value);
  // Gives the key a new time to live only while it still holds value.
  Task<Result<bool>> CompareAndExpire(std::string_view key, std::string_view value, Duration ttl);

private:
  Client(std::string ns, std::shared_ptr<detail::ClientState> state);

  std::string JoinKey(std::initializer_list<std::string_view> parts) const;
  std::string JoinTagged(std::string_view tag, std::initializer_list<std::string_view> parts) const;

  std::string ns_;
  // Shared with the operations under way: an operation may resume after
  // the Client is gone, and then finds its connections closed.
  std::shared_ptr<detail::ClientState> state_;
};

// The text of the built-in script "lua/<name>", read anew on each call.
// A line "--@lib <file>" names "lua/lib/<file>", which a script may share
// with others: the text of each file named (once per script) comes first,
// then a line "--@body", then the script's own lines. Run by Eval, what
// comes before that line is defined once, when the server loads the
// script, so a lib file holds definitions only, never state a call changes.
Result<std::string> LuaScript(std::string_view name);

}  // namespace qv::redis
