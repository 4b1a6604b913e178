/*
 * Formats log records as text or JSON lines and sends them out through a sink. Logger::Log builds
 * the complete line on the calling thread; for a file descriptor the sink appends it to the buffer
 * of an FdWriter, whose own thread swaps that buffer out and writes it. A mutex in each writer
 * guards the buffer, drop count and busy flag, but is not held during the write itself. An exit
 * handler gives the writers time to catch up, and a separate mutex guards the default logger.
 */
#include "platform/logger/logger.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "core/duration.hpp"
#include "core/text.hpp"
#include "platform/json/json.hpp"

namespace qv::logger {
namespace {

std::mutex g_default_mu;
std::shared_ptr<Logger> g_default;

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a number cast to Level that matches none of the four names, such as 2.
  return "INFO";
}

// "2026-12-14T08:02:35.123Z" (text) or with nanoseconds (JSON).
void AppendTime(std::string& out, bool nanos) {
  timespec ts{};
  // One reading supplies both the seconds and the fraction; two could straddle a second and
  // disagree.
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
  if (nanos) {
    n = std::snprintf(buf, sizeof buf, ".%09ldZ", static_cast<long>(ts.tv_nsec));
  } else {
    // The division truncates: 123999999 ns becomes .123, so rounding can never carry into a fourth
    // digit.
    n = std::snprintf(buf, sizeof buf, ".%03ldZ", static_cast<long>(ts.tv_nsec / 1000000));
  }
  out.append(buf, static_cast<std::size_t>(n));
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // Unsigned, because as signed chars the bytes from 0x80 up would be negative and pass the c <= '
  // ' test.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) {
      // Non-ASCII text is fine unquoted when it is valid UTF-8 and holds no
      // spaces; keep it simple and quote only what could break the line.
      if (c >= 0x80) continue;
      return true;
    }
  }
  return !IsValidUTF8(s);
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out.append(Quote(s));
  } else {
    out.append(s);
  }
}

// Log lines are not HTML: <, > and & stay as they are.
void AppendJSONString(std::string& out, std::string_view s) { json::AppendQuoted(out, s, false); }

template <class T>
void AppendNumber(std::string& out, T v) {
  // Large enough for the longest results, 20 characters for a 64-bit integer and 24 for a double
  // in shortest round-trip form, so the error code is not checked.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const Attr::Value& v, bool json) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          json ? AppendJSONString(out, x) : AppendTextString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Attr::DurationValue>) {
          // JSON carries the bare nanosecond count: 1.5 s becomes 1500000000.
          if (json) {
            AppendNumber(out, static_cast<std::int64_t>(x.d.count()));
          } else {
            out.append(FormatDuration(x.d));
          }
        } else {
          AppendNumber(out, x);
        }
      },
      v);
}

// The line of a warning record, as a logger of that format writes it.
std::string NoticeLine(bool json, std::string_view msg, std::string_view key, std::uint64_t n) {
  std::string line;
  if (json) {
    line.append("{\"time\":\"");
    AppendTime(line, true);
    line.append("\",\"level\":\"WARN\",\"msg\":");
    AppendJSONString(line, msg);
    line.push_back(',');
    AppendJSONString(line, key);
    line.push_back(':');
    AppendNumber(line, n);
    line.append("}\n");
  } else {
    line.append("time=");
    AppendTime(line, false);
    line.append(" level=WARN msg=");
    AppendTextString(line, msg);
    line.push_back(' ');
    line.append(key);
    line.push_back('=');
    AppendNumber(line, n);
    line.push_back('\n');
  }
  return line;
}

// Writes the records for one file descriptor on a thread of its own.
// Never destroyed: loggers may still log while the process exits.
class FdWriter {
public:
  static constexpr std::size_t kMaxPending = 4 << 20;

  // The thread starts in the body, when all members are already initialised. It is detached and
  // uses `this` for good, so the object must never be deleted.
  FdWriter(int fd, bool json) : fd_(fd), json_(json) {
    std::thread([this] { Loop(); }).detach();
  }

  // The writer of fd, made on first use; the first logger's format is the
  // one of its drop warnings.
  static FdWriter& For(int fd, bool json) {
    static std::mutex mu;
    static std::map<int, FdWriter*> writers;
    std::lock_guard lock(mu);
    FdWriter*& w = writers[fd];
    if (w == nullptr) {
      w = new FdWriter(fd, json);
      // Runs once, after `writers` is constructed, so the exit handler runs before that map is
      // destroyed. The two seconds apply to each writer in turn.
      static const bool flush_at_exit = [] {
        std::atexit([] {
          std::lock_guard lock(mu);
          for (auto& [fd, w] : writers) w->Drain(std::chrono::seconds(2));
        });
        return true;
      }();
      (void)flush_at_exit;
    }
    return *w;
  }

