#include "platform/postgres/conn.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/blocking.hpp"
#include "core/resolve.hpp"
#include "core/text.hpp"
#include "platform/postgres/error.hpp"

namespace qv::postgres::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

Error StatementCanceled() { return Wrap("run statement", ErrCanceled); }

asio::thread_pool& CancelWorker() {
  // Never destroyed: a cancel request may still be under way at exit.
  static auto* worker = new asio::thread_pool(1);
  return *worker;
}

Protocol ProtocolOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Protocol(AF_INET, IPPROTO_TCP);
  return addr.ss_family == AF_UNIX ? Protocol(AF_UNIX, 0) : Protocol(addr.ss_family, IPPROTO_TCP);
}

// One wait on a socket that libpq may replace between polls (it tries the
// next address or host on failure), so each wait registers afresh.
Task<error_code> WaitOnce(asio::any_io_executor ex, int fd, bool write) {
  Protocol::socket s(ex);
  error_code ec;
  s.assign(ProtocolOf(fd), fd, ec);
  if (ec) co_return ec;
  auto [wec] = co_await s.async_wait(write ? Protocol::socket::wait_write : Protocol::socket::wait_read, use_nothrow);
  s.release(ec);
  co_return wec;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i];
  }
  return out;
}

// Waits until the socket can take more output or has input, whichever
// comes first. The two waits cancel each other, which is only safe where
// their handlers cannot run at once: hence Serially.
Task<error_code> WaitWritableOrReadable(Protocol::socket& sock) {
  using namespace asio::experimental::awaitable_operators;
  auto w = co_await (sock.async_wait(Protocol::socket::wait_write, use_nothrow) ||
                     sock.async_wait(Protocol::socket::wait_read, use_nothrow));
  co_return w.index() == 0 ? std::get<0>(std::get<0>(w)) : std::get<0>(std::get<1>(w));
}

// libpq resolves host names with a blocking getaddrinfo call, so names are
// resolved here (by ResolveHost, which a deadline can end) and handed to
// libpq as hostaddr, one entry per address, with host kept for
// authentication and certificate checks. Socket paths, literal addresses
// and a given hostaddr are left to libpq.
Task<Result<void>> ResolveHosts(ConnConfig& cfg) {
  const std::string* host = cfg.Get("host");
  if (host == nullptr || cfg.Get("hostaddr") != nullptr) co_return Ok();
  const std::vector<std::string> hosts = Split(*host, ',');
  for (const auto& h : hosts) {
    if (h.empty() || h[0] == '/' || h[0] == '@') co_return Ok();
  }
  const std::string* port = cfg.Get("port");
  const std::vector<std::string> ports = port != nullptr ? Split(*port, ',') : std::vector<std::string>{};
  const bool port_per_host = ports.size() > 1;
  if (port_per_host && ports.size() != hosts.size()) co_return Ok();  // libpq reports the mismatch

  std::vector<std::string> out_host, out_addr, out_port;
  std::optional<Error> first_failure;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    std::vector<std::string> addrs;
    error_code ec;
    asio::ip::make_address(hosts[i], ec);
    if (!ec) {
      addrs.push_back(hosts[i]);
    } else {
      auto found = co_await ResolveHost(hosts[i], "0");
      if (!found && found.error().Is(ErrCanceled)) co_return Fail(Wrap("connect", ErrCanceled));
      if (!found) {
        // Like libpq, a host that does not resolve is skipped for the next.
        if (!first_failure) {
          first_failure = Error::New("could not translate host name " + Quote(hosts[i]) +
                                     " to address: " + found.error().message());
        }
        continue;
      }
      for (const auto& endpoint : *found) {
        std::string a = endpoint.address().to_string();
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
      }
    }
    for (auto& a : addrs) {
      out_host.push_back(hosts[i]);
      out_addr.push_back(std::move(a));
      if (port_per_host) out_port.push_back(ports[i]);
    }
  }
  if (out_addr.empty()) co_return Fail(first_failure.value_or(Error::New("no host address")));
  cfg.Set("host", Join(out_host));
  cfg.Set("hostaddr", Join(out_addr));
  if (port_per_host) cfg.Set("port", Join(out_port));
  co_return Ok();
}

// Asks the server to stop the statement the connection runs. PQcancel
// connects and waits for the server to take the request, so it runs on a
// helper thread, never on a loop thread; the caller resumes once the server
// has the request, so a statement sent after that is not the one it stops.
Task<Result<void>> SendCancel(PGcancel* k) {
  // Named before it is awaited: g++ 12 destroys a temporary inside a
  // co_await expression twice.
  std::function<bool()> cancel = [k] {
    char err[256];
    const bool ok = PQcancel(k, err, sizeof err) == 1;
    PQfreeCancel(k);
    return ok;
  };
  auto sent = co_await RunBlocking<bool>(CancelWorker(), std::move(cancel));
  if (!sent) co_return Fail(Wrap("cancel statement", sent.error()));
  if (!*sent) co_return Fail("cancel statement: the server did not take the request");
  co_return Ok();
}

