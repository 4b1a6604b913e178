// The shared form vocabulary and the field rules of the three forms.
#include <gtest/gtest.h>

#include "catalog/service/inputs.hpp"
#include "catalog/service/validation.hpp"
#include "core/text.hpp"

#include <functional>

namespace qv::catalog {
namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

// The .value() takes it for granted that the text parses, so pass only well-formed literals.
decimal::Decimal Dec(std::string_view s) { return decimal::Decimal::Parse(s).value(); }

// Add keeps the first message of a field, so the second slug message is dropped. Error lists
// fields by name, not by order of adding: display_name goes in last but is printed before slug.
TEST(ValidationError, KeepsFirstMessageAndSortsItsText) {
  ValidationError v = NewValidationError();
  EXPECT_FALSE(v.HasErrors());
  EXPECT_EQ(v.Error(), "katalog: tidak ada kesalahan");
  v.Add("slug", "pertama");
  v.Add("slug", "kedua");
  v.Add("display_name", "nama");
  EXPECT_EQ(v.Field("slug"), "pertama");
  EXPECT_EQ(v.Field("vendor"), "");
  EXPECT_EQ(v.Error(), "katalog: validasi gagal (display_name: nama; slug: pertama)");

  // Found again behind a wrap, with its text as the error's.
  const Error wrapped = Wrap("admin", v.ToError());
  // The search has to go through the context that Wrap added. It returns a pointer, null when
  // there is no validation error, so wrapped is held in a local while found is read.
  const ValidationError* found = AsValidationError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Fields, v.Fields);
  EXPECT_EQ(AsValidationError(Error::New("other")), nullptr);
}

