/*
 * Encodes commands into one buffer of RESP bytes and turns the server's byte stream back into
 * Reply values. A request grows by a header with the argument count, then each argument as a bulk
 * string. The parser keeps its place between calls, so a reply may arrive split at any byte: Feed
 * cuts the input into lines and bulk bytes, OnLine interprets a line, and Complete stores each
 * finished value in its enclosing array or as the result. Feed halts at a finished reply until
 * Take collects it.
 */
#include "platform/redis/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text.hpp"

namespace qv::redis {
namespace {

// The server refuses bulk strings above 512 MB; a larger length can only be
// a broken stream.
constexpr std::int64_t kMaxBulk = std::int64_t{512} << 20;

Error ProtocolError(std::string_view what) { return Error::New("redis: protocol error: " + std::string(what)); }

// The whole of s must be a number: "12a" stops early and an overflow sets ec, so both are refused.
// out may have been written even then.
bool ParseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

namespace {

// "<kind><n>\r\n" into out (at least 24 bytes); returns its length.
std::size_t PutHeader(char* out, char kind, std::size_t n) {
  out[0] = kind;
  // A 64-bit count has at most 20 digits, so the conversion fits and leaves room for CR LF.
  auto [p, ec] = std::to_chars(out + 1, out + 22, n);
  *p++ = '\r';
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

}  // namespace

void Request::Header(char kind, std::size_t n) {
  char tmp[24];
  buf_.append(tmp, PutHeader(tmp, kind, n));
}

// Exactly argc calls of Arg must follow, or the server misreads the stream. The connection takes
// the command count as the number of replies to expect.
void Request::Begin(std::size_t argc) {
  Header('*', argc);
  ++commands_;
}

void Request::Arg(std::string_view a) {
  // One write of header, bytes and terminator, the length's digits put in
  // place: a script call carries a few dozen short arguments, and writing
  // the header apart and copying it in cost more than the bytes themselves.
  const std::size_t n = a.size();
  // For n = 120, v goes 120, 12, 1, giving 3 digits and 1 + 3 + 2 + 120 + 2 = 128 added bytes; n =
  // 0 still counts one digit.
  std::size_t digits = 1;
  for (std::size_t v = n; v >= 10; v /= 10) ++digits;
  const std::size_t at = buf_.size();
  const std::size_t total = at + 1 + digits + 2 + n + 2;
  // The size handed to the callback may be the grown capacity (g++ 12's
  // library), so the callback writes and returns its own.
  buf_.resize_and_overwrite(total, [&](char* p, std::size_t) {
    char* w = p + at;
    *w++ = '$';
    std::size_t v = n;
    // Fills the digits from the right; d meets w only because the count above is exact.
    for (char* d = w + digits; d != w; v /= 10) *--d = static_cast<char>('0' + v % 10);
    w += digits;
    *w++ = '\r';
    *w++ = '\n';
    if (n != 0) std::memcpy(w, a.data(), n);
    w += n;
    w[0] = '\r';
    w[1] = '\n';
    return total;
  });
}

void Request::Arg(std::int64_t v) {
  char tmp[24];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
  Arg(std::string_view(tmp, static_cast<std::size_t>(p - tmp)));
}

void Request::Push(std::initializer_list<std::string_view> args) {
  Begin(args.size());
  for (auto a : args) Arg(a);
}

Reply Parser::Take() {
  ready_ = false;
  return std::move(result_);
}

// After "*2", "*1", ":7", the 7 fills the inner array, which becomes the outer one's first
// element; the outer still lacks one, so nothing is ready yet.
void Parser::Complete(Reply r) {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    top.array.elements.push_back(std::move(r));
    if (--top.remaining > 0) return;
    r = std::move(top.array);
    stack_.pop_back();
  }
  result_ = std::move(r);
  ready_ = true;
}

Result<void> Parser::OnLine(std::string_view line) {
  if (line.empty()) return Fail(ProtocolError("empty line"));
  const char kind = line.front();
  const std::string_view body = line.substr(1);
  switch (kind) {
    case '+':
    case '-': {
      Reply r;
      r.type = kind == '+' ? Reply::Type::Status : Reply::Type::Error;
      r.str.assign(body);
      Complete(std::move(r));
      return Ok();
    }
    case ':': {
      Reply r;
      r.type = Reply::Type::Integer;
      if (!ParseInt(body, r.integer)) return Fail(ProtocolError("bad integer " + Quote(body)));
      Complete(std::move(r));
      return Ok();
    }
    case '$': {
      std::int64_t n = 0;
      if (!ParseInt(body, n) || n < -1 || n > kMaxBulk) return Fail(ProtocolError("bad bulk length " + Quote(body)));
      if (n == -1) {
        Complete(Reply{});
        return Ok();
      }
      bulk_ = Reply{};
      bulk_.type = Reply::Type::String;
      // The reservation is capped at 1 MiB, so a large announced length takes memory only as its
      // bytes arrive.
      bulk_.str.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 20)));
      bulk_left_ = static_cast<std::size_t>(n);
      // Even "$0" enters the bulk state, because its terminator still has to be read.
      crlf_left_ = 2;
      in_bulk_ = true;
      return Ok();
    }
    case '*': {
      std::int64_t n = 0;
      if (!ParseInt(body, n) || n < -1) return Fail(ProtocolError("bad array length " + Quote(body)));
      Reply r;
      if (n == -1) {
        Complete(std::move(r));
        return Ok();
      }
      r.type = Reply::Type::Array;
      // An empty array must finish here: a frame for it would swallow the next value as an
      // element.
      if (n == 0) {
        Complete(std::move(r));
        return Ok();
      }
      r.elements.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 1024)));
      stack_.push_back(Frame{std::move(r), n});
      return Ok();
    }
    default:
      return Fail(ProtocolError("unexpected reply type " + Quote(std::string_view(&kind, 1))));
  }
}

Result<std::size_t> Parser::Feed(std::string_view data) {
  std::size_t pos = 0;
  while (pos < data.size() && !ready_) {
    if (in_bulk_) {
      if (bulk_left_ > 0) {
        const std::size_t n = std::min(bulk_left_, data.size() - pos);
        bulk_.str.append(data.data() + pos, n);
        pos += n;
        bulk_left_ -= n;
        continue;
      }
      // CR and LF are checked one at a time, as a read may end between them.
      if (data[pos] != (crlf_left_ == 2 ? '\r' : '\n')) return Fail(ProtocolError("bulk string without terminator"));
      ++pos;
      if (--crlf_left_ == 0) {
        in_bulk_ = false;
        Complete(std::move(bulk_));
      }
      continue;
    }
    const std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      line_.append(data.substr(pos));
      pos = data.size();
      break;
    }
    std::string_view line = data.substr(pos, nl - pos);
    // Only a line split across reads is joined in line_; a whole one is parsed in place.
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    pos = nl + 1;
    if (line.empty() || line.back() != '\r') return Fail(ProtocolError("line without CR"));
    line.remove_suffix(1);
    auto r = OnLine(line);
    // Cleared only after OnLine, since line may be a view of line_.
    line_.clear();
    if (!r) return Fail(r.error());
  }
  return pos;
}

}  // namespace qv::redis
