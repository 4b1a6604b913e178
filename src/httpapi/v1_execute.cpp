// The chat executor and the image route. They relay through the account
// pool, which this build does not have yet: until it is wired in, every
// call that passed its checks is answered as a gateway not ready.
#include "httpapi/server.hpp"
#include "httpapi/v1.hpp"

namespace qv::httpapi {

Task<void> Server::executeChat(Request& req, ResponseWriter& w, chatRequest cr) {
  w.Header().set("X-Request-Id", req.request_id);
  writeAPIError(w, cr.Protocol, 503, "INTERNAL_ERROR", "Gateway belum siap menerima permintaan.");
  co_return;
}

Task<void> Server::handleV1ImagesGenerations(Request& req, ResponseWriter& w) {
  w.Header().set("X-Request-Id", req.request_id);
  writeAPIError(w, gateway::Protocol::OpenAI, 503, "INTERNAL_ERROR", "Gateway belum siap menerima permintaan.");
  co_return;
}

}  // namespace qv::httpapi
