// Writes the component preview pages as static files for the browser
// tests: <dir>/user.html, <dir>/admin.html and <dir>/public.html.
#include <fstream>
#include <iostream>
#include <string>

#include "views/html.hpp"
#include "views/kit_preview.hpp"

// Exits with 2 on wrong usage, 1 when a page could not be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: views_kit_page <dir>\n";
    return 2;
  }
  const std::string dir = argv[1];
  // Each page is built in memory before its file is opened. The directory must already exist:
  // opening does not create it, and the failed stream converts to false.
  auto write = [&](const std::string& name, auto&& render) {
    std::string out;
    render(qv::views::Html(out));
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    f << out;
    return static_cast<bool>(f);
  };
  // The chain stops at the first failure, leaving files written earlier in place.
  const bool ok = write("user.html", [](qv::views::Html h) { qv::views::KitPreview(h, "user"); }) &&
                  write("admin.html", [](qv::views::Html h) { qv::views::KitPreview(h, "admin"); }) &&
                  write("public.html", [](qv::views::Html h) { qv::views::KitPreviewPublic(h); });
  return ok ? 0 : 1;
}
