#include "platform/postgres/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::postgres::detail {
namespace {

std::map<std::string, std::string> AsMap(const ConnConfig& c) {
  return {c.options.begin(), c.options.end()};
}

TEST(ParseConnString, TakesOutPoolOptionsAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* conn;
    std::map<std::string, std::string> want;  // a subset of the options
    std::optional<std::int32_t> max;
    int timeout_s = 0;
  };
  const Case cases[] = {
      {"url",
       "postgres://app:pw@db.internal:6543/main?sslmode=disable&pool_max_conns=7&pool_min_conns=5"
       "&application_name=gw&pool_max_conn_lifetime=1h&pool_max_conn_idle_time=10m"
       "&pool_health_check_period=30s&pool_max_conn_lifetime_jitter=5s",
       {{"user", "app"},
        {"password", "pw"},
        {"host", "db.internal"},
        {"port", "6543"},
        {"dbname", "main"},
        {"sslmode", "disable"},
        {"application_name", "gw"}},
       7},
      {"url with several hosts and ports",
       "postgres://u:p%40ss@h1:5432,h2:5433/db?pool_max_conns=2&target_session_attrs=read-write",
       {{"host", "h1,h2"}, {"port", "5432,5433"}, {"password", "p@ss"}, {"target_session_attrs", "read-write"}},
       2},
      {"url with only pool options", "postgresql://h/db?pool_min_conns=2", {{"host", "h"}, {"dbname", "db"}}, {}},
      {"url with encoded key", "postgres://h/db?pool%5fmax_conns=3&connect_timeout=1", {{"host", "h"}}, 3, 2},
      {"keywords", "host=h pool_max_conns = 3 dbname='my db' pool_health_check_period=1m user=a\\ b",
       {{"host", "h"}, {"dbname", "my db"}, {"user", "a b"}}, 3},
      {"quoted keyword value with escapes", "password='it\\'s' pool_min_conns=1 host=h",
       {{"password", "it's"}, {"host", "h"}}, {}},
      {"connect timeout", "host=h connect_timeout=9", {{"connect_timeout", "9"}}, {}, 9},
  };
  for (const auto& c : cases) {
    auto got = ParseConnString(c.conn);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    const auto opts = AsMap(*got);
    for (const auto& [k, v] : c.want) {
      auto it = opts.find(k);
      ASSERT_NE(it, opts.end()) << c.name << ": missing " << k;
      EXPECT_EQ(it->second, v) << c.name << ": " << k;
    }
    for (const auto& [k, v] : opts) EXPECT_FALSE(k.starts_with("pool_")) << c.name << ": " << k;
    EXPECT_EQ(got->pool_max_conns, c.max) << c.name;
    EXPECT_EQ(got->connect_timeout.count(), c.timeout_s) << c.name;
  }
}

TEST(ParseConnString, RefusesBadInputWithoutShowingThePassword) {
  struct Case {
    const char* name;
    const char* conn;
    const char* want;  // part of the message
  };
  const Case cases[] = {
      {"unknown url parameter", "postgres://u:Secr3tPw@h/db?nosuch=1", "invalid URI query parameter: \"nosuch\""},
      {"bad escape in the password", "postgres://u:Secr3tPw%zz@h/db", "invalid URL: "},
      {"bad escape in a password parameter", "postgres://h/db?password=Secr3tPw%zz", "invalid URL: "},
      {"blank in the query", "postgres://h/db?password=Secr3tPw&options=-c x", "invalid URL: "},
      {"unknown keyword", "password=Secr3tPw host=h nosuch=1", "invalid connection option \"nosuch\""},
      {"missing equals", "password=Secr3tPw host", "missing \"=\""},
      {"bad pool maximum", "postgres://u:Secr3tPw@h/db?pool_max_conns=lots", "invalid pool_max_conns: \"lots\""},
      {"pool maximum of zero", "host=h pool_max_conns=0", "invalid pool_max_conns: \"0\""},
      {"bad pool duration", "host=h pool_max_conn_idle_time=soon", "invalid pool_max_conn_idle_time: \"soon\""},
      {"bad connect timeout", "host=h connect_timeout=soon", "invalid connect_timeout: \"soon\""},
  };
  for (const auto& c : cases) {
    auto got = ParseConnString(c.conn);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.error().message().find("Secr3tPw"), std::string::npos) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace qv::postgres::detail
