// The secrets stored sealed with the keyring, wherever they are kept
// (upstream accounts' keys, workspaces' own provider keys, the payment
// gateways' secrets): how many each table holds under each key version,
// the refusal to start while a version is missing from the keyring, and
// re-sealing them all under the active key, which is what lets an old key
// be retired (see the key rotation in docs/operations.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/crypto/keyring.hpp"

namespace qv::secrets {

// The secrets of one table sealed under one key version.
struct Count {
  std::string Table;
  std::string Version;
  std::int64_t Secrets = 0;
};

// Every table's sealed secrets per version, by table then version.
Task<Result<std::vector<Count>>> CountByVersion(const db::Store& store);

// "v1: ai_accounts 4, user_provider_keys 2; v2: ai_accounts 1", for the
// start-up log; "-" when nothing is sealed.
std::string Describe(const std::vector<Count>& counts);

// Refuses, in one line, while a secret is sealed under a version the
// keyring lacks: each such version with its tables and counts, and how to
// recover.
Result<void> CheckVersions(const std::vector<Count>& counts, const crypto::Keyring& keyring);

// What a re-sealing did, per table.
struct Resealed {
  std::map<std::string, std::int64_t> Done;
  // Secrets that cannot be opened with the keyring (their version is not
  // listed, or the text is damaged): left as they are.
  std::map<std::string, std::int64_t> Unreadable;
};

// Seals every stored secret that is not under the active version anew
// under it, in one transaction. A secret changed meanwhile keeps its new
// text, and a second run finds nothing to do.
Task<Result<Resealed>> Reseal(const db::Store& store, const crypto::Keyring& keyring);

// "ai_accounts 4, user_provider_keys 2".
std::string TableCounts(const std::map<std::string, std::int64_t>& counts);

}  // namespace qv::secrets
