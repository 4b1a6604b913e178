/*
 * Feeds JSON literals in the OpenAI, Anthropic and Google chat formats to the payload readers and
 * compares the neutral ChatMessage lists they return with hand-written ones. A literal goes
 * through the local Parse into a json::Document, its root goes to the reader under test, and the
 * small builders Part, WithParts and Msg spell out what to expect. The other tests cover the
 * pieces around those readers: number fields and their limits, object-only parsing, the split of
 * system text, and an upstream error kept inside a wrapped one. The tests share no changing state,
 * so their order does not matter.
 */
#include "wire/payload.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv::wire {
namespace {

// A failed parse is recorded with EXPECT, since a fatal ASSERT returns without a value and cannot
// be used in a function that returns one. The test then goes on with an empty document, and the
// streamed text tells which literal failed.
json::Document Parse(std::string_view text, json::Numbers n = json::Numbers::Exact) {
  auto d = json::Document::Parse(text, n);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? std::move(*d) : json::Document();
}

// The defaults let a case stop at the last field it needs: Part(kImage, "", "", "", url) is an
// image known by its address, while Part(kImage, "", type, data) carries its bytes inline.
ContentPart Part(ContentPart::Kind kind, std::string text, std::string media = "", std::string data = "",
                 std::string url = "") {
  ContentPart p;
  p.Type = kind;
  p.Text = std::move(text);
  p.MediaType = std::move(media);
  p.Data = std::move(data);
  p.URL = std::move(url);
  return p;
}

// The five-value braces used for expected messages leave Parts empty, so a message that has parts
// gets them here.
ChatMessage WithParts(ChatMessage m, std::vector<ContentPart> parts) {
  m.Parts = std::move(parts);
  return m;
}

constexpr auto kText = ContentPart::Kind::Text;
constexpr auto kImage = ContentPart::Kind::Image;
constexpr auto kOther = ContentPart::Kind::Other;

// Odd items are dropped one by one without failing the list: the bare string among the messages,
// the bare "c" and the numeric text among the parts, and the string among the tool calls. A part
// with text but no type still counts as text, so Content becomes "a" + "b" = "ab". The role keeps
// its capital, and null content reads as empty.
TEST(ParseChatMessages, ReadsOpenAIStyleMessages) {
  const auto doc = Parse(R"([
    "not a message",
    {"role":"System","content":[{"type":"text","text":"a"},{"type":"image_url"},{"text":"b"},"c",{"text":5}]},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},
      "skipped",
      {"id":"call_2"}]},
    {"role":"tool","tool_call_id":"call_1","name":"f","content":"42"}
  ])");
  // The five values are role, joined text, tool calls, the id of the call being answered and the
  // tool name. A tool call without a function member stays in the list with an empty name and
  // empty arguments.
  const std::vector<ChatMessage> want = {
      // The image without a URL is kept, for a builder to refuse.
      WithParts({"System", "ab", {}, "", ""}, {Part(kText, "a"), Part(kImage, ""), Part(kText, "b")}),
      {"assistant", "", {{"call_1", "f", R"({"x":1})"}, {"call_2", "", ""}}, "", ""},
      {"tool", "42", {}, "call_1", "f"},
  };
  EXPECT_EQ(ParseChatMessages(doc.Root()), want);
  // A root that is not an array gives an empty list and no error. The temporary document lives
  // until the end of this statement, so its root can be used here.
  EXPECT_TRUE(ParseChatMessages(Parse(R"({"role":"user"})").Root()).empty());
}

