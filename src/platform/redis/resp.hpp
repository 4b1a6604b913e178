// The wire protocol (RESP2): commands are written as arrays of bulk strings,
// replies are read by an incremental parser that accepts the byte stream cut
// at any point, so the reader never waits for more than the socket gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/redis/reply.hpp"

namespace qv::redis {

// One or more encoded commands. The buffer keeps its capacity across
// Clear(), so a request object can be reused without new allocations.
class Request {
public:
  // Appends a whole command.
  void Push(std::initializer_list<std::string_view> args);

  // Appends a command argument by argument: Begin(n) then n calls of Arg.
  void Begin(std::size_t argc);
  void Arg(std::string_view a);
  void Arg(std::int64_t v);
  // Room for about this many more bytes of arguments, so that a long
  // command is not moved while it is encoded.
  void Reserve(std::size_t args, std::size_t bytes) { buf_.reserve(buf_.size() + bytes + args * kArgOverhead); }
  // Appends the whole commands of another request.
  void Append(const Request& other) {
    buf_.append(other.buf_);
    commands_ += other.commands_;
  }

  const std::string& bytes() const noexcept { return buf_; }
  std::size_t commands() const noexcept { return commands_; }
  void Clear() noexcept {
    buf_.clear();
    commands_ = 0;
  }

private:
  // An argument's "$<length>\r\n" and "\r\n" for lengths below 10^4.
  static constexpr std::size_t kArgOverhead = 8;

  void Header(char kind, std::size_t n);

  std::string buf_;
  std::size_t commands_ = 0;
};

class Parser {
public:
  // Consumes data up to the end of the first complete reply (or all of it
  // when no reply completes) and returns the number of bytes used. A reply
  // that is ready must be taken before feeding more. Malformed input is an
  // error after which the parser (and the stream) cannot be used.
  Result<std::size_t> Feed(std::string_view data);

  bool Ready() const noexcept { return ready_; }
  Reply Take();

private:
  struct Frame {
    Reply array;
    std::int64_t remaining;
  };

  Result<void> OnLine(std::string_view line);
  void Complete(Reply r);

  std::vector<Frame> stack_;
  std::string line_;  // a header line cut by the end of a read
  Reply bulk_;
  std::size_t bulk_left_ = 0;  // payload bytes still to come
  int crlf_left_ = 0;          // 2 or 1 while reading a bulk's terminator
  bool in_bulk_ = false;
  bool ready_ = false;
  Reply result_;
};

}  // namespace qv::redis
