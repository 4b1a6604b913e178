// Identifiers of new database rows, made in the program (never by the
// database): 24 characters, a lower-case letter followed by lower-case
// letters and digits.
#pragma once

#include <string>

namespace qv::id {

// A new row identifier. Safe to call from any thread; every call returns a
// different value.
std::string New();

}  // namespace qv::id
