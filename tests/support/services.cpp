/*
 * Gives tests their own databases, key namespaces and Redis users on shared servers whose URLs
 * come from environment variables. Names share one suffix helper, so tests running side by side
 * stay apart. The two classes create their resource in the constructor and remove it in the
 * destructor. Problems are reported with ADD_FAILURE and not thrown, so callers carry on with
 * empty strings and have to check for them.
 */
#include "support/services.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstdlib>
#include <istream>
#include <random>
#include <vector>

namespace qv::testing {
namespace {

std::string EnvOrFail(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test.sh, "
                  << "or export the variables printed by scripts/services.sh env";
    return "";
  }
  return v;
}

std::string RandomSuffix() {
  // The process id separates parallel test programs and the counter separates calls within one.
  // Digits and underscores alone let the result go into SQL unquoted.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

// Replaces the database name (the URL path) of a postgres:// URL.
std::string WithDatabase(const std::string& url, const std::string& db) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const auto query = url.find('?', slash == std::string::npos ? 0 : slash);
  std::string base = slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return base + "/" + db + tail;
}

void ExecOn(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << "connect " << url << ": " << PQerrorMessage(c);
    // libpq needs PQfinish even after a failed connect, to free the connection object.
    PQfinish(c);
    return;
  }
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "exec failed: " << PQerrorMessage(c) << "\n" << sql;
  }
  PQclear(r);
  PQfinish(c);
}

}  // namespace

std::string PostgresAdminURL() { return EnvOrFail("QV_TEST_DATABASE_URL"); }

TempDatabase::TempDatabase() {
  const std::string admin = PostgresAdminURL();
  // name_ stays empty here, which tells the destructor that there is nothing to drop.
  if (admin.empty()) return;
  name_ = "qv_t_" + RandomSuffix();
  ExecOn(admin, "CREATE DATABASE " + name_);
  url_ = WithDatabase(admin, name_);
}

TempDatabase::~TempDatabase() {
  if (name_.empty()) return;
  // Read directly, since EnvOrFail would add a test failure during cleanup.
  const char* admin = std::getenv("QV_TEST_DATABASE_URL");
  if (admin == nullptr) return;
  // FORCE ends sessions still connected to the database, which would otherwise make the drop fail.
  ExecOn(admin, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

void TempDatabase::Exec(const std::string& sql) const {
  if (url_.empty()) return;
  ExecOn(url_, sql);
}

std::string RedisURL() { return EnvOrFail("QV_TEST_REDIS_URL"); }

std::string RedisClusterURL() { return EnvOrFail("QV_TEST_REDIS_CLUSTER_URL"); }

std::string UniqueNamespace(const std::string& prefix) { return prefix + "_" + RandomSuffix(); }

namespace {

// One command to the test Redis on a connection of its own; the first line
// of the reply, or "" when the server cannot be reached.
std::string RedisCommand(const std::vector<std::string>& argv) {
  namespace asio = boost::asio;
  const std::string text = RedisURL();
  auto url = boost::urls::parse_uri(text);
  if (!url) return "";
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address(std::string(url->host_address())), url->port_number()));
    // Each argument is sent with its length, so none needs quoting: {"ACL", "DELUSER"} becomes *2,
    // $3, ACL, $7, DELUSER, each ended by CR LF.
    std::string out = "*" + std::to_string(argv.size()) + "\r\n";
    for (const auto& a : argv) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    asio::write(sock, asio::buffer(out));
    asio::streambuf reply;
    asio::read_until(sock, reply, "\r\n");
    std::string line;
    std::istream in(&reply);
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

ScriptlessRedisUser::ScriptlessRedisUser() : name_(UniqueNamespace("scriptless")) {
  // Redis applies these rules from left to right, so the two removals must come after +@all.
  const std::string said =
      RedisCommand({"ACL", "SETUSER", name_, "on", ">pw", "~*", "&*", "+@all", "-fcall", "-function"});
  if (said != "+OK") ADD_FAILURE() << "ACL SETUSER: " << said;
  const std::string text = RedisURL();
  if (auto parsed = boost::urls::parse_uri(text)) {
    boost::urls::url u(*parsed);
    u.set_user(name_);
    u.set_password("pw");
    url_ = std::string(u.buffer());
  }
}

ScriptlessRedisUser::~ScriptlessRedisUser() { RedisCommand({"ACL", "DELUSER", name_}); }

// SETUSER changes an existing user in place, so the password and the other rights stay as they
// were.
void ScriptlessRedisUser::AllowScripts() {
  const std::string said = RedisCommand({"ACL", "SETUSER", name_, "+fcall", "+function"});
  if (said != "+OK") ADD_FAILURE() << "ACL SETUSER: " << said;
}

}  // namespace qv::testing
