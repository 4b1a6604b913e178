#include "auth/throttle.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/crypto/hash.hpp"

namespace qv::auth {

Result<std::shared_ptr<SignInThrottle>> SignInThrottle::New(std::shared_ptr<redis::Client> rdb, ThrottleLimits limits,
                                                            bool cluster) {
  auto attempt = redis::LuaScript("signin_attempt.lua");
  if (!attempt) return Fail(Wrap("auth: skrip batas sign-in", attempt.error()));
  auto success = redis::LuaScript("signin_success.lua");
  if (!success) return Fail(Wrap("auth: skrip batas sign-in", success.error()));
  std::shared_ptr<SignInThrottle> t(new SignInThrottle());
  t->rdb_ = std::move(rdb);
  t->limits_ = limits;
  t->cluster_ = cluster;
  t->attemptScript_ = std::move(*attempt);
  t->successScript_ = std::move(*success);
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

// The three counters of signin_attempt.lua. Accounts and addresses are kept
// only as digests: the counters hold nothing a reader of Redis could use.
// They are checked and counted in one step, so all of them share one hash
// tag; sign-ins are few beside API calls, and one slot holds them easily.
// On one server the counters' old untagged names follow, for the script
// to move what they still count.
std::vector<std::string> SignInThrottle::keys(std::string_view email, std::string_view client) const {
  const std::string bucket = AddressBucket(client);
  std::string pair(email);
  pair.push_back('\n');  // no e-mail address holds a line break
  pair += bucket;
  const std::string here = crypto::SHA256Hex(pair);
  const std::string address = crypto::SHA256Hex(bucket);
  const std::string account = crypto::SHA256Hex(email);
  std::vector<std::string> k{rdb_->Tagged("signin", "attempts", "account-address", here),
                             rdb_->Tagged("signin", "attempts", "address", address),
                             rdb_->Tagged("signin", "attempts", "account", account)};
  if (!cluster_) {
    k.push_back(rdb_->Key("signin", "attempts", "account-address", here));
    k.push_back(rdb_->Key("signin", "attempts", "address", address));
    k.push_back(rdb_->Key("signin", "attempts", "account", account));
  }
  return k;
}

Task<Result<std::optional<std::chrono::milliseconds>>> SignInThrottle::Admit(std::string_view email,
                                                                             std::string_view client) const {
  const std::vector<std::string> args{std::to_string(limits_.Window.count()),
                                      std::to_string(limits_.PerAccountAddress), std::to_string(limits_.PerAddress),
                                      std::to_string(limits_.PerAccount),
                                      std::to_string(limits_.PerAccountAddressPastBound)};
  auto wait = co_await rdb_->EvalInt(attemptScript_, keys(email, client), args);
  if (!wait) co_return Fail(Wrap("auth: hitung percobaan sign-in", wait.error()));
  if (*wait <= 0) co_return std::optional<std::chrono::milliseconds>();
  co_return std::optional(std::chrono::milliseconds(*wait));
}

Task<void> SignInThrottle::Succeeded(std::string_view email, std::string_view client) const {
  const std::vector<std::string> no_args;
  // A failure leaves the attempt counted, as a wrong password would have:
  // the counters still end with their window.
  (void)co_await rdb_->EvalInt(successScript_, keys(email, client), no_args);
}

}  // namespace qv::auth
