// The pure steps around an upstream answer.
#include "pool/upstream.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace qv::pool::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2026-01-01T00:00:00Z
const Clock::time_point kNow = Clock::from_time_t(1'767'225'600);

// The delay in Retry-After may be whole seconds or an HTTP date, and a date is measured from kNow,
// so 00:02:00 gives 120s. Zero, negative, fractional, past or unreadable values all fall back to
// the 30s used when the header is absent, while a number too large to hold gives one day, 86400s.
TEST(RetryAfter, Table) {
  struct Case {
    std::string header;  // "" for none
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"", 30s},
      {"  ", 30s},
      {"5", 5s},
      {" 1000 ", 1000s},
      {"+7", 7s},
      {"0", 30s},
      {"-3", 30s},
      {"1.5", 30s},
      {"99999999999999999999999", 86400s},  // asks for the longest wait
      {"Thu, 01 Jan 2026 00:02:00 GMT", 120s},       // IMF-fixdate
      {"Thursday, 01-Jan-26 00:01:00 GMT", 60s},     // RFC 850
      {"Thu Jan  1 00:00:45 2026", 45s},             // asctime
      {"Wed, 31 Dec 2025 23:59:00 GMT", 30s},        // in the past
      {"Thu, 01 Jan 2026 00:02:00 GMT trailing", 30s},
      {"soon", 30s},
  };
  for (const auto& c : cases) {
    httpx::Headers h;
    // An empty entry adds no header at all, so the first case covers a missing header and the
    // second, "  ", one that is present but blank.
    if (!c.header.empty()) h.Add("Retry-After", c.header);
    EXPECT_EQ(retryAfter(h, kNow), c.want) << Quote(c.header);
  }
}

TEST(ClassifyStatus, Table) {
  struct Case {
    int status;
    std::string body;
    FailKind kind;
    bool client_fault;
    // No case sets this together with client_fault: 400 and 422 set client_fault, while other
    // request-related answers set this one.
    bool not_counted;
  };
  const std::string openai = R"({"error":{"message":"bad","type":"invalid_request_error","param":null,"code":null}})";
  // Here type alone would look like a server error; code naming the request is enough to keep the
  // failure from being counted.
  const std::string openai_code = R"({"error":{"message":"bad","type":"server_error","code":"invalid_request_error"}})";
  const std::string anthropic = R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})";
  // The numeric code says nothing about the request in this shape, so the status string decides.
  const std::string google = R"({"error":{"code":500,"message":"bad","status":"INVALID_ARGUMENT"}})";
  const std::string google_pre = R"({"error":{"code":500,"message":"bad","status":"FAILED_PRECONDITION"}})";
  const Case cases[] = {
      {400, "", FailKind::Other, true, false},
      {422, "", FailKind::Other, true, false},
      {401, anthropic, FailKind::Credential, false, false},
      {403, "", FailKind::Credential, false, false},
      {429, "", FailKind::RateLimit, false, false},
      // Any other 4xx is about the request, not the account.
      {404, "", FailKind::Other, false, true},
      {408, "", FailKind::Other, false, true},
      {413, openai, FailKind::Other, false, true},
      // A 5xx counts unless the provider's body names the request.
      {500, "", FailKind::Other, false, false},
      {503, "overloaded", FailKind::Other, false, false},
      {500, R"({"error":{"message":"boom","type":"server_error"}})", FailKind::Other, false, false},
      {500, R"({"error":{"code":500,"status":"INTERNAL"}})", FailKind::Other, false, false},
      {500, R"({"type":"error","error":{"type":"api_error","message":"x"}})", FailKind::Other, false, false},
      {500, R"({"error":"invalid_request_error"})", FailKind::Other, false, false},
      {500, openai, FailKind::Other, false, true},
      {500, openai_code, FailKind::Other, false, true},
      {500, anthropic, FailKind::Other, false, true},
      {500, google, FailKind::Other, false, true},
      {502, google_pre, FailKind::Other, false, true},
  };
  // Each case is given the same Retry-After, so the cooldown check below also shows that the
  // header is ignored for every status but 429.
  httpx::Headers h{{"Retry-After", "60"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto got = classifyStatus(c.status, h, c.body, kNow);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.client_fault, c.client_fault);
    EXPECT_EQ(got.not_counted, c.not_counted);
    EXPECT_EQ(got.cooldown, c.status == 429 ? 60s : 0s);
  }
}

