/*
 * Checks the Redis protocol code in both directions: Parser turning bytes into Reply values, and
 * Request turning commands into bytes. One table of wire texts and expected replies drives two
 * parser tests, first with each reply alone, then with all of them joined into one stream. Both go
 * through FeedAll, which keeps the order Feed, drop the bytes used, then Take once Ready is true.
 * Broken input has its own table, and the Request tests compare exact bytes.
 */
#include "platform/redis/resp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::redis {
namespace {

Reply Text(Reply::Type t, std::string s) {
  Reply r;
  r.type = t;
  r.str = std::move(s);
  return r;
}
Reply Status(std::string s) { return Text(Reply::Type::Status, std::move(s)); }
Reply Err(std::string s) { return Text(Reply::Type::Error, std::move(s)); }
Reply Str(std::string s) { return Text(Reply::Type::String, std::move(s)); }
Reply Int(std::int64_t v) {
  Reply r;
  r.type = Reply::Type::Integer;
  r.integer = v;
  return r;
}
Reply Arr(std::vector<Reply> e) {
  Reply r;
  r.type = Reply::Type::Array;
  r.elements = std::move(e);
  return r;
}
// A default-made Reply stands for nil, so the nil bulk and the nil array must parse to equal
// values.
Reply Nil() { return Reply{}; }

struct ParseCase {
  std::string name;
  std::string wire;
  Reply want;
};

const std::vector<ParseCase>& Cases() {
  static const std::vector<ParseCase> cases = {
      {"status", "+OK\r\n", Status("OK")},
      {"error", "-ERR wrong type\r\n", Err("ERR wrong type")},
      {"integer", ":-9223372036854775808\r\n", Int(INT64_MIN)},
      {"bulk", "$5\r\nhello\r\n", Str("hello")},
      {"bulk holding CRLF", "$6\r\na\r\nb\r\n\r\n", Str("a\r\nb\r\n")},
      {"empty bulk", "$0\r\n\r\n", Str("")},
      {"nil bulk", "$-1\r\n", Nil()},
      {"nil array", "*-1\r\n", Nil()},
      {"empty array", "*0\r\n", Arr({})},
      {"nested array", "*4\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n*0\r\n-NOSCRIPT x\r\n",
       Arr({Int(1), Arr({Str("a"), Nil()}), Arr({}), Err("NOSCRIPT x")})},
      {"scan answer", "*2\r\n$3\r\n120\r\n*2\r\n$5\r\nns:k1\r\n$5\r\nns:k2\r\n",
       Arr({Str("120"), Arr({Str("ns:k1"), Str("ns:k2")})})},
  };
  return cases;
}

// Feeds the chunks in order and collects every reply that completes.
std::vector<Reply> FeedAll(Parser& p, const std::vector<std::string_view>& chunks) {
  std::vector<Reply> out;
  for (auto chunk : chunks) {
    // Feed may use only part of a chunk, so the rest goes in again, and a finished reply is taken
    // before more bytes follow. A Feed that used 0 bytes without an error would loop here forever.
    while (!chunk.empty()) {
      auto used = p.Feed(chunk);
      EXPECT_TRUE(used.has_value()) << used.error().message();
      if (!used) return out;
      chunk.remove_prefix(*used);
      if (p.Ready()) out.push_back(p.Take());
    }
  }
  return out;
}

TEST(Parser, ReadsEveryReplyCutAtAnyByte) {
  for (const auto& c : Cases()) {
    const std::string_view w = c.wire;
    // The cuts at 0 and at the full size leave one chunk empty, which FeedAll skips, so they test
    // the reply in one piece: "+OK\r\n" has 5 bytes and gets 6 cuts.
    for (std::size_t cut = 0; cut <= w.size(); ++cut) {
      SCOPED_TRACE(c.name + ", cut at " + std::to_string(cut));
      Parser p;
      auto got = FeedAll(p, {w.substr(0, cut), w.substr(cut)});
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.want);
    }
    SCOPED_TRACE(c.name + ", byte by byte");
    Parser p;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < w.size(); ++i) bytes.push_back(w.substr(i, 1));
    auto got = FeedAll(p, bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

// Replies arrive back to back; a read ends anywhere, also inside the next one.
TEST(Parser, KeepsReplyBoundariesInAStream) {
  std::string stream;
  std::vector<Reply> want;
  for (const auto& c : Cases()) {
    stream += c.wire;
    want.push_back(c.want);
  }
  // Taken only once the stream is complete, since appending can move the string's buffer and leave
  // a view dangling.
  const std::string_view s = stream;
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Parser p;
    auto got = FeedAll(p, {s.substr(0, cut), s.substr(cut)});
    ASSERT_EQ(got, want);
  }
}

TEST(Parser, RejectsBrokenStreams) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown type", "!3\r\nabc\r\n"},
      {"integer with junk", ":12a\r\n"},
      {"integer with plus", ":+1\r\n"},
      {"negative bulk length", "$-2\r\n"},
      {"bulk longer than said", "$3\r\nabcd\r\n"},
      {"negative array length", "*-5\r\n"},
      {"line without CR", "+OK\n"},
      {"empty line", "\r\n"},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    Parser p;
    std::string_view rest = wire;
    bool failed = false;
    // The error may come from a later Feed than the first: "$3\r\nabcd\r\n" is well formed until
    // the d, which stands where the CR belongs.
    while (!rest.empty() && !failed) {
      auto used = p.Feed(rest);
      if (!used) {
        failed = true;
        EXPECT_TRUE(used.error().message().starts_with("redis: protocol error: ")) << used.error().message();
        break;
      }
      rest.remove_prefix(*used);
      if (p.Ready()) p.Take();
    }
    EXPECT_TRUE(failed);
  }
}

TEST(Request, EncodesCommandsAsBulkStringArrays) {
  Request r;
  // Push takes the count from its list, while Begin(3) announces it and three Arg calls must
  // follow.
  r.Push({"SET", "k", ""});
  r.Begin(3);
  r.Arg("PEXPIRE");
  r.Arg(std::string_view("a\r\nb"));
  r.Arg(std::int64_t{-1500});
  EXPECT_EQ(r.commands(), 2u);
  EXPECT_EQ(r.bytes(),
            "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n"
            "*3\r\n$7\r\nPEXPIRE\r\n$4\r\na\r\nb\r\n$5\r\n-1500\r\n");
}

// The length header has as many digits as the length: the boundaries where
// one more digit starts are where a miscount would show.
TEST(Request, WritesEachArgumentLength) {
  for (std::size_t n : {0u, 1u, 9u, 10u, 99u, 100u, 999u, 1000u, 9999u, 10000u, 123456u}) {
    const std::string arg(n, 'x');
    Request r;
    r.Begin(2);
    r.Arg(arg);
    // A second argument shows that writing goes on at the right place after the first one's
    // closing CRLF.
    r.Arg("end");
    EXPECT_EQ(r.bytes(), "*2\r\n$" + std::to_string(n) + "\r\n" + arg + "\r\n$3\r\nend\r\n") << "length " << n;
  }
}

}  // namespace
}  // namespace qv::redis
