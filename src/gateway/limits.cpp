#include "gateway/limits.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace qv::gateway {
namespace {

constexpr std::int64_t kLargest = 2147483647;

// The member's limit: nothing when absent (or null, where null_is_absent),
// else the positive integer it holds, or the caller's error naming it.
Result<std::optional<std::int64_t>> LimitMember(json::Value v, std::string_view field, bool null_is_absent) {
  if (!v || (v.IsNull() && null_is_absent)) return std::optional<std::int64_t>();
  const auto refused = [&] {
    return Fail("field `" + std::string(field) + "` harus bilangan bulat positif (1 sampai " +
                std::to_string(kLargest) + ")");
  };
  if (!v.IsNumber()) return refused();
  // Digits only: "1.5", "10.0", "1e3" and "-1" are not a count of tokens
  // as the providers read one.
  const std::string_view t = v.NumberText();
  if (t.empty() || t.size() > 10 || t.front() == '0' || !std::all_of(t.begin(), t.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return refused();
  }
  std::int64_t n = 0;
  std::from_chars(t.data(), t.data() + t.size(), n);
  if (n < 1 || n > kLargest) return refused();
  return std::optional<std::int64_t>(n);
}

// Whether any object in v has a member named key.
bool HasMemberNamed(json::Value v, std::string_view key) {
  if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      if (m.key == key || HasMemberNamed(m.value, key)) return true;
    }
  } else if (v.IsArray()) {
    for (json::Value e : v.Elements()) {
      if (HasMemberNamed(e, key)) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<std::int64_t>> callerOutputLimit(wire::ClientProtocol proto, json::Value root) {
  switch (proto) {
    case wire::ClientProtocol::OpenAI: {
      std::optional<std::int64_t> most;
      for (std::string_view field : {"max_completion_tokens", "max_tokens"}) {
        auto limit = LimitMember(root.Find(field), field, true);
        if (!limit) return Fail(std::move(limit.error()));
        if (*limit && (!most || **limit > *most)) most = *limit;
      }
      return most;
    }
    case wire::ClientProtocol::Anthropic:
      return LimitMember(root.Find("max_tokens"), "max_tokens", false);
    case wire::ClientProtocol::Google: {
      const json::Value config = root.Find("generationConfig");
      if (!config.IsObject()) return std::optional<std::int64_t>();
      return LimitMember(config.Find("maxOutputTokens"), "generationConfig.maxOutputTokens", true);
    }
  }
  return std::optional<std::int64_t>();
}

bool asksCacheWrites(const wire::ChatPayload& p) {
  if (p.Protocol != wire::ClientProtocol::Anthropic) return false;
  const std::string& text = p.Raw.Text();
  // A name can only be spelt otherwise with escapes; without any, the text
  // tells at once.
  if (text.find("\\u") == std::string::npos) return text.find("\"cache_control\"") != std::string::npos;
  return HasMemberNamed(p.Raw.Root(), "cache_control");
}

}  // namespace qv::gateway
