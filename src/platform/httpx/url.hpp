// What error texts may show of a request URL: never the user-info, query or
// fragment, which can carry credentials (one provider takes its API key in
// the query).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::httpx {

struct URLInfo {
  std::string scheme;
  bool https = false;
  // scheme://host[:port]/path
  std::string redacted;
  // The hidden parts as written, to be kept out of any text shown.
  std::vector<std::string> secrets;
};

URLInfo InspectURL(std::string_view url);

// The text with every URL in it reduced to its shown form and every hidden
// part of the request's URL removed (for messages from the transfer
// library, which may quote URLs).
std::string ScrubURLs(std::string_view text, const URLInfo& url);

}  // namespace qv::httpx
