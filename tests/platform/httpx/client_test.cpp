#include "platform/httpx/client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/slow_resolver.hpp"

namespace qv::httpx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Task<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

template <class Stream>
Task<bool> Write(Stream& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), use_nothrow);
  co_return !ec;
}

// One request off the connection; nothing at its end.
template <class Stream>
Task<std::optional<http::request<http::string_body>>> ReadRequest(Stream& s, beast::flat_buffer& buf) {
  http::request_parser<http::string_body> p;
  p.body_limit(64 << 20);
  auto [ec, n] = co_await http::async_read(s, buf, p, use_nothrow);
  if (ec) co_return std::nullopt;
  co_return p.release();
}

// A request as it came over the wire: fields in their order, unmerged.
struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

Task<std::optional<RawRequest>> ReadRaw(tcp::socket& s, std::string& buf) {
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", use_nothrow);
  if (ec) co_return std::nullopt;
  std::string head = buf.substr(0, n - 4);
  buf.erase(0, n);
  RawRequest r;
  std::size_t length = 0;
  std::string_view rest = head;
  std::string_view line = rest.substr(0, rest.find("\r\n"));
  r.method = line.substr(0, line.find(' '));
  r.target = line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1);
  while (rest.size() > line.size()) {
    rest.remove_prefix(line.size() + 2);
    line = rest.substr(0, rest.find("\r\n"));
    auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.fields.emplace_back(line.substr(0, colon), value);
    if (beast::iequals(r.fields.back().first, "Content-Length")) length = std::stoul(std::string(value));
  }
  while (buf.size() < length) {
    std::array<char, 4096> b;
    auto [rec, got] = co_await s.async_read_some(asio::buffer(b), use_nothrow);
    if (rec) co_return std::nullopt;
    buf.append(b.data(), got);
  }
  r.body = buf.substr(0, length);
  buf.erase(0, length);
  co_return r;
}

// Waits until the peer closes the connection.
Task<void> AwaitClose(tcp::socket& s) {
  std::array<char, 4096> b;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), use_nothrow);
    if (ec) co_return;
  }
}

std::string Reply(std::string_view status, std::string_view body, std::string_view fields = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A loopback listener on a random port; the fixture owns it, so the
// connections it serves may outlive the test body.
class Listener {
public:
  explicit Listener(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  virtual ~Listener() = default;

  void Start() { asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached); }
  void Stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string URL(std::string_view scheme, std::string_view host, std::string_view path) const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
  }
  std::string URL(std::string_view path) const { return URL("http", "127.0.0.1", path); }

  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};

protected:
  virtual Task<void> Serve(tcp::socket s) = 0;

private:
  Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
};

// A plain HTTP server whose handler owns each connection.
class Server : public Listener {
public:
  using Handler = std::function<Task<void>(Server&, tcp::socket&)>;
  Server(asio::io_context& io, Handler h) : Listener(io), handler_(std::move(h)) {}

  std::atomic<int> requests{0};
  std::atomic<std::size_t> written{0};
  std::vector<RawRequest> seen;

protected:
  Task<void> Serve(tcp::socket s) override { co_await handler_(*this, s); }

private:
  Handler handler_;
};

// Answers every request on a connection with the given reply.
Server::Handler Answer(std::string reply) {
  return [reply](Server& srv, tcp::socket& s) -> Task<void> {
    std::string buf;
    while (auto req = co_await ReadRaw(s, buf)) {
      ++srv.requests;
      srv.seen.push_back(std::move(*req));
      if (!co_await Write(s, reply)) break;
    }
  };
}

// Reads the request, then never answers.
Task<void> Silent(Server& srv, tcp::socket& s) {
  beast::flat_buffer buf;
  if (co_await ReadRequest(s, buf)) ++srv.requests;
  co_await AwaitClose(s);
  ++srv.closed;
}

struct Cert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for "upstream.test" and 127.0.0.1.
Cert SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("upstream.test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:upstream.test,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  Cert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
         pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

class TlsServer : public Listener {
public:
  TlsServer(asio::io_context& io, const Cert& cert) : Listener(io), ctx_(ssl::context::tls_server) {
    ctx_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  }

  std::atomic<int> handshakes{0};
  std::atomic<int> requests{0};

protected:
  Task<void> Serve(tcp::socket s) override {
    ssl::stream<tcp::socket> tls(std::move(s), ctx_);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, use_nothrow);
    if (ec) co_return;
    ++handshakes;
    beast::flat_buffer buf;
    while (co_await ReadRequest(tls, buf)) {
      ++requests;
      if (!co_await Write(tls, Reply("200 OK", "secure"))) break;
    }
  }

private:
  ssl::context ctx_;
};

