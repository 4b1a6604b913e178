/*
 * Manages the provider keys that organisations bring themselves: creates, edits, rotates,
 * switches, deletes and lists them, and opens one for an upstream call. Create, UpdateMetadata and
 * Rotate check their input and seal the secret before a transaction opens. The transaction then
 * checks the actor's role, writes the row and runs the caller's hook with the row before and
 * after. Changes to an existing key share change(), which locks the row and passes it to a step
 * supplied by the method. Resolve reads through owned and Get, and turns an active row into a
 * Route holding the decrypted secret.
 */
#include <cstdio>
#include <ctime>
#include <utility>

#include "byok/byok.hpp"
#include "core/text.hpp"
#include "platform/crypto/mask.hpp"
#include "platform/id/id.hpp"
#include "platform/postgres/error.hpp"
#include "wire/format.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::byok {
namespace {

constexpr std::string_view kValidationText = "byok: input tidak valid";
constexpr std::size_t kMaxLabelBytes = 80;
constexpr std::size_t kMaxBaseURLBytes = 255;

// No value for a text that is blank after trimming, else the trimmed text.
std::optional<std::string> optionalText(std::string_view s) {
  // t only views s, so the result below is copied into a string of its own.
  const std::string_view t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The optional text when it is set and not blank after trimming, else the
// fallback.
std::string derefOr(const std::optional<std::string>& s, std::string_view fallback) {
  // Trimming only decides whether the text counts as set: two spaces give the fallback, while a
  // text that is kept is returned with its own spaces.
  if (s && !TrimSpace(*s).empty()) return *s;
  return std::string(fallback);
}

Error sealFailed(const Error& cause) { return Wrap("byok: enkripsi kredensial", cause); }

// Gives a single problem the same payload as a full form check, so a caller reads both through
// AsValidationError.
qv::Error fieldError(std::string_view field, std::string_view message) {
  ValidationError v;
  v.Fields.emplace(field, message);
  return v.ToError();
}

// ErrNotManager unless the user is an OWNER or ADMIN of the organisation.
Task<Result<void>> requireManager(const sqlcgen::Queries& q, const std::string& org_id, const std::string& actor_id) {
  // Refused without a query: with either ID empty there is no membership to look up.
  if (org_id.empty() || actor_id.empty()) co_return Fail(ErrNotManager);
  const sqlcgen::GetMembershipParams p{org_id, actor_id};
  auto m = co_await q.GetMembership(p);
  if (!m) {
    // No membership row means the user is not in the organisation. Other database errors are
    // passed on as they are, so an outage is not reported as a missing right.
    if (db::IsNoRows(m.error())) co_return Fail(ErrNotManager);
    co_return Fail(std::move(m.error()));
  }
  if (m->Role != sqlcgen::OrganizationRole::OWNER && m->Role != sqlcgen::OrganizationRole::ADMIN) {
    co_return Fail(ErrNotManager);
  }
  co_return Ok();
}

// A wire format that is neither the stored one nor a registered one.
std::optional<std::string> formatProblem(const std::string& format, const sqlcgen::UserProviderKey& row) {
  if (format == row.WireFormat || wire::IsKnownWireFormat(format)) return std::nullopt;
  return std::string("Arsitektur tidak dikenal.");
}

// The secret goes wherever the base URL and the format send it, so only
// someone who knows it may send it somewhere else.
std::optional<std::string> rekeyProblem(const std::string& url, const std::string& format, std::string_view new_key,
                                        const sqlcgen::UserProviderKey& row) {
  // Both URLs go through optionalText, so NULL, an empty text and blanks all count as the same
  // place: a stored NULL against two spaces is no move. The format is compared as it stands, so
  // the caller trims it first.
  const bool moves = optionalText(url) != optionalText(row.BaseUrl.value_or("")) || format != row.WireFormat;
  // new_key must arrive trimmed, since a key made only of spaces would count here as knowing the
  // secret.
  if (!moves || !new_key.empty()) return std::nullopt;
  return std::string("Masukkan API key lagi untuk mengganti base URL atau arsitektur.");
}

}  // namespace

// Puts a copy of the whole object in the payload, so the field messages travel inside the general
// error and AsValidationError can find them again.
qv::Error ValidationError::ToError() const { return qv::Error::WithPayload(*this, std::string(kValidationText)); }

// Null when the error carries some other payload, so the result must be tested before use.
const ValidationError* AsValidationError(const qv::Error& err) noexcept { return err.As<ValidationError>(); }

// Collects the problems of all fields instead of stopping at the first, so they can be shown
// together. Label is trimmed in place and Create stores it as left here; WireFormat and APIKey
// stay as given and are trimmed when Create uses them. The base URL is only measured, because
// checking where it leads needs a co_await, which Create does afterwards.
Result<void> CreateInput::Validate() {
  ValidationError v;
  Label = std::string(TrimSpace(Label));
  if (Label.empty()) {
    v.Fields.emplace("label", "Label wajib diisi.");
  } else if (Label.size() > kMaxLabelBytes) {
    v.Fields.emplace("label", "Label maksimal 80 karakter.");
  }
  if (TrimSpace(WireFormat).empty()) {
    v.Fields.emplace("wire_format", "Arsitektur wajib dipilih.");
  } else if (!wire::IsKnownWireFormat(WireFormat)) {
    v.Fields.emplace("wire_format", "Arsitektur tidak dikenal.");
  }
  if (TrimSpace(APIKey).empty()) v.Fields.emplace("api_key", "API key wajib diisi.");
  if (BaseURL.size() > kMaxBaseURLBytes) v.Fields.emplace("base_url", "Base URL maksimal 255 karakter.");
  if (!v.Fields.empty()) return Fail(v.ToError());
  return Ok();
}

Service::Service(std::shared_ptr<db::Store> store, crypto::Keyring keys, std::shared_ptr<catalog::Service> cat,
                 std::shared_ptr<logger::Logger> log, Options opts)
    : store_(std::move(store)),
      keys_(std::move(keys)),
      cat_(std::move(cat)),
      log_(logger::OrDefault(std::move(log))),
      opts_(opts) {}

std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, crypto::Keyring keys,
                             std::shared_ptr<catalog::Service> cat, std::shared_ptr<logger::Logger> log, Options opts) {
  return std::make_shared<Service>(std::move(store), std::move(keys), std::move(cat), std::move(log), opts);
}

