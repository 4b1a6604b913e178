/*
 * Lists the settings an administrator can edit and decides which new values they may take.
 * validConfigValue picks a check by key: a URL, a display zone, a line of text, a list of amounts,
 * a markup or a whole-number range. configRangeText puts the same limits into words for a refusal,
 * and configBoundPartner names the other half of a minimum and maximum pair. Plain integer limits
 * come from IntRange, which both the check and the wording read; the other kinds spell their
 * limits out in each, so the two must change together.
 */
#include "web/kit/settings_registry.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "billing/money/money.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/kit/atoi.hpp"
#include "web/kit/display_time.hpp"
#include "web/kit/messages.hpp"

namespace qv::web {

namespace c = constants;

// The checks below choose by key and don't look at ValueType, so a new row may also need a branch
// in validConfigValue and configRangeText, or a range in IntRange. Without one it falls to whole
// numbers from 0 to 100,000, and a new text setting would then refuse plain words.
std::vector<configSpec> configSpecs() {
  return {
      {std::string(c::KeyRateLimitPerMinute), "int", "req/menit",
       "Batas laju default per pengguna. Bisa dioverride per pengguna di halaman pengguna."},
      {std::string(c::KeyPaymentWindowMinutes), "int", "menit",
       "Batas waktu pembayaran sebelum transaksi kedaluwarsa dan slot paket dilepas."},
      {std::string(c::KeyWebhookGraceMinutes), "int", "menit",
       "Toleransi webhook yang datang telat setelah jendela pembayaran."},
      {std::string(c::KeyDashboardRefreshSeconds), "int", "detik",
       "Interval refresh otomatis dashboard via HTMX. 0 = matikan."},
      {std::string(c::KeyBYOKQuotaPerMonth), "int", "request/bulan",
       "Kuota request BYOK per kredensial per bulan; di atas ini dikenai fee platform."},
      {std::string(c::KeyBYOKPlatformFeePercent), "int", "persen",
       "Fee platform atas permintaan BYOK yang melewati kuota bulanan."},
      {std::string(c::KeyAIUpstreamCostPercent), "int", "persen",
       "Estimasi biaya upstream akun AI untuk menghitung margin di /admin/metrics."},
      {std::string(c::KeyTopupIDRPerUSD), "int", "rupiah/$1",
       "Kurs jangkar top-up: berapa rupiah setara $1 (1.000 credit). Contoh 18000."},
      {std::string(c::KeyTopupNominalsIDR), "csv", "rupiah",
       "Daftar nominal top-up rupiah, dipisah koma. Contoh 10000,25000,50000,100000,1000000."},
      {std::string(c::KeyTopupMinIDR), "int", "rupiah", "Nominal top-up rupiah minimum yang boleh diisi pengguna."},
      {std::string(c::KeyTopupMaxIDR), "int", "rupiah", "Nominal top-up rupiah maksimum yang boleh diisi pengguna."},
      {std::string(c::KeyTopupNominalsUSD), "csv", "dolar",
       "Daftar nominal top-up dolar, dipisah koma. Contoh 5,10,25,50,100."},
      {std::string(c::KeyTopupMinUSD), "int", "dolar", "Nominal top-up dolar minimum yang boleh diisi pengguna."},
      {std::string(c::KeyTopupMaxUSD), "int", "dolar", "Nominal top-up dolar maksimum yang boleh diisi pengguna."},
      {std::string(c::KeyMarketBaseURL), "url", "http(s)://\u2026",
       "Alamat sumber harga pasar (bentuk OpenRouter /api/v1/models). Kosong = kembali ke default."},
      {std::string(c::KeyMarketMarkupPercent), "int", "persen",
       "Markup default harga pasar untuk model yang tidak punya markup sendiri. 0 = tanpa markup."},
      {std::string(c::KeyDisplayTimeZone), "zone", "zona",
       "Zona waktu semua tanggal di halaman: Asia/Jakarta (WIB), Asia/Pontianak (WIB), Asia/Makassar (WITA), "
       "Asia/Jayapura (WIT) atau UTC."},
      {std::string(c::KeyGrantMaxUSD), "int", "dolar",
       "Hibah credit terbesar yang boleh diberikan admin dalam satu kali hibah ($1 = 1.000 credit)."},
      {std::string(c::KeyInvoiceIssuerName), "text", "teks",
       "Nama penjual di invoice. Kosong = tidak ditampilkan."},
      {std::string(c::KeyInvoiceIssuerAddress), "text", "teks",
       "Alamat penjual di invoice. Kosong = tidak ditampilkan."},
      {std::string(c::KeyInvoiceIssuerTaxID), "text", "teks",
       "NPWP penjual di invoice. Kosong = tidak ditampilkan."},
      {std::string(c::KeyInvoiceIssuerContact), "text", "teks",
       "Kontak penjual di invoice (email atau telepon). Kosong = tidak ditampilkan."},
  };
}

// Builds the whole list for each lookup and scans it. The loop keeps that temporary list alive, so
// the matching row can be moved out of it rather than copied, without touching anything shared.
std::optional<configSpec> configSpecByKey(std::string_view key) {
  for (auto& s : configSpecs()) {
    if (s.Key == key) return std::move(s);
  }
  return std::nullopt;
}

namespace {

// Both ends count as inside. Text that doesn't parse gives false just as a number out of range
// does, so the caller can't tell the two apart.
bool IntWithin(std::string_view value, std::int64_t lo, std::int64_t hi) {
  const auto n = parseDecimalInt(value);
  return n && *n >= lo && *n <= hi;
}

// The whole-number range of an integer setting: what its reader uses as
// given (a reader falls back to its default below it, so saving such a
// value would change nothing the editor shows).
std::pair<std::int64_t, std::int64_t> IntRange(std::string_view key) {
  // Zero is left out: paymentWindows, for one, turns a window of 0 or less into two hours, so a
  // saved 0 would show as 0 and act as 120 minutes.
  if (key == c::KeyRateLimitPerMinute || key == c::KeyPaymentWindowMinutes) return {1, 100'000};
  // Here 0 is a real choice: byokFeePercent falls back to 5 only for negative or unreadable text,
  // so a stored 0 comes back as 0.
  if (key == c::KeyBYOKPlatformFeePercent || key == c::KeyAIUpstreamCostPercent) return {0, 100};
  if (key == c::KeyTopupIDRPerUSD || key == c::KeyTopupMinIDR || key == c::KeyTopupMaxIDR ||
      key == c::KeyTopupMinUSD || key == c::KeyTopupMaxUSD) {
    return {1, 1'000'000'000};
  }
  if (key == c::KeyGrantMaxUSD) return {1, 1'000'000};
  // Covers the webhook grace, the BYOK quota and any key not named above. A grace of 0 is used as
  // given, as no extra time.
  return {0, 100'000};
}

// Expects a number that isn't negative, as the bounds from IntRange are; a minus sign would be
// counted as a digit.
std::string Grouped(std::int64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in wherever a multiple of three digits is left: for 100000 that is at i = 3, with
    // three digits to come, giving "100.000". The test on i keeps a dot from leading the text.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

}  // namespace

// Judges one value by itself. Keys with a special form must return before the integer check at the
// end, which would refuse a zone name or a URL. The order of a minimum and its maximum isn't
// tested here; the caller finds the key to compare with through configBoundPartner.
bool validConfigValue(std::string_view key, std::string_view value) {
  if (key == c::KeyMarketBaseURL) return validHTTPURL(value);
  if (key == c::KeyDisplayTimeZone) return findDisplayZone(value).has_value();
  if (key == c::KeyInvoiceIssuerName || key == c::KeyInvoiceIssuerAddress || key == c::KeyInvoiceIssuerTaxID ||
      key == c::KeyInvoiceIssuerContact) {
    // One line of text: the invoice prints it as it is.
    return value.size() <= 300 &&
           std::none_of(value.begin(), value.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; });
  }
  if (key == c::KeyTopupNominalsIDR || key == c::KeyTopupNominalsUSD) return validNominalList(value);
  if (key == c::KeyMarketMarkupPercent) return validMarkup(value);
  // The reader's own range, or 0 for no automatic refresh.
  if (key == c::KeyDashboardRefreshSeconds) return IntWithin(value, 0, 0) || IntWithin(value, 10, 3600);
  const auto [lo, hi] = IntRange(key);
  return IntWithin(value, lo, hi);
}

std::vector<std::pair<std::string, std::string>> configChoices(std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  if (key == c::KeyDisplayTimeZone) {
    for (const auto& z : displayZones()) {
      // A zone whose abbreviation is its own name is labelled once, as "UTC" rather than "UTC
      // (UTC)".
      out.emplace_back(std::string(z.Name),
                       z.Abbr == z.Name ? std::string(z.Name) : std::string(z.Name) + " (" + std::string(z.Abbr) + ")");
    }
  }
  return out;
}

std::string configRangeText(std::string_view key) {
  if (const auto choices = configChoices(key); !choices.empty()) {
    std::string text = "salah satu dari ";
    for (std::size_t i = 0; i < choices.size(); ++i) {
      // The last item is joined by "atau" and the earlier ones by commas, so three choices read
      // "A, B atau C" and two read "A atau B".
      if (i > 0) text += i + 1 == choices.size() ? " atau " : ", ";
      text += choices[i].first;
    }
    return text;
  }
  if (key == c::KeyInvoiceIssuerName || key == c::KeyInvoiceIssuerAddress || key == c::KeyInvoiceIssuerTaxID ||
      key == c::KeyInvoiceIssuerContact) {
    return "satu baris teks, paling panjang 300 byte";
  }
  if (key == c::KeyMarketBaseURL) return "alamat http:// atau https:// dengan host";
  if (key == c::KeyTopupNominalsIDR || key == c::KeyTopupNominalsUSD) {
    return "daftar bilangan bulat di atas 0, dipisah koma";
  }
  if (key == c::KeyMarketMarkupPercent) return "angka 0\u20131000";
  if (key == c::KeyDashboardRefreshSeconds) return "0 (mati) atau 10\u20133600";
  const auto [lo, hi] = IntRange(key);
  return "bilangan bulat " + Grouped(lo) + "\u2013" + Grouped(hi);
}

// Only names the partner and the direction; it reads and compares no values. Each pair is listed
// from both sides, so the order can be checked whichever end is edited.
std::optional<std::pair<std::string, bool>> configBoundPartner(std::string_view key) {
  if (key == c::KeyTopupMinIDR) return std::pair{std::string(c::KeyTopupMaxIDR), true};
  if (key == c::KeyTopupMaxIDR) return std::pair{std::string(c::KeyTopupMinIDR), false};
  if (key == c::KeyTopupMinUSD) return std::pair{std::string(c::KeyTopupMaxUSD), true};
  if (key == c::KeyTopupMaxUSD) return std::pair{std::string(c::KeyTopupMinUSD), false};
  return std::nullopt;
}

bool validNominalList(std::string_view text) {
  for (;;) {
    const auto comma = text.find(',');
    // When no comma is left, the count is npos and substr takes the rest of the text, so the last
    // item goes through the same check.
    const auto n = parseDecimalInt(TrimSpace(text.substr(0, comma)));
    if (!n || *n <= 0) return false;
    if (comma == std::string_view::npos) return true;
    // Dropping the comma as well shortens the text on each pass, so the loop ends. A trailing
    // comma, as in "5,10,", leaves an empty item that fails on the next pass.
    text.remove_prefix(comma + 1);
  }
}

bool validHTTPURL(std::string_view text) {
  // parse_uri wants a scheme, so a bare "example.com/models" or a relative path fails here.
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  // The scheme comes back as it was typed, so it is lowered before the comparison.
  const std::string scheme = ToLowerASCII(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty();
}

bool validMarkup(std::string_view text) {
  auto d = money::Parse(text);
  if (!d) return false;
  // Both ends are allowed and decimals are compared as decimals, without rounding through a
  // double. The upper limit is also written out in configRangeText.
  return d->Sign() >= 0 && *d <= maxMarkupPercent;
}

}  // namespace qv::web
