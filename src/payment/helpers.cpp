/*
 * Turns the loosely shaped parts of a webhook or gateway answer (times, amounts, status words,
 * currencies, addresses) into checked values, and verifies delivery signatures. Nothing here keeps
 * state between calls: results depend on the arguments, plus the system clock in the delivery
 * check. Time readers share one strict date parser and one Unix-time range check, which report a
 * mismatch as an empty optional so that callers can try the next format. A delivery goes through
 * the HMAC check first and the timestamp check second, and both outcomes are mapped to the
 * package's fixed errors.
 */
#include "payment/helpers.hpp"


#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/text.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/compare.hpp"
#include "platform/crypto/hash.hpp"

namespace qv::payment {

namespace {

// Compared as whole words with an already lower-cased status, so entries must be lower case.
constexpr std::string_view kFailureWords[] = {"failed", "failure", "expired", "canceled", "cancelled",
                                              "denied", "void",    "unpaid",  "refunded", "refund"};

// Accepts exactly n ASCII digits, with no sign or blank, and leaves out untouched on failure.
// Callers here ask for at most four digits, so v cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD<sep>HH:MM:SS[.frac]" then, when zone is required, "Z" or
// "±HH:MM"; without zone nothing may follow. Nothing on any mismatch.
std::optional<sqlcgen::Time> parseDateTime(std::string_view s, char sep, bool zone) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test comes before the first direct index: with at least 19 characters, the fixed
  // positions up to 18 can be read without further bounds checks.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  // With a zone the separator must be T or t and sep is ignored; sep counts only for the forms
  // without zone.
  const bool sepOK = zone ? (s[10] == 'T' || s[10] == 't') : s[10] == sep;
  if (!sepOK || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  milliseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int ms = 0, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the third are dropped, not rounded, while n still counts them: ".1239" gives
      // 123.
      if (n < 3) ms = ms * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Pads a short fraction to milliseconds: ".5" reads as 5, then becomes 500.
    for (; n < 3; ++n) ms *= 10;
    frac = milliseconds(ms);
  }
  minutes offset{0};
  if (zone) {
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int oh = 0, om = 0;
      if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = hours(oh) + minutes(om);
      if (s[pos] == '-') offset = -offset;
      // Sign, two hour digits, colon and two minute digits make six characters.
      pos += 6;
    } else {
      return std::nullopt;
    }
  }
  // Trailing text rejects the whole value, as does a zone on a form that takes none.
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Year 0 has no timestamptz; the other four-digit years all do.
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Subtracting the offset gives UTC: 00:30 at +07:00 is 17:30 of the day before. A second of 60
  // simply carries into the next minute.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
  return time_point_cast<milliseconds>(t);
}

// The whole text must be one integer that fits 64 bits; overflow or a leftover character gives
// nothing. std::from_chars takes a minus but no plus, so a leading plus is stepped over first.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::int64_t v = 0;
  const char* b = s.data();
  if (!s.empty() && s[0] == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || b == s.data() + s.size()) return std::nullopt;
  return v;
}

// The years 0001 to 9999 in Unix seconds: every time a webhook may name is
// kept inside them, so no conversion on the way to PostgreSQL overflows.
constexpr std::int64_t kMinUnixSeconds = -62'135'596'800;
constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799;