// Finds the key by id alone, whichever organisation it belongs to; owned adds that check.
Task<Result<sqlcgen::UserProviderKey>> Service::Get(std::string id) const {
  auto row = co_await store_->Q().GetUserProviderKey(id);
  if (!row) {
    if (db::IsNoRows(row.error())) co_return Fail(ErrKeyNotFound);
    co_return Fail(std::move(row.error()));
  }
  co_return std::move(*row);
}

Task<Result<sqlcgen::UserProviderKey>> Service::owned(std::string id, std::string org_id) const {
  auto row = co_await Get(std::move(id));
  if (!row) co_return Fail(std::move(row.error()));
  // An empty org_id is refused before the comparison, so it cannot match a row whose own
  // organisation is empty.
  if (org_id.empty() || row->OrganizationID != org_id) co_return Fail(ErrKeyNotOwned);
  co_return std::move(*row);
}

Task<Result<std::vector<sqlcgen::UserProviderKey>>> Service::List(std::string org_id) const {
  co_return co_await store_->Q().ListUserProviderKeys(org_id);
}

// No value means no problem. A blank URL passes, since Resolve then uses the format's default. Any
// failure of CheckBaseURL gives the one fixed message, and its own error is dropped.
Task<std::optional<std::string>> Service::baseURLProblem(std::string_view url) const {
  const std::string trimmed(TrimSpace(url));
  if (trimmed.empty()) co_return std::nullopt;
  auto check = co_await CheckBaseURL(trimmed, opts_.AllowPrivateBaseURL);
  if (!check) co_return std::string(kBaseURLMessage);
  co_return std::nullopt;
}

