#include "platform/httpx/client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/httpx/multi.hpp"
#include "platform/httpx/transfer.hpp"

namespace qv::httpx {

namespace asio = boost::asio;

namespace {

template <class T, class Init>
auto Initiate(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(std::move(init), asio::use_awaitable);
}

// The coroutines below hold what they use by value, not through `this`: a
// call may outlive the Client or Response object it was made on.
Task<Result<Response>> SendOn(std::shared_ptr<detail::Multi> multi, Request req) {
  auto made = detail::Transfer::Make(std::move(multi), std::move(req));
  if (!made) co_return Fail(std::move(made.error()));
  std::shared_ptr<detail::Transfer> t = std::move(*made);
  // Asio throws at a co_await when the caller's cancellation has already
  // fired; that becomes ErrCanceled here.
  std::optional<Result<void>> r;
  // The operation is a named local: g++ 12 destroys a lambda temporary
  // inside a co_await expression twice.
  auto op = Initiate<void>([t](auto h) { t->InitiateSend(std::move(h)); });
  try {
    r = co_await std::move(op);
  } catch (const boost::system::system_error&) {
    r = Fail(Wrap(t->label(), Error(ErrCanceled)));
  }
  if (!*r) co_return Fail(std::move(r->error()));
  Response resp(t);
  resp.status = t->status();
  resp.headers = t->TakeHeaders();
  co_return resp;
}

Error ClosedRead() { return Error::New("httpx: read of a closed response"); }

Task<Result<detail::Piece>> ReadPiece(std::shared_ptr<detail::Transfer> t) {
  auto op = Initiate<detail::Piece>([t](auto h) { t->InitiateRead(std::move(h)); });
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error&) {
  }
  co_return Fail(Wrap(t->label(), Error(ErrCanceled)));
}

Task<Result<std::string>> ReadFrom(std::shared_ptr<detail::Transfer> t) {
  if (!t) co_return Fail(ClosedRead());
  auto piece = co_await ReadPiece(t);
  if (!piece) co_return Fail(std::move(piece.error()));
  co_return std::move(piece->data);
}

}  // namespace

Task<Result<Response>> Client::Send(Request req) const { return SendOn(multi_, std::move(req)); }

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Close();
    status = other.status;
    headers = std::move(other.headers);
    t_ = std::move(other.t_);
  }
  return *this;
}

Response::~Response() { Close(); }

void Response::Close() {
  if (t_) t_->Close();
  t_.reset();
}

Task<Result<std::string>> Response::Read() { return ReadFrom(t_); }

Task<Result<std::string>> Response::ReadAll(std::size_t limit) {
  // Held here: Close below lets go of the response's own.
  const std::shared_ptr<detail::Transfer> t = t_;
  if (!t) co_return Fail(ClosedRead());
  std::string out;
  for (;;) {
    auto piece = co_await ReadPiece(t);
    if (!piece) co_return Fail(std::move(piece.error()));
    std::string& chunk = piece->data;
    if (chunk.size() > limit - out.size()) {
      out.append(chunk, 0, limit - out.size());
      Close();
      break;
    }
    // A body that came in one piece (most answers) is taken as it is.
    if (out.empty()) {
      out = std::move(chunk);
    } else {
      out.append(chunk);
    }
    if (piece->last) break;
  }
  co_return out;
}

Transport NewTransport() { return Transport{}; }

Client New(asio::any_io_executor ex) { return New(std::move(ex), NewTransport()); }

Client NewWithTimeout(asio::any_io_executor ex, std::chrono::milliseconds limit) {
  return New(std::move(ex), NewTransport(), limit);
}

Client New(asio::any_io_executor ex, const Transport& transport, std::chrono::milliseconds limit) {
  return Client(std::make_shared<detail::Multi>(std::move(ex), transport, limit));
}

}  // namespace qv::httpx
