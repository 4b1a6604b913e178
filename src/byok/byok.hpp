// Organisations' own provider keys ("bring your own key"): a label, the
// wire format of the provider, an optional base URL, the secret sealed with
// the keyring, and an active flag. API keys of billing mode BYOK point to
// one of them, and calls made with such an API key are relayed with it
// (pool::Service::ChatBYOK).
//
// Every operation on a stored key names the organisation of the active
// workspace and refuses a key of another organisation. Only the
// organisation's OWNERs and ADMINs change its keys (a personal workspace's
// owner is its OWNER); every change runs in one transaction with the
// caller's hook, which sees the key before and after. The plain secret
// exists only in a Route, for one call. Database errors come back as they
// came; the service logs nothing and keeps no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byok/base_url.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/queries.hpp"
#include "db/store.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/logger/logger.hpp"

namespace qv::catalog {
class Service;
}

namespace qv::byok {

inline const Sentinel ErrKeyNotFound{"byok: kunci tidak ditemukan"};
inline const Sentinel ErrKeyNotOwned{"byok: kunci bukan milik organisasi ini"};
inline const Sentinel ErrKeyInactive{"byok: kunci tidak aktif"};
inline const Sentinel ErrKeyUnreadable{"byok: kredensial tidak dapat dibaca"};
// Delete of a key that API keys still use.
inline const Sentinel ErrKeyInUse{"byok: kunci masih dipakai API key"};
// A change asked for by someone who is not an OWNER or ADMIN of the key's
// organisation.
inline const Sentinel ErrNotManager{"byok: hanya OWNER atau ADMIN organisasi yang boleh mengubah kunci"};

// A change of a key as its hook sees it: the row before the change (none
// for an add) and after it (none for a delete).
struct Change {
  std::optional<sqlcgen::UserProviderKey> Before;
  std::optional<sqlcgen::UserProviderKey> After;
};
// Runs inside a change's transaction, after the change and before the
// commit; its failure rolls the change back and comes back unchanged. The
// dashboard writes the change's audit entry here.
using TxHook = db::TxHook<Change>;

// Form problems, one message per field ("label", "wire_format", "api_key",
// "base_url"); the error text is "byok: input tidak valid".
struct ValidationError {
  std::map<std::string, std::string, std::less<>> Fields;

  qv::Error ToError() const;
};

// The ValidationError in the error's chain, or null.
const ValidationError* AsValidationError(const qv::Error& err) noexcept;

// The create form.
struct CreateInput {
  std::string OrganizationID;
  std::string WireFormat;
  std::string Label;
  std::string APIKey;
  std::string BaseURL;
  bool Active = true;

  // The form rules that need no lookup, every field tested: a
  // ValidationError with one message per failing field. Stores the trimmed
  // label back.
  Result<void> Validate();
};

// A key made ready for one call.
struct Route {
  std::string KeyID;
  std::string OrgID;
  std::string WireFormat;  // the registry name used ("openai-compatible" for an unknown one)
  std::string Label;
  std::string APIKey;   // the plain secret
  std::string BaseURL;  // the key's own, or the format's default
};

struct Options {
  // Let base URLs reach loopback, private and link-local addresses (an
  // operator's own model servers). Off by default.
  bool AllowPrivateBaseURL = false;
};

class Service {
public:
  Service(std::shared_ptr<db::Store> store, crypto::Keyring keys, std::shared_ptr<catalog::Service> cat,
          std::shared_ptr<logger::Logger> log, Options opts = {});

  // ErrKeyNotFound when no key has the id.
  Task<Result<sqlcgen::UserProviderKey>> Get(std::string id) const;
  // The organisation's keys, newest first.
  Task<Result<std::vector<sqlcgen::UserProviderKey>>> List(std::string org_id) const;

  // The changes below take the acting user (actor_id), who must be an
  // OWNER or ADMIN of the organisation (ErrNotManager otherwise, before
  // anything else is looked at, and again inside the change's transaction).

  // Validate, the base URL's address check, then the sealed key stored.
  Task<Result<sqlcgen::UserProviderKey>> Create(CreateInput in, std::string actor_id, TxHook hook = {}) const;
  // Label, wire format (blank keeps the stored one) and base URL (blank
  // clears it) checked as Create checks them, a ValidationError naming
  // every failing field; the stored format passes unchanged even when
  // unregistered. A changed base URL or format needs new_key too ("api_key"
  // otherwise): the stored secret never follows a new destination. Then
  // those, the active flag and, when new_key is not blank, the new sealed
  // secret are written in one transaction: a failure anywhere changes
  // nothing. The row as stored.
  Task<Result<sqlcgen::UserProviderKey>> UpdateMetadata(std::string id, std::string org_id, std::string actor_id,
                                                        std::string label, std::string wire_format,
                                                        std::string base_url, bool active, std::string new_key,
                                                        TxHook hook = {}) const;
  Task<Result<void>> Rotate(std::string id, std::string org_id, std::string actor_id, std::string new_key,
                            TxHook hook = {}) const;
  Task<Result<sqlcgen::UserProviderKey>> SetActive(std::string id, std::string org_id, std::string actor_id,
                                                   bool active, TxHook hook = {}) const;
  // Refused with ErrKeyInUse while unrevoked API keys use the key, and
  // refused (with the cause) when that number cannot be read.
  Task<Result<void>> Delete(std::string id, std::string org_id, std::string actor_id, TxHook hook = {}) const;
  // The key ready for a call: ErrKeyNotFound, ErrKeyNotOwned,
  // ErrKeyInactive (tested before the secret is opened) or
  // ErrKeyUnreadable.
  Task<Result<Route>> Resolve(std::string id, std::string org_id) const;

  // The display form of a stored secret.
  std::string Masked(std::string_view ciphertext) const;
  // Unrevoked API keys that use the key.
  Task<Result<std::int64_t>> CountActiveKeys(std::string id) const;

private:
  // The row when it belongs to the organisation (which must be given).
  Task<Result<sqlcgen::UserProviderKey>> owned(std::string id, std::string org_id) const;
  // Runs change in one transaction: the actor's role checked, the key
  // locked and checked to be the organisation's, then change (which gives
  // the row after it, or none when it is gone), then the hook.
  using MaybeKey = std::optional<sqlcgen::UserProviderKey>;
  using Step = std::function<Task<Result<MaybeKey>>(sqlcgen::Queries&, const sqlcgen::UserProviderKey& locked)>;
  Task<Result<MaybeKey>> change(const std::string& id, const std::string& org_id, const std::string& actor_id,
                                const Step& step, const TxHook& hook) const;
  // The base URL's field message, when a non-blank one is refused.
  Task<std::optional<std::string>> baseURLProblem(std::string_view url) const;

  std::shared_ptr<db::Store> store_;
  crypto::Keyring keys_;
  std::shared_ptr<catalog::Service> cat_;
  std::shared_ptr<logger::Logger> log_;
  Options opts_;
};

// The service; a null logger means the process default.
std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, crypto::Keyring keys,
                             std::shared_ptr<catalog::Service> cat, std::shared_ptr<logger::Logger> log = nullptr,
                             Options opts = {});

// The month own-key usage is counted in: "YYYY-MM" of today in the
// server's time zone.
std::string PeriodMonth();

}  // namespace qv::byok