Task<Result<sqlcgen::UserProviderKey>> Service::Create(CreateInput in, std::string actor_id, TxHook hook) const {
  // The role is checked before the input, so a user without it gets ErrNotManager rather than
  // field messages, and no base URL check is run for them.
  if (auto r = co_await requireManager(store_->Q(), in.OrganizationID, actor_id); !r) {
    co_return Fail(std::move(r.error()));
  }
  ValidationError problems;
  if (auto v = in.Validate(); !v) {
    // A validation failure is unpacked rather than returned at once, so a base URL problem found
    // below can join the others in one answer. An error of another kind ends the call.
    const ValidationError* fields = AsValidationError(v.error());
    if (fields == nullptr) co_return Fail(std::move(v.error()));
    problems = *fields;
  }
  // An overlong URL already has its message and is not checked further.
  if (!problems.Fields.contains("base_url")) {
    if (auto msg = co_await baseURLProblem(in.BaseURL)) problems.Fields.emplace("base_url", std::move(*msg));
  }
  if (!problems.Fields.empty()) co_return Fail(problems.ToError());

  // Sealed before the transaction opens, so a failed encryption leaves nothing written.
  auto sealed = keys_.Encrypt(TrimSpace(in.APIKey));
  if (!sealed) co_return Fail(sealFailed(sealed.error()));
  sqlcgen::CreateUserProviderKeyParams p;
  p.ID = id::New();
  p.OrganizationID = in.OrganizationID;
  p.WireFormat = std::string(TrimSpace(in.WireFormat));
  p.Label = in.Label;
  p.ApiKeyCiphertext = std::move(*sealed);
  p.BaseUrl = optionalText(in.BaseURL);
  p.Active = in.Active;
  sqlcgen::UserProviderKey out;
  // The body captures this frame's locals by reference. That holds because Tx is awaited right
  // here, so p, out and hook outlive it.
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Checked a second time through the transaction's own queries, because the role may have been
    // taken away while the URL check was awaited.
    if (auto r = co_await requireManager(q, p.OrganizationID, actor_id); !r) co_return Fail(std::move(r.error()));
    auto made = co_await q.CreateUserProviderKey(p);
    if (!made) co_return Fail(std::move(made.error()));
    out = std::move(*made);
    // There is no row before a creation, only one after. The hook runs on the same q as the
    // insert, and its error becomes the result of the transaction body.
    const Change c{std::nullopt, out};
    co_return co_await db::RunHook(hook, q, c);
  });
  if (!tx) co_return Fail(std::move(tx.error()));
  co_return out;
}

// The common course of UpdateMetadata, Rotate, SetActive and Delete, all inside one transaction.
// The step gets the locked row and returns the row as it stands after the change, or no value when
// the row is gone. step and hook are taken by reference, so the caller must keep both alive until
// its await ends.
Task<Result<Service::MaybeKey>> Service::change(const std::string& id, const std::string& org_id,
                                               const std::string& actor_id, const Step& step,
                                               const TxHook& hook) const {
  MaybeKey after;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // The role comes before the lookup, so a user without it learns nothing about whether the id
    // exists. This check also refuses an empty org_id, so the owner comparison below always has a
    // real value to compare with.
    if (auto r = co_await requireManager(q, org_id, actor_id); !r) co_return Fail(std::move(r.error()));
    // Locked for the whole change: two changes of one key take turns, and
    // each hook sees the row its own change started from.
    auto locked = co_await q.LockUserProviderKey(id);
    if (!locked) {
      if (db::IsNoRows(locked.error())) co_return Fail(ErrKeyNotFound);
      co_return Fail(std::move(locked.error()));
    }
    if (locked->OrganizationID != org_id) co_return Fail(ErrKeyNotOwned);
    auto done = co_await step(q, *locked);
    if (!done) co_return Fail(std::move(done.error()));
    after = std::move(*done);
    // Moved only now, since the step reads the locked row by reference until it returns. after is
    // copied, because it is also this method's result.
    const Change c{std::move(*locked), after};
    co_return co_await db::RunHook(hook, q, c);
  });
  if (!tx) co_return Fail(std::move(tx.error()));
  co_return after;
}

