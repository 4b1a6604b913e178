/*
 * Manages organisations, their members, invites and API keys, and moves credit between
 * organisations. The methods tidy and check their input, settle what the actor may do, and then
 * write through the store, mostly inside a transaction whose last step is the caller's hook, so a
 * failing hook fails the change with it. Changes that could take away an owner lock the
 * organisation first and read the roles under that lock; the others check the role beforehand
 * through requireRole. Work outside the database, such as revoking keys or settling a credit hold,
 * follows once the transaction has ended. ClaimInvites turns the invites stored by Invite into
 * memberships.
 */
#include "org/org.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "billing/ledger.hpp"
#include "apikey/apikey.hpp"

#include "catalog/service/validation.hpp"
#include "core/text.hpp"
#include "platform/id/id.hpp"

namespace qv::org {
namespace {

constexpr std::size_t kMaxNameChars = 120;

// A transfer keeps both balance rows locked, and the calls of both
// organisations waiting, until it ends; its withdrawal is held in Redis
// meanwhile. A stalled Redis or database must end it well within the
// hold's own lifetime: the hold's step has its own limit, and the
// database's statements and idle time theirs.
constexpr std::chrono::seconds kTransferHoldLimit{2};
constexpr std::string_view kTransferStatementLimit = "5000";  // ms
constexpr std::string_view kTransferIdleLimit = "5000";       // ms

// Counts the bytes that do not continue a UTF-8 sequence (those not of the form 10xxxxxx), so the
// name limit is in characters rather than bytes. "é" is C3 A9: C3 counts, A9 does not, which gives
// 1.
std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Shortcut for a failure of a single field; Invite gathers several in one ValidationError instead.
Error Invalid(std::string field, std::string message) {
  ValidationError v;
  v.Add(std::move(field), std::move(message));
  return AsError(std::move(v));
}

int Rank(Role r) noexcept { return roleRank(sqlcgen::ToString(r)); }

}  // namespace

Error AsError(ValidationError v) { return Error::WithPayload(std::move(v), "org: input tidak valid"); }
// The way back from AsError: gives null when the error carries some other payload or none.
const ValidationError* AsValidationError(const Error& err) { return err.As<ValidationError>(); }

// Besides ordering the roles, the rank tells whether a text is a role at all: 0 means unknown. The
// match is exact, so "admin" gives 0 unless the caller raises it to upper case first.
int roleRank(std::string_view role) noexcept {
  if (role == "MEMBER") return 1;
  if (role == "ADMIN") return 2;
  if (role == "OWNER") return 3;
  return 0;
}

// Forgives case and surrounding blanks: " admin " becomes "ADMIN" and parses. A role must be known
// both to roleRank and to the generated enum, so a value added to the enum alone is still refused
// here.
std::optional<Role> ParseRole(std::string_view text) {
  Role r{};
  const std::string up = ToUpperASCII(TrimSpace(text));
  if (roleRank(up) == 0 || !sqlcgen::FromString(up, r)) return std::nullopt;
  return r;
}

// Checks the shape and nothing more: something on both sides of the first '@' and no white space.
// "a@b" passes, "@b" and "a@" do not.
bool validEmail(std::string_view s) {
  const auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  return s.find_first_of(" \t\r\n") == std::string_view::npos;
}

// keys may be null: removing a member then revokes no keys, and RevokeOrgKey reports that the key
// service is not available. The ledger is not set here, and TransferCredit goes without a hold
// while there is none.
std::shared_ptr<Service> Service::New(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log,
                                      std::shared_ptr<apikey::Service> keys) {
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::move(store);
  s->log_ = logger::OrDefault(std::move(log));
  s->keys_ = std::move(keys);
  return s;
}

Task<Result<sqlcgen::OrganizationMember>> Service::membership(std::string org_id, std::string user_id) const {
  const sqlcgen::GetMembershipParams p{org_id, user_id};
  auto m = co_await store_->Q().GetMembership(p);
  if (!m) {
    // A missing row gets its own error, so that callers can tell "not a member" from a database
    // failure; IsMember depends on the difference.
    if (db::IsNoRows(m.error())) co_return Fail(ErrNotMember);
    co_return Fail(m.error());
  }
  co_return std::move(*m);
}

Task<Result<sqlcgen::OrganizationMember>> Service::requireRole(std::string org_id, std::string user_id,
                                                                Role min) const {
  auto m = co_await membership(std::move(org_id), std::move(user_id));
  if (!m) co_return Fail(m.error());
  // Compares ranks, so a minimum of ADMIN (2) admits ADMIN and OWNER (3) and refuses MEMBER (1).
  if (Rank(m->Role) < Rank(min)) co_return Fail(ErrForbidden);
  co_return std::move(*m);
}

Task<Result<bool>> Service::IsMember(std::string org_id, std::string user_id) const {
  auto m = co_await membership(std::move(org_id), std::move(user_id));
  if (m) co_return true;
  // Only the missing membership turns into false. A failed query stays an error, so an outage does
  // not look like a refusal.
  if (m.error().Is(ErrNotMember)) co_return false;
  co_return Fail(m.error());
}

// Looks for a free slug, starting with the plain name and then adding random suffixes: "acme",
// then "acme-" with six characters of a fresh id. Up to eight candidates are looked up, the plain
// one and seven with a suffix. If all are taken, a suffix of ten characters is returned without
// another lookup. Cutting the base to 60 keeps the result within 71 bytes.
Task<Result<std::string>> uniqueSlug(const sqlcgen::Queries& q, std::string name) {
  std::string base = catalog::NormalizeSlug(name);
  // A name that leaves nothing after normalising still needs a slug.
  if (base.empty()) base = "org";
  if (base.size() > 60) base.resize(60);
  std::string candidate = base;
  for (int i = 0; i < 8; ++i) {
    auto n = co_await q.CountOrganizationsBySlug(candidate);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return candidate;
    candidate = base + "-" + id::New().substr(0, 6);
  }
  co_return base + "-" + id::New().substr(0, 10);
}

Task<Result<sqlcgen::Organization>> Service::Create(std::string user_id, std::string name, RowHook hook) const {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) co_return Fail(Invalid("name", "Nama organisasi wajib diisi."));
  if (CodePoints(trimmed) > kMaxNameChars) co_return Fail(Invalid("name", "Nama maksimal 120 karakter."));
  // Declared outside the transaction so that the row outlives it; read only after the transaction
  // has succeeded.
  sqlcgen::Organization created;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto slug = co_await uniqueSlug(q, trimmed);
    if (!slug) co_return Fail(slug.error());
    const sqlcgen::CreateOrganizationParams op{id::New(), trimmed, *slug, sqlcgen::OrganizationType::ORG, user_id};
    auto o = co_await q.CreateOrganization(op);
    if (!o) co_return Fail(Wrap("buat organisasi", o.error()));
    // The owner's membership is written in the same transaction as the organisation, so that an
    // organisation is not left behind without an owner.
    const sqlcgen::AddOrganizationMemberParams mp{id::New(), o->ID, user_id, Role::OWNER};
    if (auto m = co_await q.AddOrganizationMember(mp); !m) co_return Fail(Wrap("tambah owner", m.error()));
    if (hook) {
      if (auto h = co_await hook(q, *o); !h) co_return Fail(h.error());
    }
    // Moved only now, since the member row and the hook still read from o.
    created = std::move(*o);
    co_return Ok();
  });
  if (!tx) co_return Fail(tx.error());
  co_return created;
}

