// Signed-in users and their requests through the whole router, for the
// tests of the dashboard pages: each user is provisioned with a personal
// workspace and signed in with a session cookie.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "server/storage.hpp"

namespace qv::server::testing {
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;

class Dashboard : public Storage {
protected:
  void SetUp() override {
    // Workspaces, keys and credentials go with their users.
    db_->Exec("SET client_min_messages = warning; TRUNCATE users CASCADE");
    Storage::SetUp();
    Use(Config());
  }

  static config::Config Config() {
    auto c = TestConfig();
    c.SessionSecret = "a-session-secret-for-dashboard-tests";
    return c;
  }

  void Use(config::Config cfg) {
    cfg.DatabaseURL = db_->url();
    cfg.RedisURL = qv::testing::RedisURL();
    cfg_ = cfg;
    server_ = Server::New(Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(), db::New(db_->SharedPool()),
                               rdb_, executor_, nullptr});
    kit_ = KitOf(*server_);
    chain_ = server_->Router();
  }

  struct User {
    sqlcgen::User row;
    std::string org;     // the personal workspace
    std::string active;  // the workspace chosen with the switch; empty: the default one
  };

  User Provision(const std::string& email) {
    auto u = Run(server_->authService()->ProvisionUser(email, "", "", std::nullopt));
    EXPECT_TRUE(u) << u.error().message();
    auto org = Sql("SELECT organization_id FROM organization_members WHERE user_id = $1", {u->ID});
    return {*u, org.Rows() > 0 ? std::string(org.Value(0, 0)) : std::string(), {}};
  }

  std::string Cookie(const User& u) {
    auto t = auth::EncodeSession(cfg_.SessionKey(), u.row.ID, auth::Clock::now(), auth::kSessionLifetime,
                                  std::stoll(std::string(
                                      Sql("SELECT session_generation FROM users WHERE id = $1", {u.row.ID}).Value(0, 0))));
    return "qvl_session=" + *t;
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string location;
    std::map<std::string, std::string> headers;
    std::string header(const std::string& name) const { return headers.contains(name) ? headers.at(name) : ""; }
    bool has(std::string_view text) const { return body.find(text) != std::string::npos; }
  };

  Answer Do(const User& u, http::verb method, std::string target, std::string body = "") {
    std::string cookies = Cookie(u);
    if (!u.active.empty()) cookies += "; qvl_active_org=" + u.active;
    std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookies}};
    if (method == http::verb::post) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto req = MakeRequest(method, std::move(target), std::move(headers), "203.0.113.7:40000", std::move(body));
    ResponseWriter w;
    Run(chain_(req, w));
    Answer a{w.Status(), w.Body(), std::string(w.Header()[http::field::location]), {}};
    for (const auto& f : w.Header()) a.headers[std::string(f.name_string())] = std::string(f.value());
    return a;
  }
  Answer Get(const User& u, std::string target) { return Do(u, http::verb::get, std::move(target)); }
  Answer Post(const User& u, std::string target, std::string body = "") {
    return Do(u, http::verb::post, std::move(target), std::move(body));
  }

  // One value of the first row of a query, as text ("" for NULL or none).
  std::string Scalar(const std::string& sql, std::vector<postgres::Param> params = {}) {
    auto r = Sql(sql, std::move(params));
    if (r.Rows() == 0 || r.IsNull(0, 0)) return "";
    return std::string(r.Value(0, 0));
  }

  config::Config cfg_;
  Handler chain_;
};

}  // namespace qv::server::testing
