// The fixed errors of the Redis client, compared by identity.
#pragma once

#include "core/error.hpp"

namespace qv::redis {

// The server's "no value" where an operation needs a value.
inline const Sentinel ErrNil{"redis: nil"};

// The client was closed; nothing more is sent.
inline const Sentinel ErrClosed{"redis: client closed"};

// The command never left the client (its connection could not be made), so
// sending it again elsewhere cannot run it twice.
inline const Sentinel ErrNotSent{"redis: command not sent"};

// The keys of one command or script lie in different slots of a cluster: a
// fault of the calling code, refused before anything is sent.
inline const Sentinel ErrCrossSlot{"redis: keys in different cluster slots"};

}  // namespace qv::redis
