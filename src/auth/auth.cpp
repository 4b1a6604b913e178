/*
 * Signs users in, resets passwords, creates accounts with a personal organization, and turns
 * session cookies into users. The database holds users, organizations and ended sessions, while
 * Redis holds reset tokens, webhook delivery marks and the sign-out marks of older sessions. The
 * user's session generation links the parts: a reset token carries it, and a cookie is honoured
 * only while it matches. A new user, the organization, its owner and the credit balance are
 * written in one transaction, and EnsureUserRecords supplies a personal organization to an
 * existing user who has none.
 */
#include "auth/auth.hpp"

#include <openssl/rand.h>

#include <charconv>

#include "apikey/apikey.hpp"
#include "core/text.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/id/id.hpp"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

// Reset tokens live in Redis; a service built without it (provisioning
// only) refuses them.
const Sentinel ErrNoRedis{"auth: redis tidak tersedia"};

// A disabled account and a closed one are treated alike: password sign-in, the development bypass
// and session resolution refuse both.
bool Inactive(const sqlcgen::User& u) { return u.DisabledAt.has_value() || u.ClosedAt.has_value(); }

}  // namespace

std::string tokenDigest(std::string_view token) { return crypto::SHA256Hex(token); }

// Blank text becomes nullopt, which lets syncProfile tell "nothing given" from a new value. Other
// text loses its surrounding spaces.
std::optional<std::string> nonEmpty(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::shared_ptr<Service> Service::New(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logger::Logger> log,
                                      std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                      std::shared_ptr<apikey::Service> keys) {
  std::shared_ptr<Service> s(new Service());
  s->cfg_ = std::move(cfg);
  s->log_ = logger::OrDefault(std::move(log));
  s->store_ = std::move(store);
  s->rdb_ = std::move(rdb);
  s->keys_ = std::move(keys);
  // With no Redis client, or when the throttle cannot be built, throttle_ stays null and Login
  // refuses every attempt instead of running without a limit.
  if (s->rdb_) {
    if (auto t = SignInThrottle::New(s->rdb_, {}, s->cfg_ && s->cfg_->RedisCluster)) {
      s->throttle_ = std::move(*t);
    } else {
      s->log_->Error("batas percobaan sign-in tidak dapat dipasang: sign-in ditolak", {{"err", t.error()}});
    }
  }
  return s;
}

// Both conditions must hold, so the setting has no effect under a production configuration.
bool Service::DevBypassOn() const { return cfg_->DevAuthBypass && !cfg_->IsProduction(); }

// Dereferences rdb_, so callers check the client first. Only the token's digest goes into the key,
// so a listing of Redis keys yields no usable reset token.
std::string Service::resetKey(std::string_view token) const { return rdb_->Key("pwdreset", tokenDigest(token)); }

// Sign-in -------------------------------------------------------------------

Task<Result<sqlcgen::User>> Service::Login(std::string email, std::string password, std::string client) const {
  // The throttle and the user lookup get the same normalized address, so spellings that normalize
  // alike count toward one limit.
  const std::string norm = normalizeEmail(email);
  if (!throttle_) co_return Fail(ErrSignInUnavailable);
  auto admitted = co_await throttle_->Admit(norm, client);
  if (!admitted) {
    co_return Fail(Error::Tagged(ErrSignInUnavailable, std::string(ErrSignInUnavailable.text()) + ": " +
                                                           admitted.error().message(),
                                 admitted.error()));
  }
  // Admit succeeds with an optional: a value is the wait, which travels to the caller as the
  // error's payload, and an empty one lets the attempt go on.
  if (*admitted) {
    co_return Fail(
        Error::WithPayload(SignInWait{**admitted}, std::string(ErrTooManyAttempts.text()), ErrTooManyAttempts));
  }
  auto checked = co_await checkPassword(norm, std::move(password));
  // Reported only after the whole check has passed. A wrong password, an inactive account or a
  // database failure leaves the attempt as Admit counted it.
  if (checked) co_await throttle_->Succeeded(norm, client);
  co_return checked;
}

Task<Result<sqlcgen::User>> Service::checkPassword(const std::string& norm, std::string password) const {
  auto user = co_await store_->Q().GetUserByEmail(norm);
  if (!user) {
    if (!db::IsNoRows(user.error())) co_return Fail(user.error());
    // An unknown address goes through the verification call too, and the call's yes or no is
    // ignored. Only an error from it changes the outcome, so an unknown address otherwise ends in
    // the same ErrInvalidCredentials as a wrong password.
    std::string no_hash;
    auto dummy = co_await VerifyPasswordAsync(std::move(password), std::move(no_hash));
    if (!dummy) co_return Fail(dummy.error());
    co_return Fail(ErrInvalidCredentials);
  }
  if (!user->PasswordHash || user->PasswordHash->empty()) {
    std::string no_hash;
    auto dummy = co_await VerifyPasswordAsync(std::move(password), std::move(no_hash));
    if (!dummy) co_return Fail(dummy.error());
    co_return Fail(ErrNoPassword);
  }
  auto ok = co_await VerifyPasswordAsync(std::move(password), *user->PasswordHash);
  if (!ok) co_return Fail(ok.error());
  if (!*ok) co_return Fail(ErrInvalidCredentials);
  // Checked after the password, so only a caller who knows the password learns that the account is
  // disabled.
  if (Inactive(*user)) co_return Fail(ErrAccountDisabled);
  co_return std::move(*user);
}

Task<Result<void>> Service::SetPassword(std::string user_id, std::string password) const {
  auto hash = co_await HashPasswordAsync(std::move(password));
  if (!hash) co_return Fail(hash.error());
  // This query takes no generation to compare, unlike the one in ResetPassword, so deciding who
  // may set the password is left to the caller.
  const sqlcgen::SetUserPasswordParams p{user_id, std::move(*hash)};
  co_return co_await store_->Q().SetUserPassword(p);
}

Task<Result<std::optional<std::string>>> Service::CreatePasswordResetToken(std::string email) const {
  if (!rdb_) co_return Fail(ErrNoRedis);
  const std::string norm = normalizeEmail(email);
  auto user = co_await store_->Q().GetUserByEmail(norm);
  if (!user) {
    // An unknown address is a success without a token, which the caller can tell apart from a
    // failed lookup.
    if (db::IsNoRows(user.error())) co_return std::optional<std::string>();
    co_return Fail(user.error());
  }
  // 32 random bytes make 256 bits, and the base64url alphabet lets the token stand in a link
  // unescaped. The raw token goes only to the caller.
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    co_return Fail("auth: sumber acak gagal");
  }
  std::string token = crypto::EncodeBase64URL(raw);
  const std::string key = resetKey(token);
  // The user's session generation goes with the token: any later new
  // password (another link's included) moves it on and voids this one.
  const std::string value = user->ID + " " + std::to_string(user->SessionGeneration);
  auto set = co_await rdb_->SetString(key, value, kResetTokenLifetime);
  if (!set) co_return Fail(set.error());
  co_return std::optional<std::string>(std::move(token));
}

