// Shared helpers of the wire-format tests: golden files and a readable form of
// streamed events.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "wire/format.hpp"
#include "wire/payload.hpp"
#include "wire/sse.hpp"

namespace qv::wire::testing {

inline std::string Fixture(const std::string& name) {
  std::string path = QV_WIRE_FIXTURES;
  path.append("/").append(name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a text file, without the final empty line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A payload as the gateway builds it from a client's body: the format's
// messages and system text, and the plain settings.
inline ChatPayload ClientPayload(ClientProtocol protocol, std::string_view body) {
  ChatPayload p;
  p.Protocol = protocol;
  auto doc = json::Document::Parse(body);
  EXPECT_TRUE(doc.has_value()) << body;
  if (!doc) return p;
  p.Raw = std::move(*doc);
  const json::Value root = p.Raw.Root();
  json::Value settings = root;
  auto number = [](json::Value v) { return v.GetDouble(); };
  switch (protocol) {
    case ClientProtocol::OpenAI: {
      auto [system, kept] = SplitSystem(ParseChatMessages(root.Find("messages")));
      p.System = std::move(system);
      p.Messages = std::move(kept);
      p.MaxTokens = intField(root, "max_tokens");
      for (json::Value s : root.Find("stop").Elements()) p.Stop.emplace_back(s.GetString());
      break;
    }
    case ClientProtocol::Anthropic:
      p.System = root.Find("system").GetString();
      for (json::Value b : root.Find("system").Elements()) p.System += std::string(stringField(b, "text"));
      p.Messages = ParseAnthropicMessages(root.Find("messages"));
      p.MaxTokens = intField(root, "max_tokens");
      for (json::Value s : root.Find("stop_sequences").Elements()) p.Stop.emplace_back(s.GetString());
      break;
    case ClientProtocol::Google:
      for (json::Value part : root.Find("systemInstruction").Find("parts").Elements()) {
        p.System += std::string(stringField(part, "text"));
      }
      p.Messages = ParseGoogleContents(root.Find("contents"));
      settings = root.Find("generationConfig");
      p.MaxTokens = intField(settings, "maxOutputTokens");
      for (json::Value s : settings.Find("stopSequences").Elements()) p.Stop.emplace_back(s.GetString());
      break;
  }
  p.Stream = root.Find("stream").GetBool();
  p.Temperature = number(settings.Find("temperature"));
  p.TopP = number(settings.Find(protocol == ClientProtocol::Google ? "topP" : "top_p"));
  return p;
}

inline std::string RenderUsage(const Usage& u) {
  return "usage in=" + std::to_string(u.Input) + " out=" + std::to_string(u.Output) +
         " cache_read=" + std::to_string(u.CacheRead) + " cache_write=" + std::to_string(u.CacheWrite) +
         (u.CacheWriteHour > 0 ? " cache_write_hour=" + std::to_string(u.CacheWriteHour) : "");
}

inline std::string RenderCall(const ToolCall& c) {
  return "id=" + Quote(c.ID) + " name=" + Quote(c.Name) + " args=" + Quote(c.Arguments);
}

// One line per event, as the .events fixtures write them.
inline std::string Render(const StreamEvent& e) {
  if (e.Kind == "text" || e.Kind == "reasoning" || e.Kind == "signature" || e.Kind == "redacted_thinking") {
    return e.Kind + " " + Quote(e.Text) + (e.Signature.empty() ? "" : " sig=" + Quote(e.Signature));
  }
  if (e.Kind == "tool_call") {
    return "tool_call #" + std::to_string(e.Index) + " " + RenderCall(e.ToolCall.value_or(ToolCall{}));
  }
  if (e.Kind == "finish") return "finish " + Quote(e.FinishReason) + (e.Usage ? " " + RenderUsage(*e.Usage) : "");
  if (e.Kind == "usage") return e.Usage ? RenderUsage(*e.Usage) : "usage (none)";
  return e.Kind;
}

// The events of one upstream event read by a fresh parser of the format,
// joined by "; " ("" when none); an error gives "error: text".
inline std::string ParseOne(const WireFormat& f, std::string_view event, std::string_view data) {
  StreamParser parser(f);
  std::vector<StreamEvent> out;
  if (auto r = parser.Parse(event, data, out); !r) return "error: " + r.error().message();
  std::string got;
  for (const auto& e : out) got += (got.empty() ? "" : "; ") + Render(e);
  return got;
}

// Feeds the chunks through an SSE reader and the format's stream parser and
// returns the rendered events, then what the relay sends at the end: each
// whole tool call, the finish reason and the usage, on lines starting with
// "= ". An error ends the list with "error: text".
inline std::vector<std::string> RunStream(const WireFormat& f, const std::vector<std::string_view>& chunks) {
  std::vector<std::string> lines;
  SSEReader reader;
  StreamParser parser(f);
  std::vector<StreamEvent> events;
  auto drain = [&]() -> bool {
    for (;;) {
      auto ev = reader.Next();
      if (!ev) {
        lines.push_back("error: " + ev.error().message());
        return false;
      }
      if (!*ev) return true;
      events.clear();
      if (auto r = parser.Parse((*ev)->Event, (*ev)->Data, events); !r) {
        lines.push_back("error: " + r.error().message());
        return false;
      }
      for (const auto& e : events) lines.push_back(Render(e));
    }
  };
  for (auto c : chunks) {
    reader.Feed(c);
    if (!drain()) return lines;
  }
  reader.Close();
  if (!drain()) return lines;
  for (std::size_t i = 0; i < parser.ToolCalls().size(); ++i) {
    lines.push_back("= tool_call #" + std::to_string(i) + " " + RenderCall(parser.ToolCalls()[i]));
  }
  lines.push_back("= finish " + Quote(parser.FinishReason()));
  lines.push_back("= " + RenderUsage(parser.Usage()));
  return lines;
}

}  // namespace qv::wire::testing
