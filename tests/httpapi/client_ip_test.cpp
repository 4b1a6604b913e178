// The caller's address: forwarded headers count only when a proxy on a
// trusted address sent them.
#include <gtest/gtest.h>

#include "httpapi/client_ip.hpp"
#include "httpapi/helpers.hpp"

namespace qv::httpapi {
namespace {

using testing::MakeRequest;

TEST(ClientAddress, ForwardedHeadersOnlyFromTrustedPeers) {
  struct Case {
    std::string peer;
    std::string xff;
    std::string real_ip;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A client on the open internet cannot choose its address.
      {"198.51.100.4:5000", "1.2.3.4", "", "198.51.100.4:5000"},
      {"198.51.100.4:5000", "", "1.2.3.4", "198.51.100.4:5000"},
      {"[2001:db8::1]:5000", "1.2.3.4", "", "[2001:db8::1]:5000"},
      // Proxies on loopback, private and link-local addresses are believed.
      {"127.0.0.1:5000", "1.2.3.4", "", "1.2.3.4"},
      {"10.0.0.5:5000", "1.2.3.4", "", "1.2.3.4"},
      {"172.16.0.1:1", "1.2.3.4", "", "1.2.3.4"},
      {"172.31.255.255:1", "1.2.3.4", "", "1.2.3.4"},
      {"172.32.0.1:1", "1.2.3.4", "", "172.32.0.1:1"},
      {"192.168.1.1:1", "1.2.3.4", "", "1.2.3.4"},
      {"169.254.0.9:1", "1.2.3.4", "", "1.2.3.4"},
      {"[::1]:5000", "1.2.3.4", "", "1.2.3.4"},
      {"[fd00::1]:5000", "1.2.3.4", "", "1.2.3.4"},
      {"[fe80::1]:5000", "1.2.3.4", "", "1.2.3.4"},
      {"[::ffff:10.1.2.3]:5000", "1.2.3.4", "", "1.2.3.4"},
      {"[::ffff:8.8.8.8]:5000", "1.2.3.4", "", "[::ffff:8.8.8.8]:5000"},
      // The leftmost valid entry wins; words are skipped.
      {"10.0.0.5:5000", "unknown, 203.0.113.9, 10.0.0.1", "", "203.0.113.9"},
      {"10.0.0.5:5000", " 2001:DB8::7 ,1.1.1.1", "", "2001:db8::7"},
      // Nothing usable forwarded: X-Real-IP, then the peer itself.
      {"10.0.0.5:5000", "", "203.0.113.10", "203.0.113.10"},
      {"10.0.0.5:5000", "garbage, also-garbage", "203.0.113.10", "203.0.113.10"},
      {"10.0.0.5:5000", "garbage", "also garbage", "10.0.0.5:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " xff=" + c.xff + " real=" + c.real_ip);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.xff.empty()) headers.emplace_back("X-Forwarded-For", c.xff);
    if (!c.real_ip.empty()) headers.emplace_back("X-Real-IP", c.real_ip);
    auto req = MakeRequest(http::verb::get, "/", headers, c.peer);
    realIP(req);
    EXPECT_EQ(req.remote_addr, c.want);
  }
}

TEST(ClientAddress, TrustedRanges) {
  struct Case {
    std::string addr;
    bool trusted;
  };
  for (const auto& c : std::vector<Case>{
           {"127.255.0.1", true}, {"10.255.255.255", true}, {"11.0.0.1", false}, {"172.15.255.255", false},
           {"192.169.0.1", false}, {"224.0.0.251", true}, {"224.0.1.1", false}, {"ff02::fb", true},
           {"ff05::1", false}, {"fc00::1", true}, {"fe00::1", false}, {"febf::1", true}, {"fec0::1", false},
           {"8.8.8.8", false}, {"::", false}}) {
    auto a = parseIP(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(trustedPeer(*a), c.trusted) << c.addr;
  }
  EXPECT_FALSE(parseIP(""));
  EXPECT_FALSE(parseIP("  "));
  EXPECT_FALSE(parseIP("1.2.3"));
  EXPECT_EQ(peerIP(" 10.0.0.1:80 ")->to_string(), "10.0.0.1");
  EXPECT_EQ(peerIP("[::1]:80")->to_string(), "::1");
  EXPECT_EQ(peerIP("::1")->to_string(), "::1");
  EXPECT_EQ(peerIP("10.0.0.1")->to_string(), "10.0.0.1");
}

}  // namespace
}  // namespace qv::httpapi