Task<Result<void>> Service::ResetPassword(std::string token, std::string password) const {
  if (!rdb_) co_return Fail(ErrNoRedis);
  const std::string key = resetKey(token);
  auto value = co_await rdb_->GetString(key);
  if (!value) co_return Fail(value.error());
  if (!*value || (*value)->empty()) co_return Fail(ErrResetTokenInvalid);
  // Hashed while the token still stands, so a busy pool leaves it usable.
  auto hash = co_await HashPasswordAsync(std::move(password));
  if (!hash) co_return Fail(hash.error());
  // Taken before it is used: of two submissions at once only one deletes it.
  auto taken = co_await rdb_->CompareAndDelete(key, **value);
  if (!taken) co_return Fail(taken.error());
  if (!*taken) co_return Fail(ErrResetTokenInvalid);
  // "<user id> <generation>"; a token made before generations has the id
  // alone and stands for generation 0.
  const std::string_view v = **value;
  const auto space = v.find(' ');
  const std::string uid(v.substr(0, space));
  std::int32_t generation = 0;
  if (space != std::string_view::npos) {
    const std::string_view g = v.substr(space + 1);
    // The rest of the value must be a whole 32-bit number: "u1 3" gives 3, while "u1 3x" stops
    // before the x and is refused, as is a number out of range.
    const auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), generation);
    if (ec != std::errc() || end != g.data() + g.size()) co_return Fail(ErrResetTokenInvalid);
  }
  const sqlcgen::SetUserPasswordAtGenerationParams p{uid, std::move(*hash), generation};
  auto rows = co_await store_->Q().SetUserPasswordAtGeneration(p);
  if (!rows) co_return Fail(rows.error());
  // The token is already spent here. If it carried generation 3 and the user has since moved to 4,
  // no row matches and the reset is refused like an unknown token.
  if (*rows == 0) co_return Fail(ErrResetTokenInvalid);
  co_return Ok();
}

