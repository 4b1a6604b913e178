#include "platform/redis/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <type_traits>

#include "core/cancel.hpp"
#include "core/text.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/embed/embed.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/cluster.hpp"
#include "platform/redis/connection.hpp"
#include "platform/redis/resp.hpp"
#include "platform/redis/slot.hpp"

namespace qv::redis {
namespace {

namespace asio = boost::asio;

constexpr auto kPingTimeout = std::chrono::seconds(3);
constexpr std::size_t kDefaultScanLimit = 1000;
constexpr std::string_view kScanCount = "200";

template <class T>
Task<Result<T>> Ready(Result<T> r) {
  co_return r;
}

// Awaits a call and turns its reply into the operation's result.
template <class F>
auto Then(Task<Result<Reply>> call, F convert) -> Task<std::invoke_result_t<F, Reply&&>> {
  auto r = co_await std::move(call);
  if (!r) co_return Fail(std::move(r.error()));
  co_return convert(std::move(*r));
}

Error Unexpected(std::string_view want) { return Error::New("redis: reply is not " + std::string(want)); }

// Base-10, optional sign, the whole text. The value itself is left out of
// the error: it may be a token.
Result<std::int64_t> ParseInt64(std::string_view s) {
  // One sign only: "+-5" is not a number.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail("redis: value is not a 64-bit integer");
  }
  return v;
}

Result<std::int64_t> IntegerOf(const Reply& r) {
  if (!r.IsInteger()) return Fail(Unexpected("an integer"));
  return r.integer;
}

Result<std::optional<std::string>> OptionalText(Reply r) {
  if (r.IsNil()) return std::nullopt;
  if (!r.IsText()) return Fail(Unexpected("a string"));
  return std::move(r.str);
}

Result<std::vector<std::string>> TextsOf(Reply r) {
  if (!r.IsArray()) return Fail(Unexpected("an array"));
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) {
    if (!e.IsText()) return Fail(Unexpected("an array of strings"));
    out.push_back(std::move(e.str));
  }
  return out;
}

// Error replies become errors; nil is one unless the operation maps it.
Result<Reply> Checked(Result<Reply> r, bool nil_ok) {
  if (!r) return r;
  if (r->IsError()) return Fail(std::move(r->str));
  if (r->IsNil() && !nil_ok) return Fail(ErrNil);
  return r;
}

std::int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

void PushSet(Request& req, std::string_view key, std::string_view value, Duration ttl, bool nx) {
  const bool px = ttl > Duration::zero();
  req.Begin(3 + (nx ? 1 : 0) + (px ? 2 : 0));
  req.Arg("SET");
  req.Arg(key);
  req.Arg(value);
  if (nx) req.Arg("NX");
  if (px) {
    req.Arg("PX");
    req.Arg(Millis(ttl));
  }
}

void PushKeys(Request& req, std::string_view command, const std::vector<std::string>& keys) {
  req.Begin(1 + keys.size());
  req.Arg(command);
  for (const auto& k : keys) req.Arg(k);
}

// The name the server keeps a script under.
std::string ScriptDigest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  return crypto::EncodeHex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Where the library text of a built-in script ends its shared helpers and
// begins its own body (see LuaScript).
constexpr std::string_view kBodyMark = "--@body\n";

// What every call of a script uses, kept in locals of the library: a global
// is looked up in two tables on each use (the function's own, then the one
// its metatable points to). The runtime's functions exist only once the
// function runs, so its first call fills them in.
constexpr std::string_view kCallLocals =
    "local redis_call, redis_pcall, str_byte, str_find, str_match, to_number, type_of\n";
constexpr std::string_view kCallLocalsSet =
    "if not redis_call then redis_call, redis_pcall, str_byte, str_find, str_match, to_number, type_of = "
    "redis.call, redis.pcall, string.byte, string.find, string.match, tonumber, type end\n";

}  // namespace

namespace detail {

// A script as the server keeps it: a library of one function, both named
// after the text's digest, so that builds with different texts never
// replace each other's. The helpers before the body are defined once, when
// the library is loaded; the body runs as the function on each call.
// allow-cross-slot-keys keeps what a plain script may do: reach keys it was
// not given, on its own node.
struct Script {
  std::string text;
  std::string name;
  std::string library;
};

}  // namespace detail

