#include "httpapi/query.hpp"

#include "views/query.hpp"

namespace qv::httpapi {

// The view kit owns form decoding and encoding; here each pair is read on
// its own, so one broken pair costs only itself.
void ForEachQueryPair(std::string_view raw, const std::function<bool(std::string_view, std::string_view)>& fn) {
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    auto decoded = views::ParseQuery(pair);
    if (!decoded) continue;
    for (const auto& [k, v] : *decoded) {
      if (!fn(k, v)) return;
    }
  }
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  ForEachQueryPair(raw, [&](std::string_view k, std::string_view v) {
    auto it = out.find(k);
    if (it == out.end()) it = out.emplace(std::string(k), std::vector<std::string>{}).first;
    it->second.emplace_back(v);
    return true;
  });
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  views::AppendQueryEscaped(out, s);
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  views::QueryParams flat;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) flat.emplace_back(k, v);
  }
  return views::EncodeQuery(std::move(flat));
}

}  // namespace qv::httpapi
