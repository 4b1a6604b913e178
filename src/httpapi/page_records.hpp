// Records that handlers hand to the page views: the admin page tail, the
// pager's position and the health probes of the public pages.
#pragma once

#include <cstdint>
#include <string>

namespace qv::httpapi {

// The signed-in administrator shown in the admin header.
struct AdminHeader {
  std::string Email;
  std::string Name;  // empty when the user has no name
  std::string Role;  // as stored, "ADMIN"
  bool DevBypass = false;
};

// The common tail of every admin page: its header and the notice or error
// sentence of the page's query codes (empty: nothing shown).
struct Tail {
  AdminHeader Header;
  std::string Notice;
  std::string Error;
};

// Where a paged list stands.
struct Pagination {
  int Page = 1;  // the page shown, from 1
  int PerPage = 0;
  std::int64_t Total = 0;  // rows
  int Pages = 0;
  std::string BaseURL;  // the list's path
  std::string Query;    // the request's query, re-encoded with sorted names
};

// One health check as the public pages show it.
struct Probe {
  std::string Name;
  std::string Status;  // "ok" or "down"
  std::string Detail;
  double DurationMs = 0;
};

}  // namespace qv::httpapi
