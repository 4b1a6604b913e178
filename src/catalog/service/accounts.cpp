// Upstream AI accounts: the provider key is sealed with the keyring before
// it reaches the database and is never handed back in clear.
#include "catalog/service/internal.hpp"
#include "catalog/service/service.hpp"
#include "platform/id/id.hpp"

namespace qv::catalog {
namespace {

// ACTIVE is the starting value handed to FromString. Both users of fillAccount validate first, so
// only ACTIVE or DISABLED gets this far.
sqlcgen::AiAccountStatus statusOf(std::string_view s) {
  sqlcgen::AiAccountStatus st = sqlcgen::AiAccountStatus::ACTIVE;
  sqlcgen::FromString(s, st);
  return st;
}

// The account columns that create and update both write; never the key.
template <class Params>
void fillAccount(Params& p, const AccountInput& in) {
  p.Name = in.Name;
  p.WireFormat = in.WireFormat;
  // Blank text is stored as NULL, here and for the icon.
  p.BaseUrl = detail::TrimmedOrNull(in.BaseURL);
  p.Status = statusOf(in.Status);
  p.Icon = detail::TrimmedOrNull(in.Icon);
  p.CustomHeaders = wire::EncodeStringRecord(in.CustomHeaders);
  p.StripBodyKeys = wire::EncodeStringList(in.StripBodyKeys);
  p.StripHeaders = wire::EncodeStringList(in.StripHeaders);
}

}  // namespace

// Tidies the input as well as judging it: Name and WireFormat are trimmed in place and an empty
// Status is filled in, so callers must use the object after this call. The API key is not checked,
// because updates share this input and do not carry a key. No value means the input is valid.
std::optional<ValidationError> AccountInput::Validate() {
  Name = std::string(TrimSpace(Name));
  WireFormat = std::string(TrimSpace(WireFormat));
  // Must come before the status check at the end, which would refuse an empty text.
  if (Status.empty()) Status = "ACTIVE";
  ValidationError v;
  for (const auto& [field, text] : {std::pair<std::string_view, const std::string*>{"name", &Name},
                                    {"base_url", &BaseURL}, {"icon", &Icon}}) {
    if (const auto problem = TextProblem(*text); !problem.empty()) v.Add(field, problem);
  }
  if (Name.empty()) {
    v.Add("name", "Nama akun wajib diisi.");
  } else if (Name.size() > 120) {
    v.Add("name", "Nama akun maksimal 120 karakter.");
  }
  if (WireFormat.empty()) {
    v.Add("wire_format", "Arsitektur wajib dipilih.");
  } else if (!wire::IsKnownWireFormat(WireFormat)) {
    v.Add("wire_format", "Arsitektur tidak dikenal.");
  }
  // The length is tested first, so an overlong URL is not passed to BaseURLProblem.
  if (BaseURL.size() > 255) {
    v.Add("base_url", "Base URL maksimal 255 karakter.");
  } else if (const auto problem = BaseURLProblem(BaseURL); !problem.empty()) {
    v.Add("base_url", problem);
  }
  if (const auto problem = HeaderProblem(CustomHeaders); !problem.empty()) v.Add("headers", problem);
  for (const auto& [field, items] : {std::pair<std::string_view, const std::vector<std::string>*>{
                                         "strip_body_keys", &StripBodyKeys},
                                     {"strip_headers", &StripHeaders}}) {
    // Each item is tested on its own, but a problem is reported under the name of the whole list.
    for (const auto& item : *items) {
      if (const auto problem = TextProblem(item); !problem.empty()) v.Add(field, problem);
    }
  }
  if (Status != "ACTIVE" && Status != "DISABLED") v.Add("status", "Status harus ACTIVE atau DISABLED.");
  if (TrimSpace(Icon).size() > 120) v.Add("icon", "Ikon maksimal 120 karakter.");
  if (!v.HasErrors()) return std::nullopt;
  return v;
}

Task<Result<sqlcgen::AiAccount>> Service::CreateAccount(AccountInput in, TxHook hook) const {
  // Validate changes in, so the columns filled further down are the trimmed ones.
  if (auto v = in.Validate()) co_return Fail(v->ToError());
  const std::string_view key = TrimSpace(in.APIKey);
  // Required here and not in Validate, since only a new account must bring a key.
  if (key.empty()) co_return Fail(FieldError("api_key", "API key wajib diisi saat membuat akun baru."));
  // Sealed before the transaction opens, so a failed encryption writes nothing and p never holds
  // the clear key.
  auto sealed = keys_.Encrypt(key);
  if (!sealed) co_return Fail(sealed.error());

  sqlcgen::CreateAiAccountParams p;
  p.ID = id::New();
  p.ApiKey = std::move(*sealed);
  fillAccount(p, in);
  sqlcgen::AiAccount created;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto row = co_await q.CreateAiAccount(p);
    if (!row) co_return Fail(row.error());
    created = std::move(*row);
    // The hook shares the insert's transaction and is given only the id. Its error becomes the
    // result of the body, and the method then returns it instead of the account.
    co_return co_await db::RunHook(hook, q, created.ID);
  });
  if (!tx) co_return Fail(tx.error());
  // Reached only when the transaction has succeeded; a failed write returns above without it.
  co_await touch();
  co_return created;
}

// Writes every column that fillAccount sets, so the input must be complete: a blank icon or URL
// clears the stored one. An APIKey in the input is ignored; RotateAccountKey changes the key.
Task<Result<sqlcgen::AiAccount>> Service::UpdateAccount(std::string account_id, AccountInput in, TxHook hook) const {
  if (auto v = in.Validate()) co_return Fail(v->ToError());
  sqlcgen::UpdateAiAccountParams p;
  p.ID = std::move(account_id);
  fillAccount(p, in);
  sqlcgen::AiAccount saved;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto row = co_await q.UpdateAiAccount(p);
    if (!row) co_return Fail(row.error());
    saved = std::move(*row);
    co_return co_await db::RunHook(hook, q, saved.ID);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return saved;
}