TEST(UpstreamMessage, Table) {
  const std::string long_text(1000, 'x');
  // é straddles byte 400.
  std::string accented(399, 'a');
  // These two bytes are the 400th and 401st, so a plain cut at 400 bytes would leave half a
  // character; the expected result stops at 399.
  accented += "\xC3\xA9";
  accented += "tail";
  struct Case {
    std::string body;
    std::string want;
  };
  // The order of preference is a non-empty error.message, then the top-level message, then the
  // whole trimmed body. The result is held to 400 bytes.
  const Case cases[] = {
      {R"({"error":{"message":"nested","type":"x"},"message":"top"})", "nested"},
      {R"({"error":{"message":""},"message":"top"})", "top"},
      {R"({"error":"flat","message":"top"})", "top"},
      {R"({"error":{"code":5}})", R"({"error":{"code":5}})"},
      {"  plain text  ", "plain text"},
      {long_text, std::string(400, 'x')},
      {accented, std::string(399, 'a')},
      {"", ""},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamMessage(c.body), c.want) << c.body.substr(0, 60);
}

TEST(CleanText, RemovesSecretsAndCutsAtCharacters) {
  const std::string text = "bad key MYSECRET for https://host/p?key=abcdef1234 \xC3\xA9\xC3\xA9";
  // The limit is far above the text's length, so this call tests removal alone: the key and the
  // query value go, while the host and path stay readable.
  const std::string got = cleanText(text, "MYSECRET", 1000);
  EXPECT_EQ(got.find("MYSECRET"), std::string::npos) << got;
  EXPECT_EQ(got.find("abcdef1234"), std::string::npos) << got;
  EXPECT_NE(got.find("https://host/p"), std::string::npos) << got;
  // A cut inside the last é keeps only whole characters.
  const std::string cut = cleanText(got, "", got.size() - 1);
  EXPECT_TRUE(IsValidUTF8(cut));
  // The last é takes two bytes. A limit one byte short has room for only its first, so both are
  // dropped.
  EXPECT_EQ(cut.size(), got.size() - 2);
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  EXPECT_EQ(truncateChars("abc", 5), "abc");
  EXPECT_EQ(truncateChars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  // The euro sign is three bytes but one character. The literal is split because "b" is a hex
  // digit and would otherwise be read as part of the \xAC escape.
  EXPECT_EQ(truncateChars("a\xE2\x82\xAC" "b", 2), "a\xE2\x82\xAC");
  EXPECT_EQ(truncateChars("", 3), "");
}

TEST(CircuitRecordJSON, RoundTripAndOmissions) {
  // Zero numbers and empty text are left out of the JSON, so a fresh closed record holds nothing
  // but its state.
  EXPECT_EQ(encodeCircuit({"CLOSED", 0, 0, ""}), R"({"state":"CLOSED"})");
  // Every field is set, so none is omitted, and the quotes in the text check that escaping
  // survives the round trip.
  const CircuitRecord full{"OPEN", 1'767'225'660'000, 5, "down \"quoted\"", 1'767'225'600'000};
  EXPECT_EQ(decodeCircuit(encodeCircuit(full)), full);
  // Unknown members are ignored; what does not decode, or has no state,
  // counts as missing.
  EXPECT_EQ(decodeCircuit(R"({"state":"OPEN","failures":2,"extra":[1]})"), (CircuitRecord{"OPEN", 0, 2, ""}));
  for (std::string_view bad : {"", "{", "[]", R"({"state":""})", R"({"failures":3})", R"({"state":5})",
                               R"({"state":"OPEN","failures":"2"})"}) {
    // A member of the wrong type spoils the whole record: failures given as "2" is rejected even
    // though the state is valid.
    EXPECT_FALSE(decodeCircuit(bad).has_value()) << bad;
  }
}

TEST(CanonicalHeaders, OneHeaderPerCanonicalName) {
  const auto h = canonicalHeaders({{"content-type", "a"}, {"X-API-KEY", "k"}, {"anthropic-version", "v"}});
  std::vector<std::string> names;
  for (const auto& f : h) names.push_back(f.name);
  // Names come out sorted, with each hyphen-separated part capitalised and the rest lowered, so
  // X-API-KEY becomes X-Api-Key.
  EXPECT_EQ(names, (std::vector<std::string>{"Anthropic-Version", "Content-Type", "X-Api-Key"}));
  // The built map orders "X-A" before "x-a"; the later one's value stays.
  const auto same = canonicalHeaders({{"x-a", "1"}, {"X-A", "2"}});
  ASSERT_EQ(same.size(), 1u);
  // Uppercase letters sort before lowercase ones by byte value, so "2" is stored first and "1"
  // then replaces it, whatever order the caller listed them in.
  EXPECT_EQ(same.Get("X-A"), "1");
}

}  // namespace
}  // namespace qv::pool::detail
