/*
 * Turns text typed into catalog forms into stored values, and reports what cannot be stored as
 * Indonesian messages. Two styles of check live here: the "problem" functions return a message
 * that is empty when the input is fine, while the parsers return a Result whose failure is a
 * one-field ValidationError built by FieldError. Blank input to a parser is a success without a
 * value, so a caller can tell "left empty" from "mistyped". ValidationError collects messages by
 * field and travels inside a general error, from which AsValidationError gets it back. The
 * functions share no mutable state and can be called in any order.
 */
#include "catalog/service/validation.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "platform/json/json.hpp"

namespace qv::catalog {
namespace {

// These constants have static storage, which is what lets RateProblem return a view of them
// without the caller having to worry about lifetime.
constexpr std::string_view kRateNegativeMessage = "Tarif tidak boleh negatif.";
constexpr std::string_view kRateTextMessage = "Tarif harus berupa angka dolar, contoh 0.30.";
constexpr std::string_view kHeadersMessage = "Custom headers harus objek JSON.";
constexpr std::string_view kInt32Message = "Harus berupa bilangan bulat (maksimal 2147483647).";
constexpr std::string_view kParamPatternMessage = "Harus berupa angka, contoh 8B, 300K, atau 8000000000.";
constexpr std::string_view kParamInvalidMessage = "Jumlah parameter tidak valid.";
constexpr std::string_view kParamSuffixMessage = "Sufiks parameter tidak dikenal.";
constexpr std::string_view kParamNegativeMessage = "Jumlah parameter tidak boleh negatif.";

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool IsSlugTail(char c) noexcept { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '.' || c == '_' || c == '-'; }
// The white space of the parameter pattern (\s in its ASCII sense).
bool IsPatternSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view TrimSlugPunct(std::string_view s) noexcept {
  auto punct = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!s.empty() && punct(s.front())) s.remove_prefix(1);
  while (!s.empty() && punct(s.back())) s.remove_suffix(1);
  return s;
}

// The next code point of s from i (advancing i); invalid bytes come back
// one at a time as 0xFFFD.
char32_t NextRune(std::string_view s, std::size_t& i) noexcept {
  // The caller must pass i < s.size(); the byte at i is read without a check.
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 shifted right by 5 is 0x6, so two bytes. A
  // stray continuation byte such as 0x80 matches no pattern and gets length 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Only the lead byte is skipped on a bad sequence, so the byte that broke it is read afresh:
    // 0xC3 followed by "A" gives 0xFFFD and then "A".
    if ((c >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: for C3 A9, 0x03 shifted left by 6 is 0xC0, and adding
    // 0x29 gives 0xE9.
    r = (r << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return r;
}

// Lower-casing only matters for what survives the slug filter: ASCII
// letters, and the two non-ASCII letters whose lower case is ASCII (the
// dotted capital I and the Kelvin sign).
char SlugChar(char32_t r) noexcept {
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if (r == 0x130) return 'i';
  if (r == 0x212A) return 'k';
  if (r == ' ' || r == '/') return '-';
  if (r < 0x80 && IsSlugTail(static_cast<char>(r))) return static_cast<char>(r);
  // Zero tells NormalizeSlug to drop the character; the 0xFFFD of an invalid byte ends here too.
  return 0;
}

}  // namespace

void ValidationError::Add(std::string_view field, std::string_view message) {
  // try_emplace leaves an existing entry alone, which is what makes the first message of a field
  // win; assigning through [] would keep the last.
  Fields.try_emplace(std::string(field), std::string(message));
}

std::string ValidationError::Field(std::string_view name) const {
  auto it = Fields.find(name);
  return it == Fields.end() ? std::string() : it->second;
}

std::string ValidationError::Error() const {
  if (Fields.empty()) return "katalog: tidak ada kesalahan";
  std::string out = "katalog: validasi gagal (";
  bool first = true;
  for (const auto& [field, message] : Fields) {
    if (!first) out += "; ";
    first = false;
    out += field;
    out += ": ";
    out += message;
  }
  out += ')';
  return out;
}

// The record goes along as payload and the joined text of Error() as the message, so code unaware
// of forms still has something readable.
qv::Error ValidationError::ToError() const { return qv::Error::WithPayload(*this, Error()); }

ValidationError NewValidationError() { return ValidationError{}; }

const ValidationError* AsValidationError(const qv::Error& err) noexcept { return err.As<ValidationError>(); }

qv::Error FieldError(std::string_view field, std::string_view message) {
  ValidationError v;
  v.Add(field, message);
  return v.ToError();
}

std::string_view RateProblem(const decimal::Decimal& rate) {
  if (rate.Sign() < 0) return kRateNegativeMessage;
  // Rounding comes before the comparison because the column keeps six places: 999999999999.9999996
  // would round up to 1000000000000, which no longer fits. The sign is tested on the unrounded
  // rate, so a tiny negative is refused as well.
  if (rate.Round(6) > kMaxRate) return kRateTextMessage;
  return {};
}

Result<wire::HeaderMap> ParseCustomHeaders(std::string_view field, std::string_view text) {
  // Blank text has to be settled before parsing, since an empty string is not JSON and would be
  // reported as a mistake.
  if (TrimSpace(text).empty()) return wire::HeaderMap{};
  auto doc = json::Document::Parse(TrimSpace(text));
  if (!doc || !doc->Root().IsObject()) return Fail(FieldError(field, kHeadersMessage));
  return wire::ParseHeaderJSON(text);
}

bool ValidSlug(std::string_view s) noexcept {
  if (s.empty() || s.size() > 64) return false;
  const char c = s.front();
  if (!((c >= 'a' && c <= 'z') || IsDigit(c))) return false;
  for (char t : s.substr(1)) {
    if (!IsSlugTail(t)) return false;
  }
  return true;
}

std::string NormalizeSlug(std::string_view text) {
  const std::string_view in = TrimSpace(text);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    // Runs of "-" are not merged: "My Model/v1.5!" becomes "my-model-v1.5", but "a / b" becomes
    // "a---b".
    if (const char c = SlugChar(NextRune(in, i)); c != 0) out += c;
  }
  std::string_view s = TrimSlugPunct(out);
  // What survived the filter is ASCII, so the cut cannot split a character. It can leave
  // punctuation at the new end, hence the second trim. A non-empty result therefore satisfies
  // ValidSlug.
  if (s.size() > 64) s = TrimSlugPunct(s.substr(0, 64));
  return std::string(s);
}

Result<std::optional<std::int32_t>> ParseInt32(std::string_view field, std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::optional<std::int32_t>{};
  std::string digits;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    // The minus is kept and the plus dropped, because std::from_chars accepts no leading "+". Only
    // one sign is taken off; a second one, as in "+-5", fails the digit loop below.
    if (t.front() == '-') digits += '-';
    t.remove_prefix(1);
  }
  // Separators group thousands: one kind throughout, a first group of one
  // to three digits, then groups of exactly three. "1.5" is no count.
  const auto sep = t.find_first_of(".,");
  if (sep != std::string_view::npos) {
    const char kind = t[sep];
    if (sep == 0 || sep > 3) return Fail(FieldError(field, kInt32Message));
    for (std::size_t i = sep; i < t.size(); i += 4) {
      if (t[i] != kind || i + 4 > t.size()) return Fail(FieldError(field, kInt32Message));
    }
  }
  for (char c : t) {
    if (IsDigit(c)) {
      digits += c;
    } else if (c != '.' && c != ',') {
      return Fail(FieldError(field, kInt32Message));
    }
  }
  std::int32_t v = 0;
  const std::string_view d = digits;
  // from_chars also reports overflow through ec, so 2147483648 is refused while -2147483648 is
  // still accepted.
  const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 10);
  if (d.empty() || d == "-" || ec != std::errc() || end != d.data() + d.size()) {
    return Fail(FieldError(field, kInt32Message));
  }
  return std::optional<std::int32_t>(v);
}