Task<Result<void>> Service::Rename(std::string org_id, std::string actor_id, std::string name, TxHook hook) const {
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty() || CodePoints(trimmed) > kMaxNameChars) {
    co_return Fail(Invalid("name", "Nama organisasi wajib diisi (maks 120 karakter)."));
  }
  // Comes after the name check, so a bad name is answered without a query.
  if (auto r = co_await requireRole(org_id, actor_id, Role::ADMIN); !r) co_return Fail(r.error());
  co_return co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    const sqlcgen::UpdateOrganizationParams p{org_id, trimmed};
    auto u = co_await q.UpdateOrganization(p);
    if (!u) co_return Fail(u.error());
    co_return co_await db::RunHook(hook, q, org_id);
  });
}

Task<Result<std::vector<Membership>>> Service::ListForUser(std::string user_id) const {
  auto rows = co_await store_->Q().ListOrganizationsWithMembership(user_id);
  if (!rows) co_return Fail(rows.error());
  std::vector<Membership> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // Filled by position: the order here must follow the field order of Organization and
    // Membership, or values of the same type would change places unnoticed.
    out.push_back({sqlcgen::Organization{r.ID, r.Name, r.Slug, r.Type, r.OwnerID, r.CreatedAt, r.UpdatedAt},
                   r.MemberRole});
  }
  co_return out;
}

