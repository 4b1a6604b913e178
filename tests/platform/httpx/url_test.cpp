#include "platform/httpx/url.hpp"

#include <gtest/gtest.h>

namespace qv::httpx {
namespace {

TEST(InspectURL, ShowsNoCredentials) {
  struct Case {
    const char* url;
    const char* want_shown;
  };
  // Every hidden part holds "CRET".
  const Case cases[] = {
      {"https://api.example.test/v1beta/models/m:streamGenerateContent?alt=sse&key=SECRET",
       "https://api.example.test/v1beta/models/m:streamGenerateContent"},
      {"http://user:SECRET@host.test:8080/p#SECRET", "http://host.test:8080/p"},
      {"http://host.test?key=SECRET", "http://host.test"},
      {"http://host.test#SECRET/x", "http://host.test"},
      // Malformed: every '@' before the path ends user-info, every '?' or
      // '#' starts hidden text, so nothing of them leaks.
      {"http://user:SE?CRET@host.test/p", "http://host.test/p"},
      {"http://host.test?key=SE/CRET", "http://host.test"},
      {"relative/path?key=SECRET://x", "relative/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    URLInfo info = InspectURL(c.url);
    EXPECT_EQ(info.redacted, c.want_shown);
    std::string scrubbed = ScrubURLs(std::string("GET ") + c.url + " failed", info);
    EXPECT_EQ(scrubbed.find("CRET"), std::string::npos) << scrubbed;
  }
}

TEST(ScrubURLs, RemovesHiddenPartsAnywhere) {
  URLInfo info = InspectURL("https://u:PASSWORD@api.test/x?key=SECRET#FRAG");
  EXPECT_EQ(info.scheme, "https");
  EXPECT_TRUE(info.https);
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Could not resolve proxy: proxy.test", "Could not resolve proxy: proxy.test"},
      {"bad 'http://a:b@proxy.test:3128/?x=1' here", "bad 'http://proxy.test:3128/' here"},
      {"two https://api.test/x?key=SECRET and socks5://p.test#f", "two https://api.test/x and socks5://p.test"},
      {"stray SECRET and PASSWORD and key=SECRET", "stray [redacted] and [redacted] and [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScrubURLs(c.text, info), c.want);
  }
}

}  // namespace
}  // namespace qv::httpx
