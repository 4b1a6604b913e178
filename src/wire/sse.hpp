// An incremental reader of server-sent events. Bytes go in as they arrive,
// split anywhere; complete events come out with their name and their data
// lines joined by "\n". Lines may end in CRLF, LF or CR; comment lines and
// fields other than "event" and "data" are skipped; a block without data
// yields nothing. After Close, a last line without a line end and a last
// block without a blank line after it are still delivered.
//
// One line, and the data of one event, may hold at most kMaxEventBytes
// (32 MiB: image models stream lines of several MB) unless the reader is
// made with another cap; an upstream that goes past it fails the stream
// instead of growing the buffer without end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::wire {

struct SSEEvent {
  std::string_view Event;  // empty when the block had no "event" field
  std::string_view Data;
};

class SSEReader {
public:
  static constexpr std::size_t kMaxEventBytes = 32u << 20;

  explicit SSEReader(std::size_t max_event_bytes = kMaxEventBytes) : max_(max_event_bytes) {}

  // Adds bytes to the input.
  void Feed(std::string_view chunk);
  // Marks the end of the input.
  void Close() { closed_ = true; }
  // The next complete event, or none when the input holds no complete one
  // yet. Its views stay valid until the next call of Feed or Next. A line
  // or an event past the cap gives an error, and so does every later call.
  Result<std::optional<SSEEvent>> Next();

private:
  // The next line of buf_ from pos_, or none when no complete line is there.
  std::optional<std::string_view> Line();
  std::optional<SSEEvent> Dispatch();

  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread input
  std::size_t scan_ = 0;  // how far the unfinished line has been searched for its end
  bool closed_ = false;
  bool failed_ = false;
  bool skip_lf_ = false;  // the previous line ended in CR; a following LF belongs to it
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string out_event_;
  std::string out_data_;
};

}  // namespace qv::wire
