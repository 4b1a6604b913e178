// Connection strings as the health answer shows them: passwords replaced by
// "***", whether they sit in a URL's user part ("postgres://u:pw@h/db"), in
// its query ("?password=pw") or in key=value form ("password=pw host=h").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::httpapi {

std::string redactURL(std::string_view text);

// The passwords a connection string carries, as written, so that texts
// quoting them (error messages) can be scrubbed too.
std::vector<std::string> passwordsIn(std::string_view text);

// text with every occurrence of each secret replaced by "***".
std::string scrubSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace qv::httpapi
