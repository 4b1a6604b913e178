// A public catalog written through the query layer: two upstream accounts
// (one ACTIVE, one DISABLED), the models the browser test filters and
// sorts, and any number of filler models for the benchmark.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlc/queries.hpp"
#include "platform/id/id.hpp"

namespace qv::site::testing {

// One model to write, with its rates as decimal text in the units the query layer stores. When
// detail is false no detail record is written, and caps, context and docURL are ignored.
struct SeedModel {
  std::string slug, name, vendor;
  std::optional<std::string> description;
  bool active;
  const char* route;  // "active", "disabled" (a route on the DISABLED account) or nullptr
  const char *rateIn, *rateOut, *ratePerImage;
  bool detail;
  std::vector<sqlcgen::ModelCapability> caps;
  std::optional<std::int32_t> context;
  std::optional<std::string> docURL;
};

// The set covers the cases the pages must tell apart: a vendor in two spellings ("OpenAI" and "
// openai "), a model priced per image alone, a route on the disabled account, an inactive model
// with neither route nor detail, and one whose texts hold markup and a script URL.
inline std::vector<SeedModel> SeedModels() {
  using C = sqlcgen::ModelCapability;
  return {
      {"gpt-4o-mini", "GPT-4o mini", "OpenAI", "Model kecil yang cepat.", true, "active", "150", "600", "0", true,
       {C::TEXT, C::TOOL, C::JSON}, 128000, "https://platform.openai.com/docs/models"},
      {"gpt-4o", "GPT-4o", " openai ", std::nullopt, true, "active", "2500", "10000", "0", true,
       {C::TEXT, C::TOOL, C::IMAGE}, 128000, std::nullopt},
      {"claude-3-5-sonnet", "Claude 3.5 Sonnet", "Anthropic", std::nullopt, true, "active", "3000", "15000", "0", true,
       {C::TEXT, C::TOOL, C::REASONING}, 200000, std::nullopt},
      {"gemini-1.5-flash", "Gemini 1.5 Flash", "Google", std::nullopt, true, "disabled", "75", "300", "0", true,
       {C::TEXT, C::IMAGE}, 1000000, std::nullopt},
      {"dall-e-3", "DALL·E 3", "OpenAI", std::nullopt, true, "active", "0", "0", "40", true, {C::IMAGE_GEN},
       std::nullopt, std::nullopt},
      {"llama-2-70b", "Llama 2 70B", "Meta", std::nullopt, false, nullptr, "700", "900", "0", false, {}, std::nullopt,
       std::nullopt},
      {"xss-<b>\"", "Evil <img src=x onerror=alert(1)></script>", "Bad \"Vendor\" <i>",
       "</script><script>alert(2)</script>", true, "active", "5000", "5000", "0", true, {C::TEXT}, 8000,
       "javascript:alert(3)"},
  };
}

// Writes the seed models and `fillers` generated ones ("filler-000", ...).
inline Task<Result<void>> SeedCatalog(const sqlcgen::Queries& q, int fillers) {
  // Dereferences unchecked, so the rate strings must be valid decimals.
  auto rate = [](const char* s) { return *decimal::Decimal::Parse(s); };
  // Made up front because the mappings written at the end refer to the accounts by these IDs.
  std::string live = id::New(), off = id::New();
  for (auto [accountID, name, status] :
       {std::tuple{live, "upstream-live", sqlcgen::AiAccountStatus::ACTIVE},
        std::tuple{off, "upstream-off", sqlcgen::AiAccountStatus::DISABLED}}) {
    sqlcgen::CreateAiAccountParams a{.ID = accountID, .Name = name, .WireFormat = "openai",
                                     .ApiKey = "enc:v1:00:00:00", .Status = status, .CustomHeaders = "{}",
                                     .StripBodyKeys = "[]", .StripHeaders = "[]"};
    // The first failed write ends the seeding with its error; rows written before it stay.
    if (auto r = co_await q.CreateAiAccount(a); !r) co_return Fail(r.error());
  }
  auto models = SeedModels();
  const auto vendors = std::vector<std::string>{"OpenAI", "Anthropic", "Google", "Meta", "Mistral", "Qwen"};
  // Zero or a negative number adds none. Every seventh filler is inactive and every third has no
  // route: 0 is both, 3 is active without a route, 7 is inactive with one. Vendors repeat every
  // six. Rates are equal throughout, but the context size grows with i, so it differs between
  // fillers.
  for (int i = 0; i < fillers; ++i) {
    char slug[32];
    // Three digits are a minimum width: 1000 gives "filler-1000", and the largest int still fits
    // the buffer.
    std::snprintf(slug, sizeof slug, "filler-%03d", i);
    models.push_back({slug, std::string("Filler ") + slug, vendors[static_cast<std::size_t>(i) % vendors.size()],
                      "Model isian untuk mengukur halaman katalog.", i % 7 != 0, i % 3 == 0 ? nullptr : "active",
                      "100", "400", "0", true, {sqlcgen::ModelCapability::TEXT, sqlcgen::ModelCapability::TOOL},
                      32000 + i, std::nullopt});
  }
  for (const auto& m : models) {
    const auto modelID = id::New();
    // The model goes first, since its detail and mapping carry modelID.
    sqlcgen::CreateModelParams p{.ID = modelID, .Slug = m.slug, .DisplayName = m.name, .Description = m.description,
                                 .Vendor = m.vendor, .Active = m.active, .RateIn = rate(m.rateIn),
                                 .RateOut = rate(m.rateOut), .RatePerImage = rate(m.ratePerImage)};
    if (auto r = co_await q.CreateModel(p); !r) co_return Fail(r.error());
    if (m.detail) {
      sqlcgen::UpsertModelDetailParams d{.ID = id::New(), .ModelID = modelID, .ContextWindow = m.context,
                                         .DocumentationUrl = m.docURL, .Capabilities = m.caps};
      // A model without a context size, such as dall-e-3, gets a detail record with its
      // capabilities but without these four values.
      if (m.context) {
        d.MaxOutputTokens = 16384;
        d.ParameterCount = rate("8000");
        d.License = "proprietary";
        d.ReleaseDate = sqlcgen::Time(std::chrono::sys_days{std::chrono::year{2024} / 5 / 13});
      }
      if (auto r = co_await q.UpsertModelDetail(d); !r) co_return Fail(r.error());
    }
    if (m.route != nullptr) {
      // Compared as std::string because comparing two char pointers would compare addresses. Text
      // other than "active" selects the disabled account. The mapping itself is active either way,
      // so only the account's status tells the two routes apart.
      sqlcgen::CreateMappingParams r{.ID = id::New(), .AiAccountID = std::string(m.route) == "active" ? live : off,
                                     .ModelID = modelID, .RemoteModelID = m.slug, .Active = true,
                                     .CustomHeaders = "{}"};
      if (auto res = co_await q.CreateMapping(r); !res) co_return Fail(res.error());
    }
  }
  co_return Ok();
}

}  // namespace qv::site::testing
