// The animated pipeline drawing of the brand panels (the sign-in pages and
// the landing page's hero): up to three model chips, named after models the
// catalog serves, feeding the gateway's core, which fans out to three
// accounts and on to the endpoint. Pointing at a chip lights its path and
// shows its state. It is drawn in the brand palette, so it belongs inside
// "auth-brand" or "lp-visual".
#pragma once

#include <span>
#include <string>

#include "views/html.hpp"

namespace qv::views {

void PipelineSVG(Html h, std::span<const std::string> models);

}  // namespace qv::views
