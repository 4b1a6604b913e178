// The small vocabulary every catalog form shares: the per-field error
// record, the slug rules, and the numbers of the model-details form (32-bit
// counts and parameter counts such as 8B or 300K).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/decimal/decimal.hpp"
#include "wire/format.hpp"

namespace qv::catalog {

// Field problems of one form: the form input's name ("slug",
// "display_name", "mapping_account_id"; "_" for a message of no field) to
// one Indonesian message. The first message of a field wins.
class ValidationError {
public:
  std::map<std::string, std::string, std::less<>> Fields;

  void Add(std::string_view field, std::string_view message);
  bool HasErrors() const noexcept { return !Fields.empty(); }
  // The field's message; empty when it has none.
  std::string Field(std::string_view name) const;
  // "katalog: validasi gagal (a: x; b: y)" with the fields in byte order,
  // or "katalog: tidak ada kesalahan" when empty.
  std::string Error() const;

  // This record as an error value (found again with AsValidationError).
  qv::Error ToError() const;
};

ValidationError NewValidationError();

// The record carried by err or by any error it wraps; null when none.
const ValidationError* AsValidationError(const qv::Error& err) noexcept;

// A ValidationError of one field, as an error value.
qv::Error FieldError(std::string_view field, std::string_view message);

// The largest rate a rate column (numeric(18, 6)) holds.
inline constexpr decimal::Decimal kMaxRate = decimal::Decimal::New(999'999'999'999'999'999, 6);

// The message for a rate the catalog cannot store (negative, or larger
// than kMaxRate once rounded to six places), or empty when it fits.
std::string_view RateProblem(const decimal::Decimal& rate);

// The custom headers typed into a form: blank gives none; a JSON object
// gives its members as ParseHeaderJSON reads them; anything else is a
// ValidationError under `field`, so stored headers are never replaced by
// nothing because of a typing slip.
Result<wire::HeaderMap> ParseCustomHeaders(std::string_view field, std::string_view text);

// "^[a-z0-9][a-z0-9._-]{0,63}$".
bool ValidSlug(std::string_view s) noexcept;

// Free text turned into a slug (possibly empty): lower-cased, spaces and "/"
// as "-", every other character outside [a-z0-9._-] dropped, "-", "." and
// "_" trimmed from both ends, at most 64 bytes.
std::string NormalizeSlug(std::string_view text);

// A count typed into a form: blank gives nothing; "." or "," may group
// thousands ("128.000", "1,000,000": one kind of separator, groups of
// three). Anything else that is not a 32-bit integer ("1.5", "1e3") gives
// a ValidationError under `field`.
Result<std::optional<std::int32_t>> ParseInt32(std::string_view field, std::string_view text);

// The message for the first header of `headers` that cannot travel on an
// HTTP request (a name that is not a token, a value holding CR, LF or
// NUL), or empty when all can.
std::string HeaderProblem(const std::map<std::string, std::string>& headers);

// The message for text no column can hold (a NUL, or bytes that are not
// UTF-8), or empty when it can be stored.
std::string_view TextProblem(std::string_view text);

// The message for an upstream base address that is not an absolute http or
// https URL with a host, or empty when it is one (blank is allowed: the
// format's default address).
std::string BaseURLProblem(std::string_view url);

// A parameter count ("8B", "1,5 b", "300K", "8000000000") in millions of
// parameters with three decimals; blank gives nothing; a ValidationError
// under `field` otherwise.
Result<std::optional<decimal::Decimal>> ParseParameterCount(std::string_view field, std::string_view text);

// A parameter count in millions for a form field or table cell: "" for
// none, "0M", "0.3M", "70M", "8B".
std::string FormatParameterInput(const std::optional<decimal::Decimal>& millions);

// Decimal digits, or "—" when absent.
std::string FormatInt32Ptr(const std::optional<std::int32_t>& v);

}  // namespace qv::catalog