// Statement parameters as libpq takes them: NUL-terminated texts, or
// nullptr for SQL NULL.
class ParamValues {
public:
  ParamValues() = default;
  ParamValues(const ParamValues&) = delete;  // values_ may point into inline_
  ParamValues& operator=(const ParamValues&) = delete;

  Result<void> Fill(std::span<const Param> params) {
    // The wire format counts parameters in 16 bits.
    if (params.size() > 65535) return Fail("too many statement parameters: " + std::to_string(params.size()));
    if (params.size() > inline_.size()) {
      heap_.resize(params.size());
      values_ = heap_.data();
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (!p) {
        values_[i] = nullptr;
        continue;
      }
      // Text-format values end at the first NUL: the rest would be dropped
      // without a word, so such a value is refused instead.
      if (std::memchr(p->data(), '\0', p->size()) != nullptr) {
        return Fail("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
      }
      values_[i] = p->c_str();
    }
    count_ = static_cast<int>(params.size());
    return Ok();
  }
  int count() const noexcept { return count_; }
  const char* const* values() const noexcept { return values_; }

private:
  std::array<const char*, 16> inline_{};
  std::vector<const char*> heap_;
  const char** values_ = inline_.data();
  int count_ = 0;
};

Error ErrorOf(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (code == nullptr || *code == '\0') {
    const std::string msg = OneLine(PQresultErrorMessage(r));
    return Error::New(msg.empty() ? "statement failed" : msg);
  }
  auto field = [r](int f) {
    const char* v = PQresultErrorField(r, f);
    return std::string(v != nullptr ? v : "");
  };
  ServerError se{code, field(PG_DIAG_MESSAGE_PRIMARY), field(PG_DIAG_CONSTRAINT_NAME)};
  std::string severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(PG_DIAG_SEVERITY);
  std::string text = severity + ": " + se.message + " (SQLSTATE " + se.sqlstate + ")";
  return Error::WithPayload(std::move(se), std::move(text));
}

Result<ResultSet> Interpret(ResultPtr r) {
  switch (PQresultStatus(r.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return ResultSet::Adopt(r.release());
    case PGRES_FATAL_ERROR:
    case PGRES_NONFATAL_ERROR:
      return Fail(ErrorOf(r.get()));
    default:
      return Fail(std::string("unexpected result status ") + PQresStatus(PQresultStatus(r.get())));
  }
}

// A prepared statement the server no longer runs as prepared: dropped
// (DEALLOCATE, DISCARD) or made stale by a change to a table it reads.
bool StaleStatement(const Error& e) {
  const ServerError* se = e.As<ServerError>();
  if (se == nullptr) return false;
  return se->sqlstate == "26000" ||
         (se->sqlstate == "0A000" && se->message.starts_with("cached plan must not change result type"));
}

}  // namespace

Conn::Conn(asio::any_io_executor ex, PGconn* pg)
    : pg_(pg), sock_(std::move(ex)), created_(Clock::now()), last_used_(created_) {}

Conn::~Conn() {
  // A statement its caller gave up on would otherwise run on (holding its
  // locks) until it next writes to the closed socket.
  if (PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_ACTIVE) {
    if (PGcancel* k = PQgetCancel(pg_)) {
      asio::post(CancelWorker(), [k] {
        char err[256];
        PQcancel(k, err, sizeof err);
        PQfreeCancel(k);
      });
    }
  }
  error_code ec;
  // libpq owns the descriptor and closes it.
  if (sock_.is_open()) sock_.release(ec);
  PQfinish(pg_);
}

Task<Result<std::unique_ptr<Conn>>> Conn::Open(asio::any_io_executor ex, const ConnConfig& given) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ConnConfig cfg = given;
  // Values travel as text, so every session pins what their text forms
  // depend on: ISO dates, the default interval form, UTF-8, standard
  // strings and UTC. Startup settings outrank the server's, the database's
  // and the role's own; coming last, these also outrank the URL's.
  const std::string* opts = cfg.Get("options");
  cfg.Set("options", (opts != nullptr && !opts->empty() ? *opts + " " : std::string()) +
                         "-c DateStyle=ISO,MDY -c IntervalStyle=postgres -c standard_conforming_strings=on "
                         "-c TimeZone=UTC");
  cfg.Set("client_encoding", "UTF8");
  if (auto r = co_await ResolveHosts(cfg); !r) co_return Fail(r.error());

