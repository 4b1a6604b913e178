#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <random>

#include "core/text.hpp"

namespace qv::json {
namespace {

TEST(Document, ReencodesCompactlyKeepingOrderNumbersAndLastDuplicate) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"( {"z":1,"a":[true,false,null],"m":{}} )", R"({"z":1,"a":[true,false,null],"m":{}})"},
      // Numbers keep their exact text, whatever a double would make of it.
      {R"([1.0, 1e400, -0, 12345678901234567890123, 1E+2, 0.10])",
       R"([1.0,1e400,-0,12345678901234567890123,1E+2,0.10])"},
      // A repeated name keeps its last value at its last position.
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"a":{"x":1},"b":1,"b":2,"c":[]})", R"({"a":{"x":1},"b":2,"c":[]})"},
      // Escapes decode and re-encode in the writer's form.
      {R"(["\u00e9\/\ud83d\ude00", "\ud800x", "<a&b>", "tab\there"])",
       "[\"\xC3\xA9/\xF0\x9F\x98\x80\",\"\xEF\xBF\xBDx\",\"\\u003ca\\u0026b\\u003e\",\"tab\\there\"]"},
      {R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    auto d = Document::Parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(Encode(d->Root()), c.want) << c.in;
  }
}

TEST(Document, RefusesInvalidText) {
  const std::string cases[] = {
      "",       " ",       "{",           "[1,]",      "{\"a\":1,}", "{\"a\" 1}", "01",          "1.",
      "-",      "1e",      ".5",          "+1",        "tru",        "nul",       "\"a",         "\"\\x\"",
      "\"\\u12\"", "[1] 2", "{\"a\":1}}", "\"\x01\"", "\"\xFF\"",    "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "NaN",
      "'a'",    "[1 2]",
  };
  for (const auto& c : cases) EXPECT_FALSE(Document::Parse(c).has_value()) << Quote(c);
}

TEST(Document, LimitsNesting) {
  std::string ok(kMaxDepth, '['), deep(kMaxDepth + 1, '[');
  ok += std::string(kMaxDepth, ']');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(Document::Parse(ok).has_value());
  EXPECT_FALSE(Document::Parse(deep).has_value());
}

TEST(Document, NavigatesAndKeepsSourceSpans) {
  const std::string text = R"({"a": [ {"b" : "x\ny"} , 2.50 ], "a2":null, "t":true, "big":{)";
  std::string big = text;
  // An object with enough members to switch duplicate detection to a map.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i % 35) + "\":" + std::to_string(i) + ",";
  big += "\"end\":0}}";
  auto d = Document::Parse(big);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const Value root = d->Root();
  EXPECT_EQ(root.Find("a").Raw(), R"([ {"b" : "x\ny"} , 2.50 ])");
  EXPECT_EQ(root.Find("a")[0].Find("b").GetString(), "x\ny");
  EXPECT_EQ(root.Find("a")[1].NumberText(), "2.50");
  EXPECT_EQ(root.Find("a")[1].GetDouble(), 2.5);
  EXPECT_FALSE(root.Find("a")[2]);
  EXPECT_TRUE(root.Find("a2").IsNull());
  EXPECT_TRUE(root.Find("t").GetBool());
  EXPECT_FALSE(root.Find("missing"));
  EXPECT_FALSE(root.Find("a").Find("b"));
  // A name written with escapes is found by its decoded text.
  auto escaped = Document::Parse(R"({"abc":0,"a\u0062":1,"\u00e9":2})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->Root().Find("ab").NumberText(), "1");
  EXPECT_EQ(escaped->Root().Find("\xC3\xA9").NumberText(), "2");
  const Value obj = root.Find("big");
  EXPECT_EQ(obj.size(), 36u);
  EXPECT_EQ(obj.Find("k0").NumberText(), "35");
  EXPECT_EQ(obj.Find("k4").NumberText(), "39");
  EXPECT_EQ(obj.Find("k5").NumberText(), "5");
  std::size_t seen = 0;
  for (auto m : obj.Members()) {
    ++seen;
    EXPECT_EQ(obj.Find(m.key).Raw(), m.value.Raw()) << m.key;
  }
  EXPECT_EQ(seen, 36u);
}

TEST(Document, ReusesItsBuffersAndEmptiesOnFailure) {
  Document d;
  ASSERT_TRUE(d.Reset(R"({"a":"first"})").has_value());
  EXPECT_EQ(d.Root().Find("a").GetString(), "first");
  ASSERT_TRUE(d.Reset(R"({"a":"se\u0063ond"})").has_value());
  EXPECT_EQ(d.Root().Find("a").GetString(), "second");
  EXPECT_FALSE(d.Reset("{").has_value());
  EXPECT_FALSE(d.Root());
}

TEST(Document, RepairsBadBytesWhenAsked) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      // A character cut short, as when a host splits one between events.
      {"cut character", "\"ab\xE4\xBD\"", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"stray continuation", "\"\xA0x\"", "\xEF\xBF\xBDx"},
      {"beside an escape", "\"\\n\xFF\\t\"", "\n\xEF\xBF\xBD\t"},
      {"overlong form", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Document::Parse(c.in).has_value()) << c.name << ": refused unless asked";
    auto d = Document::Parse(c.in, Numbers::Exact, Utf8::Repair);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->Root().GetString(), c.want) << c.name;
  }
}

