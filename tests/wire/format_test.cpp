/*
 * Checks the helpers that the wire formats share: finding a format by name, joining URLs, merging
 * and stripping headers, cutting members out of a JSON body, turning key lists and header maps
 * into text and back, and masking URLs. Inputs are paired with exact expected output, so a changed
 * space, escape or member order counts as a failure. The tests share no state and need no order
 * among themselves.
 */
#include "wire/format.hpp"

#include <gtest/gtest.h>

namespace qv::wire {
namespace {

// Names are compared byte for byte, so a capital letter or a leading space is enough to miss.
// ResolveWireFormat still answers with openai-compatible in that case, so a caller that has to
// tell a typing error from a real choice must ask IsKnownWireFormat.
TEST(Registry, ResolvesExactNamesAndFallsBackToOpenAICompatible) {
  struct Case {
    std::string name, resolved;
    bool known;
  } cases[] = {
      {"openai", "openai", true},
      {"openai-compatible", "openai-compatible", true},
      {"anthropic", "anthropic", true},
      {"google", "google", true},
      {"Anthropic", "openai-compatible", false},
      {" anthropic", "openai-compatible", false},
      {"", "openai-compatible", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveWireFormat(c.name).Name, c.resolved) << c.name;
    EXPECT_EQ(IsKnownWireFormat(c.name), c.known) << c.name;
  }
  EXPECT_EQ(WireFormatLabel("nope"), "OpenAI-compatible");
  EXPECT_EQ(WireFormatIcon("nope"), "lucide:Boxes");
  EXPECT_EQ(WireFormatIcon("google"), "asset:google.svg");

  // The comparison includes order: the options come sorted by name.
  std::vector<std::string> names;
  for (const auto& o : WireFormatOptions()) names.push_back(o.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"anthropic", "google", "openai", "openai-compatible"}));

  // Only the OpenAI formats build images; everything else is wired.
  for (const auto& o : WireFormatOptions()) {
    // Going through the options, a newly registered format is checked here without a new row. The
    // six functions for probe, models and chat must be set, while the image pair is null outside
    // the two names that start with "openai", so a caller has to test it before use.
    const WireFormat& f = ResolveWireFormat(o.Name);
    const bool openai = o.Name.starts_with("openai");
    EXPECT_TRUE(f.BuildProbe && f.BuildModels && f.ParseModels && f.BuildChat && f.ParseChat && f.ParseStream)
        << o.Name;
    EXPECT_EQ(f.BuildImage != nullptr, openai) << o.Name;
    EXPECT_EQ(f.ParseImage != nullptr, openai) << o.Name;
    EXPECT_TRUE(f.DefaultExtraHeaders.empty()) << o.Name;
    EXPECT_EQ(f.DefaultBaseURL.empty(), o.Name == "openai-compatible") << o.Name;
  }
}

TEST(JoinURL, PutsExactlyOneSlashBetween) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://h/v1//", "chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1", "/models", "https://h/v1/models"},
      {"https://h", "", "https://h/"},
      {"", "x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURL(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(Headers, ExtraOnesWinInAnyLetterCaseAndStripCaseInsensitively) {
  const HeaderMap own = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"anthropic-version", "1"}};
  EXPECT_EQ(WithExtraHeaders(own, {}), own);
  // An account's header replaces the builder's whatever its letter case:
  // two names that differ in case would both be sent, and either could win.
  EXPECT_EQ(WithExtraHeaders(own, {{"Anthropic-Version", "2"}, {"authorization", "Bearer other"}}),
            (HeaderMap{{"Anthropic-Version", "2"}, {"Content-Type", "application/json"}, {"authorization", "Bearer other"}}));
  // Names to strip are trimmed before they are compared, and an empty name removes nothing.
  EXPECT_EQ(StripHeaders(own, {"  AUTHORIZATION  ", ""}),
            (HeaderMap{{"Content-Type", "application/json"}, {"anthropic-version", "1"}}));
  EXPECT_EQ(StripHeaders(own, {}), own);
}

