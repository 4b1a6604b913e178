// Test doubles of the cron package: an in-memory lock store, a recorder that
// keeps its records, captured log lines and a process time zone for a test.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cron/lock.hpp"
#include "cron/recorder.hpp"
#include "platform/logger/logger.hpp"

namespace qv::cron::testing {

// Waits d, or until cancelled: then it reports ErrCanceled, as an operation
// of a cancelled task would.
inline Task<qv::Result<void>> Sleep(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  if (ec) co_return Fail(ErrCanceled);
  co_return Ok();
}

// Keys without expiry; each operation can be made to fail.
class FakeLockStore final : public LockStore {
public:
  Task<qv::Result<bool>> CompareAndDelete(std::string key, std::string value) override {
    co_await Yield();
    std::lock_guard lk(mu);
    if (fail_delete) co_return Fail("hapus gagal");
    auto it = keys.find(key);
    if (it == keys.end() || it->second != value) co_return false;
    keys.erase(it);
    co_return true;
  }
  Task<qv::Result<bool>> CompareAndExpire(std::string key, std::string value, Duration) override {
    co_await Yield();
    co_await Delay(renew_delay);
    std::lock_guard lk(mu);
    ++renewals;
    if (fail_expire) co_return Fail("perpanjang gagal");
    auto it = keys.find(key);
    co_return it != keys.end() && it->second == value;
  }
  std::string Key(std::string_view a, std::string_view b, std::string_view c) const override {
    return "t:" + std::string(a) + ":" + std::string(b) + ":" + std::string(c);
  }
  Task<qv::Result<bool>> SetStringNX(std::string key, std::string value, Duration) override {
    co_await Yield();
    co_await Delay(set_delay);
    std::lock_guard lk(mu);
    if (fail_set) co_return Fail("set gagal");
    co_return keys.emplace(key, value).second;
  }

  std::optional<std::string> Get(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard lk(mu);
    keys[key] = value;
  }

  std::mutex mu;
  std::map<std::string, std::string> keys;
  bool fail_set = false, fail_expire = false, fail_delete = false;
  // How long a take or a renewal is on its way; cancelling the caller does
  // not stop it, as with an answer already sent by the server.
  Duration set_delay{}, renew_delay{};
  int renewals = 0;

private:
  static Task<void> Delay(Duration d) {
    if (d <= Duration::zero()) co_return;
    co_await boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor, Sleep(d),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  }
  // Suspends once, as a network round trip would.
  static Task<void> Yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
};

class MemRecorder final : public Recorder {
public:
  Task<qv::Result<std::int64_t>> Prune(TimePoint cutoff) override {
    std::lock_guard lk(mu);
    prunes.push_back(cutoff);
    co_return 0;
  }
  Task<qv::Result<void>> Record(const RunRecord& r) override {
    RunRecord copy = r;
    std::lock_guard lk(mu);
    if (explode) throw std::runtime_error("rekam meledak");
    if (fail) co_return Fail("simpan gagal");
    records.push_back(std::move(copy));
    co_return Ok();
  }
  std::vector<RunRecord> Records() {
    std::lock_guard lk(mu);
    return records;
  }

  std::mutex mu;
  std::vector<RunRecord> records;
  std::vector<TimePoint> prunes;
  bool fail = false;
  bool explode = false;  // Record throws
};

// Every line logged at debug level and above.
struct LogCapture {
  std::shared_ptr<logger::Logger> log = logger::Logger::New(logger::Level::Debug, false, [this](std::string_view l) {
    std::lock_guard lk(mu);
    text += l;
  });
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  bool Has(std::string_view s) { return Text().find(s) != std::string::npos; }
  int Count(std::string_view s) {
    const std::string t = Text();
    int n = 0;
    for (auto at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lk(mu);
    text.clear();
  }

  std::mutex mu;
  std::string text;
};

// The process time zone for the life of the object.
class ScopedTZ {
public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  std::optional<std::string> old_;
};

// "2024-01-31T10:17:30Z" (seconds, optional milliseconds) as a time point.
inline TimePoint At(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  TimePoint t = Clock::from_time_t(timegm(&tm));
  if (rest != nullptr && *rest == '.') t += std::chrono::milliseconds(std::atoi(rest + 1));
  return t;
}

inline std::string UTC(TimePoint t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace qv::cron::testing