// Provisioning ----------------------------------------------------------------

std::string displayName(const sqlcgen::User& user) {
  // A blank name falls back to the part of the address before the @. Without an @, find returns
  // npos and substr keeps the whole address.
  if (user.Name && !TrimSpace(*user.Name).empty()) return *user.Name;
  const auto at = user.Email.find('@');
  return user.Email.substr(0, at);
}

// Each run of other characters becomes one hyphen, and none is left at either end: "Ana.B++c!"
// gives "ana-b-c". In "José1" the first byte of the é writes the hyphen and its second byte is
// skipped, giving "jos-1".
std::string slugify(std::string_view text) {
  // Only ASCII letters and digits survive, so lower-casing ASCII is enough:
  // any other letter (its lower case included) is a separator.
  std::string out;
  bool sep = false;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      sep = false;
    } else if ((c & 0xC0) == 0x80) {
      continue;  // the rest of a multi-byte character already counted
    } else if (!out.empty() && !sep) {
      out.push_back('-');
      sep = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  return out;
}

// Each random byte picks a character by its remainder: byte 40 gives 40 % 36 = 4, the letter e. If
// the random source fails the result is n zeros, so the caller gets text of the requested length
// either way.
std::string randomSuffix(std::size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) return std::string(n, '0');
  for (char& c : raw) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return raw;
}

Task<Result<std::string>> uniqueSlug(const sqlcgen::Queries& q, std::string email) {
  const std::string norm = normalizeEmail(email);
  std::string base = slugify(norm.substr(0, norm.find('@')));
  if (base.empty()) base = "user";
  // Bounds the final slug: 60 characters plus a hyphen and a suffix of 4 or 8 make at most 69.
  if (base.size() > 60) base.resize(60);
  // The plain base is tried first, then up to four candidates with a random suffix. If all five
  // are taken, a longer suffix is returned without a lookup.
  for (int i = 0; i < 5; ++i) {
    std::string candidate = i == 0 ? base : base + "-" + randomSuffix(4);
    auto n = co_await q.CountOrganizationsBySlug(candidate);
    if (!n) co_return Fail(n.error());
    // A count of zero says the slug is free at this moment; it does not reserve it.
    if (*n == 0) co_return candidate;
  }
  co_return base + "-" + randomSuffix(8);
}

// Both callers pass the queries of an open transaction, so the organization, its owner and the
// balance stand or fall together. The organization comes first because the other two rows carry
// its id.
Task<Result<void>> provisionPersonalOrg(const sqlcgen::Queries& q, const sqlcgen::User& user) {
  auto slug = co_await uniqueSlug(q, user.Email);
  if (!slug) co_return Fail(slug.error());
  const sqlcgen::CreateOrganizationParams op{id::New(), displayName(user), *slug,
                                             sqlcgen::OrganizationType::PERSONAL, user.ID};
  auto org = co_await q.CreateOrganization(op);
  if (!org) co_return Fail(Wrap("buat organisasi personal", org.error()));
  const sqlcgen::AddOrganizationMemberParams mp{id::New(), org->ID, user.ID, sqlcgen::OrganizationRole::OWNER};
  if (auto m = co_await q.AddOrganizationMember(mp); !m) co_return Fail(Wrap("tambah member owner", m.error()));
  const sqlcgen::CreateCreditBalanceParams bp{id::New(), user.ID, org->ID};
  if (auto b = co_await q.CreateCreditBalance(bp); !b) co_return Fail(Wrap("buat saldo credit", b.error()));
  co_return Ok();
}

