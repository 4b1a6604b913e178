// An incremental reader of server-sent events. Bytes go in as they arrive,
// split anywhere; complete events come out with their name and their data
// lines joined by "\n". Lines may end in CRLF, LF or CR; comment lines and
// fields other than "event" and "data" are skipped; a block without data
// yields nothing. After Close, a last line without a line end and a last
// block without a blank line after it are still delivered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::catalog {

struct SSEEvent {
  std::string_view Event;  // empty when the block had no "event" field
  std::string_view Data;
};

class SSEReader {
public:
  // Adds bytes to the input.
  void Feed(std::string_view chunk);
  // Marks the end of the input.
  void Close() { closed_ = true; }
  // The next complete event, if the input holds one. Its views stay valid
  // until the next call of Feed or Next.
  std::optional<SSEEvent> Next();

private:
  // The next line of buf_ from pos_, or none when no complete line is there.
  std::optional<std::string_view> Line();
  std::optional<SSEEvent> Dispatch();

  std::string buf_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  bool skip_lf_ = false;  // the previous line ended in CR; a following LF belongs to it
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string out_event_;
  std::string out_data_;
};

}  // namespace qv::catalog
