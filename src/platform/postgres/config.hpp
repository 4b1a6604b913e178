// Reading a database URL into what libpq needs to connect. Internal to the
// postgres package.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qv::postgres::detail {

struct ConnConfig {
  // libpq keywords and values, as the URL gave them (pool options removed).
  std::vector<std::pair<std::string, std::string>> options;
  // The URL's own pool_max_conns, used when the caller names no maximum.
  std::optional<std::int32_t> pool_max_conns;
  // libpq's connect_timeout; libpq only enforces it for blocking connects,
  // so the pool does it. Zero: no limit of its own.
  std::chrono::seconds connect_timeout{0};

  // The value of a keyword, or nullptr when the URL does not set it.
  const std::string* Get(std::string_view key) const;
  void Set(std::string_view key, std::string value);
};

// Parses a URL ("postgres://...") or key=value connection string by libpq's
// rules. Pool options (pool_max_conns and the like) are checked and taken
// out, since libpq rejects keywords it does not know. Error texts never
// contain the password.
Result<ConnConfig> ParseConnString(std::string_view conn);

// A libpq message on one line: trailing newline dropped, continuation lines
// ("\n\tIs the server running...") joined with "; ".
std::string OneLine(std::string_view libpq_message);

}  // namespace qv::postgres::detail