// An HTTP proxy: tunnels CONNECT to the tunnel port on loopback whatever
// host was asked for, and answers plain requests itself.
class Proxy : public Listener {
public:
  Proxy(asio::io_context& io, unsigned short tunnel_port) : Listener(io), tunnel_port_(tunnel_port) {}

  // "CONNECT upstream.test:443", "GET http://upstream.test/x".
  std::vector<std::string> seen;

protected:
  Task<void> Serve(tcp::socket client) override {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", use_nothrow);
    if (ec) co_return;
    std::string_view line(head.data(), head.find("\r\n"));
    std::string_view request_line = line.substr(0, line.rfind(' '));
    seen.emplace_back(request_line);
    if (!request_line.starts_with("CONNECT ")) {
      co_await Write(client, Reply("200 OK", "via proxy", "Connection: close\r\n"));
      co_return;
    }
    tcp::socket upstream(client.get_executor());
    auto [cec] = co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), tunnel_port_}, use_nothrow);
    if (cec) co_return;
    if (!co_await Write(client, "HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
    using namespace asio::experimental::awaitable_operators;
    co_await (Pipe(client, upstream) && Pipe(upstream, client));
  }

private:
  static Task<void> Pipe(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> b;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(b), use_nothrow);
      if (ec || !co_await Write(to, std::string_view(b.data(), n))) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  unsigned short tunnel_port_;
};

struct Got {
  int status = 0;
  Headers headers;
  std::string body;
};

Task<Result<Got>> Fetch(Client c, Request r) {
  auto resp = co_await c.Send(std::move(r));
  if (!resp) co_return Fail(resp.error());
  auto body = co_await resp->ReadAll();
  if (!body) co_return Fail(body.error());
  co_return Got{resp->status, resp->headers, std::move(*body)};
}

// The requests sent all at once from the calling coroutine's executor; the
// results in the order of the requests.
Task<std::vector<Result<Got>>> FetchAll(Client c, std::vector<Request> reqs) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<decltype(asio::co_spawn(ex, Fetch(c, {}), asio::deferred))> ops;
  for (auto& req : reqs) ops.push_back(asio::co_spawn(ex, Fetch(c, std::move(req)), asio::deferred));
  auto [order, errors, got] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return std::move(got);
}

constexpr const char* kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};

// Each case runs on a context told it has one thread (the client then runs
// without a strand, as on a server worker) and on one that may have many
// (behind a strand).
class ClientTest : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    // Clients read proxies from the environment; tests start from none.
    for (const char* v : kProxyVars) {
      const char* old = std::getenv(v);
      saved_env_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
  }

  void TearDown() override {
    for (auto& l : listeners_) l->Stop();
    // Lets dropped responses and served connections wind down.
    io_.restart();
    io_.run_for(2s);
    for (auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

  template <class L, class... Args>
  L& Listen(Args&&... args) {
    auto l = std::make_unique<L>(io_, std::forward<Args>(args)...);
    L& ref = *l;
    l->Start();
    listeners_.push_back(std::move(l));
    return ref;
  }

  template <class T>
  T Run(Task<T> t) {
    return qv::testing::RunAsync(io_, std::move(t));
  }

  // Short limits, so timeouts show within the test's time.
  static Transport Quick() {
    Transport t = NewTransport();
    t.tls_handshake_timeout = 200ms;
    t.response_header_timeout = 200ms;
    t.expect_continue_timeout = 300ms;
    return t;
  }

  asio::io_context io_{GetParam()};
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
};

INSTANTIATE_TEST_SUITE_P(Contexts, ClientTest, ::testing::Values(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "OneThread" : "AnyThreads");
                         });

TEST_P(ClientTest, RequestIsSentAsGiven) {
  struct Case {
    const char* name;
    Request req;
    std::vector<std::pair<std::string, std::string>> want_fields;  // besides Host
  };
  const std::vector<Case> cases = {
      {"post keeps field order, repeats and empty values",
       {.method = "POST",
        .url = "/v1/chat?key=abc&b=2",
        .headers = {{"X-Tag", "a"}, {"Content-Type", "application/json"}, {"X-Empty", ""}, {"x-tag", "b"}},
        .body = R"({"q":1})"},
       {{"X-Tag", "a"}, {"Content-Type", "application/json"}, {"X-Empty", ""}, {"x-tag", "b"}, {"Content-Length", "7"}}},
      {"framing fields come from the body, not the caller",
       {.method = "PUT",
        .url = "/put",
        .headers = {{"Host", "elsewhere.test"}, {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}},
        .body = "abc"},
       {{"Content-Length", "3"}}},
      {"get sends no body fields and no defaults", {.method = "GET", .url = "/get"}, {}},
      {"patch without body says so", {.method = "PATCH", .url = "/patch"}, {{"Content-Length", "0"}}},
      {"delete without body", {.method = "DELETE", .url = "/item/7"}, {}},
      // The cases share one client, whose handles are reused: nothing of
      // one request's method may reach the next.
      {"head", {.method = "HEAD", .url = "/head"}, {}},
      {"get after head", {.method = "GET", .url = "/again"}, {}},
      // A URL with a query goes to curl as text, one without it parsed
      // once and kept: a handle that carried either may carry the other.
      {"query after a kept URL", {.method = "GET", .url = "/again?page=2"}, {}},
      {"post after get", {.method = "POST", .url = "/last", .body = "x"}, {{"Content-Length", "1"}}},
  };
  auto& srv = Listen<Server>(Answer(Reply("200 OK", "fine")));
  Client client = New(io_.get_executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.seen.clear();
    Request req = c.req;
    req.url = srv.URL(c.req.url);
    auto got = Run(Fetch(client, req));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(srv.seen.size(), 1u);
    const auto& seen = srv.seen.front();
    EXPECT_EQ(seen.method, c.req.method);
    EXPECT_EQ(seen.target, c.req.url);
    EXPECT_EQ(seen.body, c.req.body);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : seen.fields) {
      if (beast::iequals(name, "Host")) {
        EXPECT_EQ(value, "127.0.0.1:" + std::to_string(srv.port()));
        continue;
      }
      fields.emplace_back(name, value);
    }
    EXPECT_EQ(fields, c.want_fields);
  }
}

