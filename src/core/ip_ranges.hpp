// A list of IP addresses and CIDR ranges, as an operator writes it in a
// setting: "10.0.0.0/8, 192.168.1.7, fd00::/8". An IPv4 address written as
// IPv6 (::ffff:a.b.c.d) is the IPv4 address, on either side.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv {

class IPRanges {
public:
  // Comma-separated entries, blanks around each ignored; a blank text is
  // the empty list. An entry that is not an address, or an address with a
  // prefix length its family cannot have, fails with the entry quoted.
  // Bits below the prefix are ignored (10.1.2.3/8 is 10.0.0.0/8).
  static Result<IPRanges> Parse(std::string_view list);

  bool Contains(const boost::asio::ip::address& a) const noexcept;
  bool Empty() const noexcept { return ranges_.empty(); }

private:
  struct Range {
    std::array<unsigned char, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
    unsigned prefix = 0;                    // of the 128 bits
    bool v4 = false;
  };
  std::vector<Range> ranges_;
};

}  // namespace qv
