// Structured logging: one line per record, as key=value text or as a JSON
// object, with the levels debug, info, warn and error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace qv::logger {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key/value pair of a record. Attributes only live for the call that
// logs them, so texts are borrowed, not copied.
struct Attr {
  struct DurationValue {
    std::chrono::nanoseconds d;
  };
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, DurationValue>;

  std::string_view key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const qv::Error& e) : key(k), value(std::string_view(e.message())) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(DurationValue{std::chrono::duration_cast<std::chrono::nanoseconds>(d)}) {}
};

using Attrs = std::initializer_list<Attr>;

class Logger {
public:
  // Receives each finished line, newline included.
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing to standard output, as New(min, json, STDOUT_FILENO).
  static std::shared_ptr<Logger> New(Level min, bool json);
  // A logger writing to a file descriptor. Records are handed to a writer
  // thread (one per descriptor, shared by its loggers), so a slow reader
  // never holds up a thread that logs; each record is written whole. While
  // more than 4 MiB wait, further records are dropped and later counted in
  // a "logger: records dropped" warning. What waits at exit is written
  // within 2 seconds.
  static std::shared_ptr<Logger> New(Level min, bool json, int fd);
  // A logger writing to the given sink (tests, or other outputs).
  static std::shared_ptr<Logger> New(Level min, bool json, Sink sink);

  bool Enabled(Level l) const noexcept { return static_cast<int>(l) >= static_cast<int>(min_); }

  void Log(Level l, std::string_view msg, Attrs attrs = {});
  void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::Error, msg, attrs); }

  Logger(Level min, bool json, Sink sink) : min_(min), json_(json), sink_(std::move(sink)) {}

private:
  Level min_;
  bool json_;
  Sink sink_;
};

// The process-wide default logger: text at info level on standard output
// until the server start-up installs its own.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> l);

// A given logger, or the default when none was given.
inline std::shared_ptr<Logger> OrDefault(std::shared_ptr<Logger> l) { return l ? l : Default(); }

}  // namespace qv::logger
