// The page families and their kit are written against the HTTP kit's
// names (Request, ResponseWriter, Handler, http::field, query helpers).
#pragma once

#include "httpapi/query.hpp"
#include "httpapi/request.hpp"
#include "httpapi/response.hpp"
#include "httpapi/router.hpp"

namespace qv::web {

using namespace qv::httpapi;

}  // namespace qv::web
