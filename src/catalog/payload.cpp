/*
 * Turns loosely typed chat JSON into plain records, with missing or mistyped members read as empty
 * text or 0 instead of failing. ParseChatMessages builds on the small field readers, and
 * SplitSystem then separates the instruction turns from the conversation.
 */
#include "catalog/payload.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qv::catalog {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Digits with at most one leading minus. A lone minus, 1e3 and 2.0 all fail and are left to the
// float path of intField.
bool IsPlainInteger(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

qv::Error MakeUpstreamError(UpstreamError e) {
  // Taken before e is moved: within the call below the order of the two arguments is not fixed.
  std::string text = e.Error();
  return qv::Error::WithPayload(std::move(e), std::move(text));
}

std::string_view stringField(json::Value obj, std::string_view name) { return obj.Find(name).GetString(); }

std::int64_t intField(json::Value obj, std::string_view name) {
  const json::Value v = obj.Find(name);
  if (!v.IsNumber()) return 0;
  const std::string_view t = v.NumberText();
  if (IsPlainInteger(t)) {
    std::int64_t out = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The digits were checked above, so overflow is the one failure left, and the sign tells which
    // bound was passed.
    if (ec == std::errc::result_out_of_range) return t[0] == '-' ? kMin : kMax;
    return out;
  }
  if (v.document()->numbers() != json::Numbers::Float) return 0;
  // Drops the fraction toward zero: 2.7 gives 2, -2.7 gives -2 and 1e3 gives 1000.
  const double d = std::trunc(*v.GetDouble());
  // 2^63 is exactly representable; anything at or beyond it is clamped.
  if (d >= 9223372036854775808.0) return kMax;
  // -2^63 itself is in range and passes on to the cast, hence < here and >= above.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

std::string extractContent(json::Value content) {
  if (content.IsString()) return std::string(content.GetString());
  std::string out;
  for (json::Value item : content.Elements()) out.append(stringField(item, "text"));
  return out;
}

std::optional<json::Document> AsMap(std::string_view body) {
  auto d = json::Document::Parse(body, json::Numbers::Float);
  if (!d || !d->Root().IsObject()) return std::nullopt;
  return std::move(*d);
}

std::vector<ChatMessage> ParseChatMessages(json::Value messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (json::Value item : messages.Elements()) {
    if (!item.IsObject()) continue;
    ChatMessage m;
    m.Role = stringField(item, "role");
    m.Content = extractContent(item.Find("content"));
    m.ToolCallID = stringField(item, "tool_call_id");
    m.Name = stringField(item, "name");
    for (json::Value call : item.Find("tool_calls").Elements()) {
      if (!call.IsObject()) continue;
      const json::Value fn = call.Find("function");
      m.ToolCalls.push_back(ToolCall{std::string(stringField(call, "id")), std::string(stringField(fn, "name")),
                                     std::string(stringField(fn, "arguments"))});
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::pair<std::string, std::vector<ChatMessage>> SplitSystem(const std::vector<ChatMessage>& messages) {
  std::string system;
  std::vector<ChatMessage> kept;
  for (const auto& m : messages) {
    if (m.Role == "system" || m.Role == "developer") {
      // Added only once there is text before it, so a first turn with empty content leaves no
      // blank line in front.
      if (!system.empty()) system += "\n\n";
      system += m.Content;
    } else {
      kept.push_back(m);
    }
  }
  return {std::move(system), std::move(kept)};
}

}  // namespace qv::catalog
