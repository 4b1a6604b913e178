// The state every stream parser keeps, and the pieces of event building the
// formats share.
#include <algorithm>

#include "wire/ops.hpp"

namespace qv::wire {

void StreamState::MergeUsage(const wire::Usage& u) {
  for (auto [have, got] : {std::pair{&Usage.Input, u.Input}, std::pair{&Usage.Output, u.Output},
                           std::pair{&Usage.CacheRead, u.CacheRead}, std::pair{&Usage.CacheWrite, u.CacheWrite},
                           std::pair{&Usage.CacheWriteHour, u.CacheWriteHour}}) {
    if (got > 0) *have = got;
  }
  // One stream speaks one format.
  Usage.CacheInInput = Usage.CacheInInput || u.CacheInInput;
}

std::optional<std::size_t> StreamState::FindTool(std::int64_t key) const {
  // The newest call of a key wins: some hosts reuse an index for the next
  // call.
  for (std::size_t i = ToolKeys.size(); i-- > 0;) {
    if (ToolKeys[i] == key) return i;
  }
  return std::nullopt;
}

std::size_t StreamState::AddTool(std::int64_t key, ToolCall call) {
  ToolKeys.push_back(key);
  ToolCalls.push_back(std::move(call));
  return ToolCalls.size() - 1;
}

const json::Document* streamDocument(std::string_view data) {
  // One document per thread, reused: an event parses without allocating
  // once the buffers have grown to the event size.
  thread_local json::Document doc;
  if (!doc.Reset(data, json::Numbers::Float, json::Utf8::Repair) || !doc.Root().IsObject()) return nullptr;
  return &doc;
}

void emitText(std::vector<StreamEvent>& out, std::string_view kind, std::string_view text) {
  if (text.empty()) return;
  StreamEvent ev = streamEvent(kind);
  ev.Text = text;
  out.push_back(std::move(ev));
}

void emitToolPiece(std::vector<StreamEvent>& out, std::size_t pos, std::string_view id, std::string_view name,
                   std::string_view arguments) {
  StreamEvent ev = streamEvent("tool_call");
  ev.Index = static_cast<std::int64_t>(pos);
  ev.ToolCall = ToolCall{std::string(id), std::string(name), std::string(arguments)};
  out.push_back(std::move(ev));
}

void emitEnd(StreamState& state, std::vector<StreamEvent>& out, std::string reason, const Usage& reported) {
  const bool counts = reported.Input > 0 || reported.Output > 0 || reported.CacheRead > 0 || reported.CacheWrite > 0 ||
                      reported.CacheWriteHour > 0;
  if (counts) state.MergeUsage(reported);
  if (!reason.empty()) {
    state.FinishReason = reason;
    StreamEvent ev = streamEvent("finish");
    ev.FinishReason = std::move(reason);
    if (counts) ev.Usage = state.Usage;
    out.push_back(std::move(ev));
  } else if (counts) {
    StreamEvent ev = streamEvent("usage");
    ev.Usage = state.Usage;
    out.push_back(std::move(ev));
  }
}

void writeObjectOrWrapped(json::Writer& w, std::string_view text, std::string_view wrap_key) {
  thread_local json::Document doc;
  const bool parsed = static_cast<bool>(doc.Reset(text));
  if (parsed && doc.Root().IsObject()) {
    w.Write(doc.Root());
    return;
  }
  w.BeginObject();
  if (!wrap_key.empty()) {
    w.Key(wrap_key);
    if (parsed) {
      w.Write(doc.Root());
    } else {
      w.String(text);
    }
  }
  w.EndObject();
}

}  // namespace qv::wire
