#include "httpapi/response.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <ctime>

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
    PrepareHead(true, true);
    // Only the header block here; the body goes out as chunks below.
    http::response_serializer<http::string_body> sr(res_);
    auto [ec, n] = co_await http::async_write_header(*stream_, sr, use_nothrow);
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
    std::tie(ec, std::ignore) = co_await asio::async_write(*stream_, http::make_chunk(asio::buffer(body)), use_nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(*stream_, asio::buffer(body), use_nothrow);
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
    auto [ec, n] = co_await asio::async_write(*stream_, http::make_chunk_last(), use_nothrow);
    if (ec) {
      broken_ = true;
      co_return Fail(Error::New(ec.message()));
    }
    co_return Ok();
  }
  PrepareHead(keep_alive, false);
  sent_ = true;
  flushed_bytes_ = res_.body().size();
  boost::system::error_code ec;
  if (head_request_ || Bodiless(status_)) {
    http::response_serializer<http::string_body> sr(res_);
    std::tie(ec, std::ignore) = co_await http::async_write_header(*stream_, sr, use_nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(*stream_, res_, use_nothrow);
  }
  if (ec) {
    broken_ = true;
    co_return Fail(Error::New(ec.message()));
  }
  co_return Ok();
}

}  // namespace qv::httpapi