std::string_view TextProblem(std::string_view text) {
  // NUL needs its own test because it is a valid UTF-8 character.
  if (text.find('\0') != std::string_view::npos || !IsValidUTF8(text)) {
    return "Teks berisi karakter yang tidak bisa disimpan (NUL atau bukan UTF-8).";
  }
  return {};
}

std::string HeaderProblem(const std::map<std::string, std::string>& headers) {
  // The token characters of HTTP field names.
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (const auto& [name, value] : headers) {
    // The empty name is tested separately, since all_of is true for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), token)) {
      return "Nama header \"" + std::string(CutUTF8(name, 60)) + "\" tidak sah (hanya huruf, angka, dan - _ .).";
    }
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would stop before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || !IsValidUTF8(value)) {
      return "Nilai header \"" + name + "\" tidak boleh berisi baris baru atau NUL.";
    }
  }
  return {};
}

std::string BaseURLProblem(std::string_view url) {
  const std::string_view t = TrimSpace(url);
  if (t.empty()) return {};
  constexpr std::string_view kMessage = "Base URL harus alamat http:// atau https:// lengkap dengan host.";
  if (t.find_first_of(std::string_view("\r\n\t \0", 5)) != std::string_view::npos) return std::string(kMessage);
  // The absolute-URI grammar has no fragment, so an address ending in "#x" is refused here too.
  auto u = boost::urls::parse_absolute_uri(t);
  if (!u) return std::string(kMessage);
  const std::string scheme = ToLowerASCII(u->scheme());
  if ((scheme != "http" && scheme != "https") || !u->has_authority() || u->host().empty() || u->has_userinfo()) {
    return std::string(kMessage);
  }
  return {};
}

