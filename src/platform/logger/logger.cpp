#include "platform/logger/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/duration.hpp"
#include "core/text.hpp"

namespace qv::logger {
namespace {

std::mutex g_default_mu;
std::shared_ptr<Logger> g_default;

void WriteStdout(std::string_view line) {
  // One write per record keeps lines whole; concurrent writers are
  // serialised so that a short write cannot interleave with another.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// "2026-12-14T08:02:35.123Z" (text) or with nanoseconds (JSON).
void AppendTime(std::string& out, bool nanos) {
  timespec ts{};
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
    n = std::snprintf(buf, sizeof buf, ".%03ldZ", static_cast<long>(ts.tv_nsec / 1000000));
  }
  out.append(buf, static_cast<std::size_t>(n));
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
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

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c >= 0x80) {
      // Keep valid UTF-8 as it is; replace a broken byte with U+FFFD.
      std::size_t n = 0;
      if (c >= 0xC2 && c <= 0xDF) n = 2;
      else if (c >= 0xE0 && c <= 0xEF) n = 3;
      else if (c >= 0xF0 && c <= 0xF4) n = 4;
      if (n != 0 && i + n <= s.size() && IsValidUTF8(s.substr(i, n))) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out.append("\\ufffd");
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

template <class T>
void AppendNumber(std::string& out, T v) {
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

}  // namespace

std::shared_ptr<Logger> Logger::New(Level min, bool json) { return New(min, json, WriteStdout); }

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
  sink_(line);
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) g_default = Logger::New(Level::Info, false);
  return g_default;
}

void SetDefault(std::shared_ptr<Logger> l) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(l);
}

}  // namespace qv::logger