// Looks the user up by email, then by Clerk id, so someone whose address changed at the identity
// service is found again instead of created twice. In that case the stored address stays as it
// was, since syncProfile is not given the new one.
Task<Result<sqlcgen::User>> Service::ProvisionUser(std::string email, std::string name, std::string picture,
                                                   std::optional<std::string> clerk_id) const {
  const std::string norm = normalizeEmail(email);
  if (norm.empty()) co_return Fail("auth: email kosong");
  auto found = co_await store_->Q().GetUserByEmail(norm);
  if (found) co_return co_await syncProfile(std::move(*found), std::move(name), std::move(picture), std::move(clerk_id));
  // Only "no rows" means the user is new. Any other error stops here, or a database failure would
  // lead to creating a user who may already exist.
  if (!db::IsNoRows(found.error())) co_return Fail(Wrap("cari user by email", found.error()));
  if (clerk_id && !TrimSpace(*clerk_id).empty()) {
    auto by_clerk = co_await store_->Q().GetUserByClerkID(*clerk_id);
    if (by_clerk) {
      co_return co_await syncProfile(std::move(*by_clerk), std::move(name), std::move(picture), std::move(clerk_id));
    }
    if (!db::IsNoRows(by_clerk.error())) co_return Fail(Wrap("cari user by clerk id", by_clerk.error()));
  }
  sqlcgen::User created;
  const sqlcgen::CreateUserParams up{id::New(), clerk_id ? nonEmpty(*clerk_id) : std::nullopt, norm, nonEmpty(name),
                                     nonEmpty(picture), sqlcgen::Role::USER, std::nullopt};
  // The lambda borrows up and created from this coroutine's frame, which lives on while Tx is
  // awaited. The new user is logged and returned only after Tx has succeeded.
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto u = co_await q.CreateUser(up);
    if (!u) co_return Fail(Wrap("buat user", u.error()));
    created = *u;
    co_return co_await provisionPersonalOrg(q, created);
  });
  if (!tx) co_return Fail(tx.error());
  log_->Info("user baru diprovision", {{"userId", created.ID}, {"email", created.Email}});
  co_return created;
}

Task<Result<sqlcgen::User>> Service::syncProfile(sqlcgen::User user, std::string name, std::string picture,
                                                 std::optional<std::string> clerk_id) const {
  auto new_name = nonEmpty(name);
  auto new_picture = nonEmpty(picture);
  // A blank name or picture keeps the stored one, so a sign-in that brings no profile data erases
  // nothing.
  const sqlcgen::UpdateUserProfileParams p{user.ID, new_name ? new_name : user.Name,
                                           new_picture ? new_picture : user.ImageUrl};
  auto updated = co_await store_->Q().UpdateUserProfile(p);
  if (!updated) co_return Fail(Wrap("sinkron profil", updated.error()));
  // A Clerk id is only filled in where the user has none; an existing one is not replaced, even by
  // a different id.
  const bool has_clerk = updated->ClerkID && !updated->ClerkID->empty();
  if (!has_clerk && clerk_id) {
    if (auto trimmed = nonEmpty(*clerk_id)) {
      const sqlcgen::SetUserClerkIDParams cp{updated->ID, trimmed};
      if (auto r = co_await store_->Q().SetUserClerkID(cp); !r) co_return Fail(Wrap("set clerk id", r.error()));
      // Keeps the returned user in step with the row just written.
      updated->ClerkID = trimmed;
    }
  }
  if (auto r = co_await EnsureUserRecords(*updated); !r) co_return Fail(r.error());
  co_return std::move(*updated);
}

// Only a personal organization counts: a user who belongs solely to organizations of another type
// still gets one. A user who has one is left untouched, so repeated calls are harmless.
Task<Result<void>> Service::EnsureUserRecords(const sqlcgen::User& user) const {
  auto orgs = co_await store_->Q().ListOrganizationsForUser(user.ID);
  if (!orgs) co_return Fail(orgs.error());
  for (const auto& o : *orgs) {
    if (o.Type == sqlcgen::OrganizationType::PERSONAL) co_return Ok();
  }
  co_return co_await store_->Tx(
      [&user](sqlcgen::Queries& q) -> Task<Result<void>> { co_return co_await provisionPersonalOrg(q, user); });
}

