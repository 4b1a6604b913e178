// The styled answers a browser gets for a refused or missing page (403,
// 404, 405): the code, a short word on what happened and the ways back.
// The API, the system routes and the static files keep the plain or JSON
// answers their callers read.
#pragma once

#include "httpapi/request.hpp"
#include "httpapi/response.hpp"

namespace qv::server {

// Whether the request is a browser asking for a page: it accepts HTML and
// its path is none of the machine ones (/v1..., /api/..., /static/...).
bool WantsPage(const httpapi::Request& req);

// Writes the page of status (403, 404 or 405) as the whole answer; the
// headers already set (a 405's Allow) stay.
void WriteErrorPage(httpapi::ResponseWriter& w, int status);

}  // namespace qv::server
