#include "byok/base_url.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include "core/text.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::byok {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;

Error refused(std::string reason) {
  std::string text(ErrBaseURLNotAllowed.text());
  text += ": ";
  text += reason;
  return Error::Tagged(ErrBaseURLNotAllowed, std::move(text), Error::New(std::move(reason)));
}

bool InV4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

bool IsPublicV4(const asio::ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  return !(InV4(a, 0x00000000, 8)        // this network, 0.0.0.0 included
           || InV4(a, 0x0A000000, 8)     // 10/8
           || InV4(a, 0x64400000, 10)    // 100.64/10, carrier-grade NAT
           || InV4(a, 0x7F000000, 8)     // loopback
           || InV4(a, 0xA9FE0000, 16)    // link-local (cloud metadata lives here)
           || InV4(a, 0xAC100000, 12)    // 172.16/12
           || InV4(a, 0xC0000000, 24)    // 192.0.0/24, protocol assignments
           || InV4(a, 0xC0000200, 24)    // 192.0.2/24, documentation
           || InV4(a, 0xC0586300, 24)    // 192.88.99/24, 6to4 relays
           || InV4(a, 0xC0A80000, 16)    // 192.168/16
           || InV4(a, 0xC6120000, 15)    // 198.18/15, benchmarking
           || InV4(a, 0xC6336400, 24)    // 198.51.100/24, documentation
           || InV4(a, 0xCB007100, 24)    // 203.0.113/24, documentation
           || InV4(a, 0xE0000000, 4)     // multicast
           || InV4(a, 0xF0000000, 4));   // 240/4 reserved, 255.255.255.255 included
}

}  // namespace

bool IsPublicAddress(const asio::ip::address& a) {
  if (a.is_v4()) return IsPublicV4(a.to_v4());
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_site_local() || v6.is_multicast()) {
    return false;
  }
  const auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return false;  // unique-local fc00::/7
  // Ranges that lead to another network's hosts or to none: 6to4
  // (2002::/16) and Teredo (2001::/32) tunnel to an IPv4 host, documentation
  // (2001:db8::/32), discard (100::/64), local-use NAT64 (64:ff9b:1::/48).
  const auto zeros = [&](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char c) { return c == 0; });
  };
  if (b[0] == 0x20 && b[1] == 0x02) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
  if (b[0] == 0x01 && b[1] == 0x00 && zeros(2, 8)) return false;
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01) return false;
  // An IPv4 address carried in the last four bytes: mapped (::ffff:a.b.c.d),
  // compatible (::a.b.c.d) or NAT64 (64:ff9b::a.b.c.d) reaches that IPv4
  // host.
  const bool zero10 = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  const bool mapped = zero10 && b[10] == 0xFF && b[11] == 0xFF;
  const bool compatible = zero10 && b[10] == 0 && b[11] == 0;
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](unsigned char c) { return c == 0; });
  if (mapped || compatible || nat64) {
    const asio::ip::address_v4::bytes_type v4{b[12], b[13], b[14], b[15]};
    return IsPublicV4(asio::ip::address_v4(v4));
  }
  return true;
}

Result<BaseURLTarget> ParseBaseURL(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(TrimSpace(url));
  if (!parsed) return Fail(refused("bukan URL yang valid"));
  const urls::url_view& u = *parsed;
  BaseURLTarget t;
  if (EqualFoldASCII(u.scheme(), "https")) {
    t.https = true;
  } else if (!EqualFoldASCII(u.scheme(), "http")) {
    return Fail(refused("skema harus http atau https"));
  }
  if (u.has_userinfo()) return Fail(refused("user-info tidak boleh ada"));
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.literal = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.literal = true;
      break;
    case urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return Fail(refused("host tidak dikenal"));
  }
  if (t.host.empty()) return Fail(refused("host wajib diisi"));
  t.port = std::string(u.port());
  return t;
}

Task<Result<void>> CheckBaseURL(std::string url, bool allow_private) {
  auto target = ParseBaseURL(url);
  if (!target) co_return Fail(std::move(target.error()));
  if (allow_private) co_return Ok();
  if (target->literal) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(target->host, ec);
    if (ec || !IsPublicAddress(a)) co_return Fail(refused("alamat " + target->host + " bukan alamat publik"));
    co_return Ok();
  }
  // The system resolver runs on Asio's own thread, so the loop thread never
  // waits; the lookup ends within the resolver's own time limits.
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string port = !target->port.empty() ? target->port : (target->https ? "443" : "80");
  auto [ec, results] = co_await resolver.async_resolve(target->host, port, use_nothrow);
  if (ec || results.empty()) co_return Fail(refused("nama host " + Quote(target->host) + " tidak dapat di-resolve"));
  for (const auto& entry : results) {
    const auto a = entry.endpoint().address();
    if (!IsPublicAddress(a)) {
      co_return Fail(refused("nama host " + Quote(target->host) + " mengarah ke alamat " + a.to_string() +
                             " yang bukan alamat publik"));
    }
  }
  co_return Ok();
}

}  // namespace qv::byok
