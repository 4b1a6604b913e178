/*
 * Turns a parsed HTTP message into a Request and answers lookups on it. From splits the target
 * once into a decoded path, an optional path for routing and the raw query. Query values are not
 * stored decoded: each lookup walks the raw query again through ForEachQueryPair and stops at the
 * first match.
 */
#include "httpapi/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "httpapi/query.hpp"

namespace qv::httpapi {

Method MethodOf(http::verb v) noexcept {
  switch (v) {
    case http::verb::get: return Method::GET;
    case http::verb::head: return Method::HEAD;
    case http::verb::post: return Method::POST;
    case http::verb::put: return Method::PUT;
    case http::verb::patch: return Method::PATCH;
    case http::verb::delete_: return Method::DELETE;
    case http::verb::connect: return Method::CONNECT;
    case http::verb::options: return Method::OPTIONS;
    case http::verb::trace: return Method::TRACE;
    default: return Method::Unknown;
  }
}

// The switch has no default, so a compiler can warn when a new Method lacks a name; Unknown gives
// an empty string.
std::string_view MethodName(Method m) noexcept {
  switch (m) {
    case Method::GET: return "GET";
    case Method::HEAD: return "HEAD";
    case Method::POST: return "POST";
    case Method::PUT: return "PUT";
    case Method::PATCH: return "PATCH";
    case Method::DELETE: return "DELETE";
    case Method::CONNECT: return "CONNECT";
    case Method::OPTIONS: return "OPTIONS";
    case Method::TRACE: return "TRACE";
    case Method::Unknown: break;
  }
  return "";
}

namespace {

bool HasEncodedSlash(std::string_view p) {
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == '%' && p[i + 1] == '2' && (p[i + 2] == 'F' || p[i + 2] == 'f')) return true;
  }
  return false;
}

}  // namespace

std::optional<Request> Request::From(Message msg, std::string remote_addr) {
  Request r(std::move(msg), std::move(remote_addr));
  r.method_ = MethodOf(r.msg_.method());
  // Taken from r.msg_ after the move, so this view and raw_path stay valid until the return.
  std::string_view target = r.msg_.target();
  std::string_view raw_path;
  if (target == "*") {
    raw_path = target;
  } else if (!target.empty() && target.front() == '/') {
    const auto q = target.find('?');
    raw_path = target.substr(0, q);
    if (q != std::string_view::npos) r.query_ = std::string(target.substr(q + 1));
  } else {
    // absolute-form, as sent to proxies
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return std::nullopt;
    raw_path = u->encoded_path();
    if (raw_path.empty()) raw_path = "/";
    if (u->has_query()) r.query_ = std::string(u->encoded_query());
  }
  // A fragment never reaches a server, but a broken client may send one.
  if (const auto hash = raw_path.find('#'); hash != std::string_view::npos) raw_path = raw_path.substr(0, hash);
  // Checks the escapes before decoding; a broken one such as "%zz" rejects the whole request.
  auto pct = boost::urls::make_pct_string_view(raw_path);
  if (!pct) return std::nullopt;
  r.path_ = pct->decode();
  // For "/a%2Fb" the decoded path is "/a/b", while the router gets "/a%2Fb" and sees one segment.
  if (HasEncodedSlash(raw_path)) r.route_path_ = std::string(raw_path);
  return r;
}

std::string Request::Query(std::string_view name) const {
  std::string out;
  ForEachQueryPair(query_, [&](std::string_view k, std::string_view v) {
    if (k != name) return true;
    // Copied because v is only lent for the call. Returning false ends the walk, so "a=1&a=2"
    // gives "1".
    out = std::string(v);
    return false;
  });
  return out;
}

// Tells a parameter with an empty value from an absent one, which Query cannot.
bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(query_, [&](std::string_view k, std::string_view) {
    found = k == name;
    return !found;
  });
  return found;
}

std::string_view Request::Header(std::string_view name) const {
  auto it = msg_.find(name);
  if (it == msg_.end()) return {};
  return it->value();
}

// Searches from the back, so the parameter added last wins when a name repeats. The view points
// into params_ and may dangle after another AddParam.
std::string_view Request::Param(std::string_view name) const {
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

}  // namespace qv::httpapi