ChatMessage Msg(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The system text comes back apart from the remaining turns, in the order given and whatever
// stands between: "A", a user turn and "B" give "A\n\nB" with one turn kept. Role names are
// matched with their case, so "System" stays among the turns.
TEST(SplitSystem, JoinsSystemAndDeveloperTurnsWithABlankLine) {
  struct Case {
    std::string name;
    std::vector<ChatMessage> in;
    std::string system;
    std::size_t kept;
  } cases[] = {
      {"two around a user turn", {Msg("system", "A"), Msg("user", "u"), Msg("developer", "B")}, "A\n\nB", 1},
      {"empty first system text adds no blank line", {Msg("system", ""), Msg("system", "B")}, "B", 0},
      {"capitalised role is not split off", {Msg("System", "A"), Msg("user", "u")}, "", 2},
  };
  for (const auto& c : cases) {
    auto [system, kept] = SplitSystem(c.in);
    EXPECT_EQ(system, c.system) << c.name;
    EXPECT_EQ(kept.size(), c.kept) << c.name;
  }
}

// The same body is read in both number modes because the result depends on the mode. As exact
// text, 12.9 and 1e3 are not plain integers and give 0; as floats they give 12 and 1000. Fractions
// are cut toward zero, so -12.9 gives -12 and not -13.
TEST(IntField, ReadsIntegersFloatsAndNumberTexts) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::string body =
      R"({"i":12,"f":12.9,"neg":-12.9,"e":1e3,"s":"12","b":true,"n":null,"big":123456789012345678901,)"
      R"("small":-123456789012345678901,"huge":1e400})";
  struct Case {
    std::string key;
    // Values outside the 64-bit range stop at its ends: the 21-digit "big" and "small" give kMax
    // and kMin in both modes. 1e400 gives 0 as text because of its exponent, but kMax as a float.
    std::int64_t exact, floats;
  } cases[] = {
      {"i", 12, 12},          {"f", 0, 12},          {"neg", 0, -12}, {"e", 0, 1000},
      {"s", 0, 0},            {"b", 0, 0},           {"n", 0, 0},     {"missing", 0, 0},
      {"big", kMax, kMax},    {"small", kMin, kMin}, {"huge", 0, kMax},
  };
  const auto exact = Parse(body);
  const auto floats = Parse(body, json::Numbers::Float);
  for (const auto& c : cases) {
    EXPECT_EQ(intField(exact.Root(), c.key), c.exact) << "number text " << c.key;
    EXPECT_EQ(intField(floats.Root(), c.key), c.floats) << "float " << c.key;
  }
}

