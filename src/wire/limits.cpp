#include <algorithm>
#include <charconv>

#include "wire/ops.hpp"

namespace qv::wire {
namespace {

// Whether v is a whole number in digits that is not above limit.
bool Within(json::Value v, std::int64_t limit) {
  if (!v.IsNumber()) return false;
  const std::string_view t = v.NumberText();
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && end == t.data() + t.size() && n <= limit;
}

}  // namespace

void writeLimitValue(json::Writer& w, json::Value v, std::int64_t limit) {
  if (limit > 0 && !Within(v, limit)) {
    w.Int(limit);
    return;
  }
  w.RawValue(v.Raw());
}

}  // namespace qv::wire
