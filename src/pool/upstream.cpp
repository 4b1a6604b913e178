/*
 * Turns one upstream answer into decisions and texts, with no state kept between calls.
 * classifyStatus sorts a failed status into a kind and flags; it asks retryAfter for the wait on a
 * 429 and lets namesInvalidRequest look into the body of a 5xx. upstreamMessage draws a readable
 * message from the body, and cleanText redacts and shortens a text. encodeCircuit and
 * decodeCircuit are a pair: what one leaves out, the other fills from the defaults of
 * CircuitRecord.
 */
#include "pool/upstream.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "catalog/service/probe.hpp"
#include "core/text.hpp"
#include "wire/payload.hpp"

namespace qv::pool::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultRetry = 30s;
// Bounds only the raw-body fallback of upstreamMessage, not a message found in JSON.
constexpr std::size_t kMessageBytes = 400;
// Beyond any cooldown the circuit keeps; stops the seconds from overflowing.
constexpr std::int64_t kRetryCapSeconds = 86'400;

// The three date forms HTTP allows, in order of preference.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(const std::string& s) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    // Fresh for each form, since a strptime that fails midway may already have filled some fields.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), form, &tm);
    // The form must use up the whole text, so trailing characters reject it. The zone is the
    // literal GMT or absent, hence timegm and not the local mktime.
    if (end == nullptr || *end != '\0') continue;
    const std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds retryAfter(const httpx::Headers& headers, std::chrono::system_clock::time_point now) {
  std::string_view v = TrimSpace(headers.Get("Retry-After"));
  if (v.empty()) return kDefaultRetry;

  std::string_view digits = v;
  // from_chars takes a minus sign but no plus, so "+120" has to lose its sign to be read as 120.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t secs = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // Only a text that is a number to its end counts as seconds: "120" gives 120 s, while "1.5"
  // stops at the dot and goes on to the date forms.
  if (!digits.empty() && p == digits.data() + digits.size()) {
    // A number too large to hold still asks for the longest wait.
    if (ec == std::errc::result_out_of_range) secs = kRetryCapSeconds;
    if (ec == std::errc() || ec == std::errc::result_out_of_range) {
      // Zero and negative numbers ask for no usable wait and get the 30 seconds, as a date that
      // has passed does below.
      if (secs <= 0) return kDefaultRetry;
      return std::chrono::seconds(std::min(secs, kRetryCapSeconds));
    }
  }
  if (auto at = parseHTTPDate(std::string(v)); at && *at > now) {
    return std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(*at - now),
                                               std::chrono::seconds(kRetryCapSeconds));
  }
  return kDefaultRetry;
}

StatusClass classifyStatus(int status, const httpx::Headers& headers, std::string_view body,
                           std::chrono::system_clock::time_point now) {
  // The defaults, kind Other with both flags false, are the result for a 5xx that matches no
  // branch, such as a 503 with an HTML body.
  StatusClass c;
  if (status == 400 || status == 422) {
    c.client_fault = true;
  } else if (status == 401 || status == 403) {
    c.kind = FailKind::Credential;
  } else if (status == 429) {
    c.kind = FailKind::RateLimit;
    c.cooldown = retryAfter(headers, now);
  } else if (status < 500 || namesInvalidRequest(body)) {
    // The body is parsed only from 500 up, as the status test comes first: a 404 lands here
    // unread, a 500 only when its error names an invalid request.
    c.not_counted = true;
  }
  return c;
}

bool namesInvalidRequest(std::string_view body) {
  auto doc = wire::AsMap(body);
  // A body that is not a JSON object gives false, so a 5xx carrying one keeps the plain Other
  // result.
  if (!doc) return false;
  const json::Value err = doc->Root().Find("error");
  if (!err.IsObject()) return false;
  for (std::string_view member : {"type", "code"}) {
    if (wire::stringField(err, member) == "invalid_request_error") return true;
  }
  const std::string_view status = wire::stringField(err, "status");
  return status == "INVALID_ARGUMENT" || status == "FAILED_PRECONDITION";
}

