// The KEY=VALUE file that supplies variables a developer did not export.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::config {

// The assignments of a ".env" text, in file order: blank lines and "#"
// comments are skipped, as are lines that are not a valid assignment; an
// "export " in front is allowed; values may be single-quoted (taken
// literally) or double-quoted (\n, \r, \t, \", \\ unescaped); an unquoted
// value ends before a "#" that follows a blank, and is trimmed.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text);

}  // namespace qv::config