TEST(Document, TakesAHandedOverTextAndReusesTheBuffersOfDestroyedOnes) {
  std::string body = R"({"a":")" + std::string(4096, 'x') + R"("})";
  const char* const bytes = body.data();
  auto taken = Document::Parse(std::move(body));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Text().data(), bytes);

  // A request handler makes a new document per body: after the first, the
  // buffers come from the one destroyed before.
  const std::string text = R"({"b":")" + std::string(4096, 'y') + R"(\n"})";
  const char* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto d = Document::Parse(text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Root().Find("b").GetString().size(), 4097u);
    if (first == nullptr) first = d->Text().data();
    EXPECT_EQ(d->Text().data(), first) << "parse " << i;
  }
}

// Strings made of the pieces the scanners treat apart (plain runs of any
// length, escapes, multi-byte characters, bytes that are not UTF-8, the
// JavaScript line separators), so that every piece lands on every offset
// of a 16-byte block.
std::string RandomText(std::mt19937& rng, std::size_t pieces, bool bad_bytes) {
  static const std::vector<std::string> kPieces = {
      "a", "plain text ", "0123456789abcdef0123", "\"", "\\", "\n", "\t", "\x01", "\x1f", "<", ">", "&", "/",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\x7f"};
  static const std::vector<std::string> kBad = {"\xFF", "\xC3", "\xE4\xBD", "\xA0", "\xED\xA0\x80"};
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (bad_bytes && rng() % 8 == 0) {
      out += kBad[rng() % kBad.size()];
    } else {
      out += kPieces[rng() % kPieces.size()];
    }
  }
  return out;
}

TEST(Document, DecodesStringsAsTheReferenceParserDoes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const std::string text = RandomText(rng, rng() % (round < 380 ? 40 : 3000), false);
    // Written by the reference in its own way (\u escapes for controls).
    const std::string json = boost::json::serialize(boost::json::array{boost::json::string(text), 1});
    auto d = Document::Parse(json);
    ASSERT_TRUE(d.has_value()) << Quote(json);
    EXPECT_EQ(d->Root()[0].GetString(), text) << Quote(json);
    EXPECT_EQ(d->Root()[1].NumberText(), "1");
  }
}

// What the encoder the peers were built against writes: every control
// character escaped (short forms where they exist), quote and backslash,
// <, > and & when asked, U+2028 and U+2029 always, each byte that is not
// UTF-8 as \ufffd, everything else as it is.
std::string ReferenceQuote(std::string_view s, bool html) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const std::string_view rest = s.substr(i);
      std::size_t len = 0;
      for (std::size_t n = 2; n <= 4 && n <= rest.size(); ++n) {
        if (IsValidUTF8(rest.substr(0, n))) {
          len = n;
          break;
        }
      }
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      const std::string_view ch = rest.substr(0, len);
      if (ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9") {
        out += ch == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
      } else {
        out += ch;
      }
      i += len;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

