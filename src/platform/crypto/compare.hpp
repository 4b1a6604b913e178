// Comparison of secrets (signatures, shared secrets, derived keys) in a time
// that does not tell how much of a guess was right.
#pragma once

#include <string_view>

namespace qv::crypto {

// Whether a and b hold the same bytes, every byte compared whatever the
// first difference. Only the lengths are compared early: a length is no
// secret. An empty value equals nothing, not even another empty one, so a
// secret left unset never matches one a caller left out.
bool ConstantTimeEqual(std::string_view a, std::string_view b) noexcept;

}  // namespace qv::crypto
