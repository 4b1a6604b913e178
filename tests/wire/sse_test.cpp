#include "wire/sse.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "wire/fixtures.hpp"
#include "wire/format.hpp"

namespace qv::wire {
namespace {

using testing::Fixture;
using testing::Lines;
using testing::RunStream;

struct Transcript {
  std::string format;
  std::string name;
};

// Transcripts shaped like what providers and compatible hosts send; each
// .events file holds what a client and the bill must see: the events as
// they stream, then the whole tool calls, the finish reason and the usage.
const Transcript kTranscripts[] = {
    {"openai", "openai_stream"},
    // Usage on every chunk, "reasoning" deltas, last text with the finish.
    {"openai", "openai_usage_every_chunk"},
    // Two whole tool calls in one chunk.
    {"openai", "openai_parallel_tools"},
    {"openai", "openai_refusal"},
    // A character split between two events, as raw bytes.
    {"openai", "openai_split_utf8"},
    // Negative and absurd counts from a host the user chose.
    {"openai", "openai_absurd_usage"},
    {"anthropic", "anthropic_stream"},
    // Two tool calls beside a server tool, output count alone at the end.
    {"anthropic", "anthropic_parallel_tools"},
    {"google", "google_stream"},
    // Thought parts, then text, finish and usage in one last block.
    {"google", "google_thinking"},
    {"google", "google_function_calls"},
    {"google", "google_blocked"},
};

TEST(StreamTranscripts, GiveTheSameEventsWhereverTheBytesAreSplit) {
  for (const auto& t : kTranscripts) {
    const std::string text = Fixture(t.name + ".sse");
    const std::vector<std::string> want = Lines(Fixture(t.name + ".events"));
    const WireFormat& f = ResolveWireFormat(t.format);
    ASSERT_EQ(RunStream(f, {text}), want) << t.name;
    for (std::size_t k = 0; k <= text.size(); ++k) {
      const std::string_view v = text;
      ASSERT_EQ(RunStream(f, {v.substr(0, k), v.substr(k)}), want) << t.name << " split at " << k;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    EXPECT_EQ(RunStream(f, bytes), want) << t.name << " byte by byte";
  }
}

// Every event the reader has now, as "name|data;" each.
std::string Drain(SSEReader& r) {
  std::string got;
  for (;;) {
    auto ev = r.Next();
    if (!ev) return got + "error: " + ev.error().message();
    if (!*ev) return got;
    got += std::string((*ev)->Event) + "|" + std::string((*ev)->Data) + ";";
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
    r.Close();
    EXPECT_EQ(Drain(r), c.want) << c.name;
  }
}

TEST(SSEReader, HoldsAnUnfinishedBlockUntilItEnds) {
  SSEReader r;
  r.Feed("data: {\"a\":");
  EXPECT_EQ(Drain(r), "");
  r.Feed("1}\r");
  EXPECT_EQ(Drain(r), "");
  // The LF after a CR in the previous read belongs to the same line end.
  r.Feed("\n\r\n");
  EXPECT_EQ(Drain(r), "|{\"a\":1};");
}

TEST(SSEReader, ReadsALongLineInSmallPiecesInLinearTime) {
  // A streamed image: one data line of 2 MiB arriving in 16-byte reads.
  // Searching the whole unfinished line again on every read would take
  // many seconds here; remembering how far it was searched takes
  // milliseconds.
  const std::string payload(2u << 20, 'A');
  const std::string text = "event: image\ndata: " + payload + "\n\n";
  SSEReader r;
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t off = 0; off < text.size(); off += 16) {
    r.Feed(std::string_view(text).substr(off, 16));
    got += Drain(r);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "image|" + payload + ";");
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(SSEReader, RefusesALineOrEventPastTheCap) {
  EXPECT_EQ(SSEReader::kMaxEventBytes, 32u << 20);
  constexpr std::size_t kCap = 1000;
  const std::string half(kCap / 2, 'x');
  const std::string error = "error: catalog: baris atau event dari upstream melebihi 1000 byte";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  } cases[] = {
      // No line end ever comes.
      {"endless line", {"data: ", half, half}},
      // Every line is short enough, but they add up to one huge event.
      {"event of many lines", {"data: " + half + "\n", "data: " + half + "\n", "\n"}},
  };
  for (const auto& c : cases) {
    SSEReader r(kCap);
    std::string got;
    for (const auto& chunk : c.chunks) {
      r.Feed(chunk);
      got = Drain(r);
      if (got.starts_with("error")) break;
    }
    EXPECT_EQ(got, error) << c.name;
    // The reader stays failed: the stream cannot be trusted past this point.
    r.Feed("\n\ndata: 1\n\n");
    EXPECT_EQ(Drain(r), error) << c.name;
  }
  // Right at the cap is still fine.
  SSEReader r(kCap);
  const std::string fits(kCap - 6, 'y');
  r.Feed("data: " + fits + "\n\n");
  EXPECT_EQ(Drain(r), "|" + fits + ";");
}

}  // namespace
}  // namespace qv::wire