Task<Result<std::vector<Member>>> Service::Members(std::string org_id) const {
  auto rows = co_await store_->Q().ListMembersByOrg(org_id);
  if (!rows) co_return Fail(rows.error());
  std::vector<Member> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back({r.UserID, r.Email, r.Name, r.ImageUrl, r.Role, r.JoinedAt});
  co_return out;
}

Task<Result<std::vector<org::Invite>>> Service::Invites(std::string org_id) const {
  auto rows = co_await store_->Q().ListInvitesByOrg(org_id);
  if (!rows) co_return Fail(rows.error());
  std::vector<org::Invite> out;
  out.reserve(rows->size());
  // An invite may have no inviter on record; its address is then shown as an empty string.
  for (auto& r : *rows) out.push_back({r.ID, r.Email, r.Role, r.InviterEmail.value_or(""), r.CreatedAt});
  co_return out;
}

Task<Result<void>> Service::Invite(std::string org_id, std::string actor_id, std::string email, std::string role,
                                   std::string actor_email, TxHook hook) const {
  if (auto r = co_await requireRole(org_id, actor_id, Role::ADMIN); !r) co_return Fail(r.error());
  const std::string addr = ToLowerASCII(TrimSpace(email));
  ValidationError v;
  if (!validEmail(addr)) v.Add("email", "Email tidak valid.");
  // Returns at once, ahead of any field errors gathered so far.
  if (EqualFoldASCII(addr, actor_email)) co_return Fail(ErrSelfInvite);
  Role r{};
  // On a failed parse r keeps its default value, which is never stored: the error added here ends
  // the method before r is used.
  if (roleRank(role) == 0 || !sqlcgen::FromString(role, r)) v.Add("role", "Peran tidak dikenal.");
  // OWNER is a known role and passes the check above, so it needs a refusal of its own. Ownership
  // is given through SetMemberRole, by an existing owner.
  if (role == "OWNER") v.Add("role", "Undangan tidak boleh langsung menjadi OWNER.");
  if (v.HasErrors()) co_return Fail(AsError(std::move(v)));
  // An address that belongs to no user yet is not held up by this check; its invite waits until
  // ClaimInvites looks the address up.
  if (auto u = co_await store_->Q().GetUserByEmail(addr); u) {
    const sqlcgen::GetMembershipParams mp{org_id, u->ID};
    if (auto m = co_await store_->Q().GetMembership(mp); m) co_return Fail(ErrAlreadyMember);
  }
  std::optional<std::string> inviter;
  if (!actor_id.empty()) inviter = actor_id;
  const sqlcgen::CreateInviteParams p{id::New(), org_id, addr, r, inviter};
  co_return co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto created = co_await q.CreateInvite(p);
    if (!created) co_return Fail(created.error());
    co_return co_await db::RunHook(hook, q, org_id);
  });
}

Task<Result<void>> Service::RevokeInvite(std::string org_id, std::string actor_id, std::string invite_id,
                                         TxHook hook) const {
  if (auto r = co_await requireRole(org_id, actor_id, Role::ADMIN); !r) co_return Fail(r.error());
  auto inv = co_await store_->Q().GetInviteByID(invite_id);
  if (!inv) {
    if (db::IsNoRows(inv.error())) co_return Fail(ErrNotFound);
    co_return Fail(inv.error());
  }
  // The role check covered org_id only, while the invite id comes from the caller. This ties the
  // two together, so that an admin of one organisation cannot delete another's invite.
  if (inv->OrganizationID != org_id) co_return Fail(ErrForbidden);
  co_return co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto d = co_await q.DeleteInvite(invite_id); !d) co_return Fail(d.error());
    co_return co_await db::RunHook(hook, q, org_id);
  });
}

