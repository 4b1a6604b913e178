// The view kit's records that the page helpers and health fill: the admin
// page tail, the pager's position and the health probes of the public
// pages. The kit owns them; handlers name them through web.
#pragma once

#include "views/records.hpp"

namespace qv::web {

using views::AdminHeader;
using views::Pagination;
using views::Probe;
using views::Tail;

}  // namespace qv::web
