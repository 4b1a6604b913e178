// Slow name lookups on demand, for tests of deadlines around them.
//
// Test programs that link qv_slow_resolver get their own getaddrinfo, which
// every lookup of the process goes through (Asio's, libpq's and libcurl's
// resolver threads alike). It answers names made by SlowHost after the
// delay written into them, with 127.0.0.1, and passes every other name to
// the system's resolver.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qv::testing {

// "<ms>.<tag>.slow.test": looked up in `delay`, found at 127.0.0.1. The tag
// tells hosts of different tests apart in LookupsOf.
std::string SlowHost(std::chrono::milliseconds delay, std::string_view tag);

// How many lookups of host have begun so far.
int LookupsOf(std::string_view host);

}  // namespace qv::testing
