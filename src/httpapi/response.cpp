#include "httpapi/response.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "core/text.hpp"

namespace qv::httpapi {

namespace asio = boost::asio;

std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::array<char, 32> buf{};
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf.data(), len};
}

namespace {

// Statuses whose answer never has a body.
bool Bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Pages compress to a fraction of their size. JSON is left alone: the API's
// answers go out as the providers' would, without spending the request
// road's time on coding; images, archives and event streams do not shrink
// or must not be held back.
bool CompressibleType(std::string_view content_type) {
  const auto media = TrimSpace(content_type.substr(0, content_type.find(';')));
  return EqualFoldASCII(media, "text/html");
}

// Whether a weight ("1", "0.5", "0.000") is above zero.
bool PositiveWeight(std::string_view q) {
  for (const char c : q) {
    if (c >= '1' && c <= '9') return true;
  }
  return false;
}

// Level 1: a page shrinks to about a fifth of its size at several times the
// speed of the default level, and the bytes saved beyond that are few.
constexpr int kGzipLevel = 1;

// One compressor per thread, reset between answers, so its state (some
// 270 kB) is allocated once rather than per answer.
class Deflater {
public:
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  // `in` gzip-coded into `out`; false (with `out` unspecified) on failure.
  bool Gzip(std::string_view in, std::string& out) {
    if (in.size() > UINT_MAX / 2) return false;
    if (!ready_) {
      if (deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      return false;
    }
    bool ok = false;
    out.resize_and_overwrite(deflateBound(&z_, static_cast<uLong>(in.size())), [&](char* p, std::size_t n) {
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(in.size());
      z_.next_out = reinterpret_cast<Bytef*>(p);
      z_.avail_out = static_cast<uInt>(n);
      ok = deflate(&z_, Z_FINISH) == Z_STREAM_END;
      return ok ? n - z_.avail_out : 0;
    });
    return ok;
  }

private:
  z_stream z_{};
  bool ready_ = false;
};

// The coded form of the last few large bodies this thread sent. Public
// pages are the same for every visitor until their data changes, so most
// large answers are byte for byte one sent a moment ago: comparing costs a
// fraction of compressing again. Entries are matched on the whole body, so
// nothing stale can be sent.
class GzipCache {
public:
  // Replaces body with its gzip coding; false (body unchanged) when that
  // fails or would not be smaller.
  bool Code(std::string& body) {
    ++clock_;
    for (auto& e : entries_) {
      if (e.plain.size() == body.size() && !e.plain.empty() && e.plain == body) {
        e.used = clock_;
        if (e.coded.empty()) return false;
        body.assign(e.coded);
        return true;
      }
    }
    std::string coded;
    const bool ok = deflater_.Gzip(body, coded) && coded.size() < body.size();
    if (body.size() >= kMinCached && body.size() <= kMaxCached) {
      auto& e = *std::min_element(entries_.begin(), entries_.end(),
                                  [](const Entry& a, const Entry& b) { return a.used < b.used; });
      e.plain.assign(body);
      e.coded = ok ? coded : std::string();
      e.used = clock_;
    }
    if (!ok) return false;
    body.swap(coded);
    return true;
  }

private:
  // Smaller bodies are compressed afresh: quick enough, and they vary more.
  static constexpr std::size_t kMinCached = 16 * 1024;
  // Larger ones are rare and would hold too much memory per thread.
  static constexpr std::size_t kMaxCached = 1024 * 1024;
  struct Entry {
    std::string plain;
    std::string coded;
    std::uint64_t used = 0;
  };
  Deflater deflater_;
  std::array<Entry, 4> entries_{};
  std::uint64_t clock_ = 0;
};

// Body buffers of earlier large answers, per thread.
class BodyPool {
public:
  std::string Take() {
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Give(std::string&& s) {
    if (s.capacity() < kMinKept || s.capacity() > kMaxKept || free_.size() >= kKept) return;
    s.clear();
    free_.push_back(std::move(s));
  }

private:
  // Smaller buffers come from the allocator's own free lists cheaply;
  // larger ones would hold too much memory per thread.
  static constexpr std::size_t kMinKept = 64 * 1024;
  static constexpr std::size_t kMaxKept = 1024 * 1024;
  // As many as one thread has large answers in flight at once, usually.
  static constexpr std::size_t kKept = 4;
  std::vector<std::string> free_;
};

thread_local BodyPool body_pool;

}  // namespace

void ResponseWriter::TakePooledBuffer() { res_.body() = body_pool.Take(); }

ResponseWriter::~ResponseWriter() {
  if (stream_ != nullptr) body_pool.Give(std::move(res_.body()));
}

bool AcceptsCoding(std::string_view accept_encoding, std::string_view wanted) noexcept {
  const bool is_gzip = EqualFoldASCII(wanted, "gzip");
  int named = -1;  // -1: not named; else whether its weight is above zero
  bool star = false;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    auto item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semi = item.find(';');
    const auto coding = TrimSpace(item.substr(0, semi));
    bool positive = true;
    for (auto params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1); !params.empty();) {
      const auto next = params.find(';');
      const auto param = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      const auto eq = param.find('=');
      if (eq != std::string_view::npos && EqualFoldASCII(TrimSpace(param.substr(0, eq)), "q")) {
        positive = PositiveWeight(TrimSpace(param.substr(eq + 1)));
      }
    }
    if (EqualFoldASCII(coding, wanted) || (is_gzip && EqualFoldASCII(coding, "x-gzip"))) {
      named = positive ? 1 : 0;
    } else if (coding == "*") {
      star = positive;
    }
  }
  return named >= 0 ? named == 1 : star;
}