// A method or field name is a token: every token character passes, and a
// request with any other is refused before anything is sent.
TEST_P(ClientTest, MethodsAndFieldNamesMustBeTokens) {
  const std::string every_token_char = "!#$%&'*+-.^_`|~09AZaz";
  struct Case {
    const char* name;
    std::string method;
    std::string field;
    bool sent;
  };
  const Case cases[] = {
      {"every token character", every_token_char, "X-" + every_token_char, true},
      {"a method with a space", "GE T", "X-A", false},
      {"an empty method", "", "X-A", false},
      {"a method with a slash", "GET/", "X-A", false},
      {"a field name with a colon", "GET", "X-A:", false},
      {"a field name with a space", "GET", "X A", false},
      {"a field name with a parenthesis", "GET", "X(A)", false},
      {"a field name with a line break", "GET", "X-A\r\nX-B", false},
      {"a field name with a byte above ASCII", "GET", "X-\xc3\xa9", false},
      {"an empty field name", "GET", "", false},
  };
  auto& srv = Listen<Server>(Answer(Reply("200 OK", "fine")));
  Client client = New(io_.get_executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.seen.clear();
    Request req{.method = c.method, .url = srv.URL("/token"), .headers = {{c.field, "v"}}};
    auto got = Run(Fetch(client, req));
    EXPECT_EQ(got.has_value(), c.sent) << (got ? "" : got.error().message());
    EXPECT_EQ(srv.seen.size(), c.sent ? 1u : 0u);
  }
}

