// One HTTP request as handlers see it: the parsed message, its path and
// query, the client address, the request id, the route's path parameters,
// and a small typed store for request-scoped values (signed-in user,
// API-key principal) that middleware hands on to handlers.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::httpapi {

namespace http = boost::beast::http;

// The methods the router knows. Anything else is Unknown (answered 405 on
// site paths).
enum class Method : unsigned char { GET, HEAD, POST, PUT, PATCH, DELETE, CONNECT, OPTIONS, TRACE, Unknown };

Method MethodOf(http::verb v) noexcept;
std::string_view MethodName(Method m) noexcept;

class Request {
public:
  using Message = http::request<http::string_body>;

  // Fails (nothing) when the request target is not a valid origin-form or
  // absolute URI.
  static std::optional<Request> From(Message msg, std::string remote_addr);

  const Message& Msg() const noexcept { return msg_; }
  Method Verb() const noexcept { return method_; }
  std::string_view MethodText() const noexcept { return msg_.method_string(); }
  std::string_view Target() const noexcept { return msg_.target(); }
  // The percent-decoded path ("/a b" for "/a%20b").
  const std::string& Path() const noexcept { return path_; }
  // The path the router matches: the decoded path, or the path as sent when
  // it holds an encoded slash, so "%2F" stays inside one segment.
  const std::string& RoutePath() const noexcept { return route_path_.empty() ? path_ : route_path_; }
  // The query as sent, without the "?".
  const std::string& RawQuery() const noexcept { return query_; }
  // The first value of a query parameter, decoded ("+" is a space); empty
  // when absent.
  std::string Query(std::string_view name) const;
  // Whether the query names the parameter at all.
  bool HasQuery(std::string_view name) const;

  // The first value of a header field (names match in any letter case);
  // empty when absent.
  std::string_view Header(std::string_view name) const;
  const std::string& Body() const noexcept { return msg_.body(); }
  bool KeepAlive() const noexcept { return msg_.keep_alive(); }

  // The caller's address: "ip:port" of the TCP peer ("[::1]:5000" for
  // IPv6), or the bare forwarded address the client-address step chose.
  std::string remote_addr;
  // The request id given by the request-id step: always one the server
  // made, so nothing a caller sends can name what the server stores under
  // it (holds, charges, usage rows).
  std::string request_id;
  // The caller's own X-Request-Id when it is usable (UsableRequestID), else
  // empty: only echoed on the answer and logged beside request_id.
  std::string caller_request_id;
  // What the answer's X-Request-Id carries: the caller's own id, else ours.
  const std::string& EchoedRequestID() const noexcept {
    return caller_request_id.empty() ? request_id : caller_request_id;
  }

  // A path parameter of the matched route ("{id}", or "*" for the rest of
  // the path); empty when the route has none by that name.
  std::string_view Param(std::string_view name) const;
  void AddParam(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }

  // Request-scoped values, one per type: middleware puts a value, handlers
  // find it. Find gives nullptr when nothing of that type was put.
  template <class T>
  void Put(T value) {
    const void* key = &Slot<T>::key;
    auto p = std::make_shared<T>(std::move(value));
    for (auto& [k, v] : values_) {
      if (k == key) {
        v = std::move(p);
        return;
      }
    }
    values_.emplace_back(key, std::move(p));
  }
  template <class T>
  const T* Find() const noexcept {
    for (const auto& [k, v] : values_) {
      if (k == &Slot<T>::key) return static_cast<const T*>(v.get());
    }
    return nullptr;
  }

private:
  friend class Router;

  template <class T>
  struct Slot {
    static constexpr char key = 0;
  };

  Request(Message msg, std::string remote_addr) : remote_addr(std::move(remote_addr)), msg_(std::move(msg)) {}

  Message msg_;
  Method method_ = Method::Unknown;
  std::string path_;
  std::string route_path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
};

}  // namespace qv::httpapi