namespace {

using detail::Script;

std::string LibraryOf(std::string_view text, std::string_view name) {
  std::string_view prelude, body = text;
  if (const auto at = text.find(kBodyMark); at != std::string_view::npos) {
    prelude = text.substr(0, at);
    body = text.substr(at + kBodyMark.size());
  }
  std::string lib;
  lib.reserve(text.size() + 2 * name.size() + kCallLocals.size() + kCallLocalsSet.size() + 160);
  lib.append("#!lua name=").append(name).append("\n");
  lib.append(kCallLocals);
  lib.append(prelude);
  lib.append("\nredis.register_function{function_name='").append(name);
  lib.append("', callback=function(KEYS, ARGV)\n");
  lib.append(kCallLocalsSet);
  lib.append(body);
  lib.append("\nend, flags={'allow-cross-slot-keys'}}\n");
  return lib;
}

// The scripts seen so far. Entries are never removed, so a pointer to one
// stays valid as long as the set; the program only runs its few built-in
// scripts. They are found by length, then by their bytes: hashing a script
// of several kilobytes on every call cost more than the rest of the call's
// encoding.
struct Scripts {
  std::shared_mutex mu;
  std::deque<Script> seen;

  const Script* find(std::string_view text) const {
    for (const Script& s : seen) {
      if (s.text.size() == text.size() && std::string_view(s.text) == text) return &s;
    }
    return nullptr;
  }

  const Script* Get(std::string_view text) {
    {
      std::shared_lock lk(mu);
      if (const Script* s = find(text)) return s;
    }
    std::string name = "qv_" + ScriptDigest(text);
    std::string library = LibraryOf(text, name);
    Script s{std::string(text), std::move(name), std::move(library)};
    std::unique_lock lk(mu);
    if (const Script* found = find(text)) return found;
    return &seen.emplace_back(std::move(s));
  }
};

}  // namespace

namespace detail {

// What the operations use. Coroutines hold it by shared_ptr, never reach
// it through the Client, so one that resumes after the Client was
// destroyed still finds it (with its connections closed).
// Exactly one of single and cluster is set.
struct ClientState {
  explicit ClientState(std::shared_ptr<Node> n) : single(std::move(n)) {}
  explicit ClientState(std::shared_ptr<Cluster> c) : cluster(std::move(c)) {}

  void Close() {
    if (single) single->Close();
    if (cluster) cluster->Close();
  }

  // The servers that hold keys: the one server, or the cluster's primaries.
  std::vector<std::shared_ptr<Node>> Nodes() const {
    if (cluster) return cluster->Primaries();
    return {single};
  }

