#include "platform/redis/connection.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/services.hpp"

namespace qv::redis {
namespace {

namespace asio = boost::asio;

TEST(ParseURL, ReadsAddressLoginAndDatabase) {
  struct Case {
    std::string url;
    Endpoint want;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1:6380", {"127.0.0.1", "6380", false, "", "", 0}},
      {"redis://cache", {"cache", "6379", false, "", "", 0}},
      {"REDIS://cache/", {"cache", "6379", false, "", "", 0}},
      {"rediss://:p%40ss@cache.example:6390/3", {"cache.example", "6390", true, "", "p@ss", 3}},
      {"redis://app:secret@[::1]:7000/15", {"::1", "7000", false, "app", "secret", 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseURL(c.url);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    EXPECT_EQ(ep->host, c.want.host);
    EXPECT_EQ(ep->port, c.want.port);
    EXPECT_EQ(ep->tls, c.want.tls);
    EXPECT_EQ(ep->user, c.want.user);
    EXPECT_EQ(ep->password, c.want.password);
    EXPECT_EQ(ep->db, c.want.db);
  }
}

TEST(ParseURL, RefusesOtherFormsWithoutShowingThePassword) {
  const std::vector<std::string> bad = {
      "http://u:hunter2@host",          "redis://u:hunter2@host/x",
      "redis://u:hunter2@host/-1",      "redis://u:hunter2@host/1/2",
      "redis://host?password=hunter2", "redis://u:hunter2@host:port",
      "not a url hunter2",
  };
  for (const auto& url : bad) {
    SCOPED_TRACE(url);
    auto ep = ParseURL(url);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().message().find("hunter2"), std::string::npos) << ep.error().message();
  }
}

class ConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto ep = ParseURL(testing::RedisURL());
    ASSERT_TRUE(ep.has_value());
    conn_ = Connection::Start(io_.get_executor(), *ep);
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  template <class T>
  T Run(Task<T> t) {
    return testing::RunAsync(io_, std::move(t));
  }

  Task<Result<Reply>> Exec(std::initializer_list<std::string_view> args) {
    Request req;
    req.Push(args);
    return Send(std::move(req));
  }
  Task<Result<Reply>> Send(Request req) { co_return co_await conn_->Exec(req); }

  asio::io_context io_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, KilledConnectionFailsInflightCommandsAndRedials) {
  auto id = Run(Exec({"CLIENT", "ID"}));
  ASSERT_TRUE(id.has_value() && id->IsInteger());
  const std::string own = std::to_string(id->integer);

  // Both commands leave in one batch; the server closes the connection
  // after answering the kill, so the GET behind it is never answered.
  auto [kill, get] = Run([&]() -> Task<std::tuple<Result<Reply>, Result<Reply>>> {
    using namespace asio::experimental::awaitable_operators;
    auto kill = Exec({"CLIENT", "KILL", "ID", own, "SKIPME", "no"});
    auto get = Exec({"GET", "qv:none"});
    co_return co_await (std::move(kill) && std::move(get));
  }());
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(get.error().message().starts_with("redis: connection lost")) << get.error().message();

  auto again = Run(Exec({"CLIENT", "ID"}));
  ASSERT_TRUE(again.has_value() && again->IsInteger()) << (again ? "" : again.error().message());
  EXPECT_NE(again->integer, id->integer);
}

TEST_F(ConnectionTest, ClosedConnectionRefusesCommands) {
  ASSERT_TRUE(Run(Exec({"PING"})).has_value());
  conn_->Close();
  auto r = Run(Exec({"PING"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

}  // namespace
}  // namespace qv::redis
