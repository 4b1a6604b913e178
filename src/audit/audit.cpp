#include "audit/audit.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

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

}  // namespace

std::string Storable(std::string_view s) {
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
  return clean;
}

namespace {

// A header value as the database can store it, cut to max bytes without
// splitting a character.
std::optional<std::string> HeaderText(std::string_view s, std::size_t max) {
  return OrNull(std::string(CutUTF8(Storable(s), max)));
}

// The NUL characters JSON text may hold as the escape \u0000: jsonb
// refuses them, so each string and member name that holds one is rewritten
// with U+FFFD. Other text is kept as written (numbers keep their digits).
bool HasEscapedNUL(std::string_view json) {
  for (std::size_t at = json.find("\\u0000"); at != std::string_view::npos; at = json.find("\\u0000", at + 1)) {
    // An even run of backslashes before it escapes a backslash, not a NUL.
    std::size_t slashes = 0;
    while (at > slashes && json[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return true;
  }
  return false;
}

void ReplaceNUL(boost::json::value& v) {
  if (auto* s = v.if_string()) {
    if (s->find('\0') != boost::json::string::npos) *s = Storable(std::string_view(*s));
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) ReplaceNUL(e);
  } else if (auto* o = v.if_object()) {
    boost::json::object clean;
    for (auto& [k, e] : *o) {
      ReplaceNUL(e);
      clean[Storable(std::string_view(k))] = std::move(e);
    }
    *o = std::move(clean);
  }
}

// Raw JSON for a nullable jsonb parameter, where the empty text is NULL:
// text that does not parse as JSON would make the whole insert fail.
std::string StorableJSON(const std::optional<std::string>& v) {
  if (!v) return {};
  std::string text = Storable(*v);
  boost::system::error_code ec;
  auto parsed = boost::json::parse(text, ec);
  if (ec) return {};
  if (!HasEscapedNUL(text)) return text;
  ReplaceNUL(parsed);
  return boost::json::serialize(parsed);
}

sqlcgen::InsertAdminAuditLogParams Params(const Entry& e) {
  sqlcgen::InsertAdminAuditLogParams p;
  p.ID = id::New();
  p.AdminID = OrNull(e.AdminID);
  p.Action = Storable(e.Action);
  p.TargetType = Storable(e.TargetType);
  p.TargetID = OrNull(Storable(e.TargetID));
  p.Reason = OrNull(Storable(e.Reason));
  p.Before = StorableJSON(e.Before);
  p.After = StorableJSON(e.After);
  p.IpAddress = HeaderText(HostPart(TrimSpace(e.IP)), kMaxIP);
  p.UserAgent = HeaderText(e.UserAgent, kMaxUserAgent);
  p.AdminEmail = OrNull(Storable(e.AdminEmail));
  return p;
}

Task<Result<void>> Insert(const sqlcgen::Queries& q, logger::Logger& log, const Entry& e) {
  if (e.Action.empty()) co_return Fail(Error::New("audit: jejak tanpa aksi"));
  const auto p = Params(e);
  auto r = co_await q.InsertAdminAuditLog(p);
  if (!r) {
    log.Error("audit: gagal menulis jejak", {{"action", p.Action}, {"target", p.TargetID.value_or("")}, {"err", r.error()}});
    co_return Fail(r.error());
  }
  co_return Ok();
}

// Owns everything it uses, so the task may outlive the caller's entry.
Task<Result<void>> WriteOnPool(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log, Entry e) {
  if (!store || e.Action.empty()) co_return Ok();
  co_return co_await Insert(store->Q(), *log, e);
}

}  // namespace

Writer::Writer(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log)
    : store_(std::move(store)), log_(logger::OrDefault(std::move(log))) {}

Task<Result<void>> Writer::Record(const Entry& e) const { return WriteOnPool(store_, log_, e); }

Task<Result<void>> Writer::Write(const sqlcgen::Queries& q, const Entry& e) const {
  // e stays the caller's until the write ends: the caller awaits it inside
  // its transaction.
  co_return co_await Insert(q, *log_, e);
}

std::shared_ptr<Writer> New(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log) {
  return std::make_shared<Writer>(std::move(store), std::move(log));
}

}  // namespace qv::audit