  std::vector<const char*> keys, values;
  for (const auto& [k, v] : cfg.options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (pg == nullptr) co_return Fail("out of memory");
  std::unique_ptr<Conn> c(new Conn(ex, pg));
  if (PQstatus(pg) == CONNECTION_BAD) co_return Fail(OneLine(PQerrorMessage(pg)));
  // Notices (a ROLLBACK outside a transaction, ...) are of no use to a pool
  // and would otherwise go to standard error.
  PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);

  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) co_return Fail(OneLine(PQerrorMessage(pg)));
    if (IsCanceled(co_await asio::this_coro::cancellation_state)) co_return Fail(Wrap("connect", ErrCanceled));
    const error_code ec = co_await WaitOnce(ex, PQsocket(pg), st == PGRES_POLLING_WRITING);
    if (ec == asio::error::operation_aborted) co_return Fail(Wrap("connect", ErrCanceled));
    if (ec) co_return Fail("connect: " + ec.message());
    st = PQconnectPoll(pg);
  }
  if (PQsetnonblocking(pg, 1) != 0) co_return Fail(OneLine(PQerrorMessage(pg)));
  error_code ec;
  const int fd = PQsocket(pg);
  c->sock_.assign(ProtocolOf(fd), fd, ec);
  if (ec) co_return Fail("connect: " + ec.message());
  co_return c;
}

Task<Result<ResultSet>> Conn::Exec(std::string_view sql, std::span<const Param> params) {
  if (broken_ || interrupted_) co_return Fail("connection is no longer usable");
  ParamValues pv;
  if (auto ok = pv.Fill(params); !ok) co_return Fail(ok.error());
  Statements::value_type* st = FindStatement(sql);
  if (st == nullptr) {
    std::string name = "qv" + std::to_string(++next_statement_);
    const std::string text(sql);
    auto prepared = co_await Roundtrip({Request::Prepare, name.c_str(), text.c_str()}, false);
    if (!prepared) co_return Fail(prepared.error());
    st = &*statements_.emplace(text, std::move(name)).first;
  }
  auto r = co_await Roundtrip({Request::Prepared, st->second.c_str(), nullptr, pv.count(), pv.values()}, true);
  // Prepared again on the next call; this one has failed already.
  if (!r && StaleStatement(r.error())) {
    statements_.erase(statements_.find(st->first));
    seen_.fill(Seen{});
  }
  co_return r;
}

Conn::Statements::value_type* Conn::FindStatement(std::string_view sql) {
  Seen& seen = seen_[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 3) % seen_.size()];
  if (seen.text == sql.data() && seen.statement != nullptr && seen.statement->first == sql) return seen.statement;
  auto it = statements_.find(sql);
  if (it == statements_.end()) return nullptr;
  seen = Seen{sql.data(), &*it};
  return &*it;
}

Task<Result<ResultSet>> Conn::ExecOnce(std::string_view sql, std::span<const Param> params) {
  if (broken_ || interrupted_) co_return Fail("connection is no longer usable");
  ParamValues pv;
  if (auto ok = pv.Fill(params); !ok) co_return Fail(ok.error());
  const std::string text(sql);
  co_return co_await Roundtrip({Request::Once, nullptr, text.c_str(), pv.count(), pv.values()}, true);
}

Task<Result<void>> Conn::Ping() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (broken_ || interrupted_) co_return Fail("connection is no longer usable");
  auto r = co_await Roundtrip({Request::Empty}, false);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<Result<ResultSet>> Conn::Roundtrip(Request req, bool touch) {
  if (IsCanceled(co_await asio::this_coro::cancellation_state)) co_return Fail(StatementCanceled());
  int sent = 0;
  switch (req.kind) {
    case Request::Prepare:
      sent = PQsendPrepare(pg_, req.name, req.sql, 0, nullptr);
      break;
    case Request::Prepared:
      sent = PQsendQueryPrepared(pg_, req.name, req.nparams, req.values, nullptr, nullptr, 0);
      break;
    case Request::Once:
      sent = PQsendQueryParams(pg_, req.sql, req.nparams, nullptr, req.values, nullptr, nullptr, 0);
      break;
    case Request::Empty:
      sent = PQsendQuery(pg_, "");
      break;
  }
  if (sent == 0) co_return Fail(Broken("send"));
  // libpq has written what the socket takes; the rest, if any, waits for room.
  if (const int left = PQflush(pg_); left < 0) {
    co_return Fail(Broken("send"));
  } else if (left > 0) {
    if (auto f = co_await Flush(true); !f) co_return Fail(f.error());
  }
  auto r = co_await Collect(true);
  if (!r) co_return Fail(r.error());
  if (touch) last_used_ = Clock::now();
  co_return Interpret(ResultPtr(*r));
}

