// The user's last activity, stamped at most once a minute.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/expiry_memo.hpp"

namespace qv::db {
class Store;
}
namespace qv::logger {
class Logger;
}

namespace qv::web {

class Activity : public std::enable_shared_from_this<Activity> {
public:
  // Detached stamps run on executor. Without a store nothing is stamped.
  Activity(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log,
           boost::asio::any_io_executor executor);

  // Stamps the user's last activity, at most once a minute; never fails.
  Task<void> Touch(std::string user_id);
  // The same, detached from the caller with its own 5-second limit; within
  // the minute after this worker sent one, nothing is sent for the user.
  void TouchAsync(std::string user_id);

private:
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<logger::Logger> log_;
  boost::asio::any_io_executor executor_;
  ExpiryMemo stamped_;  // users this worker stamped within the minute
};

}  // namespace qv::web
