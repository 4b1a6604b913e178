/*
 * Runs audit entries through a Writer on a real test database and compares the stored columns, as
 * text, with what each case expects. One table drives it: the audit table and the captured log are
 * emptied, Record is run, and then the row count, the listed columns and the log are checked.
 * Record gives the test no result to inspect, so a failed write shows as a missing row plus a log
 * line.
 */
#include "audit/audit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "db/testdb.hpp"

namespace qv::audit {
namespace {

TEST(Writer, StoresOneRowPerEntryAndOnlyLogsFailures) {
  testing::TestDatabase db;
  db.Exec("INSERT INTO users (id, email) VALUES ('u1', 'admin@x')");
  std::mutex mu;
  std::string logged;
  // Logs at Debug, so a case that expects silence also fails on a line of low severity.
  auto log = logger::Logger::New(logger::Level::Debug, false, [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  auto writer = New(db::New(db.SharedPool()), log);

  const std::string e_acute = "\xC3\xA9";
  // Some expectations need tracing. 254 letters followed by the two bytes of é come back as 254
  // letters, so a cut drops a split character whole. The adjacent bytes FF FE become one
  // replacement character, not two. In the escaped case the JSON text holds a backslash pair
  // before u0000, which is a literal backslash and no NUL, so it stays as written.
  struct Case {
    std::string name;
    Entry entry;
    // Columns left out of the map are not checked. Stored states are compared in the database's
    // own rendering: {"rate_in":"1.5","active":true} reads back with "active" first and a space
    // after each colon.
    std::map<std::string, std::string> want;  // column -> stored text; empty: no row
    std::string log;                          // what the log must hold; empty: nothing
  } cases[] = {
      {"no action, no row", {.AdminID = "u1", .TargetType = "model"}, {}, ""},
      {"empty texts store NULL",
       {.Action = "model.create", .TargetType = "model"},
       {{"admin_id", "NULL"}, {"target_type", "model"}, {"target_id", "NULL"}, {"reason", "NULL"},
        {"before", "NULL"}, {"after", "NULL"}, {"ip_address", "NULL"}, {"user_agent", "NULL"}},
       ""},
      {"state after only",
       {.AdminID = "u1", .Action = "model.update", .TargetType = "model", .TargetID = "m1", .Reason = "harga baru",
        .After = R"({"rate_in":"1.5","active":true})"},
       {{"admin_id", "u1"}, {"target_id", "m1"}, {"reason", "harga baru"}, {"before", "NULL"},
        {"after", R"({"active": true, "rate_in": "1.5"})"}},
       ""},
      {"state that is not JSON stores NULL",
       {.Action = "model.update", .TargetType = "model", .Before = "{oops", .After = ""},
       {{"before", "NULL"}, {"after", "NULL"}},
       ""},
      {"cuts keep whole characters",
       {.Action = "user.grant_credit", .TargetType = "user", .IP = std::string(70, '1'),
        .UserAgent = std::string(254, 'a') + e_acute + "tail"},
       {{"ip_address", std::string(64, '1')}, {"user_agent", std::string(254, 'a')}},
       ""},
      {"bytes that are not UTF-8 are replaced, not lost",
       {.Action = "user.grant_credit", .TargetType = "user", .IP = std::string("10.0.0.1\0", 9),
        .UserAgent = "curl\xFF\xFE/8" + e_acute},
       {{"ip_address", "10.0.0.1\xEF\xBF\xBD"}, {"user_agent", "curl\xEF\xBF\xBD/8" + e_acute}},
       ""},
      {"what a caller typed is stored with NUL and bad bytes replaced",
       {.AdminEmail = std::string("a\0@x", 4), .Action = "user.grant_credit", .TargetType = "user",
        .TargetID = std::string("u\0", 2), .Reason = std::string("a\0b\xFF", 4)},
       {{"reason", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}, {"target_id", "u\xEF\xBF\xBD"},
        {"admin_email", "a\xEF\xBF\xBD@x"}},
       ""},
      {"state holding NUL or bad bytes keeps its other text as written",
       {.Action = "model.update", .TargetType = "model",
        .Before = R"({"name":"a\u0000b","rate":"1.50"})", .After = "{\"k\":\"x\xFFy\",\"esc\":\"\\\\u0000\"}"},
       {{"before", "{\"name\": \"a\xEF\xBF\xBD" "b\", \"rate\": \"1.50\"}"},
        {"after", "{\"k\": \"x\xEF\xBF\xBD" "y\", \"esc\": \"\\\\u0000\"}"}},
       ""},
      {"a long target is stored whole",
       {.Action = "market.fetch", .TargetType = "market", .TargetID = "https://example.com/" + std::string(200, 'p')},
       {{"target_id", "https://example.com/" + std::string(200, 'p')}},
       ""},
      {"the client address is stored without its port",
       {.Action = "user.role", .TargetType = "user", .IP = "203.0.113.7:51234"},
       {{"ip_address", "203.0.113.7"}},
       ""},
      {"an IPv6 client address too",
       {.Action = "user.role", .TargetType = "user", .IP = "[2001:db8::7]:443"},
       {{"ip_address", "2001:db8::7"}},
       ""},
      {"an action too long for its column is logged",
       {.Action = std::string(65, 'x'), .TargetType = "model", .TargetID = "m9"},
       {},
       "audit: gagal menulis jejak"},
  };
  // Both are cleared for each case, since the count below covers the whole table and the log check
  // covers all captured text.
  for (const auto& c : cases) {
    db.Exec("DELETE FROM admin_audit_logs");
    logged.clear();
    db.Run(writer->Record(c.entry));
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM admin_audit_logs"), c.want.empty() ? "0" : "1") << c.name;
    for (const auto& [col, want] : c.want) {
      EXPECT_EQ(db.Scalar("SELECT " + col + " FROM admin_audit_logs"), want) << c.name << ": " << col;
    }
    if (c.log.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      // The line has to identify the lost entry by itself: the full 65-character action, the
      // target and the error, because no row is left to look it up in.
      EXPECT_NE(logged.find(c.log), std::string::npos) << c.name << ": " << logged;
      EXPECT_NE(logged.find("action=" + c.entry.Action), std::string::npos) << logged;
      EXPECT_NE(logged.find("target=" + c.entry.TargetID), std::string::npos) << logged;
      EXPECT_NE(logged.find("err="), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace qv::audit