  void Write(std::string_view line) {
    {
      std::lock_guard lock(mu_);
      // Counts only waiting bytes, not the batch being written. With 4194204 bytes pending, a line
      // of 100 still fits and one of 101 is dropped whole.
      if (pending_.size() + line.size() > kMaxPending) {
        ++dropped_;
        return;
      }
      pending_.append(line);
    }
    ready_.notify_one();
  }

  // Waits until everything handed over so far is written, at most `limit`.
  void Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // An empty buffer is not enough: the last batch may have been swapped out but still be on its
    // way to the descriptor.
    drained_.wait_for(lock, limit, [this] { return pending_.empty() && !writing_; });
  }

private:
  void Loop() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        writing_ = false;
        drained_.notify_all();
        ready_.wait(lock, [this] { return !pending_.empty() || dropped_ > 0; });
        // Swapping keeps the lock short and hands the emptied batch's storage back to the callers
        // for reuse.
        batch.swap(pending_);
        // With a full batch the count stays, and since it also satisfies the wait above, the
        // warning goes out on a later pass.
        if (dropped_ > 0 && batch.size() < kMaxPending) {
          batch.append(NoticeLine(json_, "logger: records dropped", "dropped", dropped_));
          dropped_ = 0;
        }
        // Set before the lock is released, so Drain cannot see an empty buffer and an idle writer
        // while this batch is unwritten.
        writing_ = true;
      }
      WriteAll(batch);
      batch.clear();
      // clear() keeps the capacity, so storage that grew past the limit is given back here.
      if (batch.capacity() > kMaxPending) std::string().swap(batch);
    }
  }

  void WriteAll(std::string_view data) {
    while (!data.empty()) {
      // A write may take only part: after 300 of 1000 bytes, the next round offers the other 700.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking descriptor is full: wait up to 100 ms for room, then try again whatever
        // poll returned.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return;  // a closed or broken output: the records are lost
      }
    }
  }

  const int fd_;
  const bool json_;
  // Guards pending_, dropped_ and writing_; fd_ and json_ never change and are read without it.
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::string pending_;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
};

}  // namespace

std::shared_ptr<Logger> Logger::New(Level min, bool json) { return New(min, json, STDOUT_FILENO); }

std::shared_ptr<Logger> Logger::New(Level min, bool json, int fd) {
  // Capturing the reference is sound because For never deletes a writer, however long the logger
  // lives.
  FdWriter& w = FdWriter::For(fd, json);
  return New(min, json, [&w](std::string_view line) { w.Write(line); });
}

std::shared_ptr<Logger> Logger::New(Level min, bool json, Sink sink) {
  return std::make_shared<Logger>(min, json, std::move(sink));
}

void Logger::Log(Level l, std::string_view msg, Attrs attrs) {
  if (!Enabled(l)) return;
  std::string line;
  line.reserve(128 + msg.size());
  if (json_) {
    line.append("{\"time\":\"");
    AppendTime(line, true);
    line.append("\",\"level\":\"");
    line.append(LevelName(l));
    line.append("\",\"msg\":");
    AppendJSONString(line, msg);
    for (const Attr& a : attrs) {
      line.push_back(',');
      AppendJSONString(line, a.key);
      line.push_back(':');
      AppendValue(line, a.value, true);
    }
    line.append("}\n");
  } else {
    line.append("time=");
    AppendTime(line, false);
    line.append(" level=");
    line.append(LevelName(l));
    line.append(" msg=");
    AppendTextString(line, msg);
    for (const Attr& a : attrs) {
      line.push_back(' ');
      AppendTextString(line, a.key);
      line.push_back('=');
      AppendValue(line, a.value, false);
    }
    line.push_back('\n');
  }
  // Called on the logging thread without a lock, so a custom sink must cope with concurrent calls,
  // and must copy the line if it keeps it.
  sink_(line);
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(g_default_mu);
  // Created under the lock, so simultaneous first callers share one logger. A caller's copy stays
  // valid after SetDefault replaces it.
  if (!g_default) g_default = Logger::New(Level::Info, false);
  return g_default;
}

// Passing null makes the next Default() call create a fresh text logger.
void SetDefault(std::shared_ptr<Logger> l) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(l);
}

}  // namespace qv::logger