// Unix seconds up to 10^12, milliseconds above; nothing outside the years
// 0001 to 9999.
std::optional<sqlcgen::Time> unixTime(std::int64_t v) {
  using namespace std::chrono;
  // The range check runs before the multiplication, which therefore cannot overflow. Values from
  // 253402300800 up to 10^12 are refused rather than taken as milliseconds, and negative values
  // are always seconds.
  if (v <= 1'000'000'000'000LL) {
    if (v < kMinUnixSeconds || v > kMaxUnixSeconds) return std::nullopt;
    return sqlcgen::Time(milliseconds(v * 1000));
  }
  // Dividing first lets the last second keep its milliseconds: 253402300799999 still passes.
  // 1700000000000 is read as the same instant as 1700000000 seconds.
  if (v / 1000 > kMaxUnixSeconds) return std::nullopt;
  return sqlcgen::Time(milliseconds(v));
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string stringField(json::Value obj, std::string_view key) {
  auto v = obj.Find(key);
  if (v.IsString()) return std::string(TrimSpace(v.GetString()));
  // Keeping the number's text avoids a trip through floating point, which could alter a long
  // numeric id.
  if (v.IsNumber()) return std::string(v.NumberText());
  return "";
}

std::string queryValue(const Query& q, std::string_view key) {
  auto it = q.find(std::string(key));
  // A key may be present with an empty list, on which front() would be undefined.
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string queryMap(const Query& q) {
  std::string out;
  json::Writer w(out, json::WriteOptions{.escape_html = false});
  w.BeginObject();
  for (const auto& [k, vs] : q) {
    if (vs.empty()) continue;
    w.Key(k);
    w.String(vs.front());
  }
  w.EndObject();
  return out;
}

Result<decimal::Decimal> parseAmount(json::Value v) {
  // Null is handed to the decimal parser as empty text. Booleans, arrays and objects fall through
  // to the bare ErrInvalidAmount at the end.
  if (v.IsString() || v.IsNull()) {
    std::string_view raw = v.IsNull() ? std::string_view() : v.GetString();
    auto d = decimal::Decimal::Parse(TrimSpace(raw));
    if (!d) return Fail(wrapf(ErrInvalidAmount, Quote(raw)));
    return *d;
  }
  if (v.IsNumber()) {
    auto d = decimal::Decimal::Parse(v.NumberText());
    if (!d) return Fail(wrapf(ErrInvalidAmount, v.NumberText()));
    return *d;
  }
  return Fail(ErrInvalidAmount);
}

std::string formatMinor(const decimal::Decimal& amount, std::string_view currency) {
  if (EqualFoldASCII(currency, "IDR")) return amount.Round(0).StringFixed(0);
  // Scaling comes before rounding, so 12.345 becomes 1234.5 and then "1235"; rounding to whole
  // units first would lose the hundredths.
  return (amount * decimal::Decimal::FromInt(100)).Round(0).StringFixed(0);
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto comma = s.find(',');
    // When no comma is left, substr with npos takes the whole remainder, so the last part is
    // handled before the loop ends. "A, ,b" gives "a" and "b".
    auto part = TrimSpace(s.substr(0, comma));
    if (!part.empty()) out.push_back(ToLowerASCII(part));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::string classifyStatus(std::string_view status, std::string_view configured,
                           std::initializer_list<std::string_view> defaults) {
  const std::string s = ToLowerASCII(TrimSpace(status));
  if (s.empty()) return std::string(StatusOther);
  // Checked before the configured words, so a setting that lists "refund" still cannot turn that
  // status into paid.
  for (auto w : kFailureWords) {
    if (s == w) return std::string(StatusFailed);
  }
  for (const auto& w : splitList(configured)) {
    if (s == w) return std::string(StatusPaid);
  }
  // Unlike the configured words, defaults are not lower-cased here, so callers must pass them in
  // lower case.
  for (auto w : defaults) {
    if (s == w) return std::string(StatusPaid);
  }
  return std::string(StatusOther);
}

std::string inferCurrency(std::string_view s) {
  auto t = ToUpperASCII(TrimSpace(s));
  if (t.size() != 3) return "";
  for (char c : t) {
    if (c < 'A' || c > 'Z') return "";
  }
  return t;
}

Result<sqlcgen::Time> parseTimeLoose(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return Fail("payment: waktu kosong");
  // The order is free of ambiguity: a date needs dashes at fixed places, which no plain integer
  // has, so a Unix time falls through to the integer reading. A date of the right shape but with
  // an impossible day ends in the last error.
  if (auto t = parseDateTime(s, 'T', true)) return *t;
  if (auto t = parseDateTime(s, ' ', false)) return *t;
  if (auto t = parseDateTime(s, 'T', false)) return *t;
  if (auto v = parseInt64(s)) {
    if (auto t = unixTime(*v)) return *t;
    return Fail("payment: waktu di luar jangkauan: " + Quote(s));
  }
  return Fail("payment: waktu tidak bisa dibaca: " + Quote(s));
}

std::chrono::seconds signatureTolerance(const Config& cfg) {
  auto v = cfg.SettingInt("signature_tolerance_seconds", 300);
  if (v <= 0) v = 300;
  return std::chrono::seconds(v);
}

std::string headerValue(const httpx::Headers& h, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    auto v = h.Get(n);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The appended ellipsis is three bytes in UTF-8, so the result can be n + 3 bytes long.
  return std::string(s.substr(0, n)) + "\xE2\x80\xA6";
}

std::string checkoutAddress(std::string_view url) {
  const std::string_view t = TrimSpace(url);
  // The parsed view points into the caller's text, so the accepted address is copied out before
  // returning.
  auto parsed = boost::urls::parse_absolute_uri(t);
  if (!parsed) return "";
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return "";
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return "";
  return std::string(t);
}

// Decodes the signature under each permitted form and compares raw MAC bytes. An empty encoding
// tries both hex and base64, while the "algo=value" form is tried whatever the encoding says.
bool VerifyHMAC(std::string_view secret, std::string_view body, std::string_view signature,
                std::string_view encoding) {
  auto sig = TrimSpace(signature);
  if (sig.empty()) return false;
  const std::string mac = crypto::HMACSHA256(secret, body);
  std::vector<std::string> candidates;
  auto add = [&](Result<std::string> r) {
    // A failed decoding just yields no candidate; it is expected when several forms are tried.
    if (r) candidates.push_back(std::move(*r));
  };
  if (encoding == "base64" || encoding.empty()) {
    add(crypto::DecodeBase64(sig));
    add(crypto::DecodeBase64URL(sig));
  }
  if (encoding == "hex" || encoding.empty()) add(crypto::DecodeHex(sig));
  if (auto eq = sig.find('='); eq != std::string_view::npos && eq + 1 < sig.size()) {
    auto rest = sig.substr(eq + 1);
    add(crypto::DecodeHex(rest));
    add(crypto::DecodeBase64(rest));
  }
  bool ok = false;
  for (const auto& c : candidates) {
    // No early exit on a match, so the loop's length does not show which form matched.
    if (crypto::ConstantTimeEqual(c, mac)) ok = true;
  }
  return ok;
}

Result<void> VerifyDeliverySignature(const Config& cfg, const WebhookRequest& req, std::string_view signature) {
  // An unset encoding becomes hex here, so the try-everything mode of VerifyHMAC is not used for
  // deliveries.
  const std::string encoding = cfg.SettingOr("signature_encoding", "hex");
  const std::string th = cfg.Setting("timestamp_header");
  if (th.empty()) {
    if (!VerifyHMAC(cfg.WebhookSecret, req.Body, signature, encoding)) return Fail(ErrInvalidSignature);
    return Ok();
  }
  const std::string stamp(TrimSpace(req.Header.Get(th)));
  // Rebuilds the signed text from the trimmed header and the body as received, such as
  // "1700000000.{}" for a body of "{}".
  std::string material = stamp;
  material += '.';
  material += req.Body;
  // The signature is settled before the time, so ErrStaleTimestamp is reported only for a delivery
  // whose signature held.
  if (stamp.empty() || !VerifyHMAC(cfg.WebhookSecret, material, signature, encoding)) return Fail(ErrInvalidSignature);
  auto ts = TimestampOK(stamp, signatureTolerance(cfg), std::chrono::system_clock::now());
  // An unreadable time and one outside the tolerance give the same error.
  if (!ts || !ts->Ok) return Fail(ErrStaleTimestamp);
  return Ok();
}

Result<TimestampCheck> TimestampOK(std::string_view value, std::chrono::seconds tolerance,
                                   std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  value = TrimSpace(value);
  if (value.empty()) return TimestampCheck{};
  TimestampCheck out;
  if (auto v = parseInt64(value)) {
    auto t = unixTime(*v);
    // A time no calendar of ours holds is as stale as a time can be.
    if (!t) return out;
    out.At = *t;
  } else if (auto t = parseDateTime(value, 'T', true)) {
    out.At = *t;
  } else {
    return Fail("payment: timestamp tidak bisa dibaca: " + Quote(value));
  }
  // Both times lie within the years 0001 to 9999, so their difference in
  // milliseconds fits; the tolerance is compared in seconds, where any
  // configured value fits.
  auto diff = (time_point_cast<milliseconds>(now) - out.At).count();
  // A time ahead of now is held to the same tolerance as one behind it.
  if (diff < 0) diff = -diff;
  const std::int64_t whole = diff / 1000;
  const std::int64_t tol = tolerance.count();
  // With a tolerance of 300, a gap of 300000 ms passes and 300001 ms fails, because the leftover
  // millisecond counts once the whole seconds are equal.
  out.Ok = whole < tol || (whole == tol && diff % 1000 == 0);
  return out;
}

}  // namespace qv::payment
