/*
 * Keeps stored secrets readable as encryption keys change. CountByVersion reads how many secrets
 * each key version seals; Describe prints those counts, and CheckVersions fails when the keyring
 * lacks a version still in use. Reseal then moves secrets to the active key in one transaction,
 * decrypting and encrypting each row and handing it to Write, which picks the query for its
 * column.
 */
#include "secrets/secrets.hpp"

#include "core/text.hpp"

namespace qv::secrets {
namespace {

// Writes one re-sealed secret into its column; 0 when the stored text
// changed since it was read.
Task<Result<std::int64_t>> Write(const sqlcgen::Queries& q, const sqlcgen::ListSecretsNotSealedUnderRow& row,
                                 std::string resealed) {
  // The column name alone picks the query. The old sealed text goes along, so that a value
  // replaced in the meantime is not overwritten.
  if (row.ColumnName == "api_key") {
    const sqlcgen::ResealAccountKeyParams p{row.ID, row.Sealed, std::move(resealed)};
    co_return co_await q.ResealAccountKey(p);
  }
  if (row.ColumnName == "api_key_ciphertext") {
    const sqlcgen::ResealProviderKeyParams p{row.ID, row.Sealed, std::move(resealed)};
    co_return co_await q.ResealProviderKey(p);
  }
  if (row.ColumnName == "secret_encrypted") {
    const sqlcgen::ResealGatewaySecretParams p{row.ID, row.Sealed, std::move(resealed)};
    co_return co_await q.ResealGatewaySecret(p);
  }
  if (row.ColumnName == "webhook_secret_encrypted") {
    const sqlcgen::ResealGatewayWebhookSecretParams p{row.ID, row.Sealed, std::move(resealed)};
    co_return co_await q.ResealGatewayWebhookSecret(p);
  }
  // Reached for a column with no query here; the error makes Reseal give up its whole transaction.
  co_return Fail("kunci: kolom rahasia tidak dikenal: " + row.TableName + "." + row.ColumnName);
}

}  // namespace

Task<Result<std::vector<Count>>> CountByVersion(const db::Store& store) {
  auto rows = co_await store.Q().CountSealedSecrets();
  if (!rows) co_return Fail(Wrap("kunci: hitung rahasia tersimpan", rows.error()));
  std::vector<Count> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(Count{std::move(r.TableName), std::move(r.Version), r.Secrets});
  co_return out;
}

std::string TableCounts(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  // Gives, for example, "accounts 3, gateways 1", in table name order as the map is sorted.
  for (const auto& [table, n] : counts) out += (out.empty() ? "" : ", ") + table + " " + std::to_string(n);
  return out;
}

namespace {

// The counts grouped by version: version -> table -> secrets.
std::map<std::string, std::map<std::string, std::int64_t>> ByVersion(const std::vector<Count>& counts) {
  std::map<std::string, std::map<std::string, std::int64_t>> out;
  // Adds up, so several entries for the same version and table become one number.
  for (const auto& c : counts) out[c.Version][c.Table] += c.Secrets;
  return out;
}

}  // namespace

std::string Describe(const std::vector<Count>& counts) {
  std::string out;
  for (const auto& [version, tables] : ByVersion(counts)) {
    out += (out.empty() ? "" : "; ") + version + ": " + TableCounts(tables);
  }
  return out.empty() ? "-" : out;
}

Result<void> CheckVersions(const std::vector<Count>& counts, const crypto::Keyring& keyring) {
  std::string missing;
  for (const auto& [version, tables] : ByVersion(counts)) {
    // Any version in the keyring will do, not just the active one, since old keys are still needed
    // to decrypt.
    if (keyring.Has(version)) continue;
    missing += (missing.empty() ? "" : "; ") + Quote(version) + " (" + TableCounts(tables) + ")";
  }
  if (missing.empty()) return Ok();
  return Fail("ENCRYPTION_KEYS tidak memuat versi kunci yang masih menyegel rahasia tersimpan: " + missing +
              "; kembalikan kunci itu ke ENCRYPTION_KEYS, lalu jalankan quorvel migrate untuk menyegel ulang "
              "dengan kunci aktif");
}

Task<Result<Resealed>> Reseal(const db::Store& store, const crypto::Keyring& keyring) {
  Resealed out;
  db::Store::TxFunc reseal = [&out, &keyring](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Starts from zero on each run of the function, so counts from an earlier run could not add
    // up.
    out = Resealed{};
    auto rows = co_await q.ListSecretsNotSealedUnder(keyring.ActiveVersion());
    if (!rows) co_return Fail(rows.error());
    for (const auto& row : *rows) {
      auto plain = keyring.Decrypt(row.Sealed);
      if (!plain) {
        // An unreadable secret stays as stored and does not stop the others; a failure to encrypt
        // or write ends the transaction instead.
        ++out.Unreadable[row.TableName];
        continue;
      }
      auto sealed = keyring.Encrypt(*plain);
      if (!sealed) co_return Fail(sealed.error());
      auto written = co_await Write(q, row, std::move(*sealed));
      if (!written) co_return Fail(written.error());
      // A row that changed since it was listed gives 0 and is counted neither as done nor as
      // unreadable.
      if (*written > 0) ++out.Done[row.TableName];
    }
    co_return Ok();
  };
  // The function holds references to out and keyring, so it has to be awaited here, while both
  // still exist. On failure the counts are dropped along with the writes.
  if (auto tx = co_await store.Tx(reseal); !tx) co_return Fail(Wrap("kunci: segel ulang rahasia", tx.error()));
  co_return out;
}

}  // namespace qv::secrets
