// The conversions live in the header; this unit gives the package its
// library and checks that the header stands on its own.
#include "platform/safeconv/safeconv.hpp"