Task<Result<sqlcgen::UserProviderKey>> Service::UpdateMetadata(std::string id, std::string org_id, std::string actor_id,
                                                               std::string label, std::string wire_format,
                                                               std::string base_url, bool active, std::string new_key,
                                                               TxHook hook) const {
  if (auto r = co_await requireManager(store_->Q(), org_id, actor_id); !r) co_return Fail(std::move(r.error()));
  // Read without a lock, only to judge the input. The base URL check can then be awaited without
  // holding the row; the step repeats the checks that depend on the row once it is locked.
  auto row = co_await owned(id, org_id);
  if (!row) co_return Fail(std::move(row.error()));

  // The add form's rules. A format sent back as stored passes even when
  // the registry no longer knows it, so an unchanged save keeps it.
  ValidationError problems;
  const std::string trimmed_label(TrimSpace(label));
  if (trimmed_label.empty()) {
    problems.Fields.emplace("label", "Label wajib diisi.");
  } else if (trimmed_label.size() > kMaxLabelBytes) {
    problems.Fields.emplace("label", "Label maksimal 80 karakter.");
  }
  std::string format(TrimSpace(wire_format));
  // A blank format keeps the stored one. Say it is A here and another edit makes it B before the
  // lock is taken: format is still A, so the step sees a move and asks for the key if none was
  // given.
  if (format.empty()) format = row->WireFormat;
  if (auto msg = formatProblem(format, *row)) problems.Fields.emplace("wire_format", std::move(*msg));
  const std::string url(TrimSpace(base_url));
  if (url.size() > kMaxBaseURLBytes) {
    problems.Fields.emplace("base_url", "Base URL maksimal 255 karakter.");
  } else if (auto msg = co_await baseURLProblem(url)) {
    problems.Fields.emplace("base_url", std::move(*msg));
  }
  // A view into new_key, which the coroutine frame keeps until the end. Empty means the stored
  // secret stays.
  const std::string_view key = TrimSpace(new_key);
  // The key is asked for only once the other fields are in order, since url and format are not
  // settled before that.
  if (problems.Fields.empty()) {
    if (auto msg = rekeyProblem(url, format, key, *row)) problems.Fields.emplace("api_key", std::move(*msg));
  }
  if (!problems.Fields.empty()) co_return Fail(problems.ToError());

  // The new secret is sealed before anything is written, and the metadata
  // and the secret are written together: an edit lands whole or not at all.
  std::optional<std::string> sealed;
  if (!key.empty()) {
    auto s = keys_.Encrypt(key);
    if (!s) co_return Fail(sealFailed(s.error()));
    sealed = std::move(*s);
  }
  sqlcgen::UpdateUserProviderKeyParams p;
  p.ID = id;
  p.Label = trimmed_label;
  p.WireFormat = format;
  p.BaseUrl = optionalText(url);
  p.Active = active;
  const Step step = [&](sqlcgen::Queries& q, const sqlcgen::UserProviderKey& locked) -> Task<Result<MaybeKey>> {
    // The row may have changed since it was read above: judged again
    // against the row as it now stands.
    ValidationError late;
    if (auto msg = formatProblem(format, locked)) late.Fields.emplace("wire_format", std::move(*msg));
    if (auto msg = rekeyProblem(url, format, key, locked)) late.Fields.emplace("api_key", std::move(*msg));
    if (!late.Fields.empty()) co_return Fail(late.ToError());
    auto updated = co_await q.UpdateUserProviderKey(p);
    if (!updated) co_return Fail(std::move(updated.error()));
    if (sealed) {
      sqlcgen::SetUserProviderKeyCiphertextParams c;
      c.ID = id;
      c.ApiKeyCiphertext = *sealed;
      if (auto r = co_await q.SetUserProviderKeyCiphertext(c); !r) co_return Fail(std::move(r.error()));
      // The row was returned by the first statement, before the new ciphertext was written, so the
      // ciphertext is filled in by hand. Without this the hook and the caller would get the old
      // one.
      updated->ApiKeyCiphertext = *sealed;
    }
    co_return MaybeKey(std::move(*updated));
  };
  auto done = co_await change(id, org_id, actor_id, step, hook);
  if (!done) co_return Fail(std::move(done.error()));
  // The second dereference opens the optional row. It holds a value here because this step returns
  // a row whenever it succeeds.
  co_return std::move(**done);
}

// Does no lookup of its own: role, existence and owner are checked by change(), after the new
// secret has been sealed.
Task<Result<void>> Service::Rotate(std::string id, std::string org_id, std::string actor_id, std::string new_key,
                                   TxHook hook) const {
  const std::string key(TrimSpace(new_key));
  if (key.empty()) co_return Fail(fieldError("api_key", "API key baru wajib diisi."));
  auto sealed = keys_.Encrypt(key);
  if (!sealed) co_return Fail(sealFailed(sealed.error()));
  const Step step = [&](sqlcgen::Queries& q, const sqlcgen::UserProviderKey& locked) -> Task<Result<MaybeKey>> {
    sqlcgen::SetUserProviderKeyCiphertextParams p;
    p.ID = id;
    // Copied, not moved, because the row built below needs the same ciphertext.
    p.ApiKeyCiphertext = *sealed;
    if (auto r = co_await q.SetUserProviderKeyCiphertext(p); !r) co_return Fail(std::move(r.error()));
    // No row is read back, so the hook's row after the change is the locked one with the
    // ciphertext replaced.
    sqlcgen::UserProviderKey after = locked;
    after.ApiKeyCiphertext = *sealed;
    co_return MaybeKey(std::move(after));
  };
  auto done = co_await change(id, org_id, actor_id, step, hook);
  if (!done) co_return Fail(std::move(done.error()));
  co_return Ok();
}

