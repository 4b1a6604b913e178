// The gateway API's answer when the server is full of connections.
#include "web/api/api.hpp"
#include "web/api/v1.hpp"

namespace qv::web::api {

Task<void> handleBusy(Request& req, ResponseWriter& w) {
  w.Header().set("Retry-After", "1");
  writeAPIError(w, protocolFor(req), 503, "INTERNAL_ERROR", "Server sedang penuh. Coba lagi sebentar lagi.");
  co_return;
}

}  // namespace qv::web::api
