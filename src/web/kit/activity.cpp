/*
 * Records when a user was last active, throttled twice. TouchAsync first asks the in-memory memo
 * and, when it holds no fresh entry for the user, spawns a detached coroutine that runs Touch
 * under a time limit. Touch then passes a threshold to the database update, which has its own say.
 * Outcomes go to the debug log, so callers are not told of them.
 */
#include "web/kit/activity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "db/store.hpp"
#include "platform/logger/logger.hpp"

namespace qv::web {

Activity::Activity(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log,
                   boost::asio::any_io_executor executor)
    : store_(std::move(store)), log_(std::move(log)), executor_(std::move(executor)) {}

Task<void> Activity::Touch(std::string user_id) {
  if (!store_ || user_id.empty()) co_return;
  const auto threshold =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) -
      std::chrono::seconds(60);
  sqlcgen::TouchUserActivityThrottledParams p{user_id, threshold};
  auto n = co_await store_->Q().TouchUserActivityThrottled(p);
  // A count of zero is not an error: the update matched no row, and nothing is logged.
  if (!n) {
    log_->Debug("aktivitas pengguna gagal dicatat", {{"user_id", user_id}, {"err", n.error()}});
  } else if (*n > 0) {
    log_->Debug("aktivitas pengguna diperbarui", {{"user_id", user_id}});
  }
}

void Activity::TouchAsync(std::string user_id) {
  if (!store_ || user_id.empty()) return;
  const auto now = ExpiryMemo::Clock::now();
  if (stamped_.Fresh(user_id, now)) return;
  // Marked before the write is sent, so calls arriving meanwhile are dropped. A write that fails
  // is not repeated from here until the 60 seconds pass.
  stamped_.Mark(user_id, now + std::chrono::seconds(60), now);
  // Keeps the object alive until the detached work ends; it requires that the Activity is owned by
  // a shared_ptr.
  auto self = shared_from_this();
  boost::asio::co_spawn(
      executor_,
      [self, user_id = std::move(user_id)]() -> Task<void> {
        // The object and the id are handed over as parameters, which the coroutine's frame holds
        // itself, rather than as captures, which live only as long as the lambda.
        auto r = co_await WithTimeout<void>(std::chrono::seconds(5), [](std::shared_ptr<Activity> a,
                                                                       std::string id) -> Task<Result<void>> {
          co_await a->Touch(std::move(id));
          co_return Ok();
        }(self, user_id));
        if (!r) self->log_->Debug("aktivitas pengguna gagal dicatat", {{"user_id", user_id}, {"err", r.error()}});
      },
      boost::asio::detached);
}

}  // namespace qv::web
