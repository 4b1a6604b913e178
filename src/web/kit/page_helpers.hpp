// The small kit every page family builds its answers from: paging, path
// parameters, JSON answers, and the number, money and time formats shown in
// tables. (The helpers that need services, the page tails, audit records
// and redirects, are PageKit's.)
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlc/models.hpp"
#include "web/kit/page_records.hpp"
#include "web/kit/http.hpp"
#include "platform/decimal/decimal.hpp"

namespace qv::web {

// The path when it is one "/" followed by a visible character other than
// "/" and "\", with no control character anywhere; anything that could
// leave the site or break the header ("https://x", "//x", "/\x", "/\t/x",
// "x") becomes "/".
std::string localPath(std::string_view path);

// The page asked for (the first `page` value; missing, unreadable, 0 or
// negative give 1) and the rows per page (always 25).
std::pair<int, int> pageParams(const Request& req);

// The asked page kept within the list: 1 for an empty list, at most the
// last page otherwise.
int orderByPages(int page, int per, std::int64_t total);

Pagination paginationFor(const Request& req, std::string_view base_url, int page, int per, std::int64_t total);

// The route's path parameter by name; empty when the route has none.
std::string_view chiURLParam(const Request& req, std::string_view name);

// status and the value as JSON with a trailing newline; characters
// significant in HTML are left as they are.
void writeJSON(ResponseWriter& w, int status, const boost::json::value& v);

// The text when present and not blank (returned untrimmed), else fallback.
std::string derefOr(const std::optional<std::string>& s, std::string_view fallback);
inline std::optional<std::string> strPtr(std::string_view s) { return std::string(s); }
inline std::string itoa(std::int64_t n) { return std::to_string(n); }

std::vector<std::string> capabilityValues(const std::vector<sqlcgen::ModelCapability>& caps);

// The current time to the millisecond, as rows keep it.
sqlcgen::Time Now();

// 1234567 -> "1.234.567"; -1000 -> "-1.000".
std::string intText(std::int64_t n);
// IDR (any letter case) in whole rupiah, others with two decimals:
// "1.234.568" / "1.234.567,50". No currency sign is added.
std::string formatAmount(const decimal::Decimal& amount, std::string_view currency);
// The pages' one form of a moment (see display_time.hpp): "5 Mar 2026 21:07
// WIB" in the display zone; "—" for the zero time.
std::string formatClock(sqlcgen::Time t);
std::string formatDateTime(sqlcgen::Time t);
// The same; empty when absent.
std::string fmtClock(const std::optional<sqlcgen::Time>& t);

}  // namespace qv::web