Task<std::optional<sqlcgen::Organization>> Service::DefaultOrg(std::string user_id) const {
  // The workspace the user last made active, while still a member: a new
  // sign-in carries on where the last session left off.
  if (auto last = co_await store_->Q().GetLastWorkspace(user_id)) co_return std::move(*last);
  // A failed lookup above is treated like an empty one and falls through to the list. If the list
  // fails or is empty too, the user has no default.
  auto orgs = co_await store_->Q().ListOrganizationsForUser(user_id);
  if (!orgs || orgs->empty()) co_return std::nullopt;
  co_return std::move(orgs->front());
}

// Identity service events -------------------------------------------------------

Task<Result<void>> Service::SyncClerkEvent(std::string type, std::string data) const {
  // Both events take the same path, because ProvisionUser finds or creates: an update that arrives
  // before its creation event still makes the user.
  if (type == "user.created" || type == "user.updated") {
    auto d = ParseClerkUserData(data);
    if (!d) co_return Fail(Wrap("parse data clerk", d.error()));
    const std::string email = d->primaryEmail();
    if (email.empty()) co_return Fail("clerk: user " + d->ID + " tidak memiliki email");
    auto u = co_await ProvisionUser(email, d->displayName(), d->ImageURL, d->ID);
    if (!u) co_return Fail(u.error());
    log_->Info("clerk sync", {{"event", type}, {"userId", u->ID}, {"email", u->Email}});
    co_return Ok();
  }
  if (type == "user.deleted") {
    auto d = ParseClerkUserData(data);
    if (!d) co_return Fail(Wrap("parse data clerk", d.error()));
    // An event without an id, or for a user not found here, leaves nothing to disable and counts
    // as handled.
    if (TrimSpace(d->ID).empty()) co_return Ok();
    auto u = co_await store_->Q().GetUserByClerkID(d->ID);
    if (!u) {
      if (db::IsNoRows(u.error())) co_return Ok();
      co_return Fail(u.error());
    }
    // The user is disabled, not deleted, and this write comes before the keys are invalidated. In
    // the other order a key could be read and cached again while its owner still looked active.
    const sqlcgen::SetUserDisabledAtParams p{
        u->ID, std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())};
    if (auto r = co_await store_->Q().SetUserDisabledAt(p); !r) co_return Fail(r.error());
    // The user's keys are refused from now on; a failure here fails the
    // event, so the identity service sends it again.
    if (keys_) {
      if (auto r = co_await keys_->InvalidateOwner(u->ID); !r) co_return Fail(r.error());
    }
    log_->Info("clerk sync", {{"event", type}, {"userId", u->ID}, {"action", "disabled"}});
    co_return Ok();
  }
  log_->Debug("clerk sync: event diabaikan", {{"event", type}});
  co_return Ok();
}

// Setting the mark only if absent checks and records in one step, so of two simultaneous copies of
// a delivery only one gets true. Without Redis every delivery counts as the first.
Task<Result<bool>> Service::FirstDelivery(std::string delivery_id) const {
  if (!rdb_) co_return true;
  auto first = co_await rdb_->SetStringNX(rdb_->Key("clerk", "delivery", crypto::SHA256Hex(delivery_id)), "1",
                                          kWebhookReplayWindow);
  if (!first) co_return Fail(Wrap("clerk: catat delivery", first.error()));
  co_return *first;
}

// Removes the mark so that the same delivery id counts as first again; the key must be built just
// as in FirstDelivery. If the removal fails, the mark stays until kWebhookReplayWindow has passed.
Task<void> Service::ForgetDelivery(std::string delivery_id) const {
  if (!rdb_) co_return;
  const std::vector<std::string> keys{rdb_->Key("clerk", "delivery", crypto::SHA256Hex(delivery_id))};
  if (auto r = co_await rdb_->Del(keys); !r) log_->Warn("clerk: hapus catatan delivery gagal", {{"err", r.error()}});
}

// Session resolution --------------------------------------------------------------

Task<std::optional<sqlcgen::User>> Service::devBypassUser() const {
  // An empty result sends ResolveUser on to the cookie, so a missing or inactive bypass user, or a
  // failed lookup, only turns the bypass off.
  if (!DevBypassOn()) co_return std::nullopt;
  const std::string email = normalizeEmail(cfg_->DevAuthBypassEmail);
  auto u = co_await store_->Q().GetUserByEmail(email);
  if (!u) {
    if (!db::IsNoRows(u.error())) {
      log_->Error("dev bypass: muat user gagal", {{"err", u.error()}, {"email", cfg_->DevAuthBypassEmail}});
    }
    co_return std::nullopt;
  }
  if (Inactive(*u)) co_return std::nullopt;
  co_return std::move(*u);
}

