// Where a key lives in a Redis Cluster: one of 16384 hash slots, from the
// CRC16 of the key or of its hash tag.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::redis {

inline constexpr int kClusterSlots = 16384;

// CRC16-CCITT (XMODEM: polynomial 0x1021, start 0), the cluster's hash.
std::uint16_t CRC16(std::string_view data) noexcept;

// The slot of a key. When the key holds "{" and later a "}" with at least
// one byte between the first such pair, only those bytes are hashed, so
// keys sharing a tag ("{org7}:held", "{org7}:limit") share a slot.
int KeySlot(std::string_view key) noexcept;

}  // namespace qv::redis