TEST_P(ClientTest, ResponseIsReturnedAsSent) {
  // A redirect is the answer itself: one request, headers and body intact.
  auto& srv = Listen<Server>(Answer(Reply("302 Found", "moved",
                                          "Location: /elsewhere\r\n"
                                          "Set-Cookie: a=1\r\n"
                                          "X-Spaced: \t padded value \r\n"
                                          "set-cookie: b=2\r\n")));
  Client client = New(io_.get_executor());
  auto got = Run(Fetch(client, {.url = srv.URL("/start")}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->headers.Get("location"), "/elsewhere");
  EXPECT_EQ(got->headers.Values("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(got->headers.Get("x-spaced"), "padded value");
  EXPECT_EQ(got->headers.size(), 5u);
  EXPECT_EQ(got->body, "moved");
  EXPECT_EQ(srv.requests, 1);
}

// ReadAll ends with the body, not with a pause in it, and a body the
// upstream cuts short is an error, not a shorter answer, whether the reader
// is there as it arrives or comes after the transfer has ended.
TEST_P(ClientTest, ReadAllReturnsTheWholeBodyOrFails) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written with a pause between them
    bool close;                       // the upstream closes after the last piece
    bool late;                        // the reader starts once all of it is in
    std::optional<std::string> want;  // nothing: ReadAll fails
  };
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const Case cases[] = {
      {"in one piece", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, false, "hello"},
      {"in one piece, read late", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, true, "hello"},
      {"in pieces", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", "lowo", "rld"}, false, false, "helloworld"},
      {"chunked in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "5\r\nworld\r\n", "0\r\n\r\n"},
       false,
       false,
       "helloworld"},
      {"empty", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, false, ""},
      {"cut short by a close", {cut + "partial"}, true, false, std::nullopt},
      {"cut short after pieces", {cut + "par", "tial"}, true, false, std::nullopt},
      {"cut short, read late", {cut + "partial"}, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& srv = Listen<Server>([&c](Server&, tcp::socket& s) -> Task<void> {
      beast::flat_buffer buf;
      if (!co_await ReadRequest(s, buf)) co_return;
      for (const auto& piece : c.pieces) {
        if (!co_await Write(s, piece)) co_return;
        if (!c.late) co_await Sleep(20ms);
      }
      if (c.close) co_return;
      co_await AwaitClose(s);
    });
    Client client = New(io_.get_executor());
    auto got = Run([&]() -> Task<Result<std::string>> {
      Request req{.url = srv.URL("/body")};
      auto resp = co_await client.Send(req);
      if (!resp) co_return Fail(resp.error());
      if (c.late) co_await Sleep(100ms);
      co_return co_await resp->ReadAll();
    }());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST_P(ClientTest, PhaseTimeoutsFailTheCall) {
  struct Case {
    const char* name;
    bool https;
    std::string method;
    std::size_t body_size;
    const char* want_text;
    Clock::duration min_elapsed;
  };
  const Case cases[] = {
      {"no headers after a get", false, "GET", 0, "timeout awaiting response headers", 200ms},
      // The body waits out the unanswered Expect: 100-continue first; the
      // header limit only starts once the body is written.
      {"no headers after a large post", false, "POST", 2 << 20, "timeout awaiting response headers", 500ms},
      {"no TLS handshake", true, "GET", 0, "TLS handshake timeout", 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepts and reads, never answers (for https: never even shakes hands).
    auto& srv = Listen<Server>(c.https ? Server::Handler([](Server&, tcp::socket& s) -> Task<void> {
      co_await AwaitClose(s);
    })
                                       : Server::Handler(Silent));
    Client client = New(io_.get_executor(), Quick());
    Request req{.method = c.method, .url = srv.URL(c.https ? "https" : "http", "127.0.0.1", "/slow")};
    req.body.assign(c.body_size, 'x');
    auto start = Clock::now();
    // The caller would wait far longer.
    auto r = Run(WithTimeout(5s, client.Send(req)));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want_text), std::string::npos) << r.error().message();
    EXPECT_GE(elapsed, c.min_elapsed);
    // Well below the caller's 5 s: the phase limit ended the call, not the
    // caller (with room for a loaded machine).
    EXPECT_LT(elapsed, c.min_elapsed + 2s);
  }
}

TEST_P(ClientTest, BodyTimeLimits) {
  // The header block comes at once, the body trickles in for 600 ms.
  auto& srv = Listen<Server>([](Server&, tcp::socket& s) -> Task<void> {
    beast::flat_buffer buf;
    if (!co_await ReadRequest(s, buf)) co_return;
    if (!co_await Write(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) co_return;
    for (int i = 0; i < 6; ++i) {
      co_await Sleep(100ms);
      if (!co_await Write(s, "6\r\npiece" + std::to_string(i) + "\r\n")) co_return;
    }
    co_await Write(s, "0\r\n\r\n");
  });
  struct Case {
    const char* name;
    Client client;
    bool want_ok;
  };
  const Case cases[] = {
      {"the header limit does not cover the body", New(io_.get_executor(), Quick()), true},
      {"an overall limit does", New(io_.get_executor(), Quick(), 300ms), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto got = Run(Fetch(c.client, {.url = srv.URL("/stream")}));
    auto elapsed = Clock::now() - start;
    if (c.want_ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->body, "piece0piece1piece2piece3piece4piece5");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded)) << got.error().message();
      EXPECT_GE(elapsed, 300ms);
      EXPECT_LT(elapsed, 1s);
    }
  }
}

// The body's own limits: the wait for its first piece and the silences
// after it. Each case's server keeps far from the limit it must not reach
// (or never ends), so a slow machine cannot turn one outcome into the other.
TEST_P(ClientTest, BodyWaitsAndSilences) {
  struct Trickle {
    Clock::duration first_delay;  // after the header block
    int pieces;
    Clock::duration gap;          // between pieces
    std::size_t piece_size;
    bool hold_open;               // after the pieces, never end the body
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds first_body;
    std::chrono::milliseconds idle;
    Trickle server;
    Clock::duration reader_pause;  // after the first read
    const char* want_timeout;      // nullptr: the whole body arrives
  };
  const Case cases[] = {
      {"a first piece later than the idle limit is held to the first-body limit", 30s, 100ms,
       {300ms, 2, 0ms, 16, false}, 0ms, nullptr},
      {"no first piece within its limit", 100ms, 30s, {0ms, 0, 0ms, 0, true}, 0ms,
       "batas waktu menunggu badan respons"},
      {"pieces that keep coming outlast the idle limit in total", 30s, 1s, {0ms, 20, 100ms, 16, false}, 0ms, nullptr},
      {"a silence within the body", 30s, 100ms, {0ms, 1, 0ms, 16, true}, 0ms,
       "badan respons diam melewati batas waktu"},
      // The transfer is held back while the reader sleeps: that is not the
      // upstream's silence. The limit is wide enough that a busy machine's
      // pause between two writes of the sender is not one either.
      {"a reader that falls behind", 30s, 1s, {0ms, 128, 0ms, 256 << 10, false}, 3s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trickle t = c.server;
    auto& srv = Listen<Server>([t](Server&, tcp::socket& s) -> Task<void> {
      beast::flat_buffer buf;
      if (!co_await ReadRequest(s, buf)) co_return;
      if (!co_await Write(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) co_return;
      co_await Sleep(t.first_delay);
      const std::string piece(t.piece_size, 'p');
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      for (int i = 0; i < t.pieces; ++i) {
        if (i > 0) co_await Sleep(t.gap);
        if (!co_await Write(s, std::string(size) + piece + "\r\n")) co_return;
      }
      if (t.hold_open) {
        co_await AwaitClose(s);
        co_return;
      }
      co_await Write(s, "0\r\n\r\n");
    });
    Transport transport = NewTransport();
    transport.first_body_timeout = c.first_body;
    transport.body_idle_timeout = c.idle;
    Client client = New(io_.get_executor(), transport);
    auto got = Run(WithTimeout(60s, [&]() -> Task<Result<std::size_t>> {
      Request req{.url = srv.URL("/body")};
      auto resp = co_await client.Send(req);
      if (!resp) co_return Fail(resp.error());
      std::size_t total = 0;
      for (bool first = true;; first = false) {
        auto chunk = co_await resp->Read();
        if (!chunk) co_return Fail(chunk.error());
        if (chunk->empty()) break;
        total += chunk->size();
        if (first && c.reader_pause > Clock::duration::zero()) co_await Sleep(c.reader_pause);
      }
      co_return total;
    }()));
    if (c.want_timeout == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, static_cast<std::size_t>(t.pieces) * t.piece_size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded)) << got.error().message();
      EXPECT_NE(got.error().message().find(c.want_timeout), std::string::npos) << got.error().message();
    }
  }
}

TEST_P(ClientTest, ReusesConnections) {
  auto& srv = Listen<Server>(Answer(Reply("200 OK", "again")));
  Client client = New(io_.get_executor());
  for (int i = 0; i < 3; ++i) {
    auto got = Run(Fetch(client, {.url = srv.URL("/n")}));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->body, "again");
  }
  EXPECT_EQ(srv.requests, 3);
  EXPECT_EQ(srv.accepted, 1);
}

// An address policy judges the address each connection goes to: a new one
// before it is opened, a reused one before the request is written on it.
TEST_P(ClientTest, AddressPolicyJudgesTheConnectionActuallyUsed) {
  auto& srv = Listen<Server>(Answer(Reply("200 OK", "ok")));
  Client client = New(io_.get_executor());
  std::vector<std::string> judged;
  auto policy = [&judged](bool allow) {
    return [&judged, allow](const asio::ip::address& a) {
      judged.push_back(a.to_string());
      return allow;
    };
  };

  // A name is judged by the address it leads to; nothing is sent.
  const std::string by_name = "http://localhost:" + std::to_string(srv.port()) + "/x";
  auto refused = Run(Fetch(client, {.url = by_name, .allow_address = policy(false)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrAddressNotAllowed)) << refused.error().message();
  EXPECT_FALSE(judged.empty());
  EXPECT_EQ(srv.requests, 0);

  // A connection opened without a policy is judged again when a request
  // with one would reuse it.
  ASSERT_TRUE(Run(Fetch(client, {.url = srv.URL("/open")})).has_value());
  judged.clear();
  auto reused = Run(Fetch(client, {.url = srv.URL("/again"), .allow_address = policy(false)}));
  ASSERT_FALSE(reused.has_value());
  EXPECT_TRUE(reused.error().Is(ErrAddressNotAllowed)) << reused.error().message();
  EXPECT_EQ(judged, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(srv.requests, 1);

  auto allowed = Run(Fetch(client, {.url = srv.URL("/fine"), .allow_address = policy(true)}));
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
  EXPECT_EQ(srv.requests, 2);
}

TEST_P(ClientTest, ServesConcurrentCallersOnManyThreads) {
  if (GetParam() == 1) GTEST_SKIP() << "a context told it has one thread is run by one";
  auto& srv = Listen<Server>([](Server& srv, tcp::socket& s) -> Task<void> {
    beast::flat_buffer buf;
    while (auto req = co_await ReadRequest(s, buf)) {
      ++srv.requests;
      if (!co_await Write(s, Reply("200 OK", "reply " + std::string(req->target())))) break;
    }
  });
  Client client = New(io_.get_executor());
  // More distinct URLs than the client keeps parsed: the kept ones are
  // dropped while calls that use them are under way.
  constexpr int kCalls = 300;
  std::vector<Request> reqs;
  for (int i = 0; i < kCalls; ++i) reqs.push_back({.url = srv.URL("/" + std::to_string(i))});
  auto results = qv::testing::RunAsyncThreads(io_, 4, FetchAll(client, std::move(reqs)));
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
    EXPECT_EQ(results[i]->body, "reply /" + std::to_string(i));
  }
  EXPECT_EQ(srv.requests, kCalls);
}

// Calls made together on one loop, round after round, each with a small
// body as an API call carries: every call gets its own answer, and later
// rounds go over the connections the first one opened.
TEST_P(ClientTest, RoundsOfConcurrentCallsReuseTheirConnections) {
  auto& srv = Listen<Server>([](Server& srv, tcp::socket& s) -> Task<void> {
    beast::flat_buffer buf;
    while (auto req = co_await ReadRequest(s, buf)) {
      ++srv.requests;
      if (!co_await Write(s, Reply("200 OK", std::string(req->target()) + "=" + req->body()))) break;
    }
  });
  Client client = New(io_.get_executor());
  constexpr int kCalls = 8;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Request> reqs;
    for (int i = 0; i < kCalls; ++i) {
      reqs.push_back({.method = "POST", .url = srv.URL("/" + std::to_string(i)), .body = "{\"n\":" + std::to_string(round) + "}"});
    }
    auto results = Run(FetchAll(client, std::move(reqs)));
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
      EXPECT_EQ(results[i]->body, "/" + std::to_string(i) + "={\"n\":" + std::to_string(round) + "}");
    }
  }
  EXPECT_EQ(srv.requests, kCalls * kRounds);
  EXPECT_LE(srv.accepted, kCalls);
}

TEST_P(ClientTest, ProxiesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // "proxy" stands for the test proxy
    std::string scheme;
    std::string host;
    std::string want_proxy_saw;  // empty: the proxy is not used
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"HTTPS_PROXY tunnels https", {{"HTTPS_PROXY", "proxy"}}, "https", "upstream.test",
       "CONNECT upstream.test:PORT", "secure"},
      {"https_proxy in lower case", {{"https_proxy", "proxy"}}, "https", "upstream.test",
       "CONNECT upstream.test:PORT", "secure"},
      {"upper case wins", {{"HTTPS_PROXY", "proxy"}, {"https_proxy", "http://127.0.0.1:1"}}, "https",
       "upstream.test", "CONNECT upstream.test:PORT", "secure"},
      {"HTTP_PROXY carries http", {{"HTTP_PROXY", "proxy"}}, "http", "upstream.test",
       "GET http://upstream.test:PORT/x", "via proxy"},
      {"http_proxy in lower case", {{"http_proxy", "proxy"}}, "http", "upstream.test",
       "GET http://upstream.test:PORT/x", "via proxy"},
      {"HTTP_PROXY is not for https", {{"HTTP_PROXY", "proxy"}}, "https", "127.0.0.1", "", "secure"},
      {"NO_PROXY bypasses", {{"HTTPS_PROXY", "proxy"}, {"NO_PROXY", "localhost,127.0.0.1"}}, "https", "127.0.0.1", "",
       "secure"},
  };
  Cert cert = SelfSigned();
  auto& upstream = Listen<TlsServer>(cert);
  auto& proxy = Listen<Proxy>(upstream.port());
  Transport transport = NewTransport();
  transport.ca_pem = cert.cert_pem;
  auto with_port = [&](std::string s) {
    if (auto p = s.find("PORT"); p != std::string::npos) s.replace(p, 4, std::to_string(upstream.port()));
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.seen.clear();
    for (auto [name, value] : c.env) {
      std::string v = std::string_view(value) == "proxy" ? proxy.URL("http", "127.0.0.1", "") : value;
      setenv(name, v.c_str(), 1);
    }
    Client client = New(io_.get_executor(), transport);
    for (const char* v : kProxyVars) unsetenv(v);

    auto got = Run(Fetch(client, {.url = upstream.URL(c.scheme, c.host, "/x")}));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.want_body);
    if (c.want_proxy_saw.empty()) {
      EXPECT_TRUE(proxy.seen.empty());
    } else {
      EXPECT_EQ(proxy.seen, std::vector<std::string>{with_port(c.want_proxy_saw)});
    }
  }
}