void ResponseWriter::CompressBody() {
  std::string& body = res_.body();
  if (body.size() < kMinGzipBody || Bodiless(status_) || status_ == 206) return;
  if (!CompressibleType(res_.base()[http::field::content_type])) return;
  if (res_.base().count(http::field::content_encoding) != 0) return;
  // Caches must keep the coded and the plain answer apart.
  const auto vary = res_.base()[http::field::vary];
  if (vary.empty()) {
    res_.set(http::field::vary, "Accept-Encoding");
  } else if (vary != "*" && std::string_view(vary).find("Accept-Encoding") == std::string_view::npos) {
    res_.set(http::field::vary, std::string(vary) + ", Accept-Encoding");
  }
  if (!accepts_gzip_) return;
  thread_local GzipCache cache;
  if (!cache.Code(body)) return;
  res_.set(http::field::content_encoding, "gzip");
}

namespace {

// CR, LF and NUL end or split a header line.
constexpr std::string_view kLineBreakers("\r\n\0", 3);
// One pass over the bytes: find_first_of would look each byte up in the
// set with a call of its own, and this runs on every header of every answer.
bool BreaksHeaderLine(std::string_view text) noexcept {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

}  // namespace

bool ResponseWriter::HeadersSafe() {
  for (const auto& f : res_.base()) {
    if (!BreaksHeaderLine(f.name_string()) && !BreaksHeaderLine(f.value())) continue;
    if (refused_header_.empty()) {
      // The name as far as it can be logged.
      const auto name = f.name_string();
      refused_header_ = std::string(name.substr(0, name.find_first_of(kLineBreakers)));
      if (refused_header_.empty()) refused_header_ = "?";
    }
    return false;
  }
  return true;
}

// Writes piece by piece, each within the deadline: a long answer to a slow
// reader keeps going as long as the reader takes some of it in time.
template <class Buffers>
Task<boost::system::error_code> ResponseWriter::WriteAll(const Buffers& buffers) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  boost::system::error_code ec;
  while (boost::beast::buffer_bytes(rest) != 0) {
    stream_->expires_after(write_timeout_);
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream_->async_write_some(rest, use_nothrow);
    if (ec) break;
    rest.consume(n);
  }
  stream_->expires_never();
  co_return ec;
}