TEST(Writer, QuotesEveryPieceAtEveryOffset) {
  // One byte to escape at each place of a short text, around the lengths
  // the writer looks at whole.
  for (std::size_t n = 1; n <= 34; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const char special : {'"', '\\', '\x01', '\x7f', '<', '\xC3'}) {
        std::string text(n, 'a');
        text[at] = special;
        for (const bool html : {true, false}) {
          std::string out;
          AppendQuoted(out, text, html);
          EXPECT_EQ(out, ReferenceQuote(text, html)) << Quote(text) << " html " << html;
        }
      }
    }
  }
  // Plain texts of every length the writer copies whole, each byte
  // different, after what the output already holds and as keys between
  // their separators.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  for (std::size_t n = 0; n <= 34; ++n) {
    const std::string text = alphabet.substr(0, n);
    std::string out = "prefix";
    AppendQuoted(out, text, true);
    EXPECT_EQ(out, "prefix\"" + text + "\"") << n;
    std::string obj;
    Writer w(obj);
    w.BeginObject();
    w.Key(text);
    w.String(text);
    w.Key(text);
    w.Int(1);
    w.EndObject();
    EXPECT_EQ(obj, "{\"" + text + "\":\"" + text + "\",\"" + text + "\":1}") << n;
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    // The longest texts cross the writer's 16 KiB slices.
    const std::string text = RandomText(rng, rng() % (round < 380 ? 40 : 6000), true);
    for (const bool html : {true, false}) {
      std::string out = "prefix";
      AppendQuoted(out, text, html);
      EXPECT_EQ(out, "prefix" + ReferenceQuote(text, html)) << Quote(text) << " html " << html;
    }
  }
}

TEST(Document, ReadsNumbersAsDoubles) {
  struct Case {
    std::string in;
    double want;
  } cases[] = {
      {"12.9", 12.9}, {"-0", -0.0}, {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()}, {"1e-400", 0.0}, {"12345678901234567890", 1.2345678901234567e19},
  };
  for (const auto& c : cases) {
    auto d = Document::Parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(d->Root().GetDouble(), c.want) << c.in;
  }
}

TEST(Writer, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<a href=\"x\">&</a>", false, R"("<a href=\"x\">&</a>")"},
      {"\b\f\n\r\t\x01\x1f\x7f\\", true, "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\\\\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", false, R"("line\u2028para\u2029")"},
      {"bad\xFFutf8\xC3", true, R"("bad\ufffdutf8\ufffd")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", true, "\"caf\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << Quote(c.in);
  }
}

TEST(Writer, FormatsFloatsAsGo) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.7, "0.7"},
      {1.5e-6, "0.0000015"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e100, "-2.5e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  EXPECT_FALSE(FormatFloat(std::nan("")));
  EXPECT_FALSE(FormatFloat(std::numeric_limits<double>::infinity()));

  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Double(1.5);
  w.Double(std::nan(""));
  w.EndArray();
  ASSERT_TRUE(w.error().has_value());
  EXPECT_EQ(w.error()->message(), "json: unsupported value: NaN");
}

TEST(Writer, PlacesSeparatorsAndSortsWhenAsked) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("b");
  w.BeginArray();
  w.Int(-9223372036854775807 - 1);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("a");
  w.RawValue("1.0");
  w.EndObject();
  EXPECT_EQ(out, R"({"b":[-9223372036854775808,false,null,{}],"a":1.0})");

  auto d = Document::Parse(R"({"b":{"d":1,"c":2},"a":[{"z":0,"y":1}]})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(Encode(d->Root(), {.sort_keys = true}), R"({"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}})");
}

}  // namespace
}  // namespace qv::json
