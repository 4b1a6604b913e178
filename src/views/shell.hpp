// Page frames of signed-in pages: the base document and the application
// shell around the page body.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// The HTML document: head with the title followed by " · QUORVEL", the
// style sheet, the theme script and the deferred app script; the children
// form the body.
void Base(Html h, std::string_view title, Children children);

// The signed-in layout: a skip link to the main area; side bar with
// navigation for the role ("admin" or "user") and, for "user", the
// workspace switch; top bar with the title and, for "user", the active
// workspace's name; the children in the main area (id "konten"); the
// command palette for "admin".
void Shell(Html h, std::string_view role, std::string_view activeHref, std::string_view title,
           std::string_view email, std::span<const OrgOption> orgs, std::string_view activeOrgID,
           Children children);
// The workspace list of a layout that has none (the admin console).
inline constexpr std::span<const OrgOption> kNoOrgOptions{};

// Class list of a navigation link.
std::string_view navClass(bool active) noexcept;
// "true" or "false".
std::string_view boolAttr(bool flag) noexcept;

// The first link of a page, shown on focus: it leads past the navigation
// to the element with id "konten".
void SkipLink(Html h);

// The address of a built-in static file's current version ("app.js" gives
// "/static/app.<hash>.js"), which browsers may keep for good; a file the
// program does not carry keeps its plain address.
std::string staticURL(std::string_view file);

// The links every page's head carries: the style sheet, the site icon, the
// theme script (applied before the body paints) and the deferred app
// script. Pages carry no inline script: the site's policy refuses it.
void HeadAssets(Html h);

}  // namespace qv::views