namespace {

// The header block of an answer, byte for byte as Beast's serializer writes
// it (status line, the fields in their order, the blank line), built in
// one string: the serializer's buffer views cost more than the writing.
std::string HeadText(const http::response<http::string_body>& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const auto reason = res.reason();
  std::size_t size = 17 + reason.size();
  for (const auto& f : res.base()) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  out.push_back(static_cast<char>('0' + code / 100 % 10));
  out.push_back(static_cast<char>('0' + code / 10 % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : res.base()) {
    const auto name = f.name_string();
    const auto value = f.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace

void ResponseWriter::Reset() {
  res_ = {};
  status_ = 0;
  flushed_bytes_ = 0;
}

void ResponseWriter::PrepareHead(bool keep_alive, bool streaming) {
  if (status_ == 0) status_ = 200;
  res_.result(static_cast<unsigned>(status_));
  res_.version(version_);
  res_.set(http::field::date, HttpDate());
  if (streaming) {
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    if (version_ >= 11) {
      res_.chunked(true);
      chunked_ = true;
    } else {
      keep_alive = false;
      close_delimited_ = true;
    }
  } else if (!Bodiless(status_)) {
    res_.content_length(res_.body().size());
  }
  res_.keep_alive(keep_alive);
}

Task<Result<void>> ResponseWriter::Flush() {
  if (broken_) co_return Fail("koneksi sudah terputus");
  if (stream_ == nullptr) {
    sent_ = true;
    co_return Ok();
  }
  if (!sent_) {
    // Nothing goes out; Finish answers 500 in place of this answer.
    if (!HeadersSafe()) co_return Fail("header tidak sah");
    PrepareHead(true, true);
    // Only the header block here; the body goes out as chunks below.
    const std::string head = HeadText(res_);
    const auto block = asio::buffer(head);
    const auto ec = co_await WriteAll(block);
    sent_ = true;
    if (ec) {
      broken_ = true;
      co_return Fail(Error::New(ec.message()));
    }
  }
  std::string& body = res_.body();
  if (body.empty()) co_return Ok();
  flushed_bytes_ += body.size();
  if (head_request_ || Bodiless(status_)) {
    body.clear();
    co_return Ok();
  }
  boost::system::error_code ec;
  if (chunked_) {
    const auto chunk = http::make_chunk(asio::buffer(body));
    ec = co_await WriteAll(chunk);
  } else {
    const auto whole = asio::buffer(body);
    ec = co_await WriteAll(whole);
  }
  body.clear();
  if (ec) {
    broken_ = true;
    co_return Fail(Error::New(ec.message()));
  }
  co_return Ok();
}

Task<Result<void>> ResponseWriter::Finish(bool keep_alive) {
  if (stream_ == nullptr || broken_) co_return Ok();
  if (sent_) {
    // The end of a streamed answer: what is left, then the last chunk.
    auto r = co_await Flush();
    if (!r) co_return r;
    if (!chunked_ || head_request_) co_return Ok();
    const auto last = http::make_chunk_last();
    const auto ec = co_await WriteAll(last);
    if (ec) {
      broken_ = true;
      co_return Fail(Error::New(ec.message()));
    }
    co_return Ok();
  }
  if (!HeadersSafe()) {
    res_ = {};
    status_ = 500;
  }
  if (status_ == 0) status_ = 200;
  flushed_bytes_ = res_.body().size();
  CompressBody();
  PrepareHead(keep_alive, false);
  sent_ = true;
  // The header block and the body in one write.
  const std::string head = HeadText(res_);
  boost::system::error_code ec;
  if (head_request_ || Bodiless(status_)) {
    const auto block = asio::buffer(head);
    ec = co_await WriteAll(block);
  } else {
    const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(res_.body())};
    ec = co_await WriteAll(whole);
  }
  if (ec) {
    broken_ = true;
    co_return Fail(Error::New(ec.message()));
  }
  co_return Ok();
}

}  // namespace qv::httpapi
