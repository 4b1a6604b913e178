// A server reply as a plain value, so code above the client can read script
// results without knowing the wire protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::redis {

struct Reply {
  enum class Type : std::uint8_t {
    Nil,     // the server's "no value"
    Integer,
    Status,  // a simple string such as "OK"
    String,  // a bulk string
    Error,   // an error reply; only seen here as an array element
    Array,
  };

  Type type = Type::Nil;
  std::int64_t integer = 0;
  std::string str;  // Status, String and Error
  std::vector<Reply> elements;

  bool IsNil() const noexcept { return type == Type::Nil; }
  bool IsInteger() const noexcept { return type == Type::Integer; }
  bool IsError() const noexcept { return type == Type::Error; }
  bool IsArray() const noexcept { return type == Type::Array; }
  // A status or bulk string.
  bool IsText() const noexcept { return type == Type::Status || type == Type::String; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace qv::redis
