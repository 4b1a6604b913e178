// The KEY=VALUE file that supplies variables a developer did not export.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qv::config {

// The assignments of a ".env" text, in file order: blank lines and "#"
// comments are skipped; an "export " in front is allowed; values may be
// single-quoted (taken literally) or double-quoted (\n, \r, \t, \", \\ are
// unescaped); an unquoted value ends before a "#" that follows a blank,
// and is trimmed. Any other line is refused with its number ("baris 3: ..."):
// a line without "=", a name that is not letters, digits and "_" (not
// starting with a digit), a quote left open, or text after a closing
// quote. A value is never part of the message.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

}  // namespace qv::config