// The body is returned byte for byte when there is nothing to remove or it is not a JSON object.
// After a removal the spaces between members go, but values keep their own text: 1e400 is too
// large for a double and survives only because it is not converted. Listed keys are trimmed, blank
// ones are ignored, and a nested "temperature" stays.
TEST(StripBodyKeys, RemovesOnlyListedTopLevelMembers) {
  struct Case {
    std::string name, body;
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {"nothing listed is present: bytes unchanged", R"({ "a" : 1.0, "n": {"temperature": 1} })", {"temperature"},
       R"({ "a" : 1.0, "n": {"temperature": 1} })"},
      {"removes and keeps the rest exactly", R"({"temperature": 0.70, "model":"m", "seed": 1e400, "top_p":1})",
       {" temperature ", "top_p", "  "}, R"({"model":"m","seed":1e400})"},
      {"case-sensitive", R"({"Temperature":1})", {"temperature"}, R"({"Temperature":1})"},
      {"not an object", R"([1,2])", {"a"}, R"([1,2])"},
      {"not JSON", R"({"a":)", {"a"}, R"({"a":)"},
      {"empty list", R"({"a":1})", {}, R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripBodyKeys(c.body, c.keys), c.want) << c.name;
}

TEST(FormCodecs, ReadAndWriteKeyListsAndHeaderMaps) {
  // The second "a" is dropped as a duplicate, which shows only after its spaces are trimmed.
  EXPECT_EQ(ParseKeyLines("a\n  a  \n# comment\n\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FormatKeyLines({"a", "b"}), "a\nb");

  EXPECT_EQ(StringListFrom(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  // One item that is not a string empties the whole list; it does not just shorten it.
  for (std::string_view bad : {"", "{}", R"(["a",1])", "["}) EXPECT_TRUE(StringListFrom(bad).empty()) << bad;
  EXPECT_EQ(EncodeStringList({}), "[]");
  EXPECT_EQ(EncodeStringList({"<a>", "b"}), R"(["\u003ca\u003e","b"])");

  EXPECT_EQ(StringRecordFrom(R"({"X-A":"1"})"), (HeaderMap{{"X-A", "1"}}));
  EXPECT_TRUE(StringRecordFrom(R"({"X-A":"1","X-B":2})").empty());
  EXPECT_EQ(EncodeStringRecord({}), "{}");
  EXPECT_EQ(EncodeStringRecord({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");

  EXPECT_EQ(FormatHeaderLines({{"b", "2"}, {"a", "1"}}), "a: 1\nb: 2");
  EXPECT_EQ(FormatHeaderLines({}), "");

  // This reader is more lenient than StringRecordFrom: values that are not strings become their
  // JSON text, and null becomes an empty value. Names are trimmed and a blank one is dropped, but
  // the spaces in " v " belong to the value and stay.
  EXPECT_EQ(ParseHeaderJSON(R"( {"X-A": 5, "  ": "x", " X-B ": " v ", "X-C": null, "X-D": true, "X-E": {"a":[1]}} )"),
            (HeaderMap{{"X-A", "5"}, {"X-B", " v "}, {"X-C", ""}, {"X-D", "true"}, {"X-E", R"({"a":[1]})"}}));
  EXPECT_TRUE(ParseHeaderJSON("[1]").empty());
  EXPECT_TRUE(ParseHeaderJSON("  ").empty());

  EXPECT_EQ(FormatHeaderJSON({{"X-A", "1"}}), "{\n  \"X-A\": \"1\"\n}");
  const HeaderMap two = {{"X-B", "a\"b"}, {"X-A", "1"}};
  EXPECT_EQ(FormatHeaderJSON(two), "{\n  \"X-A\": \"1\",\n  \"X-B\": \"a\\\"b\"\n}");
  EXPECT_EQ(ParseHeaderJSON(FormatHeaderJSON(two)), two);
  // An empty map becomes empty text here, where EncodeStringRecord writes "{}".
  EXPECT_EQ(FormatHeaderJSON({}), "");
  EXPECT_EQ(encodedKey("a\"<"), R"("a\"\u003c")");
}

// Each query value is masked, even the harmless alt=sse, so hiding a key does not depend on
// knowing its parameter name. User and password together become one xxxxx, while the port, path,
// parameter names and fragment stay readable.
TEST(RedactURL, HidesQueryValuesAndUserinfo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://h/v1beta/models/m:generateContent?alt=sse&key=AIzaSECRET",
       "https://h/v1beta/models/m:generateContent?alt=xxxxx&key=xxxxx"},
      {"https://user:pw@h:8443/p?key=S#frag", "https://xxxxx@h:8443/p?key=xxxxx#frag"},
      {"https://h/p", "https://h/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::wire
