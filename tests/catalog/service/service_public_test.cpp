// The public catalog's statuses and facets, and the pure helpers of the
// connection tests.
#include <gtest/gtest.h>

#include "catalog/service/probe.hpp"
#include "catalog/service/public_catalog.hpp"
#include "core/async.hpp"

namespace qv::catalog {
namespace {

using sqlcgen::ModelCapability;

// Builds a catalog row with just the fields that the tests of statuses and facets vary. Everything
// else keeps its default, and a row without caps has no capabilities.
sqlcgen::ListPublicCatalogRow Row(std::string vendor, bool active, bool servable,
                                  std::vector<ModelCapability> caps = {}) {
  sqlcgen::ListPublicCatalogRow r;
  r.Vendor = std::move(vendor);
  r.Active = active;
  r.Servable = servable;
  r.Capabilities = std::move(caps);
  return r;
}

// The active flag is decided first: a model that is switched off is inactive even when it has a
// servable route. Only for an active model does servable choose between active and noroute.
TEST(PublicCatalog, StatusOfARow) {
  EXPECT_EQ(PublicModelStatus(Row("", false, true)), "inactive");
  EXPECT_EQ(PublicModelStatus(Row("", true, true)), "active");
  EXPECT_EQ(PublicModelStatus(Row("", true, false)), "noroute");
}

// Vendors are trimmed and folded without regard to case, so the first two rows share one entry. A
// blank vendor adds no entry, but its row still counts towards the statuses.
TEST(PublicCatalog, FacetsFoldVendorsAndCountStatuses) {
  const auto f = BuildPublicFacets({
      Row("  Meta ", true, true, {ModelCapability::TOOL}),
      Row("meta", true, false, {ModelCapability::TEXT}),
      Row("Anthropic", false, true, {ModelCapability::TEXT, ModelCapability::IMAGE_GEN}),
      Row("   ", true, true),
  });
  EXPECT_EQ(f.Vendors, (std::vector<std::string>{"Anthropic", "Meta"}));
  // The names are sorted and appear once each. IMAGE_GEN comes from the inactive row alone, so
  // switching a model off does not remove its capabilities from the facets.
  EXPECT_EQ(f.Capabilities, (std::vector<std::string>{"IMAGE_GEN", "TEXT", "TOOL"}));
  // The two are the first Meta row and the one without a vendor.
  EXPECT_EQ(f.Counts.at("active"), 2);
  EXPECT_EQ(f.Counts.at("noroute"), 1);
  EXPECT_EQ(f.Counts.at("inactive"), 1);

  const auto empty = BuildPublicFacets({});
  EXPECT_TRUE(empty.Vendors.empty());
  EXPECT_TRUE(empty.Capabilities.empty());
  // All three statuses are present even for an empty catalog, so a reader can use at() without
  // checking first.
  EXPECT_EQ(empty.Counts.size(), 3u);
  for (const auto& [status, n] : empty.Counts) EXPECT_EQ(n, 0) << status;
}

// A success ignores the source's text. For the other codes the text is trimmed and added at the
// end, and left out altogether when blank. Codes without a message of their own fall back by
// range: 302 and 418 read as a refusal, 500 and 503 as trouble at the source.
TEST(ProbeText, StatusTable) {
  struct Case {
    int status;
    std::string snippet, want;
  } cases[] = {
      {200, "ignored", "Sumber menjawab 200 — jalur ini siap dipakai."},
      {204, "", "Sumber menjawab 204 — jalur ini siap dipakai."},
      {401, "  bad key \n",
       "Kredensial ditolak (401/403) — periksa API key. Fase 3 akan menonaktifkan akun ini otomatis. Jawaban sumber: "
       "bad key"},
      {403, "", "Kredensial ditolak (401/403) — periksa API key. Fase 3 akan menonaktifkan akun ini otomatis."},
      {404, "", "Model tidak ditemukan di sumber (404) — periksa remoteModelId atau Base URL."},
      {429, " ", "Kuota atau rate limit sumber habis (429) — coba lagi nanti atau pakai akun lain."},
      {302, "", "Sumber menolak permintaan (302)."},
      {418, "teapot", "Sumber menolak permintaan (418). Jawaban sumber: teapot"},
      {500, "", "Sumber sedang bermasalah (500)."},
      {503, "down", "Sumber sedang bermasalah (503). Jawaban sumber: down"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeStatus(c.status, c.snippet), c.want) << c.status;
}

TEST(ProbeText, FailureTable) {
  EXPECT_EQ(DescribeFailure(Error(ErrDeadlineExceeded)),
            "Sumber tidak menjawab dalam 10000 ms — periksa Base URL atau firewall.");
  // The deadline has to be recognised through the wrapping, since an HTTP error carries its
  // request as a prefix. Judged by its text alone, it would read as a failed connection.
  EXPECT_EQ(DescribeFailure(Wrap("httpx: POST http://h/x", Error(ErrDeadlineExceeded))),
            "Sumber tidak menjawab dalam 10000 ms — periksa Base URL atau firewall.");
  EXPECT_EQ(DescribeFailure(Error::New("  connection refused ")), "Sumber tidak dapat dihubungi — connection refused");
  // An error with a blank text would leave nothing after the dash, so a hint on what to look at
  // takes its place.
  EXPECT_EQ(DescribeFailure(Error::New(" ")),
            "Sumber tidak dapat dihubungi — periksa Base URL dan koneksi jaringan.");
}

TEST(ProbeText, RedactionRemovesKeysAndURLQueries) {
  const std::string key = "plain-secret-value";
  // Three ways to recognise a secret are covered: the key itself, even inside a longer word, a
  // token that has the usual sk- form, and the query of a URL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"echo plain-secret-value and xplain-secret-valuex", "echo [redacted] and x[redacted]x"},
      {"token sk-abcdefghijklmnop here", "token [redacted] here"},
      {"Post \"https://g.example/v1beta/models/m:generateContent?key=other-secret-1\": refused",
       "Post \"https://g.example/v1beta/models/m:generateContent?" },
  };
  for (const auto& c : cases) {
    const std::string out = RedactProbeText(c.in, key);
    // Only the beginning is compared, because the last case does not fix what stands in place of
    // the removed query.
    EXPECT_TRUE(out.starts_with(c.want)) << out;
    EXPECT_EQ(out.find(key), std::string::npos) << out;
    // This value is not the account's key and has no sk- form, so only the removal of the query
    // can hide it.
    EXPECT_EQ(out.find("other-secret-1"), std::string::npos) << out;
  }
}

TEST(ProbeText, KeyEchoesInEveryFormAreRedacted) {
  // A key with characters that JSON and URLs both escape.
  const std::string key = "sk-live/AbC+dEf=GhIjKlMn0123";
  // A run of 12 characters of the key is enough to be redacted, and 11 are left alone. The run is
  // looked for behind JSON and URL escapes too, while the text around it keeps its form. Echoes
  // that touch or overlap give a single marker.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"raw", "bad key sk-live/AbC+dEf=GhIjKlMn0123.", "bad key [redacted]."},
      {"JSON with an escaped slash", R"({"error":"key sk-live\/AbC+dEf=GhIjKlMn0123 invalid"})",
       R"({"error":"key [redacted] invalid"})"},
      {"JSON with \\u escapes", R"("sk\u002dlive\u002FAbC\u002bdEf\u003dGhIjKlMn0123")", R"("[redacted]")"},
      {"URL-encoded", "GET /v1?key=sk-live%2FAbC%2BdEf%3DGhIjKlMn0123&x=1", "GET /v1?key=[redacted]&x=1"},
      {"first 20 characters of a truncated echo", "invalid api key: sk-live/AbC+dEf=Gh...",
       "invalid api key: [redacted]..."},
      {"last 12 characters", "key ending GhIjKlMn0123 refused", "key ending [redacted] refused"},
      {"11 characters are left alone", "key ending hIjKlMn0123 refused", "key ending hIjKlMn0123 refused"},
      {"two echoes", "a=sk-live/AbC+dEf b:GhIjKlMn0123", "a=[redacted] b:[redacted]"},
      {"overlapping echoes make one marker", "sk-live/AbC+dEfsk-live/AbC+dEf", "[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactKeyEchoes(c.in, key), c.want) << c.name;

  // A key shorter than the run is redacted only whole.
  EXPECT_EQ(RedactKeyEchoes("k=abc%2Fdef, abc/de", "abc/def"), "k=[redacted], abc/de");
  // An empty key has nothing to look for, so the text comes back unchanged.
  EXPECT_EQ(RedactKeyEchoes("nothing here", ""), "nothing here");
  // The probe texts go through it.
  EXPECT_EQ(RedactProbeText(R"(Jawaban sumber: {"key":"sk-live\/AbC+dEf=GhIj"})", key),
            R"(Jawaban sumber: {"key":"[redacted]"})");
}

TEST(ProbeHeaders, MergeAndCanonicalNames) {
  // Route headers come first and account headers second, and the account wins when both have the
  // same name. Names are compared exactly, so X-Tier and x-tier stay two entries.
  const auto h = MergeRouteHeaders(R"({"X-Tier":"route","X-Route":"r"})", R"({"X-Tier":"account","x-tier":"lower"})");
  EXPECT_EQ(h, (wire::HeaderMap{{"X-Route", "r"}, {"X-Tier", "account"}, {"x-tier", "lower"}}));
  // Text that is not JSON counts as no headers and is not reported as an error.
  EXPECT_TRUE(MergeRouteHeaders("not json", "").empty());

  // The first letter and each letter after a hyphen become upper case and the rest lower, so
  // X-API-KEY turns into X-Api-Key. A name with a space is no valid header name and is returned as
  // it was.
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("anthropic-version"), "Anthropic-Version");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(ProbeAudit, StatusOnlyWhenAnswered) {
  ProbeResult r;
  r.OK = true;
  r.Title = "OpenAI · gpt";
  r.LatencyMS = 12;
  r.Message = "m";
  // No status has been set, as when the source never answered, and the key is left out, not
  // written as 0. The whole text is compared, so the order of the keys matters too, with status at
  // the end.
  EXPECT_EQ(ProbeAuditSnapshot(r), R"({"ok":true,"title":"OpenAI · gpt","latencyMs":12,"message":"m"})");
  r.Status = 200;
  EXPECT_EQ(ProbeAuditSnapshot(r), R"({"ok":true,"title":"OpenAI · gpt","latencyMs":12,"message":"m","status":200})");
}

}  // namespace
}  // namespace qv::catalog
