// The fixed errors of the Redis client, compared by identity.
#pragma once

#include "core/error.hpp"

namespace qv::redis {

// The server's "no value" where an operation needs a value.
inline const Sentinel ErrNil{"redis: nil"};

// The client was closed; nothing more is sent.
inline const Sentinel ErrClosed{"redis: client closed"};

}  // namespace qv::redis
