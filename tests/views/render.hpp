// Renders a view into a string for the tests.
#pragma once

#include <string>
#include <utility>

#include "views/html.hpp"

namespace qv::views::test {

template <class F>
std::string Render(F&& f) {
  std::string out;
  Html h(out);
  std::forward<F>(f)(h);
  return out;
}

// Number of times needle occurs in s.
inline int Count(const std::string& s, std::string_view needle) {
  int n = 0;
  for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace qv::views::test