Task<Result<void>> Conn::Flush(bool cancelable) {
  while (true) {
    if (cancelable && IsCanceled(co_await asio::this_coro::cancellation_state)) {
      Abandon();
      co_return Fail(StatementCanceled());
    }
    // Reading meanwhile keeps a server that is itself blocked on writing to
    // us from stalling both sides.
    auto wait = Serially(WaitWritableOrReadable(sock_));
    const error_code ec = co_await std::move(wait);
    if (ec == asio::error::operation_aborted) {
      Abandon();
      co_return Fail(StatementCanceled());
    }
    if (PQconsumeInput(pg_) == 0) co_return Fail(Broken("receive"));
    const int left = PQflush(pg_);
    if (left == 0) co_return Ok();
    if (left < 0) co_return Fail(Broken("send"));
  }
}

Task<Result<PGresult*>> Conn::Collect(bool cancelable) {
  ResultPtr first;
  while (true) {
    while (PQisBusy(pg_) != 0) {
      if (cancelable && IsCanceled(co_await asio::this_coro::cancellation_state)) {
        Abandon();
        co_return Fail(StatementCanceled());
      }
      // Asio re-arms the socket's registration for each wait, so input
      // that came before the wait began still ends it. Input already
      // decrypted by TLS is no longer on the socket: it is taken directly.
      error_code ec;
      if (!TlsPending()) std::tie(ec) = co_await sock_.async_wait(Protocol::socket::wait_read, use_nothrow);
      if (ec == asio::error::operation_aborted) {
        Abandon();
        co_return Fail(StatementCanceled());
      }
      if (PQconsumeInput(pg_) == 0 || (ec && PQisBusy(pg_) != 0)) {
        // A server that ends the session says why first (an administrator
        // command, a shutdown): that reason is the statement's error.
        if (first && PQresultStatus(first.get()) == PGRES_FATAL_ERROR) {
          broken_ = true;
          co_return first.release();
        }
        co_return Fail(Broken("receive"));
      }
    }
    PGresult* r = PQgetResult(pg_);
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r);
    if (!first) {
      first.reset(r);
    } else {
      PQclear(r);
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // The session now waits for copy data this interface cannot give.
      broken_ = true;
      break;
    }
  }
  if (!first) co_return Fail("no result from server");
  co_return first.release();
}

Error Conn::Broken(std::string_view context) {
  broken_ = true;
  std::string msg = OneLine(PQerrorMessage(pg_));
  return Error::New(msg.empty() ? std::string(context) + " failed" : std::move(msg));
}

void Conn::Abandon() {
  // The statement's results are still due (or the rest of its message has
  // yet to go out): the session is unusable until Recover has dealt with
  // that, or until it is closed, which asks the server to stop.
  if (!broken_) interrupted_ = true;
}

Task<Result<void>> Conn::Recover() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (broken_) co_return Fail("connection is no longer usable");
  if (interrupted_) {
    if (PQflush(pg_) != 0) {
      if (auto f = co_await Flush(false); !f) co_return Fail(f.error());
    }
    if (PQtransactionStatus(pg_) == PQTRANS_ACTIVE) {
      PGcancel* k = PQgetCancel(pg_);
      if (k == nullptr) co_return Fail(Broken("cancel statement"));
      if (auto c = co_await SendCancel(k); !c) co_return Fail(c.error());
    }
    // What the statement still sends (its rows, or the error saying it was
    // stopped) is read and dropped.
    auto rest = co_await Collect(false);
    if (!rest) co_return Fail(rest.error());
    PQclear(*rest);
    if (broken_) co_return Fail("connection is no longer usable");
    interrupted_ = false;
  }
  if (InTransaction()) {
    auto rb = co_await Roundtrip({Request::Once, nullptr, "ROLLBACK"}, false);
    if (!rb) co_return Fail(rb.error());
  }
  if (!Reusable()) co_return Fail("connection did not come back to idle");
  co_return Ok();
}

bool Conn::TlsPending() const noexcept {
  // libpq reads a TLS record into at most its free buffer space; the rest
  // of the record stays inside OpenSSL.
  auto* ssl = static_cast<SSL*>(PQsslStruct(pg_, "OpenSSL"));
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

bool Conn::Reusable() const noexcept {
  return !broken_ && !interrupted_ && PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Conn::Recoverable() const noexcept {
  return !broken_ && PQstatus(pg_) == CONNECTION_OK && (interrupted_ || InTransaction());
}

bool Conn::InTransaction() const noexcept {
  const auto st = PQtransactionStatus(pg_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

bool Conn::PeerClosed() noexcept {
  if (broken_) return true;
  auto nothing_pending = [this] {
    char b;
    const ssize_t n = ::recv(PQsocket(pg_), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  };
  if (nothing_pending()) return false;
  // Input on an idle session: let libpq take it in (a TLS record, say),
  // then look again. A session the server ended has its end waiting.
  if (PQconsumeInput(pg_) != 0 && PQstatus(pg_) == CONNECTION_OK && nothing_pending()) return false;
  broken_ = true;
  return true;
}

}  // namespace qv::postgres::detail
