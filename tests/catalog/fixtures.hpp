// Shared helpers of the catalog tests: golden files and a readable form of
// streamed events.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/payload.hpp"
#include "catalog/sse.hpp"
#include "catalog/wire_format.hpp"
#include "core/text.hpp"

namespace qv::catalog::testing {

inline std::string Fixture(const std::string& name) {
  std::string path = QV_CATALOG_FIXTURES;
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

inline std::string RenderUsage(const Usage& u) {
  return "usage in=" + std::to_string(u.Input) + " out=" + std::to_string(u.Output) +
         " cache_read=" + std::to_string(u.CacheRead) + " cache_write=" + std::to_string(u.CacheWrite);
}

// One line per event, as the .events fixtures write them.
inline std::string Render(const StreamEvent& e) {
  if (e.Kind == "text" || e.Kind == "reasoning") return e.Kind + " " + Quote(e.Text);
  if (e.Kind == "tool_call") {
    const ToolCall c = e.ToolCall.value_or(ToolCall{});
    return "tool_call id=" + Quote(c.ID) + " name=" + Quote(c.Name) + " args=" + Quote(c.Arguments);
  }
  if (e.Kind == "finish") return "finish " + Quote(e.FinishReason) + (e.Usage ? " " + RenderUsage(*e.Usage) : "");
  if (e.Kind == "usage") return e.Usage ? RenderUsage(*e.Usage) : "usage (none)";
  return e.Kind;
}

using ParseStreamFunc = decltype(WireFormat::ParseStream);

// Feeds the chunks through an SSE reader and the format's event parser and
// returns the rendered events; an error ends the list with "error: text".
inline std::vector<std::string> RunStream(ParseStreamFunc parse, const std::vector<std::string_view>& chunks) {
  std::vector<std::string> out;
  SSEReader reader;
  auto drain = [&] {
    while (auto ev = reader.Next()) {
      auto r = parse(ev->Event, ev->Data);
      if (!r) {
        out.push_back("error: " + r.error().message());
      } else if (*r) {
        out.push_back(Render(**r));
      }
    }
  };
  for (auto c : chunks) {
    reader.Feed(c);
    drain();
  }
  reader.Close();
  drain();
  return out;
}

}  // namespace qv::catalog::testing