Task<Result<sqlcgen::UserProviderKey>> Service::SetActive(std::string id, std::string org_id, std::string actor_id,
                                                          bool active, TxHook hook) const {
  // The locked row is not looked at, so setting a key to the state it already has still writes and
  // still runs the hook.
  const Step step = [&](sqlcgen::Queries& q, const sqlcgen::UserProviderKey&) -> Task<Result<MaybeKey>> {
    sqlcgen::SetUserProviderKeyActiveParams p;
    p.ID = id;
    p.Active = active;
    auto updated = co_await q.SetUserProviderKeyActive(p);
    if (!updated) co_return Fail(std::move(updated.error()));
    co_return MaybeKey(std::move(*updated));
  };
  auto done = co_await change(id, org_id, actor_id, step, hook);
  if (!done) co_return Fail(std::move(done.error()));
  co_return std::move(**done);
}

Task<Result<void>> Service::Delete(std::string id, std::string org_id, std::string actor_id, TxHook hook) const {
  // API keys bound to a deleted key would lose it silently, so the count
  // must be known to be 0 before anything is deleted. The key's row stays
  // locked from the count to the delete: an API key being made on it waits
  // and then fails on its foreign key, or was made first and is counted.
  const Step step = [&](sqlcgen::Queries& q, const sqlcgen::UserProviderKey&) -> Task<Result<MaybeKey>> {
    // The view points into id, which the coroutine frame keeps until change() is done.
    const std::optional<std::string_view> key(id);
    auto bound = co_await q.CountApiKeysByProviderKey(key);
    if (!bound) co_return Fail(Wrap("byok: hitung API key terikat", bound.error()));
    if (*bound > 0) co_return Fail(ErrKeyInUse);
    if (auto r = co_await q.DeleteUserProviderKey(id); !r) {
      // The database's own check (an unrevoked API key must keep its
      // provider key) refused it: a key was bound after all.
      if (const auto* se = r.error().As<postgres::ServerError>(); se && se->sqlstate == "23514") {
        co_return Fail(ErrKeyInUse);
      }
      co_return Fail(std::move(r.error()));
    }
    // No value tells the hook that there is no row after this change.
    co_return MaybeKey();
  };
  auto done = co_await change(id, org_id, actor_id, step, hook);
  if (!done) co_return Fail(std::move(done.error()));
  co_return Ok();
}

Task<Result<Route>> Service::Resolve(std::string id, std::string org_id) const {
  auto row = co_await owned(id, org_id);
  if (!row) co_return Fail(std::move(row.error()));
  // Tested before decrypting, so the secret of a switched-off key is not opened.
  if (!row->Active) co_return Fail(ErrKeyInactive);
  const wire::WireFormat& wf = wire::ResolveWireFormat(row->WireFormat);
  auto plain = keys_.Decrypt(row->ApiKeyCiphertext);
  if (!plain) {
    // Tagged as ErrKeyUnreadable so a caller can tell it from the other refusals, while the text
    // and the cause keep the reason the decryption gave.
    co_return Fail(Error::Tagged(ErrKeyUnreadable, std::string(ErrKeyUnreadable.text()) + ": " + plain.error().message(),
                                 plain.error()));
  }
  Route r;
  r.KeyID = row->ID;
  r.OrgID = row->OrganizationID;
  r.WireFormat = wf.Name;
  r.Label = row->Label;
  r.APIKey = std::move(*plain);
  // A row saved with a blank URL holds NULL and so gets the default of its format; a stored URL
  // wins over that default.
  r.BaseURL = derefOr(row->BaseUrl, wf.DefaultBaseURL);
  co_return r;
}

std::string Service::Masked(std::string_view ciphertext) const { return crypto::MaskCiphertext(keys_, ciphertext); }

// The same count that Delete relies on, but taken without the row lock. It can be out of date by
// the time a delete runs, which is why Delete counts again.
Task<Result<std::int64_t>> Service::CountActiveKeys(std::string id) const {
  const std::optional<std::string_view> key(id);
  co_return co_await store_->Q().CountApiKeysByProviderKey(key);
}

// The current month in the process's local time zone, so the month turns at local midnight, which
// need not be midnight UTC.
std::string PeriodMonth() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 0 prints as 01.
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

}  // namespace qv::byok
