#include "payment/http.hpp"

#include <chrono>

#include "payment/helpers.hpp"

namespace qv::payment {

httpx::Client NewHTTPClient(boost::asio::any_io_executor ex) {
  return httpx::NewWithTimeout(std::move(ex), std::chrono::seconds(20));
}

Task<Result<std::string>> postGateway(const httpx::Client& http, std::string_view adapter, std::string url,
                                      httpx::Headers headers, std::string body) {
  httpx::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  const std::string name(adapter);
  auto resp = co_await http.Send(std::move(req));
  if (!resp) co_return Fail(Error::Wrapped(name + ": hubungi " + url + ": " + resp.error().message(), resp.error()));
  auto text = co_await resp->ReadAll(kMaxAnswerBytes);
  if (!text) co_return Fail(Error::Wrapped(name + ": baca balasan: " + text.error().message(), text.error()));
  if (resp->status < 200 || resp->status > 299) {
    co_return Fail(name + ": status " + std::to_string(resp->status) + ": " + truncate(*text, 300));
  }
  co_return std::move(*text);
}

}  // namespace qv::payment
