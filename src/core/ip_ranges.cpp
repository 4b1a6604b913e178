#include "core/ip_ranges.hpp"

#include <charconv>
#include <string>

#include "core/text.hpp"

namespace qv {
namespace {

namespace ip = boost::asio::ip;

// The 16 bytes of an address, IPv4 in its mapped IPv6 form.
std::array<unsigned char, 16> Bytes(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool IsV4(const ip::address& a) { return a.is_v4() || a.to_v6().is_v4_mapped(); }

bool SamePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned prefix) {
  unsigned i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (prefix == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

Result<IPRanges> IPRanges::Parse(std::string_view list) {
  IPRanges out;
  if (TrimSpace(list).empty()) return out;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view entry = TrimSpace(list.substr(0, comma));
    const auto bad = [&] { return Fail("bukan alamat IP atau rentang CIDR: " + Quote(entry)); };
    const auto slash = entry.find('/');
    boost::system::error_code ec;
    const auto addr = ip::make_address(std::string(entry.substr(0, slash)), ec);
    // A zone ("fe80::1%eth0") names an interface, which no peer address
    // carries: such an entry would never match.
    if (ec || (addr.is_v6() && addr.to_v6().scope_id() != 0)) return bad();
    const unsigned width = addr.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view len = entry.substr(slash + 1);
      const auto [end, perr] = std::from_chars(len.data(), len.data() + len.size(), prefix);
      if (len.empty() || perr != std::errc{} || end != len.data() + len.size() || prefix > width) return bad();
    }
    // An IPv4 prefix counts from the start of its mapped IPv6 form.
    out.ranges_.push_back(Range{Bytes(addr), addr.is_v4() ? prefix + 96 : prefix, IsV4(addr)});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool IPRanges::Contains(const ip::address& a) const noexcept {
  const auto bytes = Bytes(a);
  const bool v4 = IsV4(a);
  for (const auto& r : ranges_) {
    // An IPv4 address matches IPv4 ranges only: "::/0" is every IPv6
    // address, not every address.
    if (v4 == r.v4 && SamePrefix(bytes, r.bytes, r.prefix)) return true;
  }
  return false;
}

}  // namespace qv