// Curl reads its CA bundle on a client's first TLS connection (and each day
// after), inside the socket action on the loop thread. Here the bundle is
// read when the client is made: a bundle removed afterwards changes nothing.
TEST_P(ClientTest, TrustedCertificatesAreReadWhenTheClientIsMade) {
  Cert cert = SelfSigned();
  auto& upstream = Listen<TlsServer>(cert);
  char path[] = "/tmp/qv-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, cert.cert_pem.data(), cert.cert_pem.size()), static_cast<ssize_t>(cert.cert_pem.size()));
  ::close(fd);
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("SSL_CERT_FILE", path, 1);
  Client client = New(io_.get_executor());
  saved ? setenv("SSL_CERT_FILE", saved->c_str(), 1) : unsetenv("SSL_CERT_FILE");
  ::unlink(path);

  auto got = Run(Fetch(client, {.url = upstream.URL("https", "127.0.0.1", "/x")}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->body, "secure");
}

// A call cancelled while its host name is still being looked up returns at
// its deadline, and the loop thread is never held up by the lookup (curl
// would otherwise wait for its resolver thread when the transfer is removed).
TEST_P(ClientTest, CancelledWhileResolvingLeavesTheLoopFree) {
  if (GetParam() != 1) GTEST_SKIP() << "runs on a one-thread context of its own";
  auto& srv = Listen<Server>(Answer(Reply("200 OK", "late")));
  const std::string host = qv::testing::SlowHost(3000ms, "httpx");
  const std::string url = srv.URL("http", host, "/x");
  asio::io_context io(1);
  Client client = New(io.get_executor());
  auto r = qv::testing::RunAsync(io, [&]() -> Task<Result<std::chrono::steady_clock::duration>> {
    auto ex = co_await asio::this_coro::executor;
    qv::testing::LoopWatch watch(ex);
    const auto start = std::chrono::steady_clock::now();
    // Named, not braced inside co_await: g++ 12 mishandles that temporary.
    Request req{.url = url};
    auto fetch = WithTimeout(300ms, Fetch(client, std::move(req)));
    auto got = co_await std::move(fetch);
    const auto took = std::chrono::steady_clock::now() - start;
    // The loop keeps turning after the cancellation too.
    asio::steady_timer after(ex, 100ms);
    co_await after.async_wait(use_nothrow);
    watch.Stop();
    if (got) co_return Fail("answered before its deadline");
    if (!got.error().Is(ErrDeadlineExceeded)) co_return Fail(got.error());
    // The lookup takes 3 s: a loop held by it shows a gap of about that.
    // A loaded machine (CI, parallel test programs) can delay a turn by a
    // few hundred milliseconds, so the bound sits well between the two.
    EXPECT_LT(watch.longest_gap(), 1000ms);
    co_return took;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(*r, 800ms);
  EXPECT_EQ(qv::testing::LookupsOf(host), 1);
}

TEST_P(ClientTest, RefusesAnUntrustedCertificate) {
  auto& upstream = Listen<TlsServer>(SelfSigned());
  Client client = New(io_.get_executor());
  auto got = Run(Fetch(client, {.url = upstream.URL("https", "127.0.0.1", "/x")}));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
  EXPECT_FALSE(got.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(upstream.requests, 0);
}

TEST_P(ClientTest, SlowReaderHoldsTheSenderBack) {
  constexpr std::size_t kBody = 64 << 20;
  auto pattern = [](std::size_t i) { return static_cast<char>(i % 251); };
  auto& srv = Listen<Server>([pattern](Server& srv, tcp::socket& s) -> Task<void> {
    beast::flat_buffer buf;
    if (!co_await ReadRequest(s, buf)) co_return;
    if (!co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n")) co_return;
    // The pattern repeats every 251 bytes: each block is a window on it.
    std::string pattern_run((256 << 10) + 251, '\0');
    for (std::size_t i = 0; i < pattern_run.size(); ++i) pattern_run[i] = pattern(i);
    for (std::size_t off = 0; off < kBody; off += 256 << 10) {
      std::string_view block(pattern_run.data() + off % 251, 256 << 10);
      if (!co_await Write(s, block)) co_return;
      srv.written += block.size();
    }
  });
  Client client = New(io_.get_executor());
  struct Seen {
    std::size_t written_while_stalled = 0;
    std::size_t total = 0;
    std::size_t largest_read = 0;
    std::size_t first_mismatch = std::string::npos;
  };
  auto seen = Run([&]() -> Task<Result<Seen>> {
    // Named, not braced inside co_await: g++ 12 mishandles that temporary.
    Request req{.url = srv.URL("/big")};
    auto resp = co_await client.Send(req);
    if (!resp) co_return Fail(resp.error());
    Seen s;
    co_await Sleep(300ms);
    s.written_while_stalled = srv.written;
    for (;;) {
      auto chunk = co_await resp->Read();
      if (!chunk) co_return Fail(chunk.error());
      if (chunk->empty()) break;
      for (std::size_t i = 0; i < chunk->size() && s.first_mismatch == std::string::npos; ++i) {
        if ((*chunk)[i] != pattern(s.total + i)) s.first_mismatch = s.total + i;
      }
      s.total += chunk->size();
      s.largest_read = std::max(s.largest_read, chunk->size());
    }
    co_return s;
  }());
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  // Kernel socket buffers take a few MB; the rest waited for the reader,
  // and no read returned more than a small buffer's worth.
  EXPECT_LT(seen->written_while_stalled, kBody / 4);
  EXPECT_LE(seen->largest_read, std::size_t{1} << 20);
  EXPECT_EQ(seen->total, kBody);
  EXPECT_EQ(seen->first_mismatch, std::string::npos);
}

TEST_P(ClientTest, ErrorsNeverShowTheQueryOrUserInfo) {
  auto& silent = Listen<Server>(Silent);
  struct Case {
    const char* name;
    Request req;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"connection refused",
       {.method = "POST", .url = "http://127.0.0.1:1/v1beta/models/m:generateContent?alt=sse&key=SECRET"},
       "Post \"http://127.0.0.1:1/v1beta/models/m:generateContent\": "},
      {"user info and fragment", {.url = "http://user:SECRET@127.0.0.1:1/p#SECRET"}, "Get \"http://127.0.0.1:1/p\": "},
      {"header timeout",
       {.url = silent.URL("/v1beta/models?key=SECRET")},
       "Get \"" + silent.URL("/v1beta/models") + "\": httpx: timeout awaiting response headers"},
      {"unsupported scheme", {.url = "ftp://example.test/x?key=SECRET"}, "unsupported protocol scheme \"ftp\""},
      {"line break in the URL", {.url = silent.URL("/x\r\nX-Evil: 1?key=SECRET")}, "bad/illegal format"},
      {"bad header value",
       {.url = "http://127.0.0.1:1/x?key=SECRET", .headers = {{"X-Goog-Api-Key", "SECRET\r\nX-Evil: 1"}}},
       "invalid header field value for \"X-Goog-Api-Key\""},
  };
  Client client = New(io_.get_executor(), Quick());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Run(Fetch(client, c.req));
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.want_text), std::string::npos) << msg;
  }
}

TEST_P(ClientTest, AbandonedCallsReleaseTheirConnection) {
  enum class How { kDeadlineBeforeHeaders, kCancelDuringBody, kDropDuringBody, kLimitDuringBody };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"deadline before the headers", How::kDeadlineBeforeHeaders},
      {"cancellation while reading the body", How::kCancelDuringBody},
      {"response dropped mid-body", How::kDropDuringBody},
      {"body cut at a read limit", How::kLimitDuringBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request on a connection hangs (before or after a partial
    // body); later ones are answered.
    auto& srv = Listen<Server>([how = c.how](Server& srv, tcp::socket& s) -> Task<void> {
      beast::flat_buffer buf;
      if (!co_await ReadRequest(s, buf)) co_return;
      if (++srv.requests > 1) {
        co_await Write(s, Reply("200 OK", "later"));
      } else if (how != How::kDeadlineBeforeHeaders) {
        co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
      }
      co_await AwaitClose(s);
      ++srv.closed;
    });
    Client client = New(io_.get_executor());
    auto r = Run([&]() -> Task<Result<void>> {
      Request req{.url = srv.URL("/hang")};
      if (c.how == How::kDeadlineBeforeHeaders) {
        auto resp = co_await WithTimeout(100ms, client.Send(req));
        if (resp || !resp.error().Is(ErrDeadlineExceeded)) co_return Fail("expected the deadline");
      } else if (c.how == How::kLimitDuringBody) {
        auto resp = co_await client.Send(req);
        if (!resp) co_return Fail(resp.error());
        auto head = co_await resp->ReadAll(3);
        if (!head || *head != "par") co_return Fail("expected the first 3 bytes");
      } else {
        auto resp = co_await client.Send(req);
        if (!resp) co_return Fail(resp.error());
        auto first = co_await resp->Read();
        if (!first || *first != "partial") co_return Fail("expected the partial body");
        if (c.how == How::kCancelDuringBody) {
          asio::cancellation_signal cancel;
          std::optional<Result<std::string>> rest;
          asio::co_spawn(co_await asio::this_coro::executor, resp->Read(),
                         asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::string> v) {
                           rest = std::move(v);
                         }));
          co_await Sleep(50ms);
          cancel.emit(asio::cancellation_type::terminal);
          while (!rest) co_await Sleep(5ms);
          if (*rest || !rest->error().Is(ErrCanceled)) co_return Fail("expected the cancellation");
        }
      }
      co_return Ok();
    }());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The server sees the connection closed, and the client goes on with a
    // new one.
    Run([&]() -> Task<void> {
      for (int i = 0; i < 200 && srv.closed == 0; ++i) co_await Sleep(5ms);
    }());
    EXPECT_EQ(srv.closed, 1);
    auto next = Run(Fetch(client, {.url = srv.URL("/next")}));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "later");
    EXPECT_EQ(srv.accepted, 2);
  }
}

}  // namespace
}  // namespace qv::httpx
