// Telling SQL code from the text inside it. Shared by the migration
// runner, which splits statements at semicolons, and the query generator,
// which expands record placeholders: both must leave quoted text, comments
// and dollar-quoted bodies alone. Header-only and free of the rest of the
// program, because the generator is built before it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>

namespace qv::sqltext {

inline bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// True when a comment ("--" to the end of the line, or "/* */") starts at i.
inline bool CommentAt(std::string_view sql, std::size_t i) {
  return i + 1 < sql.size() && ((sql[i] == '-' && sql[i + 1] == '-') || (sql[i] == '/' && sql[i + 1] == '*'));
}

// The index just past the comment, quoted text ('...', E'...', "...") or
// dollar-quoted body ($$...$$, $tag$...$tag$) that starts at i, or i itself
// when none starts there. Block comments nest; a doubled quote stands for
// itself; an E'...' string takes backslash escapes; "$1" is a parameter.
// Text left open runs to the end.
inline std::size_t SkipNonCode(std::string_view sql, std::size_t i) {
  const std::size_t n = sql.size();
  if (i >= n) return i;
  const char c = sql[i];
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
    const std::size_t eol = sql.find('\n', i);
    return eol == std::string_view::npos ? n : eol + 1;
  }
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    int depth = 0;
    while (i < n) {
      if (sql.compare(i, 2, "/*") == 0) {
        ++depth;
        i += 2;
      } else if (sql.compare(i, 2, "*/") == 0) {
        i += 2;
        if (--depth == 0) break;
      } else {
        ++i;
      }
    }
    return i;
  }
  if (c == '\'' || c == '"') {
    const bool escapes =
        c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !IsIdentChar(sql[i - 2]));
    for (++i; i < n; ++i) {
      if (escapes && sql[i] == '\\') {
        ++i;
      } else if (sql[i] == c) {
        if (i + 1 < n && sql[i + 1] == c) {
          ++i;
        } else {
          break;
        }
      }
    }
    return std::min(i + 1, n);
  }
  if (c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
    std::size_t j = i + 1;
    if (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) return i;
    while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
    if (j >= n || sql[j] != '$') return i;
    const std::string_view tag = sql.substr(i, j + 1 - i);
    const std::size_t close = sql.find(tag, j + 1);
    return close == std::string_view::npos ? n : close + tag.size();
  }
  return i;
}

}  // namespace qv::sqltext