namespace {

// The member's row read inside the caller's transaction.
Task<Result<sqlcgen::OrganizationMember>> MemberIn(const sqlcgen::Queries& q, const std::string& org_id,
                                                   const std::string& user_id) {
  const sqlcgen::GetMembershipParams p{org_id, user_id};
  auto m = co_await q.GetMembership(p);
  if (!m) {
    if (db::IsNoRows(m.error())) co_return Fail(ErrNotMember);
    co_return Fail(m.error());
  }
  co_return std::move(*m);
}

// Locks the organisation for the rest of the transaction, so that two
// changes that each see a second owner cannot both take one away.
Task<Result<void>> LockOrg(const sqlcgen::Queries& q, const std::string& org_id) {
  auto locked = co_await q.LockOrganization(org_id);
  if (!locked) {
    if (db::IsNoRows(locked.error())) co_return Fail(ErrNotFound);
    co_return Fail(locked.error());
  }
  co_return Ok();
}

// Whether taking the target's OWNER role away leaves another owner.
Task<Result<void>> KeepsAnOwner(const sqlcgen::Queries& q, const std::string& org_id) {
  // Call it with the organisation locked and before the change: the count still includes the
  // target. A count of 1 means the target is the last owner and is refused; 2 leaves one behind.
  auto owners = co_await q.CountOwnersByOrg(org_id);
  if (!owners) co_return Fail(owners.error());
  if (*owners < 2) co_return Fail(ErrLastOwner);
  co_return Ok();
}

}  // namespace

Task<Result<void>> Service::SetMemberRole(std::string org_id, std::string actor_id, std::string target_id,
                                          std::string role, TxHook hook) const {
  Role r{};
  if (roleRank(role) == 0 || !sqlcgen::FromString(role, r)) co_return Fail(Invalid("role", "Peran tidak dikenal."));
  co_return co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Taken before any role is read, so no other change that takes this lock can come between the
    // checks below and the update.
    if (auto l = co_await LockOrg(q, org_id); !l) co_return Fail(l.error());
    auto actor = co_await MemberIn(q, org_id, actor_id);
    if (!actor) co_return Fail(actor.error());
    // Stricter than the requireRole(ADMIN) used elsewhere: only an owner hands out roles, and an
    // admin cannot raise itself.
    if (actor->Role != Role::OWNER) co_return Fail(ErrForbidden);
    auto target = co_await MemberIn(q, org_id, target_id);
    if (!target) co_return Fail(target.error());
    // Only a real loss of ownership needs the count; setting OWNER on an owner passes even when it
    // is the only one.
    if (target->Role == Role::OWNER && r != Role::OWNER) {
      if (auto k = co_await KeepsAnOwner(q, org_id); !k) co_return Fail(k.error());
    }
    const sqlcgen::UpdateMemberRoleParams p{org_id, target_id, r};
    auto u = co_await q.UpdateMemberRole(p);
    if (!u) co_return Fail(u.error());
    co_return co_await db::RunHook(hook, q, org_id);
  });
}

Task<Result<void>> Service::RemoveMember(std::string org_id, std::string actor_id, std::string target_id,
                                         TxHook hook) const {
  auto removed = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto l = co_await LockOrg(q, org_id); !l) co_return Fail(l.error());
    auto actor = co_await MemberIn(q, org_id, actor_id);
    if (!actor) co_return Fail(actor.error());
    // Members of any role may remove themselves; removing somebody else takes an owner. The last
    // owner is stopped further down in both cases.
    if (actor->Role != Role::OWNER && target_id != actor_id) co_return Fail(ErrForbidden);
    auto target = co_await MemberIn(q, org_id, target_id);
    if (!target) co_return Fail(target.error());
    if (target->Role == Role::OWNER) {
      if (auto k = co_await KeepsAnOwner(q, org_id); !k) co_return Fail(k.error());
    }
    const sqlcgen::RemoveMemberParams p{org_id, target_id};
    if (auto d = co_await q.RemoveMember(p); !d) co_return Fail(d.error());
    co_return co_await db::RunHook(hook, q, org_id);
  });
  if (!removed) co_return Fail(removed.error());
  // Runs after the transaction, so an error from here means that some keys could not be listed or
  // revoked, not that the member is still there. Repeating the call does not retry the keys, as it
  // ends at ErrNotMember.
  co_return co_await revokeMemberKeys(org_id, target_id);
}

Task<Result<void>> Service::revokeMemberKeys(const std::string& org_id, const std::string& user_id) const {
  // The key check refuses these keys already (their owner is no member);
  // revoking them also ends them in every cache and shows them as such.
  if (!keys_) co_return Ok();
  const sqlcgen::ListActiveApiKeysByOrgAndUserParams p{org_id, user_id};
  auto rows = co_await store_->Q().ListActiveApiKeysByOrgAndUser(p);
  if (!rows) co_return Fail(Wrap("org: baca kunci anggota", rows.error()));
  // A failure does not stop the loop, so one stubborn key does not keep the others active. Each
  // failure is logged with its key, and the first is returned.
  std::optional<Error> first;
  for (const auto& k : *rows) {
    if (auto r = co_await keys_->Revoke(k.ID, user_id); !r) {
      log_->Error("org: cabut kunci anggota gagal", {{"err", r.error()}, {"key_id", k.ID}, {"org_id", org_id}});
      if (!first) first = r.error();
    }
  }
  if (first) co_return Fail(Wrap("org: cabut kunci anggota", *first));
  co_return Ok();
}

