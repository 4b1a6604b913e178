// The animated pipeline drawing of the brand panels (the sign-in pages and
// the landing page's hero): three model chips feeding the gateway's core,
// which fans out to three accounts and on to the endpoint. Pointing at a
// chip lights its path and shows its state. It is drawn in the brand
// palette, so it belongs inside "auth-brand" or "lp-visual".
#pragma once

#include "views/html.hpp"

namespace qv::views {

void PipelineSVG(Html h);

}  // namespace qv::views
