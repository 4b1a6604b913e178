// Query strings as browsers send them (application/x-www-form-urlencoded):
// reading pairs leniently, and writing them with the names sorted, as the
// pager, the redirects with notice codes and the sign-in redirect need.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::httpapi {

// Calls fn(name, value) for each pair of a raw query ("a=1&b=x+y"), both
// decoded ("+" is a space). Pairs with a broken escape or a ";" are skipped;
// a pair without "=" has an empty value. fn returns false to stop.
void ForEachQueryPair(std::string_view raw, const std::function<bool(std::string_view, std::string_view)>& fn);

// Names to values, in the order each name's values came.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

QueryValues ParseQuery(std::string_view raw);

// "a=1&b=x+y": names in ascending byte order, each value after its name in
// its order, both escaped with QueryEscape.
std::string EncodeQuery(const QueryValues& values);

// Escapes everything but letters, digits and "-_.~"; a space becomes "+".
std::string QueryEscape(std::string_view s);

}  // namespace qv::httpapi
