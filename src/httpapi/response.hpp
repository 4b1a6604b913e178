// The answer to one request, as handlers write it.
//
// The status and headers are set first, then the body is written. Nothing
// goes out while the handler runs unless it calls Flush: a whole answer
// leaves in one write, with its Content-Length, after the handler returns.
// A streamed answer (server-sent events) calls Flush after each event; the
// first Flush sends the status line and headers with chunked encoding, and
// every Flush sends what was written since as one chunk, at once.
//
// A whole HTML answer of at least kMinGzipBody bytes leaves
// gzip-compressed when the client accepts gzip (and says so in
// Accept-Encoding); such answers carry "Vary: Accept-Encoding" either way.
// Streamed answers and answers that set their own Content-Encoding go out
// as written.
//
// A writer made without a connection keeps everything in memory, for
// handler tests and for code that needs the answer as bytes.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"

namespace qv::httpapi {

namespace http = boost::beast::http;

class ResponseWriter {
public:
  // In memory only.
  ResponseWriter() = default;
  // On a connection; head_request suppresses the body (its length is still
  // announced); accepts_gzip says the client takes gzip-coded answers.
  ResponseWriter(boost::beast::tcp_stream& stream, unsigned version, bool head_request, bool accepts_gzip = false)
      : stream_(&stream), version_(version), head_request_(head_request), accepts_gzip_(accepts_gzip) {
    TakePooledBuffer();
  }
  ~ResponseWriter();

  // The longest any write on the connection may go without progress; a
  // client that stops reading then loses the connection (the write fails
  // as if it had gone away).
  void SetWriteTimeout(std::chrono::milliseconds t) noexcept { write_timeout_ = t; }

  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Response header fields. Changes after the first Flush have no effect.
  http::fields& Header() noexcept { return res_.base(); }

  // Sets the status; only the first call counts.
  void WriteHeader(int status) noexcept {
    if (status_ == 0) status_ = status;
  }
  // Appends to the body (status 200 unless one was set).
  void Write(std::string_view data) {
    WriteHeader(200);
    res_.body().append(data);
  }
  // The body buffer itself, for writers that append in place (HTML pages).
  // Counts as a write: status 200 unless one was set.
  std::string& Buffer() {
    WriteHeader(200);
    return res_.body();
  }

  // Sends the status line and headers (the first time) and everything
  // written since the last Flush. Fails when the client has gone away;
  // later writes are then dropped.
  Task<Result<void>> Flush();

  // The status the handler set; 0 when it wrote nothing at all.
  int Status() const noexcept { return status_; }
  // Body bytes the handler wrote (sent or still buffered).
  std::size_t Bytes() const noexcept { return flushed_bytes_ + res_.body().size(); }
  // Whether the status line has gone out (so the status cannot change).
  bool Sent() const noexcept { return sent_; }
  // The body not yet sent; for an in-memory writer, the whole body.
  const std::string& Body() const noexcept { return res_.body(); }

  // Forgets the status, headers and unsent body, so a failed handler can
  // be answered afresh. Only meaningful while nothing was sent.
  void Reset();
  // Drops the unsent body and sets the status anew, keeping the headers.
  // Only meaningful while nothing was sent.
  void Discard(int status) {
    res_.body().clear();
    status_ = status;
  }

  // Completes the answer after the handler returned: the whole response,
  // or the end of a streamed one. keep_alive false asks the client to
  // close (and the caller closes after this).
  Task<Result<void>> Finish(bool keep_alive);

  // The name of a header field the handler set whose name or value held
  // CR, LF or NUL; empty when none did. Such an answer never leaves: a bare
  // 500 goes in its place, so nothing built from input can add a header or
  // split the answer.
  const std::string& RefusedHeader() const noexcept { return refused_header_; }

  // A write on the connection failed, or the answer was streamed to an
  // HTTP/1.0 client (its end is the end of the connection): the
  // connection must be closed after this answer.
  bool MustClose() const noexcept { return broken_ || close_delimited_; }

private:
  // A connection's writer starts with a body buffer kept by this thread
  // from an earlier large answer, and hands it back when done: a page of
  // hundreds of kilobytes then lands in memory that is already mapped
  // rather than in fresh pages, whose first touch costs more than writing
  // the page.
  void TakePooledBuffer();
  void PrepareHead(bool keep_alive, bool streaming);
  // Whether every header field may go out as it is; records the first one
  // that may not.
  bool HeadersSafe();
  void CompressBody();
  // Writes buffers with the write deadline armed, and clears it after.
  template <class Buffers>
  Task<boost::system::error_code> WriteAll(const Buffers& buffers);

  boost::beast::tcp_stream* stream_ = nullptr;
  unsigned version_ = 11;
  bool head_request_ = false;
  bool accepts_gzip_ = false;
  http::response<http::string_body> res_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool close_delimited_ = false;
  std::size_t flushed_bytes_ = 0;
  std::chrono::milliseconds write_timeout_{60'000};
  std::string refused_header_;
};

// Whole answers shorter than this are sent uncompressed: below about one
// packet, compressing saves nothing worth its time.
inline constexpr std::size_t kMinGzipBody = 1024;

// Whether an Accept-Encoding value admits a content coding ("gzip", "br"):
// the coding named with a weight above zero, or "*" above zero while the
// coding is not named. "x-gzip" names gzip.
bool AcceptsCoding(std::string_view accept_encoding, std::string_view coding) noexcept;
inline bool AcceptsGzip(std::string_view accept_encoding) noexcept { return AcceptsCoding(accept_encoding, "gzip"); }

// The Date header value for now ("Mon, 02 Jan 2006 15:04:05 GMT"), made at
// most once a second per thread.
std::string_view HttpDate();

}  // namespace qv::httpapi
