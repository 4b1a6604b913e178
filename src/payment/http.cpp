/*
 * Sends one gateway request and hands back either the body of a 2xx answer or an error whose text
 * has been through redaction.
 */
#include "payment/http.hpp"

#include <chrono>

#include "payment/helpers.hpp"
#include "platform/crypto/mask.hpp"

namespace qv::payment {

httpx::Client NewHTTPClient(boost::asio::any_io_executor ex) {
  return httpx::NewWithTimeout(std::move(ex), std::chrono::seconds(20));
}

Task<Result<std::string>> postGateway(const httpx::Client& http, std::string_view adapter, std::string url,
                                      httpx::Headers headers, std::string body,
                                      std::span<const std::string> secrets) {
  httpx::Request req;
  req.method = "POST";
  // Copied, not moved: the failure text below still needs the URL after req has been moved into
  // Send.
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  const std::string name(adapter);
  auto clean = [&](std::string_view text) { return crypto::RedactSecrets(text, secrets); };
  auto resp = co_await http.Send(std::move(req));
  if (!resp) co_return Fail(Error::Wrapped(name + ": hubungi " + clean(url + ": " + resp.error().message()), resp.error()));
  auto text = co_await resp->ReadAll(kMaxAnswerBytes);
  if (!text) co_return Fail(Error::Wrapped(name + ": baca balasan: " + clean(text.error().message()), text.error()));
  // Checked only after the body is read, so a refusal can quote the gateway's own words. 204
  // passes; 302 and 404 fail.
  if (resp->status < 200 || resp->status > 299) {
    // Redacted whole, then cut: a secret astride the cut leaves no prefix.
    co_return Fail(name + ": status " + std::to_string(resp->status) + ": " + truncate(clean(*text), 300));
  }
  co_return std::move(*text);
}

}  // namespace qv::payment
