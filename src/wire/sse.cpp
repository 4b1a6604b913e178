#include "wire/sse.hpp"

#include <algorithm>
#include <cstring>

namespace qv::wire {

void SSEReader::Feed(std::string_view chunk) {
  // Only the unfinished line is kept; events already handed out live in
  // their own buffers.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scan_ = std::max(scan_, pos_) - pos_;
    pos_ = 0;
  }
  buf_.append(chunk);
}

std::optional<std::string_view> SSEReader::Line() {
  if (skip_lf_ && pos_ < buf_.size()) {
    if (buf_[pos_] == '\n') ++pos_;
    skip_lf_ = false;
  }
  const char* s = buf_.data();
  const std::size_t n = buf_.size();
  // Bytes of the unfinished line searched by an earlier call are not
  // searched again, so a long line fed in small reads costs its length once.
  const std::size_t from = std::max(pos_, scan_);
  // LF ends most lines; a CR before it (or alone) ends the line earlier.
  const char* end = s + n;
  if (const void* lf = std::memchr(s + from, '\n', n - from)) end = static_cast<const char*>(lf);
  if (const void* cr = std::memchr(s + from, '\r', static_cast<std::size_t>(end - (s + from)))) {
    end = static_cast<const char*>(cr);
  }
  if (end != s + n) {
    const auto i = static_cast<std::size_t>(end - s);
    const std::string_view line(s + pos_, i - pos_);
    skip_lf_ = s[i] == '\r';
    pos_ = i + 1;
    scan_ = pos_;
    return line;
  }
  scan_ = n;
  if (closed_ && pos_ < n) {
    const std::string_view line(s + pos_, n - pos_);
    pos_ = n;
    return line;
  }
  return std::nullopt;
}

std::optional<SSEEvent> SSEReader::Dispatch() {
  const bool had_data = has_data_;
  has_data_ = false;
  if (!had_data) {
    event_.clear();
    data_.clear();
    return std::nullopt;
  }
  out_event_.swap(event_);
  out_data_.swap(data_);
  event_.clear();
  data_.clear();
  return SSEEvent{out_event_, out_data_};
}

Result<std::optional<SSEEvent>> SSEReader::Next() {
  auto too_long = [this] {
    failed_ = true;
    return Fail("catalog: baris atau event dari upstream melebihi " + std::to_string(max_) + " byte");
  };
  if (failed_) return too_long();
  while (auto line = Line()) {
    if (line->empty()) {
      if (auto ev = Dispatch()) return ev;
      continue;
    }
    if (line->front() == ':') continue;  // comment
    std::string_view name = *line, value;
    if (auto colon = line->find(':'); colon != std::string_view::npos) {
      name = line->substr(0, colon);
      value = line->substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
      if (data_.size() + value.size() + 1 > max_) return too_long();
      if (has_data_) data_.push_back('\n');
      data_.append(value);
      has_data_ = true;
    } else if (name == "event") {
      event_.assign(value);
    }
  }
  if (buf_.size() - pos_ > max_) return too_long();
  if (closed_ && pos_ >= buf_.size()) return Dispatch();
  return std::nullopt;
}

}  // namespace qv::wire