// Changes the status by way of a full update. UpdateAccount overwrites all the shared columns, so
// the input is first rebuilt from the stored row, and a column left out here would be cleared. The
// stored values pass through Validate again, so an account whose wire format is no longer
// registered is refused.
Task<Result<sqlcgen::AiAccount>> Service::SetAccountStatus(std::string account_id, std::string status,
                                                          TxHook hook) const {
  auto stored = co_await store_->Q().GetAiAccountByID(account_id);
  if (!stored) co_return Fail(stored.error());
  AccountInput in;
  in.Name = stored->Name;
  in.WireFormat = stored->WireFormat;
  in.BaseURL = stored->BaseUrl.value_or("");
  // Not checked here: Validate refuses anything but ACTIVE or DISABLED, and turns an empty text
  // into ACTIVE.
  in.Status = std::move(status);
  in.Icon = stored->Icon.value_or("");
  in.CustomHeaders = wire::StringRecordFrom(stored->CustomHeaders);
  in.StripBodyKeys = wire::StringListFrom(stored->StripBodyKeys);
  in.StripHeaders = wire::StringListFrom(stored->StripHeaders);
  co_return co_await UpdateAccount(std::move(account_id), std::move(in), std::move(hook));
}

// The one way to replace the key of an existing account. The new key is trimmed and sealed before
// the transaction opens, and the other columns are left alone.
Task<Result<void>> Service::RotateAccountKey(std::string account_id, std::string key, TxHook hook) const {
  const std::string_view trimmed = TrimSpace(key);
  if (trimmed.empty()) co_return Fail(FieldError("api_key", "API key baru wajib diisi."));
  auto sealed = keys_.Encrypt(trimmed);
  if (!sealed) co_return Fail(sealed.error());
  sqlcgen::RotateAiAccountKeyParams p;
  p.ID = std::move(account_id);
  p.ApiKey = std::move(*sealed);
  // Reports a missing account as the no-rows error rather than a success
  // that changed nothing.
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto r = co_await q.RotateAiAccountKey(p);
    if (!r) co_return Fail(r.error());
    // account_id was moved into p above, so the hook gets the id from there.
    co_return co_await db::RunHook(hook, q, p.ID);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return Ok();
}

// Resets the row first and the Redis records second. In the other order, a call between the two
// steps could find no record and fall back to a row that is not yet reset.
Task<Result<void>> Service::ResetAccountCircuit(std::string account_id, TxHook hook) const {
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto r = co_await q.ResetAiAccountCircuit(account_id); !r) co_return Fail(r.error());
    co_return co_await db::RunHook(hook, q, account_id);
  });
  if (!tx) co_return Fail(tx.error());
  if (rdb_) {
    // The pool then finds no circuit record, falls back to the row (now
    // CLOSED) and lets calls through at once.
    const std::vector<std::string> keys{rdb_->Tagged(account_id, "circuit"), rdb_->Tagged(account_id, "probe")};
    // Only logged, because the row has already been reset and the method still reports success.
    if (auto d = co_await rdb_->Del(keys); !d) {
      log_->Warn("catalog: hapus circuit redis gagal", {{"account_id", account_id}, {"err", d.error()}});
    }
  }
  co_await touch();
  co_return Ok();
}

// Runs the hook after the delete, so through q it no longer finds the account and has only the id
// to go by.
Task<Result<void>> Service::DeleteAccount(std::string account_id, TxHook hook) const {
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto r = co_await q.DeleteAiAccount(account_id); !r) co_return Fail(r.error());
    co_return co_await db::RunHook(hook, q, account_id);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return Ok();
}

Task<Result<std::vector<AccountOption>>> Service::AccountOptions() const {
  auto rows = co_await store_->Q().ListAiAccounts();
  if (!rows) co_return Fail(rows.error());
  std::vector<AccountOption> out;
  out.reserve(rows->size());
  // Taken by non-const reference so the strings can be moved out; rows is not used afterwards.
  for (auto& a : *rows) {
    AccountOption o;
    o.ID = std::move(a.ID);
    o.Name = std::move(a.Name);
    // Must come before the next line, which moves a.WireFormat away.
    o.WireFormatLabel = wire::WireFormatLabel(a.WireFormat);
    o.WireFormat = std::move(a.WireFormat);
    o.Status = std::string(sqlcgen::ToString(a.Status));
    out.push_back(std::move(o));
  }
  co_return out;
}

Task<Result<Page<sqlcgen::AiAccount>>> Service::ListAccounts(std::string search, std::int64_t page,
                                                             std::int64_t per_page) const {
  const auto w = detail::Window(page, per_page);
  sqlcgen::SearchAiAccountsParams p;
  p.Search = std::string(TrimSpace(search));
  p.Offset = w.Offset;
  p.Limit = w.Limit;
  auto rows = co_await store_->Q().SearchAiAccounts(p);
  if (!rows) co_return Fail(rows.error());
  // Uses the same trimmed text as the page query, so Total counts the matches of the whole search
  // and not just the rows of this page.
  auto total = co_await store_->Q().CountSearchAiAccounts(p.Search);
  if (!total) co_return Fail(total.error());
  Page<sqlcgen::AiAccount> out;
  out.Rows = std::move(*rows);
  out.Total = *total;
  co_return out;
}

}  // namespace qv::catalog