// Counts are clamped, so a negative one becomes 0 and 1000000001 becomes 1000000000. Float mode
// matters for "max": as a double, 9223372036854775807 rounds up to 2^63, one past the largest
// std::int64_t, so the limit has to hold for values that no longer fit the integer type.
TEST(TokenField, KeepsCountsWithinZeroAndABillion) {
  const auto doc = Parse(R"({"neg":-5,"ok":1200,"cap":1000000000,"over":1000000001,"huge":1e30,"max":9223372036854775807})",
                         json::Numbers::Float);
  struct Case {
    std::string key;
    std::int64_t want;
  } cases[] = {{"neg", 0}, {"ok", 1200}, {"cap", kMaxTokenCount}, {"over", kMaxTokenCount},
               {"huge", kMaxTokenCount}, {"max", kMaxTokenCount}, {"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(tokenField(doc.Root(), c.key), c.want) << c.key;
}

TEST(AsMap, AcceptsOnlyObjects) {
  // Besides other JSON types, this refuses an unclosed object, empty input and a second value
  // after the first. The empty object is tested apart below, since it must not be mistaken for a
  // failure.
  for (std::string_view bad : {"[1]", "null", "{", "", "\"x\"", "{} {}"}) EXPECT_FALSE(AsMap(bad)) << bad;
  auto empty = AsMap("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Root().size(), 0u);
  // A broken character costs that character, not the answer.
  auto broken = AsMap("{\"t\":\"a\xE4\xBD\"}");
  ASSERT_TRUE(broken);
  // E4 BD starts a three-byte UTF-8 character that the closing quote cuts short. Each of the two
  // stray bytes becomes one U+FFFD, written EF BF BD, and the "a" before them survives.
  EXPECT_EQ(broken->Root().Find("t").GetString(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// One turn can become several messages: the third holds two results and a text, and gives two tool
// messages followed by a user message. A turn with only a result adds no empty user message.
// Thinking blocks leave no trace, texts are joined, and a tool_use without input gets "{}" as its
// arguments.
TEST(ParseAnthropicMessages, ReadsToolUseAndResultsAsNeutralTurns) {
  const auto doc = Parse(R"([
    {"role":"user","content":"hi"},
    {"role":"assistant","content":[
      {"type":"thinking","thinking":"plan","signature":"s"},
      {"type":"text","text":"Let me "},{"type":"text","text":"look."},
      {"type":"tool_use","id":"toolu_1","name":"search","input":{"q":"x"}},
      {"type":"tool_use","id":"toolu_2","name":"now"}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"found"},{"type":"image"}]},
      {"type":"tool_result","tool_use_id":"toolu_2","content":"12:00","is_error":false},
      {"type":"text","text":"thanks"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_3","content":"only a result"}]},
    {"role":"user","content":[{"type":"image","source":{}}]}
  ])");
  const std::vector<ChatMessage> want = {
      {"user", "hi", {}, "", ""},
      {"assistant", "Let me look.", {{"toolu_1", "search", R"({"q":"x"})"}, {"toolu_2", "now", "{}"}}, "", ""},
      WithParts({"tool", "found", {}, "toolu_1", ""}, {Part(kText, "found"), Part(kOther, "tool_result image")}),
      {"tool", "12:00", {}, "toolu_2", ""},
      {"user", "thanks", {}, "", ""},
      {"tool", "only a result", {}, "toolu_3", ""},
      WithParts({"user", "", {}, "", ""}, {Part(kOther, "image ()")}),
  };
  EXPECT_EQ(ParseAnthropicMessages(doc.Root()), want);
}

// Calls without an id are numbered call_1, call_2 and so on, while "own" keeps its id and uses up
// no number, so the unmatched response gets call_3. Responses without an id go to the waiting
// calls of the same name in order: 22 answers Paris, 18 answers Rome. A missing role reads as
// user, and thought parts are dropped.
TEST(ParseGoogleContents, PairsCallsAndResponsesByName) {
  const auto doc = Parse(R"([
    {"parts":[{"text":"Weather in "},{"inlineData":{}},{"text":"Paris and Rome?"}]},
    {"role":"model","parts":[
      {"text":"thinking...","thought":true},
      {"functionCall":{"name":"weather","args":{"city":"Paris"}}},
      {"functionCall":{"name":"weather","args":{"city":"Rome"}}},
      {"functionCall":{"id":"own","name":"clock"}}]},
    {"role":"user","parts":[
      {"functionResponse":{"name":"clock","id":"own","response":{"t":"12:00"}}},
      {"functionResponse":{"name":"weather","response":{"c":22}}},
      {"functionResponse":{"name":"weather","response":{"c":18}}}]},
    {"role":"user","parts":[{"functionResponse":{"name":"never_called"}}]}
  ])");
  const std::vector<ChatMessage> want = {
      WithParts({"user", "Weather in Paris and Rome?", {}, "", ""},
                {Part(kText, "Weather in "), Part(kOther, "inlineData "), Part(kText, "Paris and Rome?")}),
      {"assistant",
       "",
       {{"call_1", "weather", R"({"city":"Paris"})"}, {"call_2", "weather", R"({"city":"Rome"})"}, {"own", "clock", "{}"}},
       "",
       ""},
      {"tool", R"({"t":"12:00"})", {}, "own", "clock"},
      {"tool", R"({"c":22})", {}, "call_1", "weather"},
      {"tool", R"({"c":18})", {}, "call_2", "weather"},
      {"tool", "{}", {}, "call_3", "never_called"},
  };
  EXPECT_EQ(ParseGoogleContents(doc.Root()), want);
}

TEST(ContentParts, ImagesOfEachFormatReadAsOneNeutralPart) {
  struct Case {
    std::string name;
    // A plain function pointer lets one loop run the three readers, which share this signature.
    std::vector<ChatMessage> (*parse)(json::Value);
    std::string messages;
    std::vector<ContentPart> want;  // of the first message
  } cases[] = {
      {"openai data URL", ParseChatMessages,
       R"([{"role":"user","content":[{"type":"text","text":"What is this?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}]}])",
       {Part(kText, "What is this?"), Part(kImage, "", "image/png", "iVBORw0K")}},
      {"openai web URL", ParseChatMessages,
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://img.example/cat.jpg","detail":"low"}}]}])",
       {Part(kImage, "", "", "", "https://img.example/cat.jpg")}},
      {"openai data URL that is not base64", ParseChatMessages,
       R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/svg+xml,<svg/>"}}]}])",
       {Part(kOther, "image_url (data URL tanpa base64)")}},
      {"openai audio", ParseChatMessages,
       R"([{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAA","format":"wav"}}]}])",
       {Part(kOther, "input_audio")}},
      {"anthropic base64", ParseAnthropicMessages,
       R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQ"}},{"type":"text","text":"What is this?","cache_control":{"type":"ephemeral"}}]}])",
       {Part(kImage, "", "image/jpeg", "/9j/4AAQ"), Part(kText, "What is this?")}},
      {"anthropic URL", ParseAnthropicMessages,
       R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://img.example/cat.jpg"}}]}])",
       {Part(kImage, "", "", "", "https://img.example/cat.jpg")}},
      {"anthropic document", ParseAnthropicMessages,
       R"([{"role":"user","content":[{"type":"document","source":{"type":"text","data":"x"}}]}])",
       {Part(kOther, "document")}},
      {"google inline data", ParseGoogleContents,
       R"([{"role":"user","parts":[{"text":"What is this?"},{"inlineData":{"mimeType":"image/webp","data":"UklGR"}}]}])",
       {Part(kText, "What is this?"), Part(kImage, "", "image/webp", "UklGR")}},
      {"google file data", ParseGoogleContents,
       R"([{"role":"user","parts":[{"fileData":{"mimeType":"image/png","fileUri":"https://img.example/a.png"}}]}])",
       {Part(kImage, "", "image/png", "", "https://img.example/a.png")}},
      {"google inline audio", ParseGoogleContents,
       R"([{"role":"user","parts":[{"inlineData":{"mimeType":"audio/wav","data":"AAA"}}]}])",
       {Part(kOther, "inlineData audio/wav")}},
  };
  for (const auto& c : cases) {
    const auto doc = Parse(c.messages);
    const auto got = c.parse(doc.Root());
    // Stops the test here on a wrong count, since got[0] on an empty vector is undefined
    // behaviour.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Parts, c.want) << c.name;
  }
  // A message of text alone has no parts: it costs what it did.
  const auto plain = Parse(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])");
  const auto got = ParseChatMessages(plain.Root());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "ab");
  // Empty Parts therefore does not mean an empty message: code that walks Parts must fall back to
  // Content.
  EXPECT_TRUE(got[0].Parts.empty());
}

// Wrapping only puts "pool: " in front of the text; As still finds the typed error, so the status
// 429 can be read further up. An empty message is replaced by "upstream error", and a given one
// such as "slow down" is used as it stands.
TEST(UpstreamError, TravelsInsideWrappedErrors) {
  const qv::Error e = Wrap("pool", MakeUpstreamError(UpstreamError{429, "rate_limit", ""}));
  EXPECT_EQ(e.message(), "pool: upstream error");
  ASSERT_NE(e.As<UpstreamError>(), nullptr);
  EXPECT_EQ(e.As<UpstreamError>()->Status, 429);
  EXPECT_EQ(MakeUpstreamError(UpstreamError{0, "", "slow down"}).message(), "slow down");
}

}  // namespace
}  // namespace qv::wire
