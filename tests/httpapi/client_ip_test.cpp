// The caller's address: forwarded headers count only when one of the
// operator's proxies sent them, and then the client is the rightmost
// forwarded entry that is not one of those proxies.
#include <gtest/gtest.h>

#include "httpapi/client_ip.hpp"
#include "httpapi/helpers.hpp"

namespace qv::httpapi {
namespace {

using testing::MakeRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs realIP on requests from different peers and checks the address it leaves in remote_addr, as
// well as whether the peer is marked as one of the proxies.
TEST(ClientAddress, ForwardedHeadersOnlyFromTrustedProxies) {
  const std::string proxies = "10.0.0.0/8, 192.168.1.7, fd00::/8";
  struct Case {
    const char* name;
    std::string trusted;  // TRUSTED_PROXIES
    // The address of the connection itself, with its port.
    std::string peer;
    Headers headers;
    // An address taken from a header is expected without a port and in its normal form, so
    // 2001:DB8::7 becomes 2001:db8::7. A peer that stays the caller keeps its text unchanged, port
    // included.
    std::string want;
  };
  const Case cases[] = {
      // No proxy configured: nobody's headers count, loopback and private
      // peers' included.
      {"default, loopback peer", "", "127.0.0.1:5000", {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1:5000"},
      {"default, private peer", "", "10.0.0.5:5000", {{"X-Real-IP", "1.2.3.4"}}, "10.0.0.5:5000"},
      // A peer outside the list cannot choose its address.
      {"untrusted peer", proxies, "198.51.100.4:5000", {{"X-Forwarded-For", "1.2.3.4"}}, "198.51.100.4:5000"},
      {"untrusted peer, real ip", proxies, "198.51.100.4:5000", {{"X-Real-IP", "1.2.3.4"}}, "198.51.100.4:5000"},
      {"loopback not listed", proxies, "127.0.0.1:5000", {{"X-Forwarded-For", "1.2.3.4"}}, "127.0.0.1:5000"},
      {"next to a listed address", proxies, "192.168.1.8:1", {{"X-Forwarded-For", "1.2.3.4"}}, "192.168.1.8:1"},
      // A listed proxy names the client: the rightmost entry not in the
      // list, whatever the client wrote to its left.
      {"one hop", proxies, "10.0.0.5:5000", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {"client forges to the left", proxies, "10.0.0.5:5000", {{"X-Forwarded-For", "1.1.1.1, 203.0.113.9"}},
       "203.0.113.9"},
      {"two of our proxies", proxies, "10.0.0.5:5000", {{"X-Forwarded-For", "1.1.1.1, 203.0.113.9, 10.9.9.9"}},
       "203.0.113.9"},
      {"forged proxy address on the left", proxies, "10.0.0.5:5000",
       {{"X-Forwarded-For", "10.1.1.1, 203.0.113.9, 192.168.1.7"}}, "203.0.113.9"},
      {"several fields are one list", proxies, "10.0.0.5:5000",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "203.0.113.9, 10.9.9.9"}}, "203.0.113.9"},
      {"IPv6 proxy and client", proxies, "[fd00::1]:5000", {{"X-Forwarded-For", "2001:DB8::7"}}, "2001:db8::7"},
      {"IPv4 peer written as IPv6", proxies, "[::ffff:10.1.2.3]:5000", {{"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"entries with ports", proxies, "10.0.0.5:5000", {{"X-Forwarded-For", "203.0.113.9:4711, [fd00::2]:80"}},
       "203.0.113.9"},
      // Every entry is ours: the farthest of them is the caller.
      {"internal caller", proxies, "10.0.0.5:5000", {{"X-Forwarded-For", "10.2.2.2, 10.3.3.3"}}, "10.2.2.2"},
      // A word where an address belongs ends the walk at our hop next to it.
      {"word left of our hop", proxies, "10.0.0.5:5000", {{"X-Forwarded-For", "1.1.1.1, unknown, 10.3.3.3"}},
       "10.3.3.3"},
      // Nothing usable forwarded: X-Real-IP (the last one), then the peer.
      {"real ip", proxies, "10.0.0.5:5000", {{"X-Real-IP", "203.0.113.10"}}, "203.0.113.10"},
      {"rightmost entry unusable", proxies, "10.0.0.5:5000",
       {{"X-Forwarded-For", "1.1.1.1, garbage"}, {"X-Real-IP", "203.0.113.10"}}, "203.0.113.10"},
      {"the proxy's real ip comes last", proxies, "10.0.0.5:5000",
       {{"X-Real-IP", "1.1.1.1"}, {"X-Real-IP", "203.0.113.10"}}, "203.0.113.10"},
      {"nothing usable", proxies, "10.0.0.5:5000", {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "also garbage"}},
       "10.0.0.5:5000"},
      {"no headers", proxies, "10.0.0.5:5000", {}, "10.0.0.5:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty setting is valid and gives a list with no members.
    const auto trusted = IPRanges::Parse(c.trusted);
    ASSERT_TRUE(trusted) << trusted.error().message();
    auto req = MakeRequest(http::verb::get, "/", c.headers, c.peer);
    realIP(req, *trusted);
    EXPECT_EQ(req.remote_addr, c.want);
    // The mark may be absent altogether, which counts the same as one that says false.
    const auto* proxied = req.Find<ProxiedPeer>();
    // Works out the expected mark from the peer alone, whatever the headers say. The result of
    // peerIP is used unchecked, so each peer in the table must be a valid address.
    const bool from_proxy = !c.trusted.empty() && trusted->Contains(*peerIP(c.peer));
    EXPECT_EQ(proxied != nullptr && proxied->trusted, from_proxy) << "X-Forwarded-Proto is read from proxies only";
  }
}

// Checks the syntax of the proxy list and the edges of its ranges, then the two address parsers on
// their own.
TEST(ClientAddress, TrustedProxiesSetting) {
  struct Case {
    const char* list;
    std::vector<std::pair<const char*, bool>> members;
  };
  const Case cases[] = {
      {"", {{"127.0.0.1", false}, {"::1", false}, {"10.0.0.1", false}}},
      {" 127.0.0.1 ,::1", {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", true}, {"::ffff:127.0.0.1", true}}},
      {"172.16.0.0/12",
       {{"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.0", false}, {"172.15.255.255", false}}},
      {"10.1.2.3/8", {{"10.200.0.1", true}, {"11.0.0.1", false}}},
      {"0.0.0.0/0", {{"8.8.8.8", true}, {"2001:db8::1", false}}},
      {"::/0", {{"2001:db8::1", true}, {"8.8.8.8", false}}},
      {"2001:db8:1::/48", {{"2001:db8:1:ffff::9", true}, {"2001:db8:2::1", false}}},
      {"198.51.100.7/32", {{"198.51.100.7", true}, {"198.51.100.6", false}}},
  };
  for (const auto& c : cases) {
    auto r = IPRanges::Parse(c.list);
    ASSERT_TRUE(r) << c.list << ": " << r.error().message();
    for (const auto& [addr, want] : c.members) EXPECT_EQ(r->Contains(*parseIP(addr)), want) << c.list << " " << addr;
  }
  struct Bad {
    const char* list;
    const char* message;
  };
  // One bad entry refuses the whole list, and the message quotes that entry alone, trimmed. A
  // trailing comma leaves an empty entry, which is an error although an entirely empty list is
  // not. Host names, ports and signed prefix lengths are refused as well.
  const Bad bad[] = {
      {"10.0.0.0/33", R"(bukan alamat IP atau rentang CIDR: "10.0.0.0/33")"},
      {"::1/129", R"(bukan alamat IP atau rentang CIDR: "::1/129")"},
      {"10.0.0.1, proxy.internal", R"(bukan alamat IP atau rentang CIDR: "proxy.internal")"},
      {"10.0.0.1,", R"(bukan alamat IP atau rentang CIDR: "")"},
      {"10.0.0.0/", R"(bukan alamat IP atau rentang CIDR: "10.0.0.0/")"},
      {"10.0.0.0/+8", R"(bukan alamat IP atau rentang CIDR: "10.0.0.0/+8")"},
      {"10.0.0.1:80", R"(bukan alamat IP atau rentang CIDR: "10.0.0.1:80")"},
  };
  for (const auto& b : bad) {
    auto r = IPRanges::Parse(b.list);
    ASSERT_FALSE(r) << b.list;
    EXPECT_EQ(r.error().message(), b.message);
  }
  EXPECT_FALSE(parseIP("  "));
  EXPECT_FALSE(parseIP("1.2.3"));
  // peerIP, unlike a list entry, accepts a port and drops it along with any brackets and outer
  // spaces.
  EXPECT_EQ(peerIP(" 10.0.0.1:80 ")->to_string(), "10.0.0.1");
  EXPECT_EQ(peerIP("[::1]:80")->to_string(), "::1");
  // Without brackets the whole text is the address, so the last ":1" must not be taken for a port.
  EXPECT_EQ(peerIP("::1")->to_string(), "::1");
}

}  // namespace
}  // namespace qv::httpapi