// The table fixes the edges of the pattern: 1 to 64 bytes (s64 is 1 + 63), with dots, hyphens and
// underscores allowed inside but no dot or hyphen at the start. Upper case, spaces and non-ASCII
// letters are refused, not converted; converting is left to NormalizeSlug.
TEST(Slug, ValidSlugFollowsThePattern) {
  const std::string s64 = "a" + std::string(63, 'b');
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {{"a", true},    {"gpt-4o-mini", true}, {"claude-3.5_sonnet", true}, {s64, true},
               {"", false},    {"-gpt", false},       {".gpt", false},             {"GPT", false},
               {"a b", false}, {s64 + "b", false},    {"é", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidSlug(c.in), c.ok) << Quote(c.in);
}

// Inside the text a space and a slash become one hyphen each and runs are not merged, so " / "
// gives three. Hyphens are trimmed after the cut to 64 as well: 63 letters plus "-bbbb" is cut to
// end in a hyphen and comes out as the 63 letters. Lower-casing comes before other characters are
// dropped, which is how the last row keeps its i and k. Text with nothing usable gives an empty
// string, which ValidSlug refuses.
TEST(Slug, NormalizeSlugKeepsOnlySlugCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Llama 3.1 / 70B  ", "llama-3.1---70b"},
      {"GPT 4o / mini", "gpt-4o---mini"},
      {"--Ünïcode--", "ncode"},
      {std::string(80, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "-bbbb", std::string(63, 'a')},
      {"tab\there", "tabhere"},
      {"!!!", ""},
      {"\xC4\xB0stanbul \xE2\x84\xAAilo", "istanbul-kilo"},  // dotted capital I, Kelvin sign
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeSlug(c.in), c.want) << Quote(c.in);
}

// Dots and commas count only as thousands separators: one kind per number, one to three digits
// before the first and exactly three after each. So "128.000" and "128,000" both give 128000,
// while "1000.000" is refused. Blank text means no value, and 2147483648 is refused rather than
// wrapped.
TEST(FormNumbers, ParseInt32) {
  const std::string msg = "Harus berupa bilangan bulat (maksimal 2147483647).";
  struct Case {
    std::string in;
    std::optional<std::int32_t> want;
    bool fails;
  } cases[] = {
      {"128.000", 128000, false}, {"128,000", 128000, false}, {"-5", -5, false},
      {"+7", 7, false},           {"   ", std::nullopt, false}, {"2147483647", 2147483647, false},
      {"1.000.000", 1000000, false}, {"2,147,483,647", 2147483647, false},
      {"2147483648", {}, true},   {"12a", {}, true},           {".", {}, true},    {"+-5", {}, true},
      // A decimal point is no thousands separator: "1.5" once stored 15.
      {"1.5", {}, true},          {"1,50", {}, true},          {"1.000,000", {}, true}, {"1000.000", {}, true},
      {".500", {}, true},         {"1e3", {}, true},           {"12.", {}, true},
  };
  for (const auto& c : cases) {
    auto r = ParseInt32("context_window", c.in);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.in;
      const auto* v = AsValidationError(r.error());
      ASSERT_NE(v, nullptr) << c.in;
      // The whole map is compared, so the error must sit under the field name passed in and bring
      // no other entry.
      EXPECT_EQ(v->Fields, (Fields{{"context_window", msg}})) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      // The outer result says whether the text could be read; the optional inside it is empty for
      // blank input.
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Counts come back in millions, rounded to three decimals: "300K" gives 0.3, and 12345678 gives
// 12.345678, so 12.346. A plain 7 is 0.000007 and ends as 0, which is a value and not the same as
// blank. A comma is a decimal point here, unlike in ParseInt32, so "1,5 b" is 1500.
TEST(FormNumbers, ParseParameterCountAndFormatRoundTrip) {
  struct Case {
    std::string in;
    std::string want;  // decimal text in millions; "" for none
  } ok[] = {{"8B", "8000"},           {"1,5 b", "1500"},   {"300K", "0.3"}, {"70m", "70"},
            {"8000000000", "8000"},   {"8_000_000_000", "8000"}, {"12345678", "12.346"},
            {"7", "0"},               {"0", "0"},          {"2t", "2000000"}, {"", ""}};
  for (const auto& c : ok) {
    auto r = ParseParameterCount("parameter_count", c.in);
    // gtest evaluates the streamed text only when the assertion fails, so r.error() is not read
    // from a successful result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    if (c.want.empty()) {
      EXPECT_FALSE(r->has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.in;
    EXPECT_EQ(**r, Dec(c.want)) << c.in;
    // What the form shows parses back to the same value.
    auto again = ParseParameterCount("p", FormatParameterInput(*r));
    // Rounding happens in the first parse, so the second must lose nothing: 12.346 is shown as
    // "12.346M" and reads back as 12.346.
    ASSERT_TRUE(again.has_value() && again->has_value()) << c.in;
    EXPECT_EQ(**again, **r) << c.in;
  }
  const std::string example = "Harus berupa angka, contoh 8B, 300K, atau 8000000000.";
  for (std::string bad : {"8 x", "8.000.000.000", "B", "1.", "-5", "8BB"}) {
    auto r = ParseParameterCount("parameter_count", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    ASSERT_NE(AsValidationError(r.error()), nullptr) << bad;
    EXPECT_EQ(AsValidationError(r.error())->Field("parameter_count"), example) << bad;
  }
}

// The value is rounded to three decimals before the unit is chosen: 999.9996 becomes 1000 and
// prints as "1B". B is for whole, non-zero multiples of 1000, so 8000 becomes "8B" but 1500 stays
// "1500M". There is no larger unit, hence "1000B".
TEST(FormNumbers, FormatParameterInputAndInt32) {
  struct Case {
    std::optional<std::string> in;
    std::string want;
  } cases[] = {{std::nullopt, ""}, {"0", "0M"},       {"0.0004", "0M"},     {"999.9996", "1B"},
               {"0.3", "0.3M"},    {"12.346", "12.346M"}, {"70", "70M"},     {"1500", "1500M"},
               {"8000", "8B"},     {"405000", "405B"},  {"1000000", "1000B"}, {"8000.000", "8B"}};
  for (const auto& c : cases) {
    std::optional<decimal::Decimal> v;
    if (c.in) v = Dec(*c.in);
    EXPECT_EQ(FormatParameterInput(v), c.want) << c.in.value_or("none");
  }
  // A missing number shows as a dash, so it cannot be taken for a real 0.
  EXPECT_EQ(FormatInt32Ptr(std::nullopt), "—");
  EXPECT_EQ(FormatInt32Ptr(0), "0");
  EXPECT_EQ(FormatInt32Ptr(-12), "-12");
}

// Each row edits an otherwise valid form and gives the full set of errors expected. A rate may
// have twelve digits before the point and six after: 999999999999.999999 passes, while
// 999999999999.9999995 would round to 1000000000000 and is refused.
TEST(ModelForm, ValidateGivesOneMessagePerField) {
  struct Case {
    std::string name;
    std::function<void(ModelInput&)> edit;
    Fields want;
  } cases[] = {
      {"valid", [](ModelInput&) {}, {}},
      {"empty slug gives only the required message", [](ModelInput& m) { m.Slug = "  "; },
       {{"slug", "Slug wajib diisi."}}},
      {"65-character slug", [](ModelInput& m) { m.Slug = std::string(65, 'a'); },
       {{"slug", "Slug hanya boleh huruf kecil, angka, titik, garis bawah, dan tanda hubung."}}},
      {"upper-case slug", [](ModelInput& m) { m.Slug = "GPT"; },
       {{"slug", "Slug hanya boleh huruf kecil, angka, titik, garis bawah, dan tanda hubung."}}},
      {"space inside the slug", [](ModelInput& m) { m.Slug = "gpt 4"; },
       {{"slug", "Slug hanya boleh huruf kecil, angka, titik, garis bawah, dan tanda hubung."}}},
      {"display name of 70 two-byte characters",
       [](ModelInput& m) {
         // The limit is in bytes: 70 times the two bytes of é in UTF-8 is 140, past 120, although
         // 70 characters are not.
         m.DisplayName.clear();
         for (int i = 0; i < 70; ++i) m.DisplayName += "é";
       },
       {{"display_name", "Nama tampilan maksimal 120 karakter."}}},
      {"blank display name", [](ModelInput& m) { m.DisplayName = " "; },
       {{"display_name", "Nama tampilan wajib diisi."}}},
      {"vendor of 81 bytes", [](ModelInput& m) { m.Vendor = std::string(81, 'v'); },
       {{"vendor", "Vendor maksimal 80 karakter."}}},
      {"description counted before trimming", [](ModelInput& m) {
         // 2000 letters plus a space make 2001 bytes, refused even though the trimmed text would
         // fit. This agrees with what is kept, since a description is not trimmed at all.
         m.Description.assign(2000, 'd');
         m.Description += ' ';
       },
       {{"description", "Deskripsi maksimal 2000 karakter."}}},
      // Rates are checked against what their columns hold, so none reaches
      // the database to fail there.
      {"negative rate", [](ModelInput& m) { m.RateOut = Dec("-0.000001"); },
       {{"rate_out", "Tarif tidak boleh negatif."}}},
      {"largest rate a column holds", [](ModelInput& m) { m.RateIn = Dec("999999999999.999999"); }, {}},
      {"rate that rounds past the column", [](ModelInput& m) { m.RateIn = Dec("999999999999.9999995"); },
       {{"rate_in", "Tarif harus berupa angka dolar, contoh 0.30."}}},
      {"2e9 dollars as credits", [](ModelInput& m) { m.RatePerImage = Dec("2e12"); },
       {{"rate_per_image", "Tarif harus berupa angka dolar, contoh 0.30."}}},
      {"1e400", [](ModelInput& m) { m.RateIn = Dec("1e400"); },
       {{"rate_in", "Tarif harus berupa angka dolar, contoh 0.30."}}},
      {"everything wrong at once",
       [](ModelInput& m) {
         // Validate does not stop at the first bad field, so all three come back together. The
         // empty slug is not reported against the pattern as well.
         m.Slug = "";
         m.DisplayName = "";
         m.Vendor = std::string(81, 'v');
       },
       {{"slug", "Slug wajib diisi."}, {"display_name", "Nama tampilan wajib diisi."},
        {"vendor", "Vendor maksimal 80 karakter."}}},
  };
  // The form is built anew for each row because Validate writes trimmed values into it. The
  // padding makes the "valid" row a test too: " gpt-4o " would break the slug pattern if it were
  // checked before trimming.
  for (auto& c : cases) {
    ModelInput m;
    m.Slug = " gpt-4o ";
    m.DisplayName = " GPT-4o ";
    m.Vendor = " OpenAI ";
    c.edit(m);
    // An empty optional means no errors; turning it into an empty map lets passing and failing
    // rows share one comparison.
    auto v = m.Validate();
    EXPECT_EQ(v ? v->Fields : Fields{}, c.want) << c.name;
  }
  ModelInput m;
  m.Slug = " gpt-4o ";
  m.DisplayName = " GPT ";
  m.Vendor = " OpenAI ";
  m.Description = " kept ";
  // Trimmed values are written back into the form, so what is read from it after Validate is what
  // was checked. Description is the exception and keeps its spaces.
  EXPECT_FALSE(m.Validate().has_value());
  EXPECT_EQ(m.Slug, "gpt-4o");
  EXPECT_EQ(m.DisplayName, "GPT");
  EXPECT_EQ(m.Vendor, "OpenAI");
  EXPECT_EQ(m.Description, " kept ");
}

// The icon rows sit on both sides of the limit: "asset:" is 6 bytes, so 114 more make the 120
// allowed and 115 make 121. Wire format and status are matched by exact case, and a missing wire
// format gets another message than an unknown one.
TEST(AccountForm, ValidateGivesOneMessagePerField) {
  struct Case {
    std::string name;
    std::function<void(AccountInput&)> edit;
    Fields want;
  } cases[] = {
      {"valid", [](AccountInput&) {}, {}},
      {"blank name", [](AccountInput& a) { a.Name = "  "; }, {{"name", "Nama akun wajib diisi."}}},
      {"name of 121 bytes", [](AccountInput& a) { a.Name = std::string(121, 'n'); },
       {{"name", "Nama akun maksimal 120 karakter."}}},
      {"no wire format", [](AccountInput& a) { a.WireFormat = ""; }, {{"wire_format", "Arsitektur wajib dipilih."}}},
      {"wire format is case-sensitive", [](AccountInput& a) { a.WireFormat = "Anthropic"; },
       {{"wire_format", "Arsitektur tidak dikenal."}}},
      {"trimmed wire format is accepted", [](AccountInput& a) { a.WireFormat = " anthropic "; }, {}},
      {"base URL of 256 bytes", [](AccountInput& a) { a.BaseURL = std::string(256, 'u'); },
       {{"base_url", "Base URL maksimal 255 karakter."}}},
      {"lower-case status", [](AccountInput& a) { a.Status = "active"; },
       {{"status", "Status harus ACTIVE atau DISABLED."}}},
      {"disabled", [](AccountInput& a) { a.Status = "DISABLED"; }, {}},
      {"icon of 120 bytes", [](AccountInput& a) { a.Icon = "asset:" + std::string(114, 'i'); }, {}},
      {"icon of 121 bytes", [](AccountInput& a) { a.Icon = "asset:" + std::string(115, 'i'); },
       {{"icon", "Ikon maksimal 120 karakter."}}},
  };
  for (auto& c : cases) {
    AccountInput a;
    a.Name = " Main ";
    a.WireFormat = "openai";
    c.edit(a);
    auto v = a.Validate();
    EXPECT_EQ(v ? v->Fields : Fields{}, c.want) << c.name;
  }
  AccountInput a;
  a.Name = " Main ";
  a.WireFormat = " anthropic ";
  EXPECT_FALSE(a.Validate().has_value());
  EXPECT_EQ(a.Name, "Main");
  EXPECT_EQ(a.WireFormat, "anthropic");
  // Nothing above sets Status, so an untouched form ends up ACTIVE after Validate.
  EXPECT_EQ(a.Status, "ACTIVE");
}

// Zero is a valid override; a negative one is refused, and so is 1e12, the first whole number past
// the column, as with a model's own rates. A remote id made of spaces counts as missing, not as a
// short id.
TEST(RouteForm, ValidateGivesOneMessagePerField) {
  struct Case {
    std::string name;
    std::function<void(MappingInput&)> edit;
    Fields want;
  } cases[] = {
      {"valid", [](MappingInput&) {}, {}},
      {"no account", [](MappingInput& m) { m.AiAccountID = ""; }, {{"ai_account_id", "Akun AI wajib dipilih."}}},
      {"no model", [](MappingInput& m) { m.ModelID = ""; }, {{"model_id", "Model wajib dipilih."}}},
      {"remote id of spaces", [](MappingInput& m) { m.RemoteModelID = "   "; },
       {{"remote_model_id", "Remote model ID wajib diisi (ID model di sisi provider)."}}},
      {"remote id of 121 bytes", [](MappingInput& m) { m.RemoteModelID = std::string(121, 'r'); },
       {{"remote_model_id", "Remote model ID maksimal 120 karakter."}}},
      {"override of zero", [](MappingInput& m) { m.RateIn = Dec("0"); }, {}},
      {"negative override", [](MappingInput& m) { m.RateIn = Dec("-1"); }, {{"rate_in", "Tarif tidak boleh negatif."}}},
      {"override past the column", [](MappingInput& m) { m.RatePerImage = Dec("1e12"); },
       {{"rate_per_image", "Tarif harus berupa angka dolar, contoh 0.30."}}},
  };
  for (auto& c : cases) {
    MappingInput m;
    // These ids point to no record, yet the valid row passes: Validate asks whether an id is
    // given, not whether it exists.
    m.AiAccountID = "acc";
    m.ModelID = "mod";
    m.RemoteModelID = " gpt-4o ";
    c.edit(m);
    auto v = m.Validate();
    EXPECT_EQ(v ? v->Fields : Fields{}, c.want) << c.name;
  }
}

// The icon is measured after trimming, unlike a model's description: "lucide:" is 7 bytes, so 113
// more make exactly 120 once the spaces are gone. The parameter count has fifteen digits before
// the point and three after, so 999999999999999.999 passes and 1e15, just 0.001 more, does not.
TEST(DetailForm, ValidateHoldsWhatTheColumnsHold) {
  struct Case {
    std::string name;
    std::function<void(ModelDetailInput&)> edit;
    Fields want;
  } cases[] = {
      {"valid", [](ModelDetailInput&) {}, {}},
      {"icon of 120 bytes after trimming", [](ModelDetailInput& d) { d.Icon = "  lucide:" + std::string(113, 'x') + " "; },
       {}},
      {"icon of 121 bytes", [](ModelDetailInput& d) { d.Icon = "lucide:" + std::string(114, 'x'); },
       {{"icon", "Ikon maksimal 120 karakter."}}},
      {"license of 81 bytes", [](ModelDetailInput& d) { d.License = std::string(81, 'l'); },
       {{"license", "Lisensi maksimal 80 karakter."}}},
      {"documentation URL of 256 bytes", [](ModelDetailInput& d) { d.DocumentationURL = std::string(256, 'u'); },
       {{"documentation_url", "URL dokumentasi maksimal 255 karakter."}}},
      {"parameter count past its column", [](ModelDetailInput& d) { d.ParameterCount = Dec("1e15"); },
       {{"parameter_count", "Jumlah parameter tidak valid."}}},
      {"largest parameter count", [](ModelDetailInput& d) { d.ParameterCount = Dec("999999999999999.999"); }, {}},
  };
  for (auto& c : cases) {
    ModelDetailInput d;
    d.Icon = "lucide:bot";
    d.License = "MIT";
    c.edit(d);
    auto v = d.Validate();
    EXPECT_EQ(v ? v->Fields : Fields{}, c.want) << c.name;
  }
}

// Blank text and "{}" both mean no headers. Names are trimmed, and a number is kept as its text,
// so 5 becomes "5". Valid JSON is not enough: an array, null and a bare string get the same
// message as text that does not parse.
TEST(CustomHeaders, OnlyBlankOrAnObjectIsAccepted) {
  const std::string msg = "Custom headers harus objek JSON.";
  struct Case {
    std::string in;
    std::optional<wire::HeaderMap> want;  // none: refused
  } cases[] = {
      {"", wire::HeaderMap{}},
      {" \n ", wire::HeaderMap{}},
      {R"( {"X-A": 5, " X-B ": "v"} )", wire::HeaderMap{{"X-A", "5"}, {"X-B", "v"}}},
      {"{}", wire::HeaderMap{}},
      {"not json", std::nullopt},
      {R"({"X-A": "v")", std::nullopt},
      {"[1]", std::nullopt},
      {"null", std::nullopt},
      {R"("X-A: v")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseCustomHeaders("headers", c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    ASSERT_NE(AsValidationError(r.error()), nullptr) << c.in;
    EXPECT_EQ(AsValidationError(r.error())->Fields, (Fields{{"headers", msg}})) << c.in;
  }
}

}  // namespace
}  // namespace qv::catalog
