/*
 * Checks that Activity::Touch stamps a user's last activity when the stored time is old enough and
 * skips the write when it is fresh, by comparing the column's text around each call and counting
 * the log lines.
 */
#include <gtest/gtest.h>

#include "db/store.hpp"
#include "server/storage.hpp"
#include "web/kit/activity.hpp"

namespace qv::web {
using namespace ::qv::server::testing;
using ::qv::server::Server;
namespace {

class ActivityStamp : public Storage {};

TEST_F(ActivityStamp, StampedAtMostOnceAMinute) {
  // Two minutes is past the one-minute limit, so the first Touch has to write.
  Sql("INSERT INTO users (id, email, role, last_activity_at) VALUES ('u1', 'a@example.com', 'USER', "
      "now() - interval '2 minutes')");
  const auto stamp = [&]() -> std::string { return std::string(Sql("SELECT last_activity_at::text FROM users WHERE id = 'u1'").Value(0, 0)); };
  Activity activity(db::New(db_->SharedPool()), logs_.Logger(), executor_);
  const std::string before(stamp());
  Run(activity.Touch("u1"));
  const std::string first(stamp());
  EXPECT_NE(first, before);
  Run(activity.Touch("u1"));
  EXPECT_EQ(std::string(stamp()), first);
  EXPECT_EQ(logs_.Matching("aktivitas pengguna diperbarui").size(), 1u);
  // Nothing happens, and nothing fails, for an unknown or empty id.
  Run(activity.Touch(""));
  Run(activity.Touch("nobody"));
  // Still the single line from the first Touch: neither id was logged as updated.
  EXPECT_EQ(logs_.Matching("aktivitas pengguna").size(), 1u);
}

}  // namespace
}  // namespace qv::web
