// The frame of the pages visitors see without signing in.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct PublicShellData {
  std::string Title{};  // used as it is, without a brand suffix
  std::string Description{};
  std::string Version{};
  std::vector<Probe> Probes{};
  bool SignedIn = false;
  bool SignUpOpen = false;  // visitors can make their own account
  bool Wide = false;        // the wide content width of the catalog
};

struct footerLink {
  std::string_view Label;
  std::string_view Href;
};

// The whole document with the top bar, the children in main, and the footer.
void PublicShell(Html h, const PublicShellData& d, Children children);

std::string_view shellMaxW(const PublicShellData& d) noexcept;
void publicNav(Html h, const PublicShellData& d);
void publicFooter(Html h, const PublicShellData& d);
void publicStatusPill(Html h, const PublicShellData& d);
// "ok" when there are probes and all are exactly "ok", "warn" when any is
// not, "muted" without probes.
std::string_view publicStatusTone(std::span<const Probe> probes) noexcept;
std::string_view publicStatusLabel(std::span<const Probe> probes) noexcept;
std::string_view probeTone(std::string_view status) noexcept;
std::string_view publicDotClass(std::string_view tone) noexcept;
// The current year of the server's clock in its local time zone.
std::string publicYear();
void publicMark(Html h, std::string_view cls);
void publicFooterCol(Html h, std::string_view title, std::span<const footerLink> links);
// The numbered section heading of the landing page.
void publicSectionHead(Html h, std::string_view number, std::string_view label, std::string_view title,
                       std::string_view note);

}  // namespace qv::views
