// The organisation service: workspaces shared by several users, each with
// one role per user (OWNER above ADMIN above MEMBER). Every change takes
// the acting user and checks the actor's role itself; the listings check
// nothing, their callers decide what may be listed. Changes of more than
// one row, and those that take a hook, run in one transaction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/logger/logger.hpp"

namespace qv::billing {
class Ledger;
}
namespace qv::apikey {
class Service;
}

namespace qv::org {

inline const Sentinel ErrNotFound{"org: organisasi tidak ditemukan"};
inline const Sentinel ErrForbidden{"org: tidak berwenang"};
inline const Sentinel ErrLastOwner{"org: owner terakhir tidak bisa diturunkan atau dihapus"};
inline const Sentinel ErrAlreadyMember{"org: pengguna sudah menjadi anggota"};
inline const Sentinel ErrNotMember{"org: pengguna bukan anggota"};
inline const Sentinel ErrInsufficientBalance{"org: saldo tidak cukup"};
inline const Sentinel ErrSelfInvite{"org: tidak bisa mengundang diri sendiri"};

using Role = sqlcgen::OrganizationRole;

// Input faults by form field; the error's text is "org: input tidak valid".
struct ValidationError {
  std::map<std::string, std::string> Fields;
  void Add(std::string field, std::string message) { Fields[std::move(field)] = std::move(message); }
  bool HasErrors() const noexcept { return !Fields.empty(); }
};
Error AsError(ValidationError v);
const ValidationError* AsValidationError(const Error& err);

// 1 MEMBER, 2 ADMIN, 3 OWNER; 0 for any other text (another letter case
// included).
int roleRank(std::string_view role) noexcept;
// Trimmed and upper-cased; only OWNER, ADMIN and MEMBER are accepted.
std::optional<Role> ParseRole(std::string_view text);
// One "@" after the first character and before the last, and no blanks.
bool validEmail(std::string_view s);

// Runs inside a change's transaction, after the change and before the
// commit, with the transaction's queries and the organisation's id; its
// failure rolls the change back and comes back unchanged. The dashboard
// writes the change's audit entry here, so no change stands without it.
using TxHook = db::TxHook<std::string>;
// Create's hook, which gets the new organisation's row.
using RowHook = db::TxHook<sqlcgen::Organization>;

struct Membership {
  sqlcgen::Organization Org;
  Role role{};
};

struct Member {
  std::string UserID;
  std::string Email;
  std::optional<std::string> Name;
  std::optional<std::string> ImageURL;
  Role role{};
  sqlcgen::Time JoinedAt{};
};

struct Invite {
  std::string ID;
  std::string Email;
  Role role{};
  std::string InviterEmail;  // empty when unknown
  sqlcgen::Time CreatedAt{};
};

class Service {
public:
  // keys revokes the keys of a member who leaves or is removed; without it
  // those keys are only refused by the key check.
  static std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log,
                                      std::shared_ptr<apikey::Service> keys = nullptr);
  // The ledger whose holds a transfer leaves in place; without one a
  // transfer checks only the stored balance. Set before the service is
  // shared.
  void SetLedger(std::shared_ptr<const billing::Ledger> ledger) { ledger_ = std::move(ledger); }

  // The hooks of the changes below run last inside the change's
  // transaction; work outside the database (key revocation, Redis holds)
  // stays outside it.
  Task<Result<sqlcgen::Organization>> Create(std::string user_id, std::string name, RowHook hook = {}) const;
  Task<Result<void>> Rename(std::string org_id, std::string actor_id, std::string name, TxHook hook = {}) const;
  Task<Result<std::vector<Membership>>> ListForUser(std::string user_id) const;
  Task<Result<std::vector<Member>>> Members(std::string org_id) const;
  Task<Result<std::vector<org::Invite>>> Invites(std::string org_id) const;
  Task<Result<void>> Invite(std::string org_id, std::string actor_id, std::string email, std::string role,
                            std::string actor_email, TxHook hook = {}) const;
  Task<Result<void>> RevokeInvite(std::string org_id, std::string actor_id, std::string invite_id,
                                  TxHook hook = {}) const;
  Task<Result<void>> SetMemberRole(std::string org_id, std::string actor_id, std::string target_id,
                                   std::string role, TxHook hook = {}) const;
  // Also the way a member leaves (actor and target the same). The member's
  // keys charged to the organisation are revoked once the removal is
  // committed; a failure there comes back as the error, the removal stands.
  Task<Result<void>> RemoveMember(std::string org_id, std::string actor_id, std::string target_id,
                                  TxHook hook = {}) const;
  // Every key charged to the organisation, for its owners and admins.
  Task<Result<std::vector<sqlcgen::ListApiKeysByOrgRow>>> OrgKeys(std::string org_id, std::string actor_id) const;
  // An owner or admin revokes any key charged to the organisation;
  // ErrNotFound for a key of another organisation.
  Task<Result<void>> RevokeOrgKey(std::string org_id, std::string actor_id, std::string key_id) const;
  // Moves credits (rounded to 6 places) from one of the actor's
  // organisations to another; both balance rows are locked, in ascending
  // order of organisation id, for the whole transaction. With a ledger, at
  // most the balance less the credit its running calls hold is moved, and
  // a transfer that does not commit (its hook's failure too) leaves no
  // hold behind. The hook gets from_org.
  Task<Result<void>> TransferCredit(std::string from_org, std::string actor_id, std::string to_org,
                                    decimal::Decimal amount, TxHook hook = {}) const;
  // Turns the pending invites of the address into memberships; the count
  // of memberships added.
  Task<Result<int>> ClaimInvites(std::string user_id, std::string email) const;
  Task<Result<bool>> IsMember(std::string org_id, std::string user_id) const;

private:
  Service() = default;
  Task<Result<sqlcgen::OrganizationMember>> membership(std::string org_id, std::string user_id) const;
  Task<Result<sqlcgen::OrganizationMember>> requireRole(std::string org_id, std::string user_id, Role min) const;
  Task<Result<void>> revokeMemberKeys(const std::string& org_id, const std::string& user_id) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<const billing::Ledger> ledger_;
  std::shared_ptr<apikey::Service> keys_;
};

// A free slug for an organisation name, looked up with q.
Task<Result<std::string>> uniqueSlug(const sqlcgen::Queries& q, std::string name);

}  // namespace qv::org