Task<Result<std::vector<sqlcgen::ListApiKeysByOrgRow>>> Service::OrgKeys(std::string org_id,
                                                                        std::string actor_id) const {
  // The listing covers the keys of all members, hence the admin role.
  if (auto r = co_await requireRole(org_id, actor_id, Role::ADMIN); !r) co_return Fail(r.error());
  co_return co_await store_->Q().ListApiKeysByOrg(org_id);
}

Task<Result<void>> Service::RevokeOrgKey(std::string org_id, std::string actor_id, std::string key_id) const {
  if (!keys_) co_return Fail("org: layanan kunci tidak tersedia");
  if (auto r = co_await requireRole(org_id, actor_id, Role::ADMIN); !r) co_return Fail(r.error());
  auto key = co_await store_->Q().GetApiKeyByID(key_id);
  if (!key) {
    if (db::IsNoRows(key.error())) co_return Fail(ErrNotFound);
    co_return Fail(key.error());
  }
  // A key of another organisation gets the same answer as one that does not exist, so the caller
  // learns nothing about foreign key ids.
  if (key->OrganizationID != org_id) co_return Fail(ErrNotFound);
  // Revoke is given the key owner's id, not the actor's: the admin's right was settled above, and
  // the key may belong to another member.
  auto revoked = co_await keys_->Revoke(key_id, key->UserID);
  if (!revoked) co_return Fail(revoked.error());
  co_return Ok();
}

