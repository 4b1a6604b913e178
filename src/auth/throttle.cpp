#include "auth/throttle.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/crypto/hash.hpp"

namespace qv::auth {

Result<std::shared_ptr<SignInThrottle>> SignInThrottle::New(std::shared_ptr<redis::Client> rdb, ThrottleLimits limits) {
  auto script = redis::LuaScript("signin_fail.lua");
  if (!script) return Fail(Wrap("auth: skrip batas sign-in", script.error()));
  std::shared_ptr<SignInThrottle> t(new SignInThrottle());
  t->rdb_ = std::move(rdb);
  t->limits_ = limits;
  t->failScript_ = std::move(*script);
  return t;
}

std::string SignInThrottle::AddressBucket(std::string_view client) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(client, ec);
  if (ec) return std::string(client);
  if (a.is_v4()) return a.to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Addresses are kept only as their digest: the counters hold nothing a
// reader of Redis could use.
std::string SignInThrottle::accountKey(std::string_view email) const {
  return rdb_->Key("signin", "fail", "account", crypto::SHA256Hex(email));
}

std::string SignInThrottle::addressKey(std::string_view client) const {
  return rdb_->Key("signin", "fail", "address", crypto::SHA256Hex(AddressBucket(client)));
}

Task<std::optional<std::chrono::milliseconds>> SignInThrottle::Wait(std::string_view email,
                                                                    std::string_view client) const {
  std::vector<std::string> keys{accountKey(email)};
  if (!client.empty()) keys.push_back(addressKey(client));
  auto counts = co_await rdb_->MGetInts(keys);
  if (!counts || counts->size() != keys.size()) co_return std::nullopt;
  std::optional<std::chrono::milliseconds> wait;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::int64_t limit = i == 0 ? limits_.PerAccount : limits_.PerAddress;
    if ((*counts)[i] < limit) continue;
    auto ttl = co_await rdb_->PTTL(keys[i]);
    // A counter without a life (set by hand) is waited out for a window.
    std::chrono::milliseconds left = limits_.Window;
    if (ttl && *ttl > Duration::zero()) left = std::chrono::duration_cast<std::chrono::milliseconds>(*ttl);
    if (!wait || left > *wait) wait = left;
  }
  co_return wait;
}

Task<void> SignInThrottle::Failed(std::string_view email, std::string_view client) const {
  std::vector<std::string> keys{accountKey(email)};
  if (!client.empty()) keys.push_back(addressKey(client));
  const std::vector<std::string> args{std::to_string(limits_.Window.count())};
  (void)co_await rdb_->EvalInt(failScript_, keys, args);
}

Task<void> SignInThrottle::Succeeded(std::string_view email) const {
  const std::vector<std::string> keys{accountKey(email)};
  (void)co_await rdb_->Del(keys);
}

}  // namespace qv::auth