  const std::shared_ptr<Node> single;
  const std::shared_ptr<Cluster> cluster;
  Scripts scripts;
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::ClientState>;

// Where a command goes: a cluster slot, or -1 for any server (and always
// on a single server, which needs no slot).
using Slot = int;
constexpr Slot kAnyNode = -1;

Slot SlotOf(const State& st, std::string_view key) { return st->cluster ? KeySlot(key) : kAnyNode; }

// The one slot of a command's keys. On a cluster, keys in different slots
// are a fault of the calling code: the command is refused before it is
// sent, and the key names are logged to find it.
template <class Keys>
Result<Slot> SlotOfKeys(const State& st, std::string_view command, const Keys& keys) {
  if (!st->cluster || keys.empty()) return kAnyNode;
  const Slot slot = KeySlot(keys.front());
  for (std::string_view k : keys) {
    if (KeySlot(k) == slot) continue;
    std::string names;
    for (std::string_view n : keys) {
      if (!names.empty()) names += ", ";
      names += n;
      names += " (slot " + std::to_string(KeySlot(n)) + ")";
    }
    const std::string text = "redis: " + std::string(command) + ": kunci berada di slot cluster berbeda: " + names;
    logger::Default()->Error("redis: perintah dengan kunci lintas slot cluster ditolak",
                             {{"command", command}, {"keys", names}});
    return Fail(Error::Tagged(ErrCrossSlot, text, Error(ErrCrossSlot)));
  }
  return slot;
}

// Sends to the single server, or to the cluster node that owns slot.
Task<Result<Reply>> Send(const State& st, const Request& req, Slot slot) {
  if (st->cluster) return st->cluster->Exec(req, slot);
  return st->single->Pick().Exec(req);
}

Task<Result<Reply>> Call(State st, Request req, bool nil_ok, Slot slot) {
  co_return Checked(co_await Send(st, req, slot), nil_ok);
}

// Loads the script's library on every server that holds keys: a cluster's
// nodes keep their own functions, and a call that is redirected (a slot
// being moved) may run on another primary than the one that said it had
// none. A library loaded before, by this process or another, is as good.
Task<Result<void>> LoadLibrary(State st, const Script* script) {
  Request load;
  load.Push({"FUNCTION", "LOAD", script->library});
  for (const auto& node : st->Nodes()) {
    auto r = co_await node->Pick().Exec(load);
    if (!r) co_return Fail(std::move(r.error()));
    if (r->IsError() && !r->str.ends_with("already exists")) co_return Fail(std::move(r->str));
  }
  co_return Ok();
}

// The server has no functions after a restart, a FUNCTION FLUSH or on a
// node that joined a cluster since (a replica that takes over has them
// already): then the library goes out once and the call again.
bool NoFunction(const Result<Reply>& r) {
  return r && r->IsError() && r->str.starts_with("ERR Function not found");
}

Task<Result<Reply>> LoadAndSend(State st, const Script* script, Request req, Slot slot) {
  if (auto loaded = co_await LoadLibrary(st, script); !loaded) co_return Fail(std::move(loaded.error()));
  co_return co_await Send(st, req, slot);
}

Task<Result<Reply>> CallScript(State st, const Script* script, Request req, Slot slot) {
  auto r = co_await Send(st, req, slot);
  if (NoFunction(r)) r = co_await LoadAndSend(st, script, std::move(req), slot);
  co_return Checked(std::move(r), false);
}

// CallScript to its answer whatever becomes of the caller's task. The
// common call, to one server that knows the script, waits for its reply
// without a task of its own; a load of the library and a cluster's
// redirections and map refreshes run as one (Uncancellable).
Task<Result<Reply>> CallScriptToEnd(State st, const Script* script, Request req, Slot slot) {
  if (st->cluster) co_return co_await Uncancellable(CallScript(std::move(st), script, std::move(req), slot));
  auto r = co_await st->single->Pick().ExecToEnd(req);
  if (NoFunction(r)) r = co_await Uncancellable(LoadAndSend(st, script, std::move(req), slot));
  co_return Checked(std::move(r), false);
}

// Every server that holds keys is scanned in turn: a cluster's keys are
// spread over its primaries.
Task<Result<std::vector<std::string>>> Scan(State st, std::string pattern, int limit) {
  const std::size_t want = limit > 0 ? static_cast<std::size_t>(limit) : kDefaultScanLimit;
  std::vector<std::string> keys;
  keys.reserve(64);
  Request req;
  for (const auto& node : st->Nodes()) {
    std::string cursor = "0";
    for (;;) {
      req.Clear();
      req.Push({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount});
      auto r = Checked(co_await node->Pick().Exec(req), false);
      if (!r) co_return Fail(std::move(r.error()));
      auto& parts = r->elements;
      if (!r->IsArray() || parts.size() != 2 || !parts[0].IsText()) co_return Fail(Unexpected("a scan answer"));
      auto page = TextsOf(std::move(parts[1]));
      if (!page) co_return Fail(std::move(page.error()));
      std::move(page->begin(), page->end(), std::back_inserter(keys));
      cursor = std::move(parts[0].str);
      if (cursor == "0" || keys.size() >= want) break;
    }
    if (keys.size() >= want) break;
  }
  if (keys.size() > want) keys.resize(want);
  co_return keys;
}

}  // namespace

Client::Client(std::string ns, std::shared_ptr<detail::ClientState> state)
    : ns_(std::move(ns)), state_(std::move(state)) {}

Client::~Client() { Close(); }

void Client::Close() { state_->Close(); }

Task<Result<std::shared_ptr<Client>>> Client::New(std::string url, std::string ns, Options opts) {
  auto ep = ParseURL(url);
  if (!ep) co_return Fail(Wrap("parse redis url", ep.error()));
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::ClientState> state;
  if (opts.cluster) {
    auto cluster = co_await detail::Cluster::Start(ex, *ep, opts.connections, opts.dial_timeout);
    if (!cluster) co_return Fail(Wrap("buat client redis", cluster.error()));
    state = std::make_shared<detail::ClientState>(std::move(*cluster));
  } else {
    state = std::make_shared<detail::ClientState>(
        std::make_shared<detail::Node>(ex, *ep, opts.connections, opts.dial_timeout));
  }
  std::shared_ptr<Client> c(new Client(std::move(ns), std::move(state)));

  Request ping;
  ping.Push({"PING"});
  for (const auto& node : c->state_->Nodes()) {
    for (const auto& conn : node->Connections()) {
      auto r = Checked(co_await conn->Exec(ping), false);
      if (!r) {
        c->Close();
        co_return Fail(Wrap("buat client redis", r.error()));
      }
    }
  }
  co_return c;
}

namespace {

// The namespace, then the tag in braces when one is given, then the parts,
// each after a ':' ("ns:a:b", "ns:{t}:a:b"), written in one allocation:
// the call road makes a few dozen keys per call.
std::string JoinParts(std::string_view ns, const std::string_view* tag,
                      std::initializer_list<std::string_view> parts) {
  std::size_t n = ns.size() + (tag != nullptr ? tag->size() + 3 + parts.size() : std::max<std::size_t>(parts.size(), 1));
  for (auto p : parts) n += p.size();
  std::string key;
  // The callback returns n itself: the size it is handed may be the grown
  // capacity (g++ 12's library).
  key.resize_and_overwrite(n, [&](char* out, std::size_t) {
    char* w = out;
    auto put = [&w](std::string_view v) {
      if (!v.empty()) std::memcpy(w, v.data(), v.size());
      w += v.size();
    };
    put(ns);
    if (tag != nullptr) {
      put(":{");
      put(*tag);
      *w++ = '}';
    } else if (parts.size() == 0) {
      *w++ = ':';
    }
    for (auto p : parts) {
      *w++ = ':';
      put(p);
    }
    return n;
  });
  return key;
}

}  // namespace

std::string Client::JoinKey(std::initializer_list<std::string_view> parts) const {
  return JoinParts(ns_, nullptr, parts);
}

std::string Client::JoinTagged(std::string_view tag, std::initializer_list<std::string_view> parts) const {
  return JoinParts(ns_, &tag, parts);
}

Task<Result<void>> Client::Ping() {
  Request req;
  req.Push({"PING"});
  return WithTimeout(kPingTimeout, Then(Call(state_, std::move(req), false, kAnyNode), [](Reply) { return Ok(); }));
}

Task<Result<std::optional<std::string>>> Client::GetString(std::string_view key) {
  Request req;
  req.Push({"GET", key});
  return Then(Call(state_, std::move(req), true, SlotOf(state_, key)), OptionalText);
}

Task<Result<std::optional<std::int64_t>>> Client::GetInt(std::string_view key) {
  Request req;
  req.Push({"GET", key});
  return Then(Call(state_, std::move(req), true, SlotOf(state_, key)), [](Reply r) -> Result<std::optional<std::int64_t>> {
    auto text = OptionalText(std::move(r));
    if (!text) return Fail(std::move(text.error()));
    if (!*text) return std::nullopt;
    return ParseInt64(**text);
  });
}

Task<Result<void>> Client::SetString(std::string_view key, std::string_view value, Duration ttl) {
  Request req;
  PushSet(req, key, value, ttl, false);
  return Then(Call(state_, std::move(req), false, SlotOf(state_, key)), [](Reply) { return Ok(); });
}

Task<Result<bool>> Client::SetStringNX(std::string_view key, std::string_view value, Duration ttl) {
  Request req;
  PushSet(req, key, value, ttl, true);
  return Then(Call(state_, std::move(req), true, SlotOf(state_, key)),
              [](Reply r) -> Result<bool> { return r.type == Reply::Type::Status && r.str == "OK"; });
}

Task<Result<void>> Client::Del(const std::vector<std::string>& keys) {
  if (keys.empty()) return Ready(Ok());
  auto slot = SlotOfKeys(state_, "DEL", keys);
  if (!slot) return Ready(Result<void>(Fail(slot.error())));
  Request req;
  PushKeys(req, "DEL", keys);
  return Then(Call(state_, std::move(req), false, *slot), [](Reply) { return Ok(); });
}

Task<Result<std::int64_t>> Client::Incr(std::string_view key) {
  Request req;
  req.Push({"INCR", key});
  return Then(Call(state_, std::move(req), false, SlotOf(state_, key)), IntegerOf);
}

Task<Result<std::vector<std::int64_t>>> Client::MGetInts(const std::vector<std::string>& keys) {
  if (keys.empty()) return Ready(Result<std::vector<std::int64_t>>());
  auto slot = SlotOfKeys(state_, "MGET", keys);
  if (!slot) return Ready(Result<std::vector<std::int64_t>>(Fail(slot.error())));
  Request req;
  PushKeys(req, "MGET", keys);
  return Then(Call(state_, std::move(req), false, *slot), [](Reply r) -> Result<std::vector<std::int64_t>> {
    if (!r.IsArray()) return Fail(Unexpected("an array"));
    std::vector<std::int64_t> out;
    out.reserve(r.elements.size());
    for (const auto& e : r.elements) {
      const auto v = e.IsText() ? ParseInt64(e.str) : Result<std::int64_t>(0);
      out.push_back(v.value_or(0));
    }
    return out;
  });
}

Task<Result<std::vector<std::optional<std::string>>>> Client::MGet(const std::vector<std::string>& keys) {
  using Values = std::vector<std::optional<std::string>>;
  if (keys.empty()) return Ready(Result<Values>());
  auto slot = SlotOfKeys(state_, "MGET", keys);
  if (!slot) return Ready(Result<Values>(Fail(slot.error())));
  Request req;
  PushKeys(req, "MGET", keys);
  return Then(Call(state_, std::move(req), false, *slot), [](Reply r) -> Result<Values> {
    if (!r.IsArray()) return Fail(Unexpected("an array"));
    Values out;
    out.reserve(r.elements.size());
    for (auto& e : r.elements) {
      auto v = OptionalText(std::move(e));
      if (!v) return Fail(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  });
}

Task<Result<std::vector<std::string>>> Client::ZRangeByScore(std::string_view key, std::string_view min,
                                                              std::string_view max) {
  Request req;
  req.Push({"ZRANGEBYSCORE", key, min, max});
  return Then(Call(state_, std::move(req), false, SlotOf(state_, key)), TextsOf);
}

Task<Result<std::vector<std::string>>> Client::HGetAll(std::string_view key) {
  Request req;
  req.Push({"HGETALL", key});
  return Then(Call(state_, std::move(req), false, SlotOf(state_, key)), TextsOf);
}

Task<Result<std::int64_t>> Client::ZCard(std::string_view key) {
  Request req;
  req.Push({"ZCARD", key});
  return Then(Call(state_, std::move(req), false, SlotOf(state_, key)), IntegerOf);
}

Task<Result<Duration>> Client::PTTL(std::string_view key) {
  Request req;
  req.Push({"PTTL", key});
  return Then(Call(state_, std::move(req), false, SlotOf(state_, key)), [](Reply r) -> Result<Duration> {
    auto ms = IntegerOf(r);
    if (!ms) return Fail(ms.error());
    return std::chrono::milliseconds(*ms);
  });
}

Task<Result<std::vector<std::string>>> Client::ScanKeys(std::string_view pattern, int limit) {
  return Scan(state_, std::string(pattern), limit);
}

namespace {

// Encodes FCALL with each key and argument written once, straight from
// where the caller holds it.
template <class Keys, class Args>
Task<Result<Reply>> EvalOn(const State& st, const Script* s, const Keys& keys, const Args& args,
                           bool to_end = false) {
  // A script runs where its keys are: all of them in one slot.
  auto slot = SlotOfKeys(st, "FCALL", keys);
  if (!slot) return Ready(Result<Reply>(Fail(slot.error())));
  const std::size_t argc = 3 + keys.size() + args.size();
  std::size_t bytes = s->name.size() + 32;
  for (std::string_view k : keys) bytes += k.size();
  for (std::string_view a : args) bytes += a.size();
  Request req;
  req.Reserve(argc, bytes);
  req.Begin(argc);
  req.Arg("FCALL");
  req.Arg(s->name);
  req.Arg(static_cast<std::int64_t>(keys.size()));
  for (std::string_view k : keys) req.Arg(k);
  for (std::string_view a : args) req.Arg(a);
  if (to_end) return CallScriptToEnd(st, s, std::move(req), *slot);
  return CallScript(st, s, std::move(req), *slot);
}

}  // namespace

Task<Result<Reply>> Client::Eval(std::string_view script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  return EvalOn(state_, state_->scripts.Get(script), keys, args);
}

Task<Result<Reply>> Client::Eval(std::string_view script, std::span<const std::string_view> keys,
                                 std::span<const std::string_view> args) {
  return EvalOn(state_, state_->scripts.Get(script), keys, args);
}

ScriptRef Client::Prepare(std::string_view script) { return ScriptRef(state_->scripts.Get(script)); }

Task<Result<Reply>> Client::Eval(ScriptRef script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  return EvalOn(state_, script.s_, keys, args);
}

Task<Result<Reply>> Client::Eval(ScriptRef script, std::span<const std::string_view> keys,
                                 std::span<const std::string_view> args) {
  return EvalOn(state_, script.s_, keys, args);
}

Task<Result<Reply>> Client::EvalToEnd(ScriptRef script, std::span<const std::string_view> keys,
                                      std::span<const std::string_view> args) {
  return EvalOn(state_, script.s_, keys, args, true);
}

Task<Result<std::int64_t>> Client::EvalInt(std::string_view script, const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) {
  return Then(Eval(script, keys, args), IntegerOf);
}

Task<Result<std::vector<std::int64_t>>> Client::EvalIntSlice(std::string_view script,
                                                             const std::vector<std::string>& keys,
                                                             const std::vector<std::string>& args) {
  return Then(Eval(script, keys, args), [](Reply r) -> Result<std::vector<std::int64_t>> {
    if (!r.IsArray()) return Fail(Unexpected("an array"));
    std::vector<std::int64_t> out;
    out.reserve(r.elements.size());
    for (const auto& e : r.elements) {
      if (!e.IsInteger()) return Fail(Unexpected("an array of integers"));
      out.push_back(e.integer);
    }
    return out;
  });
}

namespace {

Task<Result<bool>> Positive(Task<Result<std::int64_t>> call) {
  auto r = co_await std::move(call);
  if (!r) co_return Fail(std::move(r.error()));
  co_return *r > 0;
}

}  // namespace

Task<Result<bool>> Client::CompareAndDelete(std::string_view key, std::string_view value) {
  auto script = LuaScript("lock_release.lua");
  if (!script) return Ready(Result<bool>(Fail(script.error())));
  return Positive(EvalInt(*script, {std::string(key)}, {std::string(value)}));
}

Task<Result<bool>> Client::CompareAndExpire(std::string_view key, std::string_view value, Duration ttl) {
  auto script = LuaScript("lock_renew.lua");
  if (!script) return Ready(Result<bool>(Fail(script.error())));
  return Positive(EvalInt(*script, {std::string(key)}, {std::string(value), std::to_string(Millis(ttl))}));
}

namespace {

// Appends the script at lua/<name> to out, and the text of each file that
// a "--@lib <file>" line at the start of a line names (lua/lib/<file>, once
// per script however often it is named) to libs, before it.
Result<void> AppendScript(std::string_view name, std::vector<std::string>& seen, std::string& libs,
                          std::string& out) {
  const std::string path = "lua/" + std::string(name);
  const auto data = embed::Find(path);
  if (!data) return Fail(Wrap("baca lua " + Quote(name), Error::New("open " + path + ": file does not exist")));
  constexpr std::string_view kLib = "--@lib ";
  std::string_view rest = *data;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (!line.starts_with(kLib)) {
      out.append(line);
      continue;
    }
    const std::string lib = "lib/" + std::string(TrimSpace(line.substr(kLib.size())));
    if (std::find(seen.begin(), seen.end(), lib) != seen.end()) continue;
    seen.push_back(lib);
    if (auto r = AppendScript(lib, seen, libs, libs); !r) return Fail(Wrap("baca lua " + Quote(name), r.error()));
  }
  return Ok();
}

}  // namespace

Result<std::string> LuaScript(std::string_view name) {
  std::vector<std::string> seen;
  std::string libs, body;
  if (auto r = AppendScript(name, seen, libs, body); !r) return Fail(r.error());
  if (libs.empty()) return body;
  if (!libs.ends_with('\n')) libs.push_back('\n');
  libs.append(kBodyMark);
  libs.append(body);
  return libs;
}

}  // namespace qv::redis