// Moves credit in one transaction: set the time limits, lock both balances, hold the amount in the
// ledger, debit, credit, write both history rows, run the hook. The hold lives in Redis and does
// not roll back with the database, so it is settled afterwards whichever way the transaction
// ended.
Task<Result<void>> Service::TransferCredit(std::string from_org, std::string actor_id, std::string to_org,
                                           decimal::Decimal amount, TxHook hook) const {
  if (from_org == to_org) co_return Fail(Invalid("amount", "Organisasi tujuan harus berbeda."));
  if (amount.Sign() <= 0) co_return Fail(Invalid("amount", "Jumlah transfer harus lebih dari nol."));
  if (auto r = co_await requireRole(from_org, actor_id, Role::ADMIN); !r) co_return Fail(r.error());
  // Giving needs an admin of the source; on the receiving side plain membership is enough.
  if (auto m = co_await membership(to_org, actor_id); !m) co_return Fail(ErrForbidden);
  // Rounded once, so that the hold, the debit, the credit and both history rows carry the same
  // figure: 1.23456789 moves as 1.234568.
  const decimal::Decimal rounded = amount.Round(6);
  // What the organisation's running calls hold stays in place: the amount
  // is held beside them, in one step against the balance read under the
  // row's lock, before it leaves the balance.
  const std::string withdrawal = ledger_ ? "transfer-" + id::New() : std::string();
  // Kept outside the transaction body, like the withdrawal's id: should the body run again, a
  // confirmed hold is not placed a second time.
  bool withheld = false;
  // A hold whose answer did not come may have been placed all the same.
  bool hold_sent = false;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Set before the row locks, so that waiting for them falls under the limits too.
    const sqlcgen::LimitTransactionTimeParams lp{std::string(kTransferStatementLimit),
                                                 std::string(kTransferIdleLimit)};
    if (auto limited = co_await q.LimitTransactionTime(lp); !limited) co_return Fail(limited.error());
    // One order for every transfer, so two in opposite directions cannot
    // each hold the lock the other waits for.
    const bool from_first = from_org < to_org;
    // With organisations "a" and "b", a transfer either way locks "a" first and then "b".
    const std::string& first = from_first ? from_org : to_org;
    const std::string& second = from_first ? to_org : from_org;
    std::optional<sqlcgen::UserCreditBalance> rows[2];
    for (int i = 0; i < 2; ++i) {
      auto row = co_await q.LockCreditBalanceByOrg(i == 0 ? first : second);
      if (!row) {
        if (db::IsNoRows(row.error())) co_return Fail(ErrNotFound);
        co_return Fail(row.error());
      }
      rows[i] = std::move(*row);
    }
    // Turns the lock order back into source and destination. For a transfer from "b" to "a",
    // rows[0] is "a", so the source is rows[1].
    const sqlcgen::UserCreditBalance& src = from_first ? *rows[0] : *rows[1];
    const sqlcgen::UserCreditBalance& dst = from_first ? *rows[1] : *rows[0];
    if (ledger_ && !withheld) {
      // Set before the wait, so that a timeout still leads to the settlement after the
      // transaction.
      hold_sent = true;
      auto hold = ledger_->HoldWithdrawal(from_org, withdrawal, src.Balance, rounded, src.TotalConsumed, actor_id);
      auto held = co_await WithTimeout<bool>(kTransferHoldLimit, std::move(hold));
      if (!held) co_return Fail(held.error());
      // An answer of false is a plain refusal: the balance does not cover the amount beside what
      // running calls already hold.
      if (!*held) co_return Fail(ErrInsufficientBalance);
      withheld = true;
    }
    const sqlcgen::DebitCreditTransferParams dp{src.ID, rounded};
    auto debited = co_await q.DebitCreditTransfer(dp);
    if (!debited) {
      // The debit giving no row is read as too little balance. Without a ledger this is the only
      // balance check.
      if (db::IsNoRows(debited.error())) co_return Fail(ErrInsufficientBalance);
      co_return Fail(debited.error());
    }
    const sqlcgen::CreditTransferParams cp{dst.ID, rounded};
    auto credited = co_await q.CreditTransfer(cp);
    if (!credited) co_return Fail(credited.error());
    // Each workspace's history shows its side of the transfer.
    for (const bool out : {true, false}) {
      sqlcgen::AddCreditMovementParams mp;
      mp.ID = id::New();
      mp.OrganizationID = out ? from_org : to_org;
      mp.Kind = out ? "TRANSFER_OUT" : "TRANSFER_IN";
      // The two rows cancel out: a transfer of 5 writes -5 for the source and 5 for the
      // destination, each naming the other as counterpart.
      mp.Amount = out ? -rounded : rounded;
      mp.CounterpartOrgID = out ? to_org : from_org;
      mp.ActorID = actor_id;
      if (auto m = co_await q.AddCreditMovement(mp); !m) co_return Fail(m.error());
    }
    co_return co_await db::RunHook(hook, q, from_org);
  });
  // True goes to EndWithdrawal only when the transaction succeeded and the hold was confirmed. A
  // debit that failed after the hold, a refused hold and a hold that timed out all pass false.
  // Spawned detached, so the caller does not wait for the settlement.
  if (withheld || hold_sent) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, billing::EndWithdrawal(ledger_, from_org, withdrawal, tx.has_value() && withheld),
                          boost::asio::detached);
  }
  co_return tx;
}

Task<Result<int>> Service::ClaimInvites(std::string user_id, std::string email) const {
  const std::string addr = ToLowerASCII(TrimSpace(email));
  if (addr.empty()) co_return 0;
  auto invites = co_await store_->Q().ListInvitesByEmail(addr);
  if (!invites) co_return Fail(invites.error());
  if (invites->empty()) co_return 0;
  int added = 0;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Reset at the start of the body, so that a repeated run does not add to the count of an
    // earlier one.
    added = 0;
    for (const auto& inv : *invites) {
      const sqlcgen::GetMembershipParams mp{inv.OrganizationID, user_id};
      auto m = co_await q.GetMembership(mp);
      // An existing membership keeps its role, whatever the invite offers, and does not count as
      // added. Two invites to one organisation therefore add one member: the second finds the row
      // the first has just written.
      if (!m) {
        if (!db::IsNoRows(m.error())) co_return Fail(m.error());
        const sqlcgen::AddOrganizationMemberParams ap{id::New(), inv.OrganizationID, user_id, inv.Role};
        if (auto a = co_await q.AddOrganizationMember(ap); !a) co_return Fail(a.error());
        ++added;
      }
      // The invite goes in either case, used or superfluous. With three invites, one of them to an
      // organisation the user is already in, the result is 2 and all three are deleted.
      if (auto d = co_await q.DeleteInvite(inv.ID); !d) co_return Fail(d.error());
    }
    co_return Ok();
  });
  if (!tx) co_return Fail(tx.error());
  co_return added;
}

}  // namespace qv::org
