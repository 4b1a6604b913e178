/*
 * Checks that server-sent events come out the same however their bytes arrive. Recorded
 * transcripts go through each format's stream parser by way of RunStream and are compared with a
 * list of expected events. The other tests drive SSEReader directly: Feed takes bytes, Next hands
 * out finished events, and Close ends the input.
 */
#include "catalog/sse.hpp"

#include <gtest/gtest.h>

#include "catalog/fixtures.hpp"
#include "catalog/wire_format.hpp"

namespace qv::catalog {
namespace {

using testing::Fixture;
using testing::Lines;
using testing::RunStream;

struct Transcript {
  std::string format;
  std::string name;
};

const Transcript kTranscripts[] = {
    {"openai", "openai_stream"},
    {"anthropic", "anthropic_stream"},
    {"google", "google_stream"},
};

TEST(StreamTranscripts, GiveTheSameEventsWhereverTheBytesAreSplit) {
  for (const auto& t : kTranscripts) {
    const std::string text = Fixture(t.name + ".sse");
    const std::vector<std::string> want = Lines(Fixture(t.name + ".events"));
    const auto parse = ResolveWireFormat(t.format).ParseStream;
    ASSERT_EQ(RunStream(parse, {text}), want) << t.name;
    // k runs up to text.size() itself, so an empty first read and an empty last read are covered
    // too.
    for (std::size_t k = 0; k <= text.size(); ++k) {
      const std::string_view v = text;
      ASSERT_EQ(RunStream(parse, {v.substr(0, k), v.substr(k)}), want) << t.name << " split at " << k;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    EXPECT_EQ(RunStream(parse, bytes), want) << t.name << " byte by byte";
  }
}

TEST(SSEReader, FramesEventsAsServersSendThem) {
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"LF", "event: a\ndata: 1\n\ndata: 2\n\n", "a|1;|2;"},
      {"CRLF", "event: a\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", "a|1;|2;"},
      {"CR only", "data: 1\rdata: 2\r\r", "|1\n2;"},
      {"multi-line data keeps inner blanks", "data: a\ndata:\ndata:  b\n\n", "|a\n\n b;"},
      {"no space after colon", "data:x\n\n", "|x;"},
      {"comments and unknown fields", ": hi\nid: 1\nretry: 5\nfoo\n\n", ""},
      {"event without data yields nothing and does not leak", "event: ping\n\ndata: 1\n\n", "|1;"},
      {"field without colon", "data\n\n", "|;"},
      {"last block without blank line", "data: 1\n\ndata: 2", "|1;|2;"},
      {"last line ended, block not", "event: e\ndata: 2\n", "e|2;"},
  };
  for (const auto& c : cases) {
    SSEReader r;
    r.Feed(c.input);
    // Close must come before the Next loop: it releases a last block that no blank line follows,
    // such as the final "data: 2".
    r.Close();
    std::string got;
    while (auto ev = r.Next()) got += std::string(ev->Event) + "|" + std::string(ev->Data) + ";";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SSEReader, HoldsAnUnfinishedBlockUntilItEnds) {
  SSEReader r;
  r.Feed("data: {\"a\":");
  EXPECT_FALSE(r.Next());
  // The CR already ends the data line, but no blank line has followed, so there is still no event.
  r.Feed("1}\r");
  EXPECT_FALSE(r.Next());
  // The LF after a CR in the previous read belongs to the same line end.
  r.Feed("\n\r\n");
  auto ev = r.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Data, "{\"a\":1}");
  EXPECT_FALSE(r.Next());
}

}  // namespace
}  // namespace qv::catalog
