/*
 * Maps a key to its cluster slot through a table-driven CRC16, one lookup per byte, with the table
 * built at compile time.
 */
#include "platform/redis/slot.hpp"

#include <array>

namespace qv::redis {
namespace {

constexpr std::array<std::uint16_t, 256> MakeCRC16Table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    t[i] = crc;
  }
  return t;
}

constexpr auto kCRC16Table = MakeCRC16Table();

}  // namespace

std::uint16_t CRC16(std::string_view data) noexcept {
  std::uint16_t crc = 0;
  for (unsigned char c : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCRC16Table[((crc >> 8) ^ c) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) noexcept {
  if (const auto open = key.find('{'); open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    // Only the first "{" counts, and an empty tag leaves the key whole: in "{}{a}" close is 1, not
    // above open + 1, so all five bytes are hashed.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals a modulo only because kClusterSlots is a power of two.
  return CRC16(key) & (kClusterSlots - 1);
}

}  // namespace qv::redis