std::string Service::endedKey(std::string_view session_id) const { return rdb_->Key("session", "ended", session_id); }

// The flag beside the user is true where a cookie was judged and refused: undecodable, signed out,
// of another generation, or of an inactive user. It is false where no cookie came or where a store
// could not answer, so a passing failure does not condemn a session that may still be good.
Task<SessionUser> Service::ResolveUser(std::optional<std::string> cookie) const {
  if (auto bypass = co_await devBypassUser()) co_return SessionUser{std::move(bypass), false};
  if (!cookie || TrimSpace(*cookie).empty()) co_return SessionUser{};
  auto claims = DecodeSessionClaims(cfg_->SessionKey(), *cookie, Clock::now());
  if (!claims) co_return SessionUser{std::nullopt, true};
  // No user, or the session was signed out.
  const sqlcgen::GetSessionUserParams p{claims->UserID, claims->SessionID};
  auto u = co_await store_->Q().GetSessionUser(p);
  if (!u) {
    if (db::IsNoRows(u.error())) co_return SessionUser{std::nullopt, true};
    // Unknown whether the session stands: not honoured now, but the
    // cookie stays for when the database answers again.
    log_->Error("muat user sesi gagal", {{"err", u.error()}, {"userId", claims->UserID}});
    co_return SessionUser{};
  }
  if (Inactive(*u)) co_return SessionUser{std::nullopt, true};
  // A new password, a disable or a role change since sign-in.
  if (claims->Generation != u->SessionGeneration) co_return SessionUser{std::nullopt, true};
  // A session begun before sign-outs were kept in the database may have
  // been signed out in Redis. Until the last such cookie expires it is
  // honoured only while Redis can say it was not.
  if (!claims->SessionID.empty() && claims->Version < kSessionTokenVersion) {
    if (!rdb_) co_return SessionUser{};
    auto ended = co_await rdb_->GetString(endedKey(claims->SessionID));
    if (!ended) {
      log_->Error("cek sesi berakhir gagal", {{"err", ended.error()}, {"userId", u->ID}});
      co_return SessionUser{};
    }
    // The mark's presence alone ends the session; its value is not looked at.
    if (*ended) co_return SessionUser{std::nullopt, true};
  }
  co_return SessionUser{std::move(*u), false};
}

// A missing, blank or undecodable cookie is a success, as there is no session to end. A database
// failure is returned, because the session may then still stand.
Task<Result<void>> Service::EndSession(std::optional<std::string> cookie) const {
  if (!cookie || TrimSpace(*cookie).empty()) co_return Ok();
  auto claims = DecodeSessionClaims(cfg_->SessionKey(), *cookie, Clock::now());
  if (!claims) co_return Ok();  // nothing that could be honoured
  if (claims->SessionID.empty()) {
    // A token without an id can only be ended with every other session of
    // its user.
    co_return co_await store_->Q().EndUserSessions(claims->UserID);
  }
  // Kept as long as the token could still be shown, and a second more: a
  // clock step must not bring it back.
  const sqlcgen::EndSessionParams p{claims->SessionID,
                                    std::chrono::time_point_cast<std::chrono::milliseconds>(claims->Expires + 1s)};
  auto ended = co_await store_->Q().EndSession(p);
  if (!ended) co_return Fail(Wrap("auth: akhiri sesi", ended.error()));
  co_return Ok();
}

Task<std::optional<sqlcgen::Organization>> Service::ResolveActiveOrg(const sqlcgen::User& user,
                                                                     std::optional<std::string> cookie) const {
  // This cookie holds an organization id chosen by the client, so membership is checked before the
  // organization is loaded. A foreign or stale id, or a failed query, falls back to the default
  // workspace instead of an error.
  if (cookie && !TrimSpace(*cookie).empty()) {
    const sqlcgen::GetMembershipParams mp{*cookie, user.ID};
    if (auto m = co_await store_->Q().GetMembership(mp); m) {
      if (auto o = co_await store_->Q().GetOrganizationByID(*cookie); o) co_return std::move(*o);
    }
  }
  co_return co_await DefaultOrg(user.ID);
}

}  // namespace qv::auth
