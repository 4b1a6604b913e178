// Form-encoded query strings (application/x-www-form-urlencoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::views {

// Name/value pairs in the order given.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Parses "a=1&b=x+y"; "+" is a blank and %XX a byte. Nothing when any part
// is malformed (a bad escape or a ";" separator), so a caller keeps all of a
// query or none of it.
std::optional<QueryParams> ParseQuery(std::string_view query);

// Escapes a name or value for a query: letters, digits and -_.~ stay, a
// blank becomes "+", every other byte %XX.
void AppendQueryEscaped(std::string& out, std::string_view s);

// Encodes the parameters with names in ascending byte order, the values of
// one name in their given order, pairs joined by "&".
std::string EncodeQuery(QueryParams params);

}  // namespace qv::views