Result<std::optional<decimal::Decimal>> ParseParameterCount(std::string_view field, std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return std::optional<decimal::Decimal>{};
  std::string s;
  s.reserve(t.size());
  for (char c : t) {
    // Underscores may group digits and are dropped wherever they stand, so "8_000_000_000" reads
    // as 8000000000.
    if (c != '_') s += c;
  }
  // ^(\d+(?:[.,]\d+)?)\s*([kKmMbBtT])?$
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return Fail(FieldError(field, kParamPatternMessage));
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    std::size_t j = i + 1;
    while (j < s.size() && IsDigit(s[j])) ++j;
    // A separator must be followed by a digit, so "8.B" is refused.
    if (j == i + 1) return Fail(FieldError(field, kParamPatternMessage));
    i = j;
  }
  std::string number = s.substr(0, i);
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  char suffix = 0;
  if (i < s.size()) {
    const char c = static_cast<char>(ToLowerASCII(std::string_view(&s[i], 1))[0]);
    // The suffix must be the last character: "8B" passes, "8BB" and "8 bx" do not.
    if (i + 1 != s.size() || (c != 'k' && c != 'm' && c != 'b' && c != 't')) {
      return Fail(FieldError(field, kParamPatternMessage));
    }
    suffix = c;
  }
  for (char& c : number) {
    // Unlike in ParseInt32, a comma here is a decimal point, never a thousands separator: "1,5" is
    // 1.5.
    if (c == ',') c = '.';
  }
  auto parsed = decimal::Decimal::Parse(number);
  if (!parsed || parsed->Sign() < 0) return Fail(FieldError(field, kParamInvalidMessage));
  decimal::Decimal v = *parsed;
  // The result is in millions. A bare 8000000000 is divided to 8000, "300K" is 300 times 0.001 or
  // 0.3, "70M" stays 70, and "1,5 b" is 1.5 times 1000 or 1500.
  switch (suffix) {
    case 0: v = v.Div(decimal::Decimal::FromInt(1'000'000)); break;
    case 'k': v = v * decimal::Decimal::New(1, 3); break;
    case 'm': break;
    case 'b': v = v * decimal::Decimal::FromInt(1'000); break;
    case 't': v = v * decimal::Decimal::FromInt(1'000'000); break;
    default: return Fail(FieldError(field, kParamSuffixMessage));
  }
  v = v.Round(3);
  if (v.Sign() < 0) return Fail(FieldError(field, kParamNegativeMessage));
  return std::optional<decimal::Decimal>(std::move(v));
}

std::string FormatParameterInput(const std::optional<decimal::Decimal>& millions) {
  if (!millions) return "";
  const decimal::Decimal v = millions->Round(3);
  if (v.IsZero()) return "0M";
  std::string text = v.String();
  // Zeros are stripped only after a decimal point; without this condition 70 would shrink to 7. A
  // fraction that remains, as in 0.3, ends the work with "M".
  if (const auto dot = text.find('.'); dot != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') {
      text.pop_back();
    } else {
      return text + "M";
    }
  }
  // Whole thousands of millions are shown as billions: 8000 gives "8B", while 1500 stays "1500M".
  // ParseParameterCount reads either form back to the same value.
  if (text.size() > 3 && text.ends_with("000") && text != "-000") {
    text.resize(text.size() - 3);
    return text + "B";
  }
  return text + "M";
}

std::string FormatInt32Ptr(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "—"; }

}  // namespace qv::catalog
