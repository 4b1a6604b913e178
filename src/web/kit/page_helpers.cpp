/*
 * Turns request values into paging data and stored values into page text, and holds the path check
 * that redirects rely on. For a list, the asked page comes from pageParams, orderByPages limits it
 * once the total is known, and paginationFor packs the numbers with the request's own query.
 * Amounts are formatted as text, with no floating point step.
 */
#include "web/kit/page_helpers.hpp"

#include "web/kit/display_time.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <ctime>

#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "web/kit/atoi.hpp"
#include "web/kit/messages.hpp"
#include "httpapi/query.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::web {

std::string localPath(std::string_view path) {
  // Browsers drop tabs and newlines inside a URL and read "\\" as "/", so
  // "/\t/x" or "/\\x" would name another host; a control character could
  // also end the Location header early.
  if (path.size() < 2 || path[0] != '/') return "/";
  // Read as unsigned because a plain char may be signed: a byte from 0x80 up, as in UTF-8 text,
  // would then be negative and fail the test for control characters.
  const unsigned char second = static_cast<unsigned char>(path[1]);
  if (second <= 0x20 || second == 0x7F || second == '/' || second == '\\') return "/";
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return "/";
  }
  return std::string(path);
}

std::pair<int, int> pageParams(const Request& req) {
  const auto n = parseDecimalInt(req.Query("page"));
  const int page = n && *n > 0 ? safeconv::Int32FromInt64(*n) : 1;
  return {page, 25};
}

int orderByPages(int page, int per, std::int64_t total) {
  if (total <= 0 || per <= 0) return 1;
  // Division rounded up: 51 rows at 25 a page give 75 / 25 = 3, so page 9 becomes 3. A page below
  // 1 passes through unchanged.
  const std::int64_t pages = (total + per - 1) / per;
  return page < pages ? page : safeconv::Int32FromInt64(pages);
}

Pagination paginationFor(const Request& req, std::string_view base_url, int page, int per, std::int64_t total) {
  Pagination p;
  p.Page = page;
  p.PerPage = per;
  p.Total = total;
  // An empty list has 0 pages here, while orderByPages still answers page 1. The test on per
  // avoids a division by zero.
  p.Pages = per > 0 ? safeconv::Int32FromInt64((total + per - 1) / per) : 0;
  p.BaseURL = std::string(base_url);
  p.Query = EncodeQuery(ParseQuery(req.RawQuery()));
  return p;
}

std::string_view chiURLParam(const Request& req, std::string_view name) { return req.Param(name); }

void writeJSON(ResponseWriter& w, int status, const boost::json::value& v) {
  w.Header().set(http::field::content_type, "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string& out = w.Buffer();
  out += boost::json::serialize(v);
  out.push_back('\n');
}

std::string derefOr(const std::optional<std::string>& s, std::string_view fallback) {
  if (s && !TrimSpace(*s).empty()) return *s;
  return std::string(fallback);
}

std::vector<std::string> capabilityValues(const std::vector<sqlcgen::ModelCapability>& caps) {
  std::vector<std::string> out;
  out.reserve(caps.size());
  for (auto c : caps) out.emplace_back(sqlcgen::ToString(c));
  return out;
}

sqlcgen::Time Now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string intText(std::int64_t n) { return money::GroupThousands(std::to_string(n)); }

std::string formatAmount(const decimal::Decimal& amount, std::string_view currency) {
  const bool idr = EqualFoldASCII(currency, "IDR");
  std::string text = amount.StringFixed(idr ? 0 : 2);
  // A small negative amount can round to "-0.00". Text made only of the sign, zeros and the dot
  // loses its sign, so it reads as plain zero.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  const auto dot = text.find('.');
  const std::string_view whole = std::string_view(text).substr(0, dot);
  // The sign is left out of the count, so the 18-digit limit is the same for a debt as for a
  // credit.
  const std::string_view digits = whole.starts_with('-') ? whole.substr(1) : whole;
  // Beyond a 64-bit integer the plain text is shown as it is.
  if (digits.size() > 18) return text;
  std::string out = money::GroupThousands(whole);
  // Whole rupiah have no dot and end here; "1234567.50" becomes "1.234.567,50".
  if (dot != std::string::npos) {
    out.push_back(',');
    out.append(text, dot + 1);
  }
  return out;
}

std::string formatClock(sqlcgen::Time t) { return dateTimeText(t); }

std::string formatDateTime(sqlcgen::Time t) { return dateTimeText(t); }

std::string fmtClock(const std::optional<sqlcgen::Time>& t) {
  if (!t) return "";
  return dateTimeText(*t);
}

}  // namespace qv::web
