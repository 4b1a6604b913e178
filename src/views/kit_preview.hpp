// A development page that renders every component of the kit once, for
// looking at them in a browser. The server offers it only outside
// production.
#pragma once

#include <string_view>

#include "views/html.hpp"

namespace qv::views {

// The signed-in shell for `role` ("admin" or "user") around one of each
// component.
void KitPreview(Html h, std::string_view role);
// The public frame with its section heading.
void KitPreviewPublic(Html h);

}  // namespace qv::views
