// The page a browser gets when the site has no page at its address: the
// code, a short word on what happened and the ways back.
#pragma once

#include <string_view>

#include "views/html.hpp"

namespace qv::views {

void ErrorPage(Html h, int status, std::string_view title, std::string_view text);

}  // namespace qv::views
