#include "audit/audit.hpp"

#include <boost/json/parse.hpp>

#include "core/hostport.hpp"
#include "core/text.hpp"
#include "platform/id/id.hpp"

namespace qv::audit {
namespace {

constexpr std::size_t kMaxIP = 64;
constexpr std::size_t kMaxUserAgent = 255;

std::optional<std::string> OrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Raw JSON for a nullable jsonb parameter, where the empty text is NULL:
// text that does not parse as JSON would make the whole insert fail.
std::string JSONOrEmpty(const std::optional<std::string>& v) {
  if (!v) return {};
  boost::system::error_code ec;
  boost::json::parse(*v, ec);
  return ec ? std::string() : *v;
}

// The length of the well-formed UTF-8 character at s[i], or 0 for a byte
// that starts none. NUL counts as malformed: no text column can hold it.
std::size_t CharLen(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return c == 0 ? 0 : 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// A header value as the database can store it, cut to max bytes: each run
// of bytes that are not UTF-8 becomes U+FFFD, and the cut never splits a
// character. PostgreSQL refuses malformed text, and the row would be lost.
std::optional<std::string> HeaderText(std::string_view s, std::size_t max) {
  std::string clean;
  clean.reserve(s.size());
  bool bad_run = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = CharLen(s, i);
    if (n == 0) {
      if (!bad_run) clean += "\xEF\xBF\xBD";
      bad_run = true;
      ++i;
      continue;
    }
    clean.append(s.substr(i, n));
    bad_run = false;
    i += n;
  }
  return OrNull(std::string(CutUTF8(clean, max)));
}

// Owns everything it uses, so the task may outlive the caller's entry.
Task<void> Write(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log, Entry e) {
  if (!store || e.Action.empty()) co_return;
  sqlcgen::InsertAdminAuditLogParams p;
  p.ID = id::New();
  p.AdminID = OrNull(e.AdminID);
  p.Action = e.Action;
  p.TargetType = e.TargetType;
  p.TargetID = OrNull(e.TargetID);
  p.Reason = OrNull(e.Reason);
  p.Before = JSONOrEmpty(e.Before);
  p.After = JSONOrEmpty(e.After);
  p.IpAddress = HeaderText(HostPart(TrimSpace(e.IP)), kMaxIP);
  p.UserAgent = HeaderText(e.UserAgent, kMaxUserAgent);
  auto r = co_await store->Q().InsertAdminAuditLog(p);
  if (!r) log->Error("audit: gagal menulis jejak", {{"action", e.Action}, {"target", e.TargetID}, {"err", r.error()}});
}

}  // namespace

Writer::Writer(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log)
    : store_(std::move(store)), log_(logger::OrDefault(std::move(log))) {}

Task<void> Writer::Record(const Entry& e) const { return Write(store_, log_, e); }

std::shared_ptr<Writer> New(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log) {
  return std::make_shared<Writer>(std::move(store), std::move(log));
}

}  // namespace qv::audit
