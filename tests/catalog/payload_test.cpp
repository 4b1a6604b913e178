/*
 * Checks how chat payloads in three provider shapes turn into one neutral ChatMessage list, and
 * how loosely typed JSON numbers and objects are read. The message tests parse a literal, hand its
 * root to a reader and compare the whole vector, so a change in order, role, id or argument text
 * fails. The number tests walk tables and print the key on a mismatch, which points to the failing
 * row.
 */
#include "catalog/payload.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv::catalog {
namespace {

// Malformed test JSON is reported with its text and gives an empty document, so the caller still
// reaches its own checks. IntField also passes Numbers::Float to read the same body the other way.
json::Document Parse(std::string_view text, json::Numbers n = json::Numbers::Exact) {
  auto d = json::Document::Parse(text, n);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? std::move(*d) : json::Document();
}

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
  // The bare string in the array gives no message. Inside content, "a" and the untyped "b" join to
  // "ab", while the image, the bare "c" and the numeric text 5 add nothing. The call without a
  // function stays, with empty name and arguments.
  const std::vector<ChatMessage> want = {
      {"System", "ab", {}, "", ""},
      {"assistant", "", {{"call_1", "f", R"({"x":1})"}, {"call_2", "", ""}}, "", ""},
      {"tool", "42", {}, "call_1", "f"},
  };
  EXPECT_EQ(ParseChatMessages(doc.Root()), want);
  // A lone message object is not wrapped into a list; a root that is no array gives no messages.
  EXPECT_TRUE(ParseChatMessages(Parse(R"({"role":"user"})").Root()).empty());
}

// Tool fields keep their defaults, because SplitSystem is judged here by role and content alone.
ChatMessage Msg(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(SplitSystem, JoinsSystemAndDeveloperTurnsWithABlankLine) {
  struct Case {
    std::string name;
    std::vector<ChatMessage> in;
    std::string system;
    // Number of turns left over; their content is not compared.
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

TEST(IntField, ReadsIntegersFloatsAndNumberTexts) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::string body =
      R"({"i":12,"f":12.9,"neg":-12.9,"e":1e3,"s":"12","b":true,"n":null,"big":123456789012345678901,)"
      R"("small":-123456789012345678901,"huge":1e400})";
  // As floats, 12.9 and -12.9 are cut toward zero to 12 and -12, and 1e3 is 1000. As number text,
  // the same three give 0, because they are not written as plain integers. Strings, booleans, null
  // and missing keys give 0 either way.
  struct Case {
    std::string key;
    // Integers beyond 64 bits stop at the nearer limit in both modes. 1e400 gives 0 as text but
    // the maximum as a float.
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

TEST(TokenField, KeepsCountsWithinZeroAndABillion) {
  // Read as a double, 9223372036854775807 rounds up to 2^63, one past the int64 range, so that row
  // tests the conversion as well as the cap.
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
  // Valid JSON of another type is refused like broken text, and "{} {}" shows that nothing may
  // follow the object.
  for (std::string_view bad : {"[1]", "null", "{", "", "\"x\"", "{} {}"}) EXPECT_FALSE(AsMap(bad)) << bad;
  auto empty = AsMap("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Root().size(), 0u);
  // A broken character costs that character, not the answer.
  auto broken = AsMap("{\"t\":\"a\xE4\xBD\"}");
  ASSERT_TRUE(broken);
  // The text ends with two bytes of a three-byte UTF-8 character; each stray byte becomes its own
  // U+FFFD, so two appear.
  EXPECT_EQ(broken->Root().Find("t").GetString(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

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
  // Thinking leaves no trace and a missing input becomes "{}". A user turn that mixes results and
  // text gives one tool message per result, then the text. A turn of results alone adds no empty
  // user message, yet a turn with just an image does.
  const std::vector<ChatMessage> want = {
      {"user", "hi", {}, "", ""},
      {"assistant", "Let me look.", {{"toolu_1", "search", R"({"q":"x"})"}, {"toolu_2", "now", "{}"}}, "", ""},
      {"tool", "found", {}, "toolu_1", ""},
      {"tool", "12:00", {}, "toolu_2", ""},
      {"user", "thanks", {}, "", ""},
      {"tool", "only a result", {}, "toolu_3", ""},
      {"user", "", {}, "", ""},
  };
  EXPECT_EQ(ParseAnthropicMessages(doc.Root()), want);
}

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
  // Calls without an id are numbered in order; clock keeps "own" and uses up no number. Responses
  // without an id take the earliest unanswered call of that name, so 22 goes to call_1 and 18 to
  // call_2. A response nobody asked for gets the next number, call_3.
  const std::vector<ChatMessage> want = {
      {"user", "Weather in Paris and Rome?", {}, "", ""},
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

TEST(UpstreamError, TravelsInsideWrappedErrors) {
  const qv::Error e = Wrap("pool", MakeUpstreamError(UpstreamError{429, "rate_limit", ""}));
  // An empty message falls back to "upstream error", and Wrap puts its prefix in front while the
  // typed cause stays reachable through As.
  EXPECT_EQ(e.message(), "pool: upstream error");
  ASSERT_NE(e.As<UpstreamError>(), nullptr);
  EXPECT_EQ(e.As<UpstreamError>()->Status, 429);
  EXPECT_EQ(MakeUpstreamError(UpstreamError{0, "", "slow down"}).message(), "slow down");
}

}  // namespace
}  // namespace qv::catalog