std::string upstreamMessage(std::string_view body) {
  if (auto doc = wire::AsMap(body)) {
    const json::Value root = doc->Root();
    if (const json::Value err = root.Find("error"); err.IsObject()) {
      // Returned at full length; a caller that needs a bound has to cut it, for example through
      // cleanText. An empty message counts as absent and lets the next source be tried.
      if (auto m = wire::stringField(err, "message"); !m.empty()) return std::string(m);
    }
    if (auto m = wire::stringField(root, "message"); !m.empty()) return std::string(m);
  }
  return std::string(CutUTF8(TrimSpace(body), kMessageBytes));
}

std::string cleanText(std::string_view text, std::string_view secret, std::size_t max_bytes) {
  // Redaction has to come before the cut: cutting first could leave the front part of a secret,
  // which would no longer match the whole one.
  const std::string clean = catalog::RedactProbeText(text, secret);
  return std::string(CutUTF8(clean, max_bytes));
}

std::string truncateChars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  std::size_t i = 0;
  // i moves one whole character per turn. For "aéb" and n = 2 it goes 0, 1, 3, and the result is
  // the three bytes of "aé".
  while (i < text.size()) {
    if (chars == n) break;
    // Skip the continuation bytes of this character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

httpx::Headers canonicalHeaders(wire::HeaderMap headers) {
  // Two names that differ only in case become one header, the later one's
  // value kept; the fields go in the order of their canonical names. A
  // request has a handful, so a list searched in place beats a map.
  std::vector<httpx::Header> out;
  out.reserve(headers.size());
  for (auto& [name, value] : headers) {
    std::string key = catalog::CanonicalHeaderKey(name);
    auto same = std::find_if(out.begin(), out.end(), [&](const httpx::Header& h) { return h.name == key; });
    if (same != out.end()) {
      // Later means later in the iteration order of the given map.
      same->value = std::move(value);
    } else {
      out.push_back(httpx::Header{std::move(key), std::move(value)});
    }
  }
  // Names are unique by now, so the sort needs no rule for ties.
  std::sort(out.begin(), out.end(), [](const httpx::Header& a, const httpx::Header& b) { return a.name < b.name; });
  return httpx::Headers(std::move(out));
}

std::string encodeCircuit(const CircuitRecord& r) {
  boost::json::object o;
  // Written even when empty, unlike the others; decodeCircuit refuses a record without a state.
  o["state"] = r.State;
  if (r.CooldownUntilMs != 0) o["cooldown_until_ms"] = r.CooldownUntilMs;
  if (r.Failures != 0) o["failures"] = r.Failures;
  if (!r.LastError.empty()) o["last_error"] = r.LastError;
  if (r.ChangedAtMs != 0) o["changed_at_ms"] = r.ChangedAtMs;
  return boost::json::serialize(o);
}

std::optional<CircuitRecord> decodeCircuit(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::object& o = v.get_object();
  CircuitRecord r;
  // False only for a member of the wrong type, a fraction included. A missing or null member is
  // fine and leaves the field at its default.
  auto integer = [&](std::string_view key, std::int64_t& out) {
    const boost::json::value* m = o.if_contains(key);
    if (m == nullptr || m->is_null()) return true;
    if (auto i = m->if_int64()) {
      out = *i;
      return true;
    }
    if (auto u = m->if_uint64()) {
      // A number above the signed range, such as 9223372036854775808, is held at the int64
      // maximum, not wrapped to a negative one.
      out = *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(*u);
      return true;
    }
    return false;
  };
  auto text_of = [&](std::string_view key, std::string& out) {
    const boost::json::value* m = o.if_contains(key);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = std::string(m->get_string());
    return true;
  };
  // One member of the wrong type voids the whole record, so no half-read record reaches the
  // caller.
  if (!text_of("state", r.State) || !integer("cooldown_until_ms", r.CooldownUntilMs) ||
      !integer("failures", r.Failures) || !text_of("last_error", r.LastError) ||
      !integer("changed_at_ms", r.ChangedAtMs)) {
    return std::nullopt;
  }
  if (r.State.empty()) return std::nullopt;
  return r;
}

}  // namespace qv::pool::detail
